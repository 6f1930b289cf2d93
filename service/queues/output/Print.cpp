#include "service/queues/output/Print.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "platform/files/FileReadBuffer.h"
#include "platform/WinError.h"
#include "platform/lpr/LprControl.h"
#include "platform/paths/Paths.h"
#include "platform/system/System.h"
#include "platform/text/Text.h"
#include "service/network/TcpClient.h"
#include "service/queues/output/Ipp.h"

namespace client {

namespace net = quorvel::network;

namespace {

constexpr size_t kBufferSize = 10000;
constexpr uint32_t kDefaultChunkSize = 1400;
// What one write to the printer carries at most: whole blocks of the
// caller's size. The blocks are how the data is handed over, not how it goes
// on the wire; large writes keep the cost per byte low.
constexpr size_t kWriteTarget = 1u << 20;
// LPR's data file goes to an lpd that reads it in 10 KiB pieces (LPRng) and
// writes each to its spool file. Writes of its read size keep the two in
// step, as lpr's own 10 KiB writes do; 64 KiB writes took 6% longer and
// 1 MiB writes reach it in bursts between which its reads wait.
constexpr size_t kLprWrite = 10u << 10;
constexpr size_t kMaxIppChunk = 16u << 20;
// An IPP printer program reads the body in small pieces (ippeveprinter:
// 4 KiB through a 32 KiB buffer). Writes of about that size keep each piece
// in the processor's cache between our copy and its own: the data phase took
// 4-10% less time than with 1 MiB writes here.
constexpr size_t kIppWrite = 32u << 10;
// Each chunk costs the printer program a size line to find and read apart
// from the data (and a cut 4 KiB piece): chunks of about 1 MiB, sent in
// kIppWrite pieces, took its data phase over TLS about a tenth less time
// than chunks of one write each.
constexpr size_t kIppChunk = 1u << 20;

void eventLog(int32_t level, const char* function, int32_t line, const std::string& text) {
    try {
        quorvel::logging::logToEventLog(level, "Print", function, line, text);
    } catch (const std::exception&) {
        // A log line that cannot be written is dropped: logging never ends a print.
    }
}

// The spool file: a Windows path below the system root, or a native one.
std::optional<std::filesystem::path> spoolPath(const std::u16string& file) {
    if (auto native = platform::paths::toNative(std::u16string_view(file))) return native;
    std::string narrow;
    if (platform::text::toUtf8(file, narrow, platform::text::report) && !narrow.empty() && narrow[0] == '/')
        return std::filesystem::path(narrow);
    return std::nullopt;
}

// The spool file open for reading from its start: the caller's open file
// (`open`, not -1), or the file at the path, closed on every way out.
class SpoolFile {
public:
    SpoolFile(const std::u16string& file, int open) {
        if (open >= 0) {
            fd_ = ::lseek(open, 0, SEEK_SET) == 0 ? open : -1;
        } else if (const auto path = spoolPath(file)) {
            fd_ = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
            owned_ = fd_ >= 0;
        }
        if (fd_ >= 0) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~SpoolFile() {
        if (owned_) ::close(fd_);
    }
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint64_t size() const {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }

private:
    int fd_ = -1;
    bool owned_ = false;
};

// Whole blocks of the caller's size (the smaller of it and the 10000-byte
// buffer; 0 counts as the buffer) in one write of at most `target`.
size_t writeUnit(uint32_t blockSize, size_t target = kWriteTarget) {
    const size_t block = blockSize == 0 ? kBufferSize : std::min<size_t>(blockSize, kBufferSize);
    return block * std::max<size_t>(1, target / block);
}

// The data of one IPP chunk: whole chunks of the caller's size in about
// kIppChunk bytes (0 counts as 1400).
size_t ippChunkData(uint32_t chunkSize) {
    const size_t chunk = std::min<size_t>(chunkSize == 0 ? kDefaultChunkSize : chunkSize, kMaxIppChunk);
    return chunk * std::max<size_t>(1, kIppChunk / chunk);
}

bool isAborted(const AbortFlag* abort) { return abort && abort->load() == 1; }

// The point after which the job counts as printed: false when it was
// cancelled first.
bool commitJob(const AbortFlag* abort) { return !abort || abort->commit(); }

// Lets the connection's waits see the job's abort flag while a sender runs.
class CancelScope {
public:
    CancelScope(net::TcpClientInterface* client, const AbortFlag* abort) : client_(client) {
        if (client_) client_->setCancelFlag(abort);
    }
    ~CancelScope() {
        if (client_) client_->setCancelFlag(nullptr);
    }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    net::TcpClientInterface* client_;
};

bool writeAll(net::TcpClientInterface& client, const void* data, size_t length) {
    size_t written = 0;
    return client.write(data, length, written) == 0 && written == length;
}

// Texts that go into a request line or a header: no control characters, no
// blanks (the HTTP request line and Host header would break).
bool isHeaderSafe(const std::string& s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}


}  // namespace

// --- progress reports ----------------------------------------------------------------------

struct PrintProgressReporter {
    CPrint::ProgressReport report;
    std::atomic<uint32_t> bytesSent{0};
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::condition_variable wake;

