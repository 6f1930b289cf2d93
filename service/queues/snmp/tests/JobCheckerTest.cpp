// The job checker against snmpd, on a virtual clock: every sleep of the
// checker moves the clock on and plays the printer's script up to that time.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/queues/snmp/QvlSnmpJobChecker.h"
#include "service/queues/snmp/tests/SnmpAgent.h"
#include "testing/TempRoot.h"

namespace {

using snmptest::SnmpAgent;

struct ProgressCall {
    std::string text;
    int8_t phase;
    int64_t atMs;
};
// Global because the checker is handed a free function, which has no way to reach the fixture.
// SetUp empties it so that no test sees the calls of another.
std::vector<ProgressCall> progressCalls;
// A reference, not a copy, so each use reads the clock's current time.
const int64_t& virtualMs = snmptest::VirtualClock::nowMs;

void recordProgress(std::string text, int8_t phase) { progressCalls.push_back({std::move(text), phase, virtualMs}); }

class JobCheckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The agent picks its port in start(), so it must run before the clock, which points the
        // SNMP settings at that port.
        ASSERT_TRUE(agent_.start());
        clock_ = std::make_unique<snmptest::VirtualClock>(agent_.port());
        progressCalls.clear();
        agent_.setStatus(3);
        // Six below 2^32, so a small rise wraps the 32-bit counter.
        agent_.set(kPages, "counter", "4294967290");
        agent_.set(kSheets, "counter", "100");
    }
    // Destroying the clock restores the process-wide SNMP settings it saved.
    void TearDown() override { clock_.reset(); }

    // Add changes in ascending time: the clock plays them in the order added and stops at the
    // first that is not yet due, so a late one holds back those behind it.
    void at(int64_t ms, std::function<void()> change) { clock_->at(ms, std::move(change)); }
    void statusAt(int64_t ms, int status) {
        at(ms, [this, status] { agent_.setStatus(status); });
    }

    QvlSnmpJobChecker checker(int64_t timeoutMs, uint64_t pollMs, const std::string& address = "127.0.0.1") {
        // The checker's clock functions point into clock_, so a checker must not be used after
        // clock_ is replaced or restored.
        return QvlSnmpJobChecker(QvlSnmpTarget(address, "public", 2), {{kPages, "", 0}, {kSheets, "", 0}}, timeoutMs,
                                 pollMs, &recordProgress, "job-1", clock_->clock());
    }

    static constexpr const char* kPages = SnmpAgent::kPageCounterOid;
    // Must lie under a subtree that snmpd passes to the agent's script, or the written value is
    // not served.
    static constexpr const char* kSheets = "1.3.6.1.2.1.43.10.2.1.4.1.2";
    quorvel::testing::TempRoot root_;
    SnmpAgent agent_;
    std::unique_ptr<snmptest::VirtualClock> clock_;
};

TEST_F(JobCheckerTest, PrintingPrinterThatBecomesIdleGivesTheDifferences) {
    agent_.setStatus(4);
    // All three changes happen within one sleep, so the idle status does not appear before the new
    // counters.
    at(5000, [this] {
        agent_.set(kPages, "counter", "5");
        agent_.set(kSheets, "counter", "103");
        agent_.setStatus(3);
    });
    QvlSnmpJobChecker c = checker(10000, 1000);
    EXPECT_EQ(c.isPrinting(), 1);
    ASSERT_TRUE(c.readCountersBefore());
    EXPECT_TRUE(c.waitForJobToFinish());
    const auto differences = c.getCounterDifferences();
    ASSERT_EQ(differences.size(), 2u);
    EXPECT_EQ(differences[0].oid, kPages);
    // 6 steps from 4294967290 to the wrap and 5 more after it make 11.
    EXPECT_EQ(differences[0].value, 11u) << "wrapped once";
    EXPECT_EQ(differences[1].value, 3u);
    EXPECT_EQ(c.getCountersAfter().at(0).value, 5u);
    EXPECT_EQ(c.getCountersBefore().at(1).value, 100u);
    EXPECT_TRUE(progressCalls.empty()) << "finished within the first minute";
}

TEST_F(JobCheckerTest, WaitsForPrintingThenIdle) {
    statusAt(3000, 4);
    at(8000, [this] { agent_.set(kSheets, "counter", "104"); });
    statusAt(9000, 3);
    QvlSnmpJobChecker c = checker(10000, 1000);
    EXPECT_EQ(c.isPrinting(), 0);
    ASSERT_TRUE(c.readCountersBefore());
    EXPECT_TRUE(c.waitForJobToFinish());
    EXPECT_EQ(c.getCounterDifferences().at(1).value, 4u);
    // The status turns idle only when the clock reaches 9000, so an earlier end would mean the
    // wait did not see the printing phase through.
    EXPECT_GE(virtualMs, 9000);
}

TEST_F(JobCheckerTest, IdlePrinterFailsAfterTheTimeOutAndStillReadsTheAfterValues) {
    QvlSnmpJobChecker c = checker(10000, 1000);
    ASSERT_TRUE(c.readCountersBefore());
    EXPECT_FALSE(c.waitForJobToFinish());
    EXPECT_GE(virtualMs, 10000);
    // Leaves room for two polls of 1000 ms beyond the time-out, as the clock reports whole
    // seconds.
    EXPECT_LE(virtualMs, 12000);
    ASSERT_EQ(c.getCountersAfter().size(), 2u);
    EXPECT_EQ(c.getCountersAfter()[1].value, 100u);
    EXPECT_EQ(c.getCounterDifferences()[1].value, 0u);
}

