// The job monitor of a local-printer queue on a running spooler (jobs found
// at start, jobs paused by someone else, empty jobs) and the periodic test
// print.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobSupervision.h"
#include "service/core/listeners/SpoolerJobMonitor.h"
#include "service/core/listeners/tests/ListenerFixture.h"
#include "service/core/listeners/tests/LocalPrinterHelpers.h"
#include "testing/Eventually.h"
#include "testing/spooler/LocalPrinterSpooler.h"

using namespace listenertest;
using quorvel::testing::eventually;
namespace sp = platform::spooler;
namespace fs = std::filesystem;

namespace {

const std::u16string kLocal = u"Local1";
const std::u16string kLocalQueue = u"6f1c0e52-0000-4000-8000-0000000000q2";

class JobMonitor : public ListenerService {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(spooler.start());
        ListenerService::SetUp();
        ASSERT_NO_FATAL_FAILURE(spooler.addPrinters({kLocal}));
        makeQueue(kLocalQueue, kLocal, false);
        timings->spoolerWatch.spoolingPoll = 20ms;
        // Once the monitor watches, it waits here while the gate is closed:
        // what the spooler reports meanwhile reaches it in one go afterwards.
        timings->spoolerWatch.watching = [this](const std::u16string&) {
            std::unique_lock lock(gateMutex);
            watching = true;
            gateChanged.notify_all();
            gateChanged.wait(lock, [this] { return gateOpen; });
        };
    }
    void TearDown() override {
        openGate();
        if (auto monitor = service->findThread(client::kThreadJobMonitor, kLocal)) {
            monitor->requestStop();
            EXPECT_TRUE(monitor->waitEnded(60s));
        }
        ListenerService::TearDown();
        spooler.stop();
    }

    // Starts the printer's job monitor and waits until it watches the spooler.
    void startMonitor() {
        ASSERT_TRUE(client::startJobMonitor(*service, kLocal));
        std::unique_lock lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, 60s, [this] { return watching; }));
    }
    void closeGate() {
        std::lock_guard lock(gateMutex);
        gateOpen = false;
    }
    void openGate() {
        {
            std::lock_guard lock(gateMutex);
            gateOpen = true;
        }
        gateChanged.notify_all();
    }

    static void controlJob(uint32_t id, uint32_t command) {
        sp::ScopedPrinter h;
        openAdmin(kLocal, h);
        ASSERT_EQ(sp::setJob(h.get(), id, 0, nullptr, command), sp::ERROR_SUCCESS);
    }
    static uint32_t print(const std::string& data, const std::u16string& document) {
        uint32_t id = 0;
        EXPECT_EQ(quorvel::testing::printBytes(kLocal, data, document, &id), sp::ERROR_SUCCESS);
        return id;
    }
    static uint32_t statusOf(uint32_t id) {
        const auto job = quorvel::testing::findJob(kLocal, id);
        return job ? job->Status : 0;
    }
    static bool isPaused(uint32_t id) { return (statusOf(id) & sp::JOB_STATUS_PAUSED) != 0; }

    bool holds(uint32_t id) {
        std::lock_guard lock(client::CQVLService::jobListLock());
        return client::hasSpoolerJob(*service, int32_t(id));
    }
    std::vector<std::string> announcedDocuments() const {
        std::vector<std::string> out;
        for (const auto& r : requestsFor(1)) out.push_back(r.text("documentName"));
        return out;
    }
    // The announcement threads started so far; true when there is one and all ended.
    bool announcementsEnded() {
        std::lock_guard lock(client::CQVLService::threadListLock());
        bool any = false;
        for (const auto& e : service->threadList()) {
            if (e.kind != client::kThreadJobMonitorJob) continue;
            any = true;
            if (e.thread && !e.thread->ended()) return false;
        }
        return any;
    }

    client::testing::ScopedServiceTimings timings;
    quorvel::testing::LocalPrinterSpooler spooler;
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool gateOpen = true;
    bool watching = false;
};

}  // namespace

