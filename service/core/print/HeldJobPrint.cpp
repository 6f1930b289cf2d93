#include "service/core/print/HeldJobPrint.h"

#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/WinError.h"
#include "platform/checksum/DataSum.h"
#include "platform/sync/KeptThreads.h"
#include "platform/text/Text.h"
#include "service/core/jobs/JobFiles.h"
#include "service/network/TcpClientInterface.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

namespace {

std::string narrow(const std::u16string& text) { return platform::text::toUtf8(text, platform::text::substitute); }

// Gives the job an abort flag for as long as its sender runs: a delete or
// the service's stop cancels it, which wakes the sender at once. A job
// deleted before the sender began starts cancelled. With `keep`, the flag
// stays until the job is no longer busy (a delete until then learns whether
// the job went out whole).
class JobAbort {
public:
    JobAbort(const JobPtr& job, bool keep);
    ~JobAbort();
    JobAbort(const JobAbort&) = delete;
    JobAbort& operator=(const JobAbort&) = delete;
    AbortFlag* get() const { return flag_.get(); }

private:
    JobPtr job_;
    std::shared_ptr<AbortFlag> flag_;
    bool keep_;
};

// The check of a held file against the data taken in; a file that fails it
// is named in the event log and never completes a job. The file is opened
// once, for the check and the send alike (use(): the sender sends from it).
// What reads no data is checked before the printer is connected; the
// checksum is read on a thread of its own meanwhile, and its verdict is
// asked for just before the first byte of the data (raw, IPP:
// CPrint::setStartCheck). Where the printer only makes a job of completed
// data (LPR) the verdict is asked for just before the byte that completes
// it (CPrint::setCompletionCheck), so that the job goes out as it is read;
// with a checksum of platform::checksum's kind it is then taken of the
// bytes the sender reads as they pass (CPrint::setDataWatch), the file read
// once. A send that ends before its verdict reads the file for it.
class HeldFileCheck {
public:
    HeldFileCheck(std::u16string file, uint64_t size, std::vector<uint8_t> digest, std::string job,
                  const char* worker, trans::PrintProtocol protocol);
    // A read under way goes on alone (it shares the file) and is not waited
    // for: a print that never asked for its verdict does not read on.
    HeldFileCheck(const HeldFileCheck&) = delete;
    HeldFileCheck& operator=(const HeldFileCheck&) = delete;

    // Whether the checksum can wait until the job is about to complete.
    static bool checkedWhileSending(trans::PrintProtocol protocol);
    // Opens the file and checks what reads no data.
    bool quickPassed();
    // Starts reading the checksum unless it is summed as the data passes.
    void start();
    // The verdict, waiting for the checksum when needed.
    bool passed();
    // Has `print` send from the checked file and ask for the verdict where
    // the protocol needs it.
    void use(CPrint& print, trans::PrintProtocol protocol);

private:
    bool failed(const std::string& cause);
    // Starts reading the checksum (at once on this thread when no thread can
    // be had); nothing after a verdict or a start.
    void startReading();
    // The verdict on the bytes summed as they passed.
    bool passedInPassing();

    std::u16string file_;
    uint64_t size_;
    std::vector<uint8_t> digest_;
    std::string job_;
    const char* worker_;
    std::shared_ptr<HeldFile> held_;
    std::optional<bool> verdict_;
    platform::sync::Pending<std::string> pending_;
    // Summed as the sender reads (use()); then start() reads nothing.
    const bool inPassing_;
    platform::checksum::DataSummer passing_;
};

// A worker's step that runs beside the connect and the check (on a thread
// of its own when one can be had): done before the first byte goes out, and
// before the print returns, whichever way it ends.
class StepBeside {
public:
    explicit StepBeside(const std::function<void()>& step) {
        if (!step) return;
        auto run = [&step]() -> std::exception_ptr {
            try {
                step();
            } catch (...) {
                return std::current_exception();
            }
            return nullptr;
        };
        pending_ = platform::sync::Pending<std::exception_ptr>::start(platform::sync::helperThreads(), run);
        if (!pending_.started()) step();
    }
    ~StepBeside() {
        if (pending_.started()) (void)pending_.take();
    }
    StepBeside(const StepBeside&) = delete;
    StepBeside& operator=(const StepBeside&) = delete;
    // Waits for the step; its exception, if it threw, comes out here.
    void wait() {
        if (!pending_.started()) return;
        if (std::exception_ptr thrown = pending_.take()) std::rethrow_exception(thrown);
    }

private:
    platform::sync::Pending<std::exception_ptr> pending_;
};

// A sender with the service's four print time-outs and log switches.
std::unique_ptr<CPrint> makePrinter(CQVLService& service) {
    auto print = std::make_unique<CPrint>(service.getPrintSendTimeout(), service.getPrintLPRProtocolSendTimeout(),
                                          service.getPrintLPRProtocolReceiveTimeout(),
                                          service.getPrintCloseSocketTimeout());
    print->setLogSwitches(service.getLogError(), service.getLogWarning());
    return print;
}

// Connects to the job's printer (TLS only for PrintProtocol::ippSecure); the
// connect result.
int32_t connectPrinter(CPrint& print, const HeldJobSend& send) {
    const bool secure = send.protocol == trans::PrintProtocol::ippSecure;
    return print.estb_connect(secure ? send.secureMethod : 0, send.printerHost, send.printerPort);
}

// Sends the job over the connected sender; the sender's result, or none for
// a protocol that is none of the four.
std::optional<int32_t> sendHeldJob(CQVLService& service, CPrint& print, const HeldJobSend& send,
                                   const AbortFlag* abort) {
    if (!send.serverHost.empty())
        print.setProgressReport(progressToServer(send.serverHost, send.serverPort, send.jobUuid));
    switch (send.protocol) {
        case trans::PrintProtocol::rawTcp: return print.printRAW(send.spoolFile, kPrintBlockSize, abort);
        case trans::PrintProtocol::lpr: {
            const int32_t number =
                send.lprJobNumber == -1 ? int32_t(service.nextLprJobNumber()) : send.lprJobNumber;
            return print.printLPR(send.spoolFile, kPrintBlockSize, narrow(send.queueText), narrow(send.userName),
                                  number, narrow(send.documentName), abort);
        }
        case trans::PrintProtocol::ipp:
        case trans::PrintProtocol::ippSecure: {
            IppPrintArguments ipp;
            ipp.userName = narrow(send.userName);
            ipp.spoolFile = send.spoolFile;
            ipp.printerHost = send.printerHost;
            ipp.printerUri = narrow(send.queueText);
            ipp.chunkSize = kPrintBlockSize;
            ipp.printerPort = send.printerPort;
            return print.printIPP(ipp, abort);
        }
    }
    return std::nullopt;
}

JobAbort::JobAbort(const JobPtr& job, bool keep) : job_(job), flag_(std::make_shared<AbortFlag>()), keep_(keep) {
    std::lock_guard lock(CQVLService::jobListLock());
    if (job_->deletePending) flag_->cancel();
    job_->printAbort = flag_;
}

JobAbort::~JobAbort() {
    if (keep_) return;
    std::lock_guard lock(CQVLService::jobListLock());
    if (job_->printAbort == flag_) job_->printAbort.reset();
}

HeldFileCheck::HeldFileCheck(std::u16string file, uint64_t size, std::vector<uint8_t> digest, std::string job,
                             const char* worker, trans::PrintProtocol protocol)
    : file_(std::move(file)),
      size_(size),
      digest_(std::move(digest)),
      job_(std::move(job)),
      worker_(worker),
      held_(std::make_shared<HeldFile>()),
      inPassing_(checkedWhileSending(protocol) && digest_.size() == platform::checksum::kSumSize) {}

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
    if (!inPassing_) startReading();
}

