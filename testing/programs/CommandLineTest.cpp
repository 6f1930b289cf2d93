// The programs as an admin runs them: each row a command line on a system
// root that is missing, empty or broken, with the exit code and what the
// program must say. A program that only reads never makes a missing root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Version.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/Files.h"
#include "testing/SmallDisk.h"
#include "testing/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class RootKind {
    Absent,     // the --root folder does not exist
    Fresh,      // an empty folder
    GarbageDb,  // registry/machine.db holds no database
    EmptyDb,    // registry/machine.db exists with 0 bytes
    ReadOnlyFs,  // registry/ holds a database, on a file system mounted read-only
    ReadOnlyHive,  // the hive of uid 65534 has mode 0444
};

struct Case {
    const char* program;
    std::vector<std::string> args;
    RootKind root;
    uint32_t exitCode;
    std::string says;          // in the standard output or error; {root} and {db} are replaced
    std::string saysNot = {};  // must not appear
};

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

client::testing::ChildResult runProgram(const quorvel::testing::TempRoot& temp, const fs::path& root,
                                        const std::vector<std::string>& prefix, const std::string& program,
                                        const std::vector<std::string>& args);

// The root of the kind, made inside `temp`; a file system it needs is kept
// mounted in `disk` (empty when it cannot be mounted: not root).
fs::path makeRoot(const quorvel::testing::TempRoot& temp, RootKind kind,
                  std::unique_ptr<quorvel::testing::SmallDisk>* disk = nullptr) {
    const fs::path root = temp.path() / "root";
    if (kind == RootKind::Absent) return root;
    fs::create_directories(root);
    const fs::path db = root / "registry" / "machine.db";
    if (kind == RootKind::GarbageDb) quorvel::testing::writeFile(db, std::string(6000, 'q'));
    if (kind == RootKind::EmptyDb) quorvel::testing::writeFile(db, "");
    if (kind == RootKind::ReadOnlyFs && disk) {
        *disk = std::make_unique<quorvel::testing::SmallDisk>(root / "registry", "4m");
        if (!(*disk)->mounted()) {
            disk->reset();
            return root;
        }
        EXPECT_EQ(runProgram(temp, root, {}, REGCTL_PATH, {"set", "HKLM\\SOFTWARE\\X", "a", "REG_SZ", "b"}).exitCode,
                  0u);
        if (::mount(nullptr, (root / "registry").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            disk->reset();
    }
    if (kind == RootKind::ReadOnlyHive) {
        EXPECT_EQ(runProgram(temp, root, {}, REGCTL_PATH,
                             {"--user", "65534", "set", "HKCU\\Software\\X", "a", "REG_SZ", "b"})
                      .exitCode,
                  0u);
        fs::permissions(root / "registry" / "users" / "65534" / "hive.db", fs::perms(0444));
    }
    return root;
}

client::testing::ChildResult runProgram(const quorvel::testing::TempRoot& temp, const fs::path& root,
                                        const std::vector<std::string>& prefix, const std::string& program,
                                        const std::vector<std::string>& args) {
    std::vector<std::string> argv = prefix;
    argv.push_back(program);
    argv.push_back("--root");
    argv.push_back(root.string());
    argv.insert(argv.end(), args.begin(), args.end());
    return client::testing::runChild(argv, temp.path() / "output.txt", 2min);
}

// Runs a row and checks its exit code and what it says.
client::testing::ChildResult runCase(const quorvel::testing::TempRoot& temp, const fs::path& root, const Case& c) {
    const std::string label = fs::path(c.program).filename().string() + " " + ::testing::PrintToString(c.args);
    const auto r = runProgram(temp, root, {}, c.program, c.args);
    EXPECT_TRUE(r.ended) << label;
    EXPECT_EQ(r.exitCode, c.exitCode) << label << ": " << r.out;
    const std::string db = (root / "registry" / "machine.db").string();
    const std::string says = replaceAll(replaceAll(c.says, "{root}", root.string()), "{db}", db);
    EXPECT_NE(r.out.find(says), std::string::npos) << label << ": " << r.out;
    if (!c.saysNot.empty()) {
        EXPECT_EQ(r.out.find(c.saysNot), std::string::npos) << label << ": " << r.out;
    }
    return r;
}

TEST(CommandLines, ExitCodesAndMessages) {
    const Case cases[] = {
        // Read-only commands on a root that is not there.
        {REGCTL_PATH,
         {"list", "HKLM\\SOFTWARE"},
         RootKind::Absent,
         1,
         "regctl: no system root at {root} (No such file or directory)"},
        {REGCTL_PATH,
         {"get", "HKLM\\SOFTWARE\\Quorvel", "ClientPort"},
         RootKind::Absent,
         1,
         "no system root at {root}"},
        {REGCTL_PATH, {"export", "HKLM\\SOFTWARE"}, RootKind::Absent, 1, "no system root at {root}"},
        {SPOOLCTL_PATH, {"printers"}, RootKind::Absent, 1, "spoolctl: no system root at {root}"},
        {QUORVEL_PATH, {"/install", "-queuename", "X", "-verbose"}, RootKind::Absent, 1, "no system root at {root}"},
        {QUORVEL_PATH, {"/?"}, RootKind::Absent, 0, "Quorvel.exe /? help."},
        // A database file that exists but cannot be read is refused, naming it.
        {REGCTL_PATH,
         {"get", "HKLM\\SOFTWARE\\Quorvel", "ClientPort"},
         RootKind::GarbageDb,
         1,
         "registry database {db} is corrupt or not a registry database"},
        {REGCTL_PATH,
         {"list", "HKLM\\SOFTWARE"},
         RootKind::EmptyDb,
         1,
         "registry database {db} is empty (0 bytes), not a registry database"},
        {REGCTL_PATH,
         {"set", "HKLM\\SOFTWARE\\X", "a", "REG_SZ", "b"},
         RootKind::EmptyDb,
         1,
         "{db} is empty (0 bytes)"},
        {SPOOLERD_PATH,
         {},
         RootKind::GarbageDb,
         1,
         "spoolerd: cannot start: registry database {db} is corrupt or not a registry database"},
        {SPOOLERD_PATH, {}, RootKind::EmptyDb, 1, "spoolerd: cannot start: registry database {db} is empty (0 bytes)"},
        {SPOOLERD_PATH, {"--bogus"}, RootKind::Fresh, 2, "spoolerd: unknown argument \"--bogus\""},
        // A store that cannot be written says the system's cause, not the user's rights.
        {REGCTL_PATH,
         {"set", "HKLM\\SOFTWARE\\X", "a", "REG_SZ", "c"},
         RootKind::ReadOnlyFs,
         1,
         "registry database {db} cannot be written: Read-only file system",
         "for this user"},
        // Nor a hive whose mode was set so that even its owner may not write it.
        {REGCTL_PATH,
         {"--user", "65534", "set", "HKCU\\Software\\X", "a", "REG_SZ", "c"},
         RootKind::ReadOnlyHive,
         1,
         "hive.db cannot be written: its mode is 0444, which lets not even its owner (uid 65534) write it",
         "for this user"},
        // The spooler's errors with their text, usage errors in one line.
        {SPOOLCTL_PATH,
         {"printers"},
         RootKind::Fresh,
         3,
         "spoolctl: EnumPrinters failed (error 1722): spoolerd is not running: nothing serves "
         "{root}/run/spooler.sock; start it with 'systemctl start quorvel-spoolerd', or in the foreground with "
         "'spoolerd --root {root}'\n"},
        // A job is not taken for unknown or deleted while no spoolerd answers.
        {SPOOLCTL_PATH, {"job", "7"}, RootKind::Fresh, 3, "spoolerd is not running: nothing serves", "no job"},
        {SPOOLCTL_PATH, {"cancel", "7"}, RootKind::Fresh, 3, "spoolerd is not running: nothing serves", "no job"},
        {SPOOLCTL_PATH, {"pause", "7"}, RootKind::Fresh, 3, "spoolerd is not running: nothing serves", "no job"},
        {SPOOLCTL_PATH, {"wait", "7"}, RootKind::Fresh, 3, "spoolerd is not running: nothing serves", "deleted"},
        {SPOOLCTL_PATH, {"wait", "7"}, RootKind::Fresh, 3, "spoolerd is not running: nothing serves", "no job"},
        {SPOOLCTL_PATH,
         {"frobnicate"},
         RootKind::Fresh,
         2,
         "spoolctl: unknown command \"frobnicate\"\nTry 'spoolctl --help'.\n",
         "add-printer"},
        {SPOOLCTL_PATH,
         {"print", "P"},
         RootKind::Fresh,
         2,
         "spoolctl: print needs a printer and a file\nTry",
         "add-printer"},
        // The control program's invalid command lines: the fixed text, then why.
        {QUORVEL_PATH,
         {"/migrate", "-verbose"},
         RootKind::Fresh,
         1,
         "Invalid command line\n/migrate needs -normal (or -local), -unc or -quorvel; see quorvel /? migrate\n"},
        {QUORVEL_PATH,
         {"/exec", "-verbose"},
         RootKind::Fresh,
         1,
         "Invalid command line\n/exec needs -command followed by two texts; see quorvel --help\n"},
        {QUORVEL_PATH,
         {"/INSTALL", "-verbose"},
         RootKind::Fresh,
         2,
         "Invalid command line\nunknown command \"/INSTALL\" (commands are case-sensitive); see quorvel /?\n"},
        {QUORVEL_PATH,
         {"/hook", "-name", "-verbose"},
         RootKind::Fresh,
         1,
         "Invalid command line\n-name needs a value that does not begin with -; see quorvel /? hook\n"},
        {QUORVEL_PATH,
         {"/install", "-queuename", "X", "-verbose"},
         RootKind::Fresh,
         1,
         "Pipe error - service not started?"},
    };
    for (const Case& c : cases) {
        quorvel::testing::TempRoot temp;
        std::unique_ptr<quorvel::testing::SmallDisk> disk;
        const fs::path root = makeRoot(temp, c.root, &disk);
        const std::string label = fs::path(c.program).filename().string() + " " + ::testing::PrintToString(c.args);
        if (c.root == RootKind::ReadOnlyFs && !disk) {
            std::printf("skipped %s: a read-only file system cannot be mounted here (needs root)\n", label.c_str());
            continue;
        }
        if (c.root == RootKind::ReadOnlyHive && ::geteuid() != 0) {
            std::printf("skipped %s: another user's hive needs root\n", label.c_str());
            continue;
        }
        const auto r = runCase(temp, root, c);
        if (c.root == RootKind::Absent) {
            EXPECT_FALSE(fs::exists(root)) << label << " made the root";
        } else {
            EXPECT_EQ(r.out.find("No such file or directory"), std::string::npos) << label << ": " << r.out;
        }
    }
}

// Every tool refuses what it does not know, with exit code 2, instead of
// running without it: each row a command line and what the tool says.
TEST(CommandLines, UnknownOptionsAreRefused) {
    const Case cases[] = {
        // spoolctl: options take a value; each command has its own.
        {SPOOLCTL_PATH,
         {"print", "Office", "doc.txt", "--paegs", "2"},
         RootKind::Fresh,
         2,
         "spoolctl: unknown option --paegs\nTry 'spoolctl --help'.\n"},
        {SPOOLCTL_PATH,
         {"printers", "--bogus"},
         RootKind::Fresh,
         2,
         "spoolctl: unknown option --bogus\n",
         "needs a value"},
        {SPOOLCTL_PATH, {"--bogus=1", "printers"}, RootKind::Fresh, 2, "spoolctl: unknown option --bogus\n"},
        {SPOOLCTL_PATH, {"printers", "--pages", "2"}, RootKind::Fresh, 2, "spoolctl: printers has no option --pages\n"},
        {SPOOLCTL_PATH, {"jobs", "--timeout=5"}, RootKind::Fresh, 2, "spoolctl: jobs has no option --timeout\n"},
        {SPOOLCTL_PATH,
         {"printers", "extra"},
         RootKind::Fresh,
         2,
         "spoolctl: unexpected argument \"extra\" after printers\n"},
        {SPOOLCTL_PATH,
         {"print", "Office", "doc.txt", "--pages"},
         RootKind::Fresh,
         2,
         "spoolctl: --pages needs a value\n"},
        // regctl: --root, --user and --help; "--" ends the options.
        {REGCTL_PATH,
         {"get", "HKLM\\SOFTWARE", "--bogus"},
         RootKind::Fresh,
         2,
         "regctl: unknown option --bogus\nTry 'regctl --help'.\n"},
        {REGCTL_PATH,
         {"list", "--recursive=1", "HKLM\\SOFTWARE"},
         RootKind::Fresh,
         2,
         "regctl: unknown option --recursive\n"},
        {REGCTL_PATH, {"set", "HKLM\\SOFTWARE\\X", "a", "REG_SZ", "--", "--x"}, RootKind::Fresh, 0, ""},
        // quorvel: the help texts' options and nothing else, -verbose or not.
        {QUORVEL_PATH,
         {"/delete", "-name", "NoSuch", "-wiat"},
         RootKind::Fresh,
         2,
         "Invalid command line\nunknown option -wiat; see quorvel /? delete\n"},
        {QUORVEL_PATH,
         {"/delete", "-name", "NoSuch", "--bogus", "-verbose"},
         RootKind::Fresh,
         2,
         "Invalid command line\nunknown option --bogus; see quorvel /? delete\n",
         "Pipe error"},
        {QUORVEL_PATH,
         {"/install", "-queuename", "X", "stray"},
         RootKind::Fresh,
         2,
         "Invalid command line\nunexpected argument \"stray\"; see quorvel /? install\n"},
        {QUORVEL_PATH,
         {"/setdefault", "-name", "P", "-forceset"},
         RootKind::Fresh,
         2,
         "unknown option -forceset (the option is -force)"},
        {QUORVEL_PATH,
         {"/update", "-all", "-allhooked"},
         RootKind::Fresh,
         2,
         "unknown option -allhooked (/update takes -name, -all or -alllocal)"},
    };
    for (const Case& c : cases) {
        quorvel::testing::TempRoot temp;
        runCase(temp, makeRoot(temp, c.root), c);
    }
}

// Run as another user (nobody) through setpriv; nullopt where that cannot be.
std::optional<std::vector<std::string>> asNobody() {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) return std::nullopt;
    return std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

// A root that exists but cannot be written says so: "Permission denied".
TEST(CommandLines, RootThatCannotBeWrittenSaysPermissionDenied) {
    const auto prefix = asNobody();
    if (!prefix) GTEST_SKIP() << "needs root and setpriv";
    quorvel::testing::TempRoot temp;
    ::chmod(temp.path().c_str(), 0755);
    const fs::path root = makeRoot(temp, RootKind::Fresh);
    ::chmod(root.c_str(), 0755);
    struct Row {
        const char* program;
        std::vector<std::string> args;
        std::string says;
    };
    const Row rows[] = {
        {REGCTL_PATH, {"set", "HKLM\\SOFTWARE\\X", "a", "REG_SZ", "b"},
         "cannot create the folder {root}/registry: Permission denied"},
        // A user's hive folder is made by the spooler daemon, which is not running here.
        {REGCTL_PATH, {"set", "HKCU\\Software\\X", "a", "REG_SZ", "b"},
         "does not exist (it is made by the spooler daemon on a first contact"},
        {SPOOLERD_PATH, {}, "spoolerd: cannot start: cannot make the folder {root}/run: Permission denied"},
    };
    for (const Row& row : rows) {
        const auto r = runProgram(temp, root, *prefix, row.program, row.args);
        const std::string label = fs::path(row.program).filename().string() + " " + ::testing::PrintToString(row.args);
        ASSERT_TRUE(r.ended) << label;
        EXPECT_EQ(r.exitCode, 1u) << label << ": " << r.out;
        EXPECT_NE(r.out.find(replaceAll(row.says, "{root}", root.string())), std::string::npos)
            << label << ": " << r.out;
        EXPECT_EQ(r.out.find("No such file or directory"), std::string::npos) << label << ": " << r.out;
    }
}

// The service run by a user who may not write the root's event log says so
// once, with the reason, however many entries it cannot write.
TEST(CommandLines, AnEventLogThatCannotBeWrittenIsSaidOnceWithWhy) {
    const auto prefix = asNobody();
    if (!prefix) GTEST_SKIP() << "needs root and setpriv";
    quorvel::testing::TempRoot temp;
    ::chmod(temp.path().c_str(), 0755);
    const fs::path root = makeRoot(temp, RootKind::Fresh);
    const std::string server = "HKLM\\SOFTWARE\\Quorvel\\Servers\\11111111-2222-3333-4444-555555555555";
    const std::vector<std::vector<std::string>> settings = {
        {"HKLM\\SOFTWARE\\Quorvel", "ClientPort", "REG_DWORD", "9555"},
        {"HKLM\\SOFTWARE\\Quorvel", "jobDataDir", "REG_SZ", (root / "jobs").string()},
        {"HKLM\\SOFTWARE\\Quorvel", "DefaultServer", "REG_SZ", "11111111-2222-3333-4444-555555555555"},
        {server, "ip", "REG_SZ", "127.0.0.1"},
        {server, "port", "REG_DWORD", "9556"},
    };
    for (const auto& s : settings)
        ASSERT_EQ(runProgram(temp, root, {}, REGCTL_PATH, {"set", s[0], s[1], s[2], s[3]}).exitCode, 0u) << s[1];
    // Readable by everyone, writable by root only.
    ::chmod(root.c_str(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));

    const auto r = runProgram(temp, root, *prefix, QUORVELSRV_PATH, {"-z"});
    ASSERT_TRUE(r.ended) << r.out;
    const std::string said = "Could not write to the event log " + (root / "log" / "eventlog.log").string() +
                             " as uid 65534 (error 5: Access is denied.)";
    const size_t first = r.out.find(said);
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Could not write to the event log", first + 1), std::string::npos) << r.out;
}

#if defined(QUORVELCLIENT_PATH) && defined(QUORVELSEARCH_PATH)

// True once the process has its own handlers for SIGINT and SIGTERM.
bool catchesStopSignals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
        return (mask & wanted) == wanted;
    }
    return false;
}

