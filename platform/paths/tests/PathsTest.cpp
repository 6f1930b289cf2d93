#include "platform/paths/Paths.h"

#include <gtest/gtest.h>

#include "testing/TempRoot.h"

using namespace platform::paths;

TEST(Paths, WindowsPathsMapBelowTheDriveFolders) {
    quorvel::testing::TempRoot r;
    struct Case { std::u16string in; std::string out; };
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
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("a\\b"), std::string("c:x"), std::string("a\0b", 3)})
        EXPECT_FALSE(isSinglePathElement(bad)) << bad;
    EXPECT_TRUE(isInside("/r/spool", "/r/spool/x"));
    EXPECT_FALSE(isInside("/r/spool", "/r/spool/../x"));
    EXPECT_FALSE(isInside("/r/spool", "/r/spoolx"));
}
