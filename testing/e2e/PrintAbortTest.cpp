// A print under way that is deleted, cut by the service's stop, or broken
// off by its printer, with the real programs: quorvelsrv in the console, the
// fake print server, a socat raw sink or a printer of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/eventlog/EventLog.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"
#include "service/core/handover/Handover.h"
#include "testing/Eventually.h"
#include "testing/Files.h"
#include "testing/SmallDisk.h"
#include "testing/TempRoot.h"
#include "testing/service/ServiceTestSupport.h"
#include "testing/e2e/CaptureChain.h"
#include "testing/peers/Peers.h"
#include "trans/src/CQVLCommClass.h"

namespace {

namespace fs = std::filesystem;
namespace peers = quorvel::testing::peers;
using namespace std::chrono_literals;
using quorvel::testing::CaptureChain;
using quorvel::testing::eventually;
using quorvel::testing::RecordedRequest;
using quorvel::testing::peers::listenAsAPrinter;
using quorvel::testing::peers::SlowSink;

std::string eventLog() { return quorvel::testing::eventLogText(); }

// What a printer of the test's own shares with the test: the data it took,
// a hold the test lets go of, and the end of its connection.
class PrinterState {
public:
    void letGo() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Waits until the printer holds.
    bool waitUntilHeld(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return holding_; });
    }
    bool waitForEnd(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return ended_; });
    }
    std::string data() const {
        std::lock_guard lock(mutex_);
        return data_;
    }
    // The printer's side: `change` runs on the data under the lock; hold()
    // holds until let go (two minutes at most); end() tells the end.
    template <typename Change>
    auto withData(Change change) {
        std::lock_guard lock(mutex_);
        return change(data_);
    }
    void hold() {
        std::unique_lock lock(mutex_);
        holding_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 120s, [this] { return !held_; });
    }
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = true;
    bool holding_ = false;
    bool ended_ = false;
    std::string data_;
};

