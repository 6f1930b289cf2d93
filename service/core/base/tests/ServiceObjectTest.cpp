// The service object: configuration reading, start-up state, locks, event
// log gating.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <stdexcept>

#include "foundation/src/logging/EventLog.h"
#include "platform/eventlog/EventLog.h"
#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/core/base/CQVLService.h"
#include "testing/TempRoot.h"
#include "testing/service/ServiceTestSupport.h"

using namespace client;
using client::testing::ServiceTestConfig;

namespace {

// The tests vary single values under this key after the fixture has written a complete
// configuration, so each test changes only what it names.
const std::u16string kProduct(keys::kProduct);

void setDword(std::u16string_view name, uint32_t value) { regWriteDword(HKEY_LOCAL_MACHINE, kProduct, name, value); }
void setText(std::u16string_view name, const std::u16string& value) {
    regWriteString(HKEY_LOCAL_MACHINE, kProduct, name, value);
}

// Gives each test its own root, configuration and parts. The root is declared first, so it is
// there before the other members are made and goes after them. The service object is no member: a
// test first stores the values that the constructor is to read, then calls make().
class ServiceObjectTest : public ::testing::Test {
protected:
    // Runs before each test body, so a test that stores nothing itself gets a service built from
    // the valid configuration.
    void SetUp() override {
        quorvel::logging::setEventLogSourceName(u"QuorvelClientService");
        client::testing::writeServiceConfig(config);
        client::testing::useShortServiceTimings();
    }
    // May be called several times in one test; each call builds a new object over the same parts
    // and reads the registry as it stands then. With `console` true the constructor's messages can
    // be captured from standard output.
    std::unique_ptr<CQVLService> make(bool console = false) {
        return std::make_unique<CQVLService>(parts, console, nullptr, nullptr);
    }
    // Builds a service and drops it at once. An empty result means that construction succeeded.
    // Only std::runtime_error is turned into text; another exception type leaves the function and
    // fails the test.
    std::string constructionError() {
        try {
            make();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }
    std::vector<platform::eventlog::EventRecord> events() { return platform::eventlog::readEventLog(); }

    quorvel::testing::TempRoot root;
    ServiceTestConfig config;
    ServiceParts parts;  // what the service object is made with
};

TEST_F(ServiceObjectTest, ValidConfigurationIsRead) {
    auto s = make();
    EXPECT_EQ(s->getServerIp(), "127.0.0.1");
    EXPECT_EQ(s->getServerPort(), 9100);
    EXPECT_EQ(s->getClientPort(), config.clientPort);
    EXPECT_EQ(s->getDefaultServer(), config.defaultServer);
    EXPECT_EQ(s->getSpoolPath(), u"C:\\spool");
    EXPECT_EQ(s->getTestPrintQueueUUID(), u"TEST");
    EXPECT_EQ(s->getServerList(), std::vector<std::u16string>{config.defaultServer});
    EXPECT_EQ(s->getNtPrintInfPath(), u"C:\\Windows\\inf\\ntprint.inf");
    // The name depends on the machine the test runs on, so only its presence can be checked.
    EXPECT_FALSE(s->getComputerName().empty());
    EXPECT_EQ(s->getOsVersion().servicePackMajor, 0);
    EXPECT_NE(s->getPipeSecurityDescriptor().find(u"(D;OICI;GA;;;BG)"), std::u16string::npos);  // no guests
    EXPECT_FALSE(s->isStopping());
}

// Each broken configuration makes the constructor fail with "regReadConfig error".
TEST_F(ServiceObjectTest, BrokenConfigurationsFail) {
    // The server's own subkey, named after the default server; the two server cases break values
    // there and leave the product key whole.
    const std::u16string server = std::u16string(keys::kServers) + u"\\" + config.defaultServer;
    struct Case {
        const char* what;
        std::function<void()> breakIt;
    } cases[] = {
        {"ClientPort 0", [] { setDword(u"ClientPort", 0); }},
        {"no ClientPort", [] { regDeleteValue(HKEY_LOCAL_MACHINE, kProduct, u"ClientPort"); }},
        {"empty DefaultServer", [] { setText(u"DefaultServer", u""); }},
        {"unknown DefaultServer", [] { setText(u"DefaultServer", u"no-such-server"); }},
        {"server without ip", [&] { regWriteString(HKEY_LOCAL_MACHINE, server, u"ip", u""); }},
        {"server port 0", [&] { regWriteDword(HKEY_LOCAL_MACHINE, server, u"port", 0); }},
        {"empty jobDataDir", [] { setText(u"jobDataDir", u""); }},
    };
    for (const auto& c : cases) {
        // Written anew for each case, or the breaks would pile up: with ClientPort still deleted
        // from the second case, the later ones would fail for that reason and prove nothing.
        client::testing::writeServiceConfig(config);
        c.breakIt();
        EXPECT_EQ(constructionError(), "regReadConfig error") << c.what;
    }
    client::testing::writeServiceConfig(config);
    // The counter-check: the same configuration without a break constructs, so the errors above
    // came from the breaks.
    EXPECT_EQ(constructionError(), "");
}

TEST_F(ServiceObjectTest, ConsoleModePrintsTheErrorFirst) {
    setDword(u"ClientPort", 0);
    ::testing::internal::CaptureStdout();
    // EXPECT_THROW catches the exception, so the next line is reached and ends the capture of
    // standard output.
    EXPECT_THROW(make(true), std::runtime_error);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("regReadConfig error\n"), std::string::npos);
}

// The stored value is not always the one used: 0xFFFFFFFF reads as 0, and 0 selects a default that
// differs by setting (3600 for sending, 30 for both LPR timeouts, 10 for closing the socket). An
// ordinary value such as 5 comes back unchanged.
TEST_F(ServiceObjectTest, TimeoutConversions) {
    struct Case {
        uint32_t stored;
        uint32_t send, lpr, close;
    } cases[] = {
        {0xFFFFFFFFu, 0, 0, 0},
        {0, 3600, 30, 10},
        {5, 5, 5, 5},
    };
    for (const auto& c : cases) {
        setDword(u"PrintSendTimeout", c.stored);
        setDword(u"PrintLPRProtocolSendTimeout", c.stored);
        setDword(u"PrintLPRProtocolReceiveTimeout", c.stored);
        setDword(u"PrintCloseSocketTimeout", c.stored);
        // Made inside the loop, after the four values are stored, so that each round reads its
        // own.
        auto s = make();
        EXPECT_EQ(s->getPrintSendTimeout(), c.send) << c.stored;
        EXPECT_EQ(s->getPrintLPRProtocolSendTimeout(), c.lpr) << c.stored;
        EXPECT_EQ(s->getPrintLPRProtocolReceiveTimeout(), c.lpr) << c.stored;
        EXPECT_EQ(s->getPrintCloseSocketTimeout(), c.close) << c.stored;
    }
}

// No hand-over listener on ClientPort itself: the object says 0 from the start.
TEST_F(ServiceObjectTest, HandoffPortEqualToClientPortIsNone) {
    const struct {
        uint32_t stored;
        // With a client port of 9101, a stored 9101 reads as 0 and a stored 9102 reads as 9102:
        // only the exact clash is dropped. The sum is formed in 32 bits because the registry value
        // is a DWORD.
        uint16_t read;
    } cases[] = {{config.clientPort, 0}, {uint32_t(config.clientPort) + 1, uint16_t(config.clientPort + 1)}};
    for (const auto& c : cases) {
        setDword(u"HandoffPort", c.stored);
        EXPECT_EQ(make()->getHandoffPort(), c.read) << c.stored;
    }
}

// The interval is stored in seconds and handed out in milliseconds, so 7 becomes 7000 and 0 stays
// 0. CrashTest stays 1 for the whole test; only MdumpType changes, and with 0xFFFFFFFF there the
// crash test reads as off.
TEST_F(ServiceObjectTest, TestPrintIntervalAndCrashTest) {
    setDword(u"testPrintInterval", 7);
    setDword(u"CrashTest", 1);
    setDword(u"MdumpType", 0xFFFFFFFFu);
    {
        // The block ends this object's life before the values change and the second one is made.
        auto s = make();
        EXPECT_EQ(s->getTestPrintIntervalms(), 7000u);
        EXPECT_FALSE(s->getCrashTest());
    }
    setDword(u"testPrintInterval", 0);
    setDword(u"MdumpType", 0);
    auto s = make();
    EXPECT_EQ(s->getTestPrintIntervalms(), 0u);
    EXPECT_TRUE(s->getCrashTest());
}

TEST_F(ServiceObjectTest, UnattendedInstallationDependsOnTheVersion) {
    const std::u16string version = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    struct Case {
        uint32_t major, minor, unattended;
        // A stored 0 leaves the answer to the Windows version: 10.0 gives true, 5.1 gives false. A
        // stored 1 gives true even on 5.1, and a stored 2 gives false even on 10.0.
        bool expected;
    } cases[] = {{10, 0, 2, false}, {10, 0, 0, true}, {5, 1, 0, false}, {5, 1, 1, true}};
    for (const auto& c : cases) {
        client::testing::ensureMachineKey(version);
        regWriteDword(HKEY_LOCAL_MACHINE, version, u"CurrentMajorVersionNumber", c.major);
        regWriteDword(HKEY_LOCAL_MACHINE, version, u"CurrentMinorVersionNumber", c.minor);
        setDword(u"Unattended", c.unattended);
        auto s = make();
        EXPECT_EQ(s->getOsVersion().major, c.major);
        EXPECT_EQ(s->getUnattendedInstallation(), c.expected) << c.major << "." << c.minor << " " << c.unattended;
    }
}

TEST_F(ServiceObjectTest, LocaleName) {
    setText(u"LocaleName", u"de-DE");
    // A name other than "AUTO" is taken as it is stored, without the locale library.
    EXPECT_EQ(make()->getLocaleName(), u"de-DE");
    // "AUTO" asks the locale library, which this test program does not have.
    setText(u"LocaleName", u"AUTO");
    EXPECT_NE(constructionError().find("nlsdl.dll"), std::string::npos);
}

TEST_F(ServiceObjectTest, BadPipeSddlFails) {
    // The parenthesis is never closed, so the text cannot be parsed. This has an error text of its
    // own, unlike the broken values that end in "regReadConfig error".
    setText(u"pipeSDDL", u"D:(this is no SDDL");
    EXPECT_EQ(constructionError(), "failed to create dacl for named pipe");
    setText(u"pipeSDDL", u"D:(A;OICI;GRGW;;;AU)");
    // A valid stored descriptor comes back letter for letter, with nothing added to it.
    EXPECT_EQ(make()->getPipeSecurityDescriptor(), u"D:(A;OICI;GRGW;;;AU)");
}

// A spool folder that reads empty: the constructor goes on without it and
// says the cause once, nothing is guessed.
TEST_F(ServiceObjectTest, MissingSpoolFolderStillConstructs) {
    const std::u16string key(client::testing::kMonitorKey);
    const std::string value =
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Quorvel\\SpoolPath";
    // The cases tell apart three ways to have no usable path: no value, an empty text and a value
    // of the wrong type. Each one sets the state of SpoolPath completely, so they can run in turn
    // without the configuration being written again.
    const struct {
        std::function<void()> make;
        std::string cause;
    } cases[] = {
        {[&] { regDeleteValue(HKEY_LOCAL_MACHINE, key, u"SpoolPath"); }, value + " is not set"},
        {[&] { regWriteString(HKEY_LOCAL_MACHINE, key, u"SpoolPath", u""); }, value + " is empty"},
        {[&] { regWriteDword(HKEY_LOCAL_MACHINE, key, u"SpoolPath", 5); },
         value + " is stored as REG_DWORD, where a text (REG_SZ) is allowed"},
    };
    for (const auto& c : cases) {
        // This is the case's own function, which puts the registry into its state; make(true)
        // below is the fixture's, which builds the service.
        c.make();
        ::testing::internal::CaptureStdout();
        auto s = make(true);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(s->getSpoolPath().empty());
        const std::string said =
            "Reading of spoolPath failed! - " + c.cause + "; it is read again each second, 2 times more\n";
        EXPECT_NE(out.find(said), std::string::npos) << out;
        // The search starts one character after the first report, so it finds a second one if
        // there is any. Should the first be missing, npos + 1 is 0 and the whole output is
        // searched.
        EXPECT_EQ(out.find("Reading of spoolPath failed!", out.find(said) + 1), std::string::npos) << out;
        // A value that is missing, empty or of the wrong type must not be reported as a locked
        // one.
        EXPECT_EQ(out.find("locked"), std::string::npos) << out;
    }
}

// The numbers run from 0 to 999 and then start over, but the first one handed out is 2. After it,
// 997 more calls reach 2 + 997 = 999, and the next two give 0 and 1.
TEST_F(ServiceObjectTest, LprJobNumberWraps) {
    auto s = make();
    EXPECT_EQ(s->nextLprJobNumber(), 2u);
    uint32_t last = 2;
    for (int i = 0; i < 997; ++i) last = s->nextLprJobNumber();
    EXPECT_EQ(last, 999u);
    EXPECT_EQ(s->nextLprJobNumber(), 0u);
    EXPECT_EQ(s->nextLprJobNumber(), 1u);
}

// Marking returns true only when the name was not yet in the set, so a caller can tell whether it
// was the first to start on that queue. Unmarking a name that is not there changes nothing.
TEST_F(ServiceObjectTest, QueueUpdateSetAndSpoolerJobMarks) {
    auto s = make();
    EXPECT_TRUE(s->markQueueUpdating(u"Q1"));
    EXPECT_FALSE(s->markQueueUpdating(u"Q1"));
    EXPECT_TRUE(s->markQueueUpdating(u"q1"));  // exact comparison
    s->unmarkQueueUpdating(u"Q1");
    s->unmarkQueueUpdating(u"none");
    EXPECT_TRUE(s->markQueueUpdating(u"Q1"));

    s->setSpoolerJobMark(999, true);
    s->setSpoolerJobMark(1000, true);  // out of range: ignored
    // 999 is the last job number with a mark. A larger number is dropped when set and reads as
    // unmarked, so callers need no range check of their own.
    EXPECT_TRUE(s->isSpoolerJobMarked(999));
    EXPECT_FALSE(s->isSpoolerJobMarked(1000));
    s->setSpoolerJobMark(999, false);
    EXPECT_FALSE(s->isSpoolerJobMarked(999));
}

// Levels 3, 2 and 1 are held back by LogError, LogWarning and LogInformational. Levels outside
// that range have no switch: 0 and 4 are written even with all three off, and as information.
TEST_F(ServiceObjectTest, EventLogGating) {
    setDword(u"LogError", 0);
    setDword(u"LogWarning", 0);
    setDword(u"LogInformational", 0);
    {
        auto s = make();
        s->writeEventLog("gated error", 0, 3);
        s->writeEventLog("gated warning", 0, 2);
        s->writeEventLog("gated information", 0, 1);
        s->writeEventLog("level zero", 0, 0);
        s->writeEventLog("level four", 0, 4);
    }
    setDword(u"LogError", 1);
    // A new object is made after LogError is switched on, and its entry is the only one of level 3
    // that may appear.
    auto s = make();
    s->writeEventLog("an error", 12345, 3);

    std::vector<std::pair<std::string, uint16_t>> seen;
    for (const auto& e : events()) {
        std::string text = platform::text::toUtf8(e.text(), platform::text::substitute);
        // The log may hold entries from other places, such as the constructor. Only those that
        // name writeEventLog as their function are compared.
        if (text.find("Function:\tclient::CQVLService::writeEventLog\n") == std::string::npos) continue;
        EXPECT_NE(text.find("File:\t\tCQVLService\n"), std::string::npos);
        EXPECT_EQ(text.find("12345"), std::string::npos) << "the error code is not part of the entry";
        // The message is the entry's last line, so what follows the last line break is the text
        // that was passed in.
        seen.emplace_back(text.substr(text.rfind('\n') + 1), e.type);
    }
    using platform::eventlog::EVENTLOG_ERROR_TYPE;
    using platform::eventlog::EVENTLOG_INFORMATION_TYPE;
    std::vector<std::pair<std::string, uint16_t>> expected = {
        {"level zero", EVENTLOG_INFORMATION_TYPE},
        {"level four", EVENTLOG_INFORMATION_TYPE},
        {"an error", EVENTLOG_ERROR_TYPE},
    };
    // Compares the whole list in order, which also proves that none of the three gated messages
    // got through.
    EXPECT_EQ(seen, expected);
}

TEST_F(ServiceObjectTest, ThreadListReaperSkipsRedundancyPrintThreads) {
    auto s = make();
    // Declared after the service, so it is destroyed before it. If an ASSERT below returns early,
    // the broken promise makes the future ready and the monitor's body can end.
    std::promise<void> release;
    // Shared because the monitor's body keeps a copy of its own; a plain future cannot be copied.
    std::shared_future<void> go = release.get_future().share();
    auto print = s->startServiceThread(kThreadRedundancyPrint, u"Q", "print", [](ServiceThreadContext&) {});
    auto worker = s->startServiceThread(kThreadPipeWorker, u"", "worker", [](ServiceThreadContext&) {});
    auto waiting =
        s->startServiceThread(kThreadJobMonitor, u"Printer", "monitor", [go](ServiceThreadContext&) { go.wait(); });
    // Both short bodies must have ended before the reaper runs, or it could rightly leave the
    // worker in the list and the check below would fail by chance.
    ASSERT_TRUE(print->waitEnded(std::chrono::seconds(30)));
    ASSERT_TRUE(worker->waitEnded(std::chrono::seconds(30)));
    s->reapEndedThreads();
    {
        std::lock_guard lock(CQVLService::threadListLock());
        std::vector<uint32_t> kinds;
        for (auto& e : s->threadList()) kinds.push_back(e.kind);
        // Of the two ended threads only the pipe worker is gone. The redundancy print thread stays
        // although it has ended, and the monitor stays because it is still running.
        EXPECT_EQ(kinds, (std::vector<uint32_t>{kThreadRedundancyPrint, kThreadJobMonitor}));
    }
    EXPECT_EQ(s->findThread(kThreadJobMonitor, u"Printer"), waiting);
    // Kind and name must both match; the right kind under another name finds nothing.
    EXPECT_EQ(s->findThread(kThreadJobMonitor, u"Other"), nullptr);
    // Lets the monitor's body end, so that it no longer runs when the service object goes.
    release.set_value();
    EXPECT_TRUE(waiting->waitEnded(std::chrono::seconds(30)));
}


}  // namespace

