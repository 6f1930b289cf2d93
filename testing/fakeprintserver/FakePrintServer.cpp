/*
 * Runs a scriptable print server on real sockets inside a test process and keeps a record of the
 * requests it receives. A worker accepts a connection, reads its command, tries a scripted fault
 * first and then the handler registered for that command, and files the record in arrival order.
 * Tests steer the answers through the script, standing answers and one-shot queues, then read the
 * records back or wait for them. mutex_ guards that shared data, while leadMutex_ guards just the
 * role of accepting connections. The job id given out in a print reply links the later spool done
 * message to its queue, and so to the printer named in the answer.
 */
#include "testing/fakeprintserver/FakePrintServer.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/text/Text.h"
#include "trans/src/RsaCrypt.h"

namespace quorvel::testing {

using trans::CQVLCommClass;
using trans::CQVLMessage;
using trans::MessagePtr;
namespace text = platform::text;

namespace {


// Builds a random version 4 UUID. getrandom may deliver fewer bytes than asked or fail when
// interrupted, so the loop goes on until all 16 are filled.
std::string newJobUuid() {
    uint8_t b[16] = {};
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t r = ::getrandom(b + got, sizeof b - got, 0);
        if (r > 0) got += static_cast<size_t>(r);
    }
    // The high four bits of byte 6 carry the version and the top two bits of byte 8 the variant:
    // 0xAB becomes 0x4B in byte 6, and 0xFF becomes 0xBF in byte 8.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    return trans::uuidToText(b);
}

// Replies use index 1, the same index under which the handlers look up the incoming message.
MessagePtr message1() {
    auto m = std::make_unique<CQVLMessage>();
    m->reset(64);
    m->index = 1;
    return m;
}

}  // namespace

// Stores the message on the connection, sends it and ends the connection.
void FakePrintServer::answer(CQVLCommClass& c, MessagePtr m) {
    // Without a session there is nothing to send on; the message is released when its owner m goes
    // out of scope.
    if (!c.sessionConnection) return;
    c.sessionConnection->clearMessages();  // what the request left unread is not echoed back
    // The message must be complete by now: callers write all their fields before handing it over.
    m->finalize();
    c.sessionConnection->storeMessage(m);
    c.sessionConnection->sendMessages(trans::TransLogCallback());
    c.endPrintRequest();
}

// Returns the text as a JSON string with its quotes. Bytes from 0x80 up pass through unchanged, so
// UTF-8 input stays UTF-8. The loop variable is unsigned because a signed char would put those
// bytes below 0x20 and into the control character branch.
std::string jsonQuote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (ch < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", ch);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(ch));
                }
        }
    }
    return out + "\"";
}

// Gives the first field of that name if there are several, or null. The pointer refers into fields
// and must not be kept across a later add.
const FieldValue* RecordedRequest::find(const std::string& name) const {
    for (const auto& [key, value] : fields)
        if (key == name) return &value;
    return nullptr;
}

// A missing field and a field of another type both give an empty string; use find to tell them
// apart.
std::string RecordedRequest::text(const std::string& name) const {
    const FieldValue* v = find(name);
    if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
    return {};
}

// Booleans count as 1 or 0. Text and missing fields both give 0, so a 0 does not prove that the
// field was there.
int64_t RecordedRequest::number(const std::string& name) const {
    const FieldValue* v = find(name);
    if (!v) return 0;
    if (std::holds_alternative<int64_t>(*v)) return std::get<int64_t>(*v);
    if (std::holds_alternative<bool>(*v)) return std::get<bool>(*v) ? 1 : 0;
    return 0;
}

