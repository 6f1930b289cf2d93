// Several processes on one store: writes, change waits and caches.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "platform/registry/Registry.h"
#include "platform/registry/tests/Helpers.h"
#include "platform/sync/Event.h"
#include "testing/TempRoot.h"

using namespace platform::registry;
using namespace platform::win;
using namespace regtest;
using namespace std::chrono_literals;

namespace {

// Runs `body` in a child process; its result is the exit code.
pid_t child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

int exitCode(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child that waits for the go signal on a pipe before running `body`.
struct Gated {
    int fds[2] = {-1, -1};
    pid_t pid = -1;
    explicit Gated(const std::function<int()>& body) {
        if (::pipe(fds) != 0) std::abort();
        pid = child([&] {
            ::close(fds[1]);
            char c;
            if (::read(fds[0], &c, 1) != 1) return 90;
            return body();
        });
        ::close(fds[0]);
    }
    void go() {
        const char c = 'g';
        if (::write(fds[1], &c, 1) != 1) std::abort();
        ::close(fds[1]);
    }
    int wait() { return exitCode(pid); }
};

std::u16string n(const std::string& s) { return toUtf16(s, substitute); }

// Makes the key and opens it again, armed for changes of its values.
Key armedKey(std::u16string_view path) {
    Key setup, watched;
    EXPECT_EQ(createKey(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, setup), ERROR_SUCCESS);
    EXPECT_EQ(openKey(HKEY_LOCAL_MACHINE, path, KEY_READ, watched), ERROR_SUCCESS);
    EXPECT_EQ(watched.armChangeWait(false, REG_NOTIFY_CHANGE_LAST_SET), ERROR_SUCCESS);
    return watched;
}

}  // namespace

TEST(RegistryProcesses, ConcurrentWritersLoseNothing) {
    quorvel::testing::TempRoot root;
    constexpr int kProcs = 6, kThreads = 2, kEach = 60;
    // The database does not exist yet: the writers also race to create it.
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
        pids.push_back(child([p] {
            std::vector<std::thread> threads;
            std::atomic<int> failures{0};
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kEach; ++i) {
                        const std::string id = std::to_string(p) + "_" + std::to_string(t) + "_" + std::to_string(i);
                        Key k, sub;
                        if (createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Hammer", KEY_ALL_ACCESS, k) != ERROR_SUCCESS ||
                            setDword(k, n("v" + id), uint32_t(p * 100000 + t * 1000 + i)) != ERROR_SUCCESS ||
                            setDword(k, u"Last", uint32_t(p)) != ERROR_SUCCESS ||
                            k.createSubKey(n("S" + id), KEY_ALL_ACCESS, sub) != ERROR_SUCCESS) {
                            std::fprintf(stderr, "writer %s: %s\n", id.c_str(), lastErrorText().c_str());
                            ++failures;
                        }
                    }
                });
            }
            for (auto& th : threads) th.join();
            return failures.load() == 0 ? 0 : 1;
        }));
    }
    for (pid_t pid : pids) EXPECT_EQ(exitCode(pid), 0);

    Key k;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Hammer", KEY_READ, k), ERROR_SUCCESS);
    KeyInfo info;
    ASSERT_EQ(k.queryInfo(info), ERROR_SUCCESS);
    EXPECT_EQ(info.values, uint32_t(kProcs * kThreads * kEach + 1));
    EXPECT_EQ(info.subKeys, uint32_t(kProcs * kThreads * kEach));
    for (int p = 0; p < kProcs; ++p)
        for (int t = 0; t < kThreads; ++t)
            for (int i = 0; i < kEach; ++i) {
                const std::string id = std::to_string(p) + "_" + std::to_string(t) + "_" + std::to_string(i);
                ASSERT_EQ(readDword(k, n("v" + id)), uint32_t(p * 100000 + t * 1000 + i)) << id;
            }
    EXPECT_LT(readDword(k, u"Last"), uint32_t(kProcs));
}

