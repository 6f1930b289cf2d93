// The spooler's cancels of captured jobs: a capture the user cancelled in the
// spooler is not held or announced, its held copies go, and the server that
// has its print request is told it was deleted.
#include "service/core/jobs/JobIntake.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/logging/EventLog.h"
#include "service/core/base/ServiceThreads.h"
#include "service/core/jobs/CaptureKeys.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobIntakeShared.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

using namespace intake;

namespace sp = platform::spooler;

namespace {

// Whether the spooler remembers job `id` as deleted, or dropped at a start
// of its own: either way it never prints.
bool endedUnprinted(uint32_t id) {
    uint32_t outcome = 0;
    return sp::jobOutcome(id, &outcome) == sp::ERROR_SUCCESS &&
           (outcome == sp::JOB_OUTCOME_DELETED || outcome == sp::JOB_OUTCOME_DROPPED);
}

// The print requests the server has of captures the job store could not
// take (the spooler keeps those jobs paused, their pre-spool answers kept by
// the monitor): one whose spooler job is deleted (or dropped) meanwhile gets
// the notice of a deleted job; one taken in again is the intake's. Looked at
// once a second while there are any.
class OwedNotices {
public:
    void add(CQVLService& service, const SpoolDoneMessage& message) {
        auto job = std::make_shared<CPrintJob>();
        try {
            job->setPrintJobInfoFromPacked(message.printJobInfo.data(), message.printJobInfo.size());
        } catch (const std::exception&) {
            return;
        }
        job->queueUuid = CregistryClient::regReadPrinterQueueUuid(job->getPrinterName());
        std::lock_guard lock(mu_);
        for (const Owed& o : owed_)
            if (o.jobUuid == message.preCheckJobUuid) return;
        owed_.push_back({job, message.preCheckJobUuid});
        if (running_) return;
        try {
            service.startServiceThread(kThreadPipeWorker, u"", "owedNotices",
                                       [this](ServiceThreadContext& context) { run(context); });
            running_ = true;
        } catch (const std::exception& e) {
            owed_.pop_back();
            jobEventLog(2, "client::CQVLService::jobQueueJobClient", __LINE__,
                        describeCapture(*job) + ": a delete of it in the spooler would not reach the server: " +
                            e.what());
        }
    }
    void taken(const std::string& jobUuid) {
        std::lock_guard lock(mu_);
        std::erase_if(owed_, [&](const Owed& o) { return o.jobUuid == jobUuid; });
    }

private:
    struct Owed {
        JobPtr job;
        std::string jobUuid;
    };
    enum class State { kept, deleted, gone };

    static State stateOf(const CPrintJob& job) {
        const sp::JobInfo& record = job.printJobInfo.job;
        sp::ScopedPrinter printer;
        if (sp::openPrinter(job.getPrinterName(), printer.put()) != sp::ERROR_SUCCESS) return State::kept;
        sp::JobInfo now;
        if (!readSpoolerJob(printer.get(), record.JobId, now))
            return endedUnprinted(record.JobId) ? State::deleted : State::gone;
        if (!(now.Submitted == record.Submitted)) return State::gone;
        // One deleted while it is captured again is handed over as deleted.
        if ((now.Status & (sp::JOB_STATUS_DELETING | sp::JOB_STATUS_DELETED)) &&
            !(now.Status & sp::JOB_STATUS_PRINTING))
            return State::deleted;
        return State::kept;
    }

    void run(ServiceThreadContext& context) {
        for (;;) {
            std::vector<Owed> look;
            {
                std::lock_guard lock(mu_);
                if (owed_.empty() || !context.service() || context.shouldStop()) {
                    owed_.clear();
                    running_ = false;
                    return;
                }
                look = owed_;
            }
            for (const Owed& o : look) {
                const State state = stateOf(*o.job);
                if (state == State::kept) continue;
                {
                    std::lock_guard lock(mu_);
                    const auto before = owed_.size();
                    std::erase_if(owed_, [&](const Owed& x) { return x.jobUuid == o.jobUuid; });
                    if (owed_.size() == before) continue;  // taken in meanwhile
                }
                if (state == State::deleted) tellServerCancelled(*context.service(), *o.job, o.jobUuid);
            }
            context.sleepFor(std::chrono::seconds(1));
        }
    }

    std::mutex mu_;
    std::vector<Owed> owed_;
    bool running_ = false;
};

OwedNotices& owedNotices() {
    static OwedNotices* owed = new OwedNotices;  // lives until the process exits
    return *owed;
}

}  // namespace

