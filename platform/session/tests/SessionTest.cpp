/*
 * Checks session numbering, logind record lookup and the address watcher against real operating
 * system state instead of mocks. Environment variables are swapped for the length of a scope,
 * session records are written as files below a temporary root, and short-lived child processes
 * stand in for other programs. Lookups find those records only while QUORVEL_LOGIND_SESSIONS_DIR
 * points at the fixture's directory, so a test that writes records sets it too. Where the host
 * decides the outcome, through its audit session or missing network namespaces, a test adapts its
 * expectation, ends early or skips.
 */
#include "platform/session/Session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/WinError.h"
#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"
#include "testing/TempRoot.h"

using namespace platform::session;
using namespace std::chrono_literals;
using platform::win::ERROR_OPERATION_ABORTED;
using platform::win::ERROR_SUCCESS;
using platform::win::WAIT_TIMEOUT;
namespace fs = std::filesystem;

namespace {

// Sets (or with nullptr removes) an environment variable for one test.
class ScopedEnv {
public:
    // The old value is copied into a string because the pointer from getenv may not survive the
    // setenv that follows. Only the pointer to the name is kept, so the name must outlive the
    // object, as a literal does.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1); else ::unsetenv(name);
    }
    // A variable that was unset before is removed again rather than set to an empty string, since
    // old_ tells the two apart.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The kernel's audit session of this process, which the children started here inherit. The value
// 0xFFFFFFFF is how the kernel reports that no audit session was set, so it gives nullopt, as does
// a file that cannot be read.
std::optional<uint32_t> auditSession() {
    std::ifstream in("/proc/self/sessionid");
    uint64_t v = 0;
    if (!(in >> v) || v == 0xFFFFFFFFu) return std::nullopt;
    return uint32_t(v);
}

// `sleep 5` with `env` as its whole environment; its pid, -1 when it did not
// start.
pid_t sleepWith(const char* env) {
    // The spawn call takes mutable char pointers, hence the local copies. The child gets no PATH,
    // yet sleep is still found because the search uses the caller's PATH. The caller has to kill
    // and reap the returned pid.
    std::string e(env);
    char* envp[] = {e.data(), nullptr};
    char sleepArg[] = "5";
    char prog[] = "sleep";
    char* argv[] = {prog, sleepArg, nullptr};
    pid_t pid = -1;
    return ::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, envp) == 0 ? pid : -1;
}

class SessionTest : public ::testing::Test {
protected:
    quorvel::testing::TempRoot root;
    // Initialised from root, so it must stay declared after it. The directory itself does not
    // exist until the first writeSession.
    fs::path logind = root.path() / "logind";

    void writeSession(const std::string& name, const std::string& text) {
        fs::create_directories(logind);
        // The temporary stream closes at the end of this statement, so the record is complete on
        // disk before a lookup reads it.
        std::ofstream(logind / name) << text;
    }
};

}  // namespace

TEST_F(SessionTest, LogindNamesMapToStableNumbers) {
    EXPECT_EQ(sessionIdFromName("3"), 3u);
    EXPECT_EQ(sessionIdFromName("117"), 117u);
    EXPECT_EQ(sessionIdFromName("c2"), 0x8002u);
    EXPECT_EQ(sessionIdFromName("c"), sessionIdFromName("c"));
    EXPECT_GE(sessionIdFromName("greeter"), 0x10000u);
    // The upper bound is 0x10000 plus 2^15, just past the largest number that a 15-bit hash can
    // give.
    EXPECT_LT(sessionIdFromName("greeter"), 0x18000u);
    EXPECT_EQ(sessionIdFromName("greeter"), sessionIdFromName("greeter"));
    EXPECT_NE(sessionIdFromName("greeter"), sessionIdFromName("greetex"));
}

