// Settings outside the range the settings page prints, with the real
// programs: quorvelsrv names each in its output and the event log with the
// value it uses, and that value, never the stored one cut to its low bits,
// is what reaches the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/Eventually.h"
#include "testing/ChildProcess.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"
#include "testing/peers/Peers.h"

namespace {

using namespace std::chrono_literals;
using quorvel::testing::CaptureChain;
using quorvel::testing::eventually;
using quorvel::testing::peers::SlowSink;

class SettingsRange : public ::testing::Test {
protected:
    void start(std::vector<std::pair<std::u16string, uint32_t>> settings) {
        CaptureChain::Options options;
        options.portLog = false;
        options.settings = std::move(settings);
        chain = std::make_unique<CaptureChain>(options);
        std::string why;
        ASSERT_TRUE(chain->setUp(&why)) << why;
        ASSERT_TRUE(chain->startService(&why)) << why;
    }

    quorvel::testing::TempRoot root;
    std::unique_ptr<CaptureChain> chain;
};

TEST_F(SettingsRange, AValueOutsideItsRangeIsNamedAndTheDefaultIsUsed) {
    ASSERT_NO_FATAL_FAILURE(start({{u"ClientMode", 70000},
                                   {u"HandOverPreference", 300},
                                   {u"HandoverGetAck", 300},
                                   {u"Retries", 0x80000000u},
                                   {u"ServerPrintTimeout", 70000}}));
    chain->server.queuePrintAnswer({0, "5b0e7c1a-2d3f-4e5a-8b6c-00000000e001"});
    ASSERT_NE(chain->print("range test", 1), 0u) << chain->spooler->log();
    ASSERT_TRUE(chain->waitForCommand(2)) << chain->serviceLog();

    // On the wire: the defaults, not 70000 cut to 4464 nor 300 to 44.
    const auto request = chain->requestsFor(1);
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].number("clientMode"), 0);
    const auto spoolDone = chain->requestsFor(2);
    ASSERT_EQ(spoolDone.size(), 1u);
    EXPECT_EQ(spoolDone[0].number("handOverPreference"), 0);

    for (const std::string said : {
             "ClientMode 70000 is refused: allowed are 0 to 65535; 0 is used.",
             "HandOverPreference 300 is refused: allowed are 0 to 255; 0 is used.",
             "HandoverGetAck 300 is refused: allowed are 0 to 255; 0 is used.",
             "Retries 2147483648 is refused: allowed are 0 to 2147483647; 0 is used.",
             // Read when the job's timers start.
             "ServerPrintTimeout 70000 is refused: allowed are 0 to 65535 seconds; 0 (no limit) is used.",
         }) {
        EXPECT_TRUE(eventually([&] {
            return client::testing::readText(chain->serviceOutput()).find(said) != std::string::npos &&
                   quorvel::testing::eventLogText().find(said) != std::string::npos;
        }, 30s)) << said << "\n" << chain->serviceLog();
    }
}

// The result of a hand-over is told to the server with Retries 200: its
// count of tries is a signed byte, which took 200 as -56 (no result at all).
TEST_F(SettingsRange, AHandOverResultIsToldWithRetriesAboveASignedByte) {
    ASSERT_NO_FATAL_FAILURE(start({{u"Retries", 200}}));
    // A hand-over point that takes no connection (a port bound, never
    // listened on): the job is not found here anyway, and that is the result.
    const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(chain->server.handOver("127.0.0.1", chain->clientPort, "5b0e7c1a-2d3f-4e5a-8b6c-00000000e002",
                                     "127.0.0.1", ntohs(a.sin_port), chain->server.port(), 1),
              0);
    EXPECT_TRUE(chain->waitForCommand(25, 1, 60s)) << chain->serviceLog();
    ::close(closed);
}

// PrintSendTimeout bounds a stall, not a transfer (as the settings page
// says): with 3 s, a printer that keeps taking data for much longer gets the
// whole job, one that stops taking data has the transfer broken off.
TEST_F(SettingsRange, PrintSendTimeoutBreaksOffAStallNotASlowTransfer) {
    ASSERT_NO_FATAL_FAILURE(start({{u"PrintSendTimeout", 3}}));
    // Larger than what the sockets' buffers take in.
    const std::string data = quorvel::testing::documentBytes(12 * 1024 * 1024);
    struct Case {
        const char* name;
        const char* uuid;
        size_t bytesPerSecond;
        bool stalls;
        int64_t outcome;  // of command 5
    };
    const Case cases[] = {
        // About 8 s for the job, never 3 s without taking data.
        {"slow", "5b0e7c1a-2d3f-4e5a-8b6c-00000000e003", 3 << 19, false, 4},
        {"stalled", "5b0e7c1a-2d3f-4e5a-8b6c-00000000e004", 3 << 19, true, 5},
    };
    size_t held = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chain->server.queuePrintAnswer({0, c.uuid});
        ASSERT_NE(chain->print(data, 1), 0u) << chain->spooler->log();
        ASSERT_TRUE(chain->waitForCommand(2, ++held)) << chain->serviceLog();
        SlowSink printer(c.bytesPerSecond, c.stalls);
        const size_t results = chain->requestsFor(5).size();
        EXPECT_EQ(chain->commenceRaw(c.uuid, printer.port()), 7) << chain->serviceLog();
        ASSERT_TRUE(chain->waitForCommand(5, results + 1, 120s)) << chain->serviceLog();
        const auto result = chain->requestsFor(5).back();
        EXPECT_EQ(result.text("jobText"), c.uuid);
        EXPECT_EQ(result.number("outcome"), c.outcome) << chain->serviceLog();
        if (c.outcome == 4)
            EXPECT_TRUE(eventually([&] { return printer.ended() && printer.received() == data.size(); }, 60s))
                << printer.received();
        else
            EXPECT_LT(printer.received(), data.size());
    }
}

}  // namespace
