// The spooler's job list: each job's place, status and end, and its
// record's state as shown; the records themselves are JobRecords'.
#include <algorithm>
#include <cstring>

#include "platform/spooler/Spooler.h"
#include "platform/spooler/daemon/Spooler.h"
#include "platform/text/Text.h"

namespace platform::spooler::daemon {

// Keeps the spooler's table of jobs by id, with a per-printer count beside it that adding and
// removing a job keep in step. A job's shown status is rebuilt from its flags, and a change of it
// wakes waiters and sends a notification. Cancelling marks a job and writes its outcome to disk;
// taking it out of the table is a separate, later step. Methods ending in Locked, and the lookup
// by id, expect the caller to hold mu_.
std::shared_ptr<Job> Spooler::findJob(uint32_t id) {
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : it->second;
}

uint32_t Spooler::jobCountLocked(const std::u16string& printer) {
    const auto it = jobCounts_.find(upperKey(printer));
    return it == jobCounts_.end() ? 0 : it->second;
}

// A job whose id is already listed changes neither the table nor the count.
void Spooler::addJobLocked(const std::shared_ptr<Job>& j) {
    if (jobs_.emplace(j->id, j).second) ++jobCounts_[upperKey(j->printer)];
}

JobInfo Spooler::jobInfo(const Job& j) {
    JobInfo i = j.info;
    i.JobId = j.id;
    i.pPrinterName = j.printer;
    i.Status = j.status;
    // The field has 32 bits, so a job of 5 GiB shows 0xFFFFFFFF rather than a wrapped size.
    i.Size = uint32_t(std::min<uint64_t>(j.size, 0xFFFFFFFFu));
    uint32_t pos = 1;
    // Position follows arrival order and ignores priority: with orders 3, 7 and 9 on one printer,
    // the job with 9 is at position 3.
    for (const auto& [id, other] : jobs_)
        if (other.get() != &j && other->order < j.order && text::equalsIgnoreCase(other->printer, j.printer)) ++pos;
    i.Position = pos;
    if (j.printing && j.printStart != std::chrono::steady_clock::time_point{})
        i.Time = uint32_t(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - j.printStart).count());
    return i;
}

void Spooler::updateStatus(Job& j) {
    uint32_t s = 0;
    if (j.paused) s |= JOB_STATUS_PAUSED;
    if (j.error || j.recordFailed) s |= JOB_STATUS_ERROR;
    if (j.deleting) s |= JOB_STATUS_DELETING;
    if (j.spooling) s |= JOB_STATUS_SPOOLING;
    if (j.printing) s |= JOB_STATUS_PRINTING;
    if (j.printed) s |= JOB_STATUS_PRINTED;
    if (j.sentToPrinter) s |= JOB_STATUS_COMPLETE;
    if (j.restart) s |= JOB_STATUS_RESTART;
    // Without a real change nobody is woken or notified, so callers may call this after touching
    // any flag.
    if (s == j.status) return;
    j.status = s;
    jobStateCv_.notify_all();
    emitJob(j, PRINTER_CHANGE_SET_JOB, {JOB_NOTIFY_FIELD_STATUS});
}

uint32_t Spooler::holdUnlessPersisted(const std::shared_ptr<Job>& job, uint64_t ticket) {
    const uint32_t rc = records_.waitPersisted(ticket, job->id);
    if (rc == ERROR_SUCCESS) return rc;
    std::lock_guard lock(mu_);
    // The wait ran without mu_, so the job may have been removed, started or paused meanwhile;
    // only one still waiting is held.
    if (jobs_.count(job->id) && !job->printing && !job->deleting && !job->printed && !job->paused) {
        job->paused = true;
        job->recordFailed = true;
        updateStatus(*job);
        records_.persist(*job);
        std::fprintf(stderr, "spoolerd: job %u is kept paused with its data (%s)\n", job->id,
                     win::describeError(rc).c_str());
    }
    return rc;
}