std::vector<std::string> guiEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string v(*e);
        if (v.rfind("QT_QPA_PLATFORM=", 0) != 0 && v.rfind("DISPLAY=", 0) != 0 && v.rfind("WAYLAND_DISPLAY=", 0) != 0)
            env.push_back(v);
    }
    env.push_back("QT_QPA_PLATFORM=offscreen");
    return env;
}

struct GuiRun {
    bool ready = false;  // it handled the signals (and `ready` held) before the signal
    uint32_t exitCode = 0;
    std::string out;
};

// Starts the program, waits until it handles the stop signals, sends
// `signal` once `ready` holds, and waits for its end.
GuiRun stopWithSignal(const quorvel::testing::TempRoot& temp, const fs::path& root, const std::string& program,
                      std::vector<std::string> args, int signal, const std::function<bool()>& ready = {}) {
    std::vector<std::string> argv{program, "--root", root.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path output = temp.path() / "gui.txt";
    auto child = client::testing::startChild(argv, output, guiEnvironment());
    GuiRun run;
    if (!child.valid()) return run;
    run.ready = quorvel::testing::eventuallyWhile(
        [&] { return child.running(); }, [&] { return catchesStopSignals(child.id()) && (!ready || ready()); });
    ::kill(child.id(), signal);
    if (child.wait(60s) != 0) (void)child.terminate(9);
    run.exitCode = child.exitCode();
    run.out = client::testing::readText(output);
    return run;
}

// SIGINT and SIGTERM end the GUI programs cleanly, in their box-showing
// mode too.
TEST(CommandLines, GuiProgramsEndOnStopSignals) {
    struct Row {
        const char* program;
        std::vector<std::string> args;
        int signal;
    };
    const Row rows[] = {
        {QUORVELCLIENT_PATH, {"-showerrors"}, SIGINT},
        {QUORVELCLIENT_PATH, {"-showerrors"}, SIGTERM},
        {QUORVELSEARCH_PATH, {"-showerrors"}, SIGINT},
        {QUORVELSEARCH_PATH, {"-showerrors"}, SIGTERM},
    };
    for (const Row& row : rows) {
        quorvel::testing::TempRoot temp;
        const fs::path root = makeRoot(temp, RootKind::Fresh);
        const std::string label = fs::path(row.program).filename().string() + " " + ::testing::PrintToString(row.args) +
                                  " signal " + std::to_string(row.signal);
        const GuiRun r = stopWithSignal(temp, root, row.program, row.args, row.signal);
        EXPECT_TRUE(r.ready) << label << ": " << r.out;
        EXPECT_EQ(r.exitCode, 0u) << label << ": " << r.out;
    }
}

// A user's own UILanguage above 65535 (its low 16 bits Swedish): each GUI
// program names it in the words of the settings table and takes the
// machine's value, where it once took the low bits.
TEST(CommandLines, GuiProgramsNameAUserLanguageOutsideItsRange) {
    const std::string said = "HKEY_CURRENT_USER\\SOFTWARE\\Quorvel\\UILanguage 66589 is refused: allowed are 0 to "
                             "65535; HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\UILanguage is used.";
    for (const char* program : {QUORVELCLIENT_PATH, QUORVELSEARCH_PATH}) {
        quorvel::testing::TempRoot temp;
        const fs::path root = makeRoot(temp, RootKind::Fresh);
        const fs::path reg = temp.path() / "language.reg";
        quorvel::testing::writeFile(reg, "Windows Registry Editor Version 5.00\n\n"
                                         "[HKEY_CURRENT_USER\\SOFTWARE\\Quorvel]\n\"UILanguage\"=dword:0001041d\n");
        const auto imported = runProgram(temp, root, {}, REGCTL_PATH, {"import", reg.string()});
        ASSERT_EQ(imported.exitCode, 0u) << imported.out;
        const GuiRun r = stopWithSignal(temp, root, program, {"-showerrors"}, SIGTERM, [&] {
            return client::testing::readText(temp.path() / "gui.txt").find(said) != std::string::npos;
        });
        EXPECT_TRUE(r.ready) << program << ": " << r.out;
        EXPECT_NE(r.out.find(said), std::string::npos) << program << ": " << r.out;
    }
}

// The tray program without a tray host says so once and works on: its pipe
// is served; after SIGTERM its pipe files are gone.
TEST(CommandLines, TrayProgramWithoutTrayHost) {
    quorvel::testing::TempRoot temp;
    const fs::path root = makeRoot(temp, RootKind::Fresh);
    const fs::path reg = temp.path() / "server.reg";
    quorvel::testing::writeFile(
        reg,
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel]\n"
        "\"DefaultServer\"=\"5e7a0c1e-0000-4000-8000-00000000a001\"\n"
        "\"ProductVersion\"=\"1.0\"\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Servers\\5e7a0c1e-0000-4000-8000-00000000a001]\n"
        "\"ip\"=\"127.0.0.1\"\n\"port\"=dword:00000009\n");
    const auto imported = runProgram(temp, root, {}, REGCTL_PATH, {"import", reg.string()});
    ASSERT_EQ(imported.exitCode, 0u) << imported.out;
    const fs::path pipes = root / "run" / "pipe";
    auto trayPipeServed = [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(pipes, ec))
            if (entry.path().filename().string().rfind("QUORVELCLIENT", 0) == 0) return true;
        return false;
    };
    const GuiRun r = stopWithSignal(temp, root, QUORVELCLIENT_PATH, {}, SIGTERM, trayPipeServed);
    ASSERT_TRUE(r.ready) << "the tray pipe was not served: " << r.out;
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    const std::string said = "QuorvelClient: no system tray is available in this session";
    ASSERT_NE(r.out.find(said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(said, r.out.find(said) + 1), std::string::npos) << "said more than once: " << r.out;
    EXPECT_FALSE(trayPipeServed()) << "pipe files left behind";
}

