// quorvelsrv as a program: its switches, registration, the service's start
// failures (exit code and the cause on the line after the fixed text) and
// the run's fatal spool-folder check.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobStore.h"
#include "service/core/program/tests/ProgramFixture.h"
#include "testing/SmallDisk.h"
#include "testing/localuser/LocalUser.h"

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
        {{}, 1, "quorvelsrv: not started by the service manager (QUORVEL_SERVICE_NAME is not set; "},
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

// Registration writes the unit and says where, and that systemd has not
// loaded it; deletion removes it and says that systemd was not told.
TEST_F(ProgramTest, RegisterAndDeleteTheService) {
    const fs::path unit = root.path() / "units" / "quorvel.service";
    auto r = run({"-is"}, unitEnvironment());
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.out.rfind("Service unit written to " + unit.string() + "\nsystemd does not read units from " +
                              unit.parent_path().string() + ": the service is not registered with systemd",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(r.out.find("succeeded"), std::string::npos) << r.out;
    ASSERT_TRUE(fs::exists(unit));
    std::string text = client::testing::readText(unit);
    EXPECT_NE(text.find(QUORVELSRV_PATH), std::string::npos) << text;
    EXPECT_NE(text.find("Quorvel Client"), std::string::npos) << text;

    r = run({"-is"}, unitEnvironment());
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.out,
              "Failed to register service: the unit " + unit.string() + " exists already (delete it with -ds)\n");

    r = run({"-ds"}, unitEnvironment());
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.out.rfind("Service unit " + unit.string() +
                              " removed\nsystemd was not told: a service it loaded from a "
                              "copy of it keeps running until: systemctl disable --now quorvel.service",
                          0),
              0u)
        << r.out;
    EXPECT_FALSE(fs::exists(unit));
    r = run({"-ds"}, unitEnvironment());
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.out, "Failed to delete service: there is no unit " + unit.string() + "\n");
}

