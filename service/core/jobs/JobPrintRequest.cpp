// The print request to a queue's server with its retry schedule: for a held
// job, for a capture's announcement and for a pre-spool check (service pipe
// message 17).
#include "service/core/jobs/JobIntake.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/logging/Logging.h"
#include "foundation/src/network/IPAddress.h"
#include "platform/sync/KeptThreads.h"
#include "platform/WinError.h"
#include "platform/text/Text.h"
#include "service/core/base/ServiceTimings.h"
#include "service/core/jobs/Announcing.h"
#include "service/core/jobs/CaptureKeys.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobIntakeShared.h"
#include "service/core/jobs/JobStore.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

using namespace intake;

namespace intake {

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

trans::TransLogCallback serviceDetailSink(CQVLService& service) {
    return [&service](const std::string& text, int code, int) { service.writeEventLog(text, uint32_t(code), 1); };
}

int connectTimeout(uint8_t jobKind) { return jobKind == kJobKindNoRedundancy ? 8 : 4; }

void queueServer(CQVLService& service, const std::u16string& queueUuid, std::string& address, uint16_t& port) {
    const QueueServer server = queueServerOf(queueUuid);
    address = platform::text::toUtf8(server.address, platform::text::substitute);
    port = server.port;
    if (address.empty()) {
        address = service.getServerIp();
        port = service.getServerPort();
    }
}

}  // namespace intake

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


// Run once the connection to the server is open: the capture's mark that
// its print request may be on its way is on disk before the request's first
// byte, and so is the capture's key, so that the next start knows the job
// twice over: a ticket a power cut brought back, or a spooler that prints
// the job again, is then a second capture dropped as taken before, whatever
// became of the record. False (nothing is sent) when the mark could not be
// written; keys that cannot be written leave the record to say it.
bool markAnnouncing(CQVLService& service, const JobPtr& job) {
    const std::shared_ptr<JobStore> store = service.jobStore();
    CaptureKeys* keys = store && store->isOpen() ? &store->captureKeys() : nullptr;
    const auto syncKeys = [keys] {
        std::string error;
        if (!keys->sync(&error)) QUORVEL_LOG(1, 0, "capture keys: " + error);
        return true;
    };
    platform::sync::Pending<bool> keysSynced;
    bool marked = true;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        if (!job->announcePending) return true;
        // The keys go to disk while the mark does.
        if (keys) keysSynced = platform::sync::Pending<bool>::start(platform::sync::helperThreads(), syncKeys);
        job->announcePending = 0;
        jobChanged(service, *job);
    }
    {
        std::lock_guard lock(CQVLService::jobListLock());
        if (!job->store.error.empty()) {
            // Still pending on disk: so it stays in memory, for the next attempt.
            job->announcePending = 1;
            jobChanged(service, *job);
            marked = false;
        }
    }
    if (keysSynced.started())
        (void)keysSynced.take();
    else if (keys && marked)
        (void)syncKeys();
    return marked;
}


// What became of a print request sent on an open connection that brought
// no answer, in words, from the transport's first failure (its code and
// text): the answer could not be read, did not hold the reply, did not
// come in time, or the server closed the connection first.
std::string unansweredRequest(int code, const std::string& text) {
    if (text.find(" exception: ") != std::string::npos)
        return "took the print request, but its answer could not be read (not an answer of the protocol)";
    if (text.find("getMessageIX") != std::string::npos)
        return "took the print request, but its answer held no reply to it";
    if (uint32_t(code) == platform::win::WSAETIMEDOUT)
        return "took the print request but gave no answer in time";
    return "took the print request but closed the connection before its answer";
}


// A request that reached the server without an answer: redundancyPrint
// says so instead of "cannot be reached".
void keepNoContactCause(CPrintJob& job, int code, const std::string& reached) {
    if (code != PRINT_RES_NO_CONTACT) return;
    std::lock_guard lock(CQVLService::jobListLock());
    job.noContactCause = reached;
}


}  // namespace

