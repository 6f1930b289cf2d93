// Network peers bounded by what they announced, with the real programs:
// quorvelsrv in the console, spoolerd with the own port monitor, the fake
// print server and raw sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/src/config/ConfigKeys.h"
#include "platform/eventlog/EventLog.h"
#include "platform/paths/Paths.h"
#include "platform/service/Service.h"
#include "platform/text/Text.h"
#include "service/core/handover/Handover.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/Files.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"
#include "testing/peers/Peers.h"
#include "testing/service/ServiceTestSupport.h"
#include "trans/src/CQVLCommClass.h"
#include "trans/src/CTrans.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::CaptureChain;
using quorvel::testing::eventually;
using quorvel::testing::RecordedRequest;

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

std::string eventLog() { return quorvel::testing::eventLogText(); }

// Connections that send a batch header announcing 100 000 bytes and then
// nothing; one that the service closes is opened again at once, until the
// holder stops.
class Holders {
public:
    Holders(const char* local, uint16_t port, size_t count) : local_(local), port_(port), count_(count) {
        thread_ = std::thread([this] { run(); });
    }
    ~Holders() {
        stop_ = true;
        thread_.join();
    }
    size_t open() const { return open_.load(); }
    size_t reopened() const { return reopened_.load(); }

private:
    int holdOne() {
        const int fd = quorvel::testing::peers::connectFromLoopback(local_, port_);
        if (fd < 0) return -1;
        // count 2, length 100000, a checksum; the data never comes.
        const uint8_t header[9] = {2, 0xA0, 0x86, 0x01, 0x00, 0x12, 0x34, 0x00, 0x00};
        (void)::send(fd, header, sizeof header, MSG_NOSIGNAL);
        return fd;
    }
    void run() {
        std::vector<pollfd> fds;
        for (size_t i = 0; i < count_; ++i) fds.push_back({holdOne(), POLLIN, 0});
        const auto end = std::chrono::steady_clock::now() + 120s;  // a bound of its own
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            size_t open = 0;
            for (auto& p : fds) open += p.fd >= 0 ? 1 : 0;
            open_ = open;
            if (::poll(fds.data(), fds.size(), 50) < 0) continue;
            bool again = false;
            for (auto& p : fds) {
                if (p.fd >= 0 && !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (p.fd >= 0) {
                    char byte[64];
                    if (::recv(p.fd, byte, sizeof byte, MSG_DONTWAIT) > 0) continue;  // a reject text
                    ::close(p.fd);
                }
                p.fd = holdOne();
                p.revents = 0;
                ++reopened_;
                again = true;
            }
            if (again) std::this_thread::sleep_for(10ms);  // bounded load on a shared machine
        }
        for (auto& p : fds)
            if (p.fd >= 0) ::close(p.fd);
    }

    const char* local_;
    uint16_t port_;
    size_t count_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> open_{0};
    std::atomic<size_t> reopened_{0};
    std::thread thread_;
};

// Bytes of every file below the folder.
uint64_t bytesBelow(const fs::path& folder) {
    uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError)) total += it->file_size(sizeError);
    }
    return total;
}

// A hand-over ticket for `size` bytes of job `uuid` on a new connection to
// HandoffPort from `local`; null unless the service accepted the ticket.
std::unique_ptr<trans::CTrans> acceptedTicket(const char* local, uint16_t port, const std::string& uuid, uint32_t size,
                                              uint16_t serverPort) {
    auto t = trans::CTrans::withLocalAddress(local);
    t->setServer("127.0.0.1");
    t->setPort(port);
    if (!t->openConnection(5, {})) return nullptr;
    trans::MessagePtr header = trans::createRequestHeader(24, 2);
    t->storeMessage(header);
    client::HandoverState ticket;
    ticket.jobUuid = uuid;
    ticket.fileSize = size;
    ticket.serverAddress = "127.0.0.1";
    ticket.serverPort = serverPort;
    ticket.userName = u"mallory";
    ticket.documentName = u"big";
    trans::MessagePtr m = trans::newMessage(256);
    trans::writeHandoverTicket(*m, ticket);
    m->finalize();
    t->storeMessage(m);
    if (!t->sendMessages({}) || !t->getMessages({}, nullptr, 15)) return nullptr;
    trans::MessagePtr answer = t->getMessageIX(1);
    if (!answer || !answer->readBool()) return nullptr;
    return t;
}

