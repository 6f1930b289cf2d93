#include "service/core/listeners/PrintCommence.h"

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "foundation/src/logging/Logging.h"
#include "platform/WinError.h"
#include "platform/text/Text.h"
#include "service/core/base/ServiceThreads.h"
#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/listeners/HeldJobPrint.h"
#include "service/core/listeners/OwedToServer.h"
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

void printNormalBody(CQVLService& service, const trans::CQVLCommClass::PrintCommenceExArguments& a, bool& done) {
    JobPtr job;
    JobView v;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        job = findJobByUuid(service, a.jobUuid);
        if (!job) return;
        v.jobUuid = job->jobUuid;
        v.spoolFileName = job->spoolFileName;
        v.serverAddress = platform::text::toUtf8(job->serverAddress, platform::text::substitute);
        v.serverPort = job->serverPort;
        v.userName = job->getUserName();
        v.documentName = job->getDocumentName();
        v.totalPages = job->getTotalPages();
        v.spoolerJob = job->isSpoolerJob();
        v.spoolFileSize = job->spoolFileSize;
        v.dataDigest = job->dataDigest;
    }
    trans::CQVLCommClass report(v.serverAddress, v.serverPort);

    HeldJobSend send;
    send.protocol = trans::PrintProtocol(a.protocol);
    send.printerHost = a.printerHost;
    send.printerPort = a.printerPort;
    send.secureMethod = a.secureMethod;
    send.queueText = a.queueText;
    send.lprJobNumber = a.lprJobNumber;
    send.spoolFile = v.spoolFileName;
    send.userName = a.userName.empty() ? v.userName : a.userName;
    send.documentName = a.documentName.empty() ? v.documentName : a.documentName;
    send.serverHost = v.serverAddress;
    send.serverPort = v.serverPort;
    send.jobUuid = v.jobUuid;

    HeldFileCheck fileCheck(v.spoolFileName, v.spoolFileSize, v.dataDigest,
                            v.jobUuid + " (\"" + platform::text::toUtf8(v.documentName, platform::text::substitute) +
                                "\" of " + platform::text::toUtf8(v.userName, platform::text::substitute) + ")");
    if (!v.spoolerJob && !fileCheck.quickPassed()) {
        bool deleted = false;
        {
            std::lock_guard lock(CQVLService::jobListLock());
            deleted = job->deletePending != 0;
        }
        // The server hears an error, never "printed"; a delete that took the
        // file away first is what happened to the job.
        report.sendCommand4(v.jobUuid, kPrintStatusStarted);
        report.sendCommand5(v.jobUuid, v.totalPages, deleted ? SJR_PRINTING_ABORTED : kPrintResultCannotOpen);
        return;
    }

    if (v.spoolerJob) {
        const int status = report.sendCommand4(v.jobUuid, kPrintStatusStarted);
        const bool resumed = setSpoolerJobCommand(service, *job);
        // A failed status report also suppresses the result report.
        if (status == 0) report.sendCommand5(v.jobUuid, v.totalPages, kPrintResultPrinted);
        if (resumed)
            logJobStep(service, *job, "printed", "by the spooler");
        else
            logJobTrouble(2, *job, "failed to print", "the spooler did not resume it");
        return;
    }

    fileCheck.start();
    JobAbort abortFlag(job, true);
    AbortFlag* abort = abortFlag.get();
    const std::string printer = a.printerHost + ":" + std::to_string(a.printerPort);
    auto print = makePrinter(service);
    fileCheck.use(*print, send.protocol);
    const int32_t connected = connectPrinter(*print, send);
    if (connected != 0) {
        report.sendCommand4(v.jobUuid, printStatusForConnectResult(connected));
        logJobTrouble(2, *job, "not printed",
                      "the printer " + printer + " cannot be reached: " + connectFailureCause(connected) +
                          "; the job stays held");
        return;
    }
    const std::u16string& document = send.documentName;
    // On disk before the printer gets a byte: the server learns the result
    // even when a stop cuts this worker off.
    // Until the sender ends: not printed, as a stop that cuts it off leaves it.
    const auto mark =
        owePrintResult(service, {v.serverAddress, v.serverPort, v.jobUuid, v.totalPages, SJR_PRINTING_ABORTED});
    report.sendCommand4(v.jobUuid, kPrintStatusStarted);

    const std::optional<int32_t> senderResult = sendHeldJob(service, *print, send, abort);
    if (!senderResult) {
        printResultPaid(mark);
        throw std::runtime_error("Unexpected network print protocol");
    }
    int32_t result = *senderResult;
    bool deleted = false;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        deleted = job->deletePending != 0;
    }
    // A delete that came before the sender opened the file took it away; a
    // job sent whole before the delete came counts as printed.
    if (result != kPrintSent && result != kPrintAborted && deleted && !abort->committed()) result = kPrintAborted;
    const bool stopped = result == kPrintAborted && !deleted;
    const int8_t outcome = printResultForSenderResult(result);
    const int sent = report.sendCommand5(v.jobUuid, v.totalPages, outcome);
    if (sent == 0)
        printResultPaid(mark);
    else if (mark)  // the server learns the real result at the next start
        (void)owePrintResult(service, {v.serverAddress, v.serverPort, v.jobUuid, v.totalPages, outcome}, mark);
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
                                 platform::text::toUtf8(document, platform::text::substitute) + "\" of " +
                                 platform::text::toUtf8(send.userName, platform::text::substitute) + ") to " +
                                 printer + " short; the job stays held. ";
        jobEventLog(1, "client::CQVLService::threadPrintNormalWorker", __LINE__,
                    text + (sent == 0 ? "The server was told it did not print (command 5, outcome 13)."
                                      : "The server could not be told now; it is told at the next start that the job "
                                        "did not print."));
    } else if (result == kPrintAborted) {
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

trans::CQVLCommClass::PrintCommenceExArguments printCommenceFromCommand3(
    const std::string& printerHost, const std::string& lprQueueName, uint16_t printerPort, const std::string& jobUuid,
    const std::string& secondUuid, const std::u16string& userName, const std::u16string& documentName,
    int32_t lprJobNumber) {
    trans::CQVLCommClass::PrintCommenceExArguments a;
    a.jobUuid = jobUuid;
    a.secondUuid = secondUuid;
    a.printerHost = printerHost;
    a.printerPort = printerPort;
    a.secureMethod = 0;
    a.protocol = uint32_t(trans::protocolForLprQueue(!lprQueueName.empty()));
    a.queueText = platform::text::toUtf16(lprQueueName, platform::text::substitute);
    a.lprJobNumber = lprJobNumber;
    a.userName = userName;
    a.documentName = documentName;
    return a;
}

void handlePrintCommence(CQVLService& service, trans::CQVLCommClass& connection) {
    std::string host, lprQueue, jobUuid, secondUuid;
    uint16_t port = 0;
    std::u16string user, document;
    int32_t number = 0;
    if (connection.parseCommand3(host, lprQueue, port, jobUuid, secondUuid, user, document, number) != 0) return;
    getPrintCommenceSendResult(
        service, connection,
        printCommenceFromCommand3(host, lprQueue, port, jobUuid, secondUuid, user, document, number));
}

void handlePrintCommenceEx(CQVLService& service, trans::CQVLCommClass& connection) {
    trans::CQVLCommClass::PrintCommenceExArguments a;
    if (connection.parseCommand65(a) != 0) return;
    getPrintCommenceSendResult(service, connection, a);
}

int16_t getPrintCommenceSendResult(CQVLService& service, trans::CQVLCommClass& connection,
                                   const trans::CQVLCommClass::PrintCommenceExArguments& a) {
    JobPtr job;
    {
        std::unique_lock lock(CQVLService::jobListLock());
        job = a.jobUuid.empty() ? nullptr : findJobByUuid(service, a.jobUuid);
        if (job && job->isSpoolerJob()) {
            lock.unlock();
            const int present = job->findSpoolerJob();
            lock.lock();
            if (present == 0) {
                removeJobByUuid(service, a.jobUuid, "PRINT_COMMENCE - local job did not exist in Spooler");
                job.reset();
            }
        }
        if (job && job->redundancyHandled == 1) {
            lock.unlock();
            connection.getPrintCommenceSendResult(SJR_JOB_3RD);
            service.writeEventLog("PRINT_COMMENCE - job does exists, but is already printed in redundancy mode (" +
                                      a.jobUuid + ") SJR_JOB_3RD",
                                  0, 2);
            return SJR_JOB_3RD;
        }
        if (job && (job->deletePending == 1 || job->busy == 1)) {
            lock.unlock();
            connection.getPrintCommenceSendResult(SJR_JOB_ERROR);
            service.writeEventLog(
                "PRINT_COMMENCE - job does exists, but is already printing/deleting (" + a.jobUuid + ") SJR_JOB_ERROR",
                0, 3);
            return SJR_JOB_ERROR;
        }
        if (job) {
            job->busy = 1;
            job->stopServerTimers();
        }
    }
    if (!job) {
        connection.getPrintCommenceSendResult(SJR_JOB_ERROR);
        service.writeEventLog("PRINT_COMMENCE - Print job does not exist on client (" + a.jobUuid + ") SJR_JOB_ERROR",
                              0, 3);
        return SJR_JOB_ERROR;
    }
    if (connection.getPrintCommenceSendResult(SJR_JOB_OK) == 0) {
        logJobStep(service, *job, "released",
                   "to the printer " + a.printerHost + ":" + std::to_string(a.printerPort) + " (protocol " +
                       std::to_string(a.protocol) + ")");
        {
            std::lock_guard lock(workers().mutex);
            ++workers().running;
        }
        try {
            CQVLService* s = &service;
            std::thread([s, a] { threadPrintNormalWorker(*s, a); }).detach();
        } catch (const std::system_error&) {
            std::lock_guard lock(workers().mutex);
            --workers().running;
            workers().changed.notify_all();
            service.writeEventLog("PRINT_COMMENCE - print worker could not be started (" + a.jobUuid + ")", 0, 3);
            std::lock_guard jobs(CQVLService::jobListLock());
            job->busy = 0;
        }
    } else {
        service.writeEventLog("PRINT_COMMENCE - getPrintCommenceSendResult failed", 0, 3);
    }
    service.followPrintOffline().store(0);
    return SJR_JOB_OK;
}

void threadPrintNormalWorker(CQVLService& service, trans::CQVLCommClass::PrintCommenceExArguments arguments) {
    bool done = false;
    try {
        printNormalBody(service, arguments, done);
    } catch (const std::exception& e) {
        service.writeEventLog(std::string("Exception in threadPrintNormalWorker thread: ") + e.what(), 0, 3);
    } catch (...) {
        service.writeEventLog("Unknown exception in threadPrintNormalWorker thread", 0, 3);
    }
    if (!done) {
        std::lock_guard lock(CQVLService::jobListLock());
        if (const JobPtr job = findJobByUuid(service, arguments.jobUuid)) {
            // A copy that went out whole stays known: a delete from now on
            // is answered as too late, also after a restart.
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

int runningPrintWorkers() {
    std::lock_guard lock(workers().mutex);
    return workers().running;
}

bool waitForPrintWorkers(std::chrono::milliseconds timeout) {
    std::unique_lock lock(workers().mutex);
    return workers().changed.wait_for(lock, timeout, [] { return workers().running == 0; });
}

}  // namespace client
