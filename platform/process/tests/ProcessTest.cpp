/*
 * Starts a small helper program in different ways and checks what comes back: its exit code
 * through Process, or a file it wrote. Each start is followed by a bounded wait before the exit
 * code is read, except where the running state itself is tested or the child is detached. The
 * Module tests at the end load a small test library and check the error codes for paths that
 * cannot be loaded.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "testing/Eventually.h"
#include "testing/TempRoot.h"
#include "testing/Files.h"

using quorvel::testing::readFile;

using namespace platform::process;
using namespace std::chrono_literals;
namespace win = platform::win;

namespace {

// The helper's path comes from the build as a macro; the helper's first argument selects what it
// does.
const std::string kChild = TEST_CHILD;

// Each NUL ends an item, so "a\0\0b\0" gives "a", "" and "b", and empty arguments are kept. Text
// after the last NUL is dropped.
std::vector<std::string> splitNul(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. A child that hangs
// fails the wait after 60 seconds instead of blocking the run.
uint32_t runToEnd(const std::vector<std::string>& argv, const StartOptions& options = {}) {
    Process p;
    EXPECT_EQ(startProcess(argv, options, p), win::ERROR_SUCCESS) << lastErrorText();
    EXPECT_EQ(p.wait(60s), WAIT_OBJECT_0);
    return p.exitCode();
}

}  // namespace

TEST(Process, ExitCodesArePassedOn) {
    for (int code : {0, 1, 7, 255}) {
        EXPECT_EQ(runToEnd({kChild, "exit", std::to_string(code)}), static_cast<uint32_t>(code));
    }
}

TEST(Process, StillActiveWhileRunningThenTimeOutAndTerminate) {
    Process p;
    // The child sleeps for a minute, far longer than the waits below, so it is still running when
    // terminate is called.
    ASSERT_EQ(startProcess({kChild, "sleep", "60000"}, {}, p), win::ERROR_SUCCESS);
    EXPECT_TRUE(p.valid());
    EXPECT_EQ(p.exitCode(), STILL_ACTIVE);
    // A zero timeout only polls; the next wait covers a timeout that really has to elapse.
    EXPECT_EQ(p.wait(0ms), WAIT_TIMEOUT);
    EXPECT_EQ(p.wait(150ms), WAIT_TIMEOUT);
    EXPECT_EQ(p.exitCode(), STILL_ACTIVE);
    ASSERT_TRUE(p.terminate(42));
    EXPECT_EQ(p.wait(60s), WAIT_OBJECT_0);
    // The code given to terminate wins over the signal: without it, SIGKILL (9) would show as
    // 0xC0000009.
    EXPECT_EQ(p.exitCode(), 42u);
    EXPECT_FALSE(p.terminate(5));  // already ended
}

TEST(Process, WaitReturnsWhenAShortChildEnds) {
    Process p;
    ASSERT_EQ(startProcess({kChild, "sleep", "200"}, {}, p), win::ERROR_SUCCESS);
    EXPECT_EQ(p.wait(60s), WAIT_OBJECT_0);
    EXPECT_EQ(p.exitCode(), 0u);
}

TEST(Process, KilledBySignalGivesADistinctCode) {
    uint32_t code = runToEnd({kChild, "signal", std::to_string(SIGSEGV)});
    // With SIGSEGV being 11 on Linux, the expected code is 0xC0000000 + 11 = 0xC000000B.
    EXPECT_EQ(code, kSignalExitBase + SIGSEGV);
    EXPECT_EQ(signalFromExitCode(code), SIGSEGV);
    EXPECT_EQ(signalFromExitCode(1), 0);
    // STILL_ACTIVE (259) lies above the normal exit range but must not be taken for a signal
    // either.
    EXPECT_EQ(signalFromExitCode(STILL_ACTIVE), 0);
}

TEST(Process, CommandLineArgumentsReachTheChildWithoutAShell) {
    quorvel::testing::TempRoot root;
    auto out = root.path() / "args.bin";
    // A shell would change or split several of these: it would run the touch, break at the
    // semicolon and pipe, and expand the star. The quote, the trailing backslash and the empty
    // string test the quoting as well.
    std::vector<std::string> expected = {"a b", "$(touch x)", "x;y|z", "\"q\"", "back\\", "", "*"};
    std::vector<std::string> argv = {kChild, "args", out.string()};
    argv.insert(argv.end(), expected.begin(), expected.end());
    auto line = buildCommandLine(argv);
    ASSERT_TRUE(line);
    Process p;
    ASSERT_EQ(startProcess(platform::text::toUtf16(*line, platform::text::substitute), {}, p), win::ERROR_SUCCESS)
        << lastErrorText();
    ASSERT_EQ(p.wait(60s), WAIT_OBJECT_0);
    EXPECT_EQ(p.exitCode(), 0u);
    EXPECT_EQ(splitNul(readFile(out)), expected);
    // If a shell had run the touch, the file would be in the current directory, which the child
    // shares with this test.
    EXPECT_FALSE(std::filesystem::exists("x"));
}

TEST(Process, DirectoryAndEnvironmentOptions) {
    quorvel::testing::TempRoot root;
    StartOptions o;
    o.currentDirectory = root.path();
    o.hideWindow = true;
    EXPECT_EQ(runToEnd({kChild, "cwd", (root.path() / "cwd.txt").string()}, o), 0u);
    // getcwd reports a path without symbolic links, so this equality needs a root path that has
    // none.
    EXPECT_EQ(std::filesystem::path(readFile(root.path() / "cwd.txt")), root.path());

    o = {};
    // The list replaces the caller's environment instead of adding to it, which is why PATH is
    // unset in the child further down.
    o.environment = std::vector<std::string>{"QUORVEL_TEST_VALUE=hello world"};
    EXPECT_EQ(runToEnd({kChild, "env", (root.path() / "env.txt").string(), "QUORVEL_TEST_VALUE"}, o), 0u);
    EXPECT_EQ(readFile(root.path() / "env.txt"), "hello world");
    EXPECT_EQ(runToEnd({kChild, "env", (root.path() / "env2.txt").string(), "PATH"}, o), 0u);
    EXPECT_EQ(readFile(root.path() / "env2.txt"), "<unset>");
}

TEST(Process, DescriptorsAreNotInheritedUnlessAsked) {
    quorvel::testing::TempRoot root;
    // Without the close-on-exec flag this descriptor would normally survive into the child, so a
    // count of 0 shows that startProcess kept it out.
    int fd = ::open((root.path() / "open.txt").c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC
    ASSERT_GE(fd, 0);
    EXPECT_EQ(runToEnd({kChild, "fds", (root.path() / "n1.txt").string()}), 0u);
    EXPECT_EQ(readFile(root.path() / "n1.txt"), "0");
    StartOptions o;
    o.inheritHandles = true;
    EXPECT_EQ(runToEnd({kChild, "fds", (root.path() / "n2.txt").string()}, o), 0u);
    // Only "not 0" is checked, since the test process may hold other open descriptors besides this
    // one.
    EXPECT_NE(readFile(root.path() / "n2.txt"), "0");
    ::close(fd);
}

TEST(Process, WindowsProgramPathsMapBelowTheRoot) {
    quorvel::testing::TempRoot root;
    auto dir = root.path() / "drives/c/Program Files/Tools";
    std::filesystem::create_directories(dir);
    // The copy has no .exe suffix, so the start below must map C: to drives/c and also drop the
    // suffix to find it.
    std::filesystem::copy_file(kChild, dir / "child");
    Process p;
    ASSERT_EQ(startProcess(u"\"C:\\Program Files\\Tools\\child.exe\" exit 3", {}, p), win::ERROR_SUCCESS)
        << lastErrorText();
    ASSERT_EQ(p.wait(60s), WAIT_OBJECT_0);
    EXPECT_EQ(p.exitCode(), 3u);
}

TEST(Process, MissingProgramsAndBadInputAreRefused) {
    quorvel::testing::TempRoot root;
    Process p;
    EXPECT_EQ(startProcess({(root.path() / "nothing").string()}, {}, p), win::ERROR_FILE_NOT_FOUND);
    // The parent steps must not climb out of the mapped drive and reach the host's own /bin/true.
    EXPECT_EQ(startProcess(u"C:\\..\\..\\bin\\true", {}, p), win::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(startProcess(std::vector<std::string>{}, {}, p), win::ERROR_INVALID_PARAMETER);
    // The explicit length 3 keeps the NUL inside the string; without it the argument would end
    // after the a.
    EXPECT_EQ(startProcess({kChild, std::string("a\0b", 3)}, {}, p), win::ERROR_INVALID_PARAMETER);
    // splitCommandLine turns an empty line into the own executable's path, but starting an empty
    // line is refused, so the test does not start itself again.
    EXPECT_EQ(startProcess(std::u16string_view(), {}, p), win::ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(p.valid());
    EXPECT_EQ(p.wait(0ms), WAIT_FAILED);
}

TEST(Process, DetachedStartRunsOnItsOwn) {
    quorvel::testing::TempRoot root;
    auto out = root.path() / "detached.bin";
    ASSERT_EQ(startDetached({kChild, "args", out.string(), "done"}), win::ERROR_SUCCESS);
    // A detached start gives no Process to wait on, so the test polls for the child's output.
    quorvel::testing::eventually([&] { return !readFile(out).empty(); });
    EXPECT_EQ(splitNul(readFile(out)), std::vector<std::string>{"done"});
}

TEST(Process, OwnExecutablePathIsThisTest) {
    auto self = ownExecutablePath();
    EXPECT_TRUE(self.is_absolute());
    // This is the name of the test binary, so renaming the build target means changing it here.
    EXPECT_EQ(self.filename(), "platform_process_test");
}

TEST(Module, OnlyAbsolutePathsAreLoaded) {
    Module m;
    // A bare name, two relative forms and an empty path. The system library libm.so.6 is one that
    // dlopen could find by searching, so its refusal shows that no search takes place.
    for (const char* bad : {"libm.so.6", "./libm.so.6", "lib/x.so", ""}) {
        EXPECT_EQ(Module::load(bad, m), win::ERROR_MOD_NOT_FOUND) << bad;
        EXPECT_FALSE(m.loaded());
    }
    EXPECT_EQ(Module::load("/nonexistent/dir/lib.so", m), win::ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(lastErrorText().empty());
}

// A file that is there but is no library is not a module that is missing.
TEST(Module, AFileThatIsNoLibraryIsSaidSo) {
    // The process id keeps test runs going on at the same time from using the same file.
    const fs::path text = fs::temp_directory_path() / ("not-a-library-" + std::to_string(::getpid()) + ".so");
    { std::ofstream(text) << "just text\n"; }
    Module m;
    EXPECT_EQ(Module::load(text, m), win::ERROR_BAD_EXE_FORMAT);
    // A directory exists but is no shared object, so it counts as a bad format and not as missing.
    EXPECT_EQ(Module::load(fs::temp_directory_path(), m), win::ERROR_BAD_EXE_FORMAT);
    EXPECT_FALSE(m.loaded());
    fs::remove(text);
}

TEST(Module, SymbolsAreFoundAndFreed) {
    Module m;
    ASSERT_EQ(Module::load(TEST_MODULE, m), win::ERROR_SUCCESS) << lastErrorText();
    // Starts as a non-zero value so that the check below proves a successful lookup sets it to
    // ERROR_SUCCESS.
    uint32_t err = 1;
    auto f = m.function<int (*)(int)>("quorvelTestModuleAnswer", &err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(err, win::ERROR_SUCCESS);
    // The test module returns x * 2 + 1, so 20 gives 41.
    EXPECT_EQ(f(20), 41);
    EXPECT_EQ(m.symbol("noSuchSymbol", &err), nullptr);
    EXPECT_EQ(err, win::ERROR_PROC_NOT_FOUND);
    m.free();
    EXPECT_FALSE(m.loaded());
    // After free a lookup must give nullptr. The pointer f must not be called from here on, as its
    // code may be unmapped.
    EXPECT_EQ(m.symbol("quorvelTestModuleAnswer", &err), nullptr);
}
