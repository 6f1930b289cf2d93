#include "service/core/jobs/CancelWatch.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "foundation/src/config/SettingsTable.h"
#include "platform/spooler/Spooler.h"
#include "platform/sync/Event.h"
#include "service/core/base/CQVLService.h"
#include "service/core/base/ServiceThreads.h"
#include "service/core/jobs/JobIntake.h"
#include "service/core/jobs/JobList.h"

namespace client {

namespace sp = platform::spooler;

namespace {

// The held copies of captures in the job list (with `captures`), and the
// jobs held in the spooler of a hooked printer that no release has reached
// (all of them when `ids` is null, else those whose spooler job id is in
// it); the ids of jobs whose intake still runs go to `busy` instead.
struct Held {
    std::vector<JobPtr> copies;
    std::vector<JobPtr> inSpooler;
};
Held heldJobs(CQVLService& service, bool captures, const std::set<uint32_t>* ids, std::set<uint32_t>& busy) {
    Held out;
    std::lock_guard lock(CQVLService::jobListLock());
    for (const JobPtr& job : service.jobList()) {
        if (!job || job->serviceCreated != 0 || job->deletePending != 0) continue;
        const bool inSpooler = job->isSpoolerJob();
        if (inSpooler ? job->spoolerReleased != 0 || job->busy != 0 : !captures) continue;
        const uint32_t id = inSpooler ? uint32_t(job->spoolerJobId) : job->printJobInfo.job.JobId;
        if (id == 0 || (ids && !ids->count(id))) continue;
        if (job->intakeRunning)
            busy.insert(id);
        else
            (inSpooler ? out.inSpooler : out.copies).push_back(job);
    }
    return out;
}

// Deletes the held jobs (of the spooler jobs `ids`, or all) that were
// cancelled in the spooler; `waiting` gets the ids of jobs whose intake runs.
void look(CQVLService& service, bool captures, const std::set<uint32_t>* ids, std::set<uint32_t>& waiting) {
    const Held held = heldJobs(service, captures, ids, waiting);
    if (!held.copies.empty()) cancelHeldCopiesCancelledInSpooler(service, held.copies);
    for (const JobPtr& job : held.inSpooler) {
        if (service.isStopping()) return;
        if (spoolerJobEnd(*job) == SpoolerJobEnd::unprinted) cancelHeldSpoolerJob(service, job);
    }
}

}  // namespace

void threadWatchCancelsOfHeldCaptures(CQVLService& service, ServiceThreadContext& context) {
    // Every capture handed over ends deleted in the spooler: only the jobs
    // held in the spooler are looked at.
    const bool captures = !settings::on(settings::id(u"PortDeleteJobOnSpoolDone"));
    platform::sync::Event stopped;
    const ServiceThreadContext::OnStop onStop(context, [&stopped] { stopped.set(); });
    sp::PrinterNotifyOptions options;
    options.Version = 2;
    options.Types.push_back({sp::JOB_NOTIFY_TYPE, {sp::JOB_NOTIFY_FIELD_STATUS}});
    std::set<uint32_t> waiting;  // deleted jobs whose copy's intake runs
    auto pause = std::chrono::milliseconds(500);
    while (!context.shouldStop()) {
        // The server's side: the jobs of every printer.
        sp::ScopedPrinter server;
        sp::ChangeHandle change = nullptr;
        if (sp::openPrinter(u"", server.put()) != sp::ERROR_SUCCESS ||
            sp::findFirstPrinterChangeNotification(server.get(), 0, 0, &options, &change) != sp::ERROR_SUCCESS) {
            // The spooler is away: looked for again, less often the longer.
            stopped.wait(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(8000));
            continue;
        }
        pause = std::chrono::milliseconds(500);
        // What was cancelled while nobody listened.
        look(service, captures, nullptr, waiting);
        for (;;) {
            const uint32_t waited = sp::waitForPrinterChange(change, waiting.empty() ? -1 : 1000, stopped.fd());
            if (context.shouldStop()) break;
            if (waited == sp::WAIT_TIMEOUT) {
                const std::set<uint32_t> again = std::move(waiting);
                waiting.clear();
                look(service, captures, &again, waiting);
                continue;
            }
            uint32_t flags = 0;
            sp::PrinterNotifyInfo info;
            if (waited != 0 ||
                sp::findNextPrinterChangeNotification(change, &flags, nullptr, &info) != sp::ERROR_SUCCESS)
                break;  // a spooler that restarted has forgotten the notification
            if (info.Flags & sp::PRINTER_NOTIFY_INFO_DISCARDED) {
                look(service, captures, nullptr, waiting);
                continue;
            }
            std::set<uint32_t> ended = std::move(waiting);
            waiting.clear();
            constexpr uint32_t kLeaving = sp::JOB_STATUS_DELETING | sp::JOB_STATUS_DELETED;
            for (const auto& item : info.aData)
                if (item.Type == sp::JOB_NOTIFY_TYPE && item.Field == sp::JOB_NOTIFY_FIELD_STATUS &&
                    (item.adwData[0] & kLeaving))
                    ended.insert(item.Id);
            if (!ended.empty()) look(service, captures, &ended, waiting);
        }
        sp::findClosePrinterChangeNotification(change);
    }
}

}  // namespace client