// A unit folder that cannot be made is named, with the system's reason.
TEST_F(ProgramTest, RegisterIntoAFolderThatCannotBeMadeSaysWhy) {
    quorvel::testing::writeFile(root.path() / "blocked", "a file, not a folder");
    std::vector<std::string> env = unitEnvironment();
    env.back() = "QUORVEL_SYSTEMD_UNIT_DIR=" + (root.path() / "blocked" / "units").string();
    const auto r = run({"-is"}, env);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.out.rfind("Failed to register service: the unit folder " +
                              (root.path() / "blocked" / "units").string() + " cannot be made: ",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(r.out.find("OpenSCManager"), std::string::npos) << r.out;
}

// A unit folder on a file system that is read-only or full: the answer
// names the unit, the file that could not be written or removed and the
// system's own words; nothing is left half-written, a unit stays whole.
TEST_F(ProgramTest, RegistrationOnAReadOnlyOrFullFileSystemNamesTheFileAndTheCause) {
    struct Case {
        const char* what;
        const char* option;
        bool unitBefore;
        std::function<bool(const fs::path& folder)> make;  // on the mounted folder
        // The answer: `said`, the unit, `step`, the file (the unit or its
        // temporary file beside it), and at the end ": <cause>".
        std::string said;
        std::string step;
        std::string cause;
    };
    const auto readOnly = [](const fs::path& folder) {
        return ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    };
    const auto full = [](const fs::path& folder) {
        std::ofstream fill(folder / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), std::streamsize(block.size()))) fill.flush();
        return true;
    };
    const Case cases[] = {
        {"-is, read-only", "-is", false, readOnly, "Failed to register service: the unit ",
         "could not be written: create ", "Read-only file system"},
        {"-is, full", "-is", false, full, "Failed to register service: the unit ", "could not be written: write ",
         "No space left on device"},
        {"-ds, read-only", "-ds", true, readOnly, "Failed to delete service: the unit ",
         "could not be removed: remove ", "Read-only file system"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path folder = root.path() / ("units-" + std::to_string(i));
        quorvel::testing::SmallDisk disk(folder, "64k");
        if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
        std::vector<std::string> env = unitEnvironment();
        env.back() = "QUORVEL_SYSTEMD_UNIT_DIR=" + folder.string();
        const fs::path unit = folder / "quorvel.service";
        if (c.unitBefore) {
            ASSERT_EQ(run({"-is"}, env).exitCode, 0u);
        }
        const std::string before = c.unitBefore ? client::testing::readText(unit) : std::string();
        ASSERT_TRUE(c.make(folder)) << std::strerror(errno);

        const auto r = run({c.option}, env);
        EXPECT_EQ(r.exitCode, 1u);
        EXPECT_EQ(r.out.rfind(c.said + unit.string() + " " + c.step + unit.string(), 0), 0u) << r.out;
        EXPECT_TRUE(r.out.ends_with(": " + c.cause + "\n")) << r.out;
        EXPECT_EQ(r.out.find("registry"), std::string::npos) << r.out;
        if (c.unitBefore) {
            EXPECT_EQ(client::testing::readText(unit), before);
        } else {
            EXPECT_FALSE(fs::exists(unit));
        }
        for (const auto& e : fs::directory_iterator(folder))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
}

// A configuration the service cannot start with: how it is made, the cause
// the service names and its exit status.
struct BrokenConfiguration {
    const char* what;
    std::function<void()> make;
    std::string cause;
    unsigned exitCode;
    // What the configuration check (-t) says of it, and its exit status.
    std::string checkSays = {};
    unsigned checkExitCode = 0;
    bool freshStore = true;  // false: made on the store of the case before
};

// The fixed texts, then the cause: the store file, key or value. A setting
// missing or refused ends it with 78, which the unit never restarts after; a
// store that cannot be read with 1. The configuration check says so before:
// a setting missing is "not configured yet" (6), a value refused is named in
// the words of the start (78).
TEST_F(ProgramTest, ConsoleModeWithBrokenConfigurationSaysWhy) {
    const fs::path db = root.path() / "registry" / "machine.db";
    const std::string refusedPort =
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\ClientPort 70000 is refused: allowed is a TCP port, 1 to 65535.";
    const std::string serverPortAsText =
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Servers\\5e7a0c1e-0000-4000-8000-00000000a001\\port is refused: it "
        "is stored as REG_SZ \"9100\", where a number (REG_DWORD) is allowed.";
    const BrokenConfiguration cases[] = {
        {"no configuration", [] {}, "the key HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel does not exist in " + db.string(),
         78, "missing: the key HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel does not exist in " + db.string(), 6},
        {"no ClientPort",
         [] {
             client::testing::ServiceTestConfig config;
             config.clientPort = 0;
             client::testing::writeServiceConfig(config);
         },
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel: ClientPort is missing or 0", 78,
         "missing: HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\ClientPort (REG_DWORD)\nquorvelsrv: not configured yet", 6},
        // This process keeps its hive open: the store of the case before.
        {"ClientPort out of range",
         [] { regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ClientPort", 70000); }, refusedPort, 78,
         "error: " + refusedPort + "\nquorvelsrv: the configuration is refused", 78, false},
        // A value there with another type is refused, never missing.
        {"server port stored as a text",
         [] {
             const client::testing::ServiceTestConfig config;
             regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ClientPort", config.clientPort);
             regWriteString(HKEY_LOCAL_MACHINE, std::u16string(client::keys::kServers) + u"\\" + config.defaultServer,
                            u"port", u"9100");
         },
         serverPortAsText, 78, "error: " + serverPortAsText + "\nquorvelsrv: the configuration is refused", 78, false},
        {"garbage store", [&] { quorvel::testing::writeFile(db, std::string(5000, 'x')); },
         "registry database " + db.string() + " is corrupt or not a registry database", 1,
         "quorvelsrv: the configuration cannot be checked: registry database " + db.string() +
             " is corrupt or not a registry database",
         1},
        {"empty store", [&] { quorvel::testing::writeFile(db, ""); },
         "registry database " + db.string() + " is empty (0 bytes)", 1,
         "cannot be checked: registry database " + db.string() + " is empty (0 bytes)", 1},
    };
    for (const BrokenConfiguration& c : cases) {
        if (c.freshStore) fs::remove_all(root.path() / "registry");
        c.make();
        auto r = run({"-t"});
        EXPECT_EQ(r.exitCode, c.checkExitCode) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find(c.checkSays), std::string::npos) << c.what << ": " << r.out;
        r = run({"-z"});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
        EXPECT_NE(r.out.find("Initservice failed, terminating\n" + c.cause), std::string::npos)
            << c.what << ": " << r.out;
        EXPECT_EQ(r.out.find("startup successful"), std::string::npos) << c.what;
    }
}

// A configuration the service starts with passes the check, which writes no
// log and makes no folder; a value read as its rule says is a warning.
TEST_F(ProgramTest, TheConfigurationCheckOfAUsableConfiguration) {
    client::testing::writeServiceConfig(client::testing::ServiceTestConfig());
    regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ListenerReceiveTimeout", 5000);
    regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"RedundancyMode", 7);
    // What lies below the root, but the registry store and the output.
    auto files = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(root.path())) {
            const std::string name = fs::relative(e.path(), root.path()).string();
            if (name.rfind("registry", 0) != 0 && e.path() != output()) names.insert(name);
        }
        return names;
    };
    const auto before = files();
    const auto r = run({"-t"});
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_EQ(
        r.out,
        "warning: HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\RedundancyMode 7 is none of the values 0 to 2 the "
        "settings page documents; it is used as stored (quorvel-settings(5) says what it does).\nwarning: "
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\ListenerReceiveTimeout 5000 is refused: allowed are 1 to 600 "
        "seconds, or 0 for 10; 10 seconds is used.\nquorvelsrv: the configuration is usable: the service "
        "starts, reading each value marked warning as it says\n");
    EXPECT_EQ(files(), before);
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
        EXPECT_NE(r.out.find("quorvelsrv: no system root at " + absent.string() + " (No such file or directory); " +
                             (fs::path(QUORVELSRV_PATH).parent_path() / "quorvel-prepare-root").string() + " " +
                             absent.string() + " makes one"),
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
        const std::string folder = (root.path() / "drives" / "c" / "spool").string();
        EXPECT_NE(r.out.find("Unable to perform test write to the spool folder " + folder +
                             ", terminating: No such file or directory"),
                  std::string::npos)
            << r.out;
    }
}