// Fields appear in the order they were added, and a name added twice appears twice. The sequence
// number is not part of the output.
std::string RecordedRequest::toJson() const {
    std::string out = "{\"command\":" + std::to_string(command) + ",\"version\":" + std::to_string(version) +
                      ",\"peer\":" + jsonQuote(peer) + ",\"fields\":{";
    bool first = true;
    for (const auto& [key, value] : fields) {
        if (!first) out += ",";
        first = false;
        out += jsonQuote(key) + ":";
        if (std::holds_alternative<int64_t>(value)) out += std::to_string(std::get<int64_t>(value));
        else if (std::holds_alternative<bool>(value)) out += std::get<bool>(value) ? "true" : "false";
        else out += jsonQuote(std::get<std::string>(value));
    }
    return out + "}}";
}

FakePrintServer::FakePrintServer() : FakePrintServer(Options()) {}

FakePrintServer::FakePrintServer(Options options) : options_(std::move(options)) {
    // Commands 1 and 2 need the server itself, because their answers come from its queues.
    // Commands 4 and 5 just record what they read and end the request.
    handlers_[1] = [this](CQVLCommClass& c, RecordedRequest& r) { handlePrintRequest(*this, c, r); };
    handlers_[2] = [this](CQVLCommClass& c, RecordedRequest& r) { handleSpoolDone(*this, c, r); };
    handlers_[4] = [](CQVLCommClass& c, RecordedRequest& r) { handlePrintStatus(c, r); };
    handlers_[5] = [](CQVLCommClass& c, RecordedRequest& r) { handlePrintResult(c, r); };
    installWorkstationHandlers();
    fileFolder_ = options_.fileFolder;
    if (fileFolder_.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp overwrites the X characters in place, which is why the pattern is a modifiable
        // string.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fakeprintserver.XXXXXX";
        if (::mkdtemp(pattern.data())) {
            fileFolder_ = pattern;
            // Set only for a folder created here, so the destructor does not delete one that the
            // caller supplied.
            ownFolder_ = true;
        }
    }
    // The driver file that installations send unless a test picks another.
    if (!fileFolder_.empty()) {
        // Errors do not throw here. If the folder cannot be made, opening the file below fails and
        // the scripted driver file keeps its earlier value.
        std::error_code ec;
        const std::filesystem::path outgoing = std::filesystem::path(fileFolder_) / "outgoing";
        std::filesystem::create_directories(outgoing, ec);
        const std::string driver = (outgoing / "QVLDRV.INF").string();
        if (FILE* f = std::fopen(driver.c_str(), "wb")) {
            std::fputs("[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Printer\r\n", f);
            std::fclose(f);
            script_.installation.driverFile = driver;
        }
    }
    script_.installation.info.wide1 = u"Quorvel Printer";
    script_.installation.info.text7 = "queue";
    script_.installation.driver.text1 = "Quorvel Generic";
}

FakePrintServer::~FakePrintServer() {
    // The workers must be joined before the folder and the members they use go away.
    stop();
    if (ownFolder_) {
        std::error_code ec;
        std::filesystem::remove_all(fileFolder_, ec);
    }
}

// The callback runs with mutex_ held, so it must not call server methods that take the same lock;
// it would wait for itself forever.
void FakePrintServer::configure(const std::function<void(FakeServerScript&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(script_);
}

// Returns a copy, which later calls to configure do not change.
FakeServerScript FakePrintServer::script() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return script_;
}

namespace {

struct KeyPair {
    std::string publicKey;
    std::string privateKey;
};

// The pair is generated on first use and then shared by all servers in the process, since making a
// key is slow. Initialisation of the static is thread-safe. If key generation fails, both strings
// stay empty.
const KeyPair& keyPair() {
    static const KeyPair pair = [] {
        KeyPair p;
        trans::RsaContext rsa;
        rsa.rsaInit();
        if (rsa.rsaMakeKey()) {
            p.publicKey = rsa.rsaExportPublicKey();
            p.privateKey = rsa.rsaExportPrivateKey();
        }
        return p;
    }();
    return pair;
}

}  // namespace

const std::string& FakePrintServer::publicKey() { return keyPair().publicKey; }
const std::string& FakePrintServer::privateKey() { return keyPair().privateKey; }

