// Durable state through a power cut: this test binary runs itself with the
// crash variables, passes a fixed list of durable steps and dies at one of
// them, as a kill or as a power cut; the folder then shows what survived.
#include "platform/files/DurableState.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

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

// The folder's files and their contents after the child ran.
std::map<std::string, std::string> runChild(const fs::path& folder, int point, bool power) {
    fs::remove_all(folder);
    fs::create_directories(folder / "work");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("DURABLE_TEST_FOLDER", (folder / "work").c_str(), 1);
        ::setenv("QUORVEL_CRASH_STEPS", (folder / "steps").c_str(), 1);
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        ::setenv("QUORVEL_CRASH_POINT", (fs::path(self).filename().string() + ":" + std::to_string(point)).c_str(), 1);
        if (power)
            ::setenv("QUORVEL_CRASH_MODE", "power", 1);
        else
            ::unsetenv("QUORVEL_CRASH_MODE");
        ::execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
                "--gtest_filter=DurableStateChild.DISABLED_Steps", static_cast<char*>(nullptr));
        ::_exit(127);
    }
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

}  // namespace
