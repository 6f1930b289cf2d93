/*
 * Runs a pipe server on its own thread that keeps a copy of what clients send and replies through
 * a callback, and takes monitor messages apart field by field. A client connects, sends one
 * message, may get one reply and is disconnected; the message list is shared with the test thread
 * under a mutex. The service and tray servers differ just in pipe name and callback. On the
 * decoding side, walkRecord finds where a packed record ends: decodeSpoolDone splits record from
 * extensions there, and readRecord insists that nothing follows.
 */
#include "monitors/common/tests/MonitorTestSupport.h"

#include <fstream>
#include <sstream>

#include "foundation/src/pipe/ServicePipe.h"
#include "foundation/src/stream/ByteStream.h"
#include "monitors/common/MonitorMessages.h"


namespace quorvel::monitors::testing {

namespace ipc = platform::ipc;

PipeStandIn::PipeStandIn(std::u16string pipeName, std::function<Bytes(const Bytes&)> answer)
    : answer_(std::move(answer)) {
    ipc::PipeOptions options;
    options.maxInstances = 1;
    ok_ = ipc::ServerPipe::create(pipeName, options, pipe_) == 0;
    // The thread starts only once the pipe exists. After a failed create, ok() is false and no
    // message is ever recorded.
    if (ok_) thread_ = std::thread([this] { loop(); });
}

PipeStandIn::~PipeStandIn() {
    // The loop ends only when connect fails, so the cancel comes before the join, which would
    // otherwise wait for ever. The close comes last, when no thread uses the pipe.
    pipe_.cancelConnects();
    if (thread_.joinable()) thread_.join();
    pipe_.close();
}

void PipeStandIn::loop() {
    for (;;) {
        const uint32_t rc = pipe_.connect();
        // 535 counts as a connected client just like 0; any other code ends the thread.
        if (rc != 0 && rc != 535) return;
        Bytes message;
        std::vector<uint8_t> buf(1 << 20);
        size_t got = 0;
        uint32_t r;
        // 234 means the buffer took one part of a longer message. A message of 1.5 MiB comes as 1
        // MiB with 234, then the rest with 0, and is recorded as one entry.
        do {
            r = pipe_.read(buf.data(), buf.size(), got);
            if (r == 0 || r == 234) message.insert(message.end(), buf.begin(), buf.begin() + got);
        } while (r == 234);
        if (r == 0) {
            // Recorded before the answer, so that whoever got the answer
            // finds the message here.
            {
                std::lock_guard lock(mu_);
                messages_.push_back(message);
            }
            cv_.notify_all();
            // The callback runs without the lock, so a slow answer does not hold up messages() or
            // waitForMessages().
            const Bytes reply = answer_ ? answer_(message) : Bytes{};
            if (!reply.empty()) (void)pipe_.write(reply.data(), reply.size());
        }
        pipe_.flush();
        pipe_.disconnect();
    }
}

std::vector<Bytes> PipeStandIn::messages() {
    std::lock_guard lock(mu_);
    return messages_;
}

bool PipeStandIn::waitForMessages(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The count runs from the server's start and is tested before waiting, so messages that came
    // earlier count too: to wait for a second one, pass 2. A timeout gives false.
    return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
}

std::unique_ptr<PipeStandIn> startService(const std::string& jobUuid, uint32_t code, size_t cutOffChecks) {
    // The countdown lives in the lambda, hence mutable, and is touched by the server thread alone.
    // With cutOffChecks 2, the third check is the first to be answered.
    return std::make_unique<PipeStandIn>(kServicePipeName, [jobUuid, code, cutOffChecks](const Bytes& m) mutable {
        if (m.size() < 4 || m[0] != MESSAGE_TYPE_PRE_SPOOL_CHECK) return Bytes{};
        if (cutOffChecks > 0) {
            --cutOffChecks;
            return Bytes{};
        }
        ByteStreamWriter w;
        w.writeText(jobUuid).writeU32(code);
        return w.takeBytes();
    });
}

std::unique_ptr<PipeStandIn> startTray(uint32_t session, const std::u16string& address) {
    return std::make_unique<PipeStandIn>(trayPipeName(session), [address](const Bytes& m) {
        if (m.size() != 1 || m[0] != TRAY_REMOTE_CLIENT_ADDRESS) return Bytes{};
        ByteStreamWriter w;
        w.writeU8(TRAY_REMOTE_CLIENT_ADDRESS_REPLY).writeWideText(address);
        return w.takeBytes();
    });
}

// Declared ahead because decodeSpoolDone needs it before its definition below.
RecordSummary walkRecord(const Bytes& record, size_t& length);

SpoolDone decodeSpoolDone(const Bytes& message) {
    ByteStreamReader in(message.data(), message.size());
    SpoolDone d;
    d.type = in.readU32();
    if (d.type == MESSAGE_TYPE_SPOOL_DONE_AFTER_CHECK) {
        if (in.readU32() != 1) throw std::runtime_error("pre-check block");
        d.preCheckText = in.readText();
        d.preCheckCode = in.readU32();
    }
    d.jobId = in.readU32();
    d.tag = in.readText();
    d.userDomain = in.readWideText();
    d.sessionId = in.readU32();
    d.logonLow = in.readU32();
    d.logonHigh = in.readU32();
    d.reserved = in.readText();
    d.spoolFile = in.readWideText();
    d.separator = in.readU8();
    d.address = in.readText();
    const Bytes rest(message.begin() + std::ptrdiff_t(in.position()), message.end());
    // The packed record knows its own end; what follows it are extensions.
    size_t length = rest.size();
    try {
        walkRecord(rest, length);
    } catch (const std::exception&) {
        // A record that cannot be walked to its end is kept whole, and extensions stays empty.
        length = rest.size();
    }
    d.record.assign(rest.begin(), rest.begin() + std::ptrdiff_t(length));
    d.extensions.assign(rest.begin() + std::ptrdiff_t(length), rest.end());
    return d;
}

PreSpoolCheck decodePreSpoolCheck(const Bytes& message) {
    ByteStreamReader in(message.data(), message.size());
    PreSpoolCheck p;
    p.type = in.readU32();
    p.fixed = in.readU32();
    p.printer = in.readWideText();
    p.user = in.readWideText();
    p.domain = in.readWideText();
    p.document = in.readWideText();
    p.machine = in.readWideText();
    p.notifyName = in.readWideText();
    p.sessionId = in.readU32();
    p.logonLow = in.readU32();
    p.logonHigh = in.readU32();
    p.reserved = in.readText();
    p.end = in.readU8();
    // The optional tail takes 20 bytes: a 32-bit job id, the year and seven more 16-bit values,
    // which are skipped. A shorter tail is left unread, so atEnd is false.
    if (in.remaining() >= 20) {
        p.spoolerJobId = in.readU32();
        p.submittedYear = in.readU16();
        for (int i = 0; i < 7; ++i) (void)in.readU16();
    }
    p.atEnd = in.atEnd();
    return p;
}

namespace {

std::u16string packedText(ByteStreamReader& in) {
    const uint32_t n = in.readU32();
    std::u16string s;
    // The length n counts bytes, not characters. With n = 8, four units are read and a closing
    // zero is dropped, leaving three; with n = 5, two units are read and the odd byte is skipped
    // to stay in step.
    for (uint32_t i = 0; i + 1 < n; i += 2) s.push_back(char16_t(in.readU16()));
    if (n % 2) in.readU8();
    if (!s.empty() && s.back() == 0) s.pop_back();
    return s;
}

}  // namespace

// The packed record's fields from the start of `record`; `length` gets the
// bytes they take.
RecordSummary walkRecord(const Bytes& record, size_t& length) {
    ByteStreamReader in(record.data(), record.size());
    RecordSummary r;
    std::u16string printerTexts[11];
    for (auto& t : printerTexts) t = packedText(in);
    r.printerName = printerTexts[1];
    r.portName = printerTexts[3];
    // These four lines pass over 32 + 8 + 4 + 52 = 96 bytes. Unused fields must still be read,
    // since the position of later ones depends on them.
    for (int i = 0; i < 8; ++i) in.readU32();
    for (int i = 0; i < 4; ++i) in.readU16();
    in.readU32();
    for (int i = 0; i < 13; ++i) in.readU32();
    int16_t dm[13];
    for (auto& v : dm) v = int16_t(in.readU16());
    r.copies = dm[5];
    for (int i = 0; i < 64; ++i) in.readU16();
    uint32_t job[10];
    for (auto& v : job) v = in.readU32();
    r.jobId = job[0];
    r.totalPages = job[6];
    for (int i = 0; i < 8; ++i) in.readU16();
    std::u16string jobTexts[10];
    for (auto& t : jobTexts) t = packedText(in);
    r.userName = jobTexts[2];
    r.document = jobTexts[3];
    // Set last, so a walk that throws leaves the caller's length as it was.
    length = in.position();
    return r;
}

RecordSummary readRecord(const Bytes& record) {
    size_t length = 0;
    RecordSummary r = walkRecord(record, length);
    if (length != record.size()) throw std::runtime_error("record longer than its fields");
    r.size = record.size();
    return r;
}

}  // namespace quorvel::monitors::testing
