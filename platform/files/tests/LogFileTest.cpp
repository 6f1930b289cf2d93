/*
 * Checks openLogFile and appendLogFile on real files in a temporary folder made afresh for each
 * test and removed after it. The tests look at the text appended and at the mode and group left on
 * the file, then put a link, a FIFO, a folder or another user's file under the log's name and
 * expect a refusal with a given errno. The expected mode follows logFileGroup, so the tests hold
 * with and without such a group.
 */
#include "platform/files/LogFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform::files::appendLogFile;
using platform::files::logFileGroup;
using platform::files::openLogFile;

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's inside the string it is given, so the name is built in a
        // writable string, and dir_ takes it only once the folder exists.
        std::string tmpl = (fs::temp_directory_path() / "quorvel-logfile-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static struct stat statOf(const fs::path& p) {
        // Zeroed first, so a failed lstat gives mode 0 and not stray memory. lstat describes a
        // link itself, not its target.
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st;
    }
    // The mode and group a log file must have for this process.
    static mode_t wantedMode() { return logFileGroup() != gid_t(-1) ? 0640 : 0600; }
    fs::path dir_;
};

TEST_F(LogFileTest, NewFileIsClosedToOthersAndAppended) {
    ::umask(0);  // the mode must not depend on the caller's umask
    const fs::path file = dir_ / "a.log";
    ASSERT_TRUE(appendLogFile(file, "one\n"));
    ASSERT_TRUE(appendLogFile(file, "two\n"));
    EXPECT_EQ(read(file), "one\ntwo\n");
    const struct stat st = statOf(file);
    // 07777 takes in the set-id and sticky bits, so an extra one fails the test too.
    EXPECT_EQ(st.st_mode & 07777, wantedMode());
    if (logFileGroup() != gid_t(-1)) {
        EXPECT_EQ(st.st_gid, logFileGroup());
    }
    ::umask(022);
}

TEST_F(LogFileTest, LooseFileOfAnEarlierVersionIsTightened) {
    const fs::path file = dir_ / "old.log";
    std::ofstream(file) << "kept\n";
    ::chmod(file.c_str(), 0666);
    ASSERT_TRUE(appendLogFile(file, "more\n"));
    EXPECT_EQ(read(file), "kept\nmore\n");
    EXPECT_EQ(statOf(file).st_mode & 07777, wantedMode());
}

// What may have been planted under a log's name is never written through.
TEST_F(LogFileTest, PlantedNamesAreRefused) {
    const fs::path target = dir_ / "target";
    std::ofstream(target) << "secret\n";
    ::chmod(target.c_str(), 0644);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        int err;
    };
    const Case cases[] = {
        {"symlink", [&](const fs::path& p) { fs::create_symlink(target, p); }, ELOOP},
        {"dangling symlink", [&](const fs::path& p) { fs::create_symlink(dir_ / "nowhere", p); }, ELOOP},
        {"hard link", [&](const fs::path& p) { fs::create_hard_link(target, p); }, EMLINK},
        {"fifo", [&](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, ENXIO},  // no reader: not opened
        {"folder", [&](const fs::path& p) { fs::create_directory(p); }, EISDIR},
    };
    for (const Case& c : cases) {
        const fs::path p = dir_ / (std::string("planted-") + c.name);
        c.plant(p);
        // Cleared so that an errno left by the case before cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(openLogFile(p), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
        EXPECT_FALSE(appendLogFile(p, "x\n")) << c.name;
    }
    // The symlink and hard link cases lead to this file: its text shows that nothing was written
    // through them, its mode that it was not tightened either.
    EXPECT_EQ(read(target), "secret\n");
    EXPECT_EQ(statOf(target).st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(LogFileTest, FileOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    const fs::path file = dir_ / "theirs.log";
    std::ofstream(file) << "theirs\n";
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    errno = 0;
    EXPECT_EQ(openLogFile(file), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(read(file), "theirs\n");
}

}  // namespace