TEST_F(JobMonitor, StartsOnlyForAPrinterThatOpens) {
    std::promise<std::u16string> started;
    const client::JobMonitorBody body = [&](client::CQVLService&, client::ServiceThreadContext& context,
                                            const std::u16string& printer) {
        started.set_value(printer);
        while (!context.shouldStop()) context.sleepFor(20ms);
    };
    EXPECT_FALSE(client::startJobMonitor(*service, u"No such printer", body));
    ASSERT_TRUE(client::startJobMonitor(*service, kLocal, body));
    auto future = started.get_future();
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(future.get(), kLocal);
    const auto thread = service->findThread(client::kThreadJobMonitor, kLocal);
    ASSERT_TRUE(thread);
    thread->requestStop();
    EXPECT_TRUE(thread->waitEnded(60s));
}

// A monitor's thread that an exception ends closes its watch of the spooler
// (the watch's own connection) on the way out.
TEST_F(JobMonitor, AMonitorEndedByAnExceptionLeavesNoWatchOpen) {
    // The sockets of this process: each spooler handle has its own.
    const auto openSockets = [] {
        size_t n = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++n;
        }
        return n;
    };
    const size_t before = openSockets();
    timings->spoolerWatch.watching = [](const std::u16string&) { throw std::runtime_error("watch refused"); };
    ASSERT_TRUE(client::startJobMonitor(*service, kLocal));
    const auto monitor = service->findThread(client::kThreadJobMonitor, kLocal);
    ASSERT_NE(monitor, nullptr);
    ASSERT_TRUE(monitor->waitEnded(60s));
    EXPECT_EQ(openSockets(), before);
}

// At its start the monitor makes the spooler hold the printer's jobs from
// their submission, and takes in every job it does not hold yet (none is
// deleted); a job the service holds already is not announced again.
TEST_F(JobMonitor, AtStartQueuedJobsAreTakenInUnlessTheServiceHoldsThem) {
    pausePrinter(kLocal, true);
    const uint32_t stray = print("stray data", u"stray document");
    const uint32_t kept = print("kept data", u"kept document");
    // The held job as a restarted service finds it: paused in the spooler,
    // in the job list, its mark not set.
    controlJob(kept, sp::JOB_CONTROL_PAUSE);
    {
        sp::PrinterInfo printer;
        sp::ScopedPrinter h;
        openAdmin(kLocal, h);
        uint32_t needed = 0;
        (void)sp::getPrinter(h.get(), 2, &printer, 0, &needed);
        ASSERT_EQ(sp::getPrinter(h.get(), 2, &printer, needed, &needed), sp::ERROR_SUCCESS);
        const auto job = quorvel::testing::findJob(kLocal, kept);
        ASSERT_TRUE(job.has_value());
        ASSERT_NE(client::createSpoolerJob(*service, printer, *job, kept), nullptr);
    }

    startMonitor();
    ASSERT_TRUE(server.waitForCommand(1, 1));
    EXPECT_EQ(announcedDocuments(), std::vector<std::string>{"stray document"});
    EXPECT_TRUE(eventually([&] { return holds(stray); }));
    EXPECT_TRUE(isPaused(stray));

    // A new job is held by the spooler from its submission and announced;
    // the kept one is neither deleted nor announced again.
    const uint32_t fresh = print("fresh data", u"fresh document");
    const auto job = quorvel::testing::findJob(kLocal, fresh);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->pStatus.str(), sp::kHeldForReleaseText);
    ASSERT_TRUE(server.waitForCommand(1, 2));
    EXPECT_EQ(announcedDocuments(), (std::vector<std::string>{"stray document", "fresh document"}));
    EXPECT_TRUE(isPaused(kept));
    EXPECT_TRUE(holds(kept));
    EXPECT_TRUE(eventually([&] { return jobCount() == 3u; }));
}