    void add(size_t n) {
        if (report) bytesSent.fetch_add(static_cast<uint32_t>(n));
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            running = false;
        }
        wake.notify_all();
    }
    // False when stopped during the sleep.
    bool sleep(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, d, [this] { return !running.load(); });
        return running.load();
    }
};

namespace {

// Stops the reporter on every way out of a sender.
struct ProgressStopper {
    std::shared_ptr<PrintProgressReporter> progress;
    ~ProgressStopper() {
        if (progress) progress->stop();
    }
};

enum class DataOutcome { sent, writeFailed, aborted, fileEnded };

// writeFile's work through a buffer of this thread's, each piece shown to
// `watch` before it goes out.
int32_t writeWatchedFile(net::TcpClientInterface& client, int fd, size_t length, size_t& written,
                         const CPrint::DataWatch& watch) {
    thread_local platform::files::FileReadBuffer buffer;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    uint8_t* data = buffer.place(at < 0 ? 0 : uint64_t(at), length);
    written = 0;
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::read(fd, data + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return net::kResultOtherError;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == 0) return 0;
    watch(data, got);
    return client.write(data, got, written);
}

// Sends the file from its current position, `limit` bytes or (without one)
// up to its end, in writes of `unit` bytes, each shown to `watch` first when
// there is one. After each write its bytes are reported and the abort flag
// is checked. `writeResult` receives the result of the last write.
DataOutcome sendFileData(net::TcpClientInterface& client, const SpoolFile& file, size_t unit,
                         std::optional<uint64_t> limit, PrintProgressReporter& progress, const AbortFlag* abort,
                         int32_t& writeResult, const CPrint::DataWatch* watch = nullptr) {
    uint64_t left = limit.value_or(UINT64_MAX);
    writeResult = 0;
    while (left > 0) {
        if (isAborted(abort)) return DataOutcome::aborted;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(unit, left));
        size_t written = 0;
        writeResult = watch && *watch ? writeWatchedFile(client, file.fd(), want, written, *watch)
                                      : client.writeFile(file.fd(), want, written);
        progress.add(written);
        if (writeResult != 0) return isAborted(abort) ? DataOutcome::aborted : DataOutcome::writeFailed;
        if (isAborted(abort)) return DataOutcome::aborted;
        if (written < want) return limit ? DataOutcome::fileEnded : DataOutcome::sent;
        left -= written;
    }
    return DataOutcome::sent;
}

}  // namespace

