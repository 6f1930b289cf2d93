#include "service/core/jobs/JobIntake.h"

#include <sys/statvfs.h>

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/logging/Logging.h"
#include "foundation/src/network/IPAddress.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "service/core/base/ServiceThreads.h"
#include "service/core/base/ServiceTimings.h"
#include "service/core/install/QueueInstall.h"
#include "service/core/jobs/CaptureKeys.h"
#include "foundation/src/pipe/CaptureTicket.h"
#include "platform/files/DurableState.h"
#include "platform/WinError.h"
#include "platform/text/Text.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobStore.h"
#include "service/core/jobs/Redundancy.h"
#include "service/queues/printers/QueuePorts.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

namespace sp = platform::spooler;

namespace {
bool cancelledInSpooler(const CPrintJob& job, bool wait = true, bool* forgotten = nullptr);
}  // namespace

namespace {

void directError(int line, const char* function, const std::string& text) {
    std::lock_guard lock(CQVLService::eventLogLock());
    jobEventLog(2, function, line, text);
}

// Retries: values of 2^31 and above count as none; the delay stops growing
// at one minute.
uint32_t attemptsOf(const CQVLService& service) {
    const uint32_t retries = service.getRetries();
    return retries >= 0x80000000u ? 1 : retries + 1;
}

std::chrono::milliseconds nextDelay(std::chrono::milliseconds delay) {
    return std::min(delay * 2, std::chrono::milliseconds(60000));
}

// Sleeps the retry delay; false when the service stops meanwhile.
bool retryPause(const CQVLService& service, std::chrono::milliseconds delay) {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
        if (service.isStopping()) return false;
        std::this_thread::sleep_for(std::min(std::chrono::milliseconds(50), delay));
    }
    return true;
}

trans::TransLogCallback serviceLogSink(CQVLService& service) {
    return [&service](const std::string& text, int code, int level) {
        service.writeEventLog(text, uint32_t(code), uint32_t(level == 2 ? 2 : level == 3 ? 3 : 1));
    };
}

int connectTimeout(uint8_t jobKind) { return jobKind == kJobKindNoRedundancy ? 8 : 4; }

// The queue's server (UTF-8 address and port); the default server when the
// queue names none.
void queueServer(CQVLService& service, const std::u16string& queueUuid, std::string& address, uint16_t& port) {
    address = platform::text::toUtf8(CregistryClient::regReadQueueServerIp(queueUuid), platform::text::substitute);
    port = uint16_t(CregistryClient::regReadQueueServerPort(queueUuid));
    if (address.empty()) {
        address = service.getServerIp();
        port = service.getServerPort();
    }
}

void fillFromQueue(CPrintJob& job, const std::u16string& queueUuid) {
    job.queueUuid = queueUuid;
    job.followPrintQueue = CregistryClient::regReadQueueFollowPrint(queueUuid) ? 1 : 0;
    job.serverAddress = CregistryClient::regReadQueueServerIp(queueUuid);
    job.serverPort = uint16_t(CregistryClient::regReadQueueServerPort(queueUuid));
}

}  // namespace

// ---- intake --------------------------------------------------------------------

