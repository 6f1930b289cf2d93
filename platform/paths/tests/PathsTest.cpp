/*
 * Checks the mapping of Windows paths, the --root option and the folder rules against a root made
 * for the test. Where a test needs a root it first makes a TempRoot, and expected paths are built
 * from its path(). The mapping tests compare paths only; the folder tests put something on disk,
 * call the function under test and read the owner or mode back. Two results depend on the
 * effective user: another user's folder can only be staged by root, and the test of a place made
 * for somebody else is skipped without root.
 */
#include "platform/paths/Paths.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "testing/TempRoot.h"

using namespace platform::paths;

TEST(Paths, WindowsPathsMapBelowTheDriveFolders) {
    quorvel::testing::TempRoot r;
    struct Case { std::u16string in; std::string out; };
    // The expected side is relative to the root. In the third case "." is dropped and ".." cancels
    // "b", so D:\a\.\b\..\c ends as drives/d/a/c; a path without a drive letter lands on drive C.
    const Case cases[] = {
        {u"C:\\tmp\\x.txt", "drives/c/tmp/x.txt"},
        {u"c:/tmp/x.txt", "drives/c/tmp/x.txt"},
        {u"D:\\a\\.\\b\\..\\c", "drives/d/a/c"},
        {u"\\quorvelinventorylog.txt", "drives/c/quorvelinventorylog.txt"},
        {u"C:\\", "drives/c"},
    };
    for (const auto& c : cases) {
        auto p = toNative(c.in);
        ASSERT_TRUE(p) << c.out;
        EXPECT_EQ(*p, (r.path() / c.out).lexically_normal()) << c.out;
    }
}

TEST(Paths, RefusesPathsThatLeaveTheRootOrAreNotAbsolute) {
    quorvel::testing::TempRoot r;
    // The last entry gives its length, 6, so that the NUL stays inside the string. Without it the
    // literal would end at the NUL and the case would test the valid path C:\a.
    const std::u16string bads[] = {u"C:\\..\\..\\etc\\passwd", u"C:\\a\\..\\..\\x", u"relative\\x",
                               u"C:relative", u"\\\\server\\share\\x", u"\\\\?\\C:\\x", u"",
                               std::u16string(u"C:\\a\0b", 6)};
    for (const auto& bad : bads) {
        EXPECT_FALSE(toNative(bad)) << std::string(bad.begin(), bad.end());
    }
}

TEST(Paths, ToWindowsInvertsToNative) {
    quorvel::testing::TempRoot r;
    auto p = toNative(u"C:\\Windows\\Temp\\a b.txt");
    ASSERT_TRUE(p);
    EXPECT_EQ(toWindows(*p), std::u16string(u"C:\\Windows\\Temp\\a b.txt"));
    EXPECT_FALSE(toWindows("/etc/passwd"));
}

TEST(Paths, RootOptionIsTakenFromArguments) {
    quorvel::testing::TempRoot r;
    // The "-z" after the option shows that only the option and its value are taken out.
    std::vector<std::string> args{"prog", "--root", "/tmp/qvl-x", "-z"};
    ASSERT_TRUE(takeRootOption(args));
    EXPECT_EQ(args, (std::vector<std::string>{"prog", "-z"}));
    EXPECT_EQ(root(), "/tmp/qvl-x");
    std::vector<std::string> missing{"prog", "--root"};
    std::string err;
    EXPECT_FALSE(takeRootOption(missing, &err));
    EXPECT_FALSE(err.empty());
}

TEST(Paths, SinglePathElements) {
    for (std::string ok : {"a.txt", "job.quorvel.2", "..a"}) EXPECT_TRUE(isSinglePathElement(ok)) << ok;
    // The length 3 keeps the embedded NUL; a plain literal would shrink to "a", which is a valid
    // element.
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                            std::string("a\\b"), std::string("c:x"), std::string("a\0b", 3)})
        EXPECT_FALSE(isSinglePathElement(bad)) << bad;
    EXPECT_TRUE(isInside("/r/spool", "/r/spool/x"));
    // The ".." is resolved before comparing, so this is /r/x. The next case shares the characters
    // of the base but not its last element, which a plain prefix test would miss.
    EXPECT_FALSE(isInside("/r/spool", "/r/spool/../x"));
    EXPECT_FALSE(isInside("/r/spool", "/r/spoolx"));
}

