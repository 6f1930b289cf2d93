#include "service/core/print/PrintWorker.h"

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/src/logging/Logging.h"
#include "platform/WinError.h"
#include "platform/files/Durable.h"
#include "platform/text/Text.h"
#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobList.h"
#include "service/core/print/HeldJobPrint.h"
#include "service/core/print/OwedResult.h"
#include "service/core/print/SpoolerRelease.h"
#include "service/network/TcpClientInterface.h"
#include "service/queues/output/Print.h"

namespace client {

namespace {

struct WorkerCount {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
};
WorkerCount& workers() {
    static WorkerCount w;
    return w;
}

// What the normal worker reads of the job, under the job list lock.
struct JobView {
    std::string jobUuid;
    std::u16string spoolFileName;
    std::string serverAddress;
    uint16_t serverPort = 0;
    std::u16string userName;
    std::u16string documentName;
    uint16_t totalPages = 0;
    bool spoolerJob = false;
    uint64_t spoolFileSize = 0;
    std::vector<uint8_t> dataDigest;
};

// The result the server is owed for the job, kept on disk (a new mark, or
// `mark` again).
std::optional<std::filesystem::path> owe(CQVLService& service, const JobView& v, int8_t outcome,
                                         std::optional<std::filesystem::path> mark, bool unconfirmed = false) {
    return owePrintResult(service, {v.serverAddress, v.serverPort, v.jobUuid, v.totalPages, outcome, unconfirmed},
                          std::move(mark));
}

// The job's view (lock held).
JobView viewOf(const CPrintJob& job) {
    JobView v;
    v.jobUuid = job.jobUuid;
    v.spoolFileName = job.spoolFileName;
    v.serverAddress = platform::text::toUtf8(job.serverAddress, platform::text::substitute);
    v.serverPort = job.serverPort;
    v.userName = job.getUserName();
    v.documentName = job.getDocumentName();
    v.totalPages = job.getTotalPages();
    v.spoolerJob = job.isSpoolerJob();
    v.spoolFileSize = job.spoolFileSize;
    v.dataDigest = job.dataDigest;
    return v;
}

// The result the server hears of a release that came to `release` (lock
// held; `printed`: the spooler printed it, the job not yet marked so): a
// job deleted before the spooler printed it did not print, whoever deleted it.
int8_t releaseOutcome(const CPrintJob& job, SpoolerRelease release, bool printed) {
    if (release == SpoolerRelease::deletedUnprinted || (job.deletePending != 0 && job.printedWhole == 0 && !printed))
        return SJR_PRINTING_ABORTED;
    return release == SpoolerRelease::ended ? kPrintResultPrinted : kPrintResultCannotOpen;
}

// Command 5: once the server has the result, its mark goes; else it stays
// owed for the next start.
int reportResult(trans::CQVLCommClass& report, const JobView& v, int8_t outcome,
                 const std::optional<std::filesystem::path>& mark) {
    const int sent = report.sendCommand5(v.jobUuid, v.totalPages, outcome);
    if (sent == 0) printResultPaid(mark);
    return sent;
}

// A release of a spooler job that came to `end`: what the server is owed is
// kept, and the job's record leaves the release; the server hears the result
// (command 5, unless the started report's `status` failed), the event log the
// job's step, and a job the spooler deleted goes (`done`). One a stop cut off
// tells nothing and stays held with its spooler job. `mark`: where a start
// found the result owed already.
void settleSpoolerRelease(CQVLService& service, const JobPtr& job, const JobView& v, trans::CQVLCommClass& report,
                          int status, std::optional<std::filesystem::path> mark, const SpoolerReleaseEnd& end,
                          bool& done) {
    const SpoolerRelease release = end.release;
    // Owed from the end on, on disk before the job's record leaves the
    // release: a kill after it neither loses the result nor leaves the
    // release to be settled again (the start hands the mark to it). A failed
    // status report also suppresses the result report, and so its mark.
    int8_t owed = -1;
    if (status == 0 && release != SpoolerRelease::unsettled) {
        int8_t outcome = 0;
        {
            std::lock_guard lock(CQVLService::jobListLock());
            outcome = releaseOutcome(*job, release, end.printed);
        }
        if (auto kept = owe(service, v, outcome, mark)) {
            mark = std::move(kept);
            owed = outcome;
        }
    }
    closeSpoolerRelease(service, *job, end);
    if (release == SpoolerRelease::unsettled) {
        // The spooler may print it yet: no result now. The job keeps its
        // spooler job, so the next start (or release or delete) finds what
        // the spooler did.
        logJobTrouble(1, *job, "released, its end not seen",
                      std::string(service.isStopping() ? "the service's stop came" : "its printer could not be asked") +
                          " while the spooler had it; the server is told no result and the job stays held "
                          "with its spooler job");
        return;
    }
    // A delete the spooler carried out before it printed the job: the
    // server's (the job goes as the worker ends), or another's.
    bool deleted = false;
    int8_t outcome = 0;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        deleted = job->deletePending != 0 && job->printedWhole == 0;
        outcome = releaseOutcome(*job, release, false);
    }
    const bool deletedInSpooler = !deleted && release == SpoolerRelease::deletedUnprinted;
    // A resume that failed printed nothing: the job stays held for a
    // release again, as a held file that could not be sent.
    const bool resumed = release == SpoolerRelease::ended;
    if (status == 0) {
        if (mark && outcome != owed) (void)owe(service, v, outcome, mark);  // a delete came meanwhile
        (void)reportResult(report, v, outcome, mark);
    }
    if (deleted) return;
    if (deletedInSpooler) {
        logJobTrouble(1, *job, "not printed", "the spooler deleted it before it printed it (outcome 13)");
        std::lock_guard lock(CQVLService::jobListLock());
        job->busy = 0;
        removeJob(service, job, "threadPrintNormalWorker deleted in the spooler");
        done = true;
        return;
    }
    if (resumed)
        logJobStep(service, *job, "printed", "by the spooler");
    else
        logJobTrouble(2, *job, "failed to print",
                      "the spooler did not resume it; it stays held in the spooler (outcome 6)");
}

// What the normal worker sends: the held file as the server released it.
HeldJobSend sendOf(const trans::CQVLCommClass::PrintCommenceExArguments& a, const JobView& v) {
    HeldJobSend send;
    send.jobText = v.jobUuid + " (\"" + platform::text::toUtf8(v.documentName, platform::text::substitute) +
                   "\" of " + platform::text::toUtf8(v.userName, platform::text::substitute) + ")";
    send.protocol = trans::PrintProtocol(a.protocol);
    send.printerHost = a.printerHost;
    send.printerPort = a.printerPort;
    send.secureMethod = a.secureMethod;
    send.queueText = a.queueText;
    send.lprJobNumber = a.lprJobNumber;
    send.spoolFile = v.spoolFileName;
    send.spoolFileSize = v.spoolFileSize;
    send.dataDigest = v.dataDigest;
    send.userName = a.userName.empty() ? v.userName : a.userName;
    send.documentName = a.documentName.empty() ? v.documentName : a.documentName;
    send.serverHost = v.serverAddress;
    send.serverPort = v.serverPort;
    send.jobUuid = v.jobUuid;
    return send;
}

// The print of a held file the server released: the result it is owed is
// on disk from before the printer gets a byte until the server has it.
struct ReleasedPrint {
    ReleasedPrint(CQVLService& service, const JobPtr& job, const JobView& v, trans::CQVLCommClass& report,
                  std::string printer)
        : service(service), job(job), v(v), report(report), printer(std::move(printer)) {}