// Walks down the precedence list by taking away one source after another. The order of the scopes
// matters: a source left set would hide the ones below it. It also requires the number to be
// worked out anew on later calls, because one process expects several different answers.
TEST_F(SessionTest, TheCallersSessionFollowsTheRules) {
    {
        ScopedEnv own("QUORVEL_SESSION_ID", "7");
        ScopedEnv xdg("XDG_SESSION_ID", "12");
        EXPECT_EQ(currentSessionId(), 7u);
    }
    ScopedEnv own("QUORVEL_SESSION_ID", nullptr);
    {
        ScopedEnv xdg("XDG_SESSION_ID", "12");
        EXPECT_EQ(currentSessionId(), 12u);
    }
    {
        ScopedEnv xdg("XDG_SESSION_ID", "c1");
        EXPECT_EQ(currentSessionId(), 0x8001u);
    }
    ScopedEnv xdg("XDG_SESSION_ID", nullptr);
    if (const auto audit = auditSession()) {
        EXPECT_EQ(currentSessionId(), *audit);
        return;  // the configured and default numbers are not reached here
    }
    EXPECT_EQ(currentSessionId(), ::geteuid() == 0 ? 0u : 1u);
    namespace reg = platform::registry;
    reg::Key key;
    ASSERT_EQ(reg::createKey(reg::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Platform", reg::KEY_ALL_ACCESS, key),
              ERROR_SUCCESS);
    // The DWORD 5 as little-endian bytes.
    const uint8_t five[4] = {5, 0, 0, 0};
    ASSERT_EQ(key.setValue(u"SessionId", reg::REG_DWORD, five, 4), ERROR_SUCCESS);
    EXPECT_EQ(currentSessionId(), 5u);
}

TEST_F(SessionTest, AnotherProcessesSession) {
    for (const auto& [env, expected] : {std::pair{"QUORVEL_SESSION_ID=42", 42u}, {"XDG_SESSION_ID=c3", 0x8003u}}) {
        const pid_t pid = sleepWith(env);
        ASSERT_GT(pid, 0);
        // The environment is read once the program runs.
        std::optional<uint32_t> id;
        // Polls for up to 500 times 10 ms, since the first reads may still see the child before
        // its new environment is in place.
        for (int i = 0; i < 500 && id != expected; ++i) {
            id = sessionIdOfProcess(pid);
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(id, expected) << env;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Holds only after waitpid: a killed but unreaped child would still have an entry in
        // /proc.
        EXPECT_FALSE(sessionIdOfProcess(pid).has_value());
    }
}

TEST_F(SessionTest, SessionsUsersAndRemoteClientsFromLogind) {
    writeSession("3", "# This is private data. Do not parse.\nUID=1000\nUSER=alice\nACTIVE=1\nSTATE=active\n"
                      "REMOTE=1\nREMOTE_HOST=10.1.2.3\nTYPE=tty\n");
    writeSession("c1", "UID=1001\nUSER=bob\nACTIVE=0\nREMOTE=0\nTYPE=x11\n");
    writeSession(".#3abc", "UID=5\n");        // logind's temporary file
    writeSession("9", "USER=broken\n");        // no UID: not a session record
    ScopedEnv dir("QUORVEL_LOGIND_SESSIONS_DIR", logind.c_str());
    // No record is written for 99, so the caller's own session is one that logind does not know,
    // and lookups for it have to take the fallbacks.
    ScopedEnv own("QUORVEL_SESSION_ID", "99");
    ScopedEnv ssh("SSH_CLIENT", "192.0.2.5 50000 22");

    auto sessions = enumerateSessions();
    // Directory order is not fixed, so the sessions are sorted by number before they are checked
    // by index; "c1" is 0x8001 and comes after 3.
    std::sort(sessions.begin(), sessions.end(), [](auto& a, auto& b) { return a.id < b.id; });
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].id, 3u);
    EXPECT_EQ(sessions[0].user, "alice");
    EXPECT_TRUE(sessions[0].active);
    EXPECT_TRUE(sessions[0].remote);
    EXPECT_EQ(sessions[0].type, "tty");
    EXPECT_EQ(sessions[1].id, 0x8001u);
    EXPECT_EQ(sessions[1].name, "c1");

    EXPECT_EQ(sessionUser(3), 1000u);
    EXPECT_EQ(sessionUser(0x8001), 1001u);
    EXPECT_FALSE(sessionUser(4).has_value());
    // Without a record for 99 the answer comes from the process's logged-on user, while the
    // equally unknown session 4 above gives nothing.
    EXPECT_EQ(sessionUser(99), platform::security::loggedOnUid());  // the caller's own session

    EXPECT_EQ(remoteClientAddress(3), "10.1.2.3");
    EXPECT_EQ(remoteClientAddress(0x8001), "");
    // Only the first word of SSH_CLIENT is the address; the two ports after it must not show up.
    EXPECT_EQ(remoteClientAddress(99), "192.0.2.5");
    EXPECT_EQ(remoteClientAddress(4), "");
}

// A job a print scheduler hands over belongs to its user's session on a
// seat, else to the user's only one.
TEST_F(SessionTest, TheSessionOfAUsersJob) {
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> records;
        std::optional<uint32_t> session;
    } cases[] = {
        {"no session", {{"4", "UID=2000\nACTIVE=1\nSEAT=seat0\n"}}, std::nullopt},
        {"the only one, remote", {{"7", "UID=1000\nACTIVE=1\nREMOTE=1\n"}}, 7},
        {"the active one on a seat",
         {{"5", "UID=1000\nACTIVE=0\nSEAT=seat0\n"}, {"6", "UID=1000\nACTIVE=1\nSEAT=seat0\n"},
          {"8", "UID=1000\nACTIVE=1\n"}},
         6},
        {"several, none active on a seat", {{"5", "UID=1000\nACTIVE=0\nSEAT=seat0\n"}, {"9", "UID=1000\n"}},
         std::nullopt},
        {"a closing one does not count",
         {{"5", "UID=1000\nSTATE=closing\n"}, {"c3", "UID=1000\nSTATE=online\n"}}, 0x8003},
    };
    ScopedEnv dir("QUORVEL_LOGIND_SESSIONS_DIR", logind.c_str());
    for (const auto& c : cases) {
        // Clears the records of the previous case, which would otherwise count as further sessions
        // of user 1000.
        fs::remove_all(logind);
        for (const auto& [name, text] : c.records) writeSession(name, text);
        EXPECT_EQ(sessionOfUser(1000), c.session) << c.what;
    }
}