TEST(Paths, SharedFoldersAreOpenToNobodyButTheirOwner) {
    quorvel::testing::TempRoot r;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // what is there before
        bool usable;
        mode_t mode;  // after, when usable
    };
    const Case cases[] = {
        {"missing, under a strict umask", [](const fs::path&) { ::umask(077); }, true, 0755},
        {"open to all by an earlier version",
         [](const fs::path& p) {
             fs::create_directories(p);
             ::chmod(p.c_str(), 01777);
         },
         true, 0755},
        {"a link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(r.path(), p); }, false, 0},
        {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }, false, 0},
        {"another user's", [&](const fs::path& p) {
             fs::create_directories(p);
             // Only root can give the folder away. For anybody else it stays the process's own
             // folder, hence the expected result !root.
             if (root) {
                 ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
             }
         },
         !root, 0755},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = r.path() / "run" / ("shared" + std::to_string(i++));
        fs::create_directories(dir.parent_path());
        // The umask is set before the case's own setup, because the first case tightens it to 077
        // and that must still hold while ensureSharedDir runs. The old one is put back before the
        // checks.
        const mode_t old = ::umask(022);
        c.make(dir);
        std::string why;
        const bool usable = ensureSharedDir(dir, &why);
        ::umask(old);
        EXPECT_EQ(usable, c.usable) << why;
        if (usable) {
            struct stat st {};
            // lstat looks at the name itself, so a link left in its place would not pass for the
            // folder it points to.
            ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
        } else {
            EXPECT_NE(why.find(dir.string()), std::string::npos) << why;
        }
    }
}

TEST(Paths, PrivateFoldersFollowNoLink) {
    quorvel::testing::TempRoot r;
    const fs::path dir = r.path() / "spool";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    EXPECT_TRUE(makePrivate(dir));
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0700));
    const fs::path target = r.path() / "elsewhere";
    fs::create_directories(target);
    ::chmod(target.c_str(), 0755);
    fs::create_directory_symlink(target, r.path() / "linked");
    EXPECT_FALSE(makePrivate(r.path() / "linked"));
    // chmod through the link would have changed the target, so its old mode shows that the link
    // was not followed.
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
}

// A user waits for the place root makes for it (the spooler daemon's, on
// the user's first contact): it must never find the name as root's folder,
// not yet given. The folder comes under its name by a rename once given,
// never by a make in place (which a watch of the parent tells apart).
TEST(Paths, APlaceRootMakesForAUserAppearsGiven) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root makes places for others";
    quorvel::testing::TempRoot r;
    constexpr uint32_t kUser = 4242;
    const fs::path parent = userPlace(UserPlace::Registry, kUser).parent_path();
    // The parent must exist before it can be watched, and the watch must be in place before
    // openUserPlace, or its events would be lost.
    ASSERT_TRUE(ensureSharedDir(parent));
    // Non-blocking, so that the read loop below ends once the queued events are used up.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, parent.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    const int fd = openUserPlace(UserPlace::Registry, kUser, true);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::lstat(userPlace(UserPlace::Registry, kUser).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    alignas(inotify_event) char buffer[16384];
    bool made = false, moved = false;
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (char* at = buffer; at < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(at);
            // Events for other names in the parent, such as a folder before its rename, do not
            // count.
            if (e->len && std::string(e->name) == std::to_string(kUser)) {
                made = made || (e->mask & IN_CREATE);
                moved = moved || (e->mask & IN_MOVED_TO);
            }
            // Records vary in size: len covers the name and its padding, and is 0 when there is no
            // name.
            at += sizeof(inotify_event) + e->len;
        }
    ::close(watch);
    EXPECT_FALSE(made) << "made under its name, root's until given";
    EXPECT_TRUE(moved);
}
