// The senders against real printers' programs on 127.0.0.1: socat (raw, and
// a printer that stops reading), LPRng lpd (LPR), ippeveprinter (IPP, plain
// and TLS) and openssl s_server (raw over TLS with and without peer
// verification).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "foundation/src/logging/EventLog.h"
#include "platform/eventlog/EventLog.h"
#include "platform/text/Text.h"
#include "service/queues/output/Print.h"
#include "service/queues/output/tests/OutputFixture.h"
#include "testing/Eventually.h"
#include "testing/Files.h"
#include "testing/TempRoot.h"
#include "testing/peers/NetPeers.h"
#include "testing/peers/Peers.h"

namespace {

using client::CPrint;
namespace peers = quorvel::testing::peers;
using namespace std::chrono_literals;

// The texts of the event log entries written so far in this test's root.
std::string eventLogText() {
    std::string all;
    for (const auto& r : platform::eventlog::readEventLog())
        all += platform::text::toUtf8(r.text(), platform::text::substitute) + "\n";
    return all;
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

class PrintPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        quorvel::logging::setEventLogSourceName(u"QuorvelClientService");
        certDir_ = new std::filesystem::path(peers::makeTempDir("quorvel-printcerts"));
        certs_ = new peers::TestCertificates;
        ASSERT_TRUE(peers::makeTestCertificates(*certDir_, {"DNS:localhost", "IP:127.0.0.1"}, *certs_));
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        if (!std::getenv("QUORVEL_KEEP_TEST_ROOT")) std::filesystem::remove_all(*certDir_, ec);
        delete certs_;
        delete certDir_;
    }

    void SetUp() override {
        // The installation folder holds trusted.ca, our test CA.
        std::filesystem::create_directories(root.path() / "drives/c/Quorvel");
        std::filesystem::copy_file(certs_->caCert, root.path() / "drives/c/Quorvel/trusted.ca");
        setRegistry(true);
    }

    void setRegistry(bool verify) { ASSERT_EQ(quorvel::testing::importOutputSettings(verify), 0u); }

    std::u16string spool(const std::string& bytes) { return quorvel::testing::writeSpoolFile(root, bytes); }

    quorvel::testing::TempRoot root;
    static inline std::filesystem::path* certDir_ = nullptr;
    static inline peers::TestCertificates* certs_ = nullptr;
};

TEST_F(PrintPeerTest, RawIntoSocat) {
    peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    const std::string data = pattern(2 * 1024 * 1024 + 5);
    CPrint print(60, 30, 30, 10);
    ASSERT_EQ(print.estb_connect(0, "127.0.0.1", sink.port()), 0);
    EXPECT_EQ(print.printRAW(spool(data), 1400, nullptr), 0);
    ASSERT_TRUE(sink.waitForExit(30s));
    EXPECT_EQ(sink.received(), data);
}

// It has every byte (acknowledged) but never confirms the job with its
// close: printed, unconfirmed.
TEST_F(PrintPeerTest, RawPrinterThatNeverClosesCountsAsPrintedUnconfirmed) {
    // A listener that never accepts: the connection waits in its backlog.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    CPrint print(60, 30, 30, 1);
    ASSERT_EQ(print.estb_connect(0, "127.0.0.1", ntohs(addr.sin_port)), 0);
    EXPECT_EQ(print.printRAW(spool("small job"), 1400, nullptr), client::kPrintUnconfirmed);
    // The drain ended at the close time-out: a warning, not a failure.
    EXPECT_NE(eventLogText().find("Function:\tclient::CPrint::printRAW\nLine:\t\t470\n\n"
                                  "Failed to receive and discard all: 10060"),
              std::string::npos)
        << eventLogText();

    // Without the LogWarning switch nothing is written.
    const size_t before = platform::eventlog::readEventLog().size();
    CPrint quiet(60, 30, 30, 1);
    quiet.setLogSwitches(true, false);
    ASSERT_EQ(quiet.estb_connect(0, "127.0.0.1", ntohs(addr.sin_port)), 0);
    EXPECT_EQ(quiet.printRAW(spool("small job"), 1400, nullptr), client::kPrintUnconfirmed);
    EXPECT_EQ(platform::eventlog::readEventLog().size(), before);
    ::close(fd);
}