namespace {

// The keys of the captures taken in; null without a job store.
CaptureKeys* captureKeys(CQVLService& service, std::shared_ptr<JobStore>& store) {
    store = service.jobStore();
    return store && store->isOpen() ? &store->captureKeys() : nullptr;
}

// Waits until the job's record is on disk (the store's writes are retried
// meanwhile); false when the service stops first.
bool awaitJobStore(CQVLService& service, const JobPtr& job) {
    for (;;) {
        if (jobStoreError(*job).empty()) return true;
        for (int i = 0; i < 10; ++i) {
            if (service.isStopping()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        flushJobStore(service);
    }
}

}  // namespace

void removeCaptureTicket(const std::u16string& spoolFile) {
    if (const auto native = nativeJobPath(spoolFile)) {
        std::filesystem::path ticket = *native;
        ticket += std::string(kCaptureTicketSuffix);
        platform::files::removeFile(ticket, false);
    }
}

JobPtr jobQueueJobClient(CQVLService& service, const SpoolDoneMessage& message, std::string* notStored,
                         JobPtr* dropped) {
    auto job = std::make_shared<CPrintJob>();
    job->intakeRunning = true;  // until the caller is done with it
    try {
        job->setPrintJobInfoFromPacked(message.printJobInfo.data(), message.printJobInfo.size());
    } catch (const std::exception& e) {
        // The spool file stays where the monitor left it.
        directError(__LINE__, "client::CQVLService::jobQueueJobClient",
                    std::string("spool-done message with a damaged job record dropped: ") + e.what());
        return nullptr;
    }

    // One capture is taken in once: a second one of the same spooler job (a
    // spooler that printed it again after a crash, a ticket found again) is
    // not announced again.
    std::shared_ptr<JobStore> store;
    CaptureKeys* keys = captureKeys(service, store);
    const CaptureKey key = captureKeyOf(job->printJobInfo);
    if (keys) {
        switch (keys->claim(key)) {
            case CaptureKeys::Claim::claimed: break;
            case CaptureKeys::Claim::busy:
                QUORVEL_LOG(0, 0, "capture " + captureKeyText(key) + " is being taken in already");
                return nullptr;
            case CaptureKeys::Claim::taken:
                jobEventLog(0, "client::CQVLService::jobQueueJobClient", __LINE__,
                            describeCapture(*job) + " was taken in before; this second capture of it is dropped");
                deleteJobFile(message.spoolFile);
                removeCaptureTicket(message.spoolFile);
                // Handed over although cancelled (its pre-spool check was
                // answered): the cancel holds for the copy held. The spooler
                // job prints until its monitor has the answer, so a caller
                // that answers looks only after that.
                if (dropped)
                    *dropped = job;
                else if (cancelledInSpooler(*job))
                    cancelHeldCopies(service, *job);
                return nullptr;
        }
    }
    struct Claim {
        CaptureKeys* keys;
        CaptureKey key;
        bool held = false;
        ~Claim() {
            if (keys && !held) keys->release(key);
        }
    } claim{keys, key};

    // The rename is flushed with the job's first record, ahead of it.
    std::optional<std::filesystem::path> moved;
    const std::u16string fileId = key.empty() ? createUuidTextW() : captureFileId(key, message.spoolFile);
    if (!job->takeSpoolFile(service.getSpoolPath(), message.spoolFile, fileId, &moved)) {
        // A file that is still there waits for the next start (its ticket
        // stays); one that is gone cannot be printed any more.
        const auto native = nativeJobPath(message.spoolFile);
        std::error_code ec;
        const bool there = native && std::filesystem::exists(*native, ec);
        directError(__LINE__, "client::CQVLService::jobQueueJobClient",
                    describeCapture(*job) + " not taken in: its spool file " +
                        platform::text::toUtf8(message.spoolFile, platform::text::substitute) +
                        (there ? " could not be moved into the spool folder; it is tried again at the next start"
                               : " is gone"));
        if (!there) removeCaptureTicket(message.spoolFile);
        std::lock_guard lock(CQVLService::jobListLock());
        service.jobList().push_back(job);
        removeJob(service, job, "jobQueueJobClient jobRenameSpooledFileWhenRecieved() failed");
        return nullptr;
    }
    job->sessionId = message.sessionId;
    job->spoolerJobId = -1;
    job->captureTag = message.captureTag;
    if (!message.afterCheck) {
        // Not announced yet: what its print request needs is kept with it.
        job->announcePending = 1;
        job->announce.logonIdLow = message.logonIdLow;
        job->announce.logonIdHigh = message.logonIdHigh;
        job->announce.narrowText = message.narrowText;
        job->announce.jobKind = message.jobKind;
    } else if (const int code = int(int32_t(message.preCheckResult));
               (code == PRINT_RES_OK || code == PRINT_RES_OK_QUEUE_UPDATE) && !message.preCheckJobUuid.empty()) {
        // Accepted by its pre-spool check: held under the server's id from
        // its first record, the spool done owed.
        job->jobUuid = message.preCheckJobUuid;
        job->spoolDoneOwed = 1;
    }

    const std::u16string printerName = job->getPrinterName();
    const std::u16string queueUuid = CregistryClient::regReadPrinterQueueUuid(printerName);
    if (queueUuid.empty()) {
        directError(__LINE__, "client::CQVLService::jobQueueJobClient",
                    platform::text::toUtf8(printerName, platform::text::substitute) +
                        " is not a Quorvel printer, will not submit the job");
        std::lock_guard lock(CQVLService::jobListLock());
        service.jobList().push_back(job);
        removeJob(service, job, "jobQueueJobClient - this printer does not exist on the client");
        removeCaptureTicket(message.spoolFile);
        return nullptr;
    }

    fillFromQueue(*job, queueUuid);
    job->printerAddress = CregistryClient::regReadQueueIp(queueUuid);
    job->printerPort = readQueuePrinterPort(queueUuid);
    job->lprQueueName =
        platform::text::toUtf8(CregistryClient::regReadQueueLprName(queueUuid), platform::text::substitute);
    job->owner = message.owner;
    if (message.data) {
        // Taken by the monitor as it wrote the file: nothing of it is read here.
        job->spoolFileSize = message.data->size;
        job->dataDigest.assign(message.data->sum.begin(), message.data->sum.end());
    } else {
        job->takeDataFacts();
    }
    job->networkPrintProtocol = CregistryClient::regReadQueueNetworkPrintProtocol(queueUuid);
    job->secureMethod = CregistryClient::regReadQueueSecureMethod(queueUuid);
    job->uri = CregistryClient::regReadQueueUri(queueUuid);
    {
        std::lock_guard lock(CQVLService::installationLock());
        CregistryClient::regUpdateQueuePrinter(queueUuid, printerName);
    }
    const bool stored = addJobToList(service, job, moved);
    if (!stored && notStored) {
        // The sender keeps the job with its data: nothing of it stays here.
        *notStored = "the job store cannot be written (" + jobStoreError(*job) + ")";
        forgetJob(service, job);
        deleteJobFile(job->spoolFileName);
        removeCaptureTicket(message.spoolFile);
        directError(__LINE__, "client::CQVLService::jobQueueJobClient",
                    describeCapture(*job) + " is not taken in: " + *notStored +
                        "; the spooler keeps it paused with its data, and the service resumes it (to be captured "
                        "again) once the job store's folder has room again");
        return nullptr;
    }
    if (!stored) {
        // Not on disk, so not held yet: neither announced nor given up. Its
        // file and its ticket stay; it is taken in once the store can be
        // written (a later write of any job retries it), or at the next start.
        const std::string file = platform::text::toUtf8(job->spoolFileName, platform::text::substitute);
        directError(__LINE__, "client::CQVLService::jobQueueJobClient",
                    describeCapture(*job) + " is not taken in yet: the job store cannot be written (" +
                        jobStoreError(*job) + "); the job is kept with its data in " + file +
                        " and announced once the store can be written");
        if (!awaitJobStore(service, job)) {
            forgetJob(service, job);
            jobEventLog(1, "client::CQVLService::jobQueueJobClient", __LINE__,
                        describeCapture(*job) + " is kept in " + file + " for the next start: the service stops");
            return nullptr;
        }
        jobEventLog(0, "client::CQVLService::jobQueueJobClient", __LINE__,
                    describeCapture(*job) + " is in the job store now; it is taken in");
    }
    // Held on disk: the capture is the service's now.
    if (keys) keys->taken(key);
    claim.held = true;
    removeCaptureTicket(message.spoolFile);
    // A job printed through CUPS is named as CUPS names it, so that it can be
    // followed from CUPS's job to the server's.
    const std::string cupsJob = job->getCupsJobName();
    logJobStep(service, *job, "captured",
               std::to_string(job->spoolFileSize) + " bytes" + (cupsJob.empty() ? "" : ", CUPS job " + cupsJob));
    return job;
}

JobPtr createSpoolerJob(CQVLService& service, const sp::PrinterInfo& printer, const sp::JobInfo& spoolerJob,
                        uint32_t spoolerJobId) {
    auto job = std::make_shared<CPrintJob>();
    job->setPrintJobInfo(printer, spoolerJob);
    job->spoolerJobId = int32_t(spoolerJobId);
    const std::u16string printerName = job->getPrinterName();
    const std::u16string queueUuid = CregistryClient::regReadPrinterQueueUuid(printerName);
    if (queueUuid.empty()) return nullptr;
    fillFromQueue(*job, queueUuid);
    job->owner = service.getPrimaryDomain();
    job->spoolFileSize = spoolerJob.Size;
    {
        std::lock_guard lock(CQVLService::installationLock());
        CregistryClient::regUpdateQueuePrinter(queueUuid, printerName);
    }
    // The job's data stays paused in the spooler: a job the store cannot
    // take yet is still held (the write is retried).
    addJobToList(service, job);
    return job;
}

JobPtr addJob(CQVLService& service, const std::u16string& userName, const std::u16string& documentName,
              const std::string& serverAddress, uint16_t serverPort, const std::u16string& spoolFilePath,
              const std::string& jobUuid, bool exempt, const SpoolDoneMessage::DataFacts* data) {
    std::string address = serverAddress;
    uint16_t port = serverPort;
    if (address.empty() || address == "0.0.0.0" || port == 0) {
        address = service.getServerIp();
        port = service.getServerPort();
    }
    auto job = std::make_shared<CPrintJob>(userName, documentName, address, port, exempt);
    job->spoolFileName = spoolFilePath;
    job->jobUuid = jobUuid;
    if (data) {
        job->spoolFileSize = data->size;
        job->dataDigest.assign(data->sum.begin(), data->sum.end());
    }
    if (!addJobToList(service, job)) {
        directError(__LINE__, "client::CQVLService::addJob",
                    "job " +
                        (jobUuid.empty() ? std::string("\"") +
                                               platform::text::toUtf8(documentName, platform::text::substitute) + "\""
                                         : jobUuid) +
                        " not taken: the job store cannot be written: " + jobStoreError(*job));
        forgetJob(service, job);
        return nullptr;
    }
    return job;
}

// ---- print request ----------------------------------------------------------------

namespace {

// The job's own texts for its print request (under the job list lock).
PrintRequestArguments jobRequestArguments(const CPrintJob& job) {
    PrintRequestArguments arguments;
    arguments.queueUuid = job.queueUuid;
    arguments.userName = job.getUserName();
    arguments.owner = job.owner;
    arguments.documentName = job.getDocumentName();
    arguments.machineName = job.getMachineName();
    arguments.notifyName = job.getNotifyName();
    return arguments;
}

}  // namespace

int sendPrintRequestWithRetries(CQVLService& service, const PrintRequestArguments& arguments, std::string& jobUuid,
                                const std::function<bool()>& beforeSending) {
    const std::u16string& queueUuid = arguments.queueUuid;
    const uint8_t jobKind = arguments.jobKind;
    std::string address;
    uint16_t port = 0;
    queueServer(service, queueUuid, address, port);
    trans::CQVLCommClass request(address, port, connectTimeout(jobKind));

    // The record of version 11; extra values 1-3 go as 0, 2, 0.
    trans::PrintRequestRecord fields;
    fields.userName = arguments.userName;
    fields.domain = arguments.owner;
    fields.documentName = arguments.documentName;
    fields.queueName = platform::text::toUtf8(queueUuid, platform::text::substitute);
    fields.jobValue1 = arguments.sessionId;
    fields.jobValue2 = arguments.logonIdLow;
    fields.jobValue3 = arguments.logonIdHigh;
    fields.jobText = arguments.narrowText;
    fields.machineName = arguments.machineName;
    fields.notifyName = arguments.notifyName;
    fields.requestKind = jobKind;
    fields.extraText = arguments.narrowInput;
    fields.flag = arguments.flag;
    fields.extraNumber = arguments.number;
    fields.extraWideText = arguments.wideText;
    fields.extraValue2 = 2;
    if (jobKind != kJobKindNoRedundancy) {
        const OsVersionFacts& os = service.getOsVersion();
        fields.osMajor = os.major;
        fields.osMinor = os.minor;
        fields.servicePackMajor = os.servicePackMajor;
        fields.servicePackMinor = os.servicePackMinor;
        fields.processorArchitecture = os.processorArchitecture;
        fields.osProductType = os.productType;
        fields.driverPackageId = !service.getAlwaysSendDriverID().empty()
                                     ? service.getAlwaysSendDriverID()
                                     : platform::text::toUtf8(CregistryClient::regReadQueueDriverPackage(queueUuid),
                                                              platform::text::substitute);
        fields.configurationId = !service.getAlwaysSendConfigID().empty()
                                     ? service.getAlwaysSendConfigID()
                                     : platform::text::toUtf8(CregistryClient::regReadQueueConfigUUID(queueUuid),
                                                              platform::text::substitute);
        fields.clientMode = static_cast<int16_t>(service.getClientMode());
        fields.queueModel = CregistryClient::regReadQueueModel(queueUuid);
        fields.localeName = service.getLocaleName();
        std::lock_guard lock(CQVLService::installationLock());
        CregistryClient::regTouchQueueLastAccessed(queueUuid);
    }

    const uint32_t attempts = attemptsOf(service);
    auto delay = serviceTimings().printRequestRetry;
    uint16_t resultCode = 0;
    // The last failure the transport named, for the entry that says the job
    // was not announced.
    int failureCode = 0;
    std::string failureText;
    const auto sink = [&service, &failureCode, &failureText](const std::string& text, int code, int level) {
        if (code != 0) failureCode = code;
        failureText = text;
        serviceLogSink(service)(text, code, level);
    };
    for (uint32_t attempt = 1;; ++attempt) {
        std::string reply;
        resultCode = 0;
        fields.clientIdentifier = service.getClientUniqueId();
        fields.guestPrintRequested = service.getRequestGuestPrint();
        const int call = request.sendPrintRequestRecord(fields, 11, reply, resultCode, sink, beforeSending);
        if (call == 0) {
            jobUuid = reply;
            return int(int16_t(resultCode));
        }
        if (attempt >= attempts || service.isStopping()) break;
        service.writeEventLog("CQVLCommClass::sendPrintRequest call retry " + std::to_string(attempt), 0, 2);
        if (!retryPause(service, delay)) break;
        delay = nextDelay(delay);
    }
    service.writeEventLog("CQVLCommClass::sendPrintRequest failed for document name: " +
                              platform::text::toUtf8(arguments.documentName, platform::text::substitute),
                          0, 2);
    // Whatever the log settings: the job was not announced, and why.
    const auto resolves = [](const std::string& name) {
        try {
            return !quorvel::network::resolveHostAddress(name).isUnspecified();
        } catch (const std::exception&) {
            return false;  // the lookup failed
        }
    };
    std::string cause;
    if (address.empty()) {
        cause = "no print server is configured for the queue (nor DefaultServer)";
    } else if (!resolves(address)) {
        cause = "the name " + address + " does not resolve (name lookup failed)";
    } else if (failureCode != 0) {
        cause = "no answer from " + address + ":" + std::to_string(port) + ": " +
                platform::win::describeError(uint32_t(failureCode));
    } else {
        cause = "no answer from " + address + ":" + std::to_string(port) +
                (failureText.empty() ? std::string() : " (" + failureText + ")");
    }
    cause += " after " + std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts");
    logJobTrouble(1, arguments.documentName, arguments.userName, queueUuid,
                  address.empty() ? "(none)" : address + ":" + std::to_string(port),
                  "not announced to the print server", cause);
    return PRINT_RES_NO_CONTACT;
}

// ---- the server's answer -------------------------------------------------------------

namespace {

const char* dropReason(int code) {
    switch (code) {
    case PRINT_RES_WRONG_DRIVER_HARD: return "sendPrintRequest PRINT_RES_WRONG_DRIVER_HARD";
    case PRINT_RES_ACCESS_DENIED: return "sendPrintRequest PRINT_RES_ACCESS_DENIED";
    case PRINT_RES_PRINTER_STOPPED: return "sendPrintRequest PRINT_RES_PRINTER_STOPPED";
    case PRINT_RES_PRINTER_FAILED: return "sendPrintRequest PRINT_RES_PRINTER_FAILED";
    case PRINT_RES_NO_PRINTER_NO_ACTION: return "sendPrintRequest PRINT_RES_NO_PRINTER_NO_ACTION";
    case PRINT_RES_NO_PRINTER_ERASE_QUEUE: return "sendPrintRequest PRINT_RES_NO_PRINTER_ERASE_QUEUE";
    default: return "sendPrintRequest default case - unknown server return value";
    }
}

void reinstallQueue(CQVLService& service, const std::u16string& queueUuid, const std::u16string& serverUuid) {
    std::lock_guard lock(CQVLService::queueLock());
    std::u16string queueId = queueUuid;
    std::u16string printerName;
    installSeams(service).installOrUpdatePrinter(service, queueId, printerName, true, nullptr, serverUuid);
}

struct SpoolDoneReply {
    uint16_t code = 0;
    std::string address;
    uint32_t port = 0;
    std::string lprQueue;
    std::u16string snmpCommunity;
    uint32_t snmpIndex = 0;
    uint32_t protocol = 0;
    uint32_t secureMethod = 0;
    std::u16string uri;
};

// Spool done with the retry schedule; false when every attempt failed.
bool sendSpoolDoneWithRetries(CQVLService& service, trans::CQVLCommClass& request, const std::string& jobUuid,
                              const CPrintJob& job, const std::string& spoolDoneText,
                              const std::string& thinClientAddress, SpoolDoneReply& out) {
    const uint32_t attempts = attemptsOf(service);
    auto delay = serviceTimings().printRequestRetry;
    uint16_t totalPages = 0, paperSize = 0, copies = 0;
    uint32_t size = 0;
    uint8_t duplex = 0, color = 0;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        totalPages = job.getTotalPages();
        size = uint32_t(job.spoolFileSize);
        paperSize = job.getPaperSize();
        duplex = job.getDuplex();
        color = job.getColor();
        copies = job.getCopies();
    }
    for (uint32_t attempt = 1;; ++attempt) {
        out = SpoolDoneReply();
        const int call = request.sendPrintSpoolDone(
            jobUuid, totalPages, size, paperSize, duplex, color, int8_t(service.getHandOverPreference()),
            int16_t(copies), spoolDoneText, out.code, out.address, out.port, out.lprQueue, out.snmpCommunity,
            out.snmpIndex, thinClientAddress, out.protocol, out.secureMethod, out.uri, serviceLogSink(service));
        if (call == 0) return true;
        if (attempt >= attempts || service.isStopping()) return false;
        service.writeEventLog("CQVLCommClass::sendPrintSpoolDone call retry " + std::to_string(attempt), 0, 2);
        if (!retryPause(service, delay)) return false;
        delay = nextDelay(delay);
    }
}

// The queue's printer settings as the server's answer to a spool done
// gives them, for a held file. An answer without a printer address names no
// printer: the queue keeps the one it has (printing without the server
// uses it), never an empty one.
void takePrinterSettings(CQVLService& service, const JobPtr& job, const std::u16string& queueUuid,
                         const SpoolDoneReply& reply) {
    if (reply.address.empty()) return;
    const std::u16string replyAddress = platform::text::toUtf16(reply.address, platform::text::substitute);
    const std::u16string replyLpr = platform::text::toUtf16(reply.lprQueue, platform::text::substitute);
    bool heldFile = false;
    std::u16string portName;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        heldFile = !job->isSpoolerJob();
        portName = job->getPortName();
    }
    if (heldFile && CregistryClient::regQueuePortSettingsDiffer(queueUuid, replyAddress, reply.port, replyLpr,
                                                                reply.snmpCommunity, reply.snmpIndex,
                                                                reply.protocol, reply.secureMethod, reply.uri)) {
        {
            std::lock_guard lock(CQVLService::installationLock());
            CregistryClient::regUpdateQueue(queueUuid, replyAddress, uint16_t(reply.port), replyLpr,
                                            reply.snmpCommunity, reply.snmpIndex, reply.protocol,
                                            reply.secureMethod, reply.uri);
        }
        if (!service.getBidiPortLoopback() && !portName.empty() && isTcpMonitorPort(portName))
            configureStandardTcpIpPort(portName, replyAddress, reply.port, replyLpr, reply.snmpCommunity,
                                       reply.snmpIndex, service);
    }
}

}  // namespace