// A hand-over peer that announces `size` bytes and sends them at about
// `bytesPerSecond` until the service closes the connection (or it is done).
class SlowHandOver {
public:
    SlowHandOver(uint16_t port, const std::string& uuid, uint32_t size, uint16_t serverPort, size_t bytesPerSecond)
        : t_(acceptedTicket("127.0.0.1", port, uuid, size, serverPort)) {
        if (!t_) return;
        const uint8_t fileHeader[6] = {
            uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24), 0, 0};
        uint8_t accept = 0;
        if (t_->sendRaw(fileHeader, sizeof fileHeader) != 6 || t_->readExact(&accept, 1, 15) != 1 || accept != 1)
            return;
        thread_ = std::thread([this, size, bytesPerSecond] {
            const std::string piece(bytesPerSecond / 10, 's');
            const auto end = std::chrono::steady_clock::now() + 120s;  // a bound of its own
            for (uint64_t sent = 0; sent < size && !stop_ && std::chrono::steady_clock::now() < end;
                 sent += piece.size()) {
                if (::send(t_->socket(), piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
                std::this_thread::sleep_for(100ms);
            }
            cut_ = true;
        });
    }
    ~SlowHandOver() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool started() const { return thread_.joinable(); }
    // The service closed the connection before the file was whole.
    bool cut() const { return cut_.load(); }

private:
    std::unique_ptr<trans::CTrans> t_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::thread thread_;
};

// PRINT_COMMENCE of job `uuid` to a printer on 127.0.0.1:9.
trans::CQVLCommClass::PrintCommenceExArguments commenceArguments(const std::string& uuid, uint32_t protocol) {
    trans::CQVLCommClass::PrintCommenceExArguments a;
    a.jobUuid = uuid;
    a.secondUuid = "00000000-0000-4000-8000-000000000002";
    a.printerHost = "127.0.0.1";
    a.printerPort = 9;
    a.protocol = protocol;
    return a;
}

// The bytes that the fake server sends as PRINT_COMMENCE (command 3) for
// job `uuid`, caught on a listener of the test's own.
std::string commenceBytes(quorvel::testing::FakePrintServer& server, const std::string& uuid) {
    uint16_t port = 0;
    const int listener = quorvel::testing::peers::listenOnLoopback(port);
    std::thread sender([&] {
        const auto a = commenceArguments(uuid, 1);
        int16_t code = -1;
        uint32_t error = 0;
        (void)server.commence("127.0.0.1", port, a, code, error, 3);
    });
    std::string bytes;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 1000) == 1;) {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        bytes.append(buffer, size_t(n));
    }
    ::close(fd);
    sender.join();
    ::close(listener);
    return bytes;
}

// Sends `bytes` to ClientPort one at a time, a pause from `pauses` (in
// turn) after each; the bytes that went out before the service closed the
// connection, and whether an answer came after the last one.
struct Dribbled {
    size_t sent = 0;
    bool answered = false;
};
Dribbled dribble(uint16_t port, const std::string& bytes, const std::vector<std::chrono::milliseconds>& pauses) {
    Dribbled d;
    const int fd = quorvel::testing::peers::connectToLoopback(port);
    if (fd < 0) return d;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (::send(fd, &bytes[i], 1, MSG_NOSIGNAL) != 1) break;
        ++d.sent;
        std::this_thread::sleep_for(pauses[i % pauses.size()]);
        char b;
        if (::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0) break;  // closed by the service
    }
    pollfd p{fd, POLLIN, 0};
    char answer[64];
    d.answered = d.sent == bytes.size() && ::poll(&p, 1, 15000) == 1 && ::recv(fd, answer, sizeof answer, 0) > 0;
    ::close(fd);
    return d;
}

