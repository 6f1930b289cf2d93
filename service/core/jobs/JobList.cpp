/*
 * Keeps the service's list of print jobs and brings the job store, the jobs' spool files and the
 * spooler's own jobs into line with it. A change is noted in the store under the job list lock,
 * and flushJobStore writes it to disk as a batch once the thread has left that lock. loadJobStore
 * fills the list at the start and settles jobs a stop cut off, retryJobStore writes what is still
 * pending, and saveJobStore closes the store at the stop. The lookups by id or index take no lock,
 * so their callers hold it while they search and use the result. A delete by the print server
 * takes a path of its own, on which the decision is recorded before the job's data goes.
 */
#include "service/core/jobs/JobList.h"

#include <chrono>
#include <filesystem>

#include "foundation/src/logging/EventLog.h"
#include "foundation/src/logging/Logging.h"
#include "foundation/src/spoolfolder/SpoolFolder.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/core/base/ServiceThreads.h"
#include "service/core/base/ServiceTimings.h"
#include "service/network/CancelFlag.h"
#include "service/core/jobs/CaptureKeys.h"
#include "service/core/jobs/JobFiles.h"
#include "foundation/src/config/CredundancyList.h"
#include "service/core/jobs/JobStore.h"
#include "service/core/pipe/TrayNotify.h"
#include "service/queues/printers/PrinterUtils.h"
#include "service/queues/printers/QueuePorts.h"

