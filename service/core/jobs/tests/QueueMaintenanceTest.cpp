/*
 * Exercises two passes over the queues in the registry: one moves queues from server to server by
 * a list of UUID pairs, the other removes queues whose printer is gone. Each test starts from two
 * queues on server A, one of them a local-printer queue, and one on server C. The move tests read
 * the server back from the registry after each step. The removal tests replace the printerPresence
 * seam, so their outcome does not depend on a running spooler.
 */
#include <gtest/gtest.h>

#include "service/core/jobs/QueueMaintenance.h"
#include "service/core/jobs/tests/JobServiceFixture.h"

using namespace jobtest;
using client::CregistryClient;

namespace {

const std::u16string kA = u"aaaaaaaa-0000-4000-8000-000000000001";
const std::u16string kB = u"bbbbbbbb-0000-4000-8000-000000000002";
const std::u16string kC = u"cccccccc-0000-4000-8000-000000000003";

// Sets up servers A, B and C and the queues q1 to q3 on printers P1 to P3. B starts without a
// queue, which makes it a visible target for moves.
class QueueMaintenance : public JobService {
protected:
    void SetUp() override {
        JobService::SetUp();
        for (const auto& s : {kA, kB, kC}) addServer(s);
        queue(u"q1", u"P1", kA, false);
        queue(u"q2", u"P2", kA, true);  // local-printer queue
        queue(u"q3", u"P3", kC, false);
    }
    void addServer(const std::u16string& uuid) {
        const std::u16string key = u"SOFTWARE\\Quorvel\\Servers\\" + uuid;
        client::testing::ensureMachineKey(key);
        regWriteString(HKEY_LOCAL_MACHINE, key, u"ip", u"10.0.0.1");
        regWriteDword(HKEY_LOCAL_MACHINE, key, u"port", 9000);
    }
    void removeServer(const std::u16string& uuid) {
        regDeleteKeyTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Servers\\" + uuid);
    }
    // Creates the queue first and then writes settings in which only the server and the
    // local-printer flag differ from the defaults.
    void queue(const std::u16string& q, const std::u16string& printer, const std::u16string& server, bool local) {
        makeQueue(q, printer, false);
        client::QueueSettings s;
        s.serverUuid = server;
        s.localPrinter = local;
        CregistryClient::regWriteQueue(q, s);
    }
    static std::u16string serverOf(const std::u16string& q) { return CregistryClient::regReadQueueServerUUID(q); }
};

}  // namespace

TEST_F(QueueMaintenance, PairsMoveQueuesToConfiguredServers) {
    EXPECT_FALSE(client::replaceServerUuidOnQueues(kA + u";" + kB + u";" + kC));  // odd
    EXPECT_FALSE(client::replaceServerUuidOnQueues(u";;"));
    // The odd list began with a complete pair from A to B, yet q1 is still on A: a malformed list
    // is refused before any pair is applied.
    EXPECT_EQ(serverOf(u"q1"), kA);

    removeServer(kB);
    EXPECT_FALSE(client::replaceServerUuidOnQueues(kA + u";" + kB));  // B is not configured
    EXPECT_EQ(serverOf(u"q1"), kA);
    addServer(kB);

    // The doubled separator leaves an empty entry that does not count, so this is still one pair.
    EXPECT_TRUE(client::replaceServerUuidOnQueues(kA + u";;" + kB));
    EXPECT_EQ(serverOf(u"q1"), kB);
    EXPECT_EQ(serverOf(u"q2"), kB);  // local-printer queues move too
    EXPECT_EQ(serverOf(u"q3"), kC);
}

// The second pair sees what the first one did: q1 goes from A to B and on to C. A list meant to
// swap two servers would therefore gather their queues on one of them.
TEST_F(QueueMaintenance, PairsApplyOneAfterAnother) {
    EXPECT_TRUE(client::replaceServerUuidOnQueues(kA + u";" + kB + u";" + kB + u";" + kC));
    EXPECT_EQ(serverOf(u"q1"), kC);
    EXPECT_EQ(serverOf(u"q2"), kC);
}

TEST_F(QueueMaintenance, AQueueWhosePrinterIsGoneIsNotMoved) {
    regDeleteKeyTree(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\P1");
    // The result is true although q1 was skipped, so it does not tell a caller that every queue on
    // A has moved.
    EXPECT_TRUE(client::replaceServerUuidOnQueues(kA + u";" + kB));
    EXPECT_EQ(serverOf(u"q1"), kA);
    EXPECT_EQ(serverOf(u"q2"), kB);
}

TEST_F(QueueMaintenance, NetworkQueuesWithoutPrinterAreRemoved) {
    // Reports every printer but P3 as absent, P2 included, so q2 can only survive by its
    // local-printer flag.
    client::jobSeams(service->parts()).printerPresence = [](const std::u16string& name) {
        return name == u"P3" ? PrinterPresence::Present : PrinterPresence::Absent;
    };
    client::removeQueuesWithoutPrinter(*service);
    EXPECT_FALSE(CregistryClient::regQueueExists(u"q1"));
    EXPECT_TRUE(CregistryClient::regQueueExists(u"q2"));  // local-printer queue stays
    EXPECT_TRUE(CregistryClient::regQueueExists(u"q3"));
    EXPECT_FALSE(CregistryClient::regQueueExists(kQueue));
}

// A printer the spooler cannot tell about (it does not answer) is not gone:
// its queue stays, and the pass says it is not complete.
TEST_F(QueueMaintenance, AQueueWhosePrinterCannotBeLookedUpStays) {
    client::jobSeams(service->parts()).printerPresence = [](const std::u16string& name) {
        // Taking Unknown for Absent would delete queue settings whenever the spooler is down.
        if (name == u"P1") return PrinterPresence::Unknown;
        return name == u"P3" ? PrinterPresence::Present : PrinterPresence::Absent;
    };
    EXPECT_FALSE(client::removeQueuesWithoutPrinter(*service));
    EXPECT_TRUE(CregistryClient::regQueueExists(u"q1"));
    EXPECT_TRUE(CregistryClient::regQueueExists(u"q3"));
    // One printer without an answer does not end the pass; queues whose printer is surely absent
    // are still removed.
    EXPECT_FALSE(CregistryClient::regQueueExists(kQueue));
}
