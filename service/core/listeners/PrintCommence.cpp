#include "service/core/listeners/PrintCommence.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "foundation/src/logging/Logging.h"
#include "platform/WinError.h"
#include "platform/text/Text.h"
#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/Redundancy.h"
#include "service/core/pipe/TrayNotify.h"
#include "service/network/TcpClientInterface.h"
#include "service/queues/output/Print.h"

namespace client {

namespace {


constexpr uint32_t kBlockSize = 1400;

struct WorkerCount {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
};
WorkerCount& workers() {
    static WorkerCount w;
    return w;
}

// Keeps `flag` in step with the job's deletePending while a sender runs, so
// that a DELETE_JOB (or any other path that marks the busy job) stops the
// transfer.
class AbortWatch {
public:
    AbortWatch(const JobPtr& job, AbortFlag& flag) : job_(job), flag_(flag) {
        thread_ = std::thread([this] { run(); });
    }
    ~AbortWatch() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    AbortWatch(const AbortWatch&) = delete;
    AbortWatch& operator=(const AbortWatch&) = delete;

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!done_) {
            {
                std::lock_guard jobs(CQVLService::jobListLock());
                if (job_->deletePending) flag_.store(job_->deletePending);
            }
            cv_.wait_for(lock, printAbortPollInterval(), [this] { return done_; });
        }
    }

    JobPtr job_;
    AbortFlag& flag_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// At most `units` UTF-16 units, never ending inside a surrogate pair.
std::u16string cutWide(const std::u16string& text, size_t units) {
    if (text.size() <= units) return text;
    size_t n = units;
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    return text.substr(0, n);
}

std::unique_ptr<CPrint> makePrinter(CQVLService& service) {
    auto print = std::make_unique<CPrint>(service.getPrintSendTimeout(), service.getPrintLPRProtocolSendTimeout(),
                                          service.getPrintLPRProtocolReceiveTimeout(),
                                          service.getPrintCloseSocketTimeout());
    print->setLogSwitches(service.getLogError(), service.getLogWarning());
    return print;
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
    }
    trans::CQVLCommClass report(v.serverAddress, v.serverPort);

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

    const std::string printer = a.printerHost + ":" + std::to_string(a.printerPort);
    auto print = makePrinter(service);
    const int32_t connected = print->estb_connect(a.protocol == 4 ? a.secureMethod : 0, a.printerHost, a.printerPort);
    if (connected != 0) {
        report.sendCommand4(v.jobUuid, printStatusForConnectResult(connected));
        logJobTrouble(2, *job, "not printed",
                      "the printer " + printer + " cannot be reached: " +
                          (connected == quorvel::network::kResultNoAddress
                               ? "its name does not resolve"
                               : platform::win::describeError(uint32_t(connected))) +
                          "; the job stays held");
        return;
    }
    const std::u16string user = a.userName.empty() ? v.userName : a.userName;
    const std::u16string document = a.documentName.empty() ? v.documentName : a.documentName;
    report.sendCommand4(v.jobUuid, kPrintStatusStarted);

    AbortFlag abort{0};
    int32_t result = kPrintCannotOpenFile;
    {
        AbortWatch watch(job, abort);
        switch (a.protocol) {
            case 1:
                result = print->printRAW(v.spoolFileName, kBlockSize, v.serverAddress, v.serverPort, v.jobUuid, &abort);
                break;
            case 2: {
                const int32_t number =
                    a.lprJobNumber == -1 ? int32_t(service.nextLprJobNumber()) : a.lprJobNumber;
                result = print->printLPR(v.spoolFileName, kBlockSize, platform::text::toUtf8(a.queueText, platform::text::substitute), platform::text::toUtf8(cutWide(user, 31), platform::text::substitute),
                                         number, platform::text::toUtf8(cutWide(document, 99), platform::text::substitute), v.serverAddress, v.serverPort,
                                         v.jobUuid, &abort);
                break;
            }
            case 3:
            case 4: {
                IppPrintArguments ipp;
                ipp.jobId = v.jobUuid;
                ipp.userName = platform::text::toUtf8(user, platform::text::substitute);
                ipp.spoolFile = v.spoolFileName;
                ipp.printerHost = a.printerHost;
                ipp.serverHost = v.serverAddress;
                ipp.printerUri = platform::text::toUtf8(a.queueText, platform::text::substitute);
                ipp.chunkSize = kBlockSize;
                ipp.printerPort = a.printerPort;
                ipp.serverPort = v.serverPort;
                result = print->printIPP(ipp, &abort);
                break;
            }
            default:
                throw std::runtime_error("Unexpected network print protocol");
        }
    }
    if (result != kPrintSent && result != kPrintAborted) {
        // A delete that came before the sender opened the file took it away.
        std::lock_guard lock(CQVLService::jobListLock());
        if (job->deletePending) result = kPrintAborted;
    }
    const int sent = report.sendCommand5(v.jobUuid, v.totalPages, printResultForSenderResult(result));
    switch (result) {
        case kPrintSent: logJobStep(service, *job, "printed", "sent to " + printer); break;
        case kPrintAborted: logJobStep(service, *job, "deleted", "printing to " + printer + " aborted"); break;
        case kPrintRefused: logJobTrouble(2, *job, "failed to print", "the printer " + printer + " refused it"); break;
        case kPrintDataWriteFailed:
        case kPrintCommandWriteFailed:
        case kPrintNoAcknowledgement:
            logJobTrouble(2, *job, "failed to print", "the transfer to the printer " + printer + " broke off");
            break;
        default: logJobTrouble(2, *job, "failed to print", "its spool file could not be read"); break;
    }
    if (result == kPrintAborted) {
        std::lock_guard lock(CQVLService::jobListLock());
        removeJobByUuid(service, v.jobUuid, "threadPrintNormalWorker SJR_PRINTING_ABORTED");
        done = true;
    }
    if (sent != 0)
        service.writeEventLog("Failed to send printing finished result to " + v.serverAddress + ":" +
                                  std::to_string(v.serverPort) + " " + v.jobUuid + " (check serverip setting on server)",
                              0, 3);
}

}  // namespace

