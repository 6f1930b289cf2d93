// quorvelsrv as a program: its switches, registration, console mode and the
// run's fatal spool-folder check.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "foundation/src/config/ConfigKeys.h"
#include "platform/eventlog/EventLog.h"
#include "platform/text/Text.h"
#include "service/core/base/testing/ChildProcess.h"
#include "service/core/base/testing/ServiceTestSupport.h"
#include "testing/TempRoot.h"
#include "testing/spooler/SpoolerFixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::testing::ChildResult;

namespace {

class ProgramTest : public ::testing::Test {
protected:
    ChildResult run(std::vector<std::string> args, std::optional<std::vector<std::string>> env = std::nullopt) {
        std::vector<std::string> argv{QUORVELSRV_PATH, "--root", root.path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return client::testing::runChild(argv, output(), 2min, std::move(env));
    }
    fs::path output() { return root.path() / "quorvelsrv.out"; }
    bool hasEvent(const std::string& text) {
        for (const auto& e : platform::eventlog::readEventLog()) {
            std::string t = platform::text::toUtf8(e.text());
            if (t.substr(t.rfind('\n') + 1) == text) return true;
        }
        return false;
    }
    // The environment with the unit folder pointing into the root.
    std::vector<std::string> unitEnvironment() {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("QUORVEL_SYSTEMD_UNIT_DIR=", 0) != 0) env.emplace_back(*e);
        env.push_back("QUORVEL_SYSTEMD_UNIT_DIR=" + (root.path() / "units").string());
        return env;
    }
    quorvel::testing::TempRoot root;
};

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

}  // namespace
