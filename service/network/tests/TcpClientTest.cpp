// TcpClient against real peers on 127.0.0.1: socat as a raw sink, a
// listener that never answers, and openssl s_server for TLS.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/network/TcpClient.h"
#include "testing/peers/NetPeers.h"
#include "testing/peers/Peers.h"

namespace {

using namespace quorvel::network;
namespace peers = quorvel::testing::peers;
using namespace std::chrono_literals;

// Drives TcpClient over loopback connections and compares its result codes, byte counts and log
// lines with what the peer really received. Plain tests talk to a recording sink, to a listener
// that never accepts, or to sockets that the test reads and resets itself. TLS tests share two
// certificate sets made once for the suite and start a server of their own. Log lines are
// collected under a mutex through a callback that holds a pointer to the recorder, so the recorder
// is declared before the client and outlives it.
struct LogRecorder {
    std::mutex mutex;
    std::vector<std::string> lines;
    TcpClient::LogCallback sink() {
        return [this](const std::string& s) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(s);
        };
    }
    bool contains(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        // rfind with position 0 can match only at the start of a line, so this tests for a prefix
        // and does not search the whole line.
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::string all() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
};

// A socket that listens on 127.0.0.1 and never accepts: connections complete
// in the backlog and then stay silent.
struct SilentListener {
    uint16_t port = 0;
    // Must stay below port: members are initialised in the order of declaration, and with fd first
    // the initialiser of port would put 0 over the number listenOnLoopback had stored.
    int fd = peers::listenOnLoopback(port, 4);
    ~SilentListener() {
        if (fd >= 0) ::close(fd);
    }
};

// The first term alone repeats every 256 bytes, and i / 977 breaks that up, so a lost, doubled or
// shifted block shows in a comparison. Byte 1024 would be 0 like byte 0 with the first term alone;
// with 1024 / 977 = 1 added it is 1.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return s;
}

TEST(TcpClientPlain, SendsEverythingToARawSinkAndSeesItsEnd) {
    peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    TcpClient client;
    client.setTimeout(30, kTimeoutAll);
    ASSERT_EQ(client.connect("127.0.0.1", sink.port()), 0);
    const std::string data = pattern(3 * 1024 * 1024 + 17);
    size_t written = 0;
    ASSERT_EQ(client.write(data.data(), data.size(), written), 0);
    EXPECT_EQ(written, data.size());
    // Ending the sending side gives the sink its end of stream. It then exits, which both the read
    // loop below and waitForExit depend on.
    EXPECT_TRUE(client.shutdown(1));
    char buffer[4096];
    // Starts at a value other than 0 to show that the function sets the total itself, also when no
    // byte arrives.
    uint64_t total = 99;
    EXPECT_EQ(receiveAndDiscardAll(client, buffer, sizeof(buffer), &total), 0);
    EXPECT_EQ(total, 0u);
    ASSERT_TRUE(sink.waitForExit(30s));
    EXPECT_EQ(sink.received(), data);
    EXPECT_TRUE(client.close());
}

TEST(TcpClientPlain, ConnectResults) {
    TcpClient client;
    client.setTimeout(10, kTimeoutAll);
    EXPECT_EQ(client.connect("", 9), kResultNoAddress);
    // Nothing listens on a port that was free a moment ago.
    EXPECT_EQ(client.connect("127.0.0.1", peers::freeLoopbackPort()), 10061);
}

TEST(TcpClientPlain, ReadDeadlinePassesWithTenThousandSixty) {
    SilentListener listener;
    ASSERT_NE(listener.port, 0);
    TcpClient client;
    // Only the read gets the short deadline. The connect needs none of it, as the kernel completes
    // the connection in the listener's backlog without an accept.
    client.setTimeout(1, kTimeoutRead);
    ASSERT_EQ(client.connect("127.0.0.1", listener.port), 0);
    char buffer[16];
    // Preset so that the check below proves a timed-out read writes 0 here and does not leave the
    // caller's old value.
    size_t received = 5;
    EXPECT_EQ(client.read(buffer, sizeof(buffer), received), 10060);
    EXPECT_EQ(received, 0u);
    // The client stays usable for its shutdown after a time-out.
    EXPECT_TRUE(client.shutdown(3));
}

