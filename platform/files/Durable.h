#pragma once
// What a program keeps on disk goes there through these calls, and only
// through them: a file written whole and atomically, a record appended, a
// file renamed or removed, each made durable in the order that makes it so
// (data synced before the rename that names it, the folder synced after).
//
// Why one place: an ordering fault (a sync left out, a rename before its
// data's sync) shows only after a power cut, never after a kill, since a
// killed program's writes stay in the page cache. Each call here is a crash
// point (platform/crashpoint/CrashPoint.h), so every writer is tried by the
// crash tests, and in their power mode these calls keep the account of what
// is written but not yet synced: at the point, each such file is cut back to
// its synced length with its overwritten bytes put back, and each create,
// rename or remove whose folder was not synced since is undone, as a power
// cut may leave them (but a rename of a file cut back stays: its name may
// reach the disk before its data; a folder made goes with what it holds).
// Outside the tests a call costs one relaxed load on top of its system calls.
//
// Every call answers 0 or the errno of the step that failed; with `why`
// given it also says "<step> <path>: <errno text>". Files are made with
// O_CLOEXEC and O_NOFOLLOW: a link at a state file's name is never followed.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync/KeptThreads.h"

namespace platform::files {

// A file written whole: to `temp` (default: the target's name + ".tmp")
// beside it, synced, renamed over `target` (with `replace` false only where
// nothing stands: EEXIST otherwise), then the folder is synced.
struct WholeFile {
    std::filesystem::path target;
    std::string_view bytes;
    std::filesystem::path temp;
    mode_t mode = 0600;
    bool replace = true;
    int error = 0;    // out: 0, or the errno of the step that failed
    std::string why;  // out, with the error
};
[[nodiscard]] int writeWhole(const std::filesystem::path& target, std::string_view bytes, std::string* why = nullptr,
                             mode_t mode = 0600);
// Several files at once: their data is synced together (about one flush of
// the disk, syncAllOf below), with the files and folders of
// `syncFirst` (files moved there before), then each is renamed; the folders
// are synced once with `syncFolders`. 0 when all went, else the first error.
// A file of `syncFirst` (or its folder) that cannot be opened or flushed
// fails every file of the batch, none renamed, each with that error; one
// that is gone is skipped.
[[nodiscard]] int writeWhole(std::vector<WholeFile>& files, const std::vector<std::filesystem::path>& syncFirst = {},
                             bool syncFolders = true);

// A new file where nothing stands (EEXIST otherwise): its data and its
// name are synced at once, about one flush of the disk where writeWhole
// takes two in turn (the data before the rename, the folder after). Until
// it returns a power cut may leave the file absent, empty or cut short, so
// its readers take a file that is not whole for one never written. On an
// error the file goes.
[[nodiscard]] int writeNew(const std::filesystem::path& target, std::string_view bytes, std::string* why = nullptr,
                           mode_t mode = 0600);

// A file written in parts (a spool file, a log of records). Not copyable;
// closes its descriptor at the end.
class DurableFile {
public:
    DurableFile() = default;
    ~DurableFile();
    DurableFile(DurableFile&& other) noexcept;
    DurableFile& operator=(DurableFile&& other) noexcept;
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    // Opens `path` for writing with O_CREAT and `flags` (O_EXCL, O_TRUNC,
    // O_APPEND); the folder is not synced (syncFolder, or a later whole
    // sync of the folder, makes the new name durable).
    [[nodiscard]] int open(const std::filesystem::path& path, int flags, mode_t mode = 0600,
                           std::string* why = nullptr);
    // Takes a descriptor made elsewhere (an unnamed file, an inherited one,
    // a file opened without O_CREAT to be overwritten).
    void adopt(int fd, const std::filesystem::path& path);