// Another user's process is in a session of its user's: what its
// environment names counts only among them; root's word holds.
TEST_F(SessionTest, AnotherUsersProcessIsInASessionOfItsOwn) {
    writeSession("7", "UID=0\nUSER=root\nACTIVE=1\nSTATE=active\nSEAT=seat0\n");
    writeSession("8", "UID=1000\nACTIVE=1\nSTATE=active\nSEAT=seat0\n");
    writeSession("9", "UID=1000\nACTIVE=0\nSTATE=online\n");
    ScopedEnv dir("QUORVEL_LOGIND_SESSIONS_DIR", logind.c_str());
    // The kernel's session of the processes here (the test's own).
    const auto audit = auditSession();
    // The children share this process's audit session. If that were 7, 8 or 9 it would coincide
    // with a record written above and change the expected numbers.
    if (audit && *audit >= 7 && *audit <= 9) GTEST_SKIP() << "this test runs in session " << *audit;
    const uint32_t noSession = audit ? *audit : 1;  // a user with none of its own
    // The uid is handed to sessionIdOfCaller as an argument; the children really run as the user
    // running the test, so no privileges are needed to play another user.
    const struct {
        const char* env;
        uint32_t uid;
        uint32_t session;
    } cases[] = {
        {"XDG_SESSION_ID=7", 1000, 8},  // root's: the user's active one instead
        {"QUORVEL_SESSION_ID=7", 1000, 8},
        {"QUORVEL_SESSION_ID=9", 1000, 9},  // one of the user's own
        {"XDG_SESSION_ID=9", 1000, 9},
        {"NONE=1", 1000, 8},
        {"QUORVEL_SESSION_ID=7", 2000, noSession},
        {"QUORVEL_SESSION_ID=7", 0, 7},  // root speaks for itself
    };
    for (const auto& c : cases) {
        const pid_t pid = sleepWith(c.env);
        ASSERT_GT(pid, 0);
        // Its environment is its own once it runs the program.
        const auto running = [&] {
            std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
            std::string first;
            std::getline(in, first, '\0');
            return first == "sleep";
        };
        for (int i = 0; i < 1000 && !running(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(sessionIdOfCaller(pid, c.uid), c.session) << c.env << " uid " << c.uid;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

TEST_F(SessionTest, AddressWatcherTimesOutAndCancels) {
    AddressChangeWatcher watcher;
    ASSERT_EQ(watcher.error(), ERROR_SUCCESS);
    // No address changes in this test's time (a busy host may have some).
    const uint32_t rc = watcher.wait(100ms);
    EXPECT_TRUE(rc == WAIT_TIMEOUT || rc == ERROR_SUCCESS);
    // The negative timeout waits without limit, so only cancel() can be relied on to end it; the
    // 50 ms check shows that it really blocks first.
    auto waiting = std::async(std::launch::async, [&] { return watcher.wait(-1ms); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    watcher.cancel();
    EXPECT_EQ(waiting.get(), ERROR_OPERATION_ABORTED);
    // Cancelling is permanent: a wait begun afterwards returns the abort code instead of running
    // for ten seconds.
    EXPECT_EQ(watcher.wait(10s), ERROR_OPERATION_ABORTED);
}

TEST_F(SessionTest, AddressWatcherSeesANewAddress) {
    // In a network namespace of its own, so the machine's network is not touched.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Must come before the watcher is made, because a netlink socket belongs to the namespace
        // in which it was opened. Exit code 77 tells the parent to skip; 3, 4 and 5 name the step
        // that failed.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        AddressChangeWatcher watcher;
        if (watcher.error() != ERROR_SUCCESS) ::_exit(3);
        // Shows that nothing is pending yet, so the success below can only come from the address
        // added next. That address is added before the wait starts, which also checks that changes
        // between waits are kept.
        if (watcher.wait(0ms) != WAIT_TIMEOUT) ::_exit(4);
        if (std::system("ip addr add 127.0.0.2/8 dev lo 2>/dev/null") != 0) ::_exit(77);
        ::_exit(watcher.wait(10s) == ERROR_SUCCESS ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace or ip tool here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