TEST(TcpClientPlain, AWriteToAPeerThatStopsReadingEndsAtItsDeadlineOrWhenCancelled) {
    // Far more than the socket buffers take; the file is sparse.
    const size_t size = 256u << 20;
    const auto dir = peers::makeTempDir("quorvel-stall");
    const auto path = dir / "large.bin";
    { std::ofstream(path, std::ios::binary); }
    // resize_file needs an existing file, hence the empty one made above. The added 256 MiB are a
    // hole that reads as zeros and takes next to no disk space.
    std::filesystem::resize_file(path, size);
    const std::string buffer(64u << 20, 'b');
    using Sending = TcpClient::FileSending;
    struct Case {
        const char* name;
        bool cancel;
        bool file;
        int32_t expected;
        Sending sending = Sending::buffered;
    };
    const Case cases[] = {
        {"deadline, buffer", false, false, 10060},
        {"deadline, file", false, true, 10060},
        {"deadline, file from the page cache", false, true, 10060, Sending::pageCache},
        {"cancelled, buffer", true, false, kResultCancelled},
        {"cancelled, file", true, true, kResultCancelled},
        {"cancelled, file from the page cache", true, true, kResultCancelled, Sending::pageCache},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SilentListener listener;
        ASSERT_NE(listener.port, 0);
        TcpClient client;
        client.setFileSending(c.sending);
        // Cancelled while the write waits for the peer: the wait ends at once.
        CancelFlag flag{0};
        if (c.cancel) client.setCancelFlag(&flag);
        // A cancelled case gets a deadline far beyond the 300 ms after which the flag is set, so
        // its result can come only from the flag. The other cases have no flag and must end by the
        // 1 s deadline.
        client.setTimeout(c.cancel ? 120 : 1, kTimeoutWrite);
        ASSERT_EQ(client.connect("127.0.0.1", listener.port), 0);
        std::thread canceller([&] {
            if (!c.cancel) return;
            // Leaves the write time to fill the socket buffers, so that the cancel meets it
            // waiting in poll and not still copying.
            std::this_thread::sleep_for(300ms);
            flag.cancel();
        });
        // Joins on each way out of the loop body, also when an ASSERT returns early; destroying a
        // thread that is still joinable would end the process. Being declared last it is destroyed
        // first, while the flag that the thread uses still exists.
        struct Join {
            std::thread& t;
            ~Join() { t.join(); }
        } join{canceller};
        size_t written = 0;
        if (c.file) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(client.writeFile(fd, size, written), c.expected);
            ::close(fd);
        } else {
            EXPECT_EQ(client.write(buffer.data(), buffer.size(), written), c.expected);
        }
        // A failed write still reports its progress: more than nothing, as the socket buffers took
        // some, and less than everything, as nobody reads.
        EXPECT_GT(written, 0u);
        EXPECT_LT(written, c.file ? size : buffer.size());
    }
    peers::removeDir(dir);
}

TEST(TcpClientPlain, AFileSendToAPeerThatResetsFailsWithoutEndingTheProcess) {
    // A peer that takes the connection, reads a little and resets it: the
    // send fails with a result, and no SIGPIPE ends this process.
    const auto dir = peers::makeTempDir("quorvel-reset");
    const auto path = dir / "large.bin";
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, 256u << 20);
    for (const auto sending : {TcpClient::FileSending::buffered, TcpClient::FileSending::pageCache}) {
        SCOPED_TRACE(int(sending));
        SilentListener listener;
        ASSERT_NE(listener.port, 0);
        std::thread peer([&] {
            const int fd = ::accept(listener.fd, nullptr, nullptr);
            if (fd < 0) return;
            char buffer[65536];
            (void)::recv(fd, buffer, sizeof(buffer), MSG_WAITALL);
            // With lingering on and a time of 0, close sends a reset at once instead of an orderly
            // end of the stream.
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
            ::close(fd);
        });
        TcpClient client;
        client.setFileSending(sending);
        client.setTimeout(30, kTimeoutAll);
        ASSERT_EQ(client.connect("127.0.0.1", listener.port), 0);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        size_t written = 0;
        const int32_t r = client.writeFile(fd, 256u << 20, written);
        // Both codes stand for a connection that the other side ended: 10054 is WSAECONNRESET,
        // 10053 WSAECONNABORTED.
        EXPECT_TRUE(r == 10054 || r == 10053) << r;
        // Once more after the reset: the socket refuses at once.
        EXPECT_NE(client.writeFile(fd, 1u << 20, written), 0);
        EXPECT_NE(client.write("x", 1, written), 0);
        ::close(fd);
        peer.join();
    }
    peers::removeDir(dir);
}