std::shared_ptr<PrintProgressReporter> CPrint::startProgress() {
    auto p = std::make_shared<PrintProgressReporter>();
    p->report = progressReport_;
    if (!p->report) return p;
    const auto first = progressFirst_;
    const auto rest = progressEvery_ > progressFirst_ ? progressEvery_ - progressFirst_ : std::chrono::milliseconds(0);
    try {
        std::thread([p, first, rest] {
            while (p->sleep(first)) {
                p->report(p->bytesSent.load());
                if (!p->sleep(rest)) break;
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the job is sent without progress reports.
    }
    return p;
}

// --- CPrint -----------------------------------------------------------------------------------

CPrint::CPrint(uint32_t sendTimeout, uint32_t lprSendTimeout, uint32_t lprReceiveTimeout, uint32_t closeTimeout)
    : sendTimeout_(sendTimeout),
      lprSendTimeout_(lprSendTimeout),
      lprReceiveTimeout_(lprReceiveTimeout),
      closeTimeout_(closeTimeout) {}

CPrint::~CPrint() = default;

void CPrint::setLogSwitches(bool logError, bool logWarning) {
    logError_ = logError;
    logWarning_ = logWarning;
}

void CPrint::setProgressIntervals(std::chrono::milliseconds first, std::chrono::milliseconds every) {
    progressFirst_ = first;
    progressEvery_ = every;
}

void CPrint::setCompletionCheck(std::function<bool()> check) { completionCheck_ = std::move(check); }

void CPrint::setStartCheck(std::function<bool()> check) { startCheck_ = std::move(check); }

bool CPrint::mayComplete() {
    if (!completionCheck_ || completionCheck_()) return true;
    if (client_) client_->abort();
    return false;
}

bool CPrint::mayStart() {
    if (!startCheck_ || startCheck_()) return true;
    if (client_) client_->abort();
    return false;
}

bool CPrint::commitLastByte(const AbortFlag* abort) {
    if (!commitJob(abort)) return false;
    if (lastByteHook_) lastByteHook_();
    return true;
}

void CPrint::setClient(std::unique_ptr<net::TcpClientInterface> client) { client_ = std::move(client); }

int32_t CPrint::estb_connect(uint32_t secureMethod, const std::string& host, uint16_t port) {
    client_.reset();
    try {
        auto client = std::make_unique<net::TcpClient>(createSecureContext(secureMethod));
        client->setLogCallback([](const std::string& text) { eventLog(1, "client::CPrint::tcpClientLog", 163, text); });
        client_ = std::move(client);
    } catch (const std::exception& e) {
        eventLog(2, "client::CPrint::estb_connect", 163, std::string("Could not create the tcp client: ") + e.what());
        return net::kResultOtherError;
    }
    return client_->connect(host, port);
}

int32_t CPrint::readLprAck() {
    uint8_t byte = 0;
    size_t received = 0;
    if (!client_ || client_->read(&byte, 1, received) != 0 || received == 0) return 0;
    return byte == 0 ? 2 : 1;
}

int32_t CPrint::printRAW(const std::u16string& spoolFile, uint32_t blockSize, const AbortFlag* abort) {
    const int32_t r = sendRaw(spoolFile, blockSize, abort);
    return finish(r, abort);
}

int32_t CPrint::finish(int32_t result, const AbortFlag* abort) {
    // A delete that cut a wait short is an abort, whatever step it hit.
    if (result != kPrintSent && result != kPrintCannotOpenFile && isAborted(abort)) result = kPrintAborted;
    // Nothing of a job stopped by a delete is delivered after it: the bytes
    // still buffered for the printer are dropped with a reset.
    if (result == kPrintAborted && client_) client_->abort();
    return result;
}

int32_t CPrint::sendRaw(const std::u16string& spoolFile, uint32_t blockSize, const AbortFlag* abort) {
    SpoolFile file(spoolFile, sourceFile_);
    if (!file.isOpen()) return kPrintCannotOpenFile;
    if (!client_) return kPrintDataWriteFailed;
    if (!mayStart()) return kPrintCannotOpenFile;
    CancelScope cancel(client_.get(), abort);
    ProgressStopper stopper{startProgress()};
    client_->setTimeout(sendTimeout_, net::kTimeoutWrite);
    client_->setFileSending(net::TcpClientInterface::FileSending::pageCache);
    // Raw bytes have no end mark: the job is whole at the printer with its
    // last byte, which goes only once the job is committed, so a delete
    // that wins leaves the printer without it.
    const uint64_t size = file.size();
    const uint64_t held = size > 0 ? 1 : 0;
    int32_t r = 0;
    auto failed = [&] {
        if (logError_) eventLog(2, "client::CPrint::printRAW", 439, "Failed to send: " + std::to_string(r));
        return kPrintDataWriteFailed;
    };
    switch (sendFileData(*client_, file, writeUnit(blockSize), size - held, *stopper.progress, abort, r)) {
        case DataOutcome::aborted: return kPrintAborted;
        case DataOutcome::writeFailed:
        case DataOutcome::fileEnded: return failed();
        case DataOutcome::sent: break;
    }
    // From here on the job is printed, and a late delete no longer stops it.
    if (!commitLastByte(abort)) return kPrintAborted;
    client_->setCancelFlag(nullptr);
    switch (sendFileData(*client_, file, writeUnit(blockSize), held, *stopper.progress, nullptr, r)) {
        case DataOutcome::aborted:
        case DataOutcome::writeFailed:
        case DataOutcome::fileEnded: return failed();
        case DataOutcome::sent: break;
    }
    stopper.progress->stop();
    if (tookEveryByte("client::CPrint::printRAW") != 0) return kPrintDataWriteFailed;
    // Then the printer's close after the last byte confirms the job; without
    // it (time-out, reset) the job counts as printed, unconfirmed.
    client_->setTimeout(closeTimeout_, net::kTimeoutRead);
    const bool shut = client_->shutdown(1);
    if (!shut && logWarning_)
        eventLog(1, "client::CPrint::printRAW", 459, "Failed to shutdown sending side of tcp client");
    std::vector<uint8_t> buffer(kBufferSize);
    const int32_t drained = net::receiveAndDiscardAll(*client_, buffer.data(), buffer.size());
    if (drained != 0 && logWarning_)
        eventLog(1, "client::CPrint::printRAW", 470, "Failed to receive and discard all: " + std::to_string(drained));
    return shut && drained == 0 ? kPrintSent : kPrintUnconfirmed;
}

int32_t CPrint::tookEveryByte(const char* function) {
    const int32_t r = client_->waitForAcknowledgement(sendTimeout_);
    if (r != 0 && logError_)
        eventLog(2, function, 480,
                 "The printer broke the job off: " + std::to_string(client_->unacknowledged()) +
                     " bytes sent never reached it (" + std::to_string(r) + ")");
    return r;
}

int32_t CPrint::printLPR(const std::u16string& spoolFile, uint32_t /*blockSize*/, const std::string& lprQueueName,
                         const std::string& userName, int32_t lprJobNumber, const std::string& jobName,
                         const AbortFlag* abort) {
    const int32_t r = sendLpr(spoolFile, lprQueueName, userName, lprJobNumber, jobName, abort);
    return finish(r, abort);
}

int32_t CPrint::sendLpr(const std::u16string& spoolFile, const std::string& lprQueueName,
                        const std::string& userName, int32_t lprJobNumber, const std::string& jobName,
                        const AbortFlag* abort) {
    const platform::lpr::ControlFile lpr = platform::lpr::controlFile(
        lprJobNumber, platform::text::toUtf8(platform::system::computerName(), platform::text::substitute), userName,
        jobName);

    SpoolFile file(spoolFile, sourceFile_);
    if (!file.isOpen()) return kPrintCannotOpenFile;
    const uint64_t size = file.size();
    if (!client_) return kPrintCommandWriteFailed;
    CancelScope cancel(client_.get(), abort);
    client_->setFileSending(net::TcpClientInterface::FileSending::buffered);

    client_->setTimeout(lprSendTimeout_, net::kTimeoutWrite);
    client_->setTimeout(lprReceiveTimeout_, net::kTimeoutRead);

    auto acknowledged = [this]() -> int32_t {
        switch (readLprAck()) {
            case 0: return kPrintNoAcknowledgement;
            case 1: return kPrintRefused;
            default: return kPrintSent;
        }
    };
    auto command = [&](const std::string& line) -> int32_t {
        if (!writeAll(*client_, line.data(), line.size())) return kPrintCommandWriteFailed;
        return acknowledged();
    };

    const auto receiveJob = platform::lpr::receiveJobCommand(lprQueueName);
    if (!receiveJob) return kPrintCommandWriteFailed;
    if (int32_t r = command(*receiveJob); r != 0) return r;
    if (int32_t r = command(platform::lpr::controlFileCommand(lpr)); r != 0) return r;
    {
        const std::string withNul = lpr.text + '\0';
        if (!writeAll(*client_, withNul.data(), withNul.size())) return kPrintCommandWriteFailed;
        if (int32_t r = acknowledged(); r != 0) return r;
    }
    if (int32_t r = command(platform::lpr::dataFileCommand(lpr, size)); r != 0) return r;

    // An lpd takes a data file that came whole as the job once the
    // connection ends, with its ending octet or without (LPRng does, and a
    // kill of this process ends the connection): its last byte is held back
    // and goes with that octet, once the job is committed.
    const uint64_t held = size > 0 ? 1 : 0;
    {
        ProgressStopper stopper{startProgress()};
        client_->setTimeout(sendTimeout_, net::kTimeoutAll);
        int32_t r = 0;
        // Exactly the announced bytes: a file that ends early fails the job.
        switch (sendFileData(*client_, file, kLprWrite, size - held, *stopper.progress, abort, r, &dataWatch_)) {
            case DataOutcome::aborted: return kPrintAborted;
            case DataOutcome::writeFailed:
            case DataOutcome::fileEnded: return kPrintDataWriteFailed;
            case DataOutcome::sent: break;
        }
    }
    uint8_t end[2] = {0, 0};  // the held byte, then the ending octet
    if (held && ::pread(file.fd(), end, 1, off_t(size - 1)) != 1) return kPrintDataWriteFailed;
    if (held && dataWatch_) dataWatch_(end, 1);

    client_->setTimeout(lprSendTimeout_, net::kTimeoutWrite);
    client_->setTimeout(lprReceiveTimeout_, net::kTimeoutRead);
    // The bytes that complete the data file make the printer print it.
    if (!mayComplete()) return kPrintCannotOpenFile;
    if (!commitLastByte(abort)) return kPrintAborted;
    if (!writeAll(*client_, held ? end : end + 1, held + 1)) return kPrintCommandWriteFailed;
    // The acknowledgement comes once the printer has read every byte. One
    // that never comes is no refusal: a printer that took every byte
    // (closed, reset, silent past the time-out) may print the job: printed,
    // unconfirmed, so that a release again does not print it twice; one
    // that did not take them all broke it off.
    const bool took = tookEveryByte("client::CPrint::printLPR") == 0;
    switch (readLprAck()) {
        case 0:
            if (!took) return kPrintNoAcknowledgement;
            if (logWarning_)
                eventLog(1, "client::CPrint::printLPR", 405,
                         "The printer took the whole job but did not acknowledge its end");
            client_->shutdown(3);
            return kPrintUnconfirmed;
        case 1: return kPrintRefused;
        default: break;
    }
    client_->shutdown(3);
    return kPrintSent;
}

int32_t CPrint::printIPP(const IppPrintArguments& args, const AbortFlag* abort) {
    return finish(sendIpp(args, abort), abort);
}

int32_t CPrint::sendIpp(const IppPrintArguments& args, const AbortFlag* abort) {
    namespace ipp = quorvel::ipp;
    SpoolFile file(args.spoolFile, sourceFile_);
    if (!file.isOpen()) return kPrintCannotOpenFile;
    const std::string path = getUriPath(args.printerUri);
    if (!client_) return kPrintDataWriteFailed;
    // A host or path with blanks or line breaks would change the request.
    if (!isHeaderSafe(args.printerHost) || !isHeaderSafe(path)) {
        if (logError_)
            eventLog(2, "client::CPrint::printIPP", 560,
                     "Printer host or uri not usable in a request: " +
                         platform::lpr::controlField(args.printerHost + " " + args.printerUri, 300));
        return kPrintDataWriteFailed;
    }
    CancelScope cancel(client_.get(), abort);
    // Neither a printer that stops taking data nor one that never answers may
    // hold the job for longer than the send time-out.
    client_->setTimeout(sendTimeout_, net::kTimeoutWrite | net::kTimeoutRead);

    const std::string head = ipp::makeIppPostHeader(args.printerHost, args.printerPort, path, 0);
    if (!writeAll(*client_, head.data(), head.size())) return kPrintDataWriteFailed;

    std::vector<uint8_t> request;
    try {
        request = ipp::buildPrintJobRequest(args.printerUri, args.userName);
    } catch (const std::length_error&) {
        return kPrintDataWriteFailed;
    }
    std::vector<uint8_t> scratch;
    size_t written = 0;
    if (!ipp::writeChunk(*client_, request.data(), request.size(), scratch, written)) return kPrintDataWriteFailed;

    if (!mayStart()) return kPrintCannotOpenFile;
    // Printer programs read the body in small pieces (ippeveprinter: 4 KiB)
    // and take it from our buffer faster than from the page cache
    // (sendfile), as lpd does: its data phase took a fifth less time here.
    client_->setFileSending(net::TcpClientInterface::FileSending::buffered);
    {
        ProgressStopper stopper{startProgress()};
        // The file as it is now, in chunks of whole blocks; a file that ends
        // early leaves a chunk short, so the job fails.
        const size_t chunkData = ippChunkData(args.chunkSize);
        for (uint64_t left = file.size(); left > 0;) {
            if (isAborted(abort)) return kPrintAborted;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunkData, left));
            const bool sent = ipp::writeFileChunk(*client_, file.fd(), n, written, kIppWrite);
            stopper.progress->add(written);
            if (!sent) return kPrintDataWriteFailed;
            left -= n;
        }
    }
    // The last chunk completes the request: the printer prints it.
    if (!mayComplete()) return kPrintCannotOpenFile;
    if (!commitLastByte(abort)) return kPrintAborted;
    if (!ipp::writeChunk(*client_, nullptr, 0, scratch, written)) return kPrintDataWriteFailed;

    // The answer comes once the printer has read the whole request; only one
    // that says so is a refusal. A printer that took every byte and gave no
    // whole answer (closed, reset, silent past the time-out, garbled) may
    // print it: it counts as printed, unconfirmed, so that a release again
    // does not print it twice; one that did not take them all broke it off.
    const int32_t took = tookEveryByte("client::CPrint::printIPP");
    // A printer that stopped taking them is not waited for again.
    if (took == static_cast<int32_t>(platform::win::WSAETIMEDOUT)) return kPrintDataWriteFailed;
    try {
        const ipp::IppMessage response = ipp::receiveIppResponse(*client_);
        if (response.statusCode > 0x0002) return kPrintRefused;
    } catch (const ipp::HttpStatusError&) {
        return kPrintRefused;
    } catch (const std::exception& e) {
        if (took != 0) return kPrintDataWriteFailed;
        if (logWarning_)
            eventLog(1, "client::CPrint::printIPP", 600,
                     "The printer took the whole request but gave no IPP answer: " + std::string(e.what()));
        client_->shutdown(3);
        return kPrintUnconfirmed;
    }
    client_->shutdown(3);
    return kPrintSent;
}

// --- helpers -----------------------------------------------------------------------------------

std::string getTrustedCaFilePath() {
    const std::u16string installDir = CregistryClient::regReadInstallDir();
    const std::u16string file = installDir + u"trusted.ca";
    if (auto native = platform::paths::toNative(std::u16string_view(file))) return native->string();
    std::string narrow;
    if (platform::text::toUtf8(file, narrow, platform::text::report) && !narrow.empty() && narrow[0] == '/')
        return narrow;
    // Never a file relative to whatever the current folder is.
    return (platform::paths::knownFolder(platform::paths::KnownFolder::Install) / "trusted.ca").string();
}

std::shared_ptr<net::SecureContext> createSecureContext(uint32_t secureMethod) {
    if (secureMethod == 0) return nullptr;
    auto context = std::make_shared<net::SecureContext>(CregistryClient::regReadEnablePeerVerification() ? 0 : 1);
    context->setAllowedProtocols(secureMethod);
    const std::string path = getTrustedCaFilePath();
    try {
        context->loadVerifyFile(path);
    } catch (const std::exception& e) {
        eventLog(2, "createSecureContext", 151,
                 "Could not load trusted ca certificates file (" + path + "): " + e.what());
    }
    return context;
}

std::string getUriPath(const std::string& uri) {
    const size_t scheme = uri.find("://");
    if (scheme == std::string::npos) return {};
    const size_t slash = uri.find('/', scheme + 3);
    if (slash == std::string::npos) return {};
    return uri.substr(slash);
}

}  // namespace client
