#include "service/core/print/SpoolerRelease.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/spooler/Spooler.h"
#include "service/core/base/ServiceTimings.h"
#include "service/core/jobs/CPrintJob.h"

namespace client {

namespace sp = platform::spooler;

namespace {

// The longest a wait for the spooler lasts before the service's stop is
// looked at again.
constexpr std::chrono::milliseconds kStopLook{1000};

// Whether a release of the job's spooler job began (under the job list
// lock; on disk once the caller leaves it). What it was before.
bool markSpoolerReleased(CQVLService& service, CPrintJob& job, bool released) {
    std::lock_guard lock(CQVLService::jobListLock());
    const bool before = job.spoolerReleased != 0;
    if (before == released) return before;
    job.spoolerReleased = released ? 1 : 0;
    jobChanged(service, job);
    return before;
}

// The end of a job the spooler no longer has pending, from its answer: none
// while it has (its status neither printed, completed nor deleted).
std::optional<SpoolerReleaseEnd> endOf(const sp::JobState& state) {
    SpoolerReleaseEnd end;
    if (state.held) {
        constexpr uint32_t done = sp::JOB_STATUS_PRINTED | sp::JOB_STATUS_DELETED | sp::JOB_STATUS_COMPLETE;
        if (!(state.status & done)) return std::nullopt;
        end.printed = (state.status & (sp::JOB_STATUS_PRINTED | sp::JOB_STATUS_COMPLETE)) != 0;
        end.release = end.printed ? SpoolerRelease::ended : SpoolerRelease::deletedUnprinted;
        return end;
    }
    // Its end unknown: it counts as ended, not printed.
    end.printed = state.ended && state.outcome == sp::JOB_OUTCOME_PRINTED;
    end.release = state.ended && !end.printed ? SpoolerRelease::deletedUnprinted : SpoolerRelease::ended;
    return end;
}

// Changes of the jobs of one printer, as the spooler notifies them; none
// while the spooler cannot give them (then a wait is a plain one).
class JobChanges {
public:
    explicit JobChanges(const std::u16string& printer) : printer_(printer) {
        options_.Version = 2;
        options_.Types.push_back({sp::JOB_NOTIFY_TYPE, {sp::JOB_NOTIFY_FIELD_STATUS}});
    }
    // Made before the spooler is asked, so that no change after its answer
    // is missed.
    void listen() {
        if (change_) return;
        if (sp::openPrinter(printer_, handle_.put()) != sp::ERROR_SUCCESS ||
            sp::findFirstPrinterChangeNotification(handle_.get(), 0, 0, &options_, change_.put()) !=
                sp::ERROR_SUCCESS)
            change_.reset();
    }
    // Until a job of the printer changed, at most `limit`.
    void wait(std::chrono::milliseconds limit) {
        if (!change_) {
            std::this_thread::sleep_for(limit);
            return;
        }
        const uint32_t waited = sp::waitForPrinterChange(change_.get(), int32_t(limit.count()));
        if (waited == sp::WAIT_TIMEOUT) return;
        uint32_t flags = 0;
        sp::PrinterNotifyInfo info;
        // A spooler that restarted has forgotten the notification.
        if (waited != 0 || sp::findNextPrinterChangeNotification(change_.get(), &flags, nullptr, &info) !=
                               sp::ERROR_SUCCESS)
            change_.reset();
    }

private:
    std::u16string printer_;
    sp::PrinterNotifyOptions options_;
    sp::ScopedPrinter handle_;
    sp::ScopedChange change_;
};

// The spooler's answer about the job (`settle`: how long a job its port has
// is waited for); a spooler that went away is asked again, a look a second,
// until the stop or for at most ServiceTimings::spoolerReturn.
uint32_t askSpooler(CQVLService& service, const CPrintJob& job, std::chrono::milliseconds settle,
                    sp::JobState* state) {
    const auto giveUp = std::chrono::steady_clock::now() + serviceTimings().spoolerReturn;
    for (;;) {
        const uint32_t rc = sp::jobState(job.getPrinterName(), uint32_t(job.spoolerJobId),
                                         job.printJobInfo.job.Submitted, settle, state);
        if (rc != sp::RPC_S_SERVER_UNAVAILABLE || service.isStopping() || std::chrono::steady_clock::now() > giveUp)
            return rc;
        std::this_thread::sleep_for(kStopLook);
    }
}

// Waits until the spooler no longer has the resumed job pending, or the
// stop comes: while its port has the job the spooler answers jobState as
// its state changes; the job is asked about again once a job of its
// printer changed (at once when one changed since the question). A spooler
// that went away meanwhile says, once back, whether it printed the job
// before it went, prints it now, or dropped it.
SpoolerReleaseEnd awaitReleasedJob(CQVLService& service, const CPrintJob& job) {
    JobChanges changes(job.getPrinterName());
    while (!service.isStopping()) {
        changes.listen();
        sp::JobState state;
        if (askSpooler(service, job, kStopLook, &state) != sp::ERROR_SUCCESS) break;
        if (const auto end = endOf(state)) return *end;
        changes.wait(kStopLook);
    }
    return {};
}

// A released job as the spooler tells it: ended, or resumed (again) and
// waited for.
SpoolerReleaseEnd resumeUnlessEnded(CQVLService& service, CPrintJob& job, const sp::JobState& state) {
    if (const auto end = endOf(state)) return *end;
    // Resumed again: a kill may have come between the mark and the resume.
    if (const uint32_t rc = controlSpoolerJob(job, sp::JOB_CONTROL_RESUME);
        rc != sp::ERROR_SUCCESS && !spoolerJobGone(rc))
        return {};
    return awaitReleasedJob(service, job);
}

}  // namespace

SpoolerReleaseEnd resumeSpoolerJob(CQVLService& service, CPrintJob& job) {
    // One an earlier release resumed stays marked.
    const bool releasedBefore = markSpoolerReleased(service, job, true);
    const uint32_t rc = controlSpoolerJob(job, sp::JOB_CONTROL_RESUME);
    if (rc == sp::ERROR_SUCCESS) return awaitReleasedJob(service, job);
    if (rc != sp::RPC_S_SERVER_UNAVAILABLE) return {SpoolerRelease::notResumed, false, releasedBefore};
    // A spooler that went away as it was asked may have resumed the job
    // first: once back it says. One that stays away did not print it now;
    // the job stays marked released, so a release again or the next start
    // asks the spooler what it did.
    sp::JobState state;
    const uint32_t asked = askSpooler(service, job, std::chrono::milliseconds(0), &state);
    if (asked == sp::RPC_S_SERVER_UNAVAILABLE) return {SpoolerRelease::notResumed, false, true};
    if (asked != sp::ERROR_SUCCESS) return {};
    return resumeUnlessEnded(service, job, state);
}

SpoolerReleaseEnd resumeCutOffRelease(CQVLService& service, CPrintJob& job) {
    sp::JobState state;
    if (askSpooler(service, job, std::chrono::milliseconds(0), &state) != sp::ERROR_SUCCESS) return {};
    return resumeUnlessEnded(service, job, state);
}

void closeSpoolerRelease(CQVLService& service, CPrintJob& job, const SpoolerReleaseEnd& end) {
    switch (end.release) {
        case SpoolerRelease::ended:
        case SpoolerRelease::deletedUnprinted: {
            std::lock_guard lock(CQVLService::jobListLock());
            if (end.printed) job.printedWhole = 1;
            if (job.spoolerJobId >= 0 && size_t(job.spoolerJobId) < CQVLService::kSpoolerJobMarks)
                service.setSpoolerJobMark(uint32_t(job.spoolerJobId), false);
            job.spoolerJobId = -1;
            job.spoolerReleased = 0;
            jobChanged(service, job);
            return;
        }
        case SpoolerRelease::notResumed:
            if (!end.releasedBefore) markSpoolerReleased(service, job, false);
            return;
        case SpoolerRelease::unsettled: return;
    }
}

void settleSpoolerJobWithoutServer(CQVLService& service, const JobPtr& job, const SpoolerReleaseEnd& end) {
    closeSpoolerRelease(service, *job, end);
    if (end.release == SpoolerRelease::unsettled) {
        // Left started with its spooler job, marked released: the next start
        // waits for the spooler's end of it (a removal would delete a print
        // under way, the job monitor's start a job it does not hold).
        logJobTrouble(1, *job, "released in the spooler without the print server, its end not seen",
                      "the spooler prints it on its own; the next start waits for its end");
        return;
    }
    // One the spooler deleted unprinted failed.
    const bool resumed = end.release == SpoolerRelease::ended;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        job->redundancyStatus = resumed ? 0 : 3;
        job->markRedundancyFinished();
        jobChanged(service, *job);
    }
    if (resumed)
        logJobTrouble(1, *job, "printed without the print server", "by the spooler");
    else
        logJobTrouble(2, *job, "failed to print",
                      end.release == SpoolerRelease::deletedUnprinted
                          ? "without the print server; the spooler deleted it before it printed it"
                          : "without the print server; the spooler did not resume it");
}

void printSpoolerJobWithoutServer(CQVLService& service, const JobPtr& job) {
    settleSpoolerJobWithoutServer(service, job, resumeSpoolerJob(service, *job));
}

}  // namespace client