int handlePrintResult(CQVLService& service, const std::string& jobUuid, const std::u16string& queueUuid,
                      const JobPtr& job, uint8_t jobKind, int code, const std::string& spoolDoneText,
                      const std::string& thinClientAddress) {
    std::string address;
    uint16_t port = 0;
    if (job) {
        std::lock_guard lock(CQVLService::jobListLock());
        address = platform::text::toUtf8(job->serverAddress, platform::text::substitute);
        port = job->serverPort;
    } else {
        queueServer(service, queueUuid, address, port);
    }
    trans::CQVLCommClass request(address, port, connectTimeout(jobKind));

    // An accepted job's server id is on disk at once, with the spool done
    // owed: a crash from here on leaves a job held under that id.
    if (job && (code == PRINT_RES_OK || code == PRINT_RES_OK_QUEUE_UPDATE)) {
        std::lock_guard lock(CQVLService::jobListLock());
        job->jobUuid = jobUuid;
        job->spoolDoneOwed = 1;
        job->announcePending = 0;
        jobChanged(service, *job);
    }
    if (jobKind != kJobKindNoRedundancy && code != PRINT_RES_NO_CONTACT) redundancySync(service);

    switch (code) {
    case PRINT_RES_NO_CONTACT:
        if (jobKind != kJobKindNoRedundancy) {
            redundancyPrint(service, job);
        } else {
            if (job) logJobTrouble(2, *job, "dropped", "it could not be announced to the print server");
            std::lock_guard lock(CQVLService::jobListLock());
            removeJob(service, job, "sendPrintRequest comRet failed");
        }
        return code;

    case PRINT_RES_OK:
    case PRINT_RES_OK_QUEUE_UPDATE: {
        if (!job) return code;
        // The server's id is on disk (above) before the file is named after
        // it, and both before the server hears of the job again.
        logJobStep(service, *job, "announced", "to " + address + ":" + std::to_string(port));
        {
            std::lock_guard lock(CQVLService::jobListLock());
            if (!job->isSpoolerJob()) {
                if (const auto renamed = job->renameSpoolFileX(service.getSpoolPath()))
                    jobFileMoved(service, *renamed);
                jobChanged(service, *job);
            }
        }
        SpoolDoneReply reply;
        const bool sent = sendSpoolDoneWithRetries(service, request, jobUuid, *job, spoolDoneText,
                                                   thinClientAddress, reply);
        // A stop that cut the notice off leaves it owed: the server has the
        // print request, and the next start tells it the job is spooled.
        const bool cutOffByStop = !sent && service.isStopping();
        if (!cutOffByStop) {
            std::lock_guard lock(CQVLService::jobListLock());
            job->spoolDoneOwed = 0;
            jobChanged(service, *job);
        }
        if (jobKind != kJobKindNoRedundancy) {
            const uint32_t printTimeout = CregistryClient::regReadServerPrintTimeout();
            std::lock_guard lock(CQVLService::jobListLock());
            job->startServerTimers(printTimeout);
        }
        if (cutOffByStop) {
            service.writeEventLog("sendPrintSpoolDone cut off by the stop for document name: " +
                                      platform::text::toUtf8(job->getDocumentName(), platform::text::substitute) +
                                      "; it is sent at the next start",
                                  0, 2);
            return code;
        }
        if (!sent) {
            service.writeEventLog("sendPrintSpoolDone failed for document name: " +
                                      platform::text::toUtf8(job->getDocumentName(), platform::text::substitute),
                                  0, 2);
            logJobTrouble(1, *job, "not announced completely",
                          "the print server took the print request but not the spool-done notice (" +
                              address + ":" + std::to_string(port) + " did not answer)" +
                              (jobKind != kJobKindNoRedundancy ? std::string() : "; the job is dropped"));
            if (jobKind != kJobKindNoRedundancy) {
                {
                    std::lock_guard lock(CQVLService::jobListLock());
                    job->jobUuid.clear();
                    jobChanged(service, *job);
                }
                redundancyPrint(service, job);
            } else {
                std::lock_guard lock(CQVLService::jobListLock());
                removeJobByUuid(service, jobUuid, "sendPrintSpoolDone comRet failed - no contact with server");
            }
            return PRINT_RES_NO_CONTACT;
        }
        logJobStep(service, *job, "held", "until the print server releases or deletes it");
        if (reply.code != 0) {
            std::lock_guard lock(CQVLService::jobListLock());
            job->stopServerTimers();
        }
        if (code == PRINT_RES_OK_QUEUE_UPDATE) {
            bool marked = false;
            {
                std::lock_guard lock(CQVLService::queueUpdateLock());
                marked = service.markQueueUpdating(queueUuid);
            }
            if (marked) {
                reinstallQueue(service, queueUuid, CregistryClient::regReadQueueServerUuid(queueUuid));
                std::lock_guard lock(CQVLService::queueUpdateLock());
                service.unmarkQueueUpdating(queueUuid);
            }
        } else {
            takePrinterSettings(service, job, queueUuid, reply);
        }
        return reply.code;
    }

    case PRINT_RES_WRONG_DRIVER_HARD: {
        const std::u16string server = CregistryClient::regReadQueueServerUuid(queueUuid);
        {
            std::lock_guard lock(CQVLService::jobListLock());
            removeJob(service, job, dropReason(code));
        }
        reinstallQueue(service, queueUuid, server);
        return code;
    }

    case PRINT_RES_NO_PRINTER_ERASE_QUEUE: {
        {
            std::lock_guard lock(CQVLService::jobListLock());
            removeJob(service, job, dropReason(code));
        }
        std::lock_guard lock(CQVLService::queueLock());
        jobSeams(service).removePrinterQueue(queueUuid);
        return code;
    }

    default: {
        if (job) logJobTrouble(2, *job, "dropped", std::string("the print server refused it: ") + dropReason(code));
        std::lock_guard lock(CQVLService::jobListLock());
        removeJob(service, job, dropReason(code));
        return code;
    }
    }
}