bool receiveAll(int fd, char* to, size_t n) {
    for (size_t got = 0; got < n;) {
        const ssize_t r = ::recv(fd, to + got, n - got, 0);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

bool receiveLine(int fd, std::string& out) {
    out.clear();
    char c = 0;
    while (out.size() < 4096 && receiveAll(fd, &c, 1)) {
        if (c == '\n') return true;
        out += c;
    }
    return false;
}

bool lpdAck(int fd) { return ::send(fd, "", 1, MSG_NOSIGNAL) == 1; }

// The answer to an IPP request: printed (successful-ok).
bool answerIppPrinted(int fd) {
    // Version 1.1, successful-ok, request 1, end of the attributes.
    static const char answer[] =
        "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: 9\r\n\r\n"
        "\x01\x01\x00\x00\x00\x00\x00\x01\x03";
    return ::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL) == ssize_t(sizeof answer - 1);
}

// Serves the one connection that comes to `listener` within a minute, each
// of its receives bounded by a minute.
void serveOneConnection(int listener, const std::function<void(int)>& serve) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const timeval wait{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    serve(fd);
    ::close(fd);
}

// A printer the test holds at a chosen moment: it stops reading after
// `stopAt` bytes, or, having read everything, keeps the connection open,
// until let go. With `ippSilent` it reads one IPP request whole (up to the
// chunked body's end) and closes without an answer; with `ippAnswers` it
// answers that request as printed (successful-ok) and closes.
class HeldPrinter {
public:
    struct Behaviour {
        uint64_t stopAt = UINT64_MAX;
        bool holdClose = false;
        bool ippSilent = false;
        bool ippAnswers = false;
    };
    explicit HeldPrinter(Behaviour behaviour) : behaviour_(behaviour) {
        listener_ = listenAsAPrinter(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~HeldPrinter() {
        state_.letGo();
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    void letGo() { state_.letGo(); }
    // Waits until it holds (stopped reading, or read everything and keeps
    // the connection open).
    bool waitUntilHeld(std::chrono::milliseconds timeout) { return state_.waitUntilHeld(timeout); }
    bool waitForEnd(std::chrono::milliseconds timeout) { return state_.waitForEnd(timeout); }
    std::string received() const { return state_.data(); }
    // No connection came: none taken, none waiting to be.
    bool untouched() const {
        pollfd p{listener_, POLLIN, 0};
        return !accepted_ && ::poll(&p, 1, 0) == 0;
    }

private:
    void run() {
        pollfd p{listener_, POLLIN, 0};
        const auto end = std::chrono::steady_clock::now() + 180s;  // a bound of its own
        while (!stop_ && ::poll(&p, 1, 100) == 0 && std::chrono::steady_clock::now() < end) {
        }
        if (!stop_ && (p.revents & POLLIN)) {
            accepted_ = true;
            serve(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC), end);
        }
        state_.end();
    }
    void serve(int fd, std::chrono::steady_clock::time_point end) {
        if (fd < 0) return;
        std::vector<char> piece(64 * 1024);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            const uint64_t have = state_.withData([](const std::string& d) { return d.size(); });
            if (have >= behaviour_.stopAt && !stopped_) {
                stopped_ = true;
                state_.hold();
            }
            const size_t want = size_t(std::min<uint64_t>(piece.size(), behaviour_.stopAt > have && !stopped_
                                                                               ? behaviour_.stopAt - have
                                                                               : piece.size()));
            const ssize_t n = ::recv(fd, piece.data(), want, 0);
            if (n <= 0) break;
            const bool whole = state_.withData([&](std::string& d) {
                d.append(piece.data(), size_t(n));
                return (behaviour_.ippSilent || behaviour_.ippAnswers) && d.ends_with("\r\n0\r\n\r\n");
            });
            if (whole) break;
        }
        if (behaviour_.ippAnswers) (void)answerIppPrinted(fd);
        if (behaviour_.holdClose) state_.hold();
        ::close(fd);
    }

    Behaviour behaviour_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Set before the connection leaves the listener's backlog.
    std::atomic<bool> accepted_{false};
    bool stopped_ = false;
    PrinterState state_;
    std::thread thread_;
};

// An LPD printer of the test's own: it takes one job whole, acknowledging
// each command and the control file, and, `silentAtEnd`, closes without
// acknowledging the octet that ends the data file (else it acknowledges it
// too). It gives up on its own after a minute.
class OneJobLpd {
public:
    explicit OneJobLpd(bool silentAtEnd) : silentAtEnd_(silentAtEnd) {
        listener_ = listenAsAPrinter(port_);
        thread_ = std::thread([this] {
            serveOneConnection(listener_, [this](int fd) { serve(fd); });
            state_.end();
        });
    }
    ~OneJobLpd() {
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    // The data file, once the connection has ended (empty: none came whole).
    std::string data() {
        state_.waitForEnd(90s);
        return state_.data();
    }

private:
    void serve(int fd) {
        std::string command, content;
        if (!receiveLine(fd, command) || command.empty() || command[0] != '\x02' || !lpdAck(fd)) return;
        while (receiveLine(fd, command) && command.size() > 1 && lpdAck(fd)) {
            const size_t size = std::strtoul(command.c_str() + 1, nullptr, 10);
            content.assign(size + 1, '\0');  // the file and its ending octet
            if (!receiveAll(fd, content.data(), content.size())) return;
            if (command[0] == '\x03') {
                if (!silentAtEnd_) (void)lpdAck(fd);
                state_.withData([&](std::string& d) { d = content.substr(0, size); });
                return;
            }
            if (!lpdAck(fd)) return;
        }
    }

    bool silentAtEnd_;
    int listener_ = -1;
    uint16_t port_ = 0;
    PrinterState state_;
    std::thread thread_;
};

// A printer of the test's own that speaks raw, LPR (acknowledging each
// command and the control file) or IPP, and takes the job's data at about
// `rate` bytes a second through a 4 KiB receive buffer. At `stopAt` bytes of
// the data it stops reading: with `reset` it waits until the sender has
// handed the rest of the job to its socket and then resets the connection
// (as a printer switched off mid-job); else it holds until let go. A job
// it read whole it confirms: raw closes, LPR acknowledges, IPP answers.
class SlowPrinter {
public:
    enum class Protocol { raw, lpr, ipp };
    struct Behaviour {
        Protocol protocol = Protocol::raw;
        uint64_t jobSize = 0;  // raw: the bytes to expect
        uint64_t stopAt = UINT64_MAX;
        bool reset = false;
        size_t rate = 1 << 20;
    };
    explicit SlowPrinter(Behaviour behaviour) : behaviour_(behaviour) {
        listener_ = listenAsAPrinter(port_, 4096);
        thread_ = std::thread([this] {
            serveOneConnection(listener_, [this](int fd) { serve(fd); });
            state_.end();
        });
    }
    ~SlowPrinter() {
        state_.letGo();
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    void letGo() { state_.letGo(); }
    bool waitUntilHeld(std::chrono::milliseconds timeout) { return state_.waitUntilHeld(timeout); }
    // Waits for the connection's end; the job's data taken until then.
    std::string data(std::chrono::milliseconds timeout = 90s) {
        state_.waitForEnd(timeout);
        return state_.data();
    }
    // It reset the connection having the whole job in the sender's socket.
    bool resetWithTheRestSent() const { return restSent_; }

private:
    // The bytes the sender has written that this side has not read: its
    // socket's send queue (/proc/net/tcp) and this side's receive queue.
    static uint64_t sentNotRead(int fd) {
        sockaddr_in self{}, peer{};
        socklen_t a = sizeof self, b = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &a) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0)
            return 0;
        char key[64];
        std::snprintf(key, sizeof key, " %08X:%04X %08X:%04X ", peer.sin_addr.s_addr, ntohs(peer.sin_port),
                      self.sin_addr.s_addr, ntohs(self.sin_port));
        const std::string table = quorvel::testing::readFile("/proc/net/tcp");
        const size_t at = table.find(key);
        if (at == std::string::npos) return 0;
        // After the addresses: the state, then the send queue in hex.
        const size_t queue = table.find(' ', at + std::strlen(key)) + 1;
        int inQueue = 0;
        ::ioctl(fd, FIONREAD, &inQueue);
        return std::strtoull(table.c_str() + queue, nullptr, 16) + uint64_t(std::max(inQueue, 0));
    }
    // `length` bytes of the job's data, then `tail` bytes of the protocol's
    // own; false when it stopped with a reset or the connection ended.
    bool takeData(int fd, uint64_t length, uint64_t tail) {
        std::vector<char> piece(4096);
        for (uint64_t got = 0; got < length;) {
            const uint64_t have = state_.withData([](const std::string& d) { return d.size(); });
            if (have >= behaviour_.stopAt && !stopped_) {
                stopped_ = true;
                if (behaviour_.reset) return resetOnceSent(fd, length - got + tail + closing_);
                state_.hold();
            }
            const uint64_t toStop = behaviour_.stopAt > have && !stopped_ ? behaviour_.stopAt - have : UINT64_MAX;
            const size_t want = size_t(std::min({uint64_t(piece.size()), length - got, toStop}));
            const ssize_t n = ::recv(fd, piece.data(), want, 0);
            if (n <= 0) return false;
            got += uint64_t(n);
            state_.withData([&](std::string& d) { d.append(piece.data(), size_t(n)); });
            std::this_thread::sleep_for(std::chrono::microseconds(uint64_t(n) * 1000000 / behaviour_.rate));
        }
        std::string rest(tail, '\0');
        return receiveAll(fd, rest.data(), tail);
    }
    bool resetOnceSent(int fd, uint64_t rest) {
        restSent_ = eventually([&] { return sentNotRead(fd) >= rest; }, 30s);
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return false;
    }
    bool serveLpr(int fd) {
        std::string command;
        if (!receiveLine(fd, command) || command.empty() || command[0] != '\x02' || !lpdAck(fd)) return false;
        while (receiveLine(fd, command) && command.size() > 1 && lpdAck(fd)) {
            const uint64_t size = std::strtoull(command.c_str() + 1, nullptr, 10);
            if (command[0] == '\x03') return takeData(fd, size, 1) && lpdAck(fd);
            std::string control(size + 1, '\0');
            if (!receiveAll(fd, control.data(), control.size()) || !lpdAck(fd)) return false;
        }
        return false;
    }
    bool serveIpp(int fd) {
        closing_ = 5;  // the empty chunk
        std::string head, text;
        while (!head.ends_with("\r\n\r\n") && head.size() < 8192) {
            char c = 0;
            if (!receiveAll(fd, &c, 1)) return false;
            head += c;
        }
        // The first chunk is the request's attributes, then chunks of data:
        // the last of them is followed by its line end and the empty chunk.
        for (bool attributes = true;; attributes = false) {
            if (!receiveLine(fd, text)) return false;
            const uint64_t size = std::strtoull(text.c_str(), nullptr, 16);
            if (size == 0) break;
            if (attributes) {
                std::string request(size + 2, '\0');
                if (!receiveAll(fd, request.data(), request.size())) return false;
            } else if (!takeData(fd, size, 2)) {
                return false;
            }
        }
        return receiveLine(fd, text) && answerIppPrinted(fd);
    }
    void serve(int fd) {
        switch (behaviour_.protocol) {
            case Protocol::raw:
                if (takeData(fd, behaviour_.jobSize, 0)) {
                    char end = 0;
                    (void)::recv(fd, &end, 1, 0);  // the sender's close
                }
                break;
            case Protocol::lpr: (void)serveLpr(fd); break;
            case Protocol::ipp: (void)serveIpp(fd); break;
        }
    }

    Behaviour behaviour_;
    int listener_ = -1;
    uint16_t port_ = 0;
    bool stopped_ = false;
    uint64_t closing_ = 0;  // what the sender writes after the last data chunk's tail
    std::atomic<bool> restSent_{false};
    PrinterState state_;
    std::thread thread_;
};

// Makes a file immutable (as chattr +i does) for as long as it lives; false
// from made() where the file system or the rights do not allow it.
class ImmutableFile {
public:
    explicit ImmutableFile(const fs::path& file) : file_(file) { made_ = set(true); }
    ~ImmutableFile() {
        if (made_) set(false);
    }
    bool made() const { return made_; }
    void release() {
        if (made_) made_ = !set(false);
    }

private:
    bool set(bool on) {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }
    fs::path file_;
    bool made_ = false;
};

class PrintAbort : public ::testing::Test {
protected:
    void SetUp() override {
        handoff = peers::freeLoopbackPort();
        CaptureChain::Options options;
        options.portLog = false;
        options.settings = {{u"HandoffPort", handoff}};
        for (const auto& setting : moreSettings()) options.settings.push_back(setting);
        chain = std::make_unique<CaptureChain>(options);
        std::string why;
        ASSERT_TRUE(chain->setUp(&why)) << why;
        ASSERT_TRUE(chain->startService(&why)) << why;
        ASSERT_TRUE(eventually([&] { return quorvel::testing::listensOn(chain->service.id(), handoff); }, 30s));
    }

    virtual std::vector<std::pair<std::u16string, uint32_t>> moreSettings() const { return {}; }

    // A held job of these bytes, handed over as another workstation does.
    void holdJob(const std::string& uuid, const std::string& bytes) {
        ASSERT_EQ(chain->handOverJob(handoff, uuid, bytes, -1), 0);
        ASSERT_TRUE(eventually([&] { return fs::exists(heldFile(uuid)); }, 30s)) << chain->serviceLog();
    }
    fs::path heldFile(const std::string& uuid) const { return chain->spoolFolder() / (uuid + ".quorvel.h"); }

    int16_t commence(const std::string& uuid, uint16_t printerPort) { return chain->commenceRaw(uuid, printerPort); }
    int16_t commenceIpp(const std::string& uuid, uint16_t printerPort) {
        return commenceBy(uuid, printerPort, 3,
                          u"ipp://127.0.0.1:" +
                              platform::text::toUtf16(std::to_string(printerPort), platform::text::substitute) +
                              u"/ipp/print");
    }
    int16_t commenceLpr(const std::string& uuid, uint16_t printerPort) {
        return commenceBy(uuid, printerPort, 2, u"raw");
    }
    // PRINT_COMMENCE (command 65) with the protocol and its queue text.
    int16_t commenceBy(const std::string& uuid, uint16_t printerPort, uint32_t protocol, const std::u16string& queue) {
        trans::CQVLCommClass::PrintCommenceExArguments a;
        a.jobUuid = uuid;
        a.secondUuid = "00000000-0000-4000-8000-000000000002";
        a.printerHost = "127.0.0.1";
        a.printerPort = printerPort;
        a.protocol = protocol;
        a.queueText = queue;
        a.lprJobNumber = -1;
        int16_t code = -1;
        uint32_t error = 0;
        const int result = chain->server.commence("127.0.0.1", chain->clientPort, a, code, error, 65);
        return result == 0 ? code : int16_t(-100 - result);
    }
    bool restartService() {
        std::string why;
        if (chain->stopService() != 0) return false;
        return chain->startService(&why);
    }
    int deleteJob(const std::string& uuid) { return chain->deleteHeldJob(uuid); }
    // The outcome of command 5 for the job; -1 when none came.
    int64_t outcomeOf(const std::string& uuid, std::chrono::milliseconds timeout = 60s) const {
        int64_t outcome = -1;
        eventually(
            [&] {
                for (const auto& r : chain->requestsFor(5))
                    if (r.text("jobText") == uuid) outcome = r.number("outcome");
                return outcome != -1;
            },
            timeout);
        return outcome;
    }
    // Every outcome of command 5 the server got for the job, in order.
    std::vector<int64_t> outcomesOf(const std::string& uuid) const {
        std::vector<int64_t> outcomes;
        for (const auto& r : chain->requestsFor(5))
            if (r.text("jobText") == uuid) outcomes.push_back(r.number("outcome"));
        return outcomes;
    }
    std::vector<fs::path> owedMarks() const { return quorvel::testing::owedResultMarks(chain->spoolFolder()); }

    quorvel::testing::TempRoot root;
    std::unique_ptr<CaptureChain> chain;
    uint16_t handoff = 0;
};

// ---- a delete during the transfer -------------------------------------------------------

// Deletes right after the release, and a little later: whichever comes first,
// the answer and the result the server gets agree with what the printer got.
TEST_F(PrintAbort, ADeleteDuringAFastTransferIsAnsweredAsWhatHappened) {
    const std::string bytes = quorvel::testing::documentBytes(3 << 20);
    const std::vector<uint64_t> deleteAfter = {0, 0, 0, 100 << 10, 400 << 10, 1600 << 10};
    int stopped = 0;
    for (size_t i = 0; i < deleteAfter.size(); ++i) {
        SCOPED_TRACE("delete after " + std::to_string(deleteAfter[i]) + " bytes");
        const std::string uuid = "3a0d6c2e-1b4f-4c8a-9e7d-00000000010" + std::to_string(i);
        holdJob(uuid, bytes);
        peers::RawSink sink;
        ASSERT_TRUE(sink.start());
        ASSERT_EQ(commence(uuid, sink.port()), 7);
        if (deleteAfter[i] != 0) (void)sink.waitForBytes(deleteAfter[i], 10s);
        const int answer = deleteJob(uuid);
        // What the server had been told when the delete was answered.
        const int64_t reportedFirst = outcomeOf(uuid, 0ms);
        const int64_t outcome = outcomeOf(uuid);
        // A delete that comes before the worker reaches the printer leaves
        // the printer without a connection at all; one that comes before the
        // worker takes the job up leaves nothing to report either (-1).
        const bool deleted = outcome == 13 || outcome == -1;
        const bool ended = sink.waitForExit(deleted ? 5s : 30s);
        if (!deleted) { ASSERT_TRUE(ended) << "outcome " << outcome << ", answer " << answer; }
        const std::string printed = sink.received();
        if (deleted) {
            ++stopped;
            EXPECT_EQ(answer, 1) << "stopped by the delete: answered as deleted before it printed";
            EXPECT_LT(printed.size(), bytes.size()) << "a job deleted before it printed reached the printer whole";
        } else {
            EXPECT_EQ(outcome, 4);
            EXPECT_TRUE(printed == bytes) << printed.size() << " of " << bytes.size();
            // Too late: answered so, also when the server had the result already.
            EXPECT_EQ(answer, 2) << "reported first: " << reportedFirst;
        }
        EXPECT_TRUE(eventually([&] { return !fs::exists(heldFile(uuid)); }, 10s)) << "the deleted job's file goes";
    }
    EXPECT_GT(stopped, 0) << "no delete reached a transfer under way";
}

// The delete and the sender's commit are one step: whichever moment the
// delete comes at (forced by holding the printer there), its answer says
// what the printer got: 1 only when no whole copy reached it (the server
// then hears outcome 13), 2 once one did (the server hears outcome 4).
TEST_F(PrintAbort, TheDeletesAnswerSaysWhetherAWholeCopyReachedThePrinter) {
    const std::string bytes = quorvel::testing::documentBytes(16 << 20);
    struct Case {
        const char* moment;
        HeldPrinter::Behaviour printer;
        bool afterResult;  // the delete comes after the server heard the result
        bool restart;      // and after a restart of the service
        int answer;
        int outcome;
    };
    const Case cases[] = {
        {"the printer stopped reading midway", {4u << 20, false, false}, false, false, 1, 13},
        {"the printer has every byte and keeps the connection open", {UINT64_MAX, true, false}, false, false, 2, 4},
        {"the print ended and the server heard it", {}, true, false, 2, 4},
        {"the print ended, then the service restarted", {}, true, true, 2, 4},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        const std::string uuid = "3a0d6c2e-1b4f-4c8a-9e7d-00000000040" + std::to_string(n++);
        holdJob(uuid, bytes);
        HeldPrinter printer(c.printer);
        ASSERT_EQ(commence(uuid, printer.port()), 7);
        if (c.afterResult) {
            ASSERT_EQ(outcomeOf(uuid), c.outcome) << chain->serviceLog();
            ASSERT_TRUE(printer.waitForEnd(30s));
            if (c.restart) { ASSERT_TRUE(restartService()) << chain->serviceLog(); }
        } else {
            ASSERT_TRUE(printer.waitUntilHeld(60s));
        }
        EXPECT_EQ(deleteJob(uuid), c.answer) << chain->serviceLog();
        printer.letGo();
        EXPECT_EQ(outcomeOf(uuid), c.outcome) << chain->serviceLog();
        ASSERT_TRUE(printer.waitForEnd(60s));
        if (c.answer == 1) {
            EXPECT_LT(printer.received().size(), bytes.size()) << "answered 1, yet the printer has it whole";
        } else {
            EXPECT_TRUE(printer.received() == bytes) << printer.received().size() << " of " << bytes.size();
        }
        EXPECT_TRUE(eventually([&] { return !fs::exists(heldFile(uuid)); }, 10s)) << "the deleted job's file goes";
        EXPECT_EQ(commence(uuid, printer.port()), 9) << "the deleted job is held again";
    }
}

// A held job whose data cannot be removed (an immutable file here; a
// read-only or failing disk alike) is still deleted for good: the delete is
// kept in the job store, so no restart, clean or by kill -9, takes it in or
// prints it again; the event log says its data could not be removed; once
// the data can go, a start removes it.
TEST_F(PrintAbort, AJobWhoseDataCannotBeRemovedStaysDeletedAcrossRestarts) {
    const std::string uuid = "3a0d6c2e-1b4f-4c8a-9e7d-000000000501";
    const std::string bytes = quorvel::testing::documentBytes(256 << 10);
    holdJob(uuid, bytes);
    ImmutableFile pinned(heldFile(uuid));
    if (!pinned.made()) GTEST_SKIP() << "files cannot be made immutable here";
    const std::string notRemoved = "Job deleted by the print server, but its data could not be removed";
    auto countNotRemoved = [&] {
        size_t count = 0;
        const std::string log = eventLog();
        for (size_t at = log.find(notRemoved); at != std::string::npos; at = log.find(notRemoved, at + 1))
            count += log.find(uuid, at) != std::string::npos;
        return count;
    };

    EXPECT_EQ(deleteJob(uuid), 1) << chain->serviceLog();
    EXPECT_TRUE(eventually([&] { return countNotRemoved() >= 1; }, 10s)) << eventLog();
    EXPECT_TRUE(fs::exists(heldFile(uuid)));
    peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    EXPECT_EQ(commence(uuid, sink.port()), 9);

    // A clean restart, then a kill -9 and a start.
    ASSERT_TRUE(restartService()) << chain->serviceLog();
    EXPECT_EQ(commence(uuid, sink.port()), 9) << chain->serviceLog();
    EXPECT_GE(countNotRemoved(), 2u) << "said again at the start";
    ::kill(chain->service.id(), SIGKILL);
    (void)chain->service.wait(30s);
    std::string why;
    ASSERT_TRUE(chain->startService(&why)) << why;
    EXPECT_EQ(commence(uuid, sink.port()), 9) << chain->serviceLog();
    EXPECT_EQ(deleteJob(uuid), 0) << "deleted already";
    EXPECT_TRUE(chain->requestsFor(4).empty());
    EXPECT_TRUE(chain->requestsFor(5).empty());

    // The data can go now: the next start removes it and forgets the job.
    pinned.release();
    ASSERT_TRUE(restartService()) << chain->serviceLog();
    EXPECT_TRUE(eventually([&] { return !fs::exists(heldFile(uuid)); }, 10s));
    EXPECT_EQ(commence(uuid, sink.port()), 9);
    EXPECT_EQ(chain->stopService(), 0u);
    EXPECT_EQ(sink.received(), "") << "a deleted job was printed";
}

// A delete that can neither remove the job's data (an immutable file) nor
// keep its mark in the job store (a full disk) did not happen: it is
// answered as not deleted, the event log says so and nothing else, and the
// job stays held; once the cause is gone a delete removes it.
TEST_F(PrintAbort, ADeleteThatCannotBeKeptLeavesTheJobHeldAndDeletable) {
    const fs::path jobs = *platform::paths::toNative(client::testing::ServiceTestConfig{}.jobDataDir);
    ASSERT_EQ(chain->stopService(), 0u);
    quorvel::testing::SmallDisk disk(jobs, "512k");
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs here (needs root)";
    std::string why;
    ASSERT_TRUE(chain->startService(&why)) << why;
    const std::string uuid = "3a0d6c2e-1b4f-4c8a-9e7d-000000000511";
    holdJob(uuid, quorvel::testing::documentBytes(64 << 10));
    ImmutableFile pinned(heldFile(uuid));
    if (!pinned.made()) GTEST_SKIP() << "files cannot be made immutable here";
    const fs::path filler = jobs / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'f');
        while (out.write(block.data(), std::streamsize(block.size())) && out.flush()) {
        }
    }

    EXPECT_EQ(deleteJob(uuid), 0) << chain->serviceLog();
    // The job's entry, and the command's own line written after its answer.
    const std::string notDeleted = "Job not deleted: ";
    const std::string answered = "the job stays held, answered as not deleted (" + uuid + ")";
    std::string log;
    EXPECT_TRUE(eventually(
        [&] {
            log = eventLog();
            return log.find(notDeleted) != std::string::npos && log.find(answered) != std::string::npos;
        },
        10s))
        << log;
    EXPECT_NE(log.find("nor the delete written to the job store"), std::string::npos) << log;
    EXPECT_EQ(log.find("Job deleted by the print server"), std::string::npos) << log;
    EXPECT_EQ(log.find("being deleted already"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(heldFile(uuid)));
    // Still held: asked again, the answer is the same, not "being deleted".
    EXPECT_EQ(deleteJob(uuid), 0) << chain->serviceLog();
    EXPECT_EQ(eventLog().find("being deleted already"), std::string::npos) << eventLog();

    // The cause gone, the delete is carried out.
    fs::remove(filler);
    pinned.release();
    EXPECT_EQ(deleteJob(uuid), 1) << chain->serviceLog();
    EXPECT_TRUE(eventually([&] { return !fs::exists(heldFile(uuid)); }, 10s));
    peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    EXPECT_EQ(commence(uuid, sink.port()), 9);
    ASSERT_TRUE(restartService()) << chain->serviceLog();
    EXPECT_EQ(commence(uuid, sink.port()), 9) << "a start took the deleted job in again";
    EXPECT_EQ(chain->stopService(), 0u);
    EXPECT_EQ(sink.received(), "");
}

// ---- print divert ---------------------------------------------------------------------

// A divert (command 54) copies the file of a held job only: not the file
// of a job the server deleted whose data could not be removed, nor a file
// of that name that has no job (left by a crash between a record's removal
// and its file's). Those are answered as a missing job file (command 55,
// result 2) and nothing reaches the divert folder.
TEST_F(PrintAbort, ADivertCopiesOnlyAHeldJobsFile) {
    const fs::path divert = chain->spoolFolder().parent_path() / "divert";
    fs::create_directories(divert / "out");
    fs::create_directories(divert.parent_path() / "divert-temp");
    ASSERT_TRUE(
        regWriteString(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"printDivertTargetDirectory", u"C:\\divert"));
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"TempDir", u"C:\\divert-temp"));
    ASSERT_TRUE(restartService()) << chain->serviceLog();
    ASSERT_TRUE(eventually([&] { return quorvel::testing::listensOn(chain->service.id(), handoff); }, 30s));
    const std::string held = "3a0d6c2e-1b4f-4c8a-9e7d-000000000801";
    const std::string orphan = "3a0d6c2e-1b4f-4c8a-9e7d-000000000802";
    const std::string deleted = "3a0d6c2e-1b4f-4c8a-9e7d-000000000803";
    holdJob(held, "held data");
    quorvel::testing::writeFile(heldFile(orphan), "data without a job");
    holdJob(deleted, "deleted data");
    ImmutableFile pinned(heldFile(deleted));
    if (pinned.made()) {
        EXPECT_EQ(deleteJob(deleted), 1) << chain->serviceLog();
        EXPECT_TRUE(fs::exists(heldFile(deleted)));
    }
    struct Case {
        const std::string& uuid;
        int result;
        const char* copied;
    };
    const Case cases[] = {{held, 1, "HEADERheld data"}, {orphan, 2, nullptr}, {deleted, 2, nullptr}};
    for (const Case& c : cases) {
        if (&c.uuid == &deleted && !pinned.made()) continue;  // files cannot be made immutable here
        SCOPED_TRACE(c.uuid);
        const size_t before = chain->requestsFor(55).size();
        const std::string data = "HEADER";
        ASSERT_EQ(chain->server.jobData("127.0.0.1", chain->clientPort, c.uuid, 2, u"out",
                                        platform::text::toUtf16(c.uuid + ".prn", platform::text::substitute), u"",
                                        "127.0.0.1", chain->server.port(), {data.begin(), data.end()}),
                  0);
        ASSERT_TRUE(chain->waitForCommand(55, before + 1)) << chain->serviceLog();
        const auto answer = chain->requestsFor(55).back();
        EXPECT_EQ(answer.text("text"), c.uuid);
        EXPECT_EQ(answer.number("value"), c.result);
        const fs::path target = divert / "out" / (c.uuid + ".prn");
        if (c.copied) {
            EXPECT_EQ(quorvel::testing::readFile(target), c.copied);
        } else {
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

// ---- what an IPP printer took -----------------------------------------------------------

// An IPP printer that took the whole request and closed without an answer
// may print it: the server hears it printed (outcome 4, not "refused"), so a
// release again does not print it twice; the event log says it is
// unconfirmed, and a delete after it is answered as too late.
TEST_F(PrintAbort, AnIppPrinterThatTookTheWholeJobWithoutAnswerIsNotReportedRefused) {
    const std::string uuid = "3a0d6c2e-1b4f-4c8a-9e7d-000000000601";
    const std::string bytes = quorvel::testing::documentBytes(512 << 10);
    holdJob(uuid, bytes);
    HeldPrinter printer({UINT64_MAX, false, true});
    ASSERT_EQ(commenceIpp(uuid, printer.port()), 7);
    ASSERT_TRUE(printer.waitForEnd(60s));
    EXPECT_NE(printer.received().find(bytes.substr(0, 1400)), std::string::npos) << "the request carried the job";
    EXPECT_EQ(outcomeOf(uuid), 4) << chain->serviceLog();
    EXPECT_TRUE(eventually([&] { return eventLog().find("Job printed, unconfirmed") != std::string::npos; }, 10s))
        << eventLog();
    EXPECT_EQ(deleteJob(uuid), 2) << chain->serviceLog();
}

// The same for an LPD printer that took the whole data file, its ending
// octet too, and closed without acknowledging it: printed, unconfirmed
// (outcome 4, not "transfer broke off"), so a release again does not print
// it twice; a delete after it is answered as too late.
TEST_F(PrintAbort, AnLpdPrinterThatTookTheWholeJobWithoutTheLastAcknowledgementIsNotReportedFailed) {
    const std::string uuid = "3a0d6c2e-1b4f-4c8a-9e7d-000000000602";
    const std::string bytes = quorvel::testing::documentBytes(512 << 10);
    holdJob(uuid, bytes);
    OneJobLpd printer(true);
    ASSERT_EQ(commenceLpr(uuid, printer.port()), 7);
    EXPECT_TRUE(printer.data() == bytes) << "the printer got the job whole";
    EXPECT_EQ(outcomeOf(uuid), 4) << chain->serviceLog();
    EXPECT_TRUE(eventually([&] { return eventLog().find("Job printed, unconfirmed") != std::string::npos; }, 10s))
        << eventLog();
    EXPECT_EQ(deleteJob(uuid), 2) << chain->serviceLog();
}

// ---- a kill right after the printer confirmed the job -----------------------------------

// The printer confirmed the whole job (raw: it closed after the last byte;
// LPR: it acknowledged the data file's end; IPP: it answered), and the
// service is killed right after, as it tells the server (a crash point at
// the send of command 5): the print is kept all the same. The next start
// tells the server it printed (outcome 4; outcome 13 would have it released
// again and printed twice) and a delete is answered as too late (2).
TEST_F(PrintAbort, AKillRightAfterThePrinterConfirmedTheJobLosesNothing) {
    const std::string bytes = quorvel::testing::documentBytes(256 << 10);
    enum class Printer { raw, lpr, ipp };
    const struct Case {
        const char* name;
        Printer printer;
    } cases[] = {{"raw", Printer::raw}, {"LPR", Printer::lpr}, {"IPP", Printer::ipp}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uuid = "3a0d6c2e-1b4f-4c8a-9e7d-00000000070" + std::to_string(n);
        const fs::path steps = root.path() / ("steps-" + std::to_string(n++));
        ASSERT_EQ(chain->stopService(), 0u);
        chain->setServiceEnvironment(
            {"QUORVEL_CRASH_STEPS=" + steps.string(), "QUORVEL_CRASH_POINT=quorvelsrv:@send:command 5#1"});
        std::string why;
        ASSERT_TRUE(chain->startService(&why)) << why;
        ASSERT_TRUE(eventually([&] { return quorvel::testing::listensOn(chain->service.id(), handoff); }, 30s));
        holdJob(uuid, bytes);
        peers::RawSink raw;
        std::optional<OneJobLpd> lpd;
        std::optional<HeldPrinter> ipp;
        std::function<bool()> printedWhole;
        switch (c.printer) {
            case Printer::raw:
                ASSERT_TRUE(raw.start());
                ASSERT_EQ(commence(uuid, raw.port()), 7);
                printedWhole = [&] { return raw.waitForExit(30s) && raw.received() == bytes; };
                break;
            case Printer::lpr:
                lpd.emplace(false);
                ASSERT_EQ(commenceLpr(uuid, lpd->port()), 7);
                printedWhole = [&] { return lpd->data() == bytes; };
                break;
            case Printer::ipp:
                ipp.emplace(HeldPrinter::Behaviour{UINT64_MAX, false, false, true});
                ASSERT_EQ(commenceIpp(uuid, ipp->port()), 7);
                printedWhole = [&] {
                    return ipp->waitForEnd(30s) && ipp->received().find(bytes.substr(0, 1400)) != std::string::npos &&
                           ipp->received().ends_with("\r\n0\r\n\r\n");
                };
                break;
        }
        ASSERT_TRUE(eventually([&] { return !chain->service.running(); }, 60s)) << chain->serviceLog();
        ASSERT_NE(quorvel::testing::readFile(steps).find("command 5\tkilled"), std::string::npos)
            << quorvel::testing::readFile(steps);
        EXPECT_TRUE(printedWhole()) << "the printer has the job whole";
        EXPECT_TRUE(outcomesOf(uuid).empty());
        ASSERT_TRUE(chain->startService(&why)) << why;
        EXPECT_TRUE(eventually([&] { return !outcomesOf(uuid).empty(); }, 30s)) << chain->serviceLog();
        EXPECT_EQ(outcomesOf(uuid), (std::vector<int64_t>{4})) << "the server hears it printed, and only that";
        EXPECT_EQ(deleteJob(uuid), 2) << chain->serviceLog();
        EXPECT_TRUE(eventually([&] { return owedMarks().empty(); }, 10s));
    }
}

// ---- a crash once the last byte may have gone --------------------------------------------

// The printer has every byte and has not answered yet (raw: it read to the
// end and keeps the connection open; IPP: it read the whole request and
// gives no answer), and the service is killed: the printer may print it,
// so the next start tells the server it printed, unconfirmed (outcome 4,
// never 13, which would have it released again and printed twice), the
// event log says so, and a delete is answered as too late (2).
TEST_F(PrintAbort, AKillOnceThePrinterHasEveryByteBeforeItAnsweredTellsTheServerItPrinted) {
    const std::string bytes = quorvel::testing::documentBytes(300000);
    const struct Case {
        const char* name;
        bool ipp;
    } cases[] = {{"raw", false}, {"IPP", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uuid = "3a0d6c2e-1b4f-4c8a-9e7d-00000000090" + std::to_string(n++);
        holdJob(uuid, bytes);
        HeldPrinter printer({UINT64_MAX, true, c.ipp});
        ASSERT_EQ(c.ipp ? commenceIpp(uuid, printer.port()) : commence(uuid, printer.port()), 7);
        ASSERT_TRUE(printer.waitUntilHeld(60s)) << chain->serviceLog();
        if (c.ipp) {
            EXPECT_NE(printer.received().find(bytes.substr(bytes.size() - 1400)), std::string::npos);
        } else {
            EXPECT_TRUE(printer.received() == bytes) << printer.received().size() << " of " << bytes.size();
        }
        ::kill(chain->service.id(), SIGKILL);
        (void)chain->service.wait(30s);
        printer.letGo();
        EXPECT_EQ(outcomeOf(uuid, 0ms), -1) << "told before the printer answered";
        std::string why;
        ASSERT_TRUE(chain->startService(&why)) << why;
        ASSERT_TRUE(eventually([&] { return quorvel::testing::listensOn(chain->service.id(), handoff); }, 30s));
        EXPECT_EQ(outcomeOf(uuid), 4) << chain->serviceLog();
        EXPECT_TRUE(eventually(
            [&] {
                return eventLog().find("The print of job " + uuid) != std::string::npos &&
                       eventLog().find("told now that it printed, unconfirmed") != std::string::npos;
            },
            10s))
            << eventLog();
        EXPECT_EQ(deleteJob(uuid), 2) << chain->serviceLog();
        EXPECT_TRUE(eventually([&] { return owedMarks().empty(); }, 10s));
    }
}

// A power cut of the service at each durable step of a print's result, the
// raw printer taking the job whole and closing when it can: the server is
// told what the printer got. Printed whole: the server hears it printed
// (outcome 4), never anything else; not whole (the cut came before the
// last byte): never "printed", and a release again prints it whole once.
TEST_F(PrintAbort, APowerCutAtAPrintsResultTellsTheServerWhatThePrinterGot) {
    const std::string bytes = quorvel::testing::documentBytes(300000);
    // The mark's fill before the first byte, its rewrite (before the last
    // byte; before that, once the printer closed), command 5, the mark paid.
    const char* const points[] = {"@sync:print-result#1", "@sync:print-result#2", "@send:command 5#1",
                                  "@remove:print-result#1"};
    int n = 0;
    for (const char* point : points) {
        SCOPED_TRACE(point);
        const std::string uuid = "3a0d6c2e-1b4f-4c8a-9e7d-00000000091" + std::to_string(n);
        const fs::path steps = root.path() / ("power-steps-" + std::to_string(n++));
        // The spares are made afresh by the start (no sync of theirs is
        // counted), so the first synced mark is this print's.
        ASSERT_EQ(chain->stopService(), 0u);
        ASSERT_TRUE(owedMarks().empty());
        for (const auto& e : fs::directory_iterator(chain->spoolFolder()))
            if (e.path().filename().string().ends_with(".print-result")) fs::remove(e.path());
        chain->setServiceEnvironment({"QUORVEL_CRASH_STEPS=" + steps.string(),
                                      std::string("QUORVEL_CRASH_POINT=quorvelsrv:") + point,
                                      "QUORVEL_CRASH_MODE=power"});
        std::string why;
        ASSERT_TRUE(chain->startService(&why)) << why;
        ASSERT_TRUE(eventually([&] { return quorvel::testing::listensOn(chain->service.id(), handoff); }, 30s));
        holdJob(uuid, bytes);
        std::string got;
        {
            HeldPrinter printer({});
            ASSERT_EQ(commence(uuid, printer.port()), 7);
            ASSERT_TRUE(eventually([&] { return !chain->service.running(); }, 60s)) << chain->serviceLog();
            // A cut before the connect leaves the printer without one.
            ASSERT_TRUE(printer.untouched() || printer.waitForEnd(60s));
            got = printer.received();
        }
        ASSERT_NE(quorvel::testing::readFile(steps).find("\tkilled"), std::string::npos)
            << quorvel::testing::readFile(steps);
        ASSERT_TRUE(chain->startService(&why)) << why;
        ASSERT_TRUE(eventually([&] { return !chain->startSettled().empty(); }, 60s)) << chain->serviceLog();
        const std::vector<int64_t> results = outcomesOf(uuid);
        const bool whole = got == bytes;
        std::printf("[ cut ] %s: the printer has %zu of %zu bytes, the server was told %zu result(s)%s\n", point,
                    got.size(), bytes.size(), results.size(),
                    results.empty() ? "" : (", last " + std::to_string(results.back())).c_str());
        if (whole) {
            EXPECT_EQ(std::count(results.begin(), results.end(), 4), int64_t(results.size())) << "told otherwise";
            EXPECT_FALSE(results.empty()) << "printed whole, the server never told";
            EXPECT_EQ(deleteJob(uuid), 2) << chain->serviceLog();
        } else {
            EXPECT_EQ(std::count(results.begin(), results.end(), 4), 0)
                << "told printed, the printer has " << got.size() << " of " << bytes.size();
            peers::RawSink sink;
            ASSERT_TRUE(sink.start());
            const size_t before = chain->requestsFor(5).size();
            ASSERT_EQ(commence(uuid, sink.port()), 7) << chain->serviceLog();
            ASSERT_TRUE(chain->waitForCommand(5, before + 1, 60s));
            EXPECT_EQ(chain->requestsFor(5).back().number("outcome"), 4);
            ASSERT_TRUE(sink.waitForExit(60s));
            EXPECT_TRUE(sink.received() == bytes) << sink.received().size() << " of " << bytes.size();
        }
        EXPECT_TRUE(eventually([&] { return owedMarks().empty(); }, 10s));
    }
}

// The same against LPRng's lpd, which prints a data file that came whole
// once the connection ends, with or without its ending octet: the service
// is cut before the mark of the last byte is on disk (a power cut at its
// sync), or after the printer confirmed the job (a kill). The
// server is told what lpd got: printed exactly when lpd printed it, and a
// job lpd did not print is released again and printed once.
TEST_F(PrintAbort, ACutAtAnLprPrintsResultTellsTheServerWhatLpdGot) {
    peers::LpdServer lpd;
    if (!lpd.start()) GTEST_SKIP() << lpd.reason();
    const std::string bytes = quorvel::testing::documentBytes(300000);
    const fs::path lpdSpool = lpd.dir() / "spool" / "raw";
    const struct Case {
        const char* point;
        bool power;
    } cases[] = {{"@sync:print-result#2", true}, {"@send:command 5#1", false}};
    int n = 0;
    size_t printed = 0;  // jobs lpd printed so far
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        const std::string uuid = "3a0d6c2e-1b4f-4c8a-9e7d-00000000092" + std::to_string(n);
        const fs::path steps = root.path() / ("lpr-steps-" + std::to_string(n++));
        ASSERT_EQ(chain->stopService(), 0u);
        for (const auto& e : fs::directory_iterator(chain->spoolFolder()))
            if (e.path().filename().string().ends_with(".print-result")) fs::remove(e.path());
        std::vector<std::string> env = {"QUORVEL_CRASH_STEPS=" + steps.string(),
                                        std::string("QUORVEL_CRASH_POINT=quorvelsrv:") + c.point};
        if (c.power) env.push_back("QUORVEL_CRASH_MODE=power");
        chain->setServiceEnvironment(env);
        std::string why;
        ASSERT_TRUE(chain->startService(&why)) << why;
        ASSERT_TRUE(eventually([&] { return quorvel::testing::listensOn(chain->service.id(), handoff); }, 30s));
        holdJob(uuid, bytes);
        ASSERT_EQ(commenceLpr(uuid, lpd.port()), 7);
        ASSERT_TRUE(eventually([&] { return !chain->service.running(); }, 60s)) << chain->serviceLog();
        ASSERT_NE(quorvel::testing::readFile(steps).find("\tkilled"), std::string::npos)
            << quorvel::testing::readFile(steps);
        // lpd decides on the job at the connection's end: taken in, its hold
        // file stays in the spool folder.
        ASSERT_TRUE(eventually([&] { return !lpd.connectionOpen(); }, 60s));
        size_t held = 0;
        for (const auto& e : fs::directory_iterator(lpdSpool)) held += e.path().filename().string().starts_with("hf");
        const bool whole = held > printed;
        if (whole) {
            const auto jobs = lpd.waitForJobs(printed + 1, 60s);
            ASSERT_EQ(jobs.size(), printed + 1);
            EXPECT_TRUE(jobs.back().data == bytes);
            ++printed;
        }
        ASSERT_TRUE(chain->startService(&why)) << why;
        ASSERT_TRUE(eventually([&] { return !chain->startSettled().empty(); }, 60s)) << chain->serviceLog();
        const std::vector<int64_t> results = outcomesOf(uuid);
        std::printf("[ cut ] %s: lpd %s the job, the server was told %zu result(s)%s\n", c.point,
                    whole ? "printed" : "did not print", results.size(),
                    results.empty() ? "" : (", last " + std::to_string(results.back())).c_str());
        if (whole) {
            EXPECT_FALSE(results.empty()) << "printed, the server never told";
            EXPECT_EQ(std::count(results.begin(), results.end(), 4), int64_t(results.size())) << "told otherwise";
            EXPECT_EQ(deleteJob(uuid), 2) << chain->serviceLog();
        } else {
            EXPECT_EQ(std::count(results.begin(), results.end(), 4), 0) << "told printed, lpd did not print it";
            const size_t before = chain->requestsFor(5).size();
            ASSERT_EQ(commenceLpr(uuid, lpd.port()), 7) << chain->serviceLog();
            ASSERT_TRUE(chain->waitForCommand(5, before + 1, 60s));
            EXPECT_EQ(chain->requestsFor(5).back().number("outcome"), 4);
            const auto jobs = lpd.waitForJobs(printed + 1, 60s);
            ASSERT_EQ(jobs.size(), printed + 1);
            EXPECT_TRUE(jobs.back().data == bytes);
            ++printed;
        }
        EXPECT_TRUE(eventually([&] { return owedMarks().empty(); }, 10s));
    }
    EXPECT_EQ(lpd.waitForJobs(printed + 1, 0ms).size(), printed) << "a job printed twice";
}

// A printer that takes 2 MB/s: what reaches it after the delete was answered
// is what its own small buffer held, not the sender's buffered megabytes.
TEST_F(PrintAbort, NothingBufferedReachesTheSlowPrinterAfterTheDeleteIsAnswered) {
    const std::string bytes = quorvel::testing::documentBytes(20 << 20);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string uuid = "3a0d6c2e-1b4f-4c8a-9e7d-00000000020" + std::to_string(round);
        holdJob(uuid, bytes);
        SlowSink sink(2 << 20);
        ASSERT_EQ(commence(uuid, sink.port()), 7);
        ASSERT_TRUE(eventually([&] { return sink.received() >= (2u << 20); }, 30s));
        ASSERT_EQ(deleteJob(uuid), 1);
        const uint64_t atAnswer = sink.received();
        EXPECT_EQ(outcomeOf(uuid), 13);
        ASSERT_TRUE(eventually([&] { return sink.ended(); }, 30s)) << "the connection ends";
        const uint64_t after = sink.received() - atAnswer;
        std::printf("[ deleted ] %llu bytes reached the printer after the answer\n", (unsigned long long)after);
        EXPECT_LT(after, 512u << 10) << "bytes that reached the printer after the delete was answered";
        EXPECT_LT(sink.received(), bytes.size());
    }
}

// ---- the service's stop during a print ------------------------------------------------

// A stop during a long print ends it: the server is told it did not print,
// the job stays held and can be released again.
TEST_F(PrintAbort, AStopDuringAPrintTellsTheServerItDidNotPrint) {
    const std::string uuid = "3a0d6c2e-1b4f-4c8a-9e7d-000000000301";
    const std::string bytes = quorvel::testing::documentBytes(135u << 20);
    holdJob(uuid, bytes);
    {
        SlowSink sink(2 << 20);
        ASSERT_EQ(commence(uuid, sink.port()), 7);
        ASSERT_TRUE(eventually([&] { return sink.received() >= (1u << 20); }, 30s));
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(chain->stopService(), 0u) << chain->serviceLog();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 60s) << "within the unit's stop time-out";
        EXPECT_EQ(outcomeOf(uuid, 1s), 13) << chain->serviceLog();
        EXPECT_TRUE(eventually([&] { return sink.ended(); }, 10s));
        EXPECT_LT(sink.received(), bytes.size());
    }
    EXPECT_NE(eventLog().find("The service's stop cut the print of job " + uuid), std::string::npos) << eventLog();
    EXPECT_NE(eventLog().find("The server was told it did not print (command 5, outcome 13)."), std::string::npos);
    EXPECT_TRUE(owedMarks().empty());
    EXPECT_TRUE(fs::exists(heldFile(uuid))) << "the job stays held";

    // Released again after the start, it prints whole.
    std::string why;
    ASSERT_TRUE(chain->startService(&why)) << why;
    peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    const size_t results = chain->requestsFor(5).size();
    ASSERT_EQ(commence(uuid, sink.port()), 7) << chain->serviceLog();
    ASSERT_TRUE(chain->waitForCommand(5, results + 1, 120s));
    EXPECT_EQ(chain->requestsFor(5).back().number("outcome"), 4);
    ASSERT_TRUE(sink.waitForExit(60s));
    EXPECT_EQ(fs::file_size(sink.outputFile()), bytes.size());
}

