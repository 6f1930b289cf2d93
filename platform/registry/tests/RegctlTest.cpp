// The regctl program, run as a separate process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/registry/Registry.h"
#include "platform/registry/tests/Helpers.h"
#include "testing/TempRoot.h"

using namespace platform::registry;
using namespace platform::win;
using namespace regtest;
namespace fs = std::filesystem;

namespace {

// Prefers the program below the build folder named in the environment and falls back to the path
// compiled in as REGCTL_PATH, both when the variable is unset and when no such file exists.
std::string regctlPath() {
    if (const char* dir = std::getenv("QUORVEL_BUILD_DIR")) {
        const fs::path p = fs::path(dir) / "platform" / "registry" / "regctl";
        if (fs::exists(p)) return p.string();
    }
    return REGCTL_PATH;
}

// Makes one shell word of any argument, including an empty one, which becomes '' and so still
// counts as an argument.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and the quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

// The code stays -1 for a run that did not end by exiting, such as one killed by a signal, which
// keeps it apart from exit codes 0 to 255.
struct Result {
    int code = -1;
    std::string out, err;
};

// Runs regctl with --root of the test and the given arguments (and
// `environment`'s variables, "NAME=VALUE ...").
Result regctl(const quorvel::testing::TempRoot& root, const std::vector<std::string>& args,
              const std::string& input = "", const std::string& environment = "") {
    // The three files have fixed names in the test's root and are overwritten by the next call;
    // the output is copied into the result before returning, so earlier results stay valid.
    const fs::path out = root.path() / "out.txt", err = root.path() / "err.txt", in = root.path() / "in.txt";
    // The temporary stream is closed at the end of this statement, so the input is on disk before
    // the shell starts.
    std::ofstream(in) << input;
    // The environment goes in unquoted, because the shell must see it as assignments before the
    // command; a caller has to quote values that need it. The root option comes first, ahead of
    // the test's own arguments.
    std::string cmd = environment + " " + quote(regctlPath()) + " --root " + quote(root.path().string());
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " <" + quote(in.string()) + " >" + quote(out.string()) + " 2>" + quote(err.string());
    const int status = std::system(cmd.c_str());
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
}

}  // namespace