    CQVLService& service;
    const JobPtr& job;
    const JobView& v;
    trans::CQVLCommClass& report;
    const std::string printer;  // host:port, for the event log
    std::optional<std::filesystem::path> mark;
    // What the mark on disk says once the last byte may have gone: printed,
    // unconfirmed.
    bool lastByteOwed = false;

    HeldJobHooks hooks();
    bool deleted() const {
        std::lock_guard lock(CQVLService::jobListLock());
        return job->deletePending != 0;
    }
    void tellDamaged();
    void tellUnreachable(int32_t connected);
    void finish(const HeldJobPrinted& printed, const HeldJobSend& send, bool& done);
    void logEnd(int32_t result, bool stopped, int sent, const HeldJobSend& send);
};

HeldJobHooks ReleasedPrint::hooks() {
    HeldJobHooks hooks;
    hooks.beside = [this] {
        // On disk before the printer gets a byte (written while the printer
        // is connected): the server learns the result even when a stop cuts
        // this worker off. Until the printer confirms: not printed, as a stop
        // that cuts it off leaves it.
        mark = owe(service, v, SJR_PRINTING_ABORTED, std::nullopt);
    };
    hooks.connected = [this] { report.sendCommand4(v.jobUuid, kPrintStatusStarted); };
    hooks.lastByte = [this] {
        // On disk before the byte that makes the job whole at the printer:
        // from that byte on the printer may print it, so a kill or a power
        // cut from here on never tells the server it did not print (it would
        // release it again and get a second copy). A start that finds it
        // marks the job printed whole too.
        if (auto kept = owe(service, v, kPrintResultPrinted, mark, true)) {
            mark = std::move(kept);
            lastByteOwed = true;
        }
    };
    hooks.sentWhole = [this] {
        // The printer has it: on disk before anything else (done before its
        // last byte already, unless that mark could not be written), so that
        // a kill from here on neither tells the server it did not print nor
        // answers a delete as in time.
        if (!lastByteOwed)
            if (auto kept = owe(service, v, kPrintResultPrinted, mark)) mark = std::move(kept);
        std::lock_guard lock(CQVLService::jobListLock());
        if (job->printedWhole) return;
        job->printedWhole = 1;
        if (!job->deletePending) jobChanged(service, *job);
    };
    return hooks;
}

// The file failed its check before anything was sent: the server hears an
// error, never "printed"; a delete that took the file away first is what
// happened to the job.
void ReleasedPrint::tellDamaged() {
    const bool byDelete = deleted();
    report.sendCommand4(v.jobUuid, kPrintStatusStarted);
    report.sendCommand5(v.jobUuid, v.totalPages, byDelete ? SJR_PRINTING_ABORTED : kPrintResultCannotOpen);
}

// Nothing went out: the job stays held, and nothing is owed. One that stays
// is sent at the next start as a print a stop cut short.
void ReleasedPrint::tellUnreachable(int32_t connected) {
    if (mark) (void)platform::files::removeFile(*mark, true);
    report.sendCommand4(v.jobUuid, printStatusForConnectResult(connected));
    logJobTrouble(2, *job, "not printed",
                  "the printer " + printer + " cannot be reached: " + connectFailureCause(connected) +
                      "; the job stays held");
}

// The sender ran: the server hears its result (kept on disk first when it
// is not what the mark says), and a job a delete cut off goes (`done`).
void ReleasedPrint::finish(const HeldJobPrinted& printed, const HeldJobSend& send, bool& done) {
    int32_t result = *printed.result;
    // A file that failed its check did not print, whatever the sender says;
    // a job cut off by a delete or the stop stays what that made of it.
    if (printed.step == HeldJobStep::damaged && result != kPrintAborted) result = kPrintCannotOpenFile;
    const bool byDelete = deleted();
    // A delete that came before the sender opened the file took it away; a
    // job sent whole before the delete came counts as printed.
    if (result != kPrintSent && result != kPrintAborted && byDelete && !printed.committed) result = kPrintAborted;
    const bool stopped = result == kPrintAborted && !byDelete;
    const int8_t outcome = printResultForSenderResult(result);
    // The mark says printed since the last byte: a print that then did not
    // end as printed is kept as it ended before the server hears it.
    const bool keptFirst = lastByteOwed && mark && outcome != kPrintResultPrinted;
    if (keptFirst) (void)owe(service, v, outcome, mark);
    const int sent = reportResult(report, v, outcome, mark);
    // The server learns the real result at the next start (a confirmed
    // print's mark no longer says unconfirmed).
    if (sent != 0 && mark && !keptFirst && (outcome != kPrintResultPrinted || (lastByteOwed && result == kPrintSent)))
        (void)owe(service, v, outcome, mark);
    logEnd(result, stopped, sent, send);
    if (!stopped && result == kPrintAborted) {
        std::lock_guard lock(CQVLService::jobListLock());
        job->busy = 0;
        job->printAbort.reset();
        removeJob(service, job, "threadPrintNormalWorker SJR_PRINTING_ABORTED");
        done = true;
    }
    if (sent != 0)
        service.writeEventLog("Failed to send printing finished result to " + v.serverAddress + ":" +
                                  std::to_string(v.serverPort) + " " + v.jobUuid +
                                  " (check serverip setting on server)",
                              0, 3);
}

// The job's step in the event log; a print the stop cut short stays held.
void ReleasedPrint::logEnd(int32_t result, bool stopped, int sent, const HeldJobSend& send) {
    switch (result) {
        case kPrintSent: logJobStep(service, *job, "printed", "sent to " + printer); break;
        case kPrintUnconfirmed:
            logJobTrouble(1, *job, "printed, unconfirmed",
                          "the printer " + printer + " took the whole job but gave no answer; it is reported "
                          "printed (outcome 4), so that a release again does not print it twice");
            break;
        case kPrintAborted:
            if (!stopped) logJobStep(service, *job, "deleted", "printing to " + printer + " aborted");
            break;
        default: logJobTrouble(2, *job, "failed to print", sendFailureCause(result, printer)); break;
    }
    if (stopped) {
        // The service's stop: the job stays held, to be released again.
        const std::string text = "The service's stop cut the print of job " + v.jobUuid + " (\"" +
                                 platform::text::toUtf8(send.documentName, platform::text::substitute) + "\" of " +
                                 platform::text::toUtf8(send.userName, platform::text::substitute) + ") to " +
                                 printer + " short; the job stays held. ";
        jobEventLog(1, kNormalWorkerLog, __LINE__,
                    text + (sent == 0 ? "The server was told it did not print (command 5, outcome 13)."
                                      : "The server could not be told now; it is told at the next start that the job "
                                        "did not print."));
    }
}

// A held file the server released, sent to the printer it named.
void printReleasedFile(CQVLService& service, const trans::CQVLCommClass::PrintCommenceExArguments& a,
                       const JobPtr& job, const JobView& v, trans::CQVLCommClass& report, bool& done) {
    const HeldJobSend send = sendOf(a, v);
    ReleasedPrint print(service, job, v, report, a.printerHost + ":" + std::to_string(a.printerPort));
    const HeldJobPrinted printed = printHeldJob(service, job, send, true, print.hooks());
    if (printed.step == HeldJobStep::damaged && !printed.result) return print.tellDamaged();
    if (printed.step == HeldJobStep::unreachable) return print.tellUnreachable(printed.connected);
    if (!printed.result) {
        printResultPaid(print.mark);
        throw std::runtime_error("Unexpected network print protocol");
    }
    print.finish(printed, send, done);
}

void printNormalBody(CQVLService& service, const trans::CQVLCommClass::PrintCommenceExArguments& a, bool& done) {
    JobPtr job;
    JobView v;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        job = findJobByUuid(service, a.jobUuid);
        if (!job) return;
        v = viewOf(*job);
    }
    trans::CQVLCommClass report(v.serverAddress, v.serverPort);
    if (!v.spoolerJob) return printReleasedFile(service, a, job, v, report, done);
    const int status = report.sendCommand4(v.jobUuid, kPrintStatusStarted);
    settleSpoolerRelease(service, job, v, report, status, std::nullopt, resumeSpoolerJob(service, *job), done);
}