TEST(ServiceThreads, ABodyNeverInheritsTheIdentityAnEarlierOneLeftBehind) {
    // Bodies run on kept threads. One that ends with an identity still set
    // (a scope it never left) must not pass it to any later body. The scopes
    // left open stay reachable, and are never ended on another thread.
    static std::mutex openScopesMu;
    // Allocated and never deleted, so the scopes stay reachable even while the program's statics
    // are being destroyed.
    static auto* openScopes = new std::vector<const void*>;
    const auto keep = [](const void* scope) {
        // Called from service threads, hence the lock.
        std::lock_guard lock(openScopesMu);
        openScopes->push_back(scope);
    };
    // Four ways to leave an identity behind: two scope objects that are never destroyed, and two
    // setters whose value is never taken back. Each uses a different user number.
    const std::vector<std::function<void()>> leaks = {
        [keep] { keep(new platform::security::ImpersonationScope({1001, 1001, {}, 0, false})); },
        [] { platform::registry::setThreadUser(1002); },
        [keep] { keep(new platform::spooler::CallerScope({1003, 1, 0, 0})); },
        [] { platform::spooler::setCurrentJobOwner(platform::spooler::CallerIdentity{1004, 1, 0, 0}); },
    };
    for (size_t round = 0; round < 3; ++round) {
        for (const auto& leak : leaks) {
            auto leaking = ServiceThread::start("leaking", [leak](ServiceThreadContext&) { leak(); });
            // The leaking body must have ended before the next one starts, so that its thread is
            // free to be used again.
            ASSERT_TRUE(leaking->waitEnded(std::chrono::seconds(30)));
        }
        // Several bodies per round, run one after the other, give a reused thread the chance to
        // come up. One that still carried an identity would fail the check inside.
        for (int i = 0; i < 8; ++i) {
            std::promise<bool> own;
            auto later = ServiceThread::start("later", [&own](ServiceThreadContext&) {
                own.set_value(!platform::security::isImpersonating() &&
                              platform::registry::currentUserUid() == ::geteuid() &&
                              !platform::spooler::currentCaller() && !platform::spooler::currentJobOwner());
            });
            // get() blocks until the body has reported. The promise is captured by reference, and
            // it outlives the body because the wait below comes before the end of the loop pass.
            EXPECT_TRUE(own.get_future().get()) << "round " << round << ", body " << i;
            ASSERT_TRUE(later->waitEnded(std::chrono::seconds(30)));
        }
    }
}