// A job someone paused before the monitor looked is taken in as well.
TEST_F(JobMonitor, AJobPausedBeforeTheMonitorSeesItIsTakenIn) {
    pausePrinter(kLocal, true);
    closeGate();
    startMonitor();

    // Spooled and paused while the monitor is kept from looking.
    const uint32_t paused = spoolDocument(kLocal, u"paused document", "paused data",
                                          [](uint32_t id) { controlJob(id, sp::JOB_CONTROL_PAUSE); });
    ASSERT_NE(paused, 0u);
    openGate();

    ASSERT_TRUE(server.waitForCommand(1, 1));
    EXPECT_EQ(announcedDocuments(), std::vector<std::string>{"paused document"});
    EXPECT_TRUE(eventually([&] { return holds(paused); }));
    EXPECT_TRUE(isPaused(paused));
    EXPECT_EQ(jobCount(), 1u);
}

// The spooler restarts while the service waits for a job to end spooling:
// the job, whole on the spooler's disk by then, is announced once the
// spooler is back. The monitor's own look after the restart passes it by
// (its look is under way), so that look must not give up on it.
TEST_F(JobMonitor, AJobLookedAtAcrossASpoolerRestartIsAnnounced) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool seen = false;
        bool open = false;
        void let() {
            {
                std::lock_guard lock(mutex);
                open = true;
            }
            changed.notify_all();
        }
    };
    const auto gate = std::make_shared<Gate>();
    const struct Opener {
        std::shared_ptr<Gate> gate;
        ~Opener() { gate->let(); }
    } opener{gate};
    timings->spoolerWatch.openRetry = 100ms;
    timings->spoolerWatch.spooling = [gate](uint32_t) {
        std::unique_lock lock(gate->mutex);
        gate->seen = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
    };
    pausePrinter(kLocal, true);
    startMonitor();

    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(kLocal, h.put()), sp::ERROR_SUCCESS);
    sp::DocInfo doc;
    doc.pDocName = u"restart document";
    uint32_t id = 0;
    ASSERT_EQ(sp::startDocPrinter(h.get(), 1, doc, &id), sp::ERROR_SUCCESS);
    const std::string data = "restart data";
    uint32_t written = 0;
    ASSERT_EQ(sp::writePrinter(h.get(), data.data(), uint32_t(data.size()), &written), sp::ERROR_SUCCESS);
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, 60s, [&] { return gate->seen; }));
    }
    ASSERT_EQ(sp::endDocPrinter(h.get()), sp::ERROR_SUCCESS);
    h.reset();
    spooler.daemon->kill();
    ASSERT_TRUE(spooler.daemon->start()) << spooler.daemon->log();
    gate->let();

    ASSERT_TRUE(server.waitForCommand(1, 1));
    EXPECT_EQ(announcedDocuments(), std::vector<std::string>{"restart document"});
    EXPECT_TRUE(eventually([&] { return holds(id); }));
    EXPECT_TRUE(isPaused(id));
}

TEST_F(JobMonitor, AnEmptyJobIsResumedAtOnceAndNeverHeld) {
    pausePrinter(kLocal, true);
    startMonitor();
    const uint32_t empty = spoolDocument(kLocal, u"empty document", "");
    ASSERT_NE(empty, 0u);
    ASSERT_TRUE(eventually([&] { return announcementsEnded(); }));
    const auto job = quorvel::testing::findJob(kLocal, empty);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->Status & sp::JOB_STATUS_PAUSED, 0u);
    EXPECT_EQ(job->Size, 0u);
    EXPECT_TRUE(requestsFor(1).empty());
    EXPECT_EQ(jobCount(), 0u);

    // It prints unheld once the printer runs.
    pausePrinter(kLocal, false);
    EXPECT_EQ(quorvel::testing::waitForJobEnd(empty, 60s), sp::JOB_OUTCOME_PRINTED);
    EXPECT_TRUE(requestsFor(1).empty());
}