// Checks a value on three paths: set through the program, printed by the program, and read
// straight from the store in this process, so that a mistake made alike in writing and printing is
// still caught.
TEST(Regctl, SetGetListDeleteEveryType) {
    quorvel::testing::TempRoot root;
    const std::string key = "HKLM\\SOFTWARE\\Quorvel\\Queues";
    struct Case {
        std::vector<std::string> set;  // NAME TYPE VALUE...
        std::string printed;
        uint32_t type;
        std::vector<uint8_t> stored;
    };
    // The QWORD is 2 to the power 40, so just the sixth byte of the little-endian form is 1. In
    // the REG_MULTI_SZ row the characters \0 inside an argument split it, so two arguments give
    // the three strings a, b and c.
    const Case cases[] = {
        {{"Name", "REG_SZ", "caf\xc3\xa9 \"x\""}, "caf\xc3\xa9 \"x\"\n", REG_SZ, utf16Bytes(u"caf\u00e9 \"x\"")},
        {{"Exp", "REG_EXPAND_SZ", "%TEMP%"}, "%TEMP%\n", REG_EXPAND_SZ, utf16Bytes(u"%TEMP%")},
        {{"D", "REG_DWORD", "0x2a"}, "42\n", REG_DWORD, dwordBytes(42)},
        {{"DMax", "reg_dword", "4294967295"}, "4294967295\n", REG_DWORD, dwordBytes(0xFFFFFFFF)},
        {{"Q", "REG_QWORD", "1099511627776"}, "1099511627776\n", REG_QWORD, {0, 0, 0, 0, 0, 1, 0, 0}},
        {{"B", "REG_BINARY", "01 ff,20"}, "01ff20\n", REG_BINARY, {1, 0xff, 0x20}},
        {{"M", "REG_MULTI_SZ", "a", "b\\0c"}, "a\nb\nc\n", REG_MULTI_SZ,
         {'a', 0, 0, 0, 'b', 0, 0, 0, 'c', 0, 0, 0, 0, 0}},
        {{"", "REG_SZ", "default"}, "default\n", REG_SZ, utf16Bytes(u"default")},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"set", key};
        args.insert(args.end(), c.set.begin(), c.set.end());
        const Result set = regctl(root, args);
        ASSERT_EQ(set.code, 0) << c.set[0] << ": " << set.err;
        // Reads with the long root name and in lower case what was written as HKLM, so both
        // spellings must lead to the same key.
        const Result get = regctl(root, {"get", "hkey_local_machine\\software\\quorvel\\queues", c.set[0]});
        EXPECT_EQ(get.code, 0) << get.err;
        EXPECT_EQ(get.out, c.printed) << c.set[0];
        Key k;
        ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Queues", KEY_READ, k), ERROR_SUCCESS);
        std::vector<uint8_t> data;
        uint32_t type = 0;
        ASSERT_EQ(k.getValue(toUtf16(c.set[0], substitute), &type, data), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type) << c.set[0];
        EXPECT_EQ(data, c.stored) << c.set[0];
    }
    const Result all = regctl(root, {"get", key});
    EXPECT_EQ(all.code, 0);
    // Without a value name, get lists name, type and value separated by tabs; the value with the
    // empty name appears as (default).
    EXPECT_NE(all.out.find("D\tREG_DWORD\t42\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("(default)\tREG_SZ\tdefault\n"), std::string::npos) << all.out;

    ASSERT_EQ(regctl(root, {"set", key + "\\Sub1", "x", "REG_DWORD", "1"}).code, 0);
    // Creates sub0 on the way to deep. The listing then shows direct children alone, ordered
    // without regard to case: by plain character codes Sub1 would come before sub0.
    ASSERT_EQ(regctl(root, {"set", key + "\\sub0\\deep", "x", "REG_DWORD", "1"}).code, 0);
    EXPECT_EQ(regctl(root, {"list", key}).out, "sub0\nSub1\n");

    EXPECT_EQ(regctl(root, {"delete", key, "D"}).code, 0);
    const Result gone = regctl(root, {"get", key, "D"});
    EXPECT_EQ(gone.code, 1);
    EXPECT_NE(gone.err.find("(error 2: The system cannot find the file specified.)"), std::string::npos) << gone.err;
    EXPECT_EQ(regctl(root, {"delete", key + "\\sub0"}).code, 0);  // with what is below it
    EXPECT_EQ(regctl(root, {"list", key}).out, "Sub1\n");
}

// Takes a value through export, deletion and import, first by file and then by standard input, and
// then goes through the exit codes and messages of commands that fail.
TEST(Regctl, ExportImportAndErrors) {
    quorvel::testing::TempRoot root;
    ASSERT_EQ(regctl(root, {"set", "HKCU\\Software\\Quorvel", "Path", "REG_SZ", "C:\\x \"y\""}).code, 0);
    const Result exported = regctl(root, {"export", "HKCU\\Software"});
    ASSERT_EQ(exported.code, 0) << exported.err;
    EXPECT_EQ(exported.out,
              "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software]\n\n"
              "[HKEY_CURRENT_USER\\Software\\Quorvel]\n\"Path\"=\"C:\\\\x \\\"y\\\"\"\n\n");
    const fs::path file = root.path() / "saved.reg";
    ASSERT_EQ(regctl(root, {"export", "HKCU\\Software", file.string()}).code, 0);
    // A file argument must produce exactly the bytes that otherwise go to standard output.
    EXPECT_EQ(readFile(file), exported.out);

    // Clears the branch so that the value read after the import can come from the file alone.
    ASSERT_EQ(regctl(root, {"delete", "HKCU\\Software"}).code, 0);
    EXPECT_EQ(regctl(root, {"get", "HKCU\\Software\\Quorvel", "Path"}).code, 1);
    const Result imported = regctl(root, {"import", file.string()});
    ASSERT_EQ(imported.code, 0) << imported.err;
    EXPECT_EQ(regctl(root, {"get", "HKCU\\Software\\Quorvel", "Path"}).out, "C:\\x \"y\"\n");
    // From standard input, into another user's hive.
    const Result other = regctl(root, {"--user", "4321", "import", "-"},
                                "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"u\"=dword:7\n");
    ASSERT_EQ(other.code, 0) << other.err;
    // With --user 4321 the HKEY_CURRENT_USER in the text means that user's hive. The next check
    // makes sure that the caller's own hive did not get the value.
    EXPECT_EQ(regctl(root, {"get", "HKU\\4321\\Software", "u"}).out, "7\n");
    EXPECT_EQ(regctl(root, {"get", "HKCU\\Software", "u"}).code, 1);

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // Exit code 2 stands for a command line that makes no sense, 1 for a well-formed command that
    // failed. 4294967296 is one more than a DWORD holds, and a second string for REG_SZ is
    // answered with a hint at REG_MULTI_SZ.
    const Case cases[] = {
        {{}, 2, "no command"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"get", "HKXX\\Software"}, 2, "unknown root"},
        {{"set", "HKLM\\S", "n", "REG_DWORD", "4294967296"}, 2, "32-bit"},
        {{"set", "HKLM\\S", "n", "REG_DWORD", "12abc"}, 2, "32-bit"},
        {{"set", "HKLM\\S", "n", "REG_BINARY", "0g"}, 2, "hex"},
        {{"set", "HKLM\\S", "n", "REG_FOO", "1"}, 2, "unknown TYPE"},
        {{"set", "HKLM\\S", "n", "REG_SZ", "a", "b"}, 2, "REG_MULTI_SZ"},
        {{"delete", "HKLM"}, 2, "whole root"},
        {{"get", "HKLM\\Missing"}, 1, "(error 2: "},
        {{"import", (root.path() / "nope.reg").string()}, 1, "cannot read"},
        {{"--root"}, 2, "--root"},
    };
    for (const Case& c : cases) {
        const Result r = regctl(root, c.args);
        EXPECT_EQ(r.code, c.code) << (c.args.empty() ? "" : c.args[0]) << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    const fs::path bad = root.path() / "bad.reg";
    std::ofstream(bad) << "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=dword:xyz\n";
    const Result r = regctl(root, {"import", bad.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("line 3"), std::string::npos) << r.err;
    const Result help = regctl(root, {"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("REG_MULTI_SZ"), std::string::npos);
}

// The database's own writes and syncs pass the crash points, and a power
// cut at each of them leaves a whole database with the value before the
// change until the commit's sync, after it from then on.
TEST(Regctl, APowerCutAtEachStepOfTheDatabaseLeavesTheValueBeforeOrAfter) {
    // Repeats one change with the power cut at point 1, 2, 3 and so on, and checks what a later
    // process reads. The program's own list of steps tells how far it came and so which value is
    // due.
    const std::string key = "HKLM\\SOFTWARE\\Cut";
    std::set<std::string> kinds;
    int point = 1;
    for (;; ++point) {
        // A new root for each point, so that a run starts from a database holding "before" and not
        // from what the previous cut left.
        quorvel::testing::TempRoot root;
        ASSERT_EQ(regctl(root, {"set", key, "V", "REG_SZ", "before"}).code, 0);
        const fs::path steps = root.path() / "steps.txt";
        // Passed to the second set alone; the run that stores "before" must finish undisturbed.
        const std::string crash = "QUORVEL_CRASH_REGISTRY=1 QUORVEL_CRASH_STEPS=" + quote(steps.string()) +
                                  " QUORVEL_CRASH_MODE=power" +
                                  " QUORVEL_CRASH_POINT=regctl:" + std::to_string(point);
        const Result cut = regctl(root, {"set", key, "V", "REG_SZ", "after"}, "", crash);
        const std::string listed = readFile(steps);
        // No killed step means the number is past the last point the program reaches. That run
        // completed normally, and the loop ends there without a fixed count of steps.
        if (listed.find("\tkilled") == std::string::npos) {
            EXPECT_EQ(cut.code, 0) << cut.err;
            break;
        }
        // A separate process opens the database as the cut left it; exit code 0 shows that it is
        // still readable and holds the value.
        const Result left = regctl(root, {"get", key, "V"});
        EXPECT_EQ(left.code, 0) << "point " << point << ": " << left.err;
        // A sync of the WAL done before the step that killed (the line it is on).
        const bool synced = listed.find("\tsync\tmachine.db-wal") < listed.rfind('\n', listed.find("\tkilled"));
        // If no WAL sync is listed, the search gives npos, which is less than no position, and
        // "before" is expected.
        EXPECT_EQ(left.out, synced ? "after\n" : "before\n") << "point " << point << ":\n" << listed;
        std::istringstream lines(listed);
        for (std::string line; std::getline(lines, line);) {
            // A line holds program, process id, number, action and file, split by tabs. The last
            // two are joined, giving entries such as "sync machine.db-wal".
            std::istringstream fields(line);
            std::string program, pid, n, what, detail;
            std::getline(fields, program, '\t');
            std::getline(fields, pid, '\t');
            std::getline(fields, n, '\t');
            std::getline(fields, what, '\t');
            std::getline(fields, detail, '\t');
            kinds.insert(what + " " + detail);
        }
    }
    // Guards against a loop that ends at once: without WAL writes and syncs among the steps, the
    // checks above would have proved nothing about the database.
    EXPECT_TRUE(kinds.count("write machine.db-wal") && kinds.count("sync machine.db-wal"))
        << ::testing::PrintToString(kinds);
}