// The lock can be taken again by the thread that holds it, and deferred work runs only when the
// outermost hold ends. Each piece of work is asked for under an address as its key.
TEST(JobListMutex, WorkAskedForUnderTheLockRunsOnceTheThreadHasLeftIt) {
    client::JobListMutex m;
    std::vector<std::string> order;
    int first = 0, second = 0;
    {
        std::lock_guard outer(m);
        {
            std::lock_guard inner(m);
            m.runAfterUnlock(&first, [&] {
                // Without the lock: another thread takes it meanwhile.
                EXPECT_FALSE(m.heldByThisThread());
                std::thread([&] {
                    std::lock_guard other(m);
                    order.push_back("other thread");
                }).join();
                order.push_back("first");
            });
            // The key &first already has work waiting, so this request is dropped: "first again"
            // never shows up in the order.
            m.runAfterUnlock(&first, [&] { order.push_back("first again"); });
            m.runAfterUnlock(&second, [&] {
                // Work may take the lock again; what it asks for runs as well.
                std::lock_guard again(m);
                // Accepted although the key was used before, because the first work under it has
                // already run. It is carried out once this work has let go of the lock.
                m.runAfterUnlock(&first, [&] { order.push_back("asked by work"); });
            });
        }
        // The inner guard is gone but the outer one still holds the lock, so nothing may have run
        // yet.
        EXPECT_TRUE(order.empty());
        EXPECT_TRUE(m.heldByThisThread());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"other thread", "first", "asked by work"}));
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}
