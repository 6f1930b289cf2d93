// Durable state through a power cut: this test binary runs itself with the
// crash variables, passes a fixed list of durable steps and dies at one of
// them, as a kill or as a power cut; the folder then shows what survived.
#include "platform/files/Durable.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crashpoint/CrashPoint.h"

namespace {

namespace fs = std::filesystem;
namespace files = platform::files;

// The steps, numbered as the crash points count them.
TEST(DurableStateChild, DISABLED_Steps) {
    const fs::path folder = std::getenv("DURABLE_TEST_FOLDER");
    ASSERT_EQ(files::writeWhole(folder / "a", "first"), 0);   // 1 create a.tmp, 2 sync, 3 rename, 4 sync folder
    ASSERT_EQ(files::writeWhole(folder / "a", "second"), 0);  // 5 create, 6 sync, 7 rename, 8 sync folder
    files::DurableFile log;
    ASSERT_EQ(log.open(folder / "log", O_APPEND), 0);  // 9 create
    ASSERT_EQ(files::syncFolder(folder), 0);           // 10 sync folder
    ASSERT_EQ(log.write("r1"), 0);                     // 11 write
    ASSERT_EQ(log.sync(), 0);                          // 12 sync
    ASSERT_EQ(log.write("r2"), 0);                     // 13 write
    ASSERT_EQ(files::renameFile(folder / "a", folder / "c", false), 0);  // 14 rename
    ASSERT_EQ(files::removeFile(folder / "log", false), 0);              // 15 remove
    // A writer's fault: the rename before its data's sync.
    files::DurableFile b;
    ASSERT_EQ(b.open(folder / "b.tmp", O_TRUNC), 0);                      // 16 create
    ASSERT_EQ(b.write("fresh"), 0);                                       // 17 write
    ASSERT_EQ(files::renameFile(folder / "b.tmp", folder / "b", false), 0);  // 18 rename
    platform::crashpoint::step("send", "end");                              // 19
    ASSERT_EQ(files::makeFolder(folder / "d"), 0);                           // 20 create
    ASSERT_EQ(files::writeWhole(folder / "d" / "e", "inside"), 0);  // 21 create, 22 sync, 23 rename, 24 sync d
    platform::crashpoint::step("send", "end");                     // 25
    ASSERT_EQ(files::syncFolder(folder), 0);                       // 26 sync folder
    platform::crashpoint::step("send", "end");                     // 27
    ASSERT_EQ(files::writeNew(folder / "f", "new"), 0);            // 28 create, 29 write, 30 sync file and folder
    platform::crashpoint::step("send", "end");                     // 31
    EXPECT_EQ(files::writeNew(folder / "f", "again"), EEXIST);     // 32 create (refused)
    // Overwrites in place of the file on disk.
    files::DurableFile f;
    f.adopt(::open((folder / "f").c_str(), O_WRONLY | O_CLOEXEC), folder / "f");
    ASSERT_EQ(f.overwrite(0, "NEW"), 0);           // 33 write
    platform::crashpoint::step("send", "end");     // 34
    ASSERT_EQ(f.sync(), 0);                        // 35 sync
    ASSERT_EQ(f.overwrite(1, "xy"), 0);            // 36 write
    ASSERT_EQ(f.overwrite(0, "ab"), 0);            // 37 write
    platform::crashpoint::step("send", "end");     // 38
    ASSERT_EQ(f.close(), 0);
    platform::crashpoint::step("send", "end");     // 39
}

// Another program of the machine: a record synced, one not, then it waits.
TEST(DurableStateChild, DISABLED_Other) {
    const fs::path folder = std::getenv("DURABLE_TEST_FOLDER");
    files::DurableFile log;
    ASSERT_EQ(log.open(folder / "other", O_APPEND), 0);
    ASSERT_EQ(files::syncFolder(folder), 0);
    ASSERT_EQ(log.write("kept"), 0);
    ASSERT_EQ(log.sync(), 0);
    ASSERT_EQ(log.write("lost"), 0);
    std::ofstream(folder.parent_path() / "ready") << "ready";
    for (;;) ::pause();
}

// A program that syncs what another wrote.
TEST(DurableStateChild, DISABLED_SyncsTheOthers) {
    const fs::path folder = std::getenv("DURABLE_TEST_FOLDER");
    ASSERT_EQ(files::syncFile(folder / "other"), 0);  // 1 sync
    platform::crashpoint::step("send", "end");        // 2
}

// A file synced whole, then overwritten in part and written on.
TEST(DurableStateChild, DISABLED_Torn) {
    const fs::path folder = std::getenv("DURABLE_TEST_FOLDER");
    files::DurableFile f;
    ASSERT_EQ(f.open(folder / "t", O_TRUNC), 0);            // 1 create
    ASSERT_EQ(files::syncFolder(folder), 0);                 // 2 sync folder
    ASSERT_EQ(f.write(std::string(2048, 'a')), 0);           // 3 write
    ASSERT_EQ(f.sync(), 0);                                  // 4 sync
    ASSERT_EQ(f.overwrite(100, std::string(1000, 'c')), 0);  // 5 write
    ASSERT_EQ(f.write(std::string(1636, 'b')), 0);           // 6 write
    platform::crashpoint::step("send", "end");               // 7
}

// Runs the child test `child` of this binary with the crash variables: its
// point `point` of this binary's steps, in `mode` ("kill": none).
pid_t startChild(const fs::path& folder, const char* child, int point, const std::string& mode,
                 const std::vector<std::string>& more = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("DURABLE_TEST_FOLDER", (folder / "work").c_str(), 1);
        ::setenv("QUORVEL_CRASH_STEPS", (folder / "steps").c_str(), 1);
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        ::setenv("QUORVEL_CRASH_POINT", (fs::path(self).filename().string() + ":" + std::to_string(point)).c_str(), 1);
        if (mode != "kill")
            ::setenv("QUORVEL_CRASH_MODE", mode.c_str(), 1);
        else
            ::unsetenv("QUORVEL_CRASH_MODE");
        for (const std::string& variable : more) ::putenv(const_cast<char*>(variable.c_str()));
        ::execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
                ("--gtest_filter=DurableStateChild." + std::string(child)).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// The folder's files and their contents; "(not killed)" with the wait
// status of a child that was not killed.
std::map<std::string, std::string> leftBy(const fs::path& folder, pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::map<std::string, std::string> out;
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) out["(not killed)"] = std::to_string(status);
    for (const auto& e : fs::directory_iterator(folder / "work")) {
        if (e.is_directory()) {
            // A folder: the names it holds.
            std::string names;
            for (const auto& inside : fs::directory_iterator(e.path())) names += inside.path().filename().string();
            out[e.path().filename().string()] = names;
            continue;
        }
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        out[e.path().filename().string()] = text.str();
    }
    return out;
}

void freshFolder(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder / "work");
}