// A stop that cuts the worker off before it could report (the stop time-out
// passed: the service manager's SIGKILL): the result goes out at the next start.
TEST_F(PrintAbort, AResultAStopCutOffIsSentAtTheNextStart) {
    const std::string uuid = "3a0d6c2e-1b4f-4c8a-9e7d-000000000302";
    holdJob(uuid, quorvel::testing::documentBytes(20 << 20));
    {
        SlowSink sink(2 << 20);
        ASSERT_EQ(commence(uuid, sink.port()), 7);
        ASSERT_TRUE(eventually([&] { return sink.received() >= (1u << 20); }, 30s));
        ::kill(chain->service.id(), SIGKILL);
        (void)chain->service.wait(30s);
    }
    EXPECT_EQ(outcomeOf(uuid, 500ms), -1);
    EXPECT_EQ(owedMarks().size(), 1u);
    std::string why;
    ASSERT_TRUE(chain->startService(&why)) << why;
    EXPECT_EQ(outcomeOf(uuid), 13) << chain->serviceLog();
    EXPECT_TRUE(eventually([&] { return owedMarks().empty(); }, 10s));
    // The entry follows the mark's removal.
    EXPECT_TRUE(eventually(
        [&] {
            return eventLog().find("The print of job " + uuid +
                                   " was cut short by the service's stop; the server was told now that it did not "
                                   "print") != std::string::npos;
        },
        10s))
        << eventLog();
    EXPECT_TRUE(fs::exists(heldFile(uuid))) << "the job stays held";
}