bool sendOwedSpoolDone(CQVLService& service, const JobPtr& job) {
    std::string jobUuid, address;
    uint16_t port = 0;
    std::u16string queueUuid;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        if (!job->spoolDoneOwed || job->jobUuid.empty()) return true;
        jobUuid = job->jobUuid;
        address = platform::text::toUtf8(job->serverAddress, platform::text::substitute);
        port = job->serverPort;
        queueUuid = job->queueUuid;
    }
    if (address.empty()) queueServer(service, queueUuid, address, port);
    trans::CQVLCommClass request(address, port, connectTimeout(0));
    SpoolDoneReply reply;
    if (!sendSpoolDoneWithRetries(service, request, jobUuid, *job, "", "", reply)) return false;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        job->spoolDoneOwed = 0;
        jobChanged(service, *job);
    }
    if (!queueUuid.empty()) takePrinterSettings(service, job, queueUuid, reply);
    return true;
}

int requestPrint(CQVLService& service, const JobPtr& job, uint32_t sessionId, uint32_t logonIdLow,
                 uint32_t logonIdHigh, const std::string& narrowText, uint8_t jobKind,
                 const std::string& thinClientAddress, bool flag, uint32_t number, const std::u16string& wideText,
                 const std::string& narrowInput) {
    if (!job) return PRINT_RES_NO_CONTACT;
    PrintRequestArguments arguments;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        // What the caller set on the job is on disk before it is announced.
        jobChanged(service, *job);
        arguments = jobRequestArguments(*job);
        if (arguments.queueUuid.empty())
            arguments.queueUuid = CregistryClient::regReadPrinterQueueUuid(job->getPrinterName());
    }
    arguments.sessionId = sessionId;
    arguments.logonIdLow = logonIdLow;
    arguments.logonIdHigh = logonIdHigh;
    arguments.narrowText = narrowText;
    arguments.jobKind = jobKind;
    arguments.flag = flag;
    arguments.number = number;
    arguments.wideText = wideText;
    arguments.narrowInput = narrowInput;
    std::string jobUuid;
    const int code = sendPrintRequestWithRetries(service, arguments, jobUuid);
    if (jobUuid.empty()) return code;
    return handlePrintResult(service, jobUuid, arguments.queueUuid, job, jobKind, code, "", thinClientAddress);
}