namespace client {

namespace sp = platform::spooler;

// Each seam starts out as the service's real function, so code that replaces none of them gets the
// ordinary behaviour.
JobSeams::JobSeams()
    : removePrinterQueue(::removePrinterQueue),
      sendTrayMessage([](uint32_t session, const std::u16string& user, uint8_t type) {
          client::sendJobTrayMessage(session, user, type);
      }),
      sendTrayFollowPrintRequest(client::sendTrayFollowPrintRequest),
      saveFollowPrintLists([](CQVLService& service) {
          if (auto lists = service.getRedundancyList()) lists->save();
      }),
      printerPresence([](const std::u16string& name) { return ::printerPresence(name); }) {}

JobSeams& jobSeams(ServiceParts& parts) { return enterPart(parts.jobs); }

const JobSeams& jobSeams(const CQVLService& service) { return partOrEmpty(service.parts().jobs); }

namespace {

void clearSpoolerMark(CQVLService& service, int32_t spoolerJobId) {
    // Ids outside 0 to kSpoolerJobMarks - 1 have no mark, so a job without a spooler id (-1, say)
    // changes nothing here.
    if (spoolerJobId >= 0 && size_t(spoolerJobId) < CQVLService::kSpoolerJobMarks)
        service.setSpoolerJobMark(uint32_t(spoolerJobId), false);
}

// Writing through to the store when the thread leaves the job list lock.
void writeThroughAfterUnlock(CQVLService& service, const std::shared_ptr<JobStore>& store) {
    // flushJobStore looks the store up in the service again when it runs, so a store closed in the
    // meantime is not written. The callback holds the service by reference, which must therefore
    // outlive the unlock.
    CQVLService::jobListLock().runAfterUnlock(store.get(), [&service] { flushJobStore(service); });
}

// The job's record leaves the store and, once the lock is left, its own
// spool file goes (not a spooler-held job's, nor a redundancy print's). The
// record goes first: a crash in between leaves a spool file without a job,
// never a job without its file. Lock held.
void dropRecordAndFile(CQVLService& service, CPrintJob& job) {
    const std::shared_ptr<JobStore> store = service.jobStore();
    // A key of 0 means the job has no place in the store, so there is no record to take out.
    if (store && job.store.key != 0) {
        store->removed(job);
        writeThroughAfterUnlock(service, store);
    }
    if (job.isSpoolerJob() || job.redundancyEndTime != 0) return;
    // Without a store there is no record that has to go first, so the file can go at once.
    if (!store) {
        job.deleteSpoolFile();
        return;
    }
    // The name is copied because the job itself may be gone when the callback runs: the list may
    // have held the last reference to it.
    const std::u16string file = job.spoolFileName;
    CQVLService::jobListLock().runAfterUnlock(&job, [file] {
        if (!file.empty()) deleteJobFile(file);
    });
}

}  // namespace

// Gives, for example, ab12 "Report" of anna; an empty document or user name is left out together
// with its quotes or its "of".
std::string describeJob(const CPrintJob& job) {
    std::string text = job.jobUuid.empty() ? std::string("(no job id yet)") : job.jobUuid;
    const std::u16string document = job.getDocumentName();
    if (!document.empty()) text += " \"" + platform::text::toUtf8(document, platform::text::substitute) + "\"";
    const std::u16string user = job.getUserName();
    if (!user.empty()) text += " of " + platform::text::toUtf8(user, platform::text::substitute);
    return text;
}

// Names a capture by the spooler's job id instead of the server's, which it may not have yet: job
// 12 "Report" of anna on Office.
std::string describeCapture(const CPrintJob& job) {
    return "job " + std::to_string(job.printJobInfo.job.JobId) + " \"" +
           platform::text::toUtf8(job.getDocumentName(), platform::text::substitute) + "\" of " +
           platform::text::toUtf8(job.getUserName(), platform::text::substitute) + " on " +
           platform::text::toUtf8(job.getPrinterName(), platform::text::substitute);
}

namespace {

std::string narrow(const std::u16string& text) { return platform::text::toUtf8(text, platform::text::substitute); }

std::string jobFields(const std::u16string& document, const std::u16string& user, const std::u16string& queueUuid) {
    return "document \"" + narrow(document) + "\", user " + (user.empty() ? std::string("(unknown)") : narrow(user)) +
           ", queue " + (queueUuid.empty() ? std::string("(none)") : narrow(queueUuid));
}

// An address print1 with port 9100 gives print1:9100; the port is left out when no address is set,
// as it says nothing alone.
std::string serverOf(const CPrintJob& job) {
    if (job.serverAddress.empty()) return "(the default server)";
    return narrow(job.serverAddress) + ":" + std::to_string(job.serverPort);
}

}  // namespace

// The level is tested first, so with information entries off neither the lock is taken nor a text
// built.
void logJobStep(CQVLService& service, const CPrintJob& job, const std::string& step, const std::string& outcome) {
    if (!service.getLogInformational()) return;
    std::string text;
    {
        // Held just while the job's fields are read; this function writes the entry after leaving
        // it.
        std::lock_guard lock(CQVLService::jobListLock());
        text = "Job " + step + ": " + jobFields(job.getDocumentName(), job.getUserName(), job.queueUuid) +
               ", server job " + (job.jobUuid.empty() ? std::string("(none yet)") : job.jobUuid) + ", printer \"" +
               narrow(job.getPrinterName()) + "\"";
    }
    if (!outcome.empty()) text += "; " + outcome;
    service.writeEventLog(text, 0, kServiceLogInformation);
}

void logJobTrouble(int32_t level, const CPrintJob& job, const std::string& what, const std::string& cause) {
    std::string text;
    {
        // A caller may hold this lock already, as removeJob does, so it has to stay one that a
        // thread can take again.
        std::lock_guard lock(CQVLService::jobListLock());
        text = "Job " + what + ": " + jobFields(job.getDocumentName(), job.getUserName(), job.queueUuid) +
               ", server " + serverOf(job) +
               (job.jobUuid.empty() ? std::string() : ", server job " + job.jobUuid) + ", printer \"" +
               narrow(job.getPrinterName()) + "\"";
    }
    if (!cause.empty()) text += "; " + cause;
    // With a caller that holds the job list lock, the event log lock comes second. Code that took
    // the job list lock while holding the event log lock could deadlock with it.
    std::lock_guard lock(CQVLService::eventLogLock());
    jobEventLog(level, "client::CQVLService::jobTrouble", __LINE__, text);
}

// For trouble with a request that has no CPrintJob at hand: the caller passes the fields as
// strings, so the job list lock is not needed, and the entry names no printer or server job.
void logJobTrouble(int32_t level, const std::u16string& document, const std::u16string& user,
                   const std::u16string& queueUuid, const std::string& server, const std::string& what,
                   const std::string& cause) {
    std::string text = "Job " + what + ": " + jobFields(document, user, queueUuid) + ", server " + server;
    if (!cause.empty()) text += "; " + cause;
    std::lock_guard lock(CQVLService::eventLogLock());
    jobEventLog(level, "client::CQVLService::jobTrouble", __LINE__, text);
}

bool addJobToList(CQVLService& service, const JobPtr& job, const std::optional<std::filesystem::path>& movedFile) {
    if (!job) return false;
    const std::shared_ptr<JobStore> store = service.jobStore();
    {
        // List entry, moved file and record are noted in one stretch of the lock, so no other
        // thread under the lock sees the job in the list without its record noted.
        std::lock_guard lock(CQVLService::jobListLock());
        service.jobList().push_back(job);
        if (movedFile) jobFileMoved(service, *movedFile);
        if (store) {
            store->add(job);
            writeThroughAfterUnlock(service, store);
        }
    }
    // Leaving the block above ran the store's write, so the error read here is that write's
    // result. A caller that holds the lock itself would read it before the write has run.
    std::lock_guard lock(CQVLService::jobListLock());
    return job->store.error.empty();
}

// Takes the job out of the list and the store but leaves its spool file and its spooler job alone,
// unlike removeJob. The caller passes a JobPtr of its own, not a reference into the list, because
// the job is still read after the erase.
void forgetJob(CQVLService& service, const JobPtr& job) {
    if (!job) return;
    std::lock_guard lock(CQVLService::jobListLock());
    auto& jobs = service.jobList();
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        if (it->get() == job.get()) {
            jobs.erase(it);
            break;
        }
    }
    if (const std::shared_ptr<JobStore> store = service.jobStore()) {
        store->removed(*job);
        writeThroughAfterUnlock(service, store);
    }
}

