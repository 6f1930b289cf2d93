// The service run: start order, client unique id, first start, the wait
// loop and the stop sequence, with the steps of the modules replaced through
// the seams; and once with the real ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "platform/eventlog/EventLog.h"
#include "foundation/src/pipe/ServicePipe.h"
#include "platform/ipc/Pipe.h"
#include "platform/text/Text.h"
#include "service/core/base/CQVLService.h"
#include "service/core/base/ServiceControl.h"
#include "service/core/program/ServiceAssembly.h"
#include "service/core/program/ServiceRun.h"
#include "testing/Eventually.h"
#include "testing/TempRoot.h"
#include "testing/service/ServiceTestSupport.h"

using namespace client;
using namespace std::chrono_literals;

namespace {

// Tests put their settings under this key before start() and read back from it what the run stored
// there.
const std::u16string kProduct(keys::kProduct);

std::u16string regText(std::u16string_view name) { return regReadString(HKEY_LOCAL_MACHINE, kProduct, name); }
void setText(std::u16string_view name, const std::u16string& v) {
    regWriteString(HKEY_LOCAL_MACHINE, kProduct, name, v);
}
void setDword(std::u16string_view name, uint32_t v) { regWriteDword(HKEY_LOCAL_MACHINE, kProduct, name, v); }

// Records what the run did, in order.
class Journal {
public:
    // The step is in the list before the notify, so a waiter woken by it finds the step. The lock
    // is released first, so that the waiter does not wake only to block on it.
    void add(std::string step) {
        {
            std::lock_guard lock(mutex_);
            steps_.push_back(std::move(step));
        }
        cv_.notify_all();
    }
    // Needed between two runs of one test: the "redundancySync" of the first run would otherwise
    // satisfy the wait for the second at once.
    void clear() {
        std::lock_guard lock(mutex_);
        steps_.clear();
    }
    // Hands out a copy, which can be searched without the lock but does not grow. A step recorded
    // later needs a new call.
    std::vector<std::string> steps() {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    // The condition is tested before the first wait, so a step recorded before the call counts
    // too. Returns false if the step has not come within the timeout.
    bool waitFor(const std::string& step, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout,
                            [&] { return std::find(steps_.begin(), steps_.end(), step) != steps_.end(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> steps_;
};

// Fixture that runs the service on a second thread while the test watches it through the journal,
// the registry and the event log. A test prepares its settings, seams and parts first, then calls
// start(), waits for a step that shows how far the run has come, and calls stop(). Steps a test
// does not replace are the real ones.
class ServiceRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        quorvel::logging::setEventLogSourceName(u"QuorvelClientService");
        client::testing::writeServiceConfig(config);
        client::testing::useShortServiceTimings();
    }

    // Stands in for every step of the modules: each records what it did;
    // the threads end on the stopping flag.
    void registerAll() {
        // Makes a thread body that records its name, idles until the stop and then records "end"
        // with the name. The name is captured by value because the body runs long after
        // registerAll() has returned. Tests expect the "end" step within 1 s of stop(), so the 10
        // s sleep has to be cut short by the stop.
        const auto thread = [this](std::string name) {
            return [this, name](CQVLService&, ServiceThreadContext& ctx) {
                journal.add(name);
                while (!ctx.shouldStop()) ctx.sleepFor(10s);
                journal.add("end " + name);
            };
        };
        // The outcome is told before the body is entered, because the body does not come back
        // until the stop and the starter would learn nothing until then.
        seams.namedPipeListener = [thread](CQVLService& s, ServiceThreadContext& ctx, ServicePipeStart& made) {
            made.tell(true, "");
            thread("threadNamedPipeListener")(s, ctx);
        };
        // Ready is reported ahead of the idle loop for the same reason: after the loop it would
        // come only once the service stops.
        seams.clientListenSocket = [thread](CQVLService& s, ServiceThreadContext& ctx) {
            reportRunThreadReady();
            thread("threadClientListenSocket")(s, ctx);
        };
        seams.clientListenSocketRAW = thread("threadClientListenSocketRAW");
        seams.clientListenSocketHandoffOnly = thread("threadClientListenSocketHandoffOnly");
        seams.testPrint = thread("threadTestPrint");
        seams.monitorServerContactTimeout = thread("threadMonitorServerContactTimeout");
        seams.jobExistOnServerCheck = thread("threadJobExistOnServerCheck");
        seams.watchCancels = thread("threadWatchCancels");
        seams.loadJobs = [this](CQVLService&) { journal.add("loadJobs"); };
        seams.saveJobs = [this](CQVLService&) { journal.add("saveJobs"); };
        // False means that no queue was changed. ServerUuidReplacementIsAppliedOnce returns true
        // instead and then finds the success entry in the event log.
        seams.replaceServerUuidOnQueues = [this](const std::u16string&) {
            journal.add("replaceServerUuidOnQueues");
            return false;
        };
        // Captures its own shared_ptr and not this, as the other steps do: a call that comes after
        // the fixture is gone still finds a live journal.
        seams.migratePrinters = [kept = kept](uint8_t, uint8_t, PortKindSelector, PortKindSelector) {
            kept->add("migratePrinters");
        };
        seams.scanLeftoverSpoolFiles = [this](CQVLService&) { journal.add("scanLeftoverSpoolFiles"); };
        seams.sendWhatTheServerIsOwed = [this](CQVLService&) { journal.add("sendWhatTheServerIsOwed"); };
        seams.redundancySync = [this](CQVLService&) { journal.add("redundancySync"); };
        // The queue's name becomes part of the step, so a test can check which queue was meant:
        // "Local P1" is recorded as "startJobMonitor Local P1".
        seams.startJobMonitor = [this](CQVLService&, const std::u16string& printer) {
            journal.add("startJobMonitor " + platform::text::toUtf8(printer, platform::text::substitute));
            return true;
        };
        seams.addProductPort = [this](const std::u16string&) {
            journal.add("addProductPort");
            return false;
        };
    }

    // Runs the service on a thread of its own until stop() is called.
    void start(bool console = false) {
        // Each start() needs its stop() before the next start() and before the fixture goes, since
        // assigning to or destroying a joinable std::thread terminates the process. The service is
        // made here, on the test's thread, so it exists before the runner uses it.
        service = client::testing::makeTestService(parts, config, false);
        runner = std::thread([this, console] {
            // "run returned" is recorded after the call has come back, so finding that step proves
            // that the run ended.
            EXPECT_FALSE(startListenerThreadsAndWaitForShutdown(*service, shutdown, console, seams).exitCode);
            journal.add("run returned");
        });
    }
    // Wakes the run from its wait and joins it. On return the stop sequence is over, and the test
    // can look at the service, which stays alive until it is reset or replaced.
    void stop() {
        shutdown.release();
        if (runner.joinable()) runner.join();
    }
    // The names of the thread list's entries, in start order.
    std::vector<std::string> startedThreads() {
        std::vector<std::string> out;
        // The run takes ended threads off this list while it works, so the walk holds the list's
        // lock and copies the names out. After a complete stop the list is empty, so a test that
        // needs the names later has to ask before stop().
        std::lock_guard lock(CQVLService::threadListLock());
        for (auto& e : service->threadList()) out.push_back(e.thread->name());
        return out;
    }
    std::vector<std::string> eventTexts() {
        std::vector<std::string> out;
        for (const auto& e : platform::eventlog::readEventLog()) {
            std::string text = platform::text::toUtf8(e.text(), platform::text::substitute);
            // Keeps the last line of an entry: "a\nb" gives "b". Without a newline rfind returns
            // npos, and npos + 1 wraps to 0, which keeps the whole text.
            out.push_back(text.substr(text.rfind('\n') + 1));
        }
        return out;
    }
    // Compares the whole last line of an entry, so a mere part of a message is not found.
    bool hasEvent(const std::string& text) {
        auto all = eventTexts();
        return std::find(all.begin(), all.end(), text) != all.end();
    }

    client::testing::ScopedServiceTimings timings;
    quorvel::testing::TempRoot root;
    client::testing::ServiceTestConfig config;
    ServiceParts parts;   // what start() makes the service with
    // Changes have to be made before start(), and after registerAll() where that is used, because
    // registerAll() overwrites the steps it sets.
    ServiceSeams seams;   // what the run runs with
    // The port migration's thread is detached and may outlive the test: it
    // holds the journal too.
    std::shared_ptr<Journal> kept = std::make_shared<Journal>();
    // Bound to the object kept owns, so it has to be declared after kept: members are initialised
    // in the order of their declaration.
    Journal& journal = *kept;
    // The run waits on this for its end; stop() releases it once for each run.
    ServiceSemaphore shutdown{0, 1};
    client::testing::TestService service;
    std::thread runner;
};

TEST_F(ServiceRunTest, StartsEveryThreadInOrderAndStopsThem) {
    registerAll();
    // Three values that are not zero switch on the three optional threads: the raw listener, the
    // hand-over listener and the test print. OptionalListenersFollowTheirSettings covers the
    // opposite.
    setDword(u"RAWListenPort", 9102);
    setDword(u"HandoffPort", 9103);
    setDword(u"testPrintIntervalms", 500);
    const std::u16string queue = std::u16string(keys::kQueues) + u"\\0b7e2d6a-0000-4000-8000-000000000001";
    client::testing::ensureMachineKey(queue);
    // A queue marked as local and given a name makes the run start a job monitor for it, under the
    // name in currentLocalName.
    regWriteDword(HKEY_LOCAL_MACHINE, queue, u"localPrinter", 1);
    regWriteString(HKEY_LOCAL_MACHINE, queue, u"currentLocalName", u"Local P1");
    start();
    // The tests take this step as the sign that the start is through; the thread list can be
    // compared from here on.
    ASSERT_TRUE(journal.waitFor("redundancySync"));

    EXPECT_EQ(startedThreads(),
              (std::vector<std::string>{"threadNamedPipeListener", "threadClientListenSocket",
                                        "threadClientListenSocketRAW", "threadClientListenSocketHandoffOnly",
                                        "threadTestPrint", "threadMonitorServerContactTimeout",
                                        "threadJobExistOnServerCheck", "threadWatchCancels"}));
    auto steps = journal.steps();
    // Position of a step in the snapshot. A step that is not there gets steps.size(), which is
    // greater than any real position, so a "less than" check would pass wrongly if its right side
    // were missing. The steps used last on the right are therefore waited for first.
    auto pos = [&](const std::string& s) { return std::find(steps.begin(), steps.end(), s) - steps.begin(); };
    // The leftover scan runs on the run's thread after the pipe listener
    // started; what the server is owed is sent after it, before ClientPort
    // listens.
    ASSERT_TRUE(journal.waitFor("threadClientListenSocket"));
    // A thread can be in the list before its body has recorded anything, so the first snapshot may
    // lack the ClientPort listener. pos() refers to steps by reference and searches the new copy.
    steps = journal.steps();
    EXPECT_LT(pos("scanLeftoverSpoolFiles"), pos("sendWhatTheServerIsOwed"));
    EXPECT_LT(pos("sendWhatTheServerIsOwed"), pos("threadClientListenSocket"));
    EXPECT_LT(pos("startJobMonitor Local P1"), pos("redundancySync"));
    {
        std::lock_guard lock(CQVLService::threadListLock());
        std::vector<uint32_t> kinds;
        for (auto& e : service->threadList()) kinds.push_back(e.kind);
        // One kind per thread, in the order of the names above. Kinds are not unique: 4 stands for
        // the ClientPort, raw and test print threads, 6 for the pipe listener, the job check and
        // the cancel watcher. Only the hand-over listener has 5 and the contact timeout monitor
        // 10.
        EXPECT_EQ(kinds, (std::vector<uint32_t>{6, 4, 4, 5, 4, 10, 6, 6}));
        EXPECT_EQ(service->runThreadCount(), 8u);
    }
    // An empty id is accepted only if ClientUniqueId reads "NONE"; an empty id under any other
    // value name fails.
    EXPECT_FALSE(service->getClientUniqueId().empty() && regText(u"ClientUniqueId") != u"NONE");
    EXPECT_TRUE(CregistryClient::regReadServiceConfigured());

    // Taken before stop(), which leaves the list empty.
    auto started = startedThreads();
    stop();
    for (auto& t : started) EXPECT_TRUE(journal.waitFor("end " + t, 1s)) << t;
    EXPECT_TRUE(service->isStopping());
    std::lock_guard lock(CQVLService::threadListLock());
    EXPECT_TRUE(service->threadList().empty());
}

TEST_F(ServiceRunTest, OptionalListenersFollowTheirSettings) {
    registerAll();
    setDword(u"RAWListenPort", 0);
    setDword(u"HandoffPort", config.clientPort);  // same as ClientPort: no hand-over listener
    setDword(u"testPrintIntervalms", 0);
    // The interval can be given under two names. Both are set to 0, so that neither starts the
    // test print thread.
    setDword(u"testPrintInterval", 0);
    start();
    ASSERT_TRUE(journal.waitFor("redundancySync"));
    EXPECT_EQ(startedThreads(), (std::vector<std::string>{"threadNamedPipeListener", "threadClientListenSocket",
                                                          "threadMonitorServerContactTimeout",
                                                          "threadJobExistOnServerCheck", "threadWatchCancels"}));
    // A hand-over port equal to ClientPort is not just left without a listener: the service
    // reports it as 0, as if none were set.
    EXPECT_EQ(service->getHandoffPort(), 0);
    stop();
}

// The real steps and threads of every module, in this process.
TEST_F(ServiceRunTest, RunsWithTheRealSteps) {
    // registerAll() is not called here, so the seams keep their real functions and the parts come
    // from the real assembly.
    parts = client::assembleService();
    ::testing::internal::CaptureStdout();
    // True selects the console run, which prints the start-up text checked below. The capture has
    // to begin before this call or the text could be missed.
    start(true);
    // Give the run time to pass its start-up, then stop it.
    ASSERT_TRUE(std::async(std::launch::async, [&] {
                    // The real steps write nothing to the journal, so the configured flag in the
                    // registry shows the progress instead. The limit is 6000 rounds of 10 ms,
                    // about 60 s.
                    for (int i = 0; i < 6000 && !CregistryClient::regReadServiceConfigured(); ++i)
                        std::this_thread::sleep_for(10ms);
                    return CregistryClient::regReadServiceConfigured();
                }).get());
    // Shows that the pipe can really be reached from a client's side, with repeated tries of 100
    // ms, since the flag above does not prove that.
    EXPECT_TRUE(quorvel::testing::eventually([&] {
        return platform::ipc::waitNamedPipe(kServicePipeName, 100ms) == platform::win::ERROR_SUCCESS;
    }));
    stop();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(journal.waitFor("run returned", 1s));
    EXPECT_NE(out.find("Quorvel startup successful\n\nNote: if we are not running as the LOCAL SYSTEM user"),
              std::string::npos);
    // The spooler is not running in this test: an error entry, and the start goes on.
    EXPECT_TRUE(hasEvent("Spooler is not responding after 30 seconds, will still start, but functionality will be "
                         "impaired!"));
    std::lock_guard lock(CQVLService::threadListLock());
    EXPECT_TRUE(service->threadList().empty());
}

// The service object with its job store: read once it is made, written
// under the job list lock before it goes.
TEST_F(ServiceRunTest, TheJobStoreIsReadWhenTheServiceIsMadeAndWrittenBeforeItGoes) {
    int loads = 0;
    bool lockHeldAtSave = false;
    seams.loadJobs = [&](CQVLService&) { ++loads; };
    seams.saveJobs = [&](CQVLService&) {
        // Another thread cannot take the job list lock meanwhile.
        lockHeldAtSave = !std::async(std::launch::async, [] {
                              bool got = CQVLService::jobListLock().try_lock();
                              if (got) CQVLService::jobListLock().unlock();
                              return got;
                          }).get();
    };
    auto made = makeService(client::assembleService(), false, nullptr, nullptr, seams);
    EXPECT_EQ(loads, 1);
    destroyService(std::move(made), seams);
    EXPECT_TRUE(lockHeldAtSave);
}

// A service whose program lacks a call to a module above one of its modules
// does not start, and says which call it lacks.
TEST_F(ServiceRunTest, AServiceWithoutACallUpwardDoesNotStartAndNamesIt) {
    using Clear = void (*)(UpwardCalls&);
    // Each case pairs the name expected in the message with a function that empties just that
    // call. The lambdas capture nothing and so convert to the plain function pointer type.
    const std::pair<const char*, Clear> cases[] = {
        {"redundancyPrintWorker", [](UpwardCalls& c) { c.redundancyPrintWorker = nullptr; }},
        {"printSpoolerJobWithoutServer", [](UpwardCalls& c) { c.printSpoolerJobWithoutServer = nullptr; }},
    };
    int loads = 0;
    seams.loadJobs = [&](CQVLService&) { ++loads; };
    for (const auto& [name, clear] : cases) {
        SCOPED_TRACE(name);
        // Assembled anew for each case, so that exactly one call is missing and the message can
        // name only that one.
        ServiceParts lacking = client::assembleService();
        clear(lacking.upward);
        try {
            (void)makeService(std::move(lacking), false, nullptr, nullptr, seams);
            ADD_FAILURE() << "the service was made";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("the service is built without its ") + name);
        }
    }
    // The check for missing calls comes before the job store is read, so a service that is refused
    // never touches its stored jobs.
    EXPECT_EQ(loads, 0);
}

TEST_F(ServiceRunTest, StopGivesUpOnThreadsThatDoNotEnd) {
    registerAll();
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    // Replaces the body from registerAll() with one that ignores the stopping flag. It still tells
    // that the pipe was made, so that the start goes on; then it blocks until the test releases
    // it.
    seams.namedPipeListener = [go](CQVLService&, ServiceThreadContext&, ServicePipeStart& made) {
        made.tell(true, "");
        go.wait();
    };
    // Set before the run starts, so that stop() gives up after 300 ms.
    timings->stopTimeLimit = 300ms;
    start();
    ASSERT_TRUE(journal.waitFor("redundancySync"));
    stop();  // returns after the time limit although the thread still runs
    EXPECT_TRUE(journal.waitFor("run returned", 1s));
    // A thread the stop gave up on stays in the list, so it can still be found by its kind after
    // the run has returned.
    auto hanging = service->findThread(kThreadPipeListener, u"");
    ASSERT_NE(hanging, nullptr);
    EXPECT_FALSE(hanging->ended());
    // Lets the body go and waits for its end, so that the thread does not outlive the test.
    release.set_value();
    EXPECT_TRUE(hanging->waitEnded(60s));
}

TEST_F(ServiceRunTest, ThreadsThatEndWhileTheServiceRunsLeaveTheList) {
    registerAll();
    // One ends at once, during the start; the other when the test lets it,
    // while the run waits for its stop.
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    // Both replacements have to come after registerAll(), which would otherwise put its idling
    // bodies back.
    seams.monitorServerContactTimeout = [](CQVLService&, ServiceThreadContext&) {};
    seams.jobExistOnServerCheck = [go](CQVLService&, ServiceThreadContext&) { go.wait(); };
    start();
    ASSERT_TRUE(journal.waitFor("redundancySync"));
    const auto listed = [&](const std::string& name) {
        const auto names = startedThreads();
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    // The run removes ended threads in its own time, so the test polls instead of looking once.
    // The check after it shows that a thread still running keeps its entry.
    EXPECT_TRUE(quorvel::testing::eventually([&] { return !listed("threadMonitorServerContactTimeout"); }));
    EXPECT_TRUE(listed("threadJobExistOnServerCheck"));
    release.set_value();
    EXPECT_TRUE(quorvel::testing::eventually([&] { return !listed("threadJobExistOnServerCheck"); }));
    EXPECT_TRUE(listed("threadClientListenSocket"));
    stop();
}

TEST_F(ServiceRunTest, ClientUniqueId) {
    registerAll();
    // A list of sources, the registry value name the run should settle on, and whether an id
    // results. "FOO;;MGUID" passes over the unknown name and the empty entry and ends at
    // MachineGUID. "CDASID;CreatedUUID" falls through to the second source because the first
    // yields nothing here. Where no source yields an id, the name is "NONE".
    struct Case {
        std::u16string list;
        std::u16string valueName;
        bool hasId;
    } cases[] = {
        {u"FOO;;MGUID", u"MachineGUID", true},
        {u"CDASID", u"NONE", false},  // no primary domain here
        {u"", u"NONE", false},
        {u"CREATED", u"CreatedUUID", true},
        {u"CDASID;CreatedUUID", u"CreatedUUID", true},
    };
    const std::u16string crypto = u"SOFTWARE\\Microsoft\\Cryptography";
    client::testing::ensureMachineKey(crypto);
    // Gives the MGUID case a machine id to find, whatever the registry of the test held before.
    regWriteString(HKEY_LOCAL_MACHINE, crypto, u"MachineGuid", u"6b29fc40-ca47-1067-b31d-00dd010662da");
    for (const auto& c : cases) {
        setText(u"ClientUniqueIdList", c.list);
        start();
        ASSERT_TRUE(journal.waitFor("redundancySync"));
        stop();
        // Each case waits for the same step, so the journal has to be empty before the next start.
        journal.clear();
        EXPECT_EQ(regText(u"ClientUniqueId"), c.valueName)
            << platform::text::toUtf8(c.list, platform::text::substitute);
        EXPECT_EQ(!service->getClientUniqueId().empty(), c.hasId)
            << platform::text::toUtf8(c.list, platform::text::substitute);
        if (c.hasId) {
            // ClientUniqueId holds the name of a value, not the id. The id is in the value of that
            // name under the product key, so the two are compared through it.
            EXPECT_EQ(service->getClientUniqueId(),
                      platform::text::toUtf8(regText(c.valueName), platform::text::substitute));
        }
        service.reset();
    }
    EXPECT_EQ(regText(u"ComputerDomainAccountSID"), u"");
    // A created id is kept for the next start.
    const std::u16string created = regText(u"CreatedUUID");
    // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(created.size(), 36u);
    setText(u"ClientUniqueIdList", u"CREATED");
    start();
    ASSERT_TRUE(journal.waitFor("redundancySync"));
    stop();
    EXPECT_EQ(regText(u"CreatedUUID"), created);
}

TEST_F(ServiceRunTest, ServerUuidReplacementIsAppliedOnce) {
    registerAll();
    int calls = 0;
    std::u16string replacedWith;
    seams.replaceServerUuidOnQueues = [&](const std::u16string& uuid) {
        ++calls;
        replacedWith = uuid;
        return true;
    };
    setText(u"ReplaceServerUUID", u"new-server");
    // Both runs see the same registry. After the first, ReplacedServerUUID equals the requested
    // "new-server", so the second has nothing to apply and calls stays at 1.
    for (int run = 0; run < 2; ++run) {
        start();
        ASSERT_TRUE(journal.waitFor("redundancySync"));
        stop();
        journal.clear();
        service.reset();
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(replacedWith, u"new-server");
    EXPECT_EQ(regText(u"ReplacedServerUUID"), u"new-server");
    EXPECT_TRUE(hasEvent("ReplaceServerUUID succeeded. At least one printer queue had its serverUUID replaced."));
}

// Thread bodies are handed the service that started them, whichever
// service the process names.
TEST_F(ServiceRunTest, ThreadsAreHandedTheirService) {
    registerAll();
    std::atomic<CQVLService*> seenByRun{nullptr};
    seams.namedPipeListener = [&](CQVLService&, ServiceThreadContext& ctx, ServicePipeStart& made) {
        // Stored before the journal entry, so once the test has seen "pipe listener" the pointer
        // is there to read.
        seenByRun.store(ctx.service());
        made.tell(true, "");
        journal.add("pipe listener");
        while (!ctx.shouldStop()) ctx.sleepFor(10s);
    };
    start();
    ASSERT_TRUE(journal.waitFor("pipe listener"));
    EXPECT_EQ(seenByRun.load(), service.get());

    std::atomic<CQVLService*> seenByWorker{nullptr};
    // A worker started through the service gets that service in its context, just like the threads
    // of the run.
    auto worker = service->startServiceThread(kThreadPipeWorker, u"", "worker",
                                              [&](ServiceThreadContext& ctx) { seenByWorker.store(ctx.service()); });
    EXPECT_TRUE(worker->waitEnded(60s));
    EXPECT_EQ(seenByWorker.load(), service.get());

    std::atomic<bool> none{false};
    // Started without a service, so its context holds a null pointer; a body run this way has to
    // reckon with that.
    auto loose =
        ServiceThread::start("loose", [&](ServiceThreadContext& ctx) { none.store(ctx.service() == nullptr); });
    EXPECT_TRUE(loose->waitEnded(60s));
    EXPECT_TRUE(none.load());
    stop();
}

TEST_F(ServiceRunTest, ControlHandler) {
    // The status belongs to the process, not to the fixture. It is set to running here and put
    // back at the end, so that a later test does not meet a pending stop.
    auto& status = serviceStatus();
    status.currentState = platform::service::SERVICE_RUNNING;
    serviceControlHandler(platform::service::SERVICE_CONTROL_PAUSE);
    serviceControlHandler(platform::service::SERVICE_CONTROL_CONTINUE);
    serviceControlHandler(platform::service::SERVICE_CONTROL_INTERROGATE);
    EXPECT_EQ(status.currentState, platform::service::SERVICE_RUNNING);

    // A stop from a thread of the service asks the run to stop and returns
    // at once instead of waiting for the end of the stop.
    auto thread = ServiceThread::start("listener", [](ServiceThreadContext&) {
        serviceControlHandler(platform::service::SERVICE_CONTROL_STOP);
    });
    ASSERT_TRUE(thread->waitEnded(60s));
    EXPECT_EQ(status.currentState, platform::service::SERVICE_STOP_PENDING);
    // No run is active to take the release, so it is still there: a wait of 0 ms succeeds if the
    // handler asked for the stop. Taking it also leaves the shared semaphore without a leftover
    // release.
    EXPECT_TRUE(shutdownSemaphore().tryAcquireFor(0ms));
    status = initialServiceStatus();
}

TEST(PortMigration, ChoiceOfPortKinds) {
    // Each result is a pair of selectors, from and to. With the second argument false, {1, 1} goes
    // to {2, 1}; with it true, the first argument decides between {7, 1} to {4, 2} and {4, 2} to
    // {2, 1}.
    EXPECT_EQ(portMigrationFor(true, true), (PortMigration{{7, 1}, {4, 2}}));
    EXPECT_EQ(portMigrationFor(false, true), (PortMigration{{4, 2}, {2, 1}}));
    EXPECT_EQ(portMigrationFor(false, false), (PortMigration{{1, 1}, {2, 1}}));
}

// Ordinary printers with bidiPort, then follow-print printers with
// bidiPortOnFollowPrint, with the log flags of the level switches.
TEST_F(ServiceRunTest, PortMigrationOfBothFamilies) {
    registerAll();
    // The migration runs on a detached thread, so the recorded calls need a lock. The step refers
    // to locals of this test, which is why the test waits for both calls before it ends.
    std::mutex mutex;
    std::vector<std::tuple<uint8_t, uint8_t, PortMigration>> calls;
    seams.migratePrinters = [&](uint8_t flags, uint8_t followPrint, PortKindSelector from, PortKindSelector to) {
        std::lock_guard lock(mutex);
        calls.emplace_back(flags, followPrint, PortMigration{from, to});
    };
    setDword(u"bidiPort", 1);
    setDword(u"LogWarning", 0);
    start();
    ASSERT_TRUE(journal.waitFor("redundancySync"));
    // "redundancySync" does not imply that the detached thread is done, so the number of calls is
    // polled for separately.
    EXPECT_TRUE(quorvel::testing::eventually([&] {
        std::lock_guard lock(mutex);
        return calls.size() == 2;
    }));
    stop();
    std::lock_guard lock(mutex);
    ASSERT_EQ(calls.size(), 2u);
    // The second element tells the families apart: 0 for ordinary printers, 1 for follow-print.
    // bidiPort is 1, so the first call gets {7, 1} to {4, 2}. bidiPortOnFollowPrint is not set
    // here, and the second gets {1, 1} to {2, 1}. The flags are 10, which is 8 + 2, in both calls.
    EXPECT_EQ(calls[0], std::make_tuple(uint8_t(10), uint8_t(0), PortMigration{{7, 1}, {4, 2}}));
    EXPECT_EQ(calls[1], std::make_tuple(uint8_t(10), uint8_t(1), PortMigration{{1, 1}, {2, 1}}));
}

}  // namespace