int requestPrintSimple(CQVLService& service, const JobPtr& job, uint32_t sessionId, uint32_t logonIdLow,
                       uint32_t logonIdHigh, const std::string& narrowText, uint8_t jobKind) {
    return requestPrint(service, job, sessionId, logonIdLow, logonIdHigh, narrowText, jobKind, "", false, 0, u"", "");
}

// ---- announcement of a capture ---------------------------------------------------------

namespace {

// Run once the connection to the server is open: the capture's mark that
// its print request may be on its way is on disk before the request's first
// byte. False (nothing is sent) when it could not be written.
bool markAnnouncing(CQVLService& service, const JobPtr& job) {
    {
        std::lock_guard lock(CQVLService::jobListLock());
        if (!job->announcePending) return true;
        job->announcePending = 0;
        jobChanged(service, *job);
    }
    std::lock_guard lock(CQVLService::jobListLock());
    if (job->store.error.empty()) return true;
    // Still pending on disk: so it stays in memory, for the next attempt.
    job->announcePending = 1;
    jobChanged(service, *job);
    return false;
}

}  // namespace

void announceCapture(CQVLService& service, const JobPtr& job) {
    if (!job) return;
    PrintRequestArguments arguments;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        arguments = jobRequestArguments(*job);
        arguments.sessionId = job->sessionId;
        arguments.logonIdLow = job->announce.logonIdLow;
        arguments.logonIdHigh = job->announce.logonIdHigh;
        arguments.narrowText = job->announce.narrowText;
        arguments.jobKind = job->announce.jobKind;
    }
    std::string jobUuid;
    const int code = sendPrintRequestWithRetries(service, arguments, jobUuid,
                                                 [&service, job] { return markAnnouncing(service, job); });
    handlePrintResult(service, jobUuid, arguments.queueUuid, job, arguments.jobKind, code, "", "");
}

