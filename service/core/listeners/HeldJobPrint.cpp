/*
 * Takes a held job to its printer: makePrinter() builds the sender, connectPrinter() connects it,
 * and sendHeldJob() picks the raw, LPR or IPP routine by protocol. HeldFileCheck guards the data
 * beside this: quickPassed() opens the spool file, start() reads its checksum on a helper thread,
 * and use() hires the sender to ask passed() at the point the protocol allows. JobAbort ties a
 * cancel flag to the job under the job list lock; its get() fits the `abort` argument of
 * sendHeldJob(). The two cause functions turn result codes into words for messages.
 */
#include "service/core/listeners/HeldJobPrint.h"

#include <mutex>
#include <system_error>

#include "platform/WinError.h"
#include "platform/text/Text.h"
#include "service/network/TcpClientInterface.h"

namespace client {

namespace {
std::string narrow(const std::u16string& text) { return platform::text::toUtf8(text, platform::text::substitute); }
}  // namespace

std::unique_ptr<CPrint> makePrinter(CQVLService& service) {
    auto print = std::make_unique<CPrint>(service.getPrintSendTimeout(), service.getPrintLPRProtocolSendTimeout(),
                                          service.getPrintLPRProtocolReceiveTimeout(),
                                          service.getPrintCloseSocketTimeout());
    print->setLogSwitches(service.getLogError(), service.getLogWarning());
    return print;
}

int32_t connectPrinter(CPrint& print, const HeldJobSend& send) {
    const bool secure = send.protocol == trans::PrintProtocol::ippSecure;
    return print.estb_connect(secure ? send.secureMethod : 0, send.printerHost, send.printerPort);
}

std::optional<int32_t> sendHeldJob(CQVLService& service, CPrint& print, const HeldJobSend& send,
                                   const AbortFlag* abort) {
    switch (send.protocol) {
        case trans::PrintProtocol::rawTcp:
            return print.printRAW(send.spoolFile, kPrintBlockSize, send.serverHost, send.serverPort, send.jobUuid,
                                  abort);
        case trans::PrintProtocol::lpr: {
            // The service's counter is asked only when the job brings no number, so a job with
            // number 12 goes out as 12 and uses up none of the service's numbers.
            const int32_t number =
                send.lprJobNumber == -1 ? int32_t(service.nextLprJobNumber()) : send.lprJobNumber;
            return print.printLPR(send.spoolFile, kPrintBlockSize, narrow(send.queueText), narrow(send.userName),
                                  number, narrow(send.documentName), send.serverHost, send.serverPort, send.jobUuid,
                                  abort);
        }
        case trans::PrintProtocol::ipp:
        case trans::PrintProtocol::ippSecure: {
            IppPrintArguments ipp;
            ipp.jobId = send.jobUuid;
            ipp.userName = narrow(send.userName);
            ipp.spoolFile = send.spoolFile;
            ipp.printerHost = send.printerHost;
            ipp.serverHost = send.serverHost;
            ipp.printerUri = narrow(send.queueText);
            ipp.chunkSize = kPrintBlockSize;
            ipp.printerPort = send.printerPort;
            ipp.serverPort = send.serverPort;
            return print.printIPP(ipp, abort);
        }
    }
    // Reached when the protocol holds a number outside the enumerators, which a cast from a plain
    // integer can produce; nothing has been sent then.
    return std::nullopt;
}

std::string connectFailureCause(int32_t connected) {
    switch (connected) {
        case quorvel::network::kResultNoAddress: return "its name does not resolve";
        case quorvel::network::kResultHandshakeFailed: return "the TLS handshake failed";
        case quorvel::network::kResultOtherError: return "no connection could be made";
        // Any code other than the three above is taken as a system error number, so 0 (connected)
        // must not be passed in.
        default: return platform::win::describeError(uint32_t(connected));
    }
}

std::string sendFailureCause(int32_t result, const std::string& printer) {
    switch (result) {
        case kPrintRefused: return "the printer " + printer + " refused it";
        case kPrintAborted: return "the transfer to the printer " + printer + " was cut off";
        case kPrintDataWriteFailed:
        case kPrintCommandWriteFailed:
        case kPrintNoAcknowledgement: return "the transfer to the printer " + printer + " broke off";
        // Catches every result not named above, so call this only for a send that failed: a
        // success code would also be reported as an unreadable file.
        default: return "its spool file could not be read";
    }
}

JobAbort::JobAbort(const JobPtr& job, bool keep) : job_(job), flag_(std::make_shared<AbortFlag>()), keep_(keep) {
    std::lock_guard lock(CQVLService::jobListLock());
    // The pending delete is read and the flag stored under one hold of the lock. A delete that
    // takes the same lock is therefore either seen here or finds the flag on the job; there is no
    // gap between the two.
    if (job_->deletePending) flag_->cancel();
    job_->printAbort = flag_;
}

JobAbort::~JobAbort() {
    if (keep_) return;
    std::lock_guard lock(CQVLService::jobListLock());
    // Compared first because another JobAbort may have put its own flag on the same job since;
    // clearing that one would leave its sender without a way to be cancelled through the job.
    if (job_->printAbort == flag_) job_->printAbort.reset();
}

HeldFileCheck::HeldFileCheck(std::u16string file, uint64_t size, std::vector<uint8_t> digest, std::string job)
    : file_(std::move(file)),
      size_(size),
      digest_(std::move(digest)),
      job_(std::move(job)),
      held_(std::make_shared<HeldFile>()) {}

bool HeldFileCheck::checkedWhileSending(trans::PrintProtocol protocol) {
    // An LPR job exists only once its data file is closed by its last byte.
    // Raw bytes, and IPP documents that a printer may stream as they arrive,
    // have their checksum read before the first byte of data.
    return protocol == trans::PrintProtocol::lpr;
}

bool HeldFileCheck::quickPassed() {
    std::string cause;
    if (!held_->open(file_, size_, digest_, cause)) return failed(cause);
    return true;
}

void HeldFileCheck::start() {
    // Without an open file there is nothing to read, so quickPassed() has to come first for the
    // read to run ahead of the send.
    if (verdict_ || pending_.started() || held_->fd() < 0) return;
    // The read captures the shared file and not this object, so it can finish after the
    // HeldFileCheck is gone.
    auto read = [held = held_] {
        std::string cause;
        // An empty string means the file passed. A failure that names no cause must therefore
        // become some text, or passed() would take it for a success.
        return held->verify(cause) ? std::string() : cause.empty() ? "unreadable" : cause;
    };
    pending_ = platform::sync::Pending<std::string>::start(platform::sync::helperThreads(), read);
    if (!pending_.started()) {
        const std::string cause = read();
        if (!cause.empty()) {
            failed(cause);
            return;
        }
        verdict_ = true;
    }
}

bool HeldFileCheck::passed() {
    if (verdict_) return *verdict_;
    if (held_->fd() < 0 && !quickPassed()) return false;
    start();
    // start() may have read the checksum on this thread; the verdict is then set and there is no
    // pending result to take.
    if (verdict_) return *verdict_;
    const std::string cause = pending_.take();
    if (!cause.empty()) return failed(cause);
    // Kept so that a second call answers from here and does not take the pending result again.
    verdict_ = true;
    return true;
}

// Call it once the file is open, since the descriptor is handed over as it is now. The callback
// holds a pointer to this object, which must outlive the sender's use of it.
void HeldFileCheck::use(CPrint& print, trans::PrintProtocol protocol) {
    print.setSourceFile(held_->fd());
    auto verdict = [this] { return passed(); };
    if (checkedWhileSending(protocol))
        print.setCompletionCheck(verdict);
    else
        print.setStartCheck(verdict);
}

bool HeldFileCheck::failed(const std::string& cause) {
    verdict_ = false;
    jobEventLog(2, "client::threadPrintNormalWorker", __LINE__,
                "job " + job_ + " is not printed: its file " + narrow(file_) + " is damaged: " + cause);
    return false;
}

}  // namespace client
