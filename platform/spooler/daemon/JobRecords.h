#pragma once
// What the spooler keeps on disk of its jobs, in the spool folder: each job's
// record (NNNNN.SHD, beside its data NNNNN.SPL), the outcomes of the latest
// jobs that ended ("OUTCOMES": u32 job id, u32 outcome each, appended), and
// where job ids go on after a restart ("NEXTJOB").
//
// Records are written by one thread, the record writer: persist queues a
// job's record and gives a ticket; the writer takes every record queued
// while it wrote the last ones and makes them durable together (the data of
// the jobs they say are whole first, one flush of the folder for the
// renames). A record that fails is tried again every kRecordRetry until it
// is written or replaced. A removal (removeJobFiles) goes only once the
// job's outcome is on disk, its data before its record: a spooler that lost
// both after a power cut could not tell a printed job from a cancelled one.
//
// Locks, in the order they are taken: the spooler's jobs lock (Spooler::mu_,
// the caller's) before either of this class's own. recordsMu_ guards the
// writer's queue and the tickets; outcomesMu_ the OUTCOMES file and the
// outcomes whose append failed; neither is held while the other is taken.
// The outcomes kept in memory and the job id counter are guarded by the
// jobs lock, which the calls that say so are made with. The writer takes
// the jobs lock only in its `written` callback, with neither of its locks
// held; waitPersisted and stopWriter are called without the jobs lock.
//
// Durable when a call returns: waitPersisted's ticket's record (when it
// answers ERROR_SUCCESS); a recordOutcome with `durable` that answers 0;
// NEXTJOB before allocateJobId gives the first id of a block. persist and
// removeJobFiles only queue: nothing of them is on disk yet.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/files/Durable.h"
#include "platform/spooler/daemon/Job.h"

namespace platform::spooler::daemon {

// What a spool write that failed gives the caller.
using platform::win::ERROR_DISK_FULL;
using platform::win::ERROR_WRITE_FAULT;

class JobRecords {
public:
    // Jobs whose record state changed (Job::recordFailed) in a batch; called
    // after each batch by the writer, without its locks.
    using Written = std::function<void(const std::vector<uint32_t>& changed)>;
    void startWriter(Written written);
    // Records that failed get one more try; then the writer ends and says
    // what is not on disk. A later waitPersisted writes the queue itself.
    void stopWriter();

    // Queues the job's record (.SHD) for the writer (jobs lock held). The
    // ticket to wait for with waitPersisted.
    uint64_t persist(Job& j);
    // Waits for the ticket; then ERROR_SUCCESS when the job's record is on
    // disk, else why not (ERROR_DISK_FULL, ERROR_WRITE_FAULT). A record that
    // failed is tried again by the writer until it is written or replaced.
    uint32_t waitPersisted(uint64_t ticket, uint32_t jobId);
    // Without waiting: why the job's last record written did not reach the
    // disk, or ERROR_SUCCESS.
    uint32_t recordError(uint32_t jobId);
    // Tickets up to here are written (or failed and kept for a retry).
    uint64_t writtenUpTo();
    // Queues the removal of the job's data (.SPL) and record (.SHD). The data
    // goes first: a record left without it by a crash is dropped at the next
    // start, so a job that printed or was deleted never comes back.
    void removeJobFiles(uint32_t id);

    // Remembers the job's end (jobs lock held); `durable`: on disk before
    // this returns. Returns 0, else the errno of the write or flush that
    // failed. An outcome not known to be on disk is written and flushed
    // again by the next durable call for it.
    int recordOutcome(uint32_t id, uint32_t outcome, bool durable);
    // How a job that left ended (JOB_OUTCOME_*), if it is among the latest
    // kOutcomesKept (jobs lock held).
    std::optional<uint32_t> outcome(uint32_t id) const;

    // A job id free in `jobs`, in the queue and in the spool folder (jobs
    // lock held). NEXTJOB is written once a block of kJobIdBlock ids.
    uint32_t allocateJobId(const std::map<uint32_t, std::shared_ptr<Job>>& jobs);