namespace {

enum class StoreWrite { now, withNextBatch };

// A job's stored fields changed (`job`, or none) and maybe its file was
// renamed under the lock (`movedFile`): both go to the store, written when
// this thread leaves the job list lock (`now`) or with the store's next
// batch. A store that is not open takes nothing: a moved file is flushed at
// once.
void storeJobChange(CQVLService& service, CPrintJob* job, const std::optional<std::filesystem::path>& movedFile,
                    StoreWrite when) {
    const std::shared_ptr<JobStore> store = service.jobStore();
    if (!store || !store->isOpen()) {
        std::string error;
        if (movedFile && syncMovedJobFile(*movedFile, &error) != 0) {
            std::lock_guard lock(CQVLService::eventLogLock());
            jobEventLog(2, "client::CQVLService::saveJobs", __LINE__,
                        "job store: a moved job file is not on disk: " + error);
        }
        return;
    }
    // The store is handed a shared pointer, so a job that no JobPtr owns gives null here and its
    // change is not noted; a moved file still is.
    const std::shared_ptr<CPrintJob> shared = job ? job->weak_from_this().lock() : nullptr;
    if (!shared && !movedFile) return;
    std::lock_guard lock(CQVLService::jobListLock());
    // Both are noted in one stretch of the lock, so the same batch takes the rename and the record
    // that names the new file.
    if (movedFile) store->fileMoved(*movedFile);
    if (shared) store->changed(shared);
    if (when == StoreWrite::now) writeThroughAfterUnlock(service, store);
}

}  // namespace

void jobChanged(CQVLService& service, CPrintJob& job) { storeJobChange(service, &job, std::nullopt, StoreWrite::now); }

void jobFileMoved(CQVLService& service, const std::filesystem::path& target) {
    storeJobChange(service, nullptr, target, StoreWrite::now);
}

// Nothing is written from here: the change waits until another change flushes the store or
// retryJobStore finds it pending.
void jobChangedLater(CQVLService& service, CPrintJob& job, const std::optional<std::filesystem::path>& movedFile) {
    storeJobChange(service, &job, movedFile, StoreWrite::withNextBatch);
}

// Writes the pending changes as one batch, with one thread at a time having the turn. Returns true
// when there is no store, nothing is pending or the batch was written, and false when part of it
// failed. It takes the job list lock in short stretches, so it is meant to run without that lock
// held.
bool flushJobStore(CQVLService& service) {
    const std::shared_ptr<JobStore> store = service.jobStore();
    if (!store) return true;
    uint64_t wanted;
    {
        // The batch number that covers the changes noted so far is read before asking for the
        // turn, so this thread asks for its own changes and not for later ones.
        std::lock_guard lock(CQVLService::jobListLock());
        wanted = store->batchFor();
    }
    bool done = true;
    // Without a turn, the answer beginWrite left in `done` stands for this call.
    if (!store->beginWrite(wanted, done)) return done;
    // The turn ends however this does.
    struct Turn {
        JobStore& store;
        uint64_t batch = 0;
        bool ok = false;
        // Runs on each return and on an exception too; `ok` stays false until a path sets it, so a
        // write that throws ends the turn as failed.
        ~Turn() { store.endWrite(batch, ok); }
    } turn{*store};
    JobStore::Batch batch;
    {
        // Taken after the turn has begun, so it also picks up changes noted since `wanted` was
        // read.
        std::lock_guard lock(CQVLService::jobListLock());
        batch = store->takePending();
    }
    turn.batch = batch.number;
    if (batch.empty()) {
        turn.ok = true;
        return true;
    }
    // The disk is written without the job list lock, so a slow disk does not hold up threads that
    // need the list.
    const JobStore::Outcome outcome = store->write(batch);
    if (outcome.ok()) {
        // Settling touches the jobs' store fields, which other threads read under this lock.
        std::lock_guard lock(CQVLService::jobListLock());
        store->settle(batch, outcome);
        turn.ok = true;
        return true;
    }
    std::vector<std::string> failures;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        // settle returns the jobs whose records were not written. Their texts are built here,
        // where their fields may be read, and logged further down under the event log lock alone.
        for (const JobPtr& job : store->settle(batch, outcome))
            failures.push_back("job store: job " + describeJob(*job) + " not written: " + job->store.error);
    }
    // An empty entry is a removal that worked; the others name files that are still on disk.
    for (size_t i = 0; i < outcome.erasureErrors.size(); ++i)
        if (!outcome.erasureErrors[i].empty())
            failures.push_back("job store: a removed job is still on disk: " + outcome.erasureErrors[i]);
    {
        std::lock_guard lock(CQVLService::eventLogLock());
        for (const std::string& text : failures) jobEventLog(2, "client::CQVLService::saveJobs", __LINE__, text);
    }
    // The timer watch retries what is left once a second.
    wakeServiceThreads();
    return false;
}