// The folder's files and their contents after the child ran.
std::map<std::string, std::string> runChild(const fs::path& folder, int point, bool power) {
    freshFolder(folder);
    return leftBy(folder, startChild(folder, "DISABLED_Steps", point, power ? "power" : "kill"));
}

struct Case {
    int point;
    bool power;
    std::map<std::string, std::string> left;
    const char* why;
};

TEST(DurableState, APowerCutLosesWhatWasNotSyncedAndAKillLosesNothing) {
    const fs::path folder = fs::temp_directory_path() / ("durable-state-" + std::to_string(::getpid()));
    const Case cases[] = {
        {3, true, {}, "the temporary file was never in a synced folder"},
        {3, false, {{"a.tmp", "first"}}, "a kill keeps the temporary file"},
        {7, true, {{"a", "first"}}, "the second version was not renamed yet"},
        {12, true, {{"a", "second"}, {"log", ""}}, "the record was written, not synced"},
        {14, true, {{"a", "second"}, {"log", "r1"}}, "the second record was not synced"},
        {14, false, {{"a", "second"}, {"log", "r1r2"}}, "a kill keeps what was written"},
        {16, true, {{"a", "second"}, {"log", "r1"}}, "the rename and the removal were not synced"},
        {16, false, {{"c", "second"}}, "a kill keeps the rename and the removal"},
        {19, true, {{"a", "second"}, {"log", "r1"}, {"b", ""}}, "a rename may reach the disk before its data"},
        {19, false, {{"c", "second"}, {"b", "fresh"}}, "a kill keeps the data too"},
        {25, true, {{"a", "second"}, {"log", "r1"}, {"b", ""}}, "a folder made goes with its parent unsynced"},
        {25, false, {{"c", "second"}, {"b", "fresh"}, {"d", "e"}}, "a kill keeps the folder"},
        {27, true, {{"c", "second"}, {"b", ""}, {"d", "e"}}, "a folder in a synced parent stays, with its file"},
        {30, true, {{"c", "second"}, {"b", ""}, {"d", "e"}}, "a new file goes with its folder unsynced"},
        {30, false, {{"c", "second"}, {"b", "fresh"}, {"d", "e"}, {"f", "new"}}, "a kill keeps it written"},
        {31, true, {{"c", "second"}, {"b", ""}, {"d", "e"}, {"f", "new"}}, "its data and name synced at once"},
        {34, true, {{"c", "second"}, {"b", ""}, {"d", "e"}, {"f", "new"}}, "an overwrite not synced is lost"},
        {34, false, {{"c", "second"}, {"b", "fresh"}, {"d", "e"}, {"f", "NEW"}}, "a kill keeps the overwrite"},
        {38, true, {{"c", "second"}, {"b", ""}, {"d", "e"}, {"f", "NEW"}},
         "overlapping overwrites give back what the sync left"},
        {38, false, {{"c", "second"}, {"b", "fresh"}, {"d", "e"}, {"f", "aby"}}, "a kill keeps both"},
        {39, true, {{"c", "second"}, {"b", ""}, {"d", "e"}, {"f", "NEW"}}, "a close is no sync"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runChild(folder, c.point, c.power), c.left)
            << "point " << c.point << (c.power ? " (power)" : " (kill)") << ": " << c.why;
    }
    fs::remove_all(folder);
}