// A write only hands bytes to this side's socket; the acknowledgement wait
// tells whether the peer took them: not while it reads nothing (the
// deadline passes), at once when it took them all (the FIN of a shutdown
// not counted), and the reset of a peer that took only part of them.
TEST(TcpClientPlain, TheAcknowledgementWaitTellsWhatThePeerTook) {
    uint16_t port = 0;
    const int listener = peers::listenAsAPrinter(port, 4096);
    ASSERT_NE(port, 0);
    // The size has to lie between two limits: small enough for the socket buffers of both ends, so
    // that the write returns 0 though nobody reads, and too large for the peer's receive buffer
    // alone, so that a part stays unacknowledged.
    const std::string data = pattern(256u << 10);
    for (const bool resets : {false, true}) {
        SCOPED_TRACE(resets ? "the peer resets after part of it" : "the peer takes it whole");
        TcpClient client;
        client.setTimeout(30, kTimeoutAll);
        ASSERT_EQ(client.connect("127.0.0.1", port), 0);
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        size_t written = 0;
        ASSERT_EQ(client.write(data.data(), data.size(), written), 0);
        // The peer's kernel acknowledges what fits its receive buffer even without a recv. The
        // rest stays in the send queue, and as it stops shrinking the 1 s deadline passes.
        EXPECT_EQ(client.waitForAcknowledgement(1), 10060);
        EXPECT_GT(client.unacknowledged(), 0u);
        std::thread reader([&] {
            std::vector<char> piece(4096);
            // In the reset case reading stops after a quarter, 65536 of 262144 bytes, which takes
            // at least 16 pieces of 4096.
            for (size_t got = 0; got < (resets ? data.size() / 4 : data.size());) {
                const ssize_t n = ::recv(peer, piece.data(), piece.size(), 0);
                if (n <= 0) break;
                got += size_t(n);
            }
            // The peer that took everything stays open, so the checks after the join still run on
            // a live connection; it is closed at the end of the round.
            if (!resets) return;
            const linger hard{1, 0};
            ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(peer);
        });
        // Runs while the reader drains the socket, so this wait sees the queue shrink, and either
        // empty or be cut off by the reset.
        EXPECT_EQ(client.waitForAcknowledgement(30), resets ? 10054 : 0);
        reader.join();
        if (resets) {
            // What the peer never took stays counted after the reset, so a caller can still tell
            // that the data was not delivered in full.
            EXPECT_GT(client.unacknowledged(), 0u);
        } else {
            EXPECT_EQ(client.unacknowledged(), 0u);
            EXPECT_TRUE(client.shutdown(1));
            EXPECT_EQ(client.waitForAcknowledgement(1), 0);
            ::close(peer);
        }
    }
    ::close(listener);
}