TEST_F(PrintPeerTest, RawOverTlsWithVerification) {
    struct Case {
        const char* name;
        bool verify;
        const char* host;
        uint32_t secureMethod;
        int32_t connect;
    };
    const Case cases[] = {
        {"verified", true, "localhost", 16, 0},
        {"verified by address", true, "127.0.0.1", 16, 0},
        {"TLS 1.0 only is refused by the server", true, "localhost", 4, 2},
        {"verification off", false, "localhost", 16, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setRegistry(c.verify);
        peers::TlsServer server;
        ASSERT_TRUE(server.start(*certs_));
        CPrint print(60, 30, 30, 10);
        ASSERT_EQ(print.estb_connect(c.secureMethod, c.host, server.port()), c.connect);
        if (c.connect != 0) continue;
        const std::string data = pattern(300000);
        EXPECT_EQ(print.printRAW(spool(data), 1400, nullptr), 0);
        ASSERT_TRUE(server.waitForBytes(data.size(), 30s));
        EXPECT_EQ(server.received(), data);
    }
}

TEST_F(PrintPeerTest, TlsRefusesAPrinterWhoseCertificateNamesAnotherHost) {
    const auto otherDir = peers::makeTempDir("quorvel-othercert");
    peers::TestCertificates other;
    ASSERT_TRUE(peers::makeTestCertificates(otherDir, {"DNS:printer.test"}, other, "printer.test"));
    std::filesystem::copy_file(other.caCert, root.path() / "drives/c/Quorvel/trusted.ca",
                               std::filesystem::copy_options::overwrite_existing);
    for (bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verification on" : "verification off");
        setRegistry(verify);
        peers::TlsServer server;
        ASSERT_TRUE(server.start(other));
        CPrint print(60, 30, 30, 10);
        EXPECT_EQ(print.estb_connect(16, "127.0.0.1", server.port()), verify ? 2 : 0);
    }
    // The TCP client's texts go to the event log whatever the switches say.
    const std::string log = eventLogText();
    EXPECT_NE(log.find("File:\t\tPrint\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Line:\t\t163\n\nFailed to verify certificate: /CN=printer.test"), std::string::npos) << log;
    EXPECT_NE(log.find("Handshake failed: "), std::string::npos) << log;
    std::error_code ec;
    std::filesystem::remove_all(otherDir, ec);
}

TEST_F(PrintPeerTest, LprIntoLpd) {
    peers::LpdServer lpd;
    if (!lpd.start()) GTEST_SKIP() << "lpd cannot run here: " << lpd.reason();
    const std::string data = pattern(100000);
    CPrint print(60, 30, 30, 10);
    ASSERT_EQ(print.estb_connect(0, "127.0.0.1", lpd.port()), 0);
    EXPECT_EQ(print.printLPR(spool(data), 1400, lpd.queue(), "alice", 7, "report.pdf", nullptr), 0);
    const auto jobs = lpd.waitForJobs(1, 60s);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].data, data);
    EXPECT_EQ(jobs[0].controlFields.at('P'), "alice");
    EXPECT_EQ(jobs[0].controlFields.at('J'), "report.pdf");
    EXPECT_EQ(jobs[0].controlFields.at('H'), "PC1");

    // Names are cut to 31 and 99 octets of whole characters; lpd keeps each
    // byte outside ASCII as one '_': 15 two-byte and 33 three-byte characters.
    std::string user, job;
    for (int i = 0; i < 40; ++i) user += "\xc3\xa9";
    for (int i = 0; i < 150; ++i) job += "\xe2\x82\xac";
    CPrint named(60, 30, 30, 10);
    ASSERT_EQ(named.estb_connect(0, "127.0.0.1", lpd.port()), 0);
    EXPECT_EQ(named.printLPR(spool("named"), 1400, lpd.queue(), user, 8, job, nullptr), 0);
    const auto both = lpd.waitForJobs(2, 60s);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1].data, "named");
    EXPECT_EQ(both[1].controlFields.at('P'), std::string(2 * 15, '_'));
    EXPECT_EQ(both[1].controlFields.at('J'), std::string(3 * 33, '_'));

    // A queue lpd does not have is refused with a non-zero byte.
    CPrint refused(60, 30, 30, 10);
    ASSERT_EQ(refused.estb_connect(0, "127.0.0.1", lpd.port()), 0);
    EXPECT_EQ(refused.printLPR(spool("x"), 1400, "nosuchqueue", "alice", 9, "x", nullptr), 6);

    // An empty queue name goes out as the bare command and the answer is
    // read: this lpd takes no bare command and closes without one.
    CPrint noQueue(60, 30, 30, 10);
    ASSERT_EQ(noQueue.estb_connect(0, "127.0.0.1", lpd.port()), 0);
    EXPECT_EQ(noQueue.printLPR(spool("x"), 1400, "", "alice", 10, "x", nullptr), 5);
    const auto logged = [&] {
        return quorvel::testing::readFile(lpd.dir() / "lpd.log").find("short request line '^B'") != std::string::npos;
    };
    EXPECT_TRUE(quorvel::testing::eventually(logged, 30s)) << quorvel::testing::readFile(lpd.dir() / "lpd.log");
}

