// A print under way that is deleted, or cut by the service's stop, with the
// real programs: quorvelsrv in the console, the fake print server, a socat
// raw sink or a slow reader of the test's own as the printer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog/EventLog.h"
#include "platform/text/Text.h"
#include "service/core/handover/Handover.h"
#include "testing/Eventually.h"
#include "testing/Files.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"
#include "testing/peers/Peers.h"

namespace {

namespace fs = std::filesystem;
namespace peers = quorvel::testing::peers;
using namespace std::chrono_literals;
using quorvel::testing::CaptureChain;
using quorvel::testing::eventually;
using quorvel::testing::RecordedRequest;
using quorvel::testing::peers::SlowSink;

std::string eventLog() { return quorvel::testing::eventLogText(); }

class PrintAbort : public ::testing::Test {
protected:
    void SetUp() override {
        handoff = peers::freeLoopbackPort();
        CaptureChain::Options options;
        options.portLog = false;
        options.settings = {{u"HandoffPort", handoff}};
        chain = std::make_unique<CaptureChain>(options);
        std::string why;
        ASSERT_TRUE(chain->setUp(&why)) << why;
        ASSERT_TRUE(chain->startService(&why)) << why;
        ASSERT_TRUE(eventually([&] { return quorvel::testing::listensOn(chain->service.id(), handoff); }, 30s));
    }

    // A held job of these bytes, handed over as another workstation does.
    void holdJob(const std::string& uuid, const std::string& bytes) {
        ASSERT_EQ(chain->handOverJob(handoff, uuid, bytes, -1), 0);
        ASSERT_TRUE(eventually([&] { return fs::exists(heldFile(uuid)); }, 30s)) << chain->serviceLog();
    }
    fs::path heldFile(const std::string& uuid) const { return chain->spoolFolder() / (uuid + ".quorvel.h"); }

    int16_t commence(const std::string& uuid, uint16_t printerPort) { return chain->commenceRaw(uuid, printerPort); }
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
    std::vector<fs::path> owedMarks() const {
        std::vector<fs::path> marks;
        for (const auto& e : fs::directory_iterator(chain->spoolFolder()))
            if (e.path().extension() == ".print-result") marks.push_back(e.path());
        return marks;
    }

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
            // Too late: answered so, or the server had the result already.
            EXPECT_TRUE(answer == 2 || (answer == 1 && reportedFirst == 4)) << answer << " " << reportedFirst;
        }
        EXPECT_TRUE(eventually([&] { return !fs::exists(heldFile(uuid)); }, 10s)) << "the deleted job's file goes";
    }
    EXPECT_GT(stopped, 0) << "no delete reached a transfer under way";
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

}  // namespace