TEST_F(JobCheckerTest, WarmupTimeDoesNotCountTowardTheTimeOut) {
    agent_.setStatus(5);
    // Warm-up lasts 20 s, twice the time-out, and the wait must still succeed.
    statusAt(20000, 4);
    statusAt(25000, 3);
    QvlSnmpJobChecker c = checker(10000, 1000);
    EXPECT_TRUE(c.waitForJobToFinish());
}

TEST_F(JobCheckerTest, EndlessWarmupEndsAfterNinetyPassesAndThenTheTimeOut) {
    agent_.setStatus(5);
    QvlSnmpJobChecker c = checker(10000, 1000);
    EXPECT_FALSE(c.waitForJobToFinish());
    // 90 passes of 1000 ms, then the full time-out of 10000 ms, give 100000 as the lower bound.
    EXPECT_GE(virtualMs, 90000 + 10000);
    EXPECT_LE(virtualMs, 90000 + 12000);
}

TEST_F(JobCheckerTest, EndStatesOfTheIdleWait) {
    struct Case {
        std::vector<std::pair<int64_t, int>> script;
        bool finished;
    } cases[] = {
        {{{3000, 2}}, false},                       // printing to unknown
        {{{3000, 1}, {6000, 3}}, true},             // a short "other" then idle
        {{{3000, 1}}, false},                       // "other" that outlasts its wait
        {{{3000, 5}, {5000, 3}}, true},             // warm-up after the job
    };
    for (const Case& k : cases) {
        // Has to come before statusAt, since it clears the script as well as the time.
        clock_->restart();
        agent_.setStatus(4);
        for (const auto& [ms, status] : k.script) statusAt(ms, status);
        QvlSnmpJobChecker c = checker(10000, 1000);
        EXPECT_EQ(c.waitForJobToFinish(), k.finished) << k.script.size() << " " << k.script[0].second;
        EXPECT_EQ(c.getCountersAfter().size(), 2u);
    }
}

TEST_F(JobCheckerTest, DeviceThatStopsAnsweringEndsTheWait) {
    // If the new clock were built first, it would save the old clock's settings, and the old one's
    // destructor would then overwrite the new port and time-out with the original ones.
    clock_.reset();  // its settings back first
    clock_ = std::make_unique<snmptest::VirtualClock>(agent_.port(), snmptest::kSilenceTimeoutMs);
    agent_.setStatus(4);
    at(3000, [this] { agent_.stop(); });
    QvlSnmpJobChecker c = checker(10000, 1000);
    ASSERT_TRUE(c.readCountersBefore());
    EXPECT_FALSE(c.waitForJobToFinish());
    // Waiting for a silent device takes real time but no virtual time, so the bound allows one
    // more poll after the stop at 3000.
    EXPECT_LE(virtualMs, 4000);
    ASSERT_EQ(c.getCountersAfter().size(), 2u);
    EXPECT_EQ(c.getCountersAfter()[0].value, 0u) << "counters that cannot be read are 0";
    EXPECT_EQ(c.isPrinting(), 255);
}

TEST_F(JobCheckerTest, ProgressAtMostOncePerMinuteWithThePhase) {
    statusAt(30000, 4);
    // Printing lasts 170 s, far beyond the 60 s time-out, and the wait still succeeds.
    statusAt(200000, 3);
    QvlSnmpJobChecker c = checker(60000, 5000);
    EXPECT_TRUE(c.waitForJobToFinish());
    // Calls more than 60 s apart on a 5 s poll are at least 65 s apart; counted from 0 that gives
    // 65, 130 and 195 s, all before the end at 200 s and after printing began at 30 s.
    ASSERT_EQ(progressCalls.size(), 3u);
    for (size_t i = 0; i < progressCalls.size(); ++i) {
        EXPECT_EQ(progressCalls[i].text, "job-1");
        EXPECT_EQ(progressCalls[i].phase, 2);
        if (i) {
            EXPECT_GT(progressCalls[i].atMs - progressCalls[i - 1].atMs, 60000);
        }
    }
}

TEST_F(JobCheckerTest, HostNameTargetFailsTheStatusButReadsTheCounters) {
    QvlSnmpJobChecker c = checker(10000, 1000, "localhost");
    // The status reader accepts only dotted IPv4 text, while the counter reader resolves names, so
    // 255 stands here beside working counters.
    EXPECT_EQ(c.isPrinting(), 255);
    EXPECT_FALSE(c.queryPrinterStatus());
    EXPECT_TRUE(c.readCountersBefore());
    EXPECT_FALSE(c.waitForJobToFinish());
    // The wait gave up without a single sleep, yet the after values below were still read.
    EXPECT_EQ(virtualMs, 0);
    EXPECT_EQ(c.getCountersAfter().at(1).value, 100u);
    EXPECT_TRUE(c.readCounters());
    EXPECT_EQ(c.getCounters().at(0).value, 4294967290u);
}

}  // namespace
