#pragma once
// Cabinet files (the Microsoft Cabinet format, MSZIP compression): the
// stand-in for the FCI/FDI functions. Built on libgcab.
//
// Names in a cabinet use '\' between folders. Extraction takes only names
// whose every element is a single path element (no "..", ".", empty
// elements, drive letters, '/' or NUL): a cabinet that names anything else
// is refused whole, before a file is written. Files are unpacked into a
// private folder inside the destination and then renamed into place, so an
// existing file is replaced (never written through a link) and a failed
// extraction leaves no half-written file under its own name.
//
// File attributes: FILE_ATTRIBUTE_READONLY is the file's owner write bit;
// hidden, system and archive are kept in the extended attribute
// "user.dosattrib" where the file system has them.
//
// Times: a cabinet holds MS-DOS dates and times in local time (two-second
// precision, 1980 to 2107).
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::cabinet {

namespace fs = std::filesystem;

constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// One file to put into a cabinet.
struct SourceFile {
    fs::path path;           // read when the cabinet is written
    std::string name;        // its name in the cabinet (UTF-8, '\' between folders)
    std::time_t modified;    // stored as local MS-DOS date and time
    uint32_t attributes = 0; // stored as given (the cabinet keeps 16 bits)
};

// One file of a cabinet.
struct Entry {
    std::string name;
    uint32_t size = 0;
    uint32_t attributes = 0;
    std::time_t modified = 0;  // the MS-DOS date and time read as local time
};

// Writes a cabinet (one folder, MSZIP) holding the files in order, readable
// and writable by its owner alone (0600, an existing file replaced). Fails
// with a Windows code: ERROR_FILE_NOT_FOUND for a missing source,
// ERROR_INVALID_PARAMETER for no files or a bad name, ERROR_CANTWRITE when
// the cabinet cannot be written (a partly written cabinet is removed).
[[nodiscard]] uint32_t createCabinet(const fs::path& cabinet, const std::vector<SourceFile>& files);

// True when the file starts like a cabinet and its headers can be read.
bool isCabinet(const fs::path& cabinet);

// The files of a cabinet; ERROR_FILE_NOT_FOUND, or ERROR_INVALID_DATA for
// something that is not a readable cabinet.
[[nodiscard]] uint32_t listCabinet(const fs::path& cabinet, std::vector<Entry>* out);

// Extracts every file below `destination` (made when missing), restoring
// each file's time and its attributes masked with `attributeMask`. Fails
// with ERROR_INVALID_DATA (not a cabinet, damaged data), ERROR_BAD_PATHNAME
// (a name that would leave the destination) or the error of a file
// operation.
[[nodiscard]] uint32_t extractCabinet(const fs::path& cabinet, const fs::path& destination, uint32_t attributeMask);

// True when `name` (with '\' or '/' between elements) is a relative path
// whose every element is a single path element.
bool isSafeMemberName(std::string_view name);

// GetFileAttributes / SetFileAttributes for the four attributes above;
// INVALID_FILE_ATTRIBUTES when the file cannot be read. FILE_ATTRIBUTE_NORMAL
// when none is set.
uint32_t fileAttributes(const fs::path& file);
[[nodiscard]] bool setFileAttributes(const fs::path& file, uint32_t attributes);

// MS-DOS date and time (local) of a time, and back.
void toDosDateTime(std::time_t t, uint16_t* date, uint16_t* time);
std::time_t fromDosDateTime(uint16_t date, uint16_t time);

}  // namespace platform::cabinet