bool FakePrintServer::start() {
    if (running_) return true;
    // Started again after a stop: the same port, as a server that restarts.
    const uint16_t port = options_.port != 0 ? options_.port : port_;
    listener_ = std::make_unique<trans::CQVLListener>(options_.address, port, "");
    if (!listener_->listenNow()) {
        listener_.reset();
        return false;
    }
    // Kept after stop(). With options_.port at 0, a server that was bound to port 40123 asks for
    // 40123 again on the next start.
    port_ = listener_->boundPort();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    {
        std::lock_guard<std::mutex> lock(leadMutex_);
        // Left over from an earlier stop(), this flag would make the new workers return at once,
        // so it is cleared before they are created.
        stopRequested_ = false;
        accepting_ = leaderBusy_ = false;
    }
    running_ = true;
    // A configured count of 0 still gives one worker.
    for (size_t i = 0; i < std::max<size_t>(1, options_.workers); ++i) workers_.emplace_back([this] { workerLoop(); });
    return true;
}

// Must not be called from a handler, because it joins the worker that is running that handler.
void FakePrintServer::stop() {
    if (!running_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag and the shutdowns share one critical section with the registration in serve().
        // A connection is therefore either in the list here or finds stopping_ set there, and its
        // worker does not stay blocked on a silent peer.
        stopping_ = true;
        for (int fd : openSockets_) ::shutdown(fd, SHUT_RDWR);
    }
    {
        std::lock_guard<std::mutex> lock(leadMutex_);
        stopRequested_ = true;
    }
    leadCv_.notify_all();
    // The listener is stopped before the joins but destroyed after them, as workers use it until
    // they return.
    listener_->stop();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
    workers_.clear();
    listener_.reset();
    running_ = false;
}

// One worker at a time waits in accept and keeps that role while its
// connections are served quickly, so a sequence of requests runs on one warm
// thread. When the serving worker is held up (a peer that does not send), a
// waiting worker takes over accepting after kTakeOver.
void FakePrintServer::workerLoop() {
    constexpr auto kTakeOver = std::chrono::milliseconds(20);
    for (;;) {
        uint64_t ticket = 0;
        {
            std::unique_lock<std::mutex> lock(leadMutex_);
            for (;;) {
                if (stopRequested_) return;
                // If the serving worker began 25 ms ago, a waiting one may take over accepting; at
                // 15 ms it keeps waiting.
                const bool stuck = leaderBusy_ && std::chrono::steady_clock::now() - leaderBusySince_ > kTakeOver;
                if (!accepting_ && (!leaderBusy_ || stuck)) break;
                // Only stop() notifies this condition. A worker that finishes serving wakes nobody
                // and so usually gets the role back itself, while the others look again every 20
                // ms.
                leadCv_.wait_for(lock, kTakeOver);
            }
            accepting_ = true;
        }
        auto connection = listener_->getRawConnection(false, "", nullptr);
        {
            std::lock_guard<std::mutex> lock(leadMutex_);
            // Accepting ends and serving begins under one lock, so no waiting worker sees the role
            // as free in between.
            accepting_ = false;
            if (stopRequested_) return;
            leaderBusy_ = true;
            leaderBusySince_ = std::chrono::steady_clock::now();
            ticket = ++leaderTicket_;
        }
        if (connection) serve(std::move(connection));
        std::lock_guard<std::mutex> lock(leadMutex_);
        // Another worker may have taken over meanwhile. If this one holds ticket 5 and the other
        // has since drawn 6, the busy mark belongs to the other and must stay.
        if (leaderTicket_ == ticket) leaderBusy_ = false;
    }
}

