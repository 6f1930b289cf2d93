#pragma once
// The job store: Quorveljobs.dat in the job data folder, the job records one
// after another, each as a u32 record length followed by the record
// (CPrintJob::writeRecord); no header, no count.
//
// While the service runs the store is kept write-through, so that a crash
// at any moment leaves every change that was reported done on disk:
//   Quorveljobs.d/              the store while the service runs (mode 0700)
//     Quorveljobs.dat           the store as the service found it at start
//                               (a second name of that file, never changed)
//     <key>.job                 one job as changed since: a store of one
//                               record; empty when the job is gone
// Every file in it reads as a store of version-9 records. A job's change
// is one small file written to a temporary name, flushed and renamed, so
// its cost does not grow with the number of held jobs. A clean stop writes
// Quorveljobs.dat whole again (temporary file, flush, rename) and only then
// takes the folder away; a start finding the folder reads it instead of
// Quorveljobs.dat. Nothing is deleted before what replaces it is on disk.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/core/jobs/CaptureKeys.h"

namespace client {

class CPrintJob;
using JobList = std::list<std::shared_ptr<CPrintJob>>;

inline constexpr const char* kJobStoreName = "Quorveljobs.dat";
inline constexpr const char* kJobStoreReadingName = "Quorveljobs.pr";
inline constexpr const char* kJobStoreFolderName = "Quorveljobs.d";

struct JobStoreResult {
    bool ok = true;          // false: the store could not be written / was damaged
    size_t jobs = 0;         // records written or loaded
    std::string message;     // what went wrong, for the log; empty when nothing did
};

// Writes the jobs to <jobDataDir>\Quorveljobs.dat through a temporary file,
// a flush and a rename, so a crash leaves the old store or the new one. An
// empty list leaves no Quorveljobs.dat behind.
JobStoreResult saveJobs(const std::string& jobDataDir, const JobList& jobs);

// Reads the store as a start does (JobStore::open) without changing
// anything on disk.
JobStoreResult loadJobs(const std::string& jobDataDir, JobList& jobs);

// Reads store bytes (a file's contents). Reading stops at a record of
// another version; a damaged record whose length still fits is skipped, a
// record that runs past the end ends the reading. Never throws for bad
// contents: every readable job is kept and the message says what was dropped.
JobStoreResult readJobStore(const uint8_t* data, size_t length, JobList& jobs);

// The store while the service runs. Operations marked "lock held" are
// called under the job list lock; the others without it.
class JobStore {
public:
    explicit JobStore(std::string jobDataDir);
    JobStore(const JobStore&) = delete;
    JobStore& operator=(const JobStore&) = delete;

    // Reads the store into `jobs` (appended, with their store keys) and
    // makes it ready for writes. A leftover Quorveljobs.pr of an earlier
    // program's interrupted start is read when it is the only store there.
    // When the store cannot be kept (no usable folder, not writable) the
    // jobs found are still loaded and isOpen() is false.
    JobStoreResult open(JobList& jobs);
    bool isOpen() const { return open_; }

    // ---- lock held --------------------------------------------------------
    // A job new to the store: it gets a key and waits to be written.
    void add(const std::shared_ptr<CPrintJob>& job);
    // A job of the store changed: it waits to be written (again).
    void changed(const std::shared_ptr<CPrintJob>& job);
    // A job left the job list: its record waits to be erased.
    void removed(CPrintJob& job);
    // A job's file was renamed (its native path now): the next batch makes
    // the rename durable before it puts any of its records in place, so
    // that no record on disk names a file whose name is not.
    void fileMoved(const std::filesystem::path& target);
    // Whether writes, erasures or renamed files wait.
    bool hasPending() const { return !pending_.empty() || !erasures_.empty() || !moved_.empty(); }

    struct Write {
        std::shared_ptr<CPrintJob> job;
        uint64_t key = 0;
        std::vector<uint8_t> record;
    };
    struct Batch {
        std::vector<Write> writes;
        std::vector<uint64_t> erasures;
        std::vector<std::filesystem::path> moved;  // flushed before any record is in place
        uint64_t number = 0;  // batches are numbered 1, 2, ... as they are taken
        bool empty() const { return writes.empty() && erasures.empty() && moved.empty(); }
    };
    // What waits, with the records as they are now (lock held).
    Batch takePending();
    // Lock held: the number of the batch that carries to disk what waits
    // now, or, when nothing waits, of the last batch taken (it may still be
    // on its way).
    uint64_t batchFor() const { return hasPending() ? taken_ + 1 : taken_; }

    struct Outcome {
        // By position in Batch::writes / Batch::erasures: empty when done,
        // else why not (with the errno text).
        std::vector<std::string> writeErrors;
        std::vector<std::string> erasureErrors;
        bool ok() const;
    };
    // Writes a batch taken by takePending; on return what succeeded is on
    // disk. One batch at a time (writeMutex()).
    Outcome write(const Batch& batch);
    // Lock held: failed writes and erasures wait again; each job's error
    // is set (or cleared). Returns the jobs whose write newly failed.
    std::vector<std::shared_ptr<CPrintJob>> settle(const Batch& batch, const Outcome& outcome);

    // Group commit, without the lock. One thread at a time has the writing
    // turn, in which it takes, writes and settles one batch, so batches
    // reach the disk in the order they were taken. beginWrite(n) waits until
    // batch n is settled (false; `ok` false when it or a later batch
    // failed) or until nobody writes (true: the caller has the turn and
    // ends it with endWrite, giving the number of the batch it took, 0 when
    // none). A thread whose change another thread's batch took goes on as
    // soon as that batch is on disk instead of writing one of its own.
    bool beginWrite(uint64_t batch, bool& ok);
    void endWrite(uint64_t batch, bool ok);

    // The keys of the captures taken in (kept beside the store; usable
    // once open() succeeded). Records leave the store only after the keys
    // are on disk.
    CaptureKeys& captureKeys() { return keys_; }
    // The answers given to pre-spool checks (kept beside the store; usable
    // once open() succeeded).
    PreSpoolAnswers& preSpoolAnswers() { return answers_; }

    // Clean stop: writes Quorveljobs.dat from `jobs` (lock held, nothing
    // else running) and then takes the folder away. When Quorveljobs.dat
    // cannot be written the folder stays and is read at the next start.
    JobStoreResult close(const JobList& jobs);

private:
    std::string jobDataDir_;
    std::filesystem::path folder_;  // the job data folder
    std::filesystem::path live_;    // folder_ / Quorveljobs.d
    bool open_ = false;
    uint64_t baseKeys_ = 0;  // keys 1 .. baseKeys_ are records of the base store
    uint64_t nextKey_ = 1;
    std::vector<std::shared_ptr<CPrintJob>> pending_;
    std::vector<uint64_t> erasures_;
    std::vector<std::filesystem::path> moved_;
    uint64_t taken_ = 0;  // batches taken (lock held)

    CaptureKeys keys_;
    PreSpoolAnswers answers_;

    std::mutex turnMutex_;
    std::condition_variable turnChanged_;
    bool writing_ = false;
    uint64_t settled_ = 0;     // batches settled
    uint64_t lastFailed_ = 0;  // the last batch that failed
};

}  // namespace client