#endif

}  // namespace

// Every program: --version, and an unknown option or command refused with a
// message and exit code 2; a line with nothing to do says so.
TEST(CommandLines, VersionAndUnknownOptions) {
    const std::string version = platform::productVersion();
    std::vector<Case> cases = {
        {QUORVEL_PATH, {"--version"}, RootKind::Fresh, 0, "quorvel " + version + "\n"},
        {QUORVEL_PATH, {"--bogus"}, RootKind::Fresh, 2, "Invalid command line\n\"--bogus\" is no command"},
        {QUORVEL_PATH, {"/bogus"}, RootKind::Fresh, 2, "Invalid command line\nunknown command \"/bogus\""},
        {QUORVEL_PATH, {"/install", "--bogus"}, RootKind::Fresh, 2, "unknown option --bogus"},
        {QUORVEL_PATH, {}, RootKind::Fresh, 1, "No command given; see quorvel --help"},
        {QUORVELCONFIG_PATH, {"--version"}, RootKind::Fresh, 0, "quorvelconfig " + version + "\n"},
        {QUORVELCONFIG_PATH, {"--bogus"}, RootKind::Fresh, 2, "quorvelconfig: unknown option --bogus"},
        {QUORVELCONFIG_PATH, {"-Z"}, RootKind::Fresh, 2, "quorvelconfig: unknown option -Z"},
        {QUORVELCONFIG_PATH, {"a.cfg"}, RootKind::Fresh, 1, "quorvelconfig: nothing done"},
        {QUORVELSRV_PATH, {"--version"}, RootKind::Fresh, 0, "quorvelsrv " + version + "\n"},
        {QUORVELSRV_PATH, {"--bogus"}, RootKind::Fresh, 2, "quorvelsrv: unknown option \"--bogus\""},
        {SPOOLCTL_PATH, {"--version"}, RootKind::Fresh, 0, "spoolctl " + version + "\n"},
        {SPOOLCTL_PATH, {"--bogus"}, RootKind::Fresh, 2, "spoolctl: unknown option --bogus"},
        {SPOOLERD_PATH, {"--version"}, RootKind::Fresh, 0, "spoolerd " + version + "\n"},
        {REGCTL_PATH, {"--version"}, RootKind::Fresh, 0, "regctl " + version + "\n"},
        {REGCTL_PATH, {"--bogus"}, RootKind::Fresh, 2, "regctl: unknown option --bogus"},
#ifdef QUORVELCLIENT_PATH
        {QUORVELCLIENT_PATH, {"--version"}, RootKind::Fresh, 0, "QuorvelClient " + version + "\n"},
        {QUORVELCLIENT_PATH, {"--bogus"}, RootKind::Fresh, 2, "QuorvelClient: unknown argument: \"--bogus\"\nUsage"},
        {QUORVELSEARCH_PATH, {"--version"}, RootKind::Fresh, 0, "QuorvelSearch " + version + "\n"},
        {QUORVELSEARCH_PATH, {"/bogus"}, RootKind::Fresh, 2, "QuorvelSearch: unknown argument: \"/bogus\"\nUsage"},
#endif
    };
    for (const Case& c : cases) {
        quorvel::testing::TempRoot temp;
        runCase(temp, makeRoot(temp, c.root), c);
    }
}

#ifdef QUORVELCLIENT_PATH
// Without a display the GUI programs say so in words and end with 1, not
// with Qt's abort.
TEST(CommandLines, GuiProgramsWithoutADisplaySaySo) {
    for (const char* program : {QUORVELCLIENT_PATH, QUORVELSEARCH_PATH}) {
        quorvel::testing::TempRoot temp;
        const fs::path root = makeRoot(temp, RootKind::Fresh);
        const auto r = runProgram(temp, root,
                                  {"/usr/bin/env", "-u", "QT_QPA_PLATFORM", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"},
                                  program, {});
        EXPECT_TRUE(r.ended) << program;
        EXPECT_EQ(r.exitCode, 1u) << program << ": " << r.out;
        EXPECT_NE(r.out.find(fs::path(program).filename().string() + ": cannot open a display"), std::string::npos)
            << r.out;
    }
}
#endif