TEST(TcpClientPlain, WriteFileSendsFromTheCurrentPositionAndStopsAtTheEnd) {
    const auto dir = peers::makeTempDir("quorvel-writefile");
    const std::string data = pattern(3 * 1024 * 1024 + 11);
    peers::writeFile(dir / "data.bin", data);
    for (const auto sending : {TcpClient::FileSending::buffered, TcpClient::FileSending::pageCache}) {
        SCOPED_TRACE(int(sending));
        peers::RawSink sink;
        ASSERT_TRUE(sink.start());
        const int fd = ::open((dir / "data.bin").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // A start other than 0 shows that the send goes by the descriptor's own position and does
        // not rewind the file.
        ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
        TcpClient client;
        client.setFileSending(sending);
        client.setTimeout(30, kTimeoutAll);
        ASSERT_EQ(client.connect("127.0.0.1", sink.port()), 0);
        size_t written = 0;
        ASSERT_EQ(client.writeFile(fd, 1000000, written), 0);
        EXPECT_EQ(written, 1000000u);
        // Asked for more than is left: what is left, and result 0.
        ASSERT_EQ(client.writeFile(fd, data.size(), written), 0);
        // The first send left the position at 1000005, so 2145734 of the 3145739 bytes asked for
        // are left.
        EXPECT_EQ(written, data.size() - 5 - 1000000);
        // Framed: the texts around the data; the closing one only after all of it.
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        ASSERT_EQ(client.writeFramedFile(fd, 2000000, written, "<head>", "<tail>"), 0);
        EXPECT_EQ(written, 2000000u);
        // In writes of a given size, from a place that is not a block's.
        ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
        // The length is no multiple of the piece: three pieces of 32768 make 98304 bytes, and the
        // last write carries the other 1697.
        ASSERT_EQ(client.writeFramedFile(fd, 100001, written, "<h>", "<t>", 32768), 0);
        EXPECT_EQ(written, 100001u);
        ASSERT_EQ(::lseek(fd, -3, SEEK_END), off_t(data.size() - 3));
        // Only 3 of the 10 bytes exist, so the closing bracket must not go out although the result
        // is 0. The expected stream below therefore ends with the data.
        ASSERT_EQ(client.writeFramedFile(fd, 10, written, "[", "]"), 0);
        EXPECT_EQ(written, 3u);
        ::close(fd);
        EXPECT_TRUE(client.shutdown(1));
        ASSERT_TRUE(sink.waitForExit(30s));
        // The two unframed sends together make up data.substr(5), with no gap or overlap between
        // them. Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary
        // data.
        EXPECT_TRUE(sink.received() == data.substr(5) + "<head>" + data.substr(0, 2000000) + "<tail>" + "<h>" +
                                           data.substr(7, 100001) + "<t>" + "[" +
                                           data.substr(data.size() - 3));
    }
    peers::removeDir(dir);
}

TEST(TcpClientPlain, ShutdownChecksItsArgument) {
    SilentListener listener;
    TcpClient unconnected;
    // Without a connection a valid argument gives false and no exception; the throw below is for
    // an argument outside 1 to 3.
    EXPECT_FALSE(unconnected.shutdown(1));
    TcpClient client;
    ASSERT_EQ(client.connect("127.0.0.1", listener.port), 0);
    try {
        client.shutdown(4);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid shutdown options");
    }
}

// --- TLS ----------------------------------------------------------------------------------

class TcpClientTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // All three objects are allocated before the first assertion, so a failure to make
        // certificates still leaves the teardown valid pointers.
        dir_ = new std::filesystem::path(peers::makeTempDir("quorvel-tlscerts"));
        good_ = new peers::TestCertificates;
        other_ = new peers::TestCertificates;
        ASSERT_TRUE(peers::makeTestCertificates(*dir_ / "good", {"DNS:localhost", "IP:127.0.0.1"}, *good_));
        // This set has a CA of its own and names only printer.test, so a client can trust its
        // chain and still find the wrong host.
        ASSERT_TRUE(peers::makeTestCertificates(*dir_ / "other", {"DNS:printer.test"}, *other_, "printer.test"));
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        // The variable's mere presence keeps the certificates for inspection, whatever its value.
        // The error_code overload makes a failed removal go unnoticed instead of throwing.
        if (!std::getenv("QUORVEL_KEEP_TEST_ROOT")) std::filesystem::remove_all(*dir_, ec);
        delete good_;
        delete other_;
        delete dir_;
    }
    static inline std::filesystem::path* dir_ = nullptr;
    static inline peers::TestCertificates* good_ = nullptr;
    static inline peers::TestCertificates* other_ = nullptr;
};

struct TlsCase {
    const char* name;
    bool verify;
    // Loads the CA of the certificate set the row's server uses, so in a row with the wrong host
    // name the chain is good and the name alone causes the rejection.
    bool loadCa;
    bool otherCertificate;  // the server's certificate names printer.test only
    const char* host;
    uint32_t protocols;     // 0: the context's default
    std::vector<std::string> serverOptions;
    int32_t expected;
    const char* logPrefix;  // expected in the log, or null
};