TEST(RegistryProcesses, ChangeWaitSeesOtherProcesses) {
    quorvel::testing::TempRoot root;
    Key setup;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watch", KEY_ALL_ACCESS, setup), ERROR_SUCCESS);
    Key watched;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watch", KEY_READ, watched), ERROR_SUCCESS);

    // A value written by another process while we wait.
    ASSERT_EQ(watched.armChangeWait(false, REG_NOTIFY_CHANGE_LAST_SET), ERROR_SUCCESS);
    Gated writer([] {
        Key k;
        return openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watch", KEY_WRITE, k) == ERROR_SUCCESS &&
                       setDword(k, u"v", 1) == ERROR_SUCCESS
                   ? 0
                   : 1;
    });
    writer.go();
    EXPECT_EQ(watched.waitForChange(false, REG_NOTIFY_CHANGE_LAST_SET, 60s), ERROR_SUCCESS);
    EXPECT_EQ(writer.wait(), 0);

    // Nothing since: the time-out path.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(watched.waitForChange(false, REG_NOTIFY_CHANGE_LAST_SET, 150ms), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);

    // A change made between two waits is not lost.
    EXPECT_EQ(exitCode(child([] {
                  Key k;
                  return openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watch", KEY_WRITE, k) == ERROR_SUCCESS &&
                                 k.deleteValue(u"v") == ERROR_SUCCESS
                             ? 0
                             : 1;
              })),
              0);
    EXPECT_EQ(watched.waitForChange(false, REG_NOTIFY_CHANGE_LAST_SET, 0ms), ERROR_SUCCESS);

    // A value below the key is seen only with the subtree watch.
    const auto setBelow = [] {
        Key k;
        return createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watch\\A\\B", KEY_ALL_ACCESS, k) == ERROR_SUCCESS &&
                       setDword(k, u"deep", 1) == ERROR_SUCCESS
                   ? 0
                   : 1;
    };
    ASSERT_EQ(watched.armChangeWait(false, REG_NOTIFY_CHANGE_LAST_SET), ERROR_SUCCESS);
    Key subtree;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_READ, subtree), ERROR_SUCCESS);
    ASSERT_EQ(subtree.armChangeWait(true, REG_NOTIFY_CHANGE_LAST_SET), ERROR_SUCCESS);
    Key names;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watch", KEY_READ, names), ERROR_SUCCESS);
    ASSERT_EQ(names.armChangeWait(false, REG_NOTIFY_CHANGE_NAME), ERROR_SUCCESS);
    Gated deep(setBelow);
    deep.go();
    EXPECT_EQ(subtree.waitForChange(true, REG_NOTIFY_CHANGE_LAST_SET, 60s), ERROR_SUCCESS);
    EXPECT_EQ(names.waitForChange(false, REG_NOTIFY_CHANGE_NAME, 60s), ERROR_SUCCESS);  // "A" was added
    EXPECT_EQ(deep.wait(), 0);
    EXPECT_EQ(watched.waitForChange(false, REG_NOTIFY_CHANGE_LAST_SET, 200ms), WAIT_TIMEOUT);

    // Deleting the key ends the wait.
    Gated remover([] { return deleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watch") == ERROR_SUCCESS ? 0 : 1; });
    remover.go();
    EXPECT_EQ(watched.waitForChange(false, REG_NOTIFY_CHANGE_LAST_SET, 60s), ERROR_KEY_DELETED);
    EXPECT_EQ(remover.wait(), 0);
}

TEST(RegistryProcesses, CachesFollowOtherProcessesAndInheritedHandlesWork) {
    quorvel::testing::TempRoot root;
    Key k;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Queues\\Q", KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    ASSERT_EQ(setDword(k, u"v", 1), ERROR_SUCCESS);
    Key again;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Queues\\Q", KEY_READ, again), ERROR_SUCCESS);

    // Another process replaces the key: the path must lead to the new one.
    EXPECT_EQ(exitCode(child([] {
                  Key c;
                  return deleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Queues") == ERROR_SUCCESS &&
                                 createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Queues\\Q", KEY_ALL_ACCESS, c) ==
                                     ERROR_SUCCESS &&
                                 setDword(c, u"v", 2) == ERROR_SUCCESS
                             ? 0
                             : 1;
              })),
              0);
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Queues\\Q", KEY_READ, again), ERROR_SUCCESS);
    EXPECT_EQ(readDword(again, u"v"), 2u);
    EXPECT_EQ(readDword(k, u"v"), 0xFFFFFFFFu);  // the old handle names the deleted key

    // A handle inherited through fork() keeps working in the child.
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Queues\\Q", KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    EXPECT_EQ(exitCode(child([&k] { return setDword(k, u"fromChild", 3) == ERROR_SUCCESS ? 0 : 1; })), 0);
    EXPECT_EQ(readDword(k, u"fromChild"), 3u);

    // A key deleted elsewhere is gone here too.
    EXPECT_EQ(
        exitCode(child([] { return deleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel") == ERROR_SUCCESS ? 0 : 1; })),
        0);
    EXPECT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Queues\\Q", KEY_READ, again), ERROR_FILE_NOT_FOUND);
}

// A value read here is kept in memory; whatever another process or another
// handle here does to it afterwards must show on the next read.
TEST(RegistryProcesses, ValuesReadFollowChangesElsewhere) {
    const std::u16string path = u"SOFTWARE\\Quorvel\\Servers\\S";
    const std::vector<uint8_t> big(5000, 0x5A);  // longer than what is kept in memory
    struct Case {
        const char* what;
        std::function<uint32_t(Key&)> before;  // on the key, here
        std::function<uint32_t(Key&)> change;  // on a fresh handle
        uint32_t code;                         // of reading "v" afterwards
        uint32_t type;
        std::vector<uint8_t> data;
    };
    const auto setBytes = [](Key& k, uint32_t type, std::vector<uint8_t> d) {
        return k.setValue(u"v", type, d.data(), uint32_t(d.size()));
    };
    const std::vector<Case> cases = {
        {"new data", [&](Key& k) { return setDword(k, u"v", 1); }, [&](Key& k) { return setDword(k, u"v", 2); },
         ERROR_SUCCESS, REG_DWORD, dwordBytes(2)},
        {"new type", [&](Key& k) { return setDword(k, u"v", 1); },
         [&](Key& k) { return setBytes(k, REG_BINARY, dwordBytes(1)); }, ERROR_SUCCESS, REG_BINARY, dwordBytes(1)},
        {"value deleted", [&](Key& k) { return setDword(k, u"v", 1); }, [](Key& k) { return k.deleteValue(u"v"); },
         ERROR_FILE_NOT_FOUND, 0, {}},
        {"value made", [](Key&) { return uint32_t(ERROR_SUCCESS); }, [&](Key& k) { return setDword(k, u"v", 7); },
         ERROR_SUCCESS, REG_DWORD, dwordBytes(7)},
        {"key deleted", [&](Key& k) { return setDword(k, u"v", 1); },
         [&](Key&) { return deleteTree(HKEY_LOCAL_MACHINE, path); }, ERROR_KEY_DELETED, 0, {}},
        {"long value", [&](Key& k) { return setBytes(k, REG_BINARY, big); },
         [&](Key& k) { return setBytes(k, REG_BINARY, dwordBytes(3)); }, ERROR_SUCCESS, REG_BINARY, dwordBytes(3)},
    };
    for (const Case& c : cases) {
        for (const bool inChild : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (inChild ? " by another process" : " through another handle"));
            quorvel::testing::TempRoot root;
            Key k;
            ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, k), ERROR_SUCCESS);
            ASSERT_EQ(c.before(k), ERROR_SUCCESS);
            std::vector<uint8_t> data;
            uint32_t type = 0;
            (void)k.getValue(u"v", &type, data);  // now kept
            (void)k.getValue(u"v", &type, data);
            const auto change = [&] {
                Key other;
                if (openKey(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, other) != ERROR_SUCCESS) return 1;
                return c.change(other) == ERROR_SUCCESS ? 0 : 2;
            };
            ASSERT_EQ(inChild ? exitCode(child(change)) : change(), 0);
            data.clear();
            type = 0;
            EXPECT_EQ(k.getValue(u"v", &type, data), c.code);
            if (c.code != ERROR_SUCCESS) continue;
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(data, c.data);
            uint32_t size = 0;
            EXPECT_EQ(k.queryValue(u"v", nullptr, nullptr, &size), ERROR_SUCCESS);
            EXPECT_EQ(size, c.data.size());
        }
    }
}

TEST(RegistryProcesses, AWaitWithoutLimitEndsOnItsCancelEventAndOnACommitThatNeverSteppedTheCounter) {
    quorvel::testing::TempRoot root;
    Key watched = armedKey(u"SOFTWARE\\Watch");
    ASSERT_TRUE(watched.isOpen());

    // The cancel descriptor ends a wait without limit (and one already set
    // ends the next wait at once).
    platform::sync::Event cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel.set();
    });
    EXPECT_EQ(watched.waitForChange(false, REG_NOTIFY_CHANGE_LAST_SET, -1ms, cancel.fd()), ERROR_OPERATION_ABORTED);
    canceller.join();
    EXPECT_EQ(watched.waitForChange(false, REG_NOTIFY_CHANGE_LAST_SET, -1ms, cancel.fd()), ERROR_OPERATION_ABORTED);
    cancel.reset();
    platform::sync::Event writerDone;

    // A writer that died between its commit and the counter's step: the
    // commit alone (written here with SQLite, past the store) wakes the wait.
    std::thread watchdog([&] {
        // A wait that would hang ends, so that the test fails.
        if (!writerDone.wait(60s)) cancel.set();
    });
    Gated writer([&] {
        sqlite3* db = nullptr;
        const std::string file = (root.path() / "registry" / "machine.db").string();
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return 1;
        sqlite3_busy_timeout(db, 10000);
        const char* sql =
            "UPDATE keys SET vchg=vchg+1000, tvchg=tvchg+1000 WHERE id=(SELECT max(id) FROM keys)";
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return rc == SQLITE_OK ? 0 : 2;
    });
    std::thread go([&] {
        std::this_thread::sleep_for(100ms);
        writer.go();
    });
    EXPECT_EQ(watched.waitForChange(false, REG_NOTIFY_CHANGE_LAST_SET, -1ms, cancel.fd()), ERROR_SUCCESS);
    writerDone.set();
    watchdog.join();
    go.join();
    EXPECT_EQ(writer.wait(), 0);
}