// A worker's thread: its body, then the job is free again (or gone): `known`
// while it is in the list, or else the one of `jobUuid` (a job printed
// without its server may have no id).
void runWorker(CQVLService& service, const JobPtr& known, const std::string& jobUuid, const char* name,
               const std::function<void(bool& done)>& body) {
    bool done = false;
    try {
        body(done);
    } catch (const std::exception& e) {
        service.writeEventLog(std::string("Exception in ") + name + " thread: " + e.what(), 0, 3);
    } catch (...) {
        service.writeEventLog(std::string("Unknown exception in ") + name + " thread", 0, 3);
    }
    if (!done) {
        std::lock_guard lock(CQVLService::jobListLock());
        const JobPtr job = !known                                   ? findJobByUuid(service, jobUuid)
                           : findJobIndex(service, known.get()) >= 0 ? known
                                                                     : nullptr;
        if (job) {
            // A copy that went out whole stays known: a delete from now on
            // is answered as too late, also after a restart (a confirmed
            // print is marked so already, one cut off after its commit here).
            if (job->printAbort && job->printAbort->committed() && !job->printedWhole) {
                job->printedWhole = 1;
                if (!job->deletePending) jobChanged(service, *job);
            }
            job->busy = 0;
            job->printAbort.reset();
            // Deleted while it printed: only its place in the list is left.
            if (job->deletePending) removeJob(service, job, "threadPrintNormalWorker deleted while printing");
        }
    }
    std::lock_guard lock(workers().mutex);
    --workers().running;
    workers().changed.notify_all();
}