    // At the start, before any job is taken (jobs lock held): reads the
    // outcomes and NEXTJOB, and each job record. The jobs to queue again,
    // with their stored printer's name; every other record is dropped, its
    // files queued for removal and its end recorded. Data without a record
    // goes, with the versions a stop cut short before their rename.
    std::vector<std::shared_ptr<Job>> loadJobs();

    // ERROR_DISK_FULL for a full disk or quota, else ERROR_WRITE_FAULT.
    static uint32_t diskError(int err);

private:
    struct PendingRecord {
        std::vector<uint8_t> bytes;
        bool remove = false;  // the job is gone: its data and its record go
        bool whole = false;   // the record says the job is whole: its data is made durable first
    };
    void writerLoop();
    // Writes what is queued; with recordsMu_ held, one writer at a time.
    // The jobs whose record failed or got through after failing are added
    // to `changed`.
    void writeQueuedRecords(std::unique_lock<std::mutex>& lock, std::vector<uint32_t>* changed);
    // Writes the batch; the errno of each record that did not reach the disk.
    std::map<uint32_t, int> writeRecords(const std::map<uint32_t, PendingRecord>& batch);
    // Failed records go to the queue again unless a newer one is there.
    void requeueFailedRecords();
    uint32_t recordErrorLocked(uint32_t jobId);

    std::mutex recordsMu_;
    std::condition_variable recordsCv_;
    std::map<uint32_t, PendingRecord> pendingRecords_;
    uint64_t recordsQueued_ = 0;   // last ticket given
    uint64_t recordsWritten_ = 0;  // tickets up to here are on disk
    bool recordWriterStopping_ = false;
    bool recordWriterGone_ = false;
    bool writingRecords_ = false;
    // Job id -> errno of its record that did not reach the disk, and that
    // record, to be tried again after kRecordRetry (or with the next batch).
    std::map<uint32_t, int> recordErrors_;
    std::map<uint32_t, PendingRecord> failedRecords_;
    static constexpr std::chrono::seconds kRecordRetry{2};
    Written written_;
    std::thread recordWriter_;

    // Reads the outcomes kept and rewrites the file with the latest.
    void loadOutcomes();
    // outcomesMu_ held: the record, cut back to whole records on failure.
    int appendOutcome(uint32_t id, uint32_t outcome);
    // outcomesMu_ held: OUTCOMES open for appending; one that could not be
    // opened (at the start, or since) is tried again. 0 or the error.
    int openOutcomes();
    // The record writer, before ended jobs' records go: the missing outcomes
    // appended again, then the file flushed. The ids of `ids` whose outcome
    // is not on disk, with why (all of them when the flush failed).
    std::map<uint32_t, int> outcomesOnDisk(const std::vector<uint32_t>& ids);

    // The outcomes of the latest jobs (jobs lock), so that a cancel holds
    // across restarts: a job cancelled is never loaded again, and its outcome
    // is still known.
    std::map<uint32_t, uint32_t> history_;  // job id -> JOB_OUTCOME_*
    std::deque<uint32_t> historyOrder_;
    static constexpr size_t kOutcomesKept = 4096;
    std::set<uint32_t> outcomesUnsure_;  // ids whose outcome may not be on disk
    // Appends to OUTCOMES and outcomesMissing_; taken under the jobs lock or
    // without it (the record writer), never the other way round.
    std::mutex outcomesMu_;
    // OUTCOMES, appended to; closed when it cannot be written. The record
    // writer flushes it before ended jobs' records go.
    platform::files::DurableFile outcomes_;
    // Outcomes whose append failed (id -> outcome): an ended job's record
    // stays until the writer gets its outcome into the file.
    std::map<uint32_t, uint32_t> outcomesMissing_;

    // Job ids (jobs lock).
    uint32_t nextJobId_ = 1;
    // Ids handed out before NEXTJOB is written again (0: at the next job).
    static constexpr uint32_t kJobIdBlock = 64;
    uint32_t idsReserved_ = 0;
};

}  // namespace platform::spooler::daemon
