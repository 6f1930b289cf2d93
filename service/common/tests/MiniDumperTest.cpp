/*
 * Runs a separate crash child process and checks what it leaves behind: its exit code, the dump
 * files in the temp folder and the last matching text in the event log. The fixture's helpers
 * start the child and collect those traces, so a test first clears or plants .dmp files, then runs
 * the child, then looks. The later tests call the dump clean-up and disk-share functions directly,
 * without a child.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/eventlog/EventLog.h"
#include "platform/process/Process.h"
#include "platform/system/System.h"
#include "platform/text/Text.h"
#include "service/common/MiniDumper.h"
#include "testing/ChildProcess.h"
#include "testing/TempRoot.h"

namespace fs = std::filesystem;
using namespace client;

namespace {

class MiniDumperTest : public ::testing::Test {
protected:
    client::testing::ChildResult runChild(const std::vector<std::string>& args) {
        std::vector<std::string> argv{CRASH_CHILD_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return client::testing::runChild(argv, root.path() / "child.out");
    }
    std::vector<fs::path> dumps() {
        std::vector<fs::path> out;
        std::error_code ec;
        // With the error_code overload, a folder that cannot be opened gives an empty list instead
        // of an exception, so a test may ask before the temp folder exists.
        for (auto& e : fs::directory_iterator(platform::system::tempPath(), ec))
            if (e.path().extension() == ".dmp") out.push_back(e.path());
        return out;
    }
    std::vector<std::string> mdumpEvents() {
        std::vector<std::string> out;
        for (const auto& e : platform::eventlog::readEventLog()) {
            std::string text = platform::text::toUtf8(e.text(), platform::text::substitute);
            // Only events with the mdump line count, and only the text after their last newline is
            // kept: "File:\t\tmdump\nabc" gives "abc". The log's order is kept, as the tests take
            // back() for the newest event.
            if (text.find("File:\t\tmdump\n") != std::string::npos) out.push_back(text.substr(text.rfind('\n') + 1));
        }
        return out;
    }
    quorvel::testing::TempRoot root;
};

TEST_F(MiniDumperTest, CrashesWriteOneDumpAndEndWithExitCodeOne) {
    for (const char* mode : {"segv", "abort", "throw"}) {
        // Without this, the dump of the previous mode would be counted too and the size check
        // below would fail.
        for (auto& d : dumps()) fs::remove(d);
        auto r = runChild({mode});
        EXPECT_EQ(r.exitCode, 1u) << mode;
        auto files = dumps();
        ASSERT_EQ(files.size(), 1u) << mode;
        const std::string name = files[0].filename().string();
        // svc_base_crash_child(1.2.3.4)(YYYY-MM-DD)(hh.mm.ss)(1).dmp
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, n = 0, used = 0;
        // %n is not counted in the result, so a full match gives 7. It is reached only after
        // ".dmp" has matched; otherwise `used` stays 0 and the next check fails.
        EXPECT_EQ(std::sscanf(name.c_str(), "svc_base_crash_child(1.2.3.4)(%4d-%2d-%2d)(%2d.%2d.%2d)(%d).dmp%n", &y,
                              &mo, &d, &h, &mi, &sec, &n, &used),
                  7)
            << name;
        EXPECT_EQ(size_t(used), name.size()) << name;
        EXPECT_EQ(n, 1) << name;
        // 20 for the program name, 9 for the version, 12 for the date, 10 for the time, 3 for
        // "(1)" and 4 for ".dmp". The scan alone would accept a one-digit hour, which makes the
        // name 57 long.
        EXPECT_EQ(name.size(), 58u) << name;  // fields of fixed width
        std::ifstream in(files[0]);
        std::string first;
        std::getline(in, first);
        EXPECT_EQ(first, "QUORVEL-CRASH-REPORT 1") << mode;
        auto events = mdumpEvents();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "Unhandled exception - wrote memory dump to " + files[0].string()) << mode;
    }
}

TEST_F(MiniDumperTest, NoDumpWithoutEnoughFreeSpace) {
    // No disk is more than 100 % free, and there is no old dump to delete.
    fs::create_directories(platform::system::tempPath());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the child starts.
    std::ofstream(platform::system::tempPath() / "quorvel-old.dmp") << "not ours to delete";
    auto r = runChild({"segv", "100.5"});
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(dumps().size(), 1u);  // only the file that was there
    auto events = mdumpEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "Create Dump file failed! No enough disk space available on host machine");
}

TEST_F(MiniDumperTest, SecondDumpInOneSecondFindsTheNameTaken) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (auto& d : dumps()) fs::remove(d);
        auto r = runChild({"create"});
        ASSERT_EQ(r.exitCode, 0u);
        std::istringstream lines(r.out);
        int a = 0, b = 0;
        unsigned error = 0;
        std::string first, second;
        lines >> a >> b >> error;
        // Extraction leaves the newline after the number unread; without this the first getline
        // would return an empty string.
        lines.ignore();
        std::getline(lines, first);
        std::getline(lines, second);
        if (first != second) continue;  // the second passed between the two
        EXPECT_EQ(a, 1);
        EXPECT_EQ(b, 0);
        EXPECT_EQ(error, 80u);
        return;
    }
    ADD_FAILURE() << "never two attempts in one second";
}

TEST_F(MiniDumperTest, DeleteOldestDumpTakesOnlyPrefixedFiles) {
    fs::path dir = root.path() / "dumps";
    // A directory with the prefix, to show that a matching name alone is not enough.
    fs::create_directories(dir / "redezo(folder)");
    std::ofstream(dir / "other.dmp") << "x";
    EXPECT_FALSE(deleteOldestDump(dir));
    std::ofstream(dir / "redezo(1).dmp") << "x";
    std::ofstream(dir / "redezo(2).dmp") << "x";
    // Files created in this very second are not older than the present.
    ::sleep(1);
    // Each call removes one file, so two prefixed files give true twice and then false.
    EXPECT_TRUE(deleteOldestDump(dir));
    EXPECT_TRUE(deleteOldestDump(dir));
    EXPECT_FALSE(deleteOldestDump(dir));
    EXPECT_TRUE(fs::exists(dir / "other.dmp"));
    EXPECT_TRUE(fs::exists(dir / "redezo(folder)"));
}

TEST_F(MiniDumperTest, FreeShare) {
    const uint64_t GiB = 1ull << 30;
    EXPECT_DOUBLE_EQ(freeSharePercent(5 * GiB, 100 * GiB), 5.0);
    // 5.5 GiB counts as 5, and 5 of 100 is 5.0.
    EXPECT_DOUBLE_EQ(freeSharePercent(5 * GiB + GiB / 2, 100 * GiB), 5.0);  // whole GiB
    // In whole GiB both values would be 0, so the share is taken from bytes: 256 MiB of 512 MiB.
    EXPECT_DOUBLE_EQ(freeSharePercent(GiB / 4, GiB / 2), 50.0);            // below 1 GiB: bytes
    EXPECT_DOUBLE_EQ(freeSharePercent(0, 0), 0.0);
    EXPECT_TRUE(hasEnoughFreeSpace(root.path(), 0.0));
}

TEST_F(MiniDumperTest, EmptySourceNameIsRefused) {
    EXPECT_THROW(MiniDumper(u"", u"app", u"1.0.0.0", 0), std::invalid_argument);
}

}  // namespace
