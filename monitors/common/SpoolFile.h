#pragma once
// The spool file of a captured job: a fresh file named by the prefix "Quo",
// a hexadecimal number and ".tmp" in the monitor's spool folder
// (GetTempFileName with unique number 0), created empty and kept open for
// writing with an exclusive lock, so readers that honour the lock (the own
// monitor's WaitForOutput) see it as in use until it is closed.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::monitors {

class SpoolFile {
public:
    SpoolFile() = default;
    ~SpoolFile() { close(); }
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // Makes a new file in the folder (a Windows path, or an absolute native
    // one) and opens it; false when no name could be had (the path is then
    // empty) or the file cannot be opened. `path` gets the full path in the
    // folder's own form.
    bool create(const std::u16string& folder);
    bool isOpen() const { return fd_ >= 0; }
    const std::u16string& path() const { return path_; }
    // Appends all bytes; false on a failed write.
    bool write(const uint8_t* data, size_t size);
    // Flushes and closes (the lock goes with it).
    bool close();
    // Closes when open and deletes the file.
    void remove();
    // Forgets the path (the file stays).
    void release() { path_.clear(); }

private:
    int fd_ = -1;
    std::u16string path_;
};

// True when the file can be opened for reading and nobody holds it open for
// writing (the monitor's exclusive lock).
bool fileIsReadable(const std::u16string& path);

}  // namespace quorvel::monitors