// ---- service pipe messages 1, 17, 18 ------------------------------------------------------

namespace {

// Whether the spooler remembers the end of job `id` as a deletion.
bool endedDeleted(uint32_t id) {
    uint32_t outcome = 0;
    return sp::jobOutcome(id, &outcome) == sp::ERROR_SUCCESS && outcome == sp::JOB_OUTCOME_DELETED;
}

// Whether the user cancelled the captured job in the spooler: it is being
// deleted there, or the spooler remembers its end as a deletion. A monitor
// marks the job it hands over sent (complete) right after the message;
// until then the answer waits (at most a few seconds). A monitor that
// deletes the jobs it handed over (PortDeleteJobOnSpoolDone) makes every
// job look deleted: then nothing is concluded.
// With `forgotten`, the capture is not held yet: when the spooler answers
// that it neither holds the job nor remembers how it ended (it keeps the
// ends of its latest jobs only, and a capture's ticket may wait for the
// service far longer), the job may have been cancelled, and a cancel holds:
// *forgotten is set and the answer is true.
bool cancelledInSpooler(const CPrintJob& job, bool wait, bool* forgotten) {
    const sp::JobInfo& record = job.printJobInfo.job;
    if (record.JobId == 0 || settings::on(settings::id(u"PortDeleteJobOnSpoolDone")))
        return false;
    sp::ScopedPrinter printer;
    if (sp::openPrinter(job.getPrinterName(), printer.put()) != sp::ERROR_SUCCESS) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        sp::JobInfo now;
        if (!readSpoolerJob(printer.get(), record.JobId, now)) {
            uint32_t outcome = 0;
            const uint32_t rc = sp::jobOutcome(record.JobId, &outcome);
            if (rc == sp::ERROR_NOT_FOUND && forgotten) {
                *forgotten = true;
                return true;
            }
            return rc == sp::ERROR_SUCCESS && outcome == sp::JOB_OUTCOME_DELETED;
        }
        if (!(now.Submitted == record.Submitted)) return false;  // another job under that id
        if (now.Status & (sp::JOB_STATUS_DELETING | sp::JOB_STATUS_DELETED)) return true;
        if (!wait || (now.Status & (sp::JOB_STATUS_COMPLETE | sp::JOB_STATUS_PRINTED)) ||
            !(now.Status & sp::JOB_STATUS_PRINTING) || std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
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

// The print requests the server has of captures the job store could not
// take (the spooler keeps those jobs paused, their pre-spool answers kept by
// the monitor): one whose spooler job is deleted meanwhile gets the notice
// of a deleted job; one taken in again is the intake's. Looked at once a
// second while there are any.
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
            return endedDeleted(record.JobId) ? State::deleted : State::gone;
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

// Spooler jobs a monitor keeps paused because the job store could not take
// them ("Waiting for room ..."): once the job data folder's file system has
// more room than when the last of them was refused, they are resumed and
// the spooler sends them again (one the store still cannot take is kept
// again, and looked after anew). Looked at once a second while any may be
// kept, on a thread that ends once they are resumed or none is left.
class RoomWatch {
public:
    void refused(CQVLService& service) {
        const std::optional<std::filesystem::path> folder = nativeJobPath(service.getJobDataDir());
        const std::optional<uint64_t> room = folder ? freeBytes(*folder) : std::nullopt;
        std::lock_guard lock(mu_);
        if (folder) folder_ = *folder;
        roomAtRefusal_ = room.value_or(0);
        if (running_) return;
        try {
            service.startServiceThread(kThreadPipeWorker, u"", "roomWatch",
                                       [this](ServiceThreadContext& context) { run(context); });
            running_ = true;
        } catch (const std::exception& e) {
            jobEventLog(2, "client::CQVLService::jobQueueJobClient", __LINE__,
                        std::string("jobs kept paused for room in the job store are taken only when the spooler or "
                                    "the service starts again, or the next job is stored: ") +
                            e.what());
        }
    }

private:
    // More room than this beyond the refusal's counts as room again (a
    // job's records take a few KiB).
    static constexpr uint64_t kMoreRoom = 64 * 1024;
    // How many looks between two counts of the jobs still kept.
    static constexpr int kLooksPerCount = 30;

    static std::optional<uint64_t> freeBytes(const std::filesystem::path& folder) {
        struct statvfs st {};
        if (folder.empty() || ::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
        return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
    }
    static bool keptForStore(const std::u16string&, uint32_t, const std::u16string& status) {
        return status == kKeptForJobStoreStatus;
    }
    // The kept jobs, counted without resuming any.
    static size_t keptJobs() {
        size_t kept = 0;
        (void)resumePausedJobs([&kept](const std::u16string& printer, uint32_t id, const std::u16string& status) {
            if (keptForStore(printer, id, status)) ++kept;
            return false;
        });
        return kept;
    }

    // Needs nothing of the service but its stop (a test's service may go
    // without stopping its threads).
    void run(ServiceThreadContext& context) {
        for (int look = 1;; ++look) {
            bool resume = false;
            uint64_t now = 0;
            if (!context.sleepFor(std::chrono::seconds(1))) {
                std::filesystem::path folder;
                {
                    std::lock_guard lock(mu_);
                    folder = folder_;
                }
                const std::optional<uint64_t> room = freeBytes(folder);
                std::lock_guard lock(mu_);
                now = room.value_or(0);
                resume = room && *room >= roomAtRefusal_ + kMoreRoom;
            }
            if (context.shouldStop() || (!resume && look % kLooksPerCount == 0 && keptJobs() == 0)) {
                std::lock_guard lock(mu_);
                running_ = false;
                return;
            }
            if (!resume) continue;
            // A refusal from here on starts the watch again.
            {
                std::lock_guard lock(mu_);
                running_ = false;
            }
            const size_t resumed = resumePausedJobs(keptForStore);
            if (resumed > 0)
                jobEventLog(0, "client::CQVLService::jobQueueJobClient", __LINE__,
                            std::to_string(resumed) + " spooler job(s) kept paused for room in the job store " +
                                "resumed: its folder has room again (" + std::to_string(now / 1024) +
                                " KiB free); the spooler sends them again and they are captured again");
            return;
        }
    }

    std::mutex mu_;
    bool running_ = false;
    std::filesystem::path folder_;  // the job data folder
    uint64_t roomAtRefusal_ = 0;
};

RoomWatch& roomWatch() {
    static RoomWatch* watch = new RoomWatch;  // lives until the process exits
    return *watch;
}

bool acceptedByCheck(const SpoolDoneMessage& message) {
    const int answer = int(int32_t(message.preCheckResult));
    return message.afterCheck && !message.preCheckJobUuid.empty() &&
           (answer == PRINT_RES_OK || answer == PRINT_RES_OK_QUEUE_UPDATE);
}

}  // namespace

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

void handleSpoolDone(CQVLService& service, const SpoolDoneMessage& message,
                     const std::function<void(uint8_t status, const std::string& text)>& answer) {
    std::string notStored;
    JobPtr dropped;
    const JobPtr job = jobQueueJobClient(service, message, answer ? &notStored : nullptr, answer ? &dropped : nullptr);
    struct IntakeOver {
        const JobPtr& job;
        ~IntakeOver() {
            if (!job) return;
            std::lock_guard lock(CQVLService::jobListLock());
            job->intakeRunning = false;
        }
    } over{job};
    if (acceptedByCheck(message)) {
        if (!notStored.empty())
            owedNotices().add(service, message);
        else
            owedNotices().taken(message.preCheckJobUuid);
    }
    if (!notStored.empty()) roomWatch().refused(service);
    if (answer) answer(notStored.empty() ? kSpoolDoneTaken : kSpoolDoneNotStored, notStored);
    if (dropped && cancelledInSpooler(*dropped)) cancelHeldCopies(service, *dropped);
    if (!job) return;
    // A user's cancel holds: such a job is not announced (or, announced by
    // a pre-spool check, not held, and the server is told).
    bool forgotten = false;
    if (cancelledInSpooler(*job, true, &forgotten)) {
        if (forgotten)
            jobEventLog(1, "client::CQVLService::jobQueueJobClient", __LINE__,
                        describeCapture(*job) + " is not printed: the spooler no longer holds job " +
                            std::to_string(job->printJobInfo.job.JobId) +
                            " and no longer knows how it ended (it keeps the ends of its latest jobs only), so it "
                            "may have been cancelled; it is not announced (print it again if it was not cancelled)");
        else
            jobEventLog(0, "client::CQVLService::jobQueueJobClient", __LINE__,
                        describeCapture(*job) + " was cancelled in the spooler; it is not announced");
        if (acceptedByCheck(message)) tellServerCancelled(service, *job, message.preCheckJobUuid);
        std::lock_guard lock(CQVLService::jobListLock());
        removeJob(service, job, "jobQueueJobClient cancelled in the spooler");
        return;
    }
    if (!message.afterCheck) {
        announceCapture(service, job);
    } else {
        std::u16string printer;
        {
            std::lock_guard lock(CQVLService::jobListLock());
            printer = job->getPrinterName();
        }
        handlePrintResult(service, message.preCheckJobUuid, CregistryClient::regReadPrinterQueueUuid(printer), job,
                          message.jobKind, int(int32_t(message.preCheckResult)), "", message.thinClientAddress);
    }
}

void handlePreSpoolCheck(CQVLService& service, const PreSpoolCheckRequest& request, std::string& jobUuid,
                         int& code, bool* repeated) {
    jobUuid.clear();
    if (repeated) *repeated = false;
    const std::u16string queueUuid = CregistryClient::regReadPrinterQueueUuid(request.printer);
    if (queueUuid.empty()) {
        directError(__LINE__, "client::CQVLService::threadNamedPipeWorker",
                    platform::text::toUtf8(request.printer, platform::text::substitute) +
                        " is not a Quorvel printer, will not submit the job");
        code = PRINT_RES_NO_PRINTER_NO_ACTION;
        return;
    }
    // A check of a spooler job asked before (its spooler restarted meanwhile)
    // gets the first answer: the server has that job already.
    const std::u16string& p = request.printer;
    const auto& t = request.submitted;
    const CaptureKey key = captureKeyOf(p, request.spoolerJobId, {t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]});
    std::shared_ptr<JobStore> store = service.jobStore();
    PreSpoolAnswers* answers = !key.empty() && store && store->isOpen() ? &store->preSpoolAnswers() : nullptr;
    if (answers) {
        if (auto before = answers->begin(key, std::chrono::minutes(10))) {
            jobUuid = before->jobUuid;
            code = before->code;
            if (repeated) *repeated = true;
            jobEventLog(0, "client::CQVLService::threadNamedPipeWorker", __LINE__,
                        "pre-spool check of job " + std::to_string(request.spoolerJobId) + " \"" +
                            platform::text::toUtf8(request.document, platform::text::substitute) + "\" on " +
                            platform::text::toUtf8(p, platform::text::substitute) +
                            " asked again; answered as before (" + jobUuid + ") without a new print request");
            return;
        }
    }
    PrintRequestArguments arguments;
    arguments.queueUuid = queueUuid;
    arguments.userName = request.jobUser;
    arguments.owner = request.tokenUser;
    arguments.documentName = request.document;
    arguments.machineName = request.machine;
    arguments.notifyName = request.notifyName;
    arguments.sessionId = request.sessionId;
    arguments.logonIdLow = request.logonIdLow;
    arguments.logonIdHigh = request.logonIdHigh;
    arguments.narrowText = request.narrowText;
    arguments.jobKind = request.jobKind;
    code = sendPrintRequestWithRetries(service, arguments, jobUuid);
    if ((code == PRINT_RES_OK || code == PRINT_RES_OK_QUEUE_UPDATE) && jobUuid.empty())
        jobEventLog(2, "client::CQVLService::threadNamedPipeWorker", __LINE__,
                    "Empty print job UUID recieved from server");
    if (!answers) return;
    if (jobUuid.empty()) {
        answers->abandon(key);
        return;
    }
    std::string error;
    if (!answers->give(key, {jobUuid, int32_t(code)}, &error))
        QUORVEL_LOG(1, 0, "pre-spool answer of " + jobUuid + " not kept: " + error);
}

}  // namespace client