// ---- a printer that breaks the job off ----------------------------------------------------

// A printer's confirmation is waited for briefly (raw: its close; LPR: the
// last acknowledgement), so that a result told before the printer took
// every byte shows at once.
class PrinterBreaksOff : public PrintAbort {
protected:
    std::vector<std::pair<std::u16string, uint32_t>> moreSettings() const override {
        return {{u"PrintCloseSocketTimeout", 1}, {u"PrintLPRProtocolReceiveTimeout", 2}};
    }
    int16_t commenceTo(SlowPrinter::Protocol protocol, const std::string& uuid, uint16_t port) {
        switch (protocol) {
            case SlowPrinter::Protocol::raw: return commence(uuid, port);
            case SlowPrinter::Protocol::lpr: return commenceLpr(uuid, port);
            case SlowPrinter::Protocol::ipp: return commenceIpp(uuid, port);
        }
        return -1;
    }
    static constexpr struct {
        const char* name;
        SlowPrinter::Protocol protocol;
    } kProtocols[] = {{"raw", SlowPrinter::Protocol::raw},
                      {"LPR", SlowPrinter::Protocol::lpr},
                      {"IPP", SlowPrinter::Protocol::ipp}};
    // Fits one IPP chunk, and the sender's socket once the printer stops.
    const std::string bytes = quorvel::testing::documentBytes(900 << 10);
};

