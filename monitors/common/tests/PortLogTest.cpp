#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "monitors/common/PortLog.h"
#include "platform/files/LogFile.h"
#include "testing/TempRoot.h"

using namespace quorvel::monitors;

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

PortLog::Settings settings(const quorvel::testing::TempRoot& root, uint32_t logSwitch, bool banner,
                           std::u16string filter = u"") {
    PortLog::Settings s;
    s.logSwitch = logSwitch;
    s.banner = banner;
    s.userFilter = std::move(filter);
    const std::string dir = root.path().string();
    s.spoolFolder.assign(dir.begin(), dir.end());
    return s;
}

}  // namespace

TEST(PortLogTest, LinesBannerAndJobBlocks) {
    quorvel::testing::TempRoot root;
    PortLog log;
    log.writeLine("EnumPorts", "");  // off: nothing
    EXPECT_FALSE(std::filesystem::exists(root.path() / "quorvelportlog.txt"));
    log.configure(settings(root, 1, true));
    log.writeLine("EnumPorts", "");
    log.writeLine("OpenPort", "x");
    // No spooler: the job values read as empty and 0.
    log.writeJobInfo(u"Printer", 12, u"CORP", "EndDocPort", "end");
    log.writeJobInfo(u"Printer", 12, u"CORP", "EndDocPort", "start");
    const std::string text = slurp(root.path() / "quorvelportlog.txt");
    const std::string dashes(38, '-');
    ASSERT_EQ(text.rfind(dashes + "\nBuilt: ", 0), 0u) << text;
    EXPECT_NE(text.find(" x64 release\n" + dashes + "\n"), std::string::npos);
    EXPECT_EQ(text.find("Built: ", 50), std::string::npos) << "banner once";
    EXPECT_TRUE(std::regex_search(text, std::regex("\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d EnumPorts \n")));
    const std::string block =
        "document name: \t\nprinter: \tPrinter\njobid:   \t12\nusername:\t\ndomain:  \tCORP\ntotalpages:  \t0\n"
        "dmcolor:  \t0\ndmcopies:  \t0\ndmduplex:  \t0\ndmcollate:  \t0\ndmpapersize:  \t0\n";
    EXPECT_NE(text.find("EndDocPort end\n" + block + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("EndDocPort start\n" + block), std::string::npos);
    EXPECT_EQ(text.find("EndDocPort start\n" + block + "\n"), std::string::npos) << "no blank line after start";
}

// Names with an unpaired surrogate are logged as UTF-8 with U+FFFD in its
// place, never as the low bytes of their units.
TEST(PortLogTest, NamesThatAreNotWellFormedAreLoggedWithAReplacementCharacter) {
    quorvel::testing::TempRoot root;
    PortLog log;
    log.configure(settings(root, 1, false));
    log.writeJobInfo(std::u16string{u'P', 0xD800, u'r'}, 12, std::u16string{0xDC00, u'C'}, "EndDocPort", "end");
    const std::string text = slurp(root.path() / "quorvelportlog.txt");
    EXPECT_NE(text.find("printer: \tP\xEF\xBF\xBDr\n"), std::string::npos) << text;
    EXPECT_NE(text.find("domain:  \t\xEF\xBF\xBD" "C\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\0'), std::string::npos);
}

TEST(PortLogTest, SwitchTwoWritesNoBannerAndTheUserFilterDropsJobEntries) {
    quorvel::testing::TempRoot root;
    PortLog log;
    log.configure(settings(root, 2, true, u"alice"));
    log.writeLine("ClosePort", "");
    // The job cannot be read, so its user is empty: not alice.
    log.writeJobInfo(u"Printer", 1, u"", "StartDocPort", "start");
    const std::string text = slurp(root.path() / "quorvelportlog.txt");
    EXPECT_EQ(text.find("Built"), std::string::npos);
    EXPECT_NE(text.find("ClosePort \n"), std::string::npos);
    EXPECT_EQ(text.find("StartDocPort"), std::string::npos);
}

TEST(PortLogTest, UnwritableFolderIsSkipped) {
    quorvel::testing::TempRoot root;
    PortLog log;
    auto s = settings(root, 1, false);
    s.spoolFolder += u"/missing";
    log.configure(s);
    log.writeLine("EnumPorts", "");
    EXPECT_FALSE(std::filesystem::exists(root.path() / "missing"));
}

// The port log is written by the spooler's monitors as root: a link planted
// under its name is not followed, and the log is not for every user to read.
TEST(PortLogTest, APlantedLinkIsNotFollowedAndTheLogIsClosedToOthers) {
    quorvel::testing::TempRoot root;
    const auto file = root.path() / "quorvelportlog.txt";
    const auto target = root.path() / "target";
    std::ofstream(target) << "untouched\n";
    std::filesystem::create_symlink(target, file);
    PortLog log;
    log.configure(settings(root, 2, false));
    log.writeLine("EnumPorts", "");
    EXPECT_EQ(slurp(target), "untouched\n");

    std::filesystem::remove(file);
    ::umask(0);
    log.writeLine("EnumPorts", "");
    ::umask(022);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, platform::files::logFileGroup() != gid_t(-1) ? 0640u : 0600u);
    EXPECT_NE(slurp(file).find("EnumPorts \n"), std::string::npos);
}
