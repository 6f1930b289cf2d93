#pragma once
// The spool file of a captured job: a fresh file named by the prefix "Quo",
// a hexadecimal number and ".tmp" in the monitor's spool folder
// (GetTempFileName with unique number 0), created empty and kept open for
// writing with an exclusive lock, so readers that honour the lock (the own
// monitor's WaitForOutput) see it as in use until it is closed.
//
// Small writes are gathered into large ones; bytes that are in a file
// already are copied in the kernel. The disk starts writing large files while
// they grow, and close() makes the file durable with the job's one fsync.
// The file's checksum (platform/checksum/DataSum.h) is taken from it on
// helper threads as it grows and while it is flushed, so that nobody reads
// it for that again. The first failure is kept (error()); nothing is written
// after it.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/checksum/DataSum.h"
#include "platform/spooler/SpoolerTypes.h"

namespace quorvel::monitors {

class SpoolFile {
public:
    SpoolFile();
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // Makes a new file in the folder (a Windows path, or an absolute native
    // one) and opens it; false when no name could be had (the path is then
    // empty) or the file cannot be opened. `path` gets the full path in the
    // folder's own form. A file made ahead for the same folder is taken.
    bool create(const std::u16string& folder);
    // Starts making the next create()'s file on another thread, so that a
    // port's next job does not wait for the folder (where other programs
    // rename and flush) on its path. The file gets its name only when
    // create() takes it (where the file system can make a file without a
    // name), so a monitor that ends first leaves nothing of it behind;
    // dropAhead() drops it.
    void prepare(const std::u16string& folder);
    // Removes a file made ahead (waits for one being made).
    void dropAhead();
    bool isOpen() const { return fd_ >= 0; }
    // Marks the open file with the spooler job it holds
    // (kSpoolFileJobAttribute), so a file left behind can be named.
    void markJob(const std::u16string& printer, uint32_t jobId);
    // Adds the time the spooler took that job (kSpoolFileSubmittedAttribute).
    void markSubmitted(const platform::spooler::SystemTime& submitted);
    const std::u16string& path() const { return path_; }
    // Appends all bytes; false on a failed write.
    bool write(const uint8_t* data, size_t size);
    // Appends `size` bytes of the file `fd` from `offset` (fd stays open);
    // false when they cannot all be read or written.
    bool copyFrom(int fd, uint64_t offset, size_t size);
    // The job's bytes are those of the file `fd` from its start, unchanged
    // (PFN_TakeSpoolFile): copyFrom() of them at their own offsets writes
    // nothing but takes their checksum, and close() gives that file this
    // file's name (a hard link) when it then holds exactly the bytes
    // appended; otherwise they are copied in as before. False, with nothing
    // changed, when bytes were appended already or the file is on another
    // file system. Only a writer that never writes the file again may be
    // followed.
    bool follow(int fd);
    // Writes what is gathered, makes the file durable and closes it (the
    // lock goes with it); false when any of that failed.
    bool close();
    // close() in two halves, so that the caller can do other work while the
    // disk makes the file durable: startClose() writes what is gathered and
    // starts the flush on another thread; finishClose() waits for it and
    // closes the file, with close()'s result. discard() and remove() wait
    // for a flush in flight too.
    void startClose();
    bool finishClose();
    // Closes without writing what is gathered.
    void discard();
    // Discards and deletes the file.
    void remove();
    // Forgets the path (the file stays).
    void release() { path_.clear(); }
    // Bytes appended, gathered ones included.
    uint64_t size() const { return size_; }
    // errno of the first failure, 0 when there was none.
    int error() const { return error_; }
    // The checksum of the file's bytes, known once close() (or finishClose())
    // succeeded; none when the file could not be read back for it.
    const std::optional<platform::checksum::DataSum>& sum() const { return sum_; }

private:
    bool flush();
    bool writeOut(const uint8_t* data, size_t size);
    bool copyIn(int fd, uint64_t offset, size_t size);
    bool unfollow();
    // The followed file named here (false: nothing changed) ...
    bool nameSource();
    // ... or its bytes copied in: nothing followed any more.
    bool settle();
    static void mark(int fd, const char* attribute, const std::string& value);
    void startWriteback();
    bool fail(int error);

    int fd_ = -1;
    std::u16string path_;
    std::string native_;
    int source_ = -1;  // the followed file
    dev_t sourceDev_ = 0;
    ino_t sourceIno_ = 0;
    std::string jobMark_, submittedMark_;  // the attributes, for a file named later
    std::unique_ptr<uint8_t[]> gathered_;
    size_t gatheredSize_ = 0;
    uint64_t size_ = 0;
    uint64_t written_ = 0;      // bytes in the file
    uint64_t writebackTo_ = 0;  // the disk was asked to write up to here
    bool kernelCopy_ = true;
    int error_ = 0;
    struct Flushing;
    std::unique_ptr<Flushing> flushing_;  // the flush in flight
    struct Ahead;
    std::unique_ptr<Ahead> ahead_;  // the next file, made or being made
    std::unique_ptr<platform::checksum::GrowingFileSum> summing_;
    std::optional<platform::checksum::DataSum> sum_;
};

// True when the file can be opened for reading and nobody holds it open for
// writing (the monitor's exclusive lock).
bool fileIsReadable(const std::u16string& path);

}  // namespace quorvel::monitors