TEST_F(TcpClientTls, HandshakeTable) {
    const std::vector<TlsCase> cases = {
        {"verified by address", true, true, false, "127.0.0.1", 0, {}, 0, nullptr},
        {"verified by name", true, true, false, "localhost", 0, {}, 0, nullptr},
        {"no trusted CA", true, false, false, "127.0.0.1", 0, {}, 2, "Failed to verify certificate: "},
        {"wrong host name", true, true, true, "127.0.0.1", 0, {}, 2, "Failed to verify certificate: "},
        // Without verification the rejected certificate is still logged.
        {"wrong host name, verification off", false, false, true, "127.0.0.1", 0, {}, 0,
         "Failed to verify certificate: "},
        {"no trusted CA, verification off", false, false, false, "127.0.0.1", 0, {}, 0,
         "Failed to verify certificate: "},
        {"mask allows nothing", false, false, false, "127.0.0.1", 1, {}, 2, "Handshake failed: "},
        // The TLS 1.2 bit allows TLS 1.3, under the same verification.
        {"TLS 1.2 bit against a TLS 1.3 server", true, true, false, "localhost", 16, {"-tls1_3"}, 0, nullptr},
        {"default against a TLS 1.3 server", true, true, false, "127.0.0.1", 0, {"-tls1_3"}, 0, nullptr},
        {"TLS 1.3, no trusted CA", true, false, false, "127.0.0.1", 16, {"-tls1_3"}, 2,
         "Failed to verify certificate: "},
        {"TLS 1.3, wrong host name", true, true, true, "127.0.0.1", 16, {"-tls1_3"}, 2,
         "Failed to verify certificate: "},
        {"TLS 1.1 bit against a TLS 1.3 server", false, false, false, "127.0.0.1", 8, {"-tls1_3"}, 2,
         "Handshake failed: "},
        {"TLS 1.2 explicitly", true, true, false, "127.0.0.1", 16, {"-tls1_2"}, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const peers::TestCertificates& certs = c.otherCertificate ? *other_ : *good_;
        peers::TlsServer server;
        ASSERT_TRUE(server.start(certs, c.serverOptions));
        // The argument works the other way round from the row's field: 0 turns verification on and
        // 1 turns it off.
        auto context = std::make_shared<SecureContext>(c.verify ? 0 : 1);
        EXPECT_EQ(context->verifyPeer, c.verify);
        if (c.protocols) context->setAllowedProtocols(c.protocols);
        if (c.loadCa) context->loadVerifyFile(certs.caCert.string());
        LogRecorder log;
        // Made only after the protocols and the CA are set, because the constructor already
        // creates a TLS session from the context.
        TcpClient client(context);
        client.setLogCallback(log.sink());
        client.setTimeout(20, kTimeoutAll);
        EXPECT_EQ(client.connect(c.host, server.port()), c.expected) << log.all();
        if (c.logPrefix) {
            EXPECT_TRUE(log.contains(c.logPrefix)) << log.all();
        }
        if (c.expected == 0) {
            // More than one TLS record can hold (16384 bytes), so the data crosses in at least 13
            // records and the order between them is checked too.
            const std::string data = pattern(200000);
            size_t written = 0;
            EXPECT_EQ(client.write(data.data(), data.size(), written), 0);
            EXPECT_EQ(written, data.size());
            // A write that returned has only handed its bytes to the local socket, so the server's
            // copy may be compared only after this wait.
            EXPECT_TRUE(server.waitForBytes(data.size(), 30s));
            EXPECT_EQ(server.received(), data);
            EXPECT_TRUE(client.shutdown(3));
            // Nothing else is logged.
            std::lock_guard<std::mutex> lock(log.mutex);
            // A row without a prefix fails on any line at all. The lock is held here, so the
            // message prints the line itself; all() would lock the same mutex a second time.
            for (const auto& line : log.lines)
                EXPECT_TRUE(c.logPrefix && line.rfind(c.logPrefix, 0) == 0) << line;
        }
    }
}

TEST_F(TcpClientTls, WrongHostNameIsNamedInTheLog) {
    peers::TlsServer server;
    ASSERT_TRUE(server.start(*other_));
    auto context = std::make_shared<SecureContext>(0);
    // With the right CA trusted, the host name is the only thing left to reject.
    context->loadVerifyFile(other_->caCert.string());
    LogRecorder log;
    TcpClient client(context);
    client.setLogCallback(log.sink());
    client.setTimeout(20, kTimeoutAll);
    EXPECT_EQ(client.connect("127.0.0.1", server.port()), 2);
    EXPECT_NE(log.all().find("CN=printer.test"), std::string::npos) << log.all();
    EXPECT_NE(log.all().find("mismatch"), std::string::npos) << log.all();
}

TEST_F(TcpClientTls, PartialShutdownIsLoggedAndEndsTheWholeConnection) {
    peers::TlsServer server;
    ASSERT_TRUE(server.start(*good_));
    auto context = std::make_shared<SecureContext>(0);
    context->loadVerifyFile(good_->caCert.string());
    LogRecorder log;
    TcpClient client(context);
    client.setLogCallback(log.sink());
    client.setTimeout(20, kTimeoutAll);
    ASSERT_EQ(client.connect("localhost", server.port()), 0);
    size_t written = 0;
    ASSERT_EQ(client.write("hello", 5, written), 0);
    // TLS is not closed one way here: asking for the sending side alone is logged and ends both
    // directions, so the read below finds the end of the stream at once.
    EXPECT_TRUE(client.shutdown(1));
    EXPECT_TRUE(log.contains("Shutting down tls with 1")) << log.all();
    // After the TLS layer is closed a read sees the end of the stream.
    char buffer[64];
    uint64_t total = 7;
    EXPECT_EQ(receiveAndDiscardAll(client, buffer, sizeof(buffer), &total), 0);
    EXPECT_EQ(total, 0u);
    // The bytes written just before the shutdown must still arrive; ending the connection may not
    // drop them.
    EXPECT_TRUE(server.waitForBytes(5, 20s));
    EXPECT_EQ(server.received(), "hello");
}

// A relay on 127.0.0.1 that passes what the client sends at once and holds
// each answer of the server for `delay`: every flight of the server comes
// late, while the connection keeps moving.
class LateAnswers {
public:
    LateAnswers(uint16_t target, std::chrono::milliseconds delay)
        : target_(target), delay_(delay), listener_(peers::listenOnLoopback(port_, 1)) {
        // Started in the constructor's body, when every member the relay reads has been
        // initialised.
        thread_ = std::thread([this] { relay(); });
    }
    ~LateAnswers() {
        // The order matters: the flag makes the relay return, the join waits for that, and only
        // then is the listener closed that the thread may still be polling.
        stop_ = true;
        thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    void relay() {
        pollfd waiting{listener_, POLLIN, 0};
        // Polls in steps of 100 ms so that the destructor is not held up when no client ever
        // connects.
        while (!stop_ && ::poll(&waiting, 1, 100) <= 0) {
        }
        if (stop_) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = peers::connectToLoopback(target_);
        bool open = client >= 0 && server >= 0;
        char buffer[65536];
        while (open && !stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0) continue;
            for (int i = 0; i < 2 && open; ++i) {
                // A hang-up or an error also goes on to recv, which then returns 0 or less and so
                // ends the loop.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (i == 1) std::this_thread::sleep_for(delay_);  // the whole flight is in by then
                const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
                // Index 0 is the client and 1 the server, and each one's bytes go to the other.
                // The end of either side, or a short send, ends the relay in both directions;
                // MSG_NOSIGNAL turns a vanished receiver into a failed send instead of a SIGPIPE.
                open = n > 0 && ::send(i == 0 ? server : client, buffer, size_t(n), MSG_NOSIGNAL) == n;
            }
        }
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }

    uint16_t target_;
    std::chrono::milliseconds delay_;
    uint16_t port_ = 0;
    // Must stay below port_, which listenOnLoopback fills in while this member is initialised; the
    // other way round, port_ would be set back to 0.
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The handshake's deadline counts from its start: a server whose every
// flight comes a little before the deadline would restart does not keep a
// TLS 1.2 handshake (two flights of the server) going past it.
TEST_F(TcpClientTls, TheHandshakeDeadlineIsNotRestartedByEachFlight) {
    peers::TlsServer server;
    // TLS 1.2 is needed for the second server flight. A full TLS 1.3 handshake has the client
    // waiting for one flight only, which would be through after 1.3 s, within the deadline.
    ASSERT_TRUE(server.start(*good_, {"-tls1_2"}));
    LateAnswers late(server.port(), 1300ms);
    ASSERT_NE(late.port(), 0);
    auto context = std::make_shared<SecureContext>(0);
    context->loadVerifyFile(good_->caCert.string());
    LogRecorder log;
    TcpClient client(context);
    client.setLogCallback(log.sink());
    // The server's flights arrive after about 1.3 s and 2.6 s. Counted from the start, 2 s run out
    // between them; a deadline restarted by the first flight would last until 3.3 s and let the
    // handshake succeed.
    client.setHandshakeTimeout(2);
    EXPECT_EQ(client.connect("127.0.0.1", late.port()), kResultHandshakeFailed) << log.all();
    EXPECT_TRUE(log.contains("Handshake failed: timed out")) << log.all();
}

TEST(SecureContextTest, MissingCaFileThrowsOnlyWithVerification) {
    SecureContext verifying(0);
    EXPECT_THROW(verifying.loadVerifyFile("/nonexistent/quorvel/trusted.ca"), std::runtime_error);
    // Without verification no CA is needed, so the same missing path must not keep a client from
    // being set up.
    SecureContext plain(1);
    EXPECT_FALSE(plain.verifyPeer);
    EXPECT_NO_THROW(plain.loadVerifyFile("/nonexistent/quorvel/trusted.ca"));
}

}  // namespace