// Starts a worker on a detached thread; false when no thread could be had.
bool startWorker(CQVLService& service, JobPtr known, const std::string& jobUuid, const char* name,
                 std::function<void(bool& done)> body) {
    {
        std::lock_guard lock(workers().mutex);
        ++workers().running;
    }
    try {
        CQVLService* s = &service;
        std::thread([s, known = std::move(known), jobUuid, name, body = std::move(body)] {
            runWorker(*s, known, jobUuid, name, body);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        std::lock_guard lock(workers().mutex);
        --workers().running;
        workers().changed.notify_all();
        return false;
    }
}

// A release of the job a stop cut off, taken up again (the job busy);
// `mark`: its result, owed already.
void settleCutOffBody(CQVLService& service, const JobPtr& job, std::optional<std::filesystem::path> mark,
                      bool& done) {
    JobView v;
    bool withoutServer = false;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        v = viewOf(*job);
        withoutServer = job->redundancyHandled != 0;
    }
    if (withoutServer) {
        QUORVEL_LOG(0, 0, "settleCutOffReleases job " + v.jobUuid +
                              " (without the server): its spooler job's end is waited for");
        settleSpoolerJobWithoutServer(service, job, resumeCutOffRelease(service, *job));
        return;
    }
    QUORVEL_LOG(0, 0, "settleCutOffReleases job " + v.jobUuid + ": its spooler job's end is waited for");
    trans::CQVLCommClass report(v.serverAddress, v.serverPort);
    // The started report went at the release.
    settleSpoolerRelease(service, job, v, report, 0, std::move(mark), resumeCutOffRelease(service, *job), done);
}

}  // namespace

