// The SNMP layer against net-snmp's snmpd on 127.0.0.1.
#include <gtest/gtest.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <memory>
#include <string>

#include "service/queues/snmp/QvlSnmpReporter.h"
#include "service/queues/snmp/tests/SnmpAgent.h"
#include "testing/TempRoot.h"

namespace {

using snmptest::SnmpAgent;

// Each test gets its own agent, and the process-wide SNMP settings are pointed at that agent's
// port. The settings outlive the fixture, so SetUp() keeps the old ones in saved_ and TearDown()
// puts them back; otherwise a later test would talk to an agent that has gone. root_ is declared
// before agent_ because the system root has to be in place before the agent is built and must stay
// until it is destroyed.
class SnmpAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(agent_.start());
        saved_ = snmpSettings();
        QvlSnmpSettings s = saved_;
        s.agentPort = agent_.port();
        s.timeoutMs = snmptest::kAnswerTimeoutMs;
        setSnmpSettings(s);
        agent_.setStatus(3);
        // 4294967290 is 5 below the largest 32-bit value and above INT32_MAX, so a counter that
        // passed through a signed type would read back as -6.
        agent_.set(SnmpAgent::kPageCounterOid, "counter", "4294967290");
    }
    void TearDown() override { setSnmpSettings(saved_); }

    std::unique_ptr<QvlSnmpSyntax> get(uint32_t version, const std::string& oid,
                                       const std::string& community = "public") {
        // The timeout is read from the settings at each call, so a test that changes them mid-way,
        // as WrongCommunityGetsNoAnswer does, gets its new value here. The result is owned by the
        // caller and is used after this reporter is destroyed.
        QvlSnmpReporter reporter(QvlSnmpSyntaxIpAddress("127.0.0.1"), QvlSnmpSyntaxOctetString(community), version,
                                 snmpSettings().timeoutMs);
        return std::unique_ptr<QvlSnmpSyntax>(reporter.get(QvlSnmpSyntaxOid(oid)));
    }

    quorvel::testing::TempRoot root_;
    SnmpAgent agent_;
    QvlSnmpSettings saved_;
};

TEST_F(SnmpAgentTest, ReadsEveryKindOfValueWithBothVersions) {
    agent_.set("1.3.6.1.4.1.55555.1", "string", "hello printer");
    agent_.set("1.3.6.1.4.1.55555.2", "ipaddress", "10.1.2.3");
    // Written with a leading dot but expected back as 1.3.6.1.2: valueText() gives the numbers
    // without it.
    agent_.set("1.3.6.1.4.1.55555.3", "objectid", ".1.3.6.1.2");
    agent_.set("1.3.6.1.4.1.55555.4", "gauge", "77");
    agent_.set("1.3.6.1.4.1.55555.5", "timeticks", "1234");
    struct Case {
        const char* oid;
        int kind;
        const char* text;
    } cases[] = {{SnmpAgent::kStatusOid, 2, "3"},
                 {SnmpAgent::kPageCounterOid, 4, "4294967290"},
                 {"1.3.6.1.4.1.55555.1", 8, "hello printer"},
                 {"1.3.6.1.4.1.55555.2", 11, "10.1.2.3"},
                 {"1.3.6.1.4.1.55555.3", 12, "1.3.6.1.2"},
                 {"1.3.6.1.4.1.55555.4", 5, "77"},
                 {"1.3.6.1.4.1.55555.5", 6, "1234"}};
    for (uint32_t version : {1u, 2u}) {
        for (const Case& c : cases) {
            auto value = get(version, c.oid);
            EXPECT_EQ(value->kind(), c.kind) << c.oid << " v" << version;
            EXPECT_EQ(value->valueText(), c.text) << c.oid << " v" << version;
        }
    }
}

// Counter64 tells the two protocols apart, since only v2c can carry it. Versions 0, 2 and 7 all
// read the value, which leaves 1 as the one number here that selects SNMPv1.
TEST_F(SnmpAgentTest, VersionOneIsSnmpV1AndEveryOtherValueV2c) {
    // A Counter64 cannot travel in SNMPv1: the agent answers noSuchName.
    agent_.set("1.3.6.1.4.1.55555.6", "counter64", "12345678901");
    // 12345678901 does not fit in 32 bits, so equal text also shows that the upper half arrived.
    EXPECT_EQ(get(2, "1.3.6.1.4.1.55555.6")->valueText(), "12345678901");
    EXPECT_EQ(get(0, "1.3.6.1.4.1.55555.6")->kind(), 7);
    EXPECT_EQ(get(7, "1.3.6.1.4.1.55555.6")->kind(), 7);
    try {
        get(1, "1.3.6.1.4.1.55555.6");
        FAIL() << "SNMPv1 carried a Counter64";
    } catch (const QvlSnmpException& e) {
        EXPECT_EQ(e.code, SNMP_ERR_NOSUCHNAME);
        // The size is asserted first because the next line indexes the vector. The reporter's own
        // line comes second, after the line of the failure beneath it.
        ASSERT_EQ(e.lines.size(), 2u);
        EXPECT_EQ(e.lines[1], "QvlSnmpReporterHelper::Query() => Fetching result PDU failed\r\nCommand: \r\n");
    }
}

