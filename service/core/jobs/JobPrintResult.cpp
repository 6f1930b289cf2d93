// The reaction to the server's answer to a print request (PrintResultCode):
// a job accepted is held and the server told it is spooled; a refused one
// goes, its queue installed again or removed where the answer asks for it.
#include "service/core/jobs/JobIntake.h"

#include <mutex>
#include <string>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "platform/text/Text.h"
#include "service/core/base/ServiceTimings.h"
#include "service/core/install/QueueInstall.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobIntakeShared.h"
#include "service/core/jobs/Redundancy.h"
#include "service/queues/printers/QueuePorts.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

using namespace intake;

namespace {

// The server's refusals: the reason the job list is given, and what the
// answer means to the event log.
struct Refusal {
    int code;
    const char* reason;
    const char* meaning;
};
constexpr Refusal kRefusals[] = {
    {PRINT_RES_WRONG_DRIVER_HARD, "sendPrintRequest PRINT_RES_WRONG_DRIVER_HARD",
     "the queue's driver is not the server's; the queue is installed again from the server"},
    {PRINT_RES_ACCESS_DENIED, "sendPrintRequest PRINT_RES_ACCESS_DENIED", "access denied"},
    {PRINT_RES_PRINTER_STOPPED, "sendPrintRequest PRINT_RES_PRINTER_STOPPED", "the printer is stopped"},
    {PRINT_RES_PRINTER_FAILED, "sendPrintRequest PRINT_RES_PRINTER_FAILED", "the printer failed"},
    {PRINT_RES_NO_PRINTER_NO_ACTION, "sendPrintRequest PRINT_RES_NO_PRINTER_NO_ACTION",
     "the server has no such printer"},
    {PRINT_RES_NO_PRINTER_ERASE_QUEUE, "sendPrintRequest PRINT_RES_NO_PRINTER_ERASE_QUEUE",
     "the server has no such printer; the queue is removed"},
};
constexpr Refusal kUnknownRefusal = {0, "sendPrintRequest default case - unknown server return value",
                                     "an answer this workstation does not know"};

const Refusal& refusalOf(int code) {
    for (const Refusal& r : kRefusals)
        if (r.code == code) return r;
    return kUnknownRefusal;
}

const char* dropReason(int code) { return refusalOf(code).reason; }

}  // namespace

std::string intake::refusalText(int code) {
    return "the print server refused it with answer " + std::to_string(code) + " (" + refusalOf(code).meaning + ")";
}

namespace {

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
            out.snmpIndex, thinClientAddress, out.protocol, out.secureMethod, out.uri, serviceDetailSink(service));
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

// What the print request of a job was answered, and by whom.
struct PrintAnswer {
    const std::string& jobUuid;
    const std::u16string& queueUuid;
    uint8_t jobKind;
    int code;
    const std::string& address;
    uint16_t port;
};

// The server took the print request but not the spool-done notice: a job
// that may print without the server goes that way, any other is dropped.
int spoolDoneNotSent(CQVLService& service, const JobPtr& job, const PrintAnswer& a) {
    service.writeEventLog("sendPrintSpoolDone failed for document name: " +
                              platform::text::toUtf8(job->getDocumentName(), platform::text::substitute),
                          0, 2);
    logJobTrouble(1, *job, "not announced completely",
                  "the print server took the print request but not the spool-done notice (" + a.address + ":" +
                      std::to_string(a.port) + " did not answer)" +
                      (a.jobKind != kJobKindNoRedundancy ? std::string() : "; the job is dropped"));
    if (a.jobKind != kJobKindNoRedundancy) {
        {
            std::lock_guard lock(CQVLService::jobListLock());
            job->noContactCause = "the print server took the print request but not the spool-done notice";
            job->jobUuid.clear();
            jobChanged(service, *job);
        }
        redundancyPrint(service, job);
    } else {
        std::lock_guard lock(CQVLService::jobListLock());
        removeJobByUuid(service, a.jobUuid, "sendPrintSpoolDone comRet failed - no contact with server");
    }
    return PRINT_RES_NO_CONTACT;
}

// The server says the queue changed: it is installed again, once at a time.
void takeQueueUpdate(CQVLService& service, const std::u16string& queueUuid) {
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
}

// An accepted job: named after its server id, the spool done sent, held.
int holdAccepted(CQVLService& service, trans::CQVLCommClass& request, const PrintAnswer& a, const JobPtr& job,
                 const std::string& spoolDoneText, const std::string& thinClientAddress) {
    // The server's id is on disk (handlePrintResult) before the file is
    // named after it. The new name goes to disk with the record that the
    // spool done was sent: a start finds the file by the id until then.
    logJobStep(service, *job, "announced", "to " + a.address + ":" + std::to_string(a.port));
    {
        std::lock_guard lock(CQVLService::jobListLock());
        if (!job->isSpoolerJob()) jobChangedLater(service, *job, job->renameSpoolFileX(service.getSpoolPath()));
    }
    SpoolDoneReply reply;
    const bool sent =
        sendSpoolDoneWithRetries(service, request, a.jobUuid, *job, spoolDoneText, thinClientAddress, reply);
    // A stop that cut the notice off leaves it owed: the server has the
    // print request, and the next start tells it the job is spooled.
    const bool cutOffByStop = !sent && service.isStopping();
    if (!cutOffByStop) {
        std::lock_guard lock(CQVLService::jobListLock());
        job->spoolDoneOwed = 0;
        jobChanged(service, *job);
    }
    if (a.jobKind != kJobKindNoRedundancy) {
        const uint32_t printTimeout = CregistryClient::regReadServerPrintTimeout();
        std::lock_guard lock(CQVLService::jobListLock());
        job->startServerTimers(printTimeout);
    }
    if (cutOffByStop) {
        service.writeEventLog("sendPrintSpoolDone cut off by the stop for document name: " +
                                  platform::text::toUtf8(job->getDocumentName(), platform::text::substitute) +
                                  "; it is sent at the next start",
                              0, 2);
        return a.code;
    }
    if (!sent) return spoolDoneNotSent(service, job, a);
    logJobStep(service, *job, "held", "until the print server releases or deletes it");
    if (reply.code != 0) {
        std::lock_guard lock(CQVLService::jobListLock());
        job->stopServerTimers();
    }
    if (a.code == PRINT_RES_OK_QUEUE_UPDATE)
        takeQueueUpdate(service, a.queueUuid);
    else
        takePrinterSettings(service, job, a.queueUuid, reply);
    return reply.code;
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
    // Every refusal drops the job: one entry whatever the log settings say.
    if (job && isRefusal(code)) logJobTrouble(2, *job, "dropped", refusalText(code));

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
    case PRINT_RES_OK_QUEUE_UPDATE:
        if (!job) return code;
        return holdAccepted(service, request, PrintAnswer{jobUuid, queueUuid, jobKind, code, address, port}, job,
                            spoolDoneText, thinClientAddress);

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

}  // namespace client