int stopPrintsUnderWay(CQVLService& service, std::chrono::steady_clock::time_point until) {
    int stopped = 0;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        for (const JobPtr& job : service.jobList()) {
            if (!job || job->busy != 1 || !job->printAbort) continue;
            if (job->printAbort->cancel())
                ++stopped;
            else
                jobEventLog(0, "client::CQVLService::stopPrintsUnderWay", __LINE__,
                            "The service's stop lets the print of job " + job->jobUuid +
                                " finish: it had gone to the printer whole, and is reported as printed.");
        }
    }
    std::unique_lock lock(workers().mutex);
    workers().changed.wait_until(lock, until, [] { return workers().running == 0; });
    return stopped;
}

int8_t printStatusForConnectResult(int32_t connectResult) {
    switch (connectResult) {
        case int32_t(platform::win::WSAECONNREFUSED): return 1;
        case int32_t(platform::win::WSAETIMEDOUT): return 2;
        case int32_t(platform::win::WSAEHOSTDOWN): return 10;
        case int32_t(platform::win::WSAEHOSTUNREACH): return 11;
        case quorvel::network::kResultNoAddress: return 12;
        default: return 3;
    }
}

int8_t printResultForSenderResult(int32_t senderResult) {
    switch (senderResult) {
        case kPrintSent:
        case kPrintUnconfirmed: return kPrintResultPrinted;
        case kPrintDataWriteFailed:
        case kPrintCommandWriteFailed:
        case kPrintNoAcknowledgement: return kPrintResultTransferFailed;
        case kPrintAborted: return SJR_PRINTING_ABORTED;
        case kPrintRefused: return kPrintResultRefused;
        default: return kPrintResultCannotOpen;
    }
}