// The same missing object fails in two ways. SNMPv1 puts an error status in the answer; v2c
// answers successfully with an exception value in the binding, which QvlSnmpImporter::Import()
// refuses with code 1000.
TEST_F(SnmpAgentTest, MissingObjectIsNoSuchNameInV1AndUndefinedSyntaxInV2c) {
    for (uint32_t version : {1u, 2u}) {
        try {
            get(version, "1.3.6.1.4.1.55555.99");
            FAIL();
        } catch (const QvlSnmpException& e) {
            EXPECT_EQ(e.code, version == 1 ? SNMP_ERR_NOSUCHNAME : 1000) << e.report();
        }
    }
}

// An agent does not answer a community it does not know, so the caller sees a timeout and not a
// refusal. The reporter throws it, while the status reader turns it into false.
TEST_F(SnmpAgentTest, WrongCommunityGetsNoAnswer) {
    QvlSnmpSettings s = snmpSettings();
    s.timeoutMs = 500;  // every read here waits for nothing
    setSnmpSettings(s);
    try {
        get(2, SnmpAgent::kStatusOid, "private");
        FAIL();
    } catch (const QvlSnmpException& e) {
        EXPECT_EQ(e.code, SNMPERR_TIMEOUT) << e.report();
    }
    // This reader uses version 1 where the read above used 2, so both protocols are seen to end in
    // silence.
    QvlSnmpStatusReader reader(QvlSnmpTarget("127.0.0.1", "private", 1));
    EXPECT_FALSE(reader.readStatus());
}

// One reader is used for all the reads, so its state has to follow the agent: 3, then 4, then a
// failure that also ends isValid() although two reads had succeeded before.
TEST_F(SnmpAgentTest, StatusReaderFollowsThePrinter) {
    QvlSnmpStatusReader reader(QvlSnmpTarget("127.0.0.1", "public", 2));
    ASSERT_TRUE(reader.readStatus());
    EXPECT_EQ(reader.lastStatus(), 3u);
    agent_.setStatus(4);
    ASSERT_TRUE(reader.readStatus());
    EXPECT_EQ(reader.lastStatus(), 4u);
    // A status that is not a number is not a status.
    agent_.set(SnmpAgent::kStatusOid, "string", "busy");
    EXPECT_FALSE(reader.readStatus());
    EXPECT_FALSE(reader.isValid());
}

TEST_F(SnmpAgentTest, FailedCounterStopsThePassButEveryCounterIsListed) {
    // The third counter does exist on the agent. A 0 for it below can therefore only mean that the
    // pass stopped at the missing second one.
    agent_.set("1.3.6.1.2.1.43.10.2.1.4.1.3", "counter", "30");
    const std::vector<QvlSnmpCounterValue> counters = {{SnmpAgent::kPageCounterOid, "", 0},
                                                       {"1.3.6.1.2.1.43.10.2.1.4.1.2", "", 0},
                                                       {"1.3.6.1.2.1.43.10.2.1.4.1.3", "", 0}};
    // A host name works for counters.
    QvlSnmpCounterChecker checker(QvlSnmpTarget("localhost", "public", 2), counters);
    // Forgets earlier traffic, so that the search in requests() below sees this pass alone.
    agent_.clearRequests();
    std::vector<QvlSnmpCounterValue> out;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(checker.checkAll(out));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("EXCEPTION in QvlSnmpCounterChecker::CheckOid QvlSnmpException\nCode => 1000\n"),
              std::string::npos)
        << printed;
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].value, 4294967290u);
    EXPECT_EQ(out[1].value, 0u);
    EXPECT_EQ(out[2].value, 0u);
    EXPECT_EQ(out[2].oid, "1.3.6.1.2.1.43.10.2.1.4.1.3");
    // The value 0 alone would not show that the counter was skipped; the agent's record shows that
    // it was never asked.
    EXPECT_EQ(agent_.requests().find("1.3.6.1.2.1.43.10.2.1.4.1.3"), std::string::npos) << agent_.requests();

    // The next pass starts again.
    agent_.set("1.3.6.1.2.1.43.10.2.1.4.1.2", "gauge", "20");
    // The same vector is passed again. The new values stand at indexes 1 and 2, so the results of
    // the first pass were replaced and not appended to.
    EXPECT_TRUE(checker.checkAll(out));
    EXPECT_EQ(out[1].value, 20u);
    EXPECT_EQ(out[2].value, 30u);
}

}  // namespace