// Returns a copy made under the lock, since a flush on another thread may change the error at any
// time.
std::string jobStoreError(const CPrintJob& job) {
    std::lock_guard lock(CQVLService::jobListLock());
    return job.store.error;
}

// Returns the first match, or null. An empty id matches the first job that has no server id yet.
JobPtr findJobByUuid(CQVLService& service, const std::string& jobUuid) {
    for (const JobPtr& job : service.jobList())
        if (job && job->jobUuid == jobUuid) return job;
    return nullptr;
}

// Compares addresses, not ids; -1 means the job is not in the list. The index holds only as long
// as the list does not change.
int findJobIndex(CQVLService& service, const CPrintJob* job) {
    int index = 0;
    for (const JobPtr& j : service.jobList()) {
        if (j.get() == job) return index;
        ++index;
    }
    return -1;
}

// Counts the index down while walking: for 2 the tests see 2, 1 and 0, and the third job is
// returned. A negative index or one past the end gives null.
JobPtr jobAt(CQVLService& service, int index) {
    if (index < 0) return nullptr;
    for (const JobPtr& j : service.jobList())
        if (index-- == 0) return j;
    return nullptr;
}

bool hasSpoolerJob(CQVLService& service, int32_t spoolerJobId) {
    for (const JobPtr& j : service.jobList())
        if (j && j->spoolerJobId == spoolerJobId) return true;
    return false;
}

// Removes the job with all that belongs to it: record, own spool file, spooler job and list entry.
// A job the server deleted stays in the list and the store if its file cannot be deleted.
void removeJob(CQVLService& service, const JobPtr& job, const char* reason) {
    if (!job) return;
    QUORVEL_LOG(0, 0, std::string("removeJob ") + (reason ? reason : "") + " job " + job->jobUuid);
    std::lock_guard lock(CQVLService::jobListLock());
    if (job->deletedByServer && (job->dataRemoval == CPrintJob::DataRemoval::underWay ||
                                 job->dataRemoval == CPrintJob::DataRemoval::failed)) {
        // The record keeps the server's delete on disk for as long as the
        // job's data is there.
        if (!deleteJobFile(job->spoolFileName)) return;
        // Also tells a removeDeletedJobData still waiting for the unlock that its work is done: it
        // goes on only in the state underWay.
        job->dataRemoval = CPrintJob::DataRemoval::done;
    }
    dropRecordAndFile(service, *job);
    if (job->isSpoolerJob()) {
        // A refusal by the spooler is logged but does not stop the removal, so the service lets go
        // of the job either way.
        if (std::string why; !deleteSpoolerJob(*job, &why))
            logJobTrouble(2, *job, "left in the spooler",
                          why + "; it stays there paused (a start of the service announces it again)");
        // The mark says that the service has taken this spooler id (loadJobStore sets it for the
        // jobs it holds), so it goes with the job, whatever the spooler did.
        clearSpoolerMark(service, job->spoolerJobId);
    }
    auto& jobs = service.jobList();
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        if (it->get() == job.get()) {
            // The loop must end here: the erase makes the iterator invalid, and `job` may itself
            // refer to the element just removed.
            jobs.erase(it);
            break;
        }
    }
}

// An unknown id finds null, which removeJob takes as nothing to do; removeJobAt treats a bad index
// the same way.
void removeJobByUuid(CQVLService& service, const std::string& jobUuid, const char* reason) {
    removeJob(service, findJobByUuid(service, jobUuid), reason);
}

void removeJobAt(CQVLService& service, int index, const char* reason) {
    removeJob(service, jobAt(service, index), reason);
}

