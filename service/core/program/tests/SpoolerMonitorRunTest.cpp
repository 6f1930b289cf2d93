// A whole service run with the modules as the service program links them:
// it starts a job monitor for every local-printer queue and the periodic
// test print only when its interval is not 0, and both have ended when the
// run returns.
#include <optional>

#include "foundation/src/config/CregistryClient.h"
#include "platform/spooler/Spooler.h"
#include "service/core/base/ServiceSemaphore.h"
#include "service/core/base/ServiceThreads.h"
#include "service/core/jobs/tests/JobServiceFixture.h"
#include "service/core/listeners/ServerListeners.h"
#include "service/core/listeners/SpoolerJobMonitor.h"
#include "service/core/listeners/tests/LocalPrinterHelpers.h"
#include "service/core/program/ServiceAssembly.h"
#include "service/core/program/ServiceRun.h"
#include "testing/Eventually.h"
#include "testing/spooler/LocalPrinterSpooler.h"

namespace sp = platform::spooler;
using namespace std::chrono_literals;

namespace {

const std::u16string kLocalA = u"Local A";
const std::u16string kLocalB = u"Local B";
const std::u16string kQueueA = u"6f1c0e52-0000-4000-8000-0000000000a1";
const std::u16string kQueueB = u"6f1c0e52-0000-4000-8000-0000000000b1";

// Parameter: testPrintIntervalms.
class ServiceRunMonitors : public jobtest::JobService, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(spooler.start());
        client::testing::ensureMachineKey(client::keys::kProduct);
        setDword(u"testPrintIntervalms", GetParam());
        client::CregistryClient::regWriteServiceConfigured();  // no first-start port set-up
        // The modules' tables as the program has them.
        parts = client::assembleService();
        client::listenerSeams(parts).stopService = [] {};
        JobService::SetUp();
        // The stop waits for the threads as long as a loaded machine may need.
        timings->stopTimeLimit = 60s;

        ASSERT_NO_FATAL_FAILURE(spooler.addPrinters({kLocalA, kLocalB}));
        for (const auto& [queue, printer] : {std::pair{kQueueA, kLocalA}, std::pair{kQueueB, kLocalB}}) {
            makeQueue(queue, printer, false);
            regWriteDword(HKEY_LOCAL_MACHINE, std::u16string(client::keys::kQueues) + u"\\" + queue, u"localPrinter",
                          1);
        }
        std::vector<std::u16string> names;
        client::CregistryClient::regListLocalPrinterNames(names);
        ASSERT_EQ(names.size(), 2u);
    }
    void TearDown() override {
        stop();
        JobService::TearDown();
        spooler.stop();
    }

    void start() {
        runner = std::thread([this] {
            EXPECT_FALSE(client::startListenerThreadsAndWaitForShutdown(*service, shutdown, false).exitCode);
        });
    }
    void stop() {
        if (!runner.joinable()) return;
        shutdown.release();
        runner.join();
    }
    std::shared_ptr<client::ServiceThread> monitorOf(const std::u16string& printer) {
        return service->findThread(client::kThreadJobMonitor, printer);
    }
    std::shared_ptr<client::ServiceThread> testPrintThread() {
        std::lock_guard lock(client::CQVLService::threadListLock());
        for (const auto& e : service->threadList())
            if (e.thread && e.thread->name() == "threadTestPrint" && e.kind == client::kThreadListener) return e.thread;
        return nullptr;
    }
    size_t strayAnnouncements() const {
        size_t n = 0;
        for (const auto& r : server.requests())
            if (r.command == 1 && r.text("documentName") == "stray document") ++n;
        return n;
    }
    size_t testPrintRequests() const {
        size_t n = 0;
        for (const auto& r : server.requests())
            if (r.command == 1 && r.text("queueName") == "TEST") ++n;
        return n;
    }

    quorvel::testing::LocalPrinterSpooler spooler;
    client::ServiceSemaphore shutdown{0, 1};
    std::thread runner;
};

}  // namespace

TEST_P(ServiceRunMonitors, StartsAMonitorPerLocalPrinterQueueAndTheTestPrintByItsInterval) {
    // Queued before the run, held by nobody: the monitor takes it in (a
    // user's job is never deleted without a word).
    listenertest::pausePrinter(kLocalA, true);
    uint32_t stray = 0;
    ASSERT_EQ(quorvel::testing::printBytes(kLocalA, "stray data", u"stray document", &stray), sp::ERROR_SUCCESS);

    start();
    // The monitors are started after the test print (if any).
    ASSERT_TRUE(quorvel::testing::eventually([&] { return monitorOf(kLocalA) && monitorOf(kLocalB); }));
    EXPECT_TRUE(quorvel::testing::eventually([&] { return strayAnnouncements() == 1; }, 60s));
    EXPECT_TRUE(quorvel::testing::findJob(kLocalA, stray).has_value()) << "the stray job was deleted";
    std::vector<std::shared_ptr<client::ServiceThread>> started{monitorOf(kLocalA), monitorOf(kLocalB)};

    const auto testPrint = testPrintThread();
    if (GetParam() != 0) {
        ASSERT_NE(testPrint, nullptr);
        started.push_back(testPrint);
        ASSERT_TRUE(quorvel::testing::eventually([&] { return testPrintRequests() == 1; }));
    } else {
        EXPECT_EQ(testPrint, nullptr);
        EXPECT_EQ(testPrintRequests(), 0u);
    }

    stop();
    // The service object goes right after the run returns: none of them may still run.
    for (const auto& thread : started) EXPECT_TRUE(thread->ended()) << thread->name();
    std::lock_guard lock(client::CQVLService::threadListLock());
    EXPECT_TRUE(service->threadList().empty());
}

INSTANTIATE_TEST_SUITE_P(Interval, ServiceRunMonitors, ::testing::Values(0u, 3600000u),
                         [](const auto& info) { return info.param ? "TestPrintOn" : "TestPrintOff"; });