client::IppPrintArguments ippArgs(const peers::IppPrinter& printer, const std::u16string& file, const char* scheme) {
    client::IppPrintArguments a;
    a.userName = "alice";
    a.spoolFile = file;
    a.printerHost = "localhost";
    a.printerPort = printer.port();
    a.printerUri = std::string(scheme) + "://localhost:" + std::to_string(printer.port()) + "/ipp/print";
    a.chunkSize = 1400;
    return a;
}

// The printer types application/octet-stream documents by their first bytes.
std::string postscript(size_t n) { return "%!PS-Adobe-3.0\n%%Pages: 1\n" + pattern(n); }

TEST_F(PrintPeerTest, IppIntoIppeveprinter) {
    peers::IppPrinter printer;
    ASSERT_TRUE(printer.start()) << printer.log();
    const std::string data = postscript(500000);
    CPrint print(60, 30, 30, 10);
    ASSERT_EQ(print.estb_connect(0, "localhost", printer.port()), 0);
    EXPECT_EQ(print.printIPP(ippArgs(printer, spool(data), "ipp"), nullptr), 0) << printer.log();
    const auto docs = printer.waitForDocuments(1, 60s);
    ASSERT_EQ(docs.size(), 1u) << printer.log();
    EXPECT_EQ(docs[0], data);

    // A path the printer does not serve: an HTTP error, so result 6.
    CPrint wrongPath(60, 30, 30, 10);
    ASSERT_EQ(wrongPath.estb_connect(0, "localhost", printer.port()), 0);
    auto args = ippArgs(printer, spool("x"), "ipp");
    args.printerUri = "ipp://localhost:" + std::to_string(printer.port()) + "/no/such/printer";
    EXPECT_EQ(wrongPath.printIPP(args, nullptr), 6);

    // A document the printer cannot take: IPP status client-error, so result 6.
    CPrint unsupported(60, 30, 30, 10);
    ASSERT_EQ(unsupported.estb_connect(0, "localhost", printer.port()), 0);
    EXPECT_EQ(unsupported.printIPP(ippArgs(printer, spool(pattern(5000)), "ipp"), nullptr), 6);
}

TEST_F(PrintPeerTest, IppOverTlsIntoIppeveprinter) {
    peers::IppPrinter printer;
    ASSERT_TRUE(printer.start(certs_)) << printer.log();
    const std::string data = postscript(200000);
    CPrint print(60, 30, 30, 10);
    ASSERT_EQ(print.estb_connect(16, "localhost", printer.port()), 0) << printer.log();
    EXPECT_EQ(print.printIPP(ippArgs(printer, spool(data), "ipps"), nullptr), 0) << printer.log();
    const auto docs = printer.waitForDocuments(1, 60s);
    ASSERT_EQ(docs.size(), 1u) << printer.log();
    EXPECT_EQ(docs[0], data);
}

// A printer that takes the connection (and, for LPR, acknowledges every
// command) and then stops reading: socat feeds what arrives to a program
// that never reads its input. With `takesThenResets`, the program reads that
// many bytes and ends instead: socat closes the connection with bytes
// unread, which resets it (a printer switched off mid-job).
struct StalledPrinter {
    peers::PeerProcess process;
    std::filesystem::path dir = peers::makeTempDir("quorvel-stalled");
    uint16_t port = 0;

    bool start(bool acknowledgeLpr, const peers::TestCertificates* certs, uint64_t takesThenResets = 0) {
        peers::writeFile(dir / "reader.sh",
                         std::string("#!/bin/sh\n") + (acknowledgeLpr ? "printf '\\000\\000\\000\\000'\n" : "") +
                             (takesThenResets > 0 ? "head -c " + std::to_string(takesThenResets) + " >/dev/null\n"
                                                  : "exec sleep 600\n"),
                         true);
        const std::string reader = "EXEC:" + (dir / "reader.sh").string();
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = peers::freeLoopbackPort();
            std::string listen = (certs ? "OPENSSL-LISTEN:" : "TCP-LISTEN:") + std::to_string(port) +
                                 ",bind=127.0.0.1,reuseaddr";
            // A printer's small receive buffer: what it acknowledges is about what it read.
            if (takesThenResets > 0) listen += ",rcvbuf=4096";
            if (certs)
                listen += ",cert=" + certs->serverCert.string() + ",key=" + certs->serverKey.string() + ",verify=0";
            std::vector<std::string> argv = {"socat"};
            if (!acknowledgeLpr) argv.push_back("-u");
            argv.push_back(listen);
            argv.push_back(reader);
            if (!process.start(argv, dir / "socat.log")) return false;
            if (quorvel::testing::eventuallyWhile([&] { return process.running(); },
                                                  [&] { return peers::isListening(port); }, 10s))
                return true;
            process.stop();
        }
        return false;
    }
    ~StalledPrinter() {
        process.stop();
        peers::removeDir(dir);
    }
};

