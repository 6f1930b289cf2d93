// The crash points of a real process: this test binary runs itself with the
// variables set and passes three steps.
#include "platform/crashpoint/CrashPoint.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs this binary again as a child process with a crash point in its environment and checks how
// the child ends and what it leaves in the steps file. The disabled tests are the child's bodies:
// an ordinary run skips them, and runChild() picks one by name. The crash variables are read once,
// while a process starts, so each case needs a fresh exec rather than a plain call. Kills already
// in the steps file decide which point a new child takes, so the file is the state that links
// successive runs, and the fixture removes it after each test.
TEST(CrashPointChild, DISABLED_ThreeSteps) {
    platform::crashpoint::step("write", "/some/folder/first.job");
    platform::crashpoint::step("sync", "second");
    platform::crashpoint::step("send", "third");
}

// Steps of like kinds, as a program that writes several records.
TEST(CrashPointChild, DISABLED_LikeSteps) {
    // Writes are steps 1, 2 and 4, and those whose detail ends in .SHD.tmp are 1 and 4; the table
    // of APointOfAKindCountsOnlyThatKind rests on this order.
    platform::crashpoint::step("write", "/spool/00001.SHD.tmp");
    platform::crashpoint::step("write", "/spool/00001.SPL");
    platform::crashpoint::step("rename", "/spool/00001.SHD");
    platform::crashpoint::step("write", "/spool/00001.SHD.tmp");
    platform::crashpoint::step("answer", "EndDoc");
}

// Runs the child test with the two variables; its wait status.
int runChild(const std::string& steps, const std::string& point, const char* child = "DISABLED_ThreeSteps") {
    // The variables are set after the fork, so they change the child's copy of the environment and
    // not the test's own.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("QUORVEL_CRASH_STEPS", steps.c_str(), 1);
        if (point.empty())
            ::unsetenv("QUORVEL_CRASH_POINT");
        else
            ::setenv("QUORVEL_CRASH_POINT", point.c_str(), 1);
        // The full path becomes argv[0], and its last component is the program name that the
        // points have to match.
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        ::execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
                ("--gtest_filter=CrashPointChild." + std::string(child)).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

std::vector<std::string> lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The program name, the step number, what and detail of each line.
std::string shape(const std::string& line) {
    // The pid differs from run to run, so it is read and dropped. The last field takes the rest of
    // the line, tabs included, so a "killed" mark stays visible: "2 sync\tsecond\tkilled".
    std::istringstream fields(line);
    std::string program, pid, n, rest;
    std::getline(fields, program, '\t');
    std::getline(fields, pid, '\t');
    std::getline(fields, n, '\t');
    std::getline(fields, rest);
    return n + " " + rest;
}

class CrashPoint : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid keeps test runs going on at the same time out of each other's steps file.
        folder = fs::temp_directory_path() / ("crashpoint-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        steps = folder / "steps";
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder, steps;
};

TEST_F(CrashPoint, ACleanRunListsEveryStepWithTheFileNameOnly) {
    const int status = runChild(steps, "");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto all = lines(steps);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(shape(all[0]), "1 write\tfirst.job");
    EXPECT_EQ(shape(all[1]), "2 sync\tsecond");
    EXPECT_EQ(shape(all[2]), "3 send\tthird");
    EXPECT_EQ(all[0].rfind("platform_crashpoint_test\t", 0), 0u) << all[0];
}

TEST_F(CrashPoint, TheNamedStepKillsOnceAndLaterProcessesRunThrough) {
    const std::string point = std::string("platform_crashpoint_test:2");
    const int killed = runChild(steps, point);
    ASSERT_TRUE(WIFSIGNALED(killed)) << killed;
    EXPECT_EQ(WTERMSIG(killed), SIGKILL);
    auto all = lines(steps);
    // The line of a step is written before the kill, so the killed step is listed and the third is
    // not.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(shape(all[1]), "2 sync\tsecond\tkilled");
    // The restarted program finds the kill done.
    const int again = runChild(steps, point);
    EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again;
    // Two lines from the killed run and three from the full one. One kill in the file makes the
    // restart look at QUORVEL_CRASH_THEN, which this test does not set.
    EXPECT_EQ(lines(steps).size(), 5u);
}

// The second point kills the first restart, counted from its own start;
// the restart after that runs through.
TEST_F(CrashPoint, TheSecondPointKillsTheRestartAfterTheFirstKill) {
    const std::string point = "platform_crashpoint_test:2";
    ::setenv("QUORVEL_CRASH_THEN", "platform_crashpoint_test:@send#1", 1);
    // The three initialisers run from left to right, so each child finds the kills of those before
    // it.
    const int first = runChild(steps, point), second = runChild(steps, point), third = runChild(steps, point);
    ::unsetenv("QUORVEL_CRASH_THEN");
    EXPECT_TRUE(WIFSIGNALED(first) && WTERMSIG(first) == SIGKILL) << first;
    EXPECT_TRUE(WIFSIGNALED(second) && WTERMSIG(second) == SIGKILL) << second;
    EXPECT_TRUE(WIFEXITED(third) && WEXITSTATUS(third) == 0) << third;
    const auto all = lines(steps);
    // 2 + 3 + 3 lines: the first run is entries 0 to 1, the second 2 to 4, the third 5 to 7.
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(shape(all[1]), "2 sync\tsecond\tkilled");
    EXPECT_EQ(shape(all[4]), "3 send\tthird\tkilled");
    EXPECT_EQ(shape(all[7]), "3 send\tthird");
}

// A point named by its kind, the end of its detail and its count among
// those steps; the number form counts every step.
TEST_F(CrashPoint, APointOfAKindCountsOnlyThatKind) {
    const struct {
        const char* at;
        // Also the number of lines expected, since the killed step's line is the last. "@write#3"
        // gives 4 because step 3 is a rename; "@write:SHD#1" gives 0 because the one detail that
        // ends in SHD belongs to that rename.
        int killed;  // the step killed, 0: none
    } cases[] = {
        {"@write#1", 1},          {"@write#2", 2},         {"@write#3", 4},
        {"@write:.SHD.tmp#1", 1}, {"@write:.SHD.tmp#2", 4}, {"@answer:EndDoc#1", 5},
        {"@rename#2", 0},         {"@write:.SPL#2", 0},    {"@sync#1", 0},
        {"@write:SHD#1", 0},      {"4", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        // A "killed" line left by the case before would make this child skip its point.
        fs::remove(steps);
        const int status = runChild(steps, std::string("platform_crashpoint_test:") + c.at, "DISABLED_LikeSteps");
        const auto all = lines(steps);
        if (c.killed == 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(all.size(), 5u);
            continue;
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_EQ(all.size(), size_t(c.killed));
        EXPECT_TRUE(all.back().ends_with("\tkilled")) << all.back();
    }
}

TEST_F(CrashPoint, AnotherProgramsPointKillsNothing) {
    const int status = runChild(steps, "quorvelsrv:1");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The steps are still listed: the name decides who is killed, not who is recorded.
    EXPECT_EQ(lines(steps).size(), 3u);
}

}  // namespace
