#include "service/core/listeners/SpoolerJobMonitor.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/Logging.h"
#include "foundation/src/spoolfolder/SpoolFolder.h"
#include "platform/files/Durable.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/system/System.h"
#include "platform/text/Text.h"
#include "service/core/base/ServiceTimings.h"
#include "service/core/jobs/Announcing.h"
#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobIntake.h"
#include "service/core/jobs/JobList.h"
#include "service/queues/printers/PrinterUtils.h"

namespace client {

namespace sp = platform::spooler;

namespace {


// Bookkeeping of job ids the service's marks have no slot for.
struct LargeIds {
    std::mutex mutex;
    std::set<uint32_t> inFlight;
    std::set<uint32_t> failed;
};
LargeIds& largeIds() {
    static LargeIds ids;
    return ids;
}

uint32_t openAllRc(const std::u16string& printerName, sp::ScopedPrinter& printer) {
    sp::PrinterDefaults all;
    all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
    const uint32_t rc = sp::openPrinter(printerName, printer.put(), &all);
    return rc != sp::ERROR_SUCCESS || printer ? rc : sp::ERROR_INVALID_HANDLE;
}

bool openAll(const std::u16string& printerName, sp::ScopedPrinter& printer) {
    return openAllRc(printerName, printer) == sp::ERROR_SUCCESS;
}

uint32_t readPrinter(sp::PrinterHandle h, sp::PrinterInfo& out) {
    uint32_t needed = 0;
    (void)sp::getPrinter(h, 2, nullptr, 0, &needed);
    return sp::getPrinter(h, 2, &out, needed, &needed);
}

uint32_t readJob(sp::PrinterHandle h, uint32_t jobId, sp::JobInfo& out) {
    uint32_t needed = 0;
    (void)sp::getJob(h, jobId, 2, nullptr, 0, &needed);
    return sp::getJob(h, jobId, 2, &out, needed, &needed);
}

// The spooler is not there, or restarted and no longer knows the handle.
bool spoolerAway(uint32_t rc) { return rc == sp::RPC_S_SERVER_UNAVAILABLE || rc == sp::ERROR_INVALID_HANDLE; }

bool enumJobs(sp::PrinterHandle h, std::vector<sp::JobInfo>& out) {
    uint32_t needed = 0, returned = 0;
    out.clear();
    const uint32_t first = sp::enumJobs(h, 0, 1000, 2, nullptr, 0, &needed, &returned);
    if (first == sp::ERROR_SUCCESS && needed == 0) return true;
    return sp::enumJobs(h, 0, 1000, 2, &out, needed, &needed, &returned) == sp::ERROR_SUCCESS;
}

// A pause or resume the spooler refused is logged; the job is handled as it is.
void commandJob(sp::PrinterHandle printer, uint32_t jobId, uint32_t command) {
    const uint32_t rc = controlSpoolerJob(printer, jobId, command);
    if (rc != sp::ERROR_SUCCESS)
        QUORVEL_LOG(1, 0,
                    "spooler job " + std::to_string(jobId) + ": command " + std::to_string(command) +
                        " failed: error " + std::to_string(rc));
}

void clearLargeInFlight(uint32_t jobId, bool failed) {
    if (jobId < CQVLService::kSpoolerJobMarks) return;
    std::lock_guard lock(largeIds().mutex);
    largeIds().inFlight.erase(jobId);
    if (failed) largeIds().failed.insert(jobId);
}

}  // namespace

bool isSpoolerJobTaken(CQVLService& service, uint32_t jobId) {
    if (jobId < CQVLService::kSpoolerJobMarks) {
        if (service.isSpoolerJobMarked(jobId)) return true;
    } else {
        std::lock_guard lock(largeIds().mutex);
        if (largeIds().inFlight.count(jobId) || largeIds().failed.count(jobId)) return true;
    }
    std::lock_guard lock(CQVLService::jobListLock());
    return hasSpoolerJob(service, int32_t(jobId));
}

void markSpoolerJobTaken(CQVLService& service, uint32_t jobId) {
    if (jobId < CQVLService::kSpoolerJobMarks) {
        service.setSpoolerJobMark(jobId, true);
        return;
    }
    std::lock_guard lock(largeIds().mutex);
    largeIds().inFlight.insert(jobId);
}

namespace {

constexpr uint32_t kFinishedJob =
    sp::JOB_STATUS_PRINTED | sp::JOB_STATUS_DELETED | sp::JOB_STATUS_DELETING | sp::JOB_STATUS_COMPLETE;

// The print request of spooler job `job` for the queue `queueUuid`.
PrintRequestArguments requestOf(const sp::JobInfo& job, const std::u16string& queueUuid) {
    PrintRequestArguments arguments;
    arguments.queueUuid = queueUuid;
    arguments.userName = job.pUserName.str();
    arguments.owner = job.pUserName.str();
    arguments.documentName = job.pDocument.str();
    arguments.machineName = job.pMachineName.str();
    arguments.notifyName = job.pNotifyName.str();
    arguments.narrowText = getLastBootTime();
    return arguments;
}

// A job that reached its port before anything held it (hooked while it
// printed, or a spooler that does not hold jobs for release): it is not
// stopped half-way. The event log says so, and the server hears of it as
// printed without a release.
void reportStartedJob(CQVLService& service, sp::PrinterHandle printer, const std::u16string& printerName,
                      const sp::JobInfo& job) {
    commandJob(printer, job.JobId, sp::JOB_CONTROL_RESUME);
    const std::string what = "Spooler job " + std::to_string(job.JobId) + " \"" +
                             platform::text::toUtf8(job.pDocument.view(), platform::text::substitute) +
                             "\" of user \"" +
                             platform::text::toUtf8(job.pUserName.view(), platform::text::substitute) +
                             "\" on printer \"" + platform::text::toUtf8(printerName, platform::text::substitute) +
                             "\" had started printing before it could be held";
    reportPrintedUnheld(service, requestOf(job, CregistryClient::regReadPrinterQueueUuid(printerName)),
                        job.TotalPages, what);
}

}  // namespace

namespace {

enum class Look { ended, spoolerAway };

// One look at the job, from opening its printer to its announcement. A
// spooler that goes away meanwhile ends the look before anything is held.
Look announceOnce(CQVLService& service, const std::u16string& printerName, uint32_t jobId, bool& held) {
    sp::ScopedPrinter printer;
    if (const uint32_t rc = openAllRc(printerName, printer)) return spoolerAway(rc) ? Look::spoolerAway : Look::ended;
    sp::JobInfo job;
    uint32_t rc = readJob(printer.get(), jobId, job);
    if (spoolerAway(rc)) return Look::spoolerAway;
    // A job its printer holds for release is paused already; one from
    // before the hook is paused now, unless its port has it.
    if (rc || !(job.Status & (sp::JOB_STATUS_PRINTING | sp::JOB_STATUS_PAUSED))) {
        commandJob(printer.get(), jobId, sp::JOB_CONTROL_PAUSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        commandJob(printer.get(), jobId, sp::JOB_CONTROL_PAUSE);
        rc = readJob(printer.get(), jobId, job);
        if (spoolerAway(rc)) return Look::spoolerAway;
    }
    if (rc == 0 && (job.Status & sp::JOB_STATUS_PRINTING)) {
        held = true;  // handled: not remembered as failed
        reportStartedJob(service, printer.get(), printerName, job);
        return Look::ended;
    }
    if (rc == 0) {
        const ServiceTimings::SpoolerWatch& t = serviceTimings().spoolerWatch;
        while (job.Status & sp::JOB_STATUS_SPOOLING) {
            if (service.isStopping()) return Look::ended;
            if (t.spooling) t.spooling(jobId);
            std::this_thread::sleep_for(t.spoolingPoll);
            rc = readJob(printer.get(), jobId, job);
            if (spoolerAway(rc)) return Look::spoolerAway;
            if (rc) break;
        }
        if (!(job.Status & sp::JOB_STATUS_SPOOLING) && job.Size == 0) {
            // An empty job prints unheld.
            commandJob(printer.get(), jobId, sp::JOB_CONTROL_RESUME);
            held = true;  // handled: not remembered as failed
            return Look::ended;
        }
    }
    sp::PrinterInfo printerInfo;
    rc = readPrinter(printer.get(), printerInfo);
    if (rc == 0) rc = readJob(printer.get(), jobId, job);
    if (rc) return spoolerAway(rc) ? Look::spoolerAway : Look::ended;
    printer.reset();

    const JobPtr record = createSpoolerJob(service, printerInfo, job, jobId);
    if (!record) return Look::ended;
    held = true;
    const std::u16string queueUuid = CregistryClient::regReadPrinterQueueUuid(printerName);
    std::string serverJobUuid;
    PrintRequestArguments arguments = requestOf(job, queueUuid);
    arguments.owner = record->owner;
    const Announcing announcing;
    const int code = sendPrintRequestWithRetries(service, arguments, serverJobUuid);
    handlePrintResult(service, serverJobUuid, queueUuid, record, 0, code, std::string(), std::string());
    std::lock_guard lock(CQVLService::jobListLock());
    record->intakeRunning = false;
    return Look::ended;
}

}  // namespace

void threadAnnounceSpoolerJob(CQVLService& service, const ServiceThreadContext& context,
                              const std::u16string& printerName, uint32_t jobId) {
    bool held = false;
    struct Done {
        uint32_t id;
        bool& held;
        ~Done() { clearLargeInFlight(id, !held); }
    } done{jobId, held};
    // A spooler restart while the job is looked at: the job keeps its id
    // when its record survived, and this thread (which holds its mark, so
    // the monitor's look after the restart passes it by) looks again.
    while (announceOnce(service, printerName, jobId, held) == Look::spoolerAway)
        if (context.sleepFor(serviceTimings().spoolerWatch.openRetry)) return;
}

namespace {

// Takes in every job of the printer not taken yet: held for release by the
// spooler, paused, or (from before the hook) neither. None is deleted.
void takeInJobs(CQVLService& service, sp::PrinterHandle printer, const std::u16string& printerName) {
    std::vector<sp::JobInfo> jobs;
    if (!enumJobs(printer, jobs)) return;
    for (const sp::JobInfo& job : jobs) {
        if (isSpoolerJobTaken(service, job.JobId)) continue;
        // A job kept after printing (or on its way out) is never new: its
        // mark was cleared when it left the job list.
        if (job.Status & kFinishedJob) continue;
        markSpoolerJobTaken(service, job.JobId);
        const uint32_t id = job.JobId;
        CQVLService* s = &service;
        try {
            service.startServiceThread(
                kThreadJobMonitorJob, printerName, "threadAnnounceSpoolerJob",
                [s, printerName, id](ServiceThreadContext& context) {
                    threadAnnounceSpoolerJob(*s, context, printerName, id);
                });
        } catch (const std::exception&) {
            clearLargeInFlight(id, true);
        }
    }
}

}  // namespace

void threadMonitorLocalPrinterJobs(CQVLService& service, ServiceThreadContext& context,
                                   const std::u16string& printerName) {
    const ServiceTimings::SpoolerWatch& t = serviceTimings().spoolerWatch;
    sp::ScopedPrinter printer;
    while (!openAll(printerName, printer)) {
        if (context.sleepFor(t.openRetry)) return;
    }
    // A printer hooked before the spooler held jobs for release holds them now.
    uint32_t attributes = 0;
    if (getPrinterAttributes(printerName, attributes) && !(attributes & sp::PRINTER_ATTRIBUTE_HOLD_FOR_RELEASE) &&
        !addPrinterAttributes(printerName, sp::PRINTER_ATTRIBUTE_HOLD_FOR_RELEASE, 0))
        jobEventLog(2, "client::CQVLService::threadMonitorLocalPrinterJobs", __LINE__,
                    "Printer \"" + platform::text::toUtf8(printerName, platform::text::substitute) +
                        "\" is hooked, but the spooler does not hold its jobs from their submission: each is "
                        "paused once the service sees it");

    sp::PrinterNotifyOptions options;
    options.Version = 2;
    options.Types.push_back({sp::JOB_NOTIFY_TYPE, {sp::JOB_NOTIFY_FIELD_STATUS}});
    sp::ScopedChange change;
    while (!context.shouldStop()) {
        if (!change) {
            if (sp::findFirstPrinterChangeNotification(printer.get(), 0, 0, &options, change.put()) !=
                sp::ERROR_SUCCESS) {
                change.reset();
                if (context.sleepFor(t.openRetry)) break;
                openAll(printerName, printer);
                continue;
            }
            // What came while nobody listened (the start, a spooler restart).
            takeInJobs(service, printer.get(), printerName);
            if (t.watching) t.watching(printerName);
        }
        const uint32_t waited = sp::waitForPrinterChange(change.get(), int32_t(t.notifyWait.count()));
        if (waited == sp::WAIT_TIMEOUT) continue;
        uint32_t flags = 0;
        sp::PrinterNotifyInfo data;
        if (waited != 0 ||
            sp::findNextPrinterChangeNotification(change.get(), &flags, nullptr, &data) != sp::ERROR_SUCCESS) {
            // A spooler that restarted has forgotten the notification.
            change.reset();
            if (context.sleepFor(std::chrono::milliseconds(100))) break;
            openAll(printerName, printer);
            continue;
        }
        bool statusChanged = (data.Flags & sp::PRINTER_NOTIFY_INFO_DISCARDED) != 0;
        for (const auto& item : data.aData)
            if (item.Type == sp::JOB_NOTIFY_TYPE && item.Field == sp::JOB_NOTIFY_FIELD_STATUS) statusChanged = true;
        if (statusChanged) takeInJobs(service, printer.get(), printerName);
    }
}

bool startJobMonitor(CQVLService& service, const std::u16string& printerName, JobMonitorBody body) {
    {
        sp::ScopedPrinter printer;
        if (sp::openPrinter(printerName, printer.put()) != sp::ERROR_SUCCESS) return false;
    }
    try {
        service.startServiceThread(kThreadJobMonitor, printerName, "threadJobMonitor",
                                   [body = std::move(body), printerName](ServiceThreadContext& context) {
                                       if (CQVLService* s = context.service()) body(*s, context, printerName);
                                   });
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool testPrintOnce(CQVLService& service) {
    const std::u16string folder = CregistryClient::regReadMonitorSpoolPath();
    if (folder.empty()) return false;
    const std::u16string uuid = createUuidTextW();
    const std::u16string path = folder + u"\\" + uuid + spoolfolder::wide(spoolfolder::kAcceptedSuffix);
    const auto native = platform::paths::toNative(path);
    if (!native) return false;
    // Whole and on disk (mode 0600, as every held file) before it is a job.
    if (platform::files::writeWhole(*native, std::string_view(kTestPrintText, sizeof(kTestPrintText) - 1)) != 0)
        return false;
    const JobPtr job =
        addJob(service, u"", u"", "", 0, path, platform::text::toUtf8(uuid, platform::text::substitute), false);
    if (!job) {
        // A held file no record names: the next start takes it as a job.
        (void)platform::files::removeFile(*native, false);
        return true;
    }
    {
        std::lock_guard lock(CQVLService::jobListLock());
        const std::u16string queue = service.getTestPrintQueueUUID();
        job->queueUuid = queue.empty() ? u"TEST" : queue;
        job->serverAddress = platform::text::toUtf16(service.getServerIp(), platform::text::substitute);
        job->serverPort = service.getServerPort();
    }
    requestPrintSimple(service, job);
    return true;
}

void threadTestPrint(CQVLService& service, ServiceThreadContext& context) {
    const auto interval = std::chrono::milliseconds(service.getTestPrintIntervalms());
    while (!context.shouldStop()) {
        if (!testPrintOnce(service)) {
            // Not writable: try again at once, but let a stop through.
            if (context.sleepFor(std::chrono::milliseconds(10))) break;
            continue;
        }
        if (context.sleepFor(interval)) break;
    }
}

std::string getLastBootTime() { return platform::system::lastBootTimeWmi(); }

}  // namespace client