TEST(RegistryProcesses, EveryWriteOfAnotherProcessEndsTheWait) {
    // Round after round another process writes and we wait without limit: a
    // wait that wakes before a commit shows must not sleep past it. (A
    // watchdog ends a wait that would hang, so that the test fails.)
    quorvel::testing::TempRoot root;
    Key watched = armedKey(u"SOFTWARE\\Rounds");
    ASSERT_TRUE(watched.isOpen());
    constexpr int kRounds = 400;
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t writer = child([&] {
        ::close(acks[1]);
        Key k;
        if (openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Rounds", KEY_WRITE, k) != ERROR_SUCCESS) return 1;
        for (int i = 1; i <= kRounds; ++i) {
            if (setDword(k, u"v", uint32_t(i)) != ERROR_SUCCESS) return 2;
            char c;
            if (::read(acks[0], &c, 1) != 1) return 3;
        }
        return 0;
    });
    ::close(acks[0]);
    platform::sync::Event hung, done;
    std::thread watchdog([&] {
        if (!done.wait(60s)) hung.set();
    });
    int seen = 0;
    for (int i = 1; i <= kRounds; ++i) {
        const uint32_t rc = watched.waitForChange(false, REG_NOTIFY_CHANGE_LAST_SET, -1ms, hung.fd());
        if (rc != ERROR_SUCCESS) {
            ADD_FAILURE() << "round " << i << ": " << rc;
            break;
        }
        ++seen;
        const char c = 'a';
        ASSERT_EQ(::write(acks[1], &c, 1), 1);
    }
    done.set();
    watchdog.join();
    ::close(acks[1]);
    EXPECT_EQ(seen, kRounds);
    EXPECT_EQ(exitCode(writer), seen == kRounds ? 0 : 3);
}