void HeldFileCheck::startReading() {
    if (verdict_ || pending_.started() || held_->fd() < 0) return;
    auto read = [held = held_] {
        std::string cause;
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
    // Without a verdict yet (also where the send ended before the data
    // passed whole), the file is read for it.
    if (held_->fd() < 0 && !quickPassed()) return false;
    startReading();
    if (verdict_) return *verdict_;
    const std::string cause = pending_.take();
    if (!cause.empty()) return failed(cause);
    verdict_ = true;
    return true;
}

bool HeldFileCheck::passedInPassing() {
    if (verdict_) return *verdict_;
    std::string cause;
    if (!held_->matches(passing_.size(), passing_.sum(), cause)) return failed(cause);
    verdict_ = true;
    return true;
}

void HeldFileCheck::use(CPrint& print, trans::PrintProtocol protocol) {
    print.setSourceFile(held_->fd());
    if (inPassing_) {
        print.setDataWatch([this](const uint8_t* data, size_t size) { passing_.add(data, size); });
        print.setCompletionCheck([this] { return passedInPassing(); });
        return;
    }
    auto verdict = [this] { return passed(); };
    if (checkedWhileSending(protocol))
        print.setCompletionCheck(verdict);
    else
        print.setStartCheck(verdict);
}

bool HeldFileCheck::failed(const std::string& cause) {
    verdict_ = false;
    jobEventLog(2, worker_, __LINE__,
                "job " + job_ + " is not printed: its file " + narrow(file_) + " is damaged: " + cause);
    return false;
}

}  // namespace

HeldJobPrinted printHeldJob(CQVLService& service, const JobPtr& job, const HeldJobSend& send, bool keepAbort,
                            const HeldJobHooks& hooks) {
    HeldJobPrinted printed;
    HeldFileCheck fileCheck(send.spoolFile, send.spoolFileSize, send.dataDigest, send.jobText, send.worker,
                            send.protocol);
    if (!fileCheck.quickPassed()) return printed;
    fileCheck.start();
    JobAbort jobAbort(job, keepAbort);
    StepBeside step(hooks.beside);
    auto print = makePrinter(service);
    fileCheck.use(*print, send.protocol);
    if (hooks.lastByte) print->setLastByteHook(hooks.lastByte);
    printed.connected = connectPrinter(*print, send);
    step.wait();
    if (printed.connected != 0) {
        printed.step = HeldJobStep::unreachable;
        return printed;
    }
    if (hooks.connected) hooks.connected();
    printed.result = sendHeldJob(service, *print, send, jobAbort.get());
    printed.committed = jobAbort.get()->committed();
    printed.step = printed.result && !fileCheck.passed() ? HeldJobStep::damaged : HeldJobStep::sent;
    // The verdict was asked before the first byte (or the completing one):
    // passed() answers at once here.
    if (hooks.sentWhole && printed.step == HeldJobStep::sent && printed.result &&
        (*printed.result == kPrintSent || *printed.result == kPrintUnconfirmed))
        hooks.sentWhole();
    return printed;
}

CPrint::ProgressReport progressToServer(const std::string& host, uint16_t port, const std::string& jobUuid) {
    auto server = std::make_shared<trans::CQVLCommClass>(host, port);
    return [server, jobUuid](uint32_t sent) { server->sendCommand11(jobUuid, sent, 0); };
}

std::string connectFailureCause(int32_t connected) {
    switch (connected) {
        case quorvel::network::kResultNoAddress: return "its name does not resolve";
        case quorvel::network::kResultHandshakeFailed: return "the TLS handshake failed";
        case quorvel::network::kResultOtherError: return "no connection could be made";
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
        default: return "its spool file could not be read";
    }
}

}  // namespace client