class NetBounds : public ::testing::Test {
protected:
    void startChain(std::vector<std::pair<std::u16string, uint32_t>> settings) {
        CaptureChain::Options options;
        options.portLog = false;
        options.settings = std::move(settings);
        chain = std::make_unique<CaptureChain>(options);
        // The hand-over results (command 25) with their codes.
        chain->server.setHandler(25, [](trans::CQVLCommClass& c, RecordedRequest& r) {
            trans::MessagePtr m = c.sessionConnection ? c.sessionConnection->getMessageIX(1) : nullptr;
            if (!m) return;
            r.add("result", int64_t{m->readUInt16()});
            r.add("job", m->readString());
        });
        std::string why;
        ASSERT_TRUE(chain->setUp(&why)) << why;
        ASSERT_TRUE(chain->startService(&why)) << why;
    }

    // A hand-over as another workstation's service sends it: `bytes` as the
    // job `uuid` to HandoffPort; the result code the fake server was told.
    int64_t genuineHandOver(uint16_t port, const std::string& uuid, const std::string& bytes) {
        const size_t before = chain->requestsFor(25).size();
        chain->handOverJob(port, uuid, bytes, 0);
        if (!chain->waitForCommand(25, before + 1, 30s)) return -1;
        for (const auto& r : chain->requestsFor(25))
            if (r.text("job") == uuid) return r.number("result");
        return -1;
    }

    quorvel::testing::TempRoot root;
    std::unique_ptr<CaptureChain> chain;
};

// ---- a ticket bounds the file that follows it ----------------------------------------

TEST_F(NetBounds, HandOverPeerCannotWriteMoreThanItsTicketAnnounced) {
    const uint16_t handoff = quorvel::testing::peers::freeLoopbackPort();
    startChain({{u"HandoffPort", handoff}});
    ASSERT_TRUE(eventually([&] { return quorvel::testing::listensOn(chain->service.id(), handoff); }, 30s));
    const fs::path spool = chain->spoolFolder();
    const uint64_t before = bytesBelow(spool);

    // A ticket for 1000 bytes, then a transfer that announces 50 MB.
    const std::string job = "7d1f3a2b-0c4e-4f5a-8b6c-9d0e1f2a3b4c";
    auto ticket = acceptedTicket("127.0.0.1", handoff, job, 1000, chain->server.port());
    ASSERT_TRUE(ticket) << "the ticket itself is within every limit\n" << chain->serviceLog();
    trans::CTrans& t = *ticket;
    const uint8_t fileHeader[6] = {0x80, 0xF0, 0xFA, 0x02, 0, 0};  // 50 000 000 bytes, no name
    ASSERT_EQ(t.sendRaw(fileHeader, sizeof fileHeader), 6);
    uint8_t accept = 0xFF;
    EXPECT_EQ(t.readExact(&accept, 1, 15), 1);
    EXPECT_EQ(accept, 0) << "declined before a byte is written";

    // The peer sends 20 MB all the same, while the spool folder is watched.
    std::atomic<bool> sending{true};
    std::atomic<uint64_t> most{0};
    std::thread watcher([&] {
        while (sending) {
            most = std::max<uint64_t>(most, bytesBelow(spool));
            std::this_thread::sleep_for(2ms);
        }
    });
    const int fd = t.socket();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string block(1 << 20, 'x');
    uint64_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (sent < 20u << 20 && std::chrono::steady_clock::now() < end) {
        const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += uint64_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the service closed the connection
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, 100);
    }
    ::shutdown(fd, SHUT_WR);
    // Whatever the service still writes shows within the next moments.
    std::this_thread::sleep_for(500ms);
    sending = false;
    watcher.join();
    t.closeConnection();
    EXPECT_LT(most.load(), before + 64 * 1024) << "bytes written for a 1000-byte ticket (" << sent << " sent)";
    EXPECT_TRUE(eventually(
        [] { return eventLog().find("announces 50000000 bytes, not the 1000 bytes") != std::string::npos; }, 10s))
        << eventLog();
    EXPECT_FALSE(fs::exists(spool / (job + ".quorvel.h")));

    // A transfer of the size its ticket announced is taken.
    const std::string honest = "7d1f3a2b-0c4e-4f5a-8b6c-9d0e1f2a3b4d";
    const std::string bytes = quorvel::testing::documentBytes(300 * 1024);
    EXPECT_EQ(genuineHandOver(handoff, honest, bytes), client::HANDOVER_OK) << chain->serviceLog();
    EXPECT_EQ(quorvel::testing::readFile(spool / (honest + ".quorvel.h")), bytes);
}

