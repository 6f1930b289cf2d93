#pragma once
// File helpers of the held jobs. Paths are Windows paths (as configured and
// as stored in the job records) mapped onto the system root.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/checksum/DataSum.h"
#include "platform/spooler/Spooler.h"

namespace client {

class CaptureKeys;

// folder + "\" + name (no second separator when folder ends with one).
std::u16string joinWindowsPath(const std::u16string& folder, const std::u16string& name);

// The native path of a Windows path; nullopt when it would leave the root.
std::optional<std::filesystem::path> nativeJobPath(const std::u16string& windowsPath);
std::optional<std::filesystem::path> nativeJobPath(const std::string& windowsPathUtf8);

// Moves a file (Windows paths). With `allowCopy` a move across file systems
// copies and deletes; the result is flushed to disk before true is returned
// (a flush that fails is logged: the file is moved all the same).
// With `unsynced` a plain rename is not flushed: its target is put there
// for the caller to flush (syncMovedJobFile, or the job store's batch).
bool moveJobFile(const std::u16string& from, const std::u16string& to, bool allowCopy,
                 std::optional<std::filesystem::path>* unsynced = nullptr);
// The rename of moveJobFile alone (same file system): the native path of the
// target on success. The caller makes it durable with syncMovedJobFile.
std::optional<std::filesystem::path> renameJobFile(const std::u16string& from, const std::u16string& to);
// Flushes moved files' data and then their folders' entries (each folder
// once) to disk: 0, or the errno of the first that failed (with the step
// in `why`), after trying every one.
[[nodiscard]] int syncMovedJobFiles(const std::vector<std::filesystem::path>& targets, std::string* why = nullptr);
[[nodiscard]] int syncMovedJobFile(const std::filesystem::path& target, std::string* why = nullptr);
// Deletes the file when it exists; true when it is gone afterwards (else
// why not in `error`, when given).
bool deleteJobFile(const std::u16string& windowsPath, std::string* error = nullptr);

// Where a handed-over job came from: the server address and port its
// hand-over named, kept beside its file ("<id>.quorvel.o" beside
// "<id>.quorvel.h", SpoolFolder.h) until its record holds them, so that a
// start that finds the file without its record still reports to that server.
struct HandOverOrigin {
    std::string serverAddress;
    uint16_t serverPort = 0;
};
std::filesystem::path handOverOriginPath(const std::filesystem::path& jobFile);
// A new record (one left there goes first), its data and name on disk when
// it returns; 0 or the errno, with the step in `why`.
int writeHandOverOrigin(const std::filesystem::path& jobFile, const HandOverOrigin& origin, std::string* why);
// Nullopt when there is none, or it is not whole.
std::optional<HandOverOrigin> readHandOverOrigin(const std::filesystem::path& jobFile);

// Bytes kept as uint8_t, as the durable calls (platform/files/Durable.h)
// take them.
inline std::string_view bytesOf(const uint8_t* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}
inline std::string_view bytesOf(const std::vector<uint8_t>& bytes) { return bytesOf(bytes.data(), bytes.size()); }

// Writes `data` and then the whole of `source` (when given) into `target`,
// flushed to disk: a new file with `exclusive` (an existing one is left as
// it was), else created or truncated. A file not written whole is deleted
// again. The step that failed (with "<step> <path>: <errno text>" in `error`).
enum class FileWriteStep { done, create, source, write };
FileWriteStep writeFileFrom(const std::filesystem::path& target, bool exclusive, const uint8_t* data, size_t size,
                            const std::filesystem::path* source, std::string* error);

// A state file of the service (job store, capture keys, pre-spool answers)
// read whole with a bound: `missing` when there is none, `unusable` (with
// the cause in words) when it is no regular file, larger than `maxBytes`
// or cannot be read.
struct StateFileRead {
    enum Result { ok, missing, unusable };
    Result result = missing;
    std::vector<uint8_t> bytes;
    std::string cause;
};
StateFileRead readStateFile(const std::filesystem::path& path, uint64_t maxBytes);
// Renames an unusable state file (or whatever stands at its name) aside, to
// "<name>.unusable-<UTC time>" in `folder` (its own folder when empty), and
// writes the event-log entry that names it, the cause and what is `lost`.
// The new path; nullopt when it could not be moved (also in the entry).
std::optional<std::filesystem::path> setStateFileAside(const std::filesystem::path& path, const std::string& cause,
                                                       const std::string& lost,
                                                       const std::filesystem::path& folder = {});

// A held job's data is known by its size and its checksum: 16 bytes, the
// checksum of platform::checksum (XXH3-128 in segments), or 32 bytes, the
// SHA-256 of records of earlier programs. Empty: none was taken.
inline constexpr size_t kDigestSha256Size = 32;

// The checksum of a held job's data and its size, read from the file as far
// as it goes; false (with the cause) when it is no regular file or cannot be
// read.
bool jobFileDigest(const std::u16string& windowsPath, uint64_t& size, std::vector<uint8_t>& digest,
                   std::string* cause = nullptr);

// A held job's file opened for its print, so that what is sent is the file
// that was checked: open() checks what reads no data, verify() reads the
// data once and compares its checksum, leaving it in memory for the send.
class HeldFile {
public:
    HeldFile() = default;
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // The file is there, a regular file (no link), with `size` bytes (not
    // compared with size 0 and no digest: nothing was taken of it). False
    // with the cause in words.
    bool open(const std::u16string& windowsPath, uint64_t size, const std::vector<uint8_t>& digest,
              std::string& cause);
    // Its data is the data taken in (a checksum of no known kind, or none,
    // is not compared). Reads with pread, spreading a large file over
    // several threads; the file's offset stays at its start. Safe to call
    // while another thread sends from fd().
    bool verify(std::string& cause) const;
    // Whether its checksum is of platform::checksum's kind: then the bytes
    // a sender reads can be summed as they pass, with no read of their own.
    bool summable() const { return digest_.size() == platform::checksum::kSumSize; }
    // Whether `size` bytes with the checksum `sum` are its data; false with
    // the cause in words.
    bool matches(uint64_t size, const platform::checksum::DataSum& sum, std::string& cause) const;
    // The open file (-1 before open()); it stays this object's.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    std::vector<uint8_t> digest_;
};

// Whether a held job's file is still the data taken in: HeldFile's open()
// and verify(). False with the cause in words.
bool checkJobFile(const std::u16string& windowsPath, uint64_t size, const std::vector<uint8_t>& digest,
                  std::string& cause);

// A monitor's empty spool file ("Quo*.tmp") that nobody holds is removed,
// under its lock (never one a monitor has just made and is about to lock);
// false when it is held, not empty or not there.
bool removeEmptyCapture(const std::filesystem::path& spool);
// A monitor's spool file with data but no ticket (a capture that was not
// handed over) is reported once, with the document and user of its spooler
// job where the spooler still knows the job (kSpoolFileJobAttribute): then
// it is removed (the spooler sends the job again). It is removed too when
// its capture's key (kSpoolFileSubmittedAttribute) is among the keys `taken`:
// the spooler sent the job again and another capture of it was taken in.
// Otherwise it is kept under "<name>.left", out of the scan's way.
void settleLeftCapture(const std::filesystem::path& spool, uint64_t size, const CaptureKeys* taken = nullptr);

// The spooler job `id` (level 2); false when it is not there.
bool readSpoolerJob(platform::spooler::PrinterHandle printer, uint32_t id, platform::spooler::JobInfo& out);

// An entry of the event log (level 1 warning, 2 error, else information)
// from source "CQVLService", written whatever the log switches say; never
// throws (an event log that cannot be written is left out).
void jobEventLog(int32_t level, const char* function, int line, const std::string& text) noexcept;

}  // namespace client
