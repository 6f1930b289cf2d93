// quorvelsrv as a program: its switches, registration, the service's start
// failures (exit code and the cause on the line after the fixed text) and
// the run's fatal spool-folder check.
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

// Anything but one exact switch is refused with the usage; no argument
// outside the service manager says so. None ends with 0.
TEST_F(ProgramTest, ArgumentsThatAreNoSwitchAreRefused) {
    struct Case {
        std::vector<std::string> args;
        uint32_t exitCode;
        std::string said;
    };
    const Case cases[] = {
        {{}, 1, "quorvelsrv: not started by the service manager (error 1063: "},
        {{"-x"}, 2, "quorvelsrv: unknown option \"-x\"\nusage: quorvelsrv"},
        {{"-Z"}, 2, "unknown option \"-Z\""},
        {{"-z "}, 2, "unknown option \"-z \""},
        {{"-zz"}, 2, "unknown option \"-zz\""},
        {{"-z", "--bogus"}, 2, "quorvelsrv: one option at most, not 2\nusage: quorvelsrv"},
        {{"-z", "-z"}, 2, "one option at most"},
        {{"/?", "x"}, 2, "one option at most"},
    };
    for (const Case& c : cases) {
        auto r = run(c.args);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.exitCode, c.exitCode) << ::testing::PrintToString(c.args);
        EXPECT_NE(r.out.find(c.said), std::string::npos) << ::testing::PrintToString(c.args) << ": " << r.out;
        EXPECT_EQ(r.out.find("startup successful"), std::string::npos);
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
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.out.rfind("Failed to register service\n" + unit.string() + ": error ", 0), 0u) << r.out;

    r = run({"-ds"}, unitEnvironment());
    EXPECT_EQ(r.out, "Service deleted\n");
    EXPECT_FALSE(fs::exists(unit));
    r = run({"-ds"}, unitEnvironment());
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.out, "Failed to delete service (OpenService failed)\n");
}

// The fixed texts, then the cause: the store file, key or value.
TEST_F(ProgramTest, ConsoleModeWithBrokenConfigurationSaysWhy) {
    const fs::path db = root.path() / "registry" / "machine.db";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string cause;
    };
    const Case cases[] = {
        {"no configuration", [] {}, "the key HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel does not exist in " + db.string()},
        {"no ClientPort",
         [] {
             client::testing::ServiceTestConfig config;
             config.clientPort = 0;
             client::testing::writeServiceConfig(config);
         },
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel: ClientPort is missing or 0"},
        {"garbage store", [&] { quorvel::testing::writeFile(db, std::string(5000, 'x')); },
         "registry database " + db.string() + " is corrupt or not a registry database"},
        {"empty store", [&] { quorvel::testing::writeFile(db, ""); },
         "registry database " + db.string() + " is empty (0 bytes)"},
    };
    for (const Case& c : cases) {
        fs::remove_all(root.path() / "registry");
        c.make();
        auto r = run({"-z"});
        EXPECT_EQ(r.exitCode, 1u) << c.what;
        EXPECT_NE(r.out.find("regReadConfig error\nInitservice failed, terminating\n" + c.cause), std::string::npos)
            << c.what << ": " << r.out;
        EXPECT_EQ(r.out.find("startup successful"), std::string::npos) << c.what;
    }
}

// A root that is not there is not made, neither by the console nor by the
// service path.
TEST_F(ProgramTest, NoSystemRootIsRefusedAndNotMade) {
    const fs::path absent = root.path() / "absent";
    for (auto args : std::vector<std::vector<std::string>>{{"-z"}, {}}) {
        std::vector<std::string> argv{QUORVELSRV_PATH, "--root", absent.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = client::testing::runChild(argv, output(), 2min, serviceEnvironment());
        EXPECT_EQ(r.exitCode, 1u) << r.out;
        EXPECT_NE(r.out.find("quorvelsrv: no system root at " + absent.string() + " (No such file or directory)"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(fs::exists(absent));
    }
}

// In the console and as the service alike: exit code 1, and the cause where
// errors go.
TEST_F(ProgramTest, SpoolFolderThatCannotBeWrittenEndsTheProcess) {
    client::testing::ServiceTestConfig config;
    config.createSpoolFolder = false;
    client::testing::writeServiceConfig(config);
    for (const bool asService : {false, true}) {
        auto r = asService ? run({}, serviceEnvironment()) : run({"-z"});
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.exitCode, 1u) << r.out;
        EXPECT_TRUE(hasEvent("Unable to perform test write to spoolpath (C:\\spool), terminating."));
        // Whoever started it reads the folder and why on the same line.
        EXPECT_NE(r.out.find("Unable to perform test write to spoolpath (C:\\spool), terminating. " +
                             (root.path() / "drives" / "c" / "spool").string() + ": No such file or directory"),
                  std::string::npos)
            << r.out;
    }
}

// Started by the service manager: a constructor that fails ends the service
// with the service-specific exit code 1.
TEST_F(ProgramTest, ServiceWithBrokenConfigurationReportsStopped) {
    auto r = run({}, serviceEnvironment());
    EXPECT_TRUE(r.ended);
    // Non-zero, so that a unit with Restart=on-failure restarts it.
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_NE(r.out.find("Initservice failed, terminating: the key HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel"),
              std::string::npos)
        << r.out;
    auto status = platform::service::queryServiceStatus("Quorvel");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->currentState, platform::service::SERVICE_STOPPED);
    EXPECT_EQ(status->win32ExitCode, platform::service::ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(status->serviceSpecificExitCode, 1u);
}

}  // namespace