void FakePrintServer::serve(std::unique_ptr<CQVLCommClass> c) {
    int watch = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (c->sessionConnection) {
            // The duplicate refers to the same socket but has its own descriptor number. stop()
            // can shut the connection down through it even after the connection object has closed
            // its own, without hitting a reused number.
            watch = ::dup(c->sessionConnection->socket());
            if (watch >= 0) {
                openSockets_.push_back(watch);
                if (stopping_) ::shutdown(watch, SHUT_RDWR);
            }
        }
    }
    // A negative result means no command could be obtained; such a connection leaves no record.
    const int command = c->getRequestCommand();
    if (command >= 0) {
        RecordedRequest r;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Numbers are given out before handling starts, so they reflect the order of requests
            // and not the order in which workers finish.
            r.sequence = nextSequence_++;
            // Balanced by the decrement in record(). Each path from here has to reach that call,
            // or requests() would wait out its full time limit.
            ++handling_;
        }
        r.command = static_cast<uint16_t>(command);
        r.version = c->getRequestVersion();
        r.peer = c->getPeerAddress();
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = handlers_.find(command);
            // The handler is copied and runs without the lock. Handlers call server methods that
            // take mutex_ themselves, and setHandler may replace the entry in the meantime.
            if (it != handlers_.end()) handler = it->second;
        }
        // An exception leaving a worker thread would end the whole process, so it becomes an error
        // field in the record.
        try {
            if (playFault(*c, r)) {
                // answered with the scripted fault
            } else if (handler) {
                handler(*c, r);
            } else {
                r.add("unhandled", true);
                c->endPrintRequest();
            }
        } catch (const std::exception& e) {
            r.add("error", std::string(e.what()));
        } catch (...) {
            r.add("error", std::string("unknown exception"));
        }
        record(std::move(r));
    }
    c.reset();
    if (watch >= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Removal and close happen under the lock that stop() holds while it walks the list, so
        // stop() does not shut down a number that has been closed and given to something else.
        openSockets_.erase(std::remove(openSockets_.begin(), openSockets_.end(), watch), openSockets_.end());
        ::close(watch);
    }
}

void FakePrintServer::record(RecordedRequest r) {
    std::function<void(const std::string&)> sink;
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sink = sink_;
        // The line has to be built before the record is moved into the list.
        if (sink) line = r.toJson();
        // Keeps the list sorted by sequence: with 1, 2 and 4 stored, a late 3 goes in before 4.
        auto at = std::upper_bound(requests_.begin(), requests_.end(), r.sequence,
                                   [](uint64_t s, const RecordedRequest& x) { return s < x.sequence; });
        requests_.insert(at, std::move(r));
        --handling_;
    }
    changed_.notify_all();
    // Called without the lock, so the sink may use the server. Several workers can call it at the
    // same time, and lines may arrive out of sequence order.
    if (sink) sink(line);
}

// Sets the standing answer, used when the queue is empty. Answers already queued still go first.
void FakePrintServer::setPrintAnswer(const PrintAnswer& a) {
    std::lock_guard<std::mutex> lock(mutex_);
    printAnswer_ = a;
}
void FakePrintServer::queuePrintAnswer(const PrintAnswer& a) {
    std::lock_guard<std::mutex> lock(mutex_);
    printQueue_.push_back(a);
}
void FakePrintServer::setSpoolDoneAnswer(const SpoolDoneAnswer& a) {
    std::lock_guard<std::mutex> lock(mutex_);
    spoolDoneAnswer_ = a;
}
void FakePrintServer::queueSpoolDoneAnswer(const SpoolDoneAnswer& a) {
    std::lock_guard<std::mutex> lock(mutex_);
    spoolDoneQueue_.push_back(a);
}

// With A and B queued and S standing, successive calls give A, B, S, S.
PrintAnswer FakePrintServer::nextPrintAnswer() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (printQueue_.empty()) return printAnswer_;
    PrintAnswer a = printQueue_.front();
    printQueue_.pop_front();
    return a;
}

