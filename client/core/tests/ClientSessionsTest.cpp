/*
 * Checks how the retry schedule is parsed, what the client sessions send to a fake print server,
 * and how requests to one session act on each other. Session work runs beside the test thread, so
 * the tests poll with eventually, wait for idle or hold a call at a gate before they look at
 * results. The fixture starts the server and registers its port under srv-1 before a table is
 * built. A recording clock takes the place of the retry waits, so even long schedules finish at
 * once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/core/ClientSessions.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "testing/Eventually.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"

using namespace quorvel::tray;
using namespace std::chrono_literals;
using quorvel::testing::eventually;

namespace {

// Waits take no time; the delays asked for are recorded.
class RecordingClock : public ClientSessionClock {
public:
    // Returns without sleeping, releasing the caller's lock or asking the predicate, so the
    // session goes straight on to its next attempt. The list has its own mutex because the test
    // reads it from another thread.
    void waitFor(std::unique_lock<std::mutex>&, std::condition_variable&, std::chrono::seconds delay,
                 const std::function<bool()>&) override {
        std::lock_guard<std::mutex> l(m);
        delays.push_back(delay.count());
    }
    // Returns a copy, so the caller can compare it while a session may still add delays.
    std::vector<int64_t> taken() {
        std::lock_guard<std::mutex> l(m);
        return delays;
    }
    std::mutex m;
    std::vector<int64_t> delays;
};

// The values come back in the checks of the create request, so a change here needs one there. The
// unique id is a parameter because an empty one stops all sending.
ClientSessionSettings testSettings(std::string uniqueId = "ws-1") {
    ClientSessionSettings s;
    s.userName = u"alice";
    s.logonDomain = u"EXAMPLE";
    s.localeSetting = u"sv-SE";
    s.localeName = u"sv-SE";
    s.uiLocaleName = "sv-SE";
    s.clientUniqueId = std::move(uniqueId);
    s.productVersion = "9.1.0";
    s.lastBootTime = "20260101080000.000000+060";
    s.sessionId = 3;
    s.logonIdLow = 77;
    s.displayWidth = 1920;
    s.displayHeight = 1080;
    s.kerberosHklmCheck = true;
    return s;
}

// The tables are given only the server's id; the address is found under this key. An ASSERT in
// here leaves this helper, not the calling test.
void addServer(const std::u16string& uuid, const std::u16string& ip, uint32_t port) {
    const std::u16string key = u"SOFTWARE\\Quorvel\\Servers\\" + uuid;
    RegKey k;
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, key, 0xF003F, k), 0u);
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, key, u"ip", ip));
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, key, u"port", port));
}

uint16_t closedPort() {
    // A port that was just free: nothing listens there.
    quorvel::testing::FakePrintServer probe;
    probe.start();
    const uint16_t port = probe.port();
    // Stopped before the port is handed out, so that a connection to it is refused.
    probe.stop();
    return port;
}

}  // namespace

TEST(ClientSessionRetryPolicy, ScheduleTexts) {
    struct Case {
        const char* text;
        uint32_t counts[4];
        uint32_t delays[4];
    };
    // A schedule is four "count,delay" steps split by semicolons, and the first row shows the
    // defaults. A step without a comma keeps its default and parsing goes on: in "1,1;2,2;3;4,4"
    // the third stays 10,60 and the fourth is read. A part that is not a number ends the parsing:
    // "20,y" keeps the count 20, but its delay and all later steps are defaults. The space in "1,
    // 2" does the same. A lone "5,2" changes nothing, and -1 wraps to the largest 32-bit count.
    const Case cases[] = {
        {"", {10, 10, 10, 999999}, {5, 10, 60, 300}},
        {"3,1;0,0;0,0;0,0", {3, 0, 0, 0}, {1, 0, 0, 0}},
        {"5,2", {10, 10, 10, 999999}, {5, 10, 60, 300}},
        {"10,5;;10,60;999999,300", {10, 10, 10, 999999}, {5, 10, 60, 300}},
        {"1,1;2,2;3;4,4", {1, 2, 10, 4}, {1, 2, 60, 4}},
        {"10,5;x,10;10,60;1,1", {10, 10, 10, 999999}, {5, 10, 60, 300}},
        {"10,5;20,y;3,3;3,3", {10, 20, 10, 999999}, {5, 10, 60, 300}},
        {"1, 2;3,4;5,6;7,8", {1, 10, 10, 999999}, {5, 10, 60, 300}},
        {"-1,1;1,1;1,1;1,1", {4294967295u, 1, 1, 1}, {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        ClientSessionRetryPolicy p{std::string(c.text)};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(p.count(i), c.counts[i]) << c.text << " step " << i;
            EXPECT_EQ(p.delay(i), c.delays[i]) << c.text << " step " << i;
        }
    }
    // Only the first step has attempts, so 1 to 3 wait one second and the fourth gets -1, which
    // means give up.
    ClientSessionRetryPolicy p{std::string("3,1;0,0;0,0;0,0")};
    EXPECT_EQ(p.delayForAttempt(1), 1);
    EXPECT_EQ(p.delayForAttempt(3), 1);
    EXPECT_EQ(p.delayForAttempt(4), -1);
    // The counts add up to the limits 10, 20, 30 and 1000029. Attempt 10 is the last of step one,
    // 11 the first of step two, 31 already belongs to step four, and 1000030 is past the end.
    ClientSessionRetryPolicy d{std::string()};
    EXPECT_EQ(d.delayForAttempt(10), 5);
    EXPECT_EQ(d.delayForAttempt(11), 10);
    EXPECT_EQ(d.delayForAttempt(31), 300);
    EXPECT_EQ(d.delayForAttempt(1000029), 300);
    EXPECT_EQ(d.delayForAttempt(1000030), -1);
}

class SessionsAgainstFakeServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start());
        addServer(u"srv-1", u"127.0.0.1", server_.port());
    }
    std::unique_ptr<ClientSessionTable> table(ClientSessionSettings settings, const std::string& schedule,
                                              std::vector<std::u16string> servers = {u"srv-1"}) {
        auto clock = std::make_unique<RecordingClock>();
        // Taken before the clock is moved into the table, which then owns it; the pointer holds
        // only as long as that table lives.
        clock_ = clock.get();
        // The null comm makes the table use its real one, so requests travel to the fake server.
        return std::make_unique<ClientSessionTable>(std::move(settings), nullptr,
                                                    std::make_unique<ClientSessionRetryPolicy>(schedule),
                                                    std::move(clock), servers);
    }
    // Filters by command number; in these tests 27 creates a session, 64 checks one and 31 carries
    // the logout.
    std::vector<quorvel::testing::RecordedRequest> requestsOf(uint16_t command) {
        std::vector<quorvel::testing::RecordedRequest> out;
        for (auto& r : server_.requests()) {
            if (r.command == command) out.push_back(r);
        }
        return out;
    }

    // Declared before the server, so it is set up first and removed last.
    quorvel::testing::TempRoot root_;
    quorvel::testing::FakePrintServer server_;
    RecordingClock* clock_ = nullptr;
};

TEST_F(SessionsAgainstFakeServer, CreateRefreshAndLogout) {
    auto t = table(testSettings(), "");
    std::atomic<int> changed{0};
    // Each finished create or refresh adds one. Waiting for the exact count keeps the stages
    // apart, since a refresh asked for during a running create is dropped.
    t->setSessionChangedCallback([&] { ++changed; });
    // Lets the free functions find this table, with srv-1 as the server of the call without an
    // argument.
    setProgramSessionTable(t.get(), u"srv-1");

    t->createAll();
    ASSERT_TRUE(eventually([&] { return changed == 1; }));
    EXPECT_EQ(t->getSessionToken(u"srv-1"), "session-token-1");
    EXPECT_EQ(getSessionToken(), "session-token-1");
    EXPECT_EQ(getSessionTokenForServer(u"srv-2"), "");
    // The server records a request after it has answered it.
    ASSERT_TRUE(eventually([&] { return requestsOf(27).size() == 1; }));
    const auto creates = requestsOf(27);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].version, 2);
    EXPECT_EQ(creates[0].text("userName"), "alice");
    EXPECT_EQ(creates[0].text("domain"), "EXAMPLE");
    EXPECT_EQ(creates[0].text("localeSetting"), "sv-SE");
    EXPECT_EQ(creates[0].number("sessionId"), 3);
    EXPECT_EQ(creates[0].number("logonIdLow"), 77);
    EXPECT_EQ(creates[0].number("displayWidth"), 1920);
    EXPECT_EQ(creates[0].text("clientVersion"), "9.1.0");
    EXPECT_EQ(creates[0].text("clientUniqueId"), "ws-1");

    // The server knows the session: the token stays.
    t->refreshAll();
    ASSERT_TRUE(eventually([&] { return changed == 2; }));
    ASSERT_EQ(requestsOf(64).size(), 1u);
    EXPECT_EQ(requestsOf(64)[0].text("token"), "session-token-1");

    // It does not: a new session within the same refresh.
    server_.configure([](quorvel::testing::FakeServerScript& s) {
        s.sessionValid = 0;
        s.sessionToken = "session-token-2";
    });
    t->refreshAll();
    ASSERT_TRUE(eventually([&] { return changed == 3; }));
    EXPECT_EQ(t->getSessionToken(u"srv-1"), "session-token-2");
    EXPECT_EQ(requestsOf(27).size(), 2u);

    t->logoutAll();
    ASSERT_TRUE(eventually([&] { return requestsOf(31).size() == 1; }));
    EXPECT_EQ(requestsOf(31)[0].text("commandText"), "LOGOUT");
    EXPECT_EQ(requestsOf(31)[0].text("token"), "session-token-2");
    EXPECT_EQ(requestsOf(31)[0].number("value"), 0);
    ASSERT_TRUE(eventually([&] { return t->getSessionToken(u"srv-1").empty(); }));
    t->stopAll();
    // Has to happen before the table goes out of scope, or the free functions would keep a
    // dangling pointer.
    setProgramSessionTable(nullptr, {});
    // No attempt failed, so no retry delay was asked for.
    EXPECT_TRUE(clock_->taken().empty());
}

TEST_F(SessionsAgainstFakeServer, UnreachableServerFollowsTheScheduleThenGivesUp) {
    addServer(u"srv-down", u"127.0.0.1", closedPort());
    // The counts 2, 1, 1 and 0 allow four attempts before the fifth gives up.
    auto t = table(testSettings(), "2,7;1,0;1,9;0,0", {u"srv-down"});
    t->createAll();
    ClientSession& s = *t->sessions()[0];
    // Both conditions are needed: the third delay is recorded before the last attempt, and a
    // session may be idle before it has begun. The zero delay of attempt 3 does not reach the
    // clock, hence three entries and not four.
    ASSERT_TRUE(eventually([&] { return clock_->taken().size() == 3 && s.state() == Idle; }));
    // Attempts 1 and 2 wait 7 s, 3 retries at once, 4 waits 9 s, 5 gives up.
    EXPECT_EQ(clock_->taken(), (std::vector<int64_t>{7, 7, 9}));
    EXPECT_EQ(s.attempt(), 5u);
    EXPECT_EQ(s.getToken(), "");
}

TEST_F(SessionsAgainstFakeServer, AnEmptyClientUniqueIdSendsNothing) {
    auto t = table(testSettings(""), "");
    t->createAll();
    t->refreshAll();
    t->logoutAll();
    t->stopAll();
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(t->getSessionToken(u"srv-1"), "");
}

namespace {
// A comm whose create blocks until released, to order requests around it.
class GatedComm : public ClientSessionCommInterface {
public:
    bool createSession(const std::string&, uint16_t, std::string& token) override {
        std::unique_lock<std::mutex> l(m);
        ++creates;
        cv.notify_all();
        // The wait releases the mutex, so the test can open the gate and checkSession could run
        // meanwhile. The first create yields the token "t1".
        cv.wait(l, [this] { return open; });
        token = "t" + std::to_string(creates);
        return true;
    }
    bool checkSession(const std::string&, uint16_t, std::string&) override {
        std::lock_guard<std::mutex> l(m);
        ++checks;
        return true;
    }
    bool logout(const std::string&, uint16_t, const std::string&) override { return true; }
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int creates = 0, checks = 0;
};
}  // namespace

TEST_F(SessionsAgainstFakeServer, ARefreshDuringACreateIsDroppedAndStopEndsALogoutNotBegun) {
    auto comm = std::make_unique<GatedComm>();
    // Taken before the move; the object stays alive inside the table.
    GatedComm& gate = *comm;
    ClientSessionTable t(testSettings(), std::move(comm), std::make_unique<ClientSessionRetryPolicy>(std::string()),
                         std::make_unique<RecordingClock>(), {u"srv-1"});
    ClientSession& s = *t.sessions()[0];
    s.requestCreate();
    {
        std::unique_lock<std::mutex> l(gate.m);
        // Makes sure that the create is under way; otherwise the refresh could arrive first and
        // the test would prove nothing.
        gate.cv.wait(l, [&] { return gate.creates == 1; });
    }
    s.requestRefresh();
    EXPECT_EQ(s.state(), Create);
    {
        std::lock_guard<std::mutex> l(gate.m);
        // Set under the mutex, so the waiting create cannot miss it between its test and its
        // sleep.
        gate.open = true;
    }
    gate.cv.notify_all();
    ASSERT_TRUE(s.waitIdle(30s));
    EXPECT_EQ(s.getToken(), "t1");
    // Idle with no check made shows that the refresh was dropped and not kept for later.
    EXPECT_EQ(gate.checks, 0);
    s.stop();
    // Stop is final: a logout asked for afterwards leaves the state as it is.
    s.requestLogout();
    EXPECT_EQ(s.state(), Stop);
}