namespace intake {

// Whether the user cancelled the captured job in the spooler: it is being
// deleted there, or the spooler remembers its end as a deletion. A monitor
// marks the job it hands over sent (complete) right after the message;
// until then the answer waits (at most a few seconds). A monitor that
// deletes the jobs it handed over (PortDeleteJobOnSpoolDone) makes every
// job look deleted: then nothing is concluded.
// With `end`, the capture is not held yet: when the spooler answers that it
// neither holds the job nor remembers how it ended (it keeps the ends of its
// latest jobs only, and a capture's ticket may wait for the service far
// longer), the job may have been cancelled, and a cancel holds: *end is
// `forgotten` and the answer is true. A job the spooler dropped at a start
// of its own (unfinished, or its printer or data gone) is not printed
// either: *end is `dropped`.
// A job the spooler no longer holds: whether it counts as cancelled, from
// whether its end is known and which.
static bool endedUnheld(bool known, uint32_t outcome, SpoolerEnd* end) {
    if (end && (!known || outcome == sp::JOB_OUTCOME_DROPPED)) {
        *end = known ? SpoolerEnd::dropped : SpoolerEnd::forgotten;
        return true;
    }
    return known && outcome == sp::JOB_OUTCOME_DELETED;
}

bool cancelledInSpooler(const CPrintJob& job, bool wait, SpoolerEnd* end) {
    const sp::JobInfo& record = job.printJobInfo.job;
    if (record.JobId == 0 || settings::on(settings::id(u"PortDeleteJobOnSpoolDone")))
        return false;
    constexpr auto kSettle = std::chrono::seconds(5);
    // One request that the spooler answers once the monitor is done with
    // the job (or it is deleted). A spooler that cannot be asked (away, or
    // the printer unknown to it) tells nothing: not cancelled.
    sp::JobState state;
    if (sp::jobState(job.getPrinterName(), record.JobId, record.Submitted,
                     wait ? std::chrono::milliseconds(kSettle) : std::chrono::milliseconds(0),
                     &state) != sp::ERROR_SUCCESS)
        return false;
    if (!state.held) return endedUnheld(state.ended, state.outcome, end);
    if (!(state.submitted == record.Submitted)) return false;  // another job under that id
    return (state.status & (sp::JOB_STATUS_DELETING | sp::JOB_STATUS_DELETED)) != 0;
}

// The server got the print request of a job its user cancelled before it
// was held (its pre-spool check was answered): it gets the outcome of a job
// deleted before it printed, so it holds nothing nobody can release.
void tellServerCancelled(CQVLService& service, const CPrintJob& job, const std::string& jobUuid) {
    std::string address;
    uint16_t port = 0;
    queueServer(service, job.queueUuid, address, port);
    trans::CQVLCommClass report(address, port, connectTimeout(0));
    constexpr int8_t kPrintingAborted = 13;  // command 5: deleted before it printed
    const int sent = report.sendCommand5(jobUuid, 0, kPrintingAborted);
    jobEventLog(sent == 0 ? 0 : 2, "client::CQVLService::jobQueueJobClient", __LINE__,
                describeCapture(job) + (sent == 0 ? ": the server was told that job " + jobUuid + " was deleted"
                                                  : ": the server could not be told that job " + jobUuid +
                                                        " was deleted"));
}

void oweDeleteNotice(CQVLService& service, const SpoolDoneMessage& message) { owedNotices().add(service, message); }

void deleteNoticeNotOwed(const std::string& jobUuid) { owedNotices().taken(jobUuid); }

}  // namespace intake

void cancelHeldCopies(CQVLService& service, const CPrintJob& cancelled) {
    const CaptureKey key = captureKeyOf(cancelled.printJobInfo);
    if (key.empty()) return;
    std::vector<JobPtr> copies;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        for (const JobPtr& job : service.jobList())
            if (job && !job->isSpoolerJob() && job->serviceCreated == 0 &&
                job->deletePending == 0 && captureKeyOf(job->printJobInfo) == key)
                copies.push_back(job);
    }
    for (const JobPtr& job : copies) {
        std::string uuid;
        {
            std::lock_guard lock(CQVLService::jobListLock());
            if (findJobIndex(service, job.get()) < 0 || job->deletePending != 0) continue;  // gone meanwhile
            if (job->busy == 1) {
                jobEventLog(1, "client::CQVLService::jobQueueJobClient", __LINE__,
                            describeCapture(*job) + " was cancelled in the spooler, but its held copy is printing "
                                                    "on its release already");
                continue;
            }
            uuid = job->jobUuid;
            // Never printed from here on, whatever the server says.
            job->deletePending = 1;
        }
        jobEventLog(0, "client::CQVLService::jobQueueJobClient", __LINE__,
                    describeCapture(*job) + " was cancelled in the spooler (capture " + captureKeyText(key) +
                        "); its held copy is deleted");
        if (!uuid.empty()) tellServerCancelled(service, *job, uuid);
        removeJob(service, job, "cancelHeldCopies cancelled in the spooler");
    }
}

void cancelHeldCopiesCancelledInSpooler(CQVLService& service, const std::vector<JobPtr>& held) {
    for (const JobPtr& job : held) {
        if (service.isStopping()) return;
        if (job && job->printJobInfo.job.JobId != 0 && cancelledInSpooler(*job, false)) cancelHeldCopies(service, *job);
    }
}

void cancelHeldSpoolerJob(CQVLService& service, const JobPtr& job) {
    std::string uuid;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        if (findJobIndex(service, job.get()) < 0 || job->deletePending != 0 || job->busy != 0 ||
            job->spoolerReleased != 0 || !job->isSpoolerJob())
            return;  // released, deleted or gone meanwhile
        uuid = job->jobUuid;
        job->deletePending = 1;
    }
    jobEventLog(0, kAnnounceSpoolerJobLog, __LINE__,
                "Spooler " + describeCapture(*job) + " was cancelled in the spooler before its release; it is no "
                                                     "longer held");
    if (!uuid.empty()) tellServerCancelled(service, *job, uuid);
    removeJob(service, job, "cancelHeldSpoolerJob cancelled in the spooler");
}

}  // namespace client