// DISABLED_Other, run as the program "other" of the machine, once it is
// ready; `point` is the other child's.
pid_t startOther(const fs::path& folder, int point) {
    const pid_t other = startChild(folder, "DISABLED_Other", point, "machine", {"QUORVEL_CRASH_PROGRAM=other"});
    for (int i = 0; i < 6000 && !fs::exists(folder / "ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(folder / "ready"));
    return other;
}

// The other program was gone before the one at the point died.
void expectGone(pid_t other) {
    int status = 0;
    if (::waitpid(other, &status, WNOHANG) != other) {
        ADD_FAILURE() << "the other program still runs";
        ::kill(other, SIGKILL);
        ::waitpid(other, &status, 0);
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(DurableState, AMachineCutUndoesEveryProgramsWritesAndStopsThemAllAtOnce) {
    const fs::path folder = fs::temp_directory_path() / ("durable-machine-" + std::to_string(::getpid()));
    freshFolder(folder);
    const pid_t other = startOther(folder, 14);
    const auto left = leftBy(folder, startChild(folder, "DISABLED_Steps", 14, "machine"));
    expectGone(other);
    const std::map<std::string, std::string> expected = {{"a", "second"}, {"log", "r1"}, {"other", "kept"}};
    EXPECT_EQ(left, expected);
    fs::remove_all(folder);
}

TEST(DurableState, AMachineCutKeepsWhatAnotherProgramSynced) {
    const fs::path folder = fs::temp_directory_path() / ("durable-synced-" + std::to_string(::getpid()));
    freshFolder(folder);
    const pid_t other = startOther(folder, 2);
    const auto left = leftBy(folder, startChild(folder, "DISABLED_SyncsTheOthers", 2, "machine"));
    expectGone(other);
    EXPECT_EQ(left, (std::map<std::string, std::string>{{"other", "keptlost"}}));
    fs::remove_all(folder);
}

// What DISABLED_Torn leaves when its unsynced bytes from `from` on are lost.
std::string tornAt(size_t from) {
    std::string now = std::string(100, 'a') + std::string(1000, 'c') + std::string(948, 'a') + std::string(1636, 'b');
    const std::string before(2048, 'a');
    for (size_t i = from; i < before.size(); ++i) now[i] = before[i];
    now.resize(std::max(before.size(), std::min(now.size(), from)));
    return now;
}

TEST(DurableState, ASeedKeepsLosesOrCutsAtASectorWhatWasNotSynced) {
    const fs::path folder = fs::temp_directory_path() / ("durable-torn-" + std::to_string(::getpid()));
    std::set<std::string> seen;
    for (int seed = 1; seed <= 30 && seen.size() < 3; ++seed) {
        freshFolder(folder);
        const std::string variable = "QUORVEL_CRASH_SEED=" + std::to_string(seed);
        const auto left = leftBy(folder, startChild(folder, "DISABLED_Torn", 7, "power", {variable}));
        ASSERT_EQ(left.count("t"), 1u) << "seed " << seed;
        const std::string& t = left.at("t");
        std::string kind;
        if (t == tornAt(0)) kind = "lost";
        if (t == tornAt(SIZE_MAX)) kind = "kept";
        for (size_t at = 512; at < 3684; at += 512)
            if (t == tornAt(at)) kind = "cut";
        EXPECT_FALSE(kind.empty()) << "seed " << seed << ": " << t.size() << " bytes, not a state a cut leaves";
        seen.insert(kind);
        // The same seed, the same choice.
        if (seed == 1) {
            freshFolder(folder);
            EXPECT_EQ(leftBy(folder, startChild(folder, "DISABLED_Torn", 7, "power", {variable})).at("t"), t);
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"cut", "kept", "lost"}));
    fs::remove_all(folder);
}

}  // namespace