// Called with the job list lock held. Returns false when there is no job, a delete is already
// pending or the spooler refuses, the last with its reason in *notDeleted. Otherwise the job is
// removed at once, left for its sender to finish, or, when it has data and a record on disk,
// marked deleted first and its data removed after the unlock. True in that last case means the
// delete was begun: removeDeletedJobData may still undo it.
bool deleteJobForServer(CQVLService& service, const JobPtr& job, const char* reason, bool* printedFirst,
                        std::string* notDeleted) {
    // Set before the first return, so the caller reads false, not an old value, when the delete is
    // refused.
    if (printedFirst) *printedFirst = false;
    if (!job || job->deletePending != 0) return false;
    // A job the spooler holds stays held until the spooler has deleted it:
    // a later delete tries again. One being released, or whose release a
    // stop cut off, may have been printed by the spooler before the delete
    // reached it.
    bool printedBySpooler = false;
    if (job->isSpoolerJob()) {
        std::string why;
        if (!deleteSpoolerJob(*job, &why)) {
            if (notDeleted) *notDeleted = why;
            return false;
        }
        // Asked after the delete, when the job's end is settled: a job that was printed before the
        // delete reached it shows up as printed here.
        printedBySpooler = spoolerJobEnd(*job) == SpoolerJobEnd::printed;
    }
    logJobStep(service, *job, "deleted", "by the print server");
    // A copy went out whole: sent by a print worker that ended, printed by
    // the spooler, sent without the server, or committed by the sender now
    // under way (the cancel and the sender's commit: exactly one of the two
    // wins).
    bool whole = job->printedWhole != 0 || printedBySpooler ||
                 (job->isRedundancyFinished() && job->redundancyStatus == 0);
    // Runs even when `whole` is already true, because a sender still under way has to be cancelled
    // in any case.
    if (job->printAbort && !job->printAbort->cancel()) whole = true;
    if (printedFirst) *printedFirst = whole;
    const std::shared_ptr<JobStore> store = service.jobStore();
    // Data counts as held when the job has its own spool file, its print without the server has
    // not ended and an open store has a place for it. Just then is there both a file to remove and
    // a record that can carry the mark.
    const bool heldData = !job->isSpoolerJob() && !job->isRedundancyFinished() && !job->spoolFileName.empty() &&
                          store && store->isOpen() && job->store.key != 0;
    if (!heldData) {
        // busy is 1 while a sender has the job. Such a job stays in the list, marked, until the
        // sender ends, as the sender still uses it.
        if (job->busy != 1) {
            removeJob(service, job, reason);
            return true;
        }
        job->deletePending = 1;
        dropRecordAndFile(service, *job);  // a sender that has the file open reads on
        return true;
    }
    QUORVEL_LOG(0, 0, std::string("deleteJobForServer ") + (reason ? reason : "") + " job " + job->jobUuid);
    // The decision reaches the disk (the record, marked) before the data
    // goes and before the caller answers: a job whose data cannot be
    // removed is never taken in or printed again.
    const HeldTimers before{job->timeoutExempt, job->replyTimerStart, job->printTimerStart};
    job->deletePending = 1;
    job->deletedByServer = 1;
    job->timeoutExempt = 1;
    job->stopServerTimers();
    job->dataRemoval = CPrintJob::DataRemoval::underWay;
    // Has to come before the data's removal is registered: the removal judges by store.error
    // whether the mark reached the disk, so the write must have had its chance first.
    jobChanged(service, *job);
    // The callback holds its own JobPtr, which keeps the job alive even if it leaves the list
    // before the unlock.
    CQVLService::jobListLock().runAfterUnlock(&job->dataRemoval,
                                              [&service, job, before] { removeDeletedJobData(service, job, before); });
    return true;
}

// Tells whether a server's delete will last: the data is gone, or it is still there but the record
// with the mark was written. With `failed`, a key of 0 or a store error means no mark on disk, so
// the answer is false.
bool deletedJobKept(const CPrintJob& job) {
    return job.dataRemoval == CPrintJob::DataRemoval::done ||
           (job.dataRemoval == CPrintJob::DataRemoval::failed && job.store.key != 0 && job.store.error.empty());
}

// Second half of deleteJobForServer, run after the unlock. It moves dataRemoval from underWay to
// done or failed, and on to undone when neither the file went nor the mark was written. The file
// is deleted without the lock, so the state is looked at again afterwards.
void removeDeletedJobData(CQVLService& service, const JobPtr& job, const HeldTimers& before) {
    std::u16string file;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        // removeJob may have finished the removal between the unlock and this point; then nothing
        // is left to do.
        if (job->dataRemoval != CPrintJob::DataRemoval::underWay) return;
        file = job->spoolFileName;
    }
    std::string error;
    const bool removed = deleteJobFile(file, &error);
    std::string storeError;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        // The state may have changed while the lock was free, and a result set by another thread
        // is not overwritten.
        if (job->dataRemoval == CPrintJob::DataRemoval::underWay)
            job->dataRemoval = removed ? CPrintJob::DataRemoval::done : CPrintJob::DataRemoval::failed;
        if (job->dataRemoval == CPrintJob::DataRemoval::failed && !deletedJobKept(*job)) {
            // Neither its data is gone nor its mark on disk: the delete did
            // not happen. The job is held as before (its record, unmarked,
            // waits to be written again) and a later delete can carry it out.
            storeError = job->store.error.empty() ? "the job has no place in it" : job->store.error;
            // The reverse of the marking in deleteJobForServer. deletePending has to go back to 0,
            // or a later delete would be turned away at the start of that function.
            job->deletePending = 0;
            job->deletedByServer = 0;
            job->timeoutExempt = before.timeoutExempt;
            job->replyTimerStart = before.replyTimerStart;
            job->printTimerStart = before.printTimerStart;
            job->dataRemoval = CPrintJob::DataRemoval::undone;
            jobChanged(service, *job);
        } else if (job->dataRemoval == CPrintJob::DataRemoval::done) {
            // With the state now done, removeJob skips its guard for deleted jobs and takes out
            // record and list entry.
            if (job->busy != 1) {
                removeJob(service, job, "deleteJobForServer data removed");
            } else if (const std::shared_ptr<JobStore> store = service.jobStore()) {
                // Its sender's end takes it out of the list.
                store->removed(*job);
                writeThroughAfterUnlock(service, store);
            }
        }
    }
    if (removed) return;
    if (!storeError.empty())
        logJobTrouble(2, *job, "not deleted",
                      "the print server deleted it, but its data could not be removed (" + error +
                          ") nor the delete written to the job store (" + storeError +
                          "); it stays held, and a delete once the cause is gone removes it");
    else
        logJobTrouble(2, *job, "deleted by the print server, but its data could not be removed",
                      error + "; it stays marked deleted in the job store and is never printed or taken in again; its "
                              "removal is tried again at the next start");
}

