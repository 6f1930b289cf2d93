// quorvelsrv running with the spooler daemon: in the console until SIGTERM,
// and as the service until it is stopped.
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

}  // namespace
