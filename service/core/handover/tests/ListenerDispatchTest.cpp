// The commands reach their handlers through the service's own listeners:
// a job handed from the ClientPort of one service to the HandoffPort of
// another, and the performance snapshot on ClientPort.
#include <thread>

#include "service/core/handover/Handover.h"
#include "service/core/handover/PerformanceSnapshot.h"
#include "service/core/handover/tests/HandoverTestSupport.h"
#include "service/core/jobs/JobIntake.h"
#include "service/core/listeners/ServerListeners.h"
#include "service/core/pipe/PipeModule.h"

namespace handovertest {
namespace {

using quorvel::testing::RecordedRequest;

// Plain ASCII, so the tests can widen it character by character into a UTF-16 path.
const std::string kJob = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

// Runs one listener of the service on its own thread for the length of a scope. Check ok before
// using the port: if listening failed, no thread was started.
struct Running {
    Running(client::CQVLService& service, client::ListenPort kind) : listener(service, kind, 0) {
        // Listening starts in the constructor rather than on the thread, so boundPort() can be
        // used as soon as the object exists.
        ok = listener.listenNow();
        if (ok) thread = std::thread([this] { listener.run({}); });
    }
    ~Running() {
        // Stopping comes first because the join waits for run() to return.
        listener.stop();
        if (thread.joinable()) thread.join();
    }
    client::ServerListener listener;
    std::thread thread;
    bool ok = false;
};

// Two services in one process share the fake print server but have separate spool and job data
// folders: holder owns the job and point receives it. Both are built from the same parts, so the
// command table is the same for the two.
class ThroughListeners : public ::testing::Test {
protected:
    void SetUp() override {
        client::ServiceParts parts;
        client::registerPipeModule(parts);
        client::setServerCommandHandler(parts, 23, client::handleHandOverRequest);
        client::setServerCommandHandler(parts, 24, client::handleHandOverTicket);
        client::setServerCommandHandler(parts, 43, client::handlePerformanceSnapshot);
        quorvel::logging::setEventLogSourceName(u"QuorvelClientService");
        // Command 25 carries the outcome of a hand-over. Its number is read from message 1 and
        // stored as "result"; without a session or message the field is simply not added.
        server.setHandler(25, [](trans::CQVLCommClass& c, RecordedRequest& r) {
            trans::MessagePtr m = c.sessionConnection ? c.sessionConnection->getMessageIX(1) : nullptr;
            if (m) r.add("result", int64_t{m->readUInt16()});
        });
        ASSERT_TRUE(server.start());
        client::testing::ServiceTestConfig config;
        config.serverPort = server.port();
        config.spoolPath = u"C:\\spoolA";
        config.jobDataDir = u"C:\\ProgramData\\Quorvel\\jobsA";
        holder = client::testing::makeTestService(parts, config);
        // The config object is reused with other folders, so a file found under spoolB can only
        // belong to the second service.
        config.spoolPath = u"C:\\spoolB";
        config.jobDataDir = u"C:\\ProgramData\\Quorvel\\jobsB";
        point = client::testing::makeTestService(parts, config);
        timings->performanceSample = std::chrono::milliseconds(100);
    }
    // Jobs are cleared while their services still exist, and the fake server stops last because
    // both services are configured with its port.
    void TearDown() override {
        clearJobs(*holder);
        clearJobs(*point);
        point.reset();
        holder.reset();
        server.stop();
    }

    client::testing::ScopedServiceTimings timings;
    quorvel::testing::TempRoot root;
    quorvel::testing::FakePrintServer server;
    client::testing::TestService holder;
    client::testing::TestService point;
};

TEST_F(ThroughListeners, JobFromClientPortToHandoffPort) {
    // 70000 bytes is more than the 65535 a 16-bit length can express, so the content cannot pass
    // in one block of that size.
    const std::string bytes = randomBytes(70000, 11);
    writeFile(root.path() / "drives" / "c" / "spoolA" / (kJob + ".quorvel.2"), bytes);
    client::addJob(*holder, u"dave", u"plan", "127.0.0.1", server.port(),
                   u"C:\\spoolA\\" + std::u16string(kJob.begin(), kJob.end()) + u".quorvel.2", kJob, false);
    {
        // The inner block ends both listeners and joins their threads before the results, the file
        // and the job count are checked.
        Running clientPort(*holder, client::ListenPort::Client);
        Running handoffPort(*point, client::ListenPort::Handoff);
        ASSERT_TRUE(clientPort.ok && handoffPort.ok);
        server.handOver("127.0.0.1", clientPort.listener.boundPort(), kJob, "127.0.0.1",
                        handoffPort.listener.boundPort(), server.port(), 1);
        // The wait is for the first request of whatever command; the filter below then proves that
        // it was command 25 and that it came once.
        ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(60)));
    }
    auto results = requestsOf(server, 25);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].number("result"), client::HANDOVER_OK);
    // The job starts as ".quorvel.2" in spoolA and must arrive byte for byte as ".quorvel.h" in
    // spoolB, entered as one job of the receiving service.
    EXPECT_EQ(readFile(root.path() / "drives" / "c" / "spoolB" / (kJob + ".quorvel.h")), bytes);
    EXPECT_EQ(jobCount(*point), 1u);
}

TEST_F(ThroughListeners, PerformanceSnapshotOnClientPort) {
    Running clientPort(*holder, client::ListenPort::Client);
    ASSERT_TRUE(clientPort.ok);
    // The text "perf" travels out with command 43 and must come back unchanged in the answer,
    // command 44.
    server.callBack("127.0.0.1", clientPort.listener.boundPort(), "perf");
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
    auto answers = requestsOf(server, 44);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].number("code"), 1);
    EXPECT_GT(answers[0].number("value1"), 0);
    EXPECT_EQ(answers[0].text("text"), "perf");
}

}  // namespace
}  // namespace handovertest