// ---- the sending side's cabinet file -------------------------------------------------

TEST_F(NetBounds, HandOverCabinetIsPrivateAndALeftoverIsRemovedAtStart) {
    startChain({});
    ASSERT_NE(chain->print(quorvel::testing::documentBytes(200 * 1024), 1), 0u);
    ASSERT_TRUE(chain->waitForCommand(2)) << chain->serviceLog();
    const std::string job = chain->requestsFor(2).front().text("jobReference");
    ASSERT_FALSE(job.empty());

    // The hand-over point takes the ticket and never answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const uint16_t point = ntohs(a.sin_port);
    ASSERT_EQ(chain->server.handOver("127.0.0.1", chain->clientPort, job, "127.0.0.1", point, chain->server.port(), 1),
              0);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << chain->serviceLog();
    trans::CTrans ticket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(ticket.getMessages({}, nullptr, 15));

    std::vector<fs::path> cabinets;
    for (const auto& e : fs::directory_iterator(chain->spoolFolder()))
        if (e.path().extension() == ".cab") cabinets.push_back(e.path());
    ASSERT_EQ(cabinets.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(cabinets[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << cabinets[0];

    // Killed while it waits for the answer: the cabinet stays, and goes
    // when the service starts again.
    ::kill(chain->service.id(), SIGKILL);
    (void)chain->service.wait(60s);
    ticket.closeConnection();
    ::close(listener);
    ASSERT_TRUE(fs::exists(cabinets[0]));
    std::string why;
    ASSERT_TRUE(chain->startService(&why)) << why;
    EXPECT_FALSE(fs::exists(cabinets[0])) << chain->serviceLog();
    EXPECT_TRUE(fs::exists(cabinets[0].parent_path() / cabinets[0].stem())) << "the job's own file stays";
}

// ---- idle and slow connections give their place up ---------------------------------

TEST_F(NetBounds, ServerCommandsAndAGenuineHandOverGetThroughWhileSeventyConnectionsAreHeld) {
    const uint16_t handoff = quorvel::testing::peers::freeLoopbackPort();
    startChain({{u"HandoffPort", handoff}});
    ASSERT_TRUE(eventually([&] { return quorvel::testing::listensOn(chain->service.id(), handoff); }, 30s));

    // From the server's own address to ClientPort, and from another one to
    // HandoffPort: 70 each (the listeners take 64 at once).
    Holders atClientPort("127.0.0.1", chain->clientPort, 70);
    Holders atHandoffPort("127.0.0.2", handoff, 70);
    ASSERT_TRUE(eventually([&] { return atClientPort.open() == 70 && atHandoffPort.open() == 70; }, 30s));
    std::this_thread::sleep_for(1s);  // every one of them accepted and waiting

    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("command round " + std::to_string(i));
        const std::string job = "00000000-0000-4000-8000-0000000000" + std::to_string(10 + i);
        EXPECT_EQ(chain->deleteHeldJob(job), 0) << "DELETE_JOB of a job not held is answered 0";
        const auto a = commenceArguments(job, 0);
        int16_t code = -1;
        uint32_t error = 0;
        EXPECT_EQ(chain->server.commence("127.0.0.1", chain->clientPort, a, code, error, 65), 0)
            << "PRINT_COMMENCE is answered";
    }
    const std::string bytes = quorvel::testing::documentBytes(100 * 1024);
    const std::string job = "5b0c9e1d-2f3a-4b5c-8d6e-7f8091a2b3c4";
    EXPECT_EQ(genuineHandOver(handoff, job, bytes), client::HANDOVER_OK) << chain->serviceLog();
    EXPECT_EQ(quorvel::testing::readFile(chain->spoolFolder() / (job + ".quorvel.h")), bytes);

    // Each burst is logged once: the holders that fall behind give their
    // place up to the ones that reconnect once their wait has ended.
    const std::string replaced =
        "to ClientPort " + std::to_string(chain->clientPort) + " took the place of the one from";
    EXPECT_TRUE(eventually([&] { return countOf(eventLog(), replaced) >= 1; }, 30s)) << eventLog();
    const std::string log = eventLog();
    EXPECT_EQ(countOf(log, replaced), 1u) << log;
    EXPECT_EQ(countOf(log, "are open from that address (MaxHandoffConnectionsPerAddress)"), 1u) << log;
}

TEST_F(NetBounds, AConnectionThatStopsSendingIsClosedAfterListenerReceiveTimeout) {
    startChain({{u"ListenerReceiveTimeout", 2}});
    Holders one("127.0.0.1", chain->clientPort, 1);
    // Closed and opened again within seconds (the body would be waited for
    // for minutes otherwise).
    EXPECT_TRUE(eventually([&] { return one.reopened() >= 2; }, 20s)) << one.reopened();
}

// A genuine command from a slow server (a byte every 30 to 100 ms) is served
// to the end while 70 reconnecting connections from its address hold the
// listener: the ones that fall behind are given up, not the one that keeps
// sending.
TEST_F(NetBounds, ASlowGenuineCommandIsNotTheOneGivenUpUnderAFlood) {
    startChain({});
    const std::string bytes = commenceBytes(chain->server, "00000000-0000-4000-8000-000000000031");
    ASSERT_GT(bytes.size(), 50u);
    Holders flood("127.0.0.1", chain->clientPort, 70);
    ASSERT_TRUE(eventually([&] { return flood.open() == 70; }, 30s));
    const std::vector<std::chrono::milliseconds> pauses = {30ms, 100ms, 55ms, 80ms, 40ms, 95ms, 65ms};
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const Dribbled d = dribble(chain->clientPort, bytes, pauses);
        EXPECT_EQ(d.sent, bytes.size()) << "cut off after " << d.sent << " bytes";
        EXPECT_TRUE(d.answered);
    }
    EXPECT_GT(flood.reopened(), 0u) << "the flood was given up meanwhile";
}

// The whole-message limit is a rate, not a total: a command that takes far
// longer than ListenerReceiveTimeout at a byte every 200 ms is served.
TEST_F(NetBounds, ACommandAtAByteEveryTwoHundredMillisecondsIsServed) {
    startChain({{u"ListenerReceiveTimeout", 3}});
    const std::string bytes = commenceBytes(chain->server, "00000000-0000-4000-8000-000000000032");
    const Dribbled d = dribble(chain->clientPort, bytes, {200ms});
    EXPECT_EQ(d.sent, bytes.size()) << "cut off after " << d.sent << " bytes";
    EXPECT_TRUE(d.answered);
}

// ---- the hand-over budget ---------------------------------------------------------------

// Slow peers hold their reservations only until their transfer's deadline
// (its size at MinHandoverDataRateKB and the grace): then they are cut off
// and a genuine hand-over gets the budget.
TEST_F(NetBounds, SlowHandOversAreCutOffAtTheirDeadlineAndReleaseTheBudget) {
    const uint16_t handoff = quorvel::testing::peers::freeLoopbackPort();
    startChain({{u"HandoffPort", handoff},
                {u"MaxHandoverTotalMB", 4},
                {u"MinHandoverDataRateKB", 256},
                {u"ListenerReceiveTimeout", 2}});
    ASSERT_TRUE(eventually([&] { return quorvel::testing::listensOn(chain->service.id(), handoff); }, 30s));
    // Two tickets of 1.9 MB each, at 8 KB/s (4 minutes each at that pace).
    SlowHandOver one(handoff, "7d1f3a2b-0c4e-4f5a-8b6c-9d0e1f2a3c01", 1900000, chain->server.port(), 8192);
    SlowHandOver two(handoff, "7d1f3a2b-0c4e-4f5a-8b6c-9d0e1f2a3c02", 1900000, chain->server.port(), 8192);
    ASSERT_TRUE(one.started() && two.started()) << chain->serviceLog();
    const std::string bytes = quorvel::testing::documentBytes(1 << 20);
    EXPECT_NE(genuineHandOver(handoff, "7d1f3a2b-0c4e-4f5a-8b6c-9d0e1f2a3c03", bytes), client::HANDOVER_OK)
        << "the budget is held while the two make progress";
    EXPECT_TRUE(eventually([&] { return one.cut() && two.cut(); }, 60s)) << "cut off at their deadline";
    EXPECT_NE(eventLog().find("the transfer was cut off after"), std::string::npos) << eventLog();
    const std::string job = "7d1f3a2b-0c4e-4f5a-8b6c-9d0e1f2a3c04";
    EXPECT_EQ(genuineHandOver(handoff, job, bytes), client::HANDOVER_OK) << chain->serviceLog();
    EXPECT_EQ(quorvel::testing::readFile(chain->spoolFolder() / (job + ".quorvel.h")), bytes);
}

// Tickets whose transfer never comes do not hold the budget.
TEST_F(NetBounds, TicketsWithoutATransferDoNotHoldTheBudget) {
    const uint16_t handoff = quorvel::testing::peers::freeLoopbackPort();
    startChain({{u"HandoffPort", handoff}, {u"MaxHandoverTotalMB", 2}});
    ASSERT_TRUE(eventually([&] { return quorvel::testing::listensOn(chain->service.id(), handoff); }, 30s));
    std::vector<std::unique_ptr<trans::CTrans>> tickets;
    for (int i = 0; i < 4; ++i) {
        auto t = acceptedTicket("127.0.0.2", handoff, "7d1f3a2b-0c4e-4f5a-8b6c-9d0e1f2a3d0" + std::to_string(i),
                                1500000, chain->server.port());
        if (t) tickets.push_back(std::move(t));
    }
    EXPECT_GE(tickets.size(), 1u);
    const std::string job = "7d1f3a2b-0c4e-4f5a-8b6c-9d0e1f2a3d09";
    const std::string bytes = quorvel::testing::documentBytes(1 << 20);
    EXPECT_EQ(genuineHandOver(handoff, job, bytes), client::HANDOVER_OK) << chain->serviceLog();
}

// Hand-overs of nothing are bounded in count (MaxHandoverJobs), not only
// by their bytes.
TEST_F(NetBounds, HandOversOfNothingAreBoundedInCount) {
    const uint16_t handoff = quorvel::testing::peers::freeLoopbackPort();
    startChain({{u"HandoffPort", handoff}, {u"MaxHandoverJobs", 5}});
    ASSERT_TRUE(eventually([&] { return quorvel::testing::listensOn(chain->service.id(), handoff); }, 30s));
    for (int i = 0; i < 8; ++i) {
        // A ticket of 0 bytes and a transfer of 0 bytes, then the answer.
        auto t = acceptedTicket("127.0.0.1", handoff, "7d1f3a2b-0c4e-4f5a-8b6c-9d0e1f2a3e0" + std::to_string(i), 0,
                                chain->server.port());
        if (!t) continue;
        const uint8_t fileHeader[6] = {0, 0, 0, 0, 0, 0};
        uint8_t accepted[2] = {};
        ASSERT_EQ(t->sendRaw(fileHeader, sizeof fileHeader), 6);
        (void)t->readExact(accepted, 2, 15);
        (void)t->getMessages({}, nullptr, 15);
    }
    size_t held = 0;
    for (const auto& e : fs::directory_iterator(chain->spoolFolder()))
        if (e.path().filename().string().find(".quorvel.h") != std::string::npos) ++held;
    EXPECT_EQ(held, 5u);
    EXPECT_NE(eventLog().find("MaxHandoverJobs allows 5"), std::string::npos) << eventLog();
}

// ---- configuration values out of range -----------------------------------------------

class ConfigRange : public ::testing::Test {
protected:
    // quorvelsrv in the console on the configuration as written; its output
    // once it ended (it is ended after 30 s). A refused setting ends it with
    // the status the service manager does not restart after.
    std::string runService(bool* ended) {
        const fs::path out = root.path() / "quorvelsrv.out";
        auto child = client::testing::startChild({QUORVELSRV_PATH, "--root", root.path().string(), "-z"}, out);
        *ended = child.wait(30s) == 0;
        if (!*ended) {
            (void)child.terminate(9);
            (void)child.wait(10s);
        } else {
            EXPECT_EQ(child.exitCode(), unsigned(platform::service::kExitConfigurationRefused));
        }
        return client::testing::readText(out);
    }
    quorvel::testing::TempRoot root;
};

TEST_F(ConfigRange, RequiredSettingsOutOfRangeFailTheStartInWords) {
    const client::testing::ServiceTestConfig good;
    const std::u16string server = std::u16string(client::keys::kServers) + u"\\" + good.defaultServer;
    const std::string serverKey = "Servers\\" + std::string(good.defaultServer.begin(), good.defaultServer.end());
    struct Case {
        const char* name;
        std::function<void()> write;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"ClientPort 70000",
         [] { regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ClientPort", 70000); },
         {"ClientPort 70000 is refused: allowed is a TCP port, 1 to 65535."}},
        {"ClientPort 0xFFFFFFFF",
         [] { regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ClientPort", 0xFFFFFFFFu); },
         {"ClientPort 4294967295 is refused: allowed is a TCP port, 1 to 65535."}},
        {"server port 70000", [&] { regWriteDword(HKEY_LOCAL_MACHINE, server, u"port", 70000); },
         {serverKey + "\\port 70000 is refused: allowed is a TCP port, 1 to 65535."}},
        {"server ip of 10 KB", [&] { regWriteString(HKEY_LOCAL_MACHINE, server, u"ip", std::u16string(10240, u'a')); },
         {serverKey + "\\ip \"" + std::string(64, 'a') + "...\" (10240 characters) is refused: allowed is an IPv4"}},
        {"malformed server ip", [&] { regWriteString(HKEY_LOCAL_MACHINE, server, u"ip", u"print server!"); },
         {serverKey + "\\ip \"print server!\" is refused: allowed is an IPv4 or IPv6 address, or a host name"}},
        {"server ip 300.1.2.3", [&] { regWriteString(HKEY_LOCAL_MACHINE, server, u"ip", u"300.1.2.3"); },
         {serverKey + "\\ip \"300.1.2.3\" is refused"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(platform::paths::logDir() / "eventlog.log");
        client::testing::writeServiceConfig(good);
        c.write();
        bool ended = false;
        const std::string out = runService(&ended);
        EXPECT_TRUE(ended) << "the start fails at once";
        EXPECT_EQ(out.find("startup successful"), std::string::npos) << out;
        for (const std::string& words : c.said) {
            EXPECT_NE(out.find(words), std::string::npos) << out;
            EXPECT_NE(eventLog().find(words), std::string::npos) << eventLog();
        }
    }
}

TEST_F(NetBounds, ListenerPortsOutOfRangeAreRefusedInWordsAndTheServiceStarts) {
    // 70000 would be cut to 4464, 0xFFFFFFFF to 65535.
    startChain({{u"HandoffPort", 70000}, {u"RAWListenPort", 0xFFFFFFFFu}});
    const std::string log = eventLog();
    EXPECT_NE(log.find("HandoffPort 70000 is refused: allowed is a TCP port, 1 to 65535, or 0 for no hand-over "
                       "listener; the hand-over listener does not start."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("RAWListenPort 4294967295 is refused: allowed is a TCP port, 1 to 65535, or 0 for no RAW "
                       "listener; the RAW listener does not start."),
              std::string::npos)
        << log;
    EXPECT_NE(client::testing::readText(chain->serviceOutput()).find("HandoffPort 70000 is refused"),
              std::string::npos);
    std::this_thread::sleep_for(1s);  // a listener would be bound by now
    EXPECT_FALSE(quorvel::testing::listensOn(chain->service.id(), 4464));
    EXPECT_FALSE(quorvel::testing::listensOn(chain->service.id(), 65535));
}

TEST_F(NetBounds, AServerAddressThatIsNoHostNameIsReportedOnceWhenFirstUsed) {
    const std::u16string other = u"5e7a0c1e-0000-4000-8000-00000000a002";
    const std::u16string key = std::u16string(client::keys::kServers) + u"\\" + other;
    client::testing::ensureMachineKey(key);
    regWriteString(HKEY_LOCAL_MACHINE, key, u"ip", u"not a host!");
    regWriteDword(HKEY_LOCAL_MACHINE, key, u"port", 9100);
    startChain({});
    for (int i = 0; i < 2; ++i) EXPECT_EQ(chain->deleteHeldJob("00000000-0000-4000-8000-000000000077"), 0);
    EXPECT_EQ(countOf(eventLog(), "00000000a002\\ip \"not a host!\" is refused: allowed is an IPv4 or IPv6 address"),
              1u)
        << eventLog();
}

}  // namespace