bool startPrintNormalWorker(CQVLService& service, const trans::CQVLCommClass::PrintCommenceExArguments& arguments) {
    return startWorker(service, nullptr, arguments.jobUuid, "threadPrintNormalWorker",
                       [&service, arguments](bool& done) { printNormalBody(service, arguments, done); });
}

size_t settleCutOffReleases(CQVLService& service, std::vector<std::filesystem::path>& marks) {
    std::vector<JobPtr> cutOff;
    std::vector<std::string> byServer;  // the ids of those its server released
    {
        std::lock_guard lock(CQVLService::jobListLock());
        for (const JobPtr& job : service.jobList()) {
            // Released by its server or without it (started, not ended),
            // not deleted, not released again meanwhile.
            if (!job || !job->isSpoolerJob() || !job->spoolerReleased || job->deletePending != 0 || job->busy != 0)
                continue;
            if (job->redundancyHandled == 0 ? job->jobUuid.empty()
                                            : job->redundancyStartTime == 0 || job->redundancyEndTime != 0)
                continue;
            job->busy = 1;
            cutOff.push_back(job);
            byServer.push_back(job->redundancyHandled == 0 ? job->jobUuid : std::string());
        }
    }
    // The result a kill left owed after the spooler's end, before the job's
    // record forgot the release: its mark goes to the job's worker.
    std::vector<std::optional<std::filesystem::path>> owed(cutOff.size());
    if (!cutOff.empty())
        std::erase_if(marks, [&](const std::filesystem::path& mark) {
            const auto result = readOwedResult(mark);
            for (size_t i = 0; result && i < cutOff.size(); ++i)
                if (!owed[i] && !byServer[i].empty() && byServer[i] == result->jobUuid) {
                    owed[i] = mark;
                    return true;
                }
            return false;
        });
    size_t started = 0;
    for (size_t i = 0; i < cutOff.size(); ++i) {
        const JobPtr& job = cutOff[i];
        if (startWorker(service, job, job->jobUuid, "settleCutOffReleases",
                        [&service, job, mark = owed[i]](bool& done) { settleCutOffBody(service, job, mark, done); })) {
            ++started;
            continue;
        }
        {
            std::lock_guard lock(CQVLService::jobListLock());
            job->busy = 0;
        }
        logJobTrouble(1, *job, "released, its end not seen",
                      "no thread could be had to wait for the spooler's end of it; the next start tries again");
    }
    return started;
}

int runningPrintWorkers() {
    std::lock_guard lock(workers().mutex);
    return workers().running;
}

bool waitForPrintWorkers(std::chrono::milliseconds timeout) {
    std::unique_lock lock(workers().mutex);
    return workers().changed.wait_for(lock, timeout, [] { return workers().running == 0; });
}

}  // namespace client