namespace {

// The periodic test print with an interval far longer than a test: one round.
class TestPrintBase : public ListenerService {
protected:
    virtual std::u16string queueSetting() const { return {}; }
    void SetUp() override {
        // Read when the service is made.
        client::testing::ensureMachineKey(client::keys::kProduct);
        setDword(u"testPrintIntervalms", 3600000);
        regWriteString(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"testPrintQueueUUID", queueSetting());
        ListenerService::SetUp();
    }
    void TearDown() override {
        if (thread) {
            thread->requestStop();
            EXPECT_TRUE(thread->waitEnded(60s));
        }
        ListenerService::TearDown();
    }
    void start() {
        client::CQVLService* s = service.get();
        thread = service->startServiceThread(client::kThreadListener, u"", "threadTestPrint",
                                             [s](client::ServiceThreadContext& c) { client::threadTestPrint(*s, c); });
    }
    std::vector<fs::path> testFiles() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(spoolDir(), ec)) {
            const std::string name = e.path().filename().string();
            if (name.size() > 10 && name.compare(name.size() - 10, 10, ".quorvel.x") == 0) out.push_back(e.path());
        }
        return out;
    }

    std::shared_ptr<client::ServiceThread> thread;
};

// Parameter: the testPrintQueueUUID setting.
class TestPrint : public TestPrintBase, public ::testing::WithParamInterface<std::u16string> {
protected:
    std::u16string queueSetting() const override { return GetParam(); }
    std::u16string expectedQueue() const { return GetParam().empty() ? u"TEST" : GetParam(); }
};

}  // namespace

TEST_P(TestPrint, WritesATestJobFileAndAnnouncesItToTheDefaultServer) {
    start();
    ASSERT_TRUE(server.waitForCommand(1, 1));
    const auto request = requestsFor(1)[0];
    EXPECT_EQ(request.text("queueName"), platform::text::toUtf8(expectedQueue(), platform::text::substitute));
    EXPECT_EQ(request.text("documentName"), "");
    EXPECT_EQ(request.text("userName"), "");

    ASSERT_TRUE(eventually([&] { return jobCount() == 1; }));
    const client::JobPtr job = firstJob();
    // The file is renamed after the server's job id once the answer is in:
    // wait until the one test file is the job's, and read it while it has
    // that name.
    std::string content;
    fs::perms permissions = fs::perms::unknown;
    ASSERT_TRUE(eventually([&] {
        const auto files = testFiles();
        if (files.size() != 1) return false;
        {
            std::lock_guard lock(client::CQVLService::jobListLock());
            const std::string name = files[0].filename().string();
            if (platform::text::toUtf8(job->spoolFileName, platform::text::substitute).find(name) == std::string::npos)
                return false;
        }
        std::error_code ec;
        const fs::file_status status = fs::status(files[0], ec);
        std::ifstream in(files[0], std::ios::binary);
        if (ec || !in) return false;
        content.assign(std::istreambuf_iterator<char>(in), {});
        permissions = status.permissions();
        return true;
    }));
    EXPECT_EQ(content, "Quorvel TEST print (should not be printed on a physical printer)");
    EXPECT_EQ(content.size(), 64u);
    // A held file is the service's alone.
    EXPECT_EQ(permissions & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    std::lock_guard lock(client::CQVLService::jobListLock());
    EXPECT_EQ(job->queueUuid, expectedQueue());
    EXPECT_EQ(job->serverAddress, u"127.0.0.1");
    EXPECT_EQ(job->serverPort, server.port());
}

INSTANTIATE_TEST_SUITE_P(Queue, TestPrint, ::testing::Values(std::u16string(), u"7d0c9a10-0000-4000-8000-0000000000t1"),
                         [](const auto& info) { return info.param.empty() ? "Default" : "Configured"; });

TEST_F(TestPrintBase, RetriesWithoutTheIntervalUntilTheSpoolFolderCanBeWritten) {
    const fs::path spool = spoolDir();
    fs::remove_all(spool);
    start();
    // Lets the first rounds fail; the request below must come long before the interval.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(requestsFor(1).empty());
    fs::create_directories(spool);
    ASSERT_TRUE(server.waitForCommand(1, 1));
    EXPECT_EQ(testFiles().size(), 1u);
}