namespace {

std::string lowerCase(std::string text) {
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Jobs whose queue is kept for their spool done; older ones are forgotten.
constexpr size_t kJobQueuesKept = 100000;

}  // namespace

// Queue names are matched without regard to case, so a printer set for "Lab" replaces one set for
// "LAB".
void FakePrintServer::setQueuePrinter(const std::string& queue, const SpoolDoneAnswer& printer) {
    std::lock_guard<std::mutex> lock(mutex_);
    queuePrinters_[lowerCase(queue)] = printer;
}

void FakePrintServer::rememberJobQueue(const std::string& job, const std::string& queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first queue remembered for a job stays. Returning here also keeps repeated ids out of
    // jobOrder_, so the map and the order list hold the same jobs.
    if (!jobQueues_.emplace(job, lowerCase(queue)).second) return;
    jobOrder_.push_back(job);
    if (jobOrder_.size() <= kJobQueuesKept) return;
    // The map entry goes first, because its key is read from the front of the list. Adding job
    // 100001 drops the oldest one.
    jobQueues_.erase(jobOrder_.front());
    jobOrder_.pop_front();
}

// Picks the queued or standing answer, then fills in the printer set for the job's queue if the
// answer names none. A queued answer is used up even when the printer replaces most of it.
SpoolDoneAnswer FakePrintServer::nextSpoolDoneAnswer(const std::string& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    SpoolDoneAnswer a = spoolDoneAnswer_;
    if (!spoolDoneQueue_.empty()) {
        a = spoolDoneQueue_.front();
        spoolDoneQueue_.pop_front();
    }
    // An answer with its own address, or one that asks for silence, takes precedence over the
    // queue's printer.
    if (!a.printerAddress.empty() || a.noAnswer) return a;
    const auto queue = jobQueues_.find(job);
    if (queue == jobQueues_.end()) return a;
    const auto printer = queuePrinters_.find(queue->second);
    if (printer == queuePrinters_.end()) return a;
    SpoolDoneAnswer named = printer->second;
    // Only the result code is kept from the scripted answer; the other fields, noAnswer included,
    // come from the queue's printer.
    named.resultCode = a.resultCode;
    return named;
}

// An empty handler removes the entry, after which the command is recorded as unhandled. A call
// already in progress finishes with its own copy.
void FakePrintServer::setHandler(int command, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handler) handlers_[command] = std::move(handler);
    else handlers_.erase(command);
}

std::vector<RecordedRequest> FakePrintServer::requests() const {
    // A client has its answer before the handler records the request: let
    // the requests being handled land first (bounded, for handlers that hold
    // a connection open on purpose).
    std::unique_lock<std::mutex> lock(mutex_);
    // The outcome of the wait is ignored: after two seconds the list is returned as it stands.
    // Called from inside a handler, this waits the full time, because that request is itself still
    // being counted.
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return handling_ == 0; });
    return requests_;
}

// Counts the records now in the list, so after clearRequests() the count starts from zero. Returns
// false if the time runs out first.
bool FakePrintServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool FakePrintServer::waitForCommand(uint16_t command, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return size_t(std::count_if(requests_.begin(), requests_.end(),
                                    [&](const RecordedRequest& r) { return r.command == command; })) >= n;
    });
}

// Sequence numbers go on counting, and a request still being handled is added to the list after
// the clearing.
void FakePrintServer::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

// An empty function turns the sink off. A worker that has already copied the old sink may still
// call it once more.
void FakePrintServer::setRecordSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