int sendPrintRequestWithRetries(CQVLService& service, const PrintRequestArguments& arguments, std::string& jobUuid,
                                const std::function<bool()>& beforeSending, std::string* reached) {
    if (reached) reached->clear();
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
    // What the last attempt came to: the transport's last failure and
    // whether the request went out on an open connection.
    int failureCode = 0;
    std::string failureText;
    bool opened = false;
    bool sent = false;
    const auto beforeSend = [&beforeSending, &opened, &sent] {
        opened = true;
        sent = !beforeSending || beforeSending();
        return sent;
    };
    // The transport's own words are detail; what became of the request is
    // said in words below.
    const auto sink = [&service, &failureCode, &failureText](const std::string& text, int code, int) {
        if (failureText.empty()) {
            failureCode = code;
            failureText = text;
        }
        serviceDetailSink(service)(text, code, 1);
    };
    for (uint32_t attempt = 1;; ++attempt) {
        std::string reply;
        resultCode = 0;
        failureCode = 0;
        failureText.clear();
        opened = sent = false;
        fields.clientIdentifier = service.getClientUniqueId();
        fields.guestPrintRequested = service.getRequestGuestPrint();
        const int call = request.sendPrintRequestRecord(fields, 11, reply, resultCode, sink, beforeSend);
        if (call == 0) {
            jobUuid = reply;
            if (const auto& told = serviceTimings().announcements.answered) told(jobUuid);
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
    const std::string server = address + ":" + std::to_string(port);
    std::string cause;
    if (address.empty()) {
        cause = "no print server is configured for the queue (nor DefaultServer)";
    } else if (!resolves(address)) {
        cause = "the name " + address + " does not resolve (name lookup failed)";
    } else if (opened && !sent) {
        cause = "it was not sent: that it was on its way could not be written to disk first";
    } else if (!sent) {
        cause = "no answer from " + server + ": " +
                (failureCode != 0 ? platform::win::describeError(uint32_t(failureCode))
                                  : std::string("the connection could not be made"));
    } else {
        cause = "the print server at " + server + " " + unansweredRequest(failureCode, failureText);
        if (reached) *reached = cause;
    }
    cause += " after " + std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts");
    logJobTrouble(1, arguments.documentName, arguments.userName, queueUuid,
                  address.empty() ? "(none)" : server, "not announced to the print server", cause);
    return PRINT_RES_NO_CONTACT;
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
    std::string jobUuid, reached;
    const Announcing announcing;
    const int code = sendPrintRequestWithRetries(service, arguments, jobUuid, {}, &reached);
    keepNoContactCause(*job, code, reached);
    if (jobUuid.empty()) return code;
    return handlePrintResult(service, jobUuid, arguments.queueUuid, job, jobKind, code, "", thinClientAddress);
}

int requestPrintSimple(CQVLService& service, const JobPtr& job, uint32_t sessionId, uint32_t logonIdLow,
                       uint32_t logonIdHigh, const std::string& narrowText, uint8_t jobKind) {
    return requestPrint(service, job, sessionId, logonIdLow, logonIdHigh, narrowText, jobKind, "", false, 0, u"", "");
}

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
    std::string jobUuid, reached;
    const Announcing announcing;
    const int code = sendPrintRequestWithRetries(
        service, arguments, jobUuid, [&service, job] { return markAnnouncing(service, job); }, &reached);
    keepNoContactCause(*job, code, reached);
    handlePrintResult(service, jobUuid, arguments.queueUuid, job, arguments.jobKind, code, "", "");
}

void handlePreSpoolCheck(CQVLService& service, const PreSpoolCheckRequest& request, std::string& jobUuid,
                         int& code, bool* repeated) {
    jobUuid.clear();
    if (repeated) *repeated = false;
    const std::u16string queueUuid = CregistryClient::regReadPrinterQueueUuid(request.printer);
    if (queueUuid.empty()) {
        directError(__LINE__, kPipeWorkerLog,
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
    const std::string what = "pre-spool check of job " + std::to_string(request.spoolerJobId) + " \"" +
                             platform::text::toUtf8(request.document, platform::text::substitute) + "\" on " +
                             platform::text::toUtf8(p, platform::text::substitute);
    bool cutOff = false;
    if (answers) {
        if (auto before = answers->begin(key, std::chrono::minutes(10), &cutOff)) {
            if (before->code == PreSpoolAnswers::kDeletedMark) {
                // Its monitor deletes the job again.
                code = PRINT_RES_NO_PRINTER_NO_ACTION;
                jobEventLog(1, kPipeWorkerLog, __LINE__,
                            what + " asked again; the print server deleted its job " + before->jobUuid +
                                " before it finished spooling, so it is refused");
                return;
            }
            jobUuid = before->jobUuid;
            code = before->code;
            if (repeated) *repeated = true;
            jobEventLog(0, kPipeWorkerLog, __LINE__,
                        what + " asked again; answered as before (" + jobUuid + ") without a new print request");
            return;
        }
    }
    // The earlier check's request went out and a stop took its answer: the
    // server may hold a job under a UUID nobody here knows. It is asked
    // again, as a capture whose announcement a stop cut off is.
    if (cutOff)
        jobEventLog(1, kPipeWorkerLog, __LINE__,
                    what + " asked again after the service stopped while checking it; its print request may have "
                           "reached the server without its answer being kept, so it is sent again (the server keeps "
                           "the earlier request unanswered: the workstation cannot name it)");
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
    // That the request is on its way is on disk before its first byte.
    bool marked = false;
    const auto markAsking = [answers, &key, &marked] {
        if (!answers || marked) return true;
        marked = true;
        std::string error;
        if (!answers->asking(key, &error))
            QUORVEL_LOG(1, 0, "pre-spool check " + captureKeyText(key) + " not marked as asked: " + error);
        return true;
    };
    code = sendPrintRequestWithRetries(service, arguments, jobUuid, markAsking);
    // A refused job goes before it spools (its monitor deletes it): one
    // entry whatever the log settings say.
    if (isRefusal(code)) {
        std::string address;
        uint16_t port = 0;
        queueServer(service, queueUuid, address, port);
        logJobTrouble(2, request.document, request.jobUser, queueUuid, address + ":" + std::to_string(port), "dropped",
                      refusalText(code) + " at its pre-spool check; the port monitor deletes spooler job " +
                          std::to_string(request.spoolerJobId) + " on \"" +
                          platform::text::toUtf8(p, platform::text::substitute) + "\"");
    }
    if ((code == PRINT_RES_OK || code == PRINT_RES_OK_QUEUE_UPDATE) && jobUuid.empty())
        jobEventLog(2, kPipeWorkerLog, __LINE__,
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

void reportPrintedUnheld(CQVLService& service, const PrintRequestArguments& arguments, uint32_t pages,
                         const std::string& what) {
    std::string serverJobUuid;
    const int code = sendPrintRequestWithRetries(service, arguments, serverJobUuid);
    int sent = -1;
    if ((code == PRINT_RES_OK || code == PRINT_RES_OK_QUEUE_UPDATE) && !serverJobUuid.empty()) {
        std::string address;
        uint16_t port = 0;
        queueServer(service, arguments.queueUuid, address, port);
        trans::CQVLCommClass report(address, port, connectTimeout(0));
        constexpr int8_t kPrinted = 4;
        sent = report.sendCommand5(serverJobUuid, uint16_t(std::min<uint32_t>(pages, 0xFFFF)), kPrinted);
    }
    jobEventLog(1, kAnnounceSpoolerJobLog, __LINE__,
                what + "; it prints without a release" +
                    (sent == 0 ? " (the print server was told: job " + serverJobUuid + ", printed)"
                               : " (the print server could not be told)"));
}

}  // namespace client
