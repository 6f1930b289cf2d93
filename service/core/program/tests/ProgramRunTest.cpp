// quorvelsrv running with the spooler daemon: in the console until SIGTERM,
// and as the service until it is stopped.
#include <netinet/in.h>
#include <fstream>
#include <unistd.h>
#include <sys/socket.h>

#include "service/core/program/tests/ProgramFixture.h"
#include "testing/peers/Peers.h"
#include "testing/spooler/SpoolerFixture.h"

namespace {

TEST_F(ProgramTest, ConsoleModeRunsUntilSigterm) {
    quorvel::testing::SpoolerDaemon spooler;
    ASSERT_TRUE(spooler.running()) << spooler.log();
    client::testing::ServiceTestConfig config;
    client::testing::writeServiceConfig(config);

    auto child = client::testing::startChild({QUORVELSRV_PATH, "--root", root.path().string(), "-z"}, output());
    ASSERT_TRUE(child.valid());
    bool started = false;
    for (int i = 0; i < 1200 && !started; ++i) {
        started = client::testing::readText(output()).find("Quorvel startup successful") != std::string::npos;
        if (!started) {
            if (child.wait(100ms) == 0) break;  // ended early
        }
    }
    ASSERT_TRUE(started) << client::testing::readText(output());
    ::kill(child.id(), SIGTERM);
    ASSERT_EQ(child.wait(60s), 0u);
    EXPECT_EQ(child.exitCode(), 0u);

    // The file log of the program, below the root's C:\tmp.
    std::string log = client::testing::readText(root.path() / "drives" / "c" / "tmp" / "zuridizezo_dov.udo");
    EXPECT_NE(log.find("service starting"), std::string::npos) << log;
    EXPECT_NE(log.find("service stopped"), std::string::npos) << log;
    // First start: the service is marked configured.
    EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ServiceConfigured"), 2u);
}

TEST_F(ProgramTest, ServiceRunsAndStops) {
    quorvel::testing::SpoolerDaemon spooler;
    ASSERT_TRUE(spooler.running()) << spooler.log();
    client::testing::writeServiceConfig({});
    auto child = client::testing::startChild({QUORVELSRV_PATH, "--root", root.path().string()}, output(),
                                             serviceEnvironment());
    ASSERT_TRUE(child.valid());
    bool running = false;
    for (int i = 0; i < 1200 && !running; ++i) {
        auto status = platform::service::queryServiceStatus("Quorvel");
        running = status && status->currentState == platform::service::SERVICE_RUNNING;
        if (!running && child.wait(100ms) == 0) break;
    }
    ASSERT_TRUE(running) << client::testing::readText(output());
    // The run's start-up ends with the file log record "service running".
    bool started = false;
    const fs::path log = root.path() / "drives" / "c" / "tmp" / "zuridizezo_dov.udo";
    for (int i = 0; i < 1200 && !started; ++i) {
        started = client::testing::readText(log).find("service running") != std::string::npos;
        if (!started) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(started);
    EXPECT_EQ(platform::service::stopService("Quorvel"), 0u);
    ASSERT_EQ(child.wait(60s), 0u);
    EXPECT_EQ(child.exitCode(), 0u);
    auto status = platform::service::queryServiceStatus("Quorvel");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->currentState, platform::service::SERVICE_STOPPED);
    EXPECT_EQ(status->win32ExitCode, 0u);
    EXPECT_NE(client::testing::readText(log).find("service stopped"), std::string::npos);
}

// A second copy started by the service manager ends with the cause on its
// standard error, which systemd's journal keeps (not only in the file log).
TEST_F(ProgramTest, SecondCopyUnderTheServiceManagerSaysWhy) {
    quorvel::testing::SpoolerDaemon spooler;
    ASSERT_TRUE(spooler.running()) << spooler.log();
    client::testing::writeServiceConfig({});
    const fs::path firstOut = root.path() / "first.out";
    auto first = client::testing::startChild({QUORVELSRV_PATH, "--root", root.path().string(), "-z"}, firstOut);
    ASSERT_TRUE(first.valid());
    bool started = false;
    for (int i = 0; i < 1200 && !started; ++i) {
        started = client::testing::readText(firstOut).find("Quorvel startup successful") != std::string::npos;
        if (!started && first.wait(100ms) == 0) break;
    }
    ASSERT_TRUE(started) << client::testing::readText(firstOut);
    const auto second = run({}, serviceEnvironment());
    EXPECT_TRUE(second.ended);
    EXPECT_EQ(second.exitCode, 1u);
    EXPECT_NE(
        second.out.find("Unable to create the service pipe, terminating. error 5: another process serves the pipe"),
        std::string::npos)
        << second.out;
    ::kill(first.id(), SIGTERM);
    EXPECT_EQ(first.wait(60s), 0u);
}

// A socket listening on 0.0.0.0 at a free port, so that the port is in use.
class BusyPort {
public:
    BusyPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~BusyPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// ClientPort in use: the fixed text, then the port and why; no "startup
// successful"; exit code 1 in the console, and as the service a stop with
// a failure code that the service manager sees (and exit code 1).
TEST_F(ProgramTest, ClientPortInUseFailsTheStart) {
    quorvel::testing::SpoolerDaemon spooler;
    ASSERT_TRUE(spooler.running()) << spooler.log();
    BusyPort busy;
    ASSERT_NE(busy.port(), 0);
    client::testing::ServiceTestConfig config;
    config.clientPort = busy.port();
    client::testing::writeServiceConfig(config);
    const std::string said = "Unable to bind to client listen port, terminating.\nClientPort " +
                             std::to_string(busy.port()) + " (0.0.0.0): Address already in use\n";

    auto r = run({"-z"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("startup successful"), std::string::npos) << r.out;
    EXPECT_TRUE(hasEvent("ClientPort " + std::to_string(busy.port()) + " (0.0.0.0): Address already in use"));

    r = run({}, serviceEnvironment());
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    auto status = platform::service::queryServiceStatus("Quorvel");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->currentState, platform::service::SERVICE_STOPPED);
    EXPECT_EQ(status->win32ExitCode, platform::service::ERROR_SERVICE_SPECIFIC_ERROR);
}

// A pids control group that holds one process tree to at most `limit`
// tasks (threads included), as a system or container thread limit does.
class PidsLimit {
public:
    PidsLimit() {
        static int made = 0;
        path_ = fs::path("/sys/fs/cgroup/pids") /
                ("quorvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
        std::error_code ec;
        if (!fs::create_directory(path_, ec)) path_.clear();
    }
    ~PidsLimit() {
        if (path_.empty()) return;
        // Empty once its processes have ended.
        for (int i = 0; i < 100 && ::rmdir(path_.c_str()) != 0 && errno == EBUSY; ++i)
            std::this_thread::sleep_for(50ms);
    }
    bool made() const { return !path_.empty(); }
    bool set(int limit) {
        std::ofstream out(path_ / "pids.max");
        out << limit << std::flush;
        return static_cast<bool>(out);
    }
    // argv run inside the group.
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const {
        std::vector<std::string> out{"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"",
                                     (path_ / "cgroup.procs").string()};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

private:
    fs::path path_;
};

int threadsOf(pid_t pid) {
    const std::string status = client::testing::readText("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("Threads:");
    return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 8);
}

// A run thread that the system does not give (EAGAIN under a thread limit)
// fails the start: the reason names the thread and the error, the threads
// already started are stopped as on any stop, and the program ends non-zero
// instead of running without them. Tried for every limit below what a
// whole start takes, so that each run thread in turn is the one refused.
TEST_F(ProgramTest, ARunThreadTheSystemRefusesFailsTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pids control group";
    PidsLimit group;
    if (!group.made()) GTEST_SKIP() << "no pids control group can be made here";
    quorvel::testing::SpoolerDaemon spooler;
    ASSERT_TRUE(spooler.running()) << spooler.log();
    client::testing::ServiceTestConfig config;
    config.clientPort = quorvel::testing::peers::freeLoopbackPort();  // other tests run services at the same time
    client::testing::writeServiceConfig(config);
    const fs::path log = root.path() / "drives" / "c" / "tmp" / "zuridizezo_dov.udo";
    const std::vector<std::string> argv{QUORVELSRV_PATH, "--root", root.path().string(), "-z"};

    // Runs the service under the limit: its output, and whether it ended
    // by itself (with its exit code) before it said it started.
    struct Outcome {
        bool endedAlone = false;
        uint32_t exitCode = 0;
        std::string out;
        int threads = 0;
    };
    auto runUnder = [&](int limit) {
        Outcome o;
        if (!group.set(limit)) return o;
        fs::remove(log);
        auto child = client::testing::startChild(group.wrap(argv), output());
        if (!child.valid()) return o;
        bool started = false;
        for (int i = 0; i < 1200 && !started; ++i) {
            if (child.wait(100ms) == 0) {
                o.endedAlone = true;
                break;
            }
            started = client::testing::readText(output()).find("Quorvel startup successful") != std::string::npos;
        }
        if (started) {
            std::this_thread::sleep_for(200ms);
            o.threads = threadsOf(child.id());
            ::kill(child.id(), SIGTERM);
        }
        // (A service that started with no thread to spare may not stop: not
        // what this test is about.)
        if (!o.endedAlone && child.wait(started ? 10s : 60s) != 0) (void)child.terminate(9);
        o.exitCode = child.exitCode();
        o.out = client::testing::readText(output());
        return o;
    };

    const Outcome whole = runUnder(4096);
    ASSERT_FALSE(whole.endedAlone) << whole.out;
    ASSERT_GT(whole.threads, 0);
    int refusedRunThreads = 0;
    for (int limit = whole.threads - 1; limit >= 2; --limit) {
        const Outcome o = runUnder(limit);
        if (!o.endedAlone) continue;  // started: the limit is enough
        EXPECT_NE(o.exitCode, 0u) << "limit " << limit << ": ended without running, but with exit code 0\n" << o.out;
        const size_t refused = o.out.find("_beginthreadex thread");
        if (refused == std::string::npos) continue;  // refused before the run threads
        ++refusedRunThreads;
        EXPECT_EQ(o.exitCode, 1u) << o.out;
        EXPECT_NE(o.out.find("failed\nResource temporarily unavailable", refused), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("startup successful"), std::string::npos) << o.out;
        const std::string written = client::testing::readText(log);
        EXPECT_NE(written.find("service stopped"), std::string::npos) << "limit " << limit << "\n" << written;
        if (refusedRunThreads >= 3) break;
    }
    EXPECT_GT(refusedRunThreads, 0) << "no limit refused a run thread";
}

}  // namespace