std::chrono::milliseconds& printAbortPollInterval() {
    static std::chrono::milliseconds interval{200};
    return interval;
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
        case kPrintSent: return kPrintResultPrinted;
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
    a.protocol = lprQueueName.empty() ? 1 : 2;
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
    getPrintCommenceSendResult(service, connection,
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
            job->busy = 0;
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

void threadRedundancyPrintWorker(CQVLService& service, const JobPtr& job) {
    if (!job) return;
    std::string printerAddress, lprQueue, userName;
    std::u16string document, printerName, spoolFile, uri, queueUuid;
    uint16_t printerPort = 0;
    uint32_t sessionId = 0, protocol = 0, secureMethod = 0;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        printerAddress = platform::text::toUtf8(job->printerAddress, platform::text::substitute);
        printerPort = job->printerPort;
        lprQueue = job->lprQueueName;
        document = job->getDocumentName();
        sessionId = job->sessionId;
        printerName = job->getPrinterName();
        protocol = getJobPrintProtocol(job.get());
        secureMethod = protocol == 4 ? job->secureMethod : 0;
        spoolFile = job->spoolFileName;
        userName = platform::text::toUtf8(job->getUserName(), platform::text::substitute);
        uri = job->uri;
        queueUuid = job->queueUuid;
        // On disk before the first byte: a restart never prints it again.
        job->markRedundancyStarted();
        jobChanged(service, *job);
    }
    uint8_t outcome = 0;
    try {
        auto print = makePrinter(service);
        if (print->estb_connect(secureMethod, printerAddress, printerPort) != 0) {
            outcome = 4;
        } else {
            AbortFlag abort{0};
            AbortWatch watch(job, abort);
            int32_t result = kPrintSent;
            switch (protocol) {
                case 1: result = print->printRAW(spoolFile, kBlockSize, "", 0, "", &abort); break;
                case 2:
                    result = print->printLPR(spoolFile, kBlockSize, lprQueue, userName,
                                             int32_t(service.nextLprJobNumber()), platform::text::toUtf8(document, platform::text::substitute), "", 0, "", &abort);
                    break;
                case 3:
                case 4: {
                    IppPrintArguments ipp;
                    ipp.userName = userName;
                    ipp.spoolFile = spoolFile;
                    ipp.printerHost = printerAddress;
                    ipp.printerUri = platform::text::toUtf8(uri, platform::text::substitute);
                    ipp.chunkSize = kBlockSize;
                    ipp.printerPort = printerPort;
                    result = print->printIPP(ipp, &abort);
                    break;
                }
                default: outcome = 3; break;
            }
            if (outcome == 0 && result != kPrintSent) outcome = 5;
        }
    } catch (const std::exception& e) {
        service.writeEventLog(std::string("Exception in threadRedundancyPrintWorker thread: ") + e.what(), 0, 3);
        outcome = 5;
    }
    {
        std::lock_guard lock(CQVLService::jobListLock());
        job->markRedundancyFinished();
        job->deleteSpoolFile();
        job->redundancyStatus = outcome;
        jobChanged(service, *job);
    }
    releaseQueuedPrintThread(service, queueUuid);
    if (outcome == 0 && service.getShowRedundancyFollowPrintSuccessBalloon())
        sendTrayJobSent(sessionId, document, printerName);
    else if (outcome != 0 && service.getShowRedundancyFollowPrintFailureBalloon())
        sendTrayJobNotSent(sessionId, document, printerName);
}

}  // namespace client