    // All of `bytes`, at the end with O_APPEND, else where the file stands.
    [[nodiscard]] int write(std::string_view bytes, std::string* why = nullptr);
    [[nodiscard]] int write(const void* data, size_t size, std::string* why = nullptr);
    // `bytes` over what stands at `offset` (pwrite). Over blocks already on
    // disk with the file's size (written, synced, named in a synced folder)
    // this and a sync() need no journal commit: the disk writes the data
    // block alone, where a new file, a size change or a rename wait for the
    // commit, and with it for other files' data. Until the next sync a cut
    // may leave the old bytes (a range within one 512-byte sector: the old
    // or the new, never a mix).
    [[nodiscard]] int overwrite(off_t offset, std::string_view bytes, std::string* why = nullptr);
    // fdatasync (`whole`: fsync, with the file's size and times).
    [[nodiscard]] int sync(bool whole = false, std::string* why = nullptr);
    [[nodiscard]] int close(std::string* why = nullptr);
    // Gives the descriptor up (the caller closes it; its writes and syncs
    // go through writeFd and syncFd).
    [[nodiscard]] int release();

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// The folder's entries (created, renamed, removed names) to disk.
[[nodiscard]] int syncFolder(const std::filesystem::path& folder, std::string* why = nullptr);
[[nodiscard]] int syncFolderAt(int folderFd);
// A file written by another program or moved here: its data to disk.
[[nodiscard]] int syncFile(const std::filesystem::path& file, std::string* why = nullptr);
// All of `bytes` to, and fsync or fdatasync of, a descriptor that a
// DurableFile gave up (a spool file a monitor keeps open); `detail` names
// the file in the crash steps.
[[nodiscard]] int writeFd(int fd, const void* data, size_t size, std::string_view detail);
[[nodiscard]] int syncFd(int fd, bool whole, std::string_view detail);

// A file another layer writes itself (SQLite, for the registry store)
// through `fd`, a descriptor of the file that stays open: each of its
// writes, truncations and syncs goes through one of these, which passes the
// crash point and keeps the power mode's account of it as the calls above
// do. Each answers what `act` answers; a sync counts once it answered 0.
[[nodiscard]] int writeBy(int fd, off_t offset, size_t size, std::string_view detail, const std::function<int()>& act);
[[nodiscard]] int syncBy(int fd, std::string_view detail, const std::function<int()>& act);
// A removal by that layer (`path` removed by `act`).
[[nodiscard]] int removeBy(const std::filesystem::path& path, const std::function<int()>& act);
// A file of that layer that keeps nothing durable (SQLite's shared memory
// of a WAL): a cut leaves it zeroed, as a start after a power cut must
// take nothing from it.
void volatileFile(const std::filesystem::path& path);

// Renames `from` to `to` (over what stands there); with `syncFolders` the
// folder (both, when they differ) afterwards.
[[nodiscard]] int renameFile(const std::filesystem::path& from, const std::filesystem::path& to,
                             bool syncFolders = true, std::string* why = nullptr);
// renameat2 (RENAME_NOREPLACE in `flags`) relative to folder descriptors;
// the folders are not synced.
[[nodiscard]] int renameAt(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags = 0);
// A second name for a file, made only when nothing stands at `to`.
[[nodiscard]] int linkFile(const std::filesystem::path& from, const std::filesystem::path& to, bool syncFolder = true,
                           std::string* why = nullptr);
[[nodiscard]] int linkAt(int fromFolder, const char* from, int toFolder, const char* to, int flags = 0);
// Removes a file (ENOENT when there is none); with `syncFolder` the folder
// afterwards.
[[nodiscard]] int removeFile(const std::filesystem::path& path, bool syncFolder = true, std::string* why = nullptr);
[[nodiscard]] int removeAt(int folder, const char* name);
// Removes `path` when it is an empty regular file that nobody holds locked
// (flock), and only while the name is still that file (a maker locks its new
// file and then checks its name); false when it stays.
[[nodiscard]] bool removeUnheldEmptyFile(const std::filesystem::path& path);
// A folder and what it holds, no links followed (a work folder of the
// program's own); the parent's entry is not synced.
[[nodiscard]] int removeTree(const std::filesystem::path& folder);
// Makes a folder (EEXIST where something stands); its name is durable once
// the parent is synced (syncFolder, or a rename with its folders synced):
// until then a power cut takes it with all it holds.
[[nodiscard]] int makeFolder(const std::filesystem::path& folder, mode_t mode = 0700, std::string* why = nullptr);

// ---- several files at once ----
// fdatasync of one file costs a cache flush of the disk, and a flush waits
// for every write in flight: made one after the other, N small files cost N
// flushes. Made at once from several threads, the block layer serves the
// flushes that wait together with one, so a batch of records costs about
// what one costs. Callers that keep records as one file each (the spooler's
// job records, the service's job store) hand a batch here and then flush
// the folder once for the renames.
//
// The helper threads (at most 15 for one batch) are kept between calls
// (platform::sync::KeptThreads): a thread started and ended for every flush
// costs about what the flush of a small file does.

// fdatasync of every descriptor, several at a time. The result holds, in
// the order given, 0 for a file whose data is on disk or the errno of its
// failure. Without threads to spare it works through them in this thread.
[[nodiscard]] std::vector<int> syncDataOfAll(const std::vector<int>& fds);
// The same with fsync (what a folder's entries need) for the descriptors
// whose `whole` entry is true; `whole` may be shorter than `fds`.
[[nodiscard]] std::vector<int> syncAllOf(const std::vector<int>& fds, const std::vector<bool>& whole);

// An fsync running on a helper thread while the caller goes on. The
// descriptor must stay open until wait() returned (the destructor waits).
class SyncInFlight {
public:
    SyncInFlight();
    ~SyncInFlight();
    SyncInFlight(SyncInFlight&&) noexcept;
    SyncInFlight& operator=(SyncInFlight&&) noexcept;

    // False when no helper thread could be had: nothing runs, and the
    // caller flushes the file itself.
    bool started() const { return flush_.started(); }
    // Waits for the flush: 0 when the file is on disk, else the errno.
    // Once waited for, it is no longer started().
    [[nodiscard]] int wait();

private:
    friend SyncInFlight startSync(int fd);
    platform::sync::Pending<int> flush_;
};
[[nodiscard]] SyncInFlight startSync(int fd);

}  // namespace platform::files
