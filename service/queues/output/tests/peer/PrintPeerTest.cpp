// The senders against real printers' programs on 127.0.0.1: socat (raw),
// LPRng lpd (LPR), ippeveprinter (IPP, plain and TLS) and openssl s_server
// (raw over TLS with and without peer verification).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "foundation/src/logging/EventLog.h"
#include "platform/eventlog/EventLog.h"
#include "service/queues/output/Print.h"
#include "service/queues/output/tests/OutputFixture.h"
#include "foundation/src/text/StringUtils.h"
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
    for (const auto& r : platform::eventlog::readEventLog()) all += quorvel::text::toUtf8(r.text()) + "\n";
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
    EXPECT_EQ(print.printRAW(spool(data), 1400, "", 0, "job", nullptr), 0);
    ASSERT_TRUE(sink.waitForExit(30s));
    EXPECT_EQ(sink.received(), data);
}

TEST_F(PrintPeerTest, RawPrinterThatNeverClosesStillCountsAsSent) {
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
    EXPECT_EQ(print.printRAW(spool("small job"), 1400, "", 0, "job", nullptr), 0);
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
    EXPECT_EQ(quiet.printRAW(spool("small job"), 1400, "", 0, "job", nullptr), 0);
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
        EXPECT_EQ(print.printRAW(spool(data), 1400, "", 0, "job", nullptr), 0);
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
    EXPECT_EQ(print.printLPR(spool(data), 1400, lpd.queue(), "alice", 7, "report.pdf", "", 0, "job", nullptr), 0);
    const auto jobs = lpd.waitForJobs(1, 60s);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].data, data);
    EXPECT_EQ(jobs[0].controlFields.at('P'), "alice");
    EXPECT_EQ(jobs[0].controlFields.at('J'), "report.pdf");
    EXPECT_EQ(jobs[0].controlFields.at('H'), "PC1");

    // A queue lpd does not have is refused with a non-zero byte.
    CPrint refused(60, 30, 30, 10);
    ASSERT_EQ(refused.estb_connect(0, "127.0.0.1", lpd.port()), 0);
    EXPECT_EQ(refused.printLPR(spool("x"), 1400, "nosuchqueue", "alice", 8, "x", "", 0, "job", nullptr), 6);
}

client::IppPrintArguments ippArgs(const peers::IppPrinter& printer, const std::u16string& file, const char* scheme) {
    client::IppPrintArguments a;
    a.jobId = "job";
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

}  // namespace