// Level 0 with no job data changes none of the job's settings; the spooler just carries out the
// command.
uint32_t controlSpoolerJob(sp::PrinterHandle printer, uint32_t spoolerJobId, uint32_t command) {
    return sp::setJob(printer, spoolerJobId, 0, nullptr, command);
}

// Returns the error of opening the printer or of the command, whichever failed, without telling
// them apart; spoolerJobGone therefore knows a code for each.
uint32_t controlSpoolerJob(const CPrintJob& job, uint32_t command) {
    sp::ScopedPrinter printer;
    sp::PrinterDefaults defaults;
    defaults.DesiredAccess = sp::PRINTER_ALL_ACCESS;
    const uint32_t rc = sp::openPrinter(job.getPrinterName(), printer.put(), &defaults);
    if (rc != sp::ERROR_SUCCESS) return rc;
    return controlSpoolerJob(printer.get(), uint32_t(job.spoolerJobId), command);
}

// The spooler answers with an invalid parameter for a job id it does not know, and with an invalid
// printer name when the printer, and so its jobs, no longer exists.
bool spoolerJobGone(uint32_t rc) {
    return rc == sp::ERROR_INVALID_PARAMETER || rc == platform::win::ERROR_INVALID_PRINTER_NAME;
}

// Returns 1 when the spooler holds the job unfinished, 0 when it is finished or not listed, and -1
// when the spooler could not be asked. -1 must not be read as gone.
int findSpoolerJob(const CPrintJob& job) {
    sp::PrinterDefaults defaults;
    defaults.DesiredAccess = sp::PRINTER_ALL_ACCESS;
    sp::ScopedPrinter printer;
    if (sp::openPrinter(job.getPrinterName(), printer.put(), &defaults) != sp::ERROR_SUCCESS) return -1;
    if (const auto& told = serviceTimings().releaseLooksForJob) told(job.spoolerJobId);
    std::vector<sp::JobInfo> jobs;
    uint32_t needed = 0, returned = 0;
    (void)sp::enumJobs(printer.get(), 0, 256, 2, nullptr, 0, &needed, &returned);
    // The call before this one passes no buffer and serves just to learn the size, so its error is
    // ignored. If the queue grows in between and the size no longer fits, the answer is -1.
    if (sp::enumJobs(printer.get(), 0, 256, 2, &jobs, needed, &needed, &returned) != sp::ERROR_SUCCESS) return -1;
    for (const sp::JobInfo& j : jobs) {
        if (int32_t(j.JobId) != job.spoolerJobId) continue;
        constexpr uint32_t done = sp::JOB_STATUS_PRINTED | sp::JOB_STATUS_DELETED | sp::JOB_STATUS_COMPLETE;
        // One of the three bits is enough: a job that is both paused and printed counts as
        // finished and gives 0.
        return (j.Status & done) ? 0 : 1;
    }
    return 0;
}

// Tells how the spooler's job ended, without waiting for it (a time of 0). The submit time goes
// along with the id because the spooler uses ids again for later jobs.
SpoolerJobEnd spoolerJobEnd(const CPrintJob& job) {
    sp::JobState state;
    if (sp::jobState(job.getPrinterName(), uint32_t(job.spoolerJobId), job.printJobInfo.job.Submitted,
                     std::chrono::milliseconds(0), &state) != sp::ERROR_SUCCESS)
        return SpoolerJobEnd::unknown;
    if (state.held) {
        // Printed is tested before deleted, so a job with both PRINTED and DELETING set counts as
        // printed: the paper is out, whatever happens to the entry.
        if (state.status & (sp::JOB_STATUS_PRINTED | sp::JOB_STATUS_COMPLETE)) return SpoolerJobEnd::printed;
        if (state.status & (sp::JOB_STATUS_DELETED | sp::JOB_STATUS_DELETING)) return SpoolerJobEnd::unprinted;
        return SpoolerJobEnd::unknown;
    }
    // Neither held nor remembered as ended gives unknown, so callers do not take a forgotten job
    // for an unprinted one.
    if (!state.ended) return SpoolerJobEnd::unknown;
    return state.outcome == sp::JOB_OUTCOME_PRINTED ? SpoolerJobEnd::printed : SpoolerJobEnd::unprinted;
}

