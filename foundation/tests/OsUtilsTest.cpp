/*
 * Exercises the error-text, process and window helpers on a POSIX system, with real programs under
 * /bin and fake windows. The restart tests work as a pair: one puts a file path into an
 * environment variable and restarts this very program, and the other, which does its work only
 * when that variable is set, writes its own command line to that path. The first process waits for
 * the file and compares it byte by byte.
 */
#include "foundation/src/system/OsUtils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "testing/Eventually.h"
#include "testing/TempRoot.h"

using namespace quorvel::os;
namespace fs = std::filesystem;

TEST(ErrorText, FormatErrorMessage) {
    EXPECT_EQ(getSystemErrorText(2), "The system cannot find the file specified.\r\n");
    // The system text already ends in CR LF and the formatter adds one LF of its own, hence the
    // "\r\n\n". For a code without a text, as with 987654 below, the ": " separator is dropped
    // too, not just the text.
    EXPECT_EQ(formatErrorMessage("Open failed", 2),
              "Open failed, error code: 2: The system cannot find the file specified.\r\n\n");
    EXPECT_EQ(getSystemErrorText(987654), "");
    EXPECT_EQ(formatErrorMessage("Odd", 987654), "Odd, error code: 987654\n");
    EXPECT_EQ(formatErrorMessage("", 10061),
              ", error code: 10061: No connection could be made because the target machine actively refused it.\r\n\n");
}

TEST(RunProcess, ExitCodesAndLimits) {
    struct Case {
        std::u16string commandLine;
        uint32_t seconds;
        uint32_t want;
    };
    // Exit code 1 also stands for a program that could not be started, so a caller can't tell the
    // two apart. A limit of 0 seconds still lets a short program finish and return its own code.
    const Case cases[] = {
        {u"/bin/sh -c \"exit 3\"", 30, 3},
        {u"/bin/true", 0, 0},
        {u"/no/such/program arg", 5, 1},                              // cannot start
        {u"/bin/true" + std::u16string(509, u' ') + u"x", 5, 0},     // 519 units: 520 with the terminator
        {u"/bin/true" + std::u16string(510, u' ') + u"x", 5, 1},     // one more: refused
        {u"", 5, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runProcessAndWait(c.commandLine, c.seconds), c.want) << c.commandLine.size();
    }
}

TEST(RunProcess, StillRunningGives259AfterAtLeastOneSecond) {
    const auto start = std::chrono::steady_clock::now();
    // A limit of 0 is stretched to about one second. The sleep of 5 seconds outlasts it, so the
    // result is the still-active code and not an exit code.
    EXPECT_EQ(runProcessAndWait(u"/bin/sleep 5", 0), platform::process::STILL_ACTIVE);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(RunProcess, ArgumentsAreNeverGivenToAShell) {
    quorvel::testing::TempRoot root;
    const fs::path marker = root.path() / "injected";
    // A shell would split this at the semicolon and run touch. Here echo receives "hi;touch" and
    // the path as plain arguments, so it exits with 0 and the marker file never appears.
    const std::u16string cmd =
        u"/bin/echo hi;touch " + platform::text::toUtf16(marker.string(), platform::text::substitute);
    EXPECT_EQ(runProcessAndWait(cmd, 30), 0u);
    EXPECT_FALSE(fs::exists(marker));
}

// Runs in the restarted copy of this program only.
TEST(RestartMarker, Write) {
    const char* mark = std::getenv("QUORVEL_TEST_RESTART_MARK");
    if (!mark) GTEST_SKIP() << "only in the restarted program";
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::ostringstream s;
    s << cmdline.rdbuf();
    // The temporary stream is closed at the end of this statement, before the rename. The waiting
    // process therefore finds either no file or a complete one.
    std::ofstream(std::string(mark) + ".tmp", std::ios::binary) << s.str();
    fs::rename(std::string(mark) + ".tmp", mark);
}

TEST(Restart, StartsOwnProgramWithWaitSwitch) {
    // The restarted copy inherits the variable, so this check keeps it from restarting itself
    // again.
    if (std::getenv("QUORVEL_TEST_RESTART_MARK")) GTEST_SKIP();
    quorvel::testing::TempRoot root;
    struct Case {
        bool force;
        std::string suffix;
    };
    for (const Case& c : {Case{false, "-wait"}, Case{true, "-forcewait"}}) {
        const fs::path mark = root.path() / ("mark" + c.suffix);
        ::setenv("QUORVEL_TEST_RESTART_MARK", mark.c_str(), 1);
        // The quotes group "a b" into one argument and are not part of it, as the expected bytes
        // below show.
        const std::u16string args = u"--gtest_filter=RestartMarker.Write \"a b\"";
        EXPECT_TRUE(c.force ? restartSelfWithForceWait(args) : restartSelfWithWait(args));
        ::unsetenv("QUORVEL_TEST_RESTART_MARK");
        quorvel::testing::eventually([&] { return fs::exists(mark); });
        std::ifstream in(mark, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        // The kernel lists each argument followed by a NUL. The chain starts with a std::string,
        // so every '\0' is appended as a character. The switch comes after the caller's own
        // arguments.
        const std::string want = platform::process::ownExecutablePath().string() + '\0' +
                                 "--gtest_filter=RestartMarker.Write" + '\0' + "a b" + '\0' + c.suffix + '\0';
        EXPECT_EQ(s.str(), want);
    }
}

namespace {
// Records the calls of several windows in one shared log, so their order across windows can be
// compared. Without a popup a window names itself as its last active popup.
struct FakeWindow : WindowHandle {
    bool alive = true;
    bool minimized = false;
    FakeWindow* popup = nullptr;
    std::string* calls;
    std::string name;
    FakeWindow(std::string* log, std::string n) : calls(log), name(std::move(n)) {}
    bool isWindow() const override { return alive; }
    bool isMinimized() const override { return minimized; }
    void minimize() override { *calls += name + ":minimize "; minimized = true; }
    WindowHandle* lastActivePopup() override { return popup ? popup : this; }
    void bringToTop() override { *calls += name + ":top "; }
    void restore() override { *calls += name + ":restore "; minimized = false; }
};
}  // namespace

TEST(Window, BringToFront) {
    std::string calls;
    FakeWindow main(&calls, "main");
    bringWindowToFront(&main);
    EXPECT_EQ(calls, "main:minimize main:top main:restore ");
    calls.clear();
    main.minimized = true;
    FakeWindow dialog(&calls, "dialog");
    // The dialog itself is not minimized, yet no minimize is expected for it: the state is taken
    // from the main window, while the raising and restoring go to its popup.
    main.popup = &dialog;
    bringWindowToFront(&main);
    EXPECT_EQ(calls, "dialog:top dialog:restore ");
    calls.clear();
    main.alive = false;
    bringWindowToFront(&main);
    bringWindowToFront(nullptr);
    EXPECT_EQ(calls, "");
}