void FakePrintServer::handlePrintRequest(FakePrintServer& self, CQVLCommClass& c, RecordedRequest& r) {
    PrintRequestRecord p;
    if (c.parsePrintRequest(p) != 0) {
        r.add("error", std::string("no message 1"));
        c.endPrintRequest();
        return;
    }
    // Answer first: the record is written while the client goes on.
    PrintAnswer a = self.nextPrintAnswer();
    if (a.noAnswer) {
        c.endPrintRequest();
    } else {
        if (a.replyText.empty()) a.replyText = newJobUuid();
        // Must come before the reply: the client may send its spool done at once, and another
        // worker would then look up the job. An unanswered request is not remembered.
        self.rememberJobQueue(a.replyText, p.queueName);
        c.sendPrintRequestReply(PrintRequestReply{a.replyText, a.resultCode});
    }
    // Compared as a signed 16-bit number, so 65535 counts as -1 and adds none of the
    // version-dependent fields. Version 6 records the fields up to osProductType but not
    // requestKind.
    const int16_t v = static_cast<int16_t>(r.version);
    r.fields.reserve(48);
    r.add("userName", text::toUtf8(p.userName, text::substitute));
    r.add("domain", text::toUtf8(p.domain, text::substitute));
    r.add("documentName", text::toUtf8(p.documentName, text::substitute));
    r.add("queueName", p.queueName);
    r.add("clientIdentifier", p.clientIdentifier);
    r.add("driverPackageId", p.driverPackageId);
    r.add("configurationId", p.configurationId);
    r.add("spareText1", p.spareText1);
    r.add("spareText2", p.spareText2);
    r.add("clientMode", int64_t{p.clientMode});
    r.add("osMajor", int64_t{p.osMajor});
    r.add("osMinor", int64_t{p.osMinor});
    r.add("servicePackMajor", int64_t{p.servicePackMajor});
    r.add("servicePackMinor", int64_t{p.servicePackMinor});
    r.add("processorArchitecture", int64_t{p.processorArchitecture});
    r.add("localeName", text::toUtf8(p.localeName, text::substitute));
    if (v >= 2) {
        r.add("jobValue1", int64_t{p.jobValue1});
        r.add("jobValue2", int64_t{p.jobValue2});
        r.add("jobValue3", int64_t{p.jobValue3});
        r.add("jobText", p.jobText);
        r.add("reserved", p.reserved);
    }
    if (v >= 3) r.add("queueModel", text::toUtf8(p.queueModel, text::substitute));
    if (v >= 4) {
        r.add("machineName", text::toUtf8(p.machineName, text::substitute));
        r.add("notifyName", text::toUtf8(p.notifyName, text::substitute));
    }
    if (v >= 6) r.add("osProductType", int64_t{p.osProductType});
    if (v >= 7) r.add("requestKind", int64_t{p.requestKind});
    if (v >= 8) {
        r.add("extraText", p.extraText);
        r.add("flag", p.flag);
        r.add("extraNumber", int64_t{p.extraNumber});
        r.add("extraWideText", text::toUtf8(p.extraWideText, text::substitute));
    }
    // Recorded for every version, with whatever values parsing left in them.
    r.add("extraValue1", int64_t{p.extraValue1});
    r.add("extraValue2", int64_t{p.extraValue2});
    r.add("extraValue3", int64_t{p.extraValue3});
    if (v >= 11) r.add("guestPrintRequested", p.guestPrintRequested);
    if (a.noAnswer) {
        r.add("answered", false);
    } else {
        r.add("resultCode", int64_t{a.resultCode});
        // This is the id actually sent, including a generated one, so a test can match it with the
        // jobReference of a later spool done.
        r.add("replyText", a.replyText);
    }
}