// A spool folder the start fails on is an error of the configuration check,
// which says what the start does (it ends with exit status 1).
TEST_F(ProgramTest, TheConfigurationCheckSaysWhenTheSpoolFolderFailsTheStart) {
    client::testing::writeServiceConfig(client::testing::ServiceTestConfig());
    const std::u16string key(client::testing::kMonitorKey);
    const fs::path folder = root.path() / "drives" / "c" / "spool";
    const std::string value = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Quorvel";
    const std::string waits = ": the start reads it again for 90 seconds, then ends with exit status 1";
    const std::string ends =
        " of the service (SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Quorvel\\SpoolPath)";
    const struct {
        const char* what;
        std::function<void()> make;
        std::string says;
    } cases[] = {
        {"no folder", [&] { fs::remove_all(folder); },
         "error: the spool folder C:\\spool (" + folder.string() + ")" + ends + " does not exist: the start ends"},
        {"a file",
         [&] {
             fs::remove(folder);
             quorvel::testing::writeFile(folder, "x");
         },
         "error: the spool folder C:\\spool (" + folder.string() + ")" + ends + " is not a folder: the start ends"},
        {"a number", [&] { regWriteDword(HKEY_LOCAL_MACHINE, key, u"SpoolPath", 5); },
         "error: " + value + "\\SpoolPath is stored as REG_DWORD, where a text (REG_SZ) is allowed" + waits},
        {"empty", [&] { regWriteString(HKEY_LOCAL_MACHINE, key, u"SpoolPath", u""); },
         "error: " + value + "\\SpoolPath is empty" + waits},
    };
    for (const auto& c : cases) {
        regWriteString(HKEY_LOCAL_MACHINE, key, u"SpoolPath", u"C:\\spool");
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.make();
        const auto r = run({"-t"});
        EXPECT_EQ(r.exitCode, 1u) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find("quorvelsrv: the service does not start: its start ends with exit status 1"),
                  std::string::npos)
            << c.what << ": " << r.out;
    }
}