// A job that is already gone counts as deleted, so the call can be repeated; *why is written on
// failure alone.
bool deleteSpoolerJob(const CPrintJob& job, std::string* why) {
    const uint32_t rc = controlSpoolerJob(job, sp::JOB_CONTROL_DELETE);
    if (rc == sp::ERROR_SUCCESS || spoolerJobGone(rc)) return true;
    if (why)
        *why = "the spooler could not delete its job " + std::to_string(job.spoolerJobId) + ": " +
               platform::win::describeError(rc);
    return false;
}

// A protocol set on the job wins. With 0 the LPR queue name decides, and without a job the answer
// is raw TCP.
trans::PrintProtocol getJobPrintProtocol(const CPrintJob* job) {
    if (!job) return trans::PrintProtocol::rawTcp;
    if (job->networkPrintProtocol != 0) return trans::PrintProtocol(job->networkPrintProtocol);
    return trans::protocolForLprQueue(!job->lprQueueName.empty());
}

// ---- the job store through the run: read at the start, written at the stop ----------

namespace {

namespace fs = std::filesystem;

// A crash between the rename of a job's file after its server id and the
// write of that name leaves the store naming the file as it was.
bool findRenamedSpoolFile(CPrintJob& job) {
    if (job.isSpoolerJob() || job.spoolFileName.empty() || job.jobUuid.empty()) return false;
    // The id becomes a file name below, so one with a separator in it, which would lead to another
    // folder, is turned down.
    if (!platform::paths::isSinglePathElement(std::string_view(job.jobUuid))) return false;
    std::error_code ec;
    const auto current = nativeJobPath(job.spoolFileName);
    // A file still present under the stored name was not renamed, so the record is right as it is.
    if (!current || fs::exists(*current, ec)) return false;
    // Either separator ends the folder: for C:\spool\17 and the id ab12 the folder is C:\spool,
    // and the file looked for there is ab12 with the accepted suffix. A name without a separator
    // gives an empty folder.
    const size_t cut = job.spoolFileName.find_last_of(u"\\/");
    const std::u16string folder = cut == std::u16string::npos ? std::u16string() : job.spoolFileName.substr(0, cut);
    const std::u16string renamed =
        joinWindowsPath(folder, platform::text::toUtf16(job.jobUuid, platform::text::substitute) +
                                    spoolfolder::wide(spoolfolder::kAcceptedSuffix));
    const auto native = nativeJobPath(renamed);
    if (!native || !fs::is_regular_file(*native, ec)) return false;
    // Changed in memory alone; the caller has to pass the job to jobChanged for the store to learn
    // the new name.
    job.spoolFileName = renamed;
    return true;
}

}  // namespace

