#pragma once
// File and folder helpers of the service. Wide paths are Windows paths as
// configuration and the wire give them ("C:\tmp\x", "\tmp\x"); they are
// placed below the system root (platform::paths::toNative), and a path that
// cannot be placed there counts as missing. The fs::path overloads take
// native paths. Nothing here throws; failures show in the results.
#include <cstdint>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

namespace client {

bool fileExistsW(const std::u16string& path);
bool fileExistsW(const std::filesystem::path& path);
inline bool fileExistsW(const char16_t* path) { return path && fileExistsW(std::u16string(path)); }
// True when the path is gone afterwards (also when it never existed).
bool deleteFileIfExists(const std::u16string& path);
bool deleteFileIfExists(const std::filesystem::path& path);
inline bool deleteFileIfExists(const char16_t* path) { return !path || deleteFileIfExists(std::u16string(path)); }
// The size of a file; 0 when it cannot be read.
uint64_t getFileSize(const std::u16string& path);
uint64_t getFileSize(const std::filesystem::path& path);
inline uint64_t getFileSize(const char16_t* path) { return path ? getFileSize(std::u16string(path)) : 0; }
// Deletes the folder and everything below it (symbolic links are removed,
// never followed); read-only files are made writable and tried once more.
// False for a null path, a folder that cannot be listed, or anything left behind.
bool deleteFolderRecursive(const char16_t* path);
bool deleteFolderRecursive(const std::u16string& path);
bool deleteFolderRecursive(const std::filesystem::path& path);
// The pieces between ";" in order, empty pieces dropped.
std::vector<std::u16string> splitSemicolonList(const std::u16string& text);
// Creates a fresh file named as a monitor's spool file (SpoolFolder.h) in
// the folder, writes "test", reads one byte back and removes the file; true
// when every step worked.
bool testFolderWrite(const std::u16string& folder);
bool testFolderWrite(const std::filesystem::path& folder);
inline bool testFolderWrite(const char16_t* folder) { return folder && testFolderWrite(std::u16string(folder)); }
// The running program's full path (native); empty when it cannot be read.
std::u16string getModuleFileName();
// The part of getModuleFileName after its last path separator.
std::u16string getModuleBaseName();
// "a.b.c.d" from the file's version record (the ELF section ".qvl_version"
// that QUORVEL_FILE_VERSION places in a program); empty when there is none.
std::u16string getFileVersion(const std::u16string& path);
std::u16string getFileVersion(const std::filesystem::path& path);
inline std::u16string getFileVersion(const char16_t* path) {
    return path ? getFileVersion(std::u16string(path)) : std::u16string();
}
// False for names shorter than 4 characters or without "."; otherwise the
// name's tail from its last "." equals the extension, ignoring ASCII case.
bool hasExtension(const std::string& fileName, const std::string& extension);
// Adds every file below the folder (a Windows path) whose extension matches
// ("*" matches all) to the front of `files`: bare names for the folder
// itself, "sub\name" for files in sub-folders.
void findFilesByExtension(const std::string& folder, const std::string& extension, std::list<std::string>& files);
void findFilesByExtensionNative(const std::filesystem::path& folder, const std::string& extension,
                          std::list<std::string>& files);

}  // namespace client

// Places a version record (four 16-bit numbers) in the program that this
// expands in; getFileVersion reads it back from the file.
#define QUORVEL_FILE_VERSION(a, b, c, d)                                                       \
    extern "C" {                                                                               \
    [[gnu::used, gnu::section(".qvl_version")]] const unsigned char quorvel_file_version[16] = { \
        'Q', 'V', 'L', 'V', 'E', 'R', 'S', '1',                                                \
        (unsigned char)((a)&0xFF), (unsigned char)((a) >> 8),                                  \
        (unsigned char)((b)&0xFF), (unsigned char)((b) >> 8),                                  \
        (unsigned char)((c)&0xFF), (unsigned char)((c) >> 8),                                  \
        (unsigned char)((d)&0xFF), (unsigned char)((d) >> 8)};                                 \
    }