uint32_t Spooler::failSpooling(Job& j, int err) {
    uint32_t rc = win::fromErrno(err);
    // dataError uses 0 for no error, so an errno without a useful translation becomes a write
    // fault.
    if (rc == ERROR_SUCCESS || rc == win::ERROR_INVALID_FUNCTION) rc = ERROR_WRITE_FAULT;
    std::lock_guard lock(mu_);
    if (j.dataError == 0)
        std::fprintf(stderr, "spoolerd: job %u is not whole (%s); it will not be printed\n", j.id, std::strerror(err));
    j.dataError = rc;
    return rc;
}

void Spooler::showRecordState(const std::vector<uint32_t>& ids) {
    std::lock_guard jobsLock(mu_);
    for (const uint32_t id : ids) {
        const auto j = findJob(id);
        if (!j) continue;
        const bool failed = records_.recordError(id) != ERROR_SUCCESS;
        if (j->recordFailed == failed) continue;
        j->recordFailed = failed;
        updateStatus(*j);
    }
}

// The caller must pass its own pointer, not a reference into jobs_, since the erase destroys that
// entry. A second call for the same job returns at once, so the count drops only once.
void Spooler::removeJobLocked(const std::shared_ptr<Job>& j) {
    if (jobs_.erase(j->id) == 0) return;
    if (const auto count = jobCounts_.find(upperKey(j->printer)); count != jobCounts_.end() && --count->second == 0)
        jobCounts_.erase(count);
    j->closeSpoolFile();
    // The outcome is written first: the record writer flushes it before the
    // files go.
    (void)records_.recordOutcome(j->id, j->printed ? JOB_OUTCOME_PRINTED : JOB_OUTCOME_DELETED, false);
    records_.removeJobFiles(j->id);
    // updateStatus never sets this bit and would clear it, so it is added by hand after the last
    // rebuild.
    j->status |= JOB_STATUS_DELETED;
    emitJob(*j, PRINTER_CHANGE_DELETE_JOB, {JOB_NOTIFY_FIELD_STATUS});
    emitPrinter(j->printer, 0, {PRINTER_NOTIFY_FIELD_CJOBS}, true);
    // A printer waiting to be deleted goes with its last job.
    if (pendingDelete_.count(upperKey(j->printer)) && jobCountLocked(j->printer) == 0) {
        pendingDelete_.erase(upperKey(j->printer));
        const std::u16string name = j->printer;
        if (const uint32_t rc = deletePrinterNow(name, true); rc != ERROR_SUCCESS)
            std::fprintf(stderr, "spoolerd: printer \"%s\" to be deleted stays: error %u\n",
                         text::toUtf8(name, text::substitute).c_str(), rc);
    }
    wake();
}

int Spooler::cancelJobLocked(Job& j) {
    // Set even if the disk write below fails: the scheduler passes over the job from here on, and
    // cancelNotOnDisk has removeDeletedLocked try the write again.
    j.deleting = true;
    updateStatus(j);
    const int err = records_.recordOutcome(j.id, JOB_OUTCOME_DELETED, true);
    if (err) std::fprintf(stderr, "spoolerd: the cancel of job %u is not on disk: %s\n", j.id, std::strerror(err));
    j.cancelNotOnDisk = err != 0;
    return err;
}

void Spooler::removeDeletedLocked(const std::shared_ptr<Job>& j) {
    // If the retry fails too, the job stays in jobs_ marked as deleting.
    if (j->cancelNotOnDisk && cancelJobLocked(*j) != 0) {
        // Its port or its spooling was cut short: never printed again, not
        // even after a restart. Its data goes; its record waits for the
        // outcome (the writer's removal), so a start drops it.
        j->closeSpoolFile();
        records_.removeJobFiles(j->id);
        return;
    }
    removeJobLocked(j);
}

void Spooler::loadJobs() {
    for (const auto& job : records_.loadJobs()) {
        updateStatus(*job);
        // New jobs queue behind the loaded ones: after orders 4 and 9, the next is at least 10.
        nextOrder_ = std::max(nextOrder_, job->order + 1);
        addJobLocked(job);
    }
}

}  // namespace platform::spooler::daemon