// Reads the stored jobs into the list and settles each one a stop or crash left halfway. When the
// store does not open, the jobs that were read are still taken in, but the service gets no store
// and saveJobStore later writes the whole list instead.
void loadJobStore(CQVLService& service) {
    auto store = std::make_shared<JobStore>(service.getJobDataDir());
    JobList loaded;
    const JobStoreResult result = store->open(loaded);
    if (!result.message.empty()) {
        QUORVEL_LOG(0, 0, "job store: " + result.message);
        if (!result.ok)
            jobEventLog(1, "client::CQVLService::loadJobs", __LINE__,
                        "job store: " + result.message + " (" + std::to_string(result.jobs) + " jobs kept)");
    }
    if (store->isOpen()) {
        // Every capture held is known as taken, also one whose key a crash
        // kept from the disk after its record was written.
        for (const JobPtr& job : loaded)
            if (job && !job->isSpoolerJob() && job->serviceCreated == 0)
                store->captureKeys().taken(captureKeyOf(job->printJobInfo));
        std::string error;
        if (!store->captureKeys().sync(&error)) QUORVEL_LOG(1, 0, "capture keys: " + error);
        // Set before the jobs are gone through, because dropRecordAndFile, removeJob and
        // jobChanged find the store through the service.
        service.setJobStore(store);
    }
    std::vector<JobPtr> cutWhilePrinting, announcedAgain;
    std::vector<std::pair<JobPtr, std::string>> deletedDataLeft;
    // Held over the whole loop, so the changes noted for all the jobs wait for the unlock and go
    // to disk together. The entries for the event log are collected for after it too.
    std::unique_lock lock(CQVLService::jobListLock());
    for (const JobPtr& job : loaded) {
        job->loadedAtStart = true;
        // A spooler job whose print request's answer was never kept: no
        // message of the server can name it. Its record goes and the job
        // monitor takes the spooler's job in again, as new.
        if (job->isSpoolerJob() && job->jobUuid.empty() && job->spoolerReleased == 0 &&
            job->redundancyHandled == 0 && !job->deletedByServer) {
            dropRecordAndFile(service, *job);
            announcedAgain.push_back(job);
            continue;
        }
        service.jobList().push_back(job);
        if (job->deletedByServer) {
            // The server deleted it: never taken in again. Its record goes
            // once its data is gone; until then it stays, as a mark.
            job->deletePending = 1;
            // With this state removeJob's guard applies: the record cannot go while the file is
            // still there.
            job->dataRemoval = CPrintJob::DataRemoval::failed;
            std::string error;
            if (!deleteJobFile(job->spoolFileName, &error))
                deletedDataLeft.emplace_back(job, error);
            else
                removeJob(service, job, "loadJobStore deleted by the server");
            continue;
        }
        // A spooler job it holds is taken: one a stop left resumed is not
        // announced again.
        if (job->isSpoolerJob() && size_t(job->spoolerJobId) < CQVLService::kSpoolerJobMarks)
            service.setSpoolerJobMark(uint32_t(job->spoolerJobId), true);
        bool changed = findRenamedSpoolFile(*job);
        // A spooler job released without the server: the start waits for
        // the spooler's end of it (settleCutOffReleases).
        const bool releasedInSpooler = job->isSpoolerJob() && job->spoolerReleased != 0;
        // Picks the jobs whose print without the server was taken on but has no end time. What
        // follows depends on whether a redundancyQueue is set and whether the print had started.
        if (job->redundancyHandled == 1 && job->redundancyEndTime == 0 && !releasedInSpooler) {
            if (job->redundancyQueue.empty()) {
                // Not started and with no redundancyQueue, the job stays untouched and can still
                // be printed. Started, it may be on paper already: a start time of 500 and an end
                // time of 0 give status 6, and the file goes so that it is not printed twice.
                if (job->redundancyStartTime != 0) {
                    job->markRedundancyFinished();
                    job->deleteSpoolFile();
                    job->redundancyStatus = 6;
                    changed = true;
                    cutWhilePrinting.push_back(job);
                }
            } else {
                job->deleteSpoolFile();
                // With a redundancyQueue the file goes in both cases; the start time just decides
                // between skipped with status 2 and finished with status 6.
                if (job->redundancyStartTime == 0) {
                    job->markRedundancySkipped();
                    job->redundancyStatus = 2;
                } else {
                    job->markRedundancyFinished();
                    job->redundancyStatus = 6;
                }
                changed = true;
            }
        }
        if (changed) jobChanged(service, *job);
    }
    // Leaving the lock writes the batch, so the entries below are logged after the store had its
    // chance to take the changes.
    lock.unlock();
    for (const JobPtr& job : announcedAgain)
        logJobTrouble(1, *job, "announced again",
                      "the spooler held it when the service stopped while announcing it; its print request may have "
                      "reached the server without its answer being kept (the server keeps that request unanswered)");
    for (const auto& [job, error] : deletedDataLeft)
        logJobTrouble(2, *job, "deleted by the print server, but its data could not be removed", error +
                      "; it stays marked deleted in the job store and is not taken in; its removal is tried again "
                      "at the next start");
    for (const JobPtr& job : cutWhilePrinting)
        logJobTrouble(1, *job, "not printed again",
                      "it was being printed without the print server when the service stopped and the printer "
                      "may have it whole; the server is told (outcome 6)");
}

// Meant for the stop, when other threads no longer change the list: the list is handed over here
// without the lock.
void saveJobStore(CQVLService& service) {
    JobStoreResult result;
    if (const std::shared_ptr<JobStore> store = service.jobStore()) {
        // Pending changes go out before the close. Its result is not needed, as the close gets the
        // whole list and its own result decides whether an entry is logged.
        flushJobStore(service);
        result = store->close(service.jobList());
        // From here on the service has no store, so a late flushJobStore or retryJobStore returns
        // without doing anything.
        service.setJobStore(nullptr);
    } else {
        result = saveJobs(service.getJobDataDir(), service.jobList());
    }
    if (!result.ok)
        jobEventLog(1, "client::CQVLService::saveJobs", __LINE__, "job store not written: " + result.message);
}

// Picks up records whose write failed and changes left for the next batch. The lock is released
// before the flush, which needs the disk and takes the lock itself.
void retryJobStore(CQVLService& service) {
    const std::shared_ptr<JobStore> store = service.jobStore();
    if (!store) return;
    bool waiting = false;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        waiting = store->hasPending();
    }
    if (waiting) flushJobStore(service);
}

}  // namespace client