void FakePrintServer::handleSpoolDone(FakePrintServer& self, CQVLCommClass& c, RecordedRequest& r) {
    MessagePtr m = c.sessionConnection ? c.sessionConnection->getMessageIX(1) : nullptr;
    if (!m) {
        r.add("error", std::string("no message 1"));
        c.endPrintRequest();
        return;
    }
    // The reads consume the message in wire order, so their sequence must not change, even where
    // the recorded names would allow it.
    const std::string job = m->readString();
    r.add("jobReference", job);
    r.add("totalPages", int64_t{m->readUInt16()});
    r.add("jobSize", int64_t{m->readUInt32()});
    r.add("paperSize", int64_t{m->readUInt16()});
    r.add("duplex", int64_t{m->readUInt8()});
    r.add("colour", int64_t{m->readUInt8()});
    if (r.version >= 6) {
        // The byte is taken as signed: 0xFF is recorded as -1, not 255.
        r.add("handOverPreference", int64_t{static_cast<int8_t>(m->readUInt8())});
        r.add("copies", int64_t{m->readInt16()});
        r.add("text1", m->readString());
        r.add("text2", m->readString());
    }
    // Fetched only once message 1 has been read, so a request without it does not use up a queued
    // answer.
    SpoolDoneAnswer a = self.nextSpoolDoneAnswer(job);
    if (a.noAnswer) {
        r.add("answered", false);
        c.endPrintRequest();
        return;
    }
    r.add("resultCode", int64_t{a.resultCode});
    MessagePtr reply = message1();
    reply->writeUInt16(a.resultCode);
    // Older clients get the result code alone. From version 6 the printer details follow, in the
    // fixed order of the wire format.
    if (r.version >= 6) {
        reply->writeString(a.printerAddress);
        reply->writeUInt32(a.printerPort);
        reply->writeString(a.lprQueue);
        reply->writeWString(a.snmpCommunity);
        reply->writeUInt32(a.snmpIndex);
        reply->writeUInt32(a.networkPrintProtocol);
        reply->writeUInt32(a.secureMethod);
        reply->writeWString(a.uri);
    }
    answer(c, std::move(reply));
}

// Nothing is sent back; the request is recorded and ended. A missing message 1 shows up as an
// error field.
void FakePrintServer::handlePrintStatus(CQVLCommClass& c, RecordedRequest& r) {
    MessagePtr m = c.sessionConnection ? c.sessionConnection->getMessageIX(1) : nullptr;
    if (m) {
        r.add("status", int64_t{static_cast<int8_t>(m->readUInt8())});
        r.add("jobText", m->readString());
    } else {
        r.add("error", std::string("no message 1"));
    }
    c.endPrintRequest();
}

void FakePrintServer::handlePrintResult(CQVLCommClass& c, RecordedRequest& r) {
    MessagePtr m = c.sessionConnection ? c.sessionConnection->getMessageIX(1) : nullptr;
    if (m) {
        // Here the text comes first and the signed byte last, unlike in the status message.
        r.add("jobText", m->readString());
        r.add("pageCount", int64_t{m->readUInt16()});
        r.add("outcome", int64_t{static_cast<int8_t>(m->readUInt8())});
    } else {
        r.add("error", std::string("no message 1"));
    }
    c.endPrintRequest();
}

// Plays the server's calling side: it opens its own sender to the given host and uses no state of
// a running server, so start() is not needed. The send call's result is returned, and code and
// systemError are passed through to it by reference.
int FakePrintServer::commence(const std::string& host, uint16_t port,
                              const CQVLCommClass::PrintCommenceExArguments& a, int16_t& code,
                              uint32_t& systemError, int command) {
    CQVLCommClass sender(host, port);
    if (command == 3) {
        // Command 3 takes its values one by one, with the queue text converted to UTF-8, whereas
        // the other two calls get the whole argument structure.
        return sender.sendCommand3(host, port, a.printerHost, a.secondUuid, text::toUtf8(a.queueText, text::substitute),
                                   a.jobUuid, a.printerPort, a.userName, a.lprJobNumber, a.documentName, code,
                                   systemError);
    }
    if (command == 65) return sender.sendCommand65(host, port, a, code, systemError);
    // Any command number other than 3 and 65 ends up here.
    return sender.sendPrintCommence(host, port, a, code, systemError);
}

// Sends command 12 for one job through a sender that lives just for this call. The return value
// reports on the call, while the peer's reply is passed back separately through answer.
int FakePrintServer::deleteJob(const std::string& host, uint16_t port, const std::string& jobUuid,
                               const client::CredundancyListEntry& entry, int8_t& answer) {
    CQVLCommClass sender(host, port);
    return sender.sendCommand12(host, port, jobUuid, entry, answer);
}

}  // namespace quorvel::testing