// Run by an ordinary user, the console mode cannot write the spool folder:
// it names the folder as it is on this machine and says that it needs root.
TEST_F(ProgramTest, AnOrdinaryUserIsToldItNeedsRoot) {
    const auto user = quorvel::testing::ordinaryUser();
    if (!user) GTEST_SKIP() << "no second local user (needs root)";
    client::testing::ServiceTestConfig config;
    config.spoolPath = u"C:\\Windows\\System32\\spool\\PRINTERS";
    client::testing::writeServiceConfig(config);
    // What the user may reach and write before the spool folder.
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    for (const char* open : {"drives/c/ProgramData", "drives/c/tmp", "log"}) {
        fs::create_directories(root.path() / open);
        fs::permissions(root.path() / open, fs::perms::all);
    }
    fs::create_directories(root.path() / "drives/c/ProgramData/Quorvel Technologies/Quorvel Client/driverpackages");
    for (const auto& entry : fs::recursive_directory_iterator(root.path() / "drives/c/ProgramData"))
        fs::permissions(entry.path(), fs::perms::all);
    const auto r = client::testing::runChild(
        quorvel::testing::asUser(*user, {QUORVELSRV_PATH, "--root", root.path().string(), "-z"}), output(), 2min);
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    const std::string folder = (root.path() / "drives/c/Windows/System32/spool/PRINTERS").string();
    EXPECT_NE(r.out.find("Unable to perform test write to the spool folder " + folder +
                         ", terminating: Permission denied; quorvelsrv needs root"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("C:\\Windows"), std::string::npos) << r.out;
}

// Started by the service manager: a constructor that fails ends the service
// with a service-specific exit code, and the process with it: 78 for a
// setting missing or refused (the unit does not restart it), 1 otherwise (a
// unit with Restart=on-failure restarts it). Where its standard error is the
// journal, the cause is said once at error priority: the event log's entry
// when its syslog copy goes to the journal (the line that it ends is a notice
// then), else that line.
TEST_F(ProgramTest, ServiceWithBrokenConfigurationReportsStopped) {
    const fs::path db = root.path() / "registry" / "machine.db";
    const BrokenConfiguration cases[] = {
        {"no configuration", [] {}, "the key HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel", 78},
        {"ClientPort stored as a text",
         [] {
             client::testing::writeServiceConfig(client::testing::ServiceTestConfig());
             regWriteString(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ClientPort", u"7100");
         },
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\ClientPort is refused: it is stored as REG_SZ \"7100\", where a "
         "number (REG_DWORD) is allowed.",
         78},
        {"garbage store", [&] { quorvel::testing::writeFile(db, std::string(5000, 'x')); },
         "registry database " + db.string() + " is corrupt", 1},
    };
    for (const BrokenConfiguration& c : cases) {
        fs::remove_all(root.path() / "registry");
        c.make();
        for (const bool syslogCopy : {true, false}) {
            // Standard error is the journal's stream (JOURNAL_STREAM names it).
            quorvel::testing::writeFile(output(), "");
            struct stat st {};
            ASSERT_EQ(::stat(output().c_str(), &st), 0);
            std::vector<std::string> env;
            for (const std::string& e : serviceEnvironment())
                if (e.rfind("QUORVEL_EVENTLOG_SYSLOG=", 0) != 0) env.push_back(e);
            env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
            env.push_back(std::string("QUORVEL_EVENTLOG_SYSLOG=") + (syslogCopy ? "1" : "0"));
            const size_t entries = platform::eventlog::readEventLog().size();
            auto r = run({}, env);
            EXPECT_TRUE(r.ended) << c.what;
            EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
            const std::string end = syslogCopy ? "<5>" : "<3>";
            EXPECT_NE(r.out.find(end + "Initservice failed, terminating: " + c.cause), std::string::npos)
                << c.what << ": " << r.out;
            // With the copy, no line at error priority; without, that one.
            EXPECT_EQ(r.out.find("<3>"), syslogCopy ? std::string::npos : r.out.rfind("<3>"))
                << c.what << ": " << r.out;
            size_t errors = 0;
            const auto records = platform::eventlog::readEventLog();
            for (size_t i = entries; i < records.size(); ++i)
                if (records[i].type == platform::eventlog::EVENTLOG_ERROR_TYPE) {
                    ++errors;
                    EXPECT_NE(platform::text::toUtf8(records[i].text(), platform::text::substitute).find(c.cause),
                              std::string::npos)
                        << c.what;
                }
            EXPECT_EQ(errors, 1u) << c.what;
            auto status = platform::service::queryServiceStatus("Quorvel");
            ASSERT_TRUE(status.has_value()) << c.what;
            EXPECT_EQ(status->currentState, platform::service::SERVICE_STOPPED) << c.what;
            EXPECT_EQ(status->win32ExitCode, platform::service::ERROR_SERVICE_SPECIFIC_ERROR) << c.what;
            EXPECT_EQ(status->serviceSpecificExitCode, c.exitCode) << c.what;
        }
    }
}

// A held job as the service keeps it: its file in the spool folder, its
// record in the store.
std::shared_ptr<client::CPrintJob> heldJob(const std::string& serverJob, const std::u16string& document,
                                           int64_t submittedAgo, const fs::path& spool) {
    auto job = std::make_shared<client::CPrintJob>();
    job->jobUuid = serverJob;
    job->queueUuid = u"6f1c0e52-0000-4000-8000-0000000000c1";
    job->printJobInfo.job.pDocument = document;
    job->printJobInfo.job.pUserName = u"alice";
    job->printJobInfo.job.pPrinterName = u"Follow Me";
    const std::time_t at = std::time(nullptr) - submittedAgo;
    std::tm tm{};
    gmtime_r(&at, &tm);
    job->printJobInfo.job.Submitted = {uint16_t(tm.tm_year + 1900), uint16_t(tm.tm_mon + 1), 0, uint16_t(tm.tm_mday),
                                       uint16_t(tm.tm_hour), uint16_t(tm.tm_min), uint16_t(tm.tm_sec), 0};
    const std::string name = (serverJob.empty() ? "capture" : serverJob) + ".quorvel.x";
    job->spoolFileName = u"C:\\spool\\" + platform::text::toUtf16(name, platform::text::substitute);
    job->spoolFileSize = 1234;
    quorvel::testing::writeFile(spool / name, std::string(1234, 'x'));
    return job;
}

// The held jobs are listed from the job store, as a stopped service left it
// and as a running one keeps it, oldest first, with the CUPS job a job came
// from; a held job's file that no job names is said; the store is root's.
TEST_F(ProgramTest, HeldJobsAreListedFromTheJobStore) {
    client::testing::writeServiceConfig(client::testing::ServiceTestConfig());
    const fs::path spool = root.path() / "drives/c/spool";
    const fs::path jobs = root.path() / "drives/c/ProgramData/Quorvel/jobs";
    auto old = heldJob("5d6e7f80-0000-4000-8000-000000000001", u"report.pdf", 2 * 3600 + 5 * 60, spool);
    old->printJobInfo.job.pParameters = u"cups-job-id=12";
    auto fresh = heldJob("", u"draft\tv2.txt", 30, spool);
    fresh->announcePending = 1;
    ASSERT_TRUE(client::saveJobs("C:\\ProgramData\\Quorvel\\jobs", {fresh, old}).ok);
    quorvel::testing::writeFile(spool / "5d6e7f80-0000-4000-8000-00000000dead.quorvel.x", "stray");

    const std::string header = "JOB\tSTATE\tSIZE\tAGE\tUSER\tQUEUE\tPRINTER\tCUPS JOB\tDOCUMENT\n";
    const std::string oldLine =
        "5d6e7f80-0000-4000-8000-000000000001\theld: waits for its release\t1234\t2h5m\talice\t"
        "6f1c0e52-0000-4000-8000-0000000000c1\tFollow Me\tFollow_Me-12\treport.pdf\n";
    const std::string freshLine = "-\tcaptured; not yet announced to the server\t1234\t30s\talice\t"
                                  "6f1c0e52-0000-4000-8000-0000000000c1\tFollow Me\t-\tdraft v2.txt\n";
    const std::string stray = "not held: " + (spool / "5d6e7f80-0000-4000-8000-00000000dead.quorvel.x").string() +
                              " (5 bytes): no held job names it\n";
    auto r = run({"--jobs"});
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    // The ages may have grown meanwhile (seconds on a loaded machine).
    std::string out = r.out;
    std::vector<std::pair<std::string, std::string>> later{{"\t2h6m\t", "\t2h5m\t"}};
    for (int s = 31; s < 60; ++s) later.emplace_back("\t" + std::to_string(s) + "s\t", "\t30s\t");
    for (const auto& [grown, then] : later) {
        const size_t at = out.find(grown);
        if (at != std::string::npos) out.replace(at, grown.size(), then);
    }
    EXPECT_EQ(out, header + oldLine + freshLine + stray);

    // A running service keeps its changes in the store's folder.
    client::JobStore store("C:\\ProgramData\\Quorvel\\jobs");
    client::JobList loaded;
    ASSERT_TRUE(store.open(loaded).ok);
    ASSERT_TRUE(fs::is_directory(jobs / client::kJobStoreFolderName));
    auto added = heldJob("5d6e7f80-0000-4000-8000-000000000002", u"new.pdf", 10, spool);
    store.add(added);
    ASSERT_TRUE(store.write(store.takePending()).ok());
    r = run({"--jobs"});
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_NE(r.out.find("5d6e7f80-0000-4000-8000-000000000002\theld: waits for its release\t1234\t"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(oldLine.substr(0, 60)), std::string::npos) << r.out;

    // Its folder is root's: another user is told so, not shown an empty list.
    const auto user = quorvel::testing::ordinaryUser();
    if (!user) return;
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(jobs, fs::perms::owner_all);
    r = client::testing::runChild(quorvel::testing::asUser(*user, {QUORVELSRV_PATH, "--root", root.path().string(),
                                                                    "--jobs"}),
                                  output(), 2min);
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    EXPECT_NE(r.out.find("quorvelsrv: the job store in " + jobs.string() +
                         " cannot be read: Permission denied (it is root's: run as root)"),
              std::string::npos)
        << r.out;
}


// A run whose standard output and standard error are kept apart.
struct SplitRun {
    uint32_t exitCode = 0;
    std::string out, err;
};
SplitRun runSplit(const std::vector<std::string>& argv, const fs::path& folder) {
    SplitRun r;
    const fs::path out = folder / "split.out", err = folder / "split.err";
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    platform::process::StartOptions options;
    options.stdoutFd = o;
    options.stderrFd = e;
    platform::process::Process child;
    const bool started = platform::process::startProcess(argv, options, child) == 0 && child.valid();
    ::close(o);
    ::close(e);
    EXPECT_TRUE(started);
    if (!started) return r;
    if (child.wait(2min) != 0) (void)child.terminate(9);
    r.exitCode = child.exitCode();
    r.out = client::testing::readText(out);
    r.err = client::testing::readText(err);
    return r;
}

// A job the server deleted whose data is still there is listed as such; a
// store that cannot be read whole (damaged, or the running store's folder,
// root's, read by another user) ends the listing with its cause on standard
// error and a non-zero status, and no held file is called "not held".
TEST_F(ProgramTest, HeldJobsListingSaysWhatTheStoreCouldNotGive) {
    client::testing::writeServiceConfig(client::testing::ServiceTestConfig());
    const fs::path spool = root.path() / "drives/c/spool";
    const fs::path jobs = root.path() / "drives/c/ProgramData/Quorvel/jobs";
    auto deleted = heldJob("5d6e7f80-0000-4000-8000-000000000011", u"gone.pdf", 60, spool);
    deleted->deletedByServer = 1;
    auto held = heldJob("5d6e7f80-0000-4000-8000-000000000012", u"kept.pdf", 30, spool);
    const std::vector<std::string> argv{QUORVELSRV_PATH, "--root", root.path().string(), "--jobs"};

    client::JobStore store("C:\\ProgramData\\Quorvel\\jobs");
    client::JobList none;
    ASSERT_TRUE(store.open(none).ok);
    store.add(deleted);
    store.add(held);
    ASSERT_TRUE(store.write(store.takePending()).ok());
    SplitRun r = runSplit(argv, root.path());
    EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
    EXPECT_NE(r.out.find("5d6e7f80-0000-4000-8000-000000000011\tdeleted by the print server: never printed; its "
                         "data is being removed"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("5d6e7f80-0000-4000-8000-000000000012\theld: waits for its release\t"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");

    const fs::path live = jobs / client::kJobStoreFolderName;
    // A held file whose job is in no record the listing could read.
    quorvel::testing::writeFile(spool / "5d6e7f80-0000-4000-8000-000000000013.quorvel.x", "unread");
    // Another user reads the job data folder but not the running store's.
    if (const auto user = quorvel::testing::ordinaryUser()) {
        fs::permissions(root.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        for (fs::path p = jobs; p != root.path(); p = p.parent_path())
            fs::permissions(p, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(live, fs::perms::owner_all);
        r = runSplit(quorvel::testing::asUser(*user, argv), root.path());
        EXPECT_NE(r.exitCode, 0u) << r.out << r.err;
        EXPECT_NE(r.err.find("quorvelsrv: the job store cannot be read whole: cannot list " + live.string() +
                             ": Permission denied (it is root's: run as root)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("Permission denied"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("not held"), std::string::npos) << r.out;
    }
    // A job file damaged from outside.
    quorvel::testing::writeFile(live / "9.job", std::string("\x40\0\0\0damaged", 11));
    r = runSplit(argv, root.path());
    EXPECT_NE(r.exitCode, 0u) << r.out << r.err;
    EXPECT_NE(r.err.find("quorvelsrv: the job store cannot be read whole: job file " + (live / "9.job").string()),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("it is root's"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("5d6e7f80-0000-4000-8000-000000000012\theld"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not held"), std::string::npos) << r.out;
}

}  // namespace
