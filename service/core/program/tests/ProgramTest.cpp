// quorvelsrv as a program: its switches, registration, the service's start
// failure and the run's fatal spool-folder check.
#include "service/core/program/tests/ProgramFixture.h"

namespace {

TEST_F(ProgramTest, Usage) {
    auto r = run({"/?"});
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.out, "-z run in foreground\n");
    r = run({"--help"});
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_NE(r.out.find("--root DIR"), std::string::npos);
}

// Anything but one exact switch goes to the dispatcher, which fails at once
// outside the service manager: the program ends silently.
TEST_F(ProgramTest, OtherArgumentsTakeTheDispatcherPath) {
    for (auto args : std::vector<std::vector<std::string>>{{}, {"-Z"}, {"-z "}, {"-zz"}, {"-z", "-z"}, {"/?", "x"}}) {
        auto r = run(args);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.exitCode, 0u) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
    }
}

TEST_F(ProgramTest, RegisterAndDeleteTheService) {
    const fs::path unit = root.path() / "units" / "quorvel.service";
    auto r = run({"-is"}, unitEnvironment());
    EXPECT_EQ(r.out, "Service registration succeeded\n");
    ASSERT_TRUE(fs::exists(unit));
    std::string text = client::testing::readText(unit);
    EXPECT_NE(text.find(QUORVELSRV_PATH), std::string::npos) << text;
    EXPECT_NE(text.find("Quorvel Client"), std::string::npos) << text;

    r = run({"-is"}, unitEnvironment());
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.out, "Failed to register service\n");

    r = run({"-ds"}, unitEnvironment());
    EXPECT_EQ(r.out, "Service deleted\n");
    EXPECT_FALSE(fs::exists(unit));
    r = run({"-ds"}, unitEnvironment());
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.out, "Failed to delete service (OpenService failed)\n");
}

TEST_F(ProgramTest, ConsoleModeWithBrokenConfiguration) {
    auto r = run({"-z"});
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_NE(r.out.find("regReadConfig error\nInitservice failed, terminating"), std::string::npos) << r.out;
}

TEST_F(ProgramTest, SpoolFolderThatCannotBeWrittenEndsTheProcess) {
    client::testing::ServiceTestConfig config;
    config.createSpoolFolder = false;
    client::testing::writeServiceConfig(config);
    auto r = run({"-z"});
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    EXPECT_TRUE(hasEvent("Unable to perform test write to spoolpath (C:\\spool), terminating."));
}

// Started by the service manager: a constructor that fails ends the service
// with the service-specific exit code 1.
TEST_F(ProgramTest, ServiceWithBrokenConfigurationReportsStopped) {
    auto r = run({}, serviceEnvironment());
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.exitCode, 0u);
    auto status = platform::service::queryServiceStatus("Quorvel");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->currentState, platform::service::SERVICE_STOPPED);
    EXPECT_EQ(status->win32ExitCode, platform::service::ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(status->serviceSpecificExitCode, 1u);
}

}  // namespace
