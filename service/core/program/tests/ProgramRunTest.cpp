// quorvelsrv running with the spooler daemon: in the console until SIGTERM,
// and as the service until it is stopped.
#include <netinet/in.h>
#include <sys/socket.h>

#include "service/core/program/tests/ProgramFixture.h"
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
    EXPECT_NE(second.out.find("Unable to create the service pipe, terminating.\nerror 5: another process serves the pipe"),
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

}  // namespace