// A printer that takes part of the job and resets, the rest of it handed
// to this side's socket already: the job broke off (2), never printed,
// with or without TLS.
TEST_F(PrintPeerTest, APrinterThatResetsMidJobBreaksItOff) {
    struct Case {
        const char* name;
        bool ipp;
        bool tls;
    };
    const Case cases[] = {
        {"raw", false, false}, {"raw over TLS", false, true}, {"IPP", true, false}, {"IPP over TLS", true, true}};
    setRegistry(false);
    const std::u16string file = spool(postscript(900 << 10));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StalledPrinter printer;
        ASSERT_TRUE(printer.start(false, c.tls ? certs_ : nullptr, 300 << 10));
        CPrint print(60, 30, 30, 10);
        ASSERT_EQ(print.estb_connect(c.tls ? 16 : 0, "127.0.0.1", printer.port), 0);
        client::IppPrintArguments a;
        a.spoolFile = file;
        a.printerHost = "127.0.0.1";
        a.printerPort = printer.port;
        a.printerUri = "ipp://127.0.0.1/ipp/print";
        EXPECT_EQ(c.ipp ? print.printIPP(a, nullptr) : print.printRAW(file, 1400, nullptr),
                  client::kPrintDataWriteFailed);
    }
    EXPECT_NE(eventLogText().find("The printer broke the job off: "), std::string::npos) << eventLogText();
}

TEST_F(PrintPeerTest, ADeleteEndsATransferToAPrinterThatStoppedReading) {
    enum Protocol { raw, lpr, ipp };
    struct Case {
        const char* name;
        Protocol protocol;
        bool tls;
    };
    const Case cases[] = {
        {"raw", raw, false},
        {"LPR", lpr, false},
        {"IPP", ipp, false},
        {"raw over TLS", raw, true},
        {"IPP over TLS", ipp, true},
    };
    // Far more than the socket buffers of both sides take.
    const auto file = root.path() / "drives/c/spool/large.bin";
    std::filesystem::create_directories(file.parent_path());
    { std::ofstream(file, std::ios::binary); }
    std::filesystem::resize_file(file, 256ull << 20);
    const std::u16string spoolFile = u"C:\\spool\\large.bin";
    setRegistry(false);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StalledPrinter printer;
        ASSERT_TRUE(printer.start(c.protocol == lpr, c.tls ? certs_ : nullptr));
        quorvel::testing::ProgressReports reports;
        // Without the abort a stalled write would wait for this long.
        CPrint print(60, 60, 60, 10);
        print.setProgressReport(reports.report());
        print.setProgressIntervals(10ms, 30ms);
        ASSERT_EQ(print.estb_connect(c.tls ? 16 : 0, "127.0.0.1", printer.port), 0);
        client::AbortFlag abort{0};
        auto sending = std::async(std::launch::async, [&] {
            switch (c.protocol) {
                case raw: return print.printRAW(spoolFile, 1400, &abort);
                case lpr: return print.printLPR(spoolFile, 1400, "raw", "alice", 1, "doc", &abort);
                case ipp: {
                    client::IppPrintArguments a;
                    a.spoolFile = spoolFile;
                    a.printerHost = "127.0.0.1";
                    a.printerPort = printer.port;
                    a.printerUri = "ipp://127.0.0.1/ipp/print";
                    a.chunkSize = 1400;
                    return print.printIPP(a, &abort);
                }
            }
            return -1;
        });
        ASSERT_TRUE(reports.waitForStall(60s));
        ASSERT_EQ(sending.wait_for(0s), std::future_status::timeout);
        const auto deleted = std::chrono::steady_clock::now();
        abort.cancel();
        // Well before any time-out of the connection.
        ASSERT_EQ(sending.wait_for(30s), std::future_status::ready);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - deleted).count();
        EXPECT_EQ(sending.get(), client::kPrintAborted);
        EXPECT_LT(seconds, 10.0);
        std::printf("[ stalled ] %s ended %.3f s after the abort\n", c.name, seconds);
    }
}

}  // namespace