// A printer that takes part of the job and resets (switched off mid-job),
// the rest of the job written into the sender's socket already: the job did
// not print (outcome 5, the transfer broke off) and stays held; released
// again to a printer that takes it, it prints whole.
TEST_F(PrinterBreaksOff, AJobThePrinterTookOnlyPartOfIsNotPrintedAndStaysHeld) {
    int n = 0;
    for (const auto& p : kProtocols) {
        SCOPED_TRACE(p.name);
        const std::string uuid = "3a0d6c2e-1b4f-4c8a-9e7d-00000000090" + std::to_string(n++);
        holdJob(uuid, bytes);
        {
            SlowPrinter printer({p.protocol, bytes.size(), 300 << 10, true});
            ASSERT_EQ(commenceTo(p.protocol, uuid, printer.port()), 7);
            EXPECT_LT(printer.data().size(), bytes.size());
            EXPECT_TRUE(printer.resetWithTheRestSent()) << "the sender had not written the job whole";
            EXPECT_TRUE(eventually([&] { return !outcomesOf(uuid).empty(); }, 60s)) << chain->serviceLog();
            EXPECT_EQ(outcomesOf(uuid), (std::vector<int64_t>{5})) << eventLog();
        }
        EXPECT_NE(eventLog().find("The printer broke the job off"), std::string::npos) << eventLog();
        EXPECT_TRUE(fs::exists(heldFile(uuid))) << "the job stays held";

        // Released again once its worker let it go (until then: 9, busy).
        SlowPrinter whole({p.protocol, bytes.size()});
        ASSERT_TRUE(eventually([&] { return commenceTo(p.protocol, uuid, whole.port()) == 7; }, 30s))
            << chain->serviceLog();
        EXPECT_TRUE(whole.data() == bytes);
        EXPECT_TRUE(eventually([&] { return outcomesOf(uuid).size() == 2; }, 60s)) << chain->serviceLog();
        EXPECT_EQ(outcomesOf(uuid), (std::vector<int64_t>{5, 4}));
    }
}

// A printer that reads slowly but wholly: while it still has bytes to take
// (held there), the server is told nothing; once it took every byte and
// confirmed the job, the server hears it printed.
TEST_F(PrinterBreaksOff, ASlowPrinterIsReportedPrintedOnlyOnceItTookEveryByte) {
    int n = 0;
    for (const auto& p : kProtocols) {
        SCOPED_TRACE(p.name);
        const std::string uuid = "3a0d6c2e-1b4f-4c8a-9e7d-00000000091" + std::to_string(n++);
        holdJob(uuid, bytes);
        SlowPrinter printer({p.protocol, bytes.size(), 300 << 10, false});
        ASSERT_EQ(commenceTo(p.protocol, uuid, printer.port()), 7);
        ASSERT_TRUE(printer.waitUntilHeld(60s));
        // Longer than the waits for the printer's confirmation.
        EXPECT_EQ(outcomeOf(uuid, 5s), -1) << "told before the printer took the job";
        printer.letGo();
        EXPECT_TRUE(printer.data() == bytes);
        EXPECT_EQ(outcomeOf(uuid), 4) << chain->serviceLog();
    }
    EXPECT_EQ(eventLog().find("Job printed, unconfirmed"), std::string::npos) << eventLog();
}

}  // namespace
