/*
 * Drives a PortLog through its public calls and checks the text and the file it leaves behind. A
 * test sets up a TempRoot, configures the log with a switch, a banner flag and perhaps a user
 * filter, writes entries, then reads the result back from disk. The TempRoot is created first and
 * outlives the log. Apart from the missing-folder test, which names its own file, the tests look
 * for the log at logFile().
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "monitors/common/PortLog.h"
#include "platform/files/LogFile.h"
#include "platform/paths/Paths.h"
#include "testing/TempRoot.h"

using namespace quorvel::monitors;

namespace {

std::string slurp(const std::filesystem::path& p) {
    // A file that cannot be opened reads as an empty string, so a check that some text is absent
    // means little without another that finds text.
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
    (void)root;
    return s;
}

std::filesystem::path logFile() { return platform::paths::logDir() / "quorvelportlog.txt"; }

}  // namespace

TEST(PortLogTest, OneTimedLinePerEntryAndTheBannerOnce) {
    quorvel::testing::TempRoot root;
    PortLog log;
    log.writeLine("EnumPorts", "");  // off: nothing
    EXPECT_FALSE(std::filesystem::exists(logFile()));
    log.configure(settings(root, 1, true));
    EXPECT_EQ(PortLog::defaultFile(), logFile());
    log.writeLine("EnumPorts", "");
    log.writeLine("OpenPort", "x");
    // No spooler: the job values read as empty and 0.
    log.writeJobInfo(u"Printer", 12, u"CORP", "EndDocPort", "end");
    log.writeJobInfo(u"Printer", 12, u"CORP", "EndDocPort", "start");
    // Texts from outside (a document name, a tray's address) stay on the line.
    log.writeJobInfo(u"Printer", 12, u"CORP", "EndDocPort", "10.0.0.1\n2026-01-01 00:00:00 forged\r\x01\tend");
    const std::string text = slurp(logFile());
    const std::regex timed("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d .*");
    std::istringstream lines(text);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, timed)) << line;
        all.push_back(line);
    }
    // The banner, two plain entries and three job entries make six. The entry written before
    // configure adds none, and an unescaped line break in the last one would have made more.
    ASSERT_EQ(all.size(), 6u) << text;
    // The time takes 19 characters and a blank follows, so the entry's own text begins at offset
    // 20. Checks using substr(19) include that blank.
    EXPECT_EQ(all[0].substr(20, 7), "Built: ");
    EXPECT_NE(all[0].find(" x64 release"), std::string::npos);
    // The search starts at 50, beyond the first banner's "Built: " at offset 20.
    EXPECT_EQ(text.find("Built: ", 50), std::string::npos) << "banner once";
    EXPECT_EQ(all[1].substr(19), " EnumPorts ");
    const std::string values =
        "\tdocument name: \tprinter: Printer\tjobid: 12\tusername: \tdomain: CORP\ttotalpages: 0"
        "\tdmcolor: 0\tdmcopies: 0\tdmduplex: 0\tdmcollate: 0\tdmpapersize: 0";
    EXPECT_EQ(all[3].substr(19), " EndDocPort end" + values);
    EXPECT_EQ(all[4].substr(19), " EndDocPort start" + values);
    // Line feed, carriage return and the byte 1 come out as visible escapes, while the tab passes
    // unchanged.
    EXPECT_EQ(all[5].substr(19), " EndDocPort 10.0.0.1\\n2026-01-01 00:00:00 forged\\r\\x01\\tend" + values);
}

// Names with an unpaired surrogate are logged as UTF-8 with U+FFFD in its
// place, never as the low bytes of their units.
TEST(PortLogTest, NamesThatAreNotWellFormedAreLoggedWithAReplacementCharacter) {
    quorvel::testing::TempRoot root;
    PortLog log;
    log.configure(settings(root, 1, false));
    log.writeJobInfo(std::u16string{u'P', 0xD800, u'r'}, 12, std::u16string{0xDC00, u'C'}, "EndDocPort", "end");
    const std::string text = slurp(logFile());
    EXPECT_NE(text.find("printer: P\xEF\xBF\xBDr\t"), std::string::npos) << text;
    // The literal is split because a hex escape takes in all hex digits after it, and C is one.
    // The r in the check above is not, so it needs no split.
    EXPECT_NE(text.find("domain: \xEF\xBF\xBD" "C\t"), std::string::npos) << text;
    // Both surrogates, 0xD800 and 0xDC00, have a low byte of 0, so cutting units down to bytes
    // would show up as a NUL.
    EXPECT_EQ(text.find('\0'), std::string::npos);
}

TEST(PortLogTest, SwitchTwoWritesNoBannerAndTheUserFilterDropsJobEntries) {
    quorvel::testing::TempRoot root;
    PortLog log;
    // The banner flag is set on purpose: switch 2 must suppress the banner even so. The filter
    // concerns job entries, and the ClosePort line still appears.
    log.configure(settings(root, 2, true, u"alice"));
    log.writeLine("ClosePort", "");
    // The job cannot be read, so its user is empty: not alice.
    log.writeJobInfo(u"Printer", 1, u"", "StartDocPort", "start");
    const std::string text = slurp(logFile());
    EXPECT_EQ(text.find("Built"), std::string::npos);
    EXPECT_NE(text.find("ClosePort \n"), std::string::npos);
    EXPECT_EQ(text.find("StartDocPort"), std::string::npos);
}

TEST(PortLogTest, UnwritableFolderIsSkipped) {
    quorvel::testing::TempRoot root;
    PortLog log;
    auto s = settings(root, 1, false);
    // The parent folder does not exist, and writing must neither fail the caller nor create it.
    s.file = root.path() / "missing" / "quorvelportlog.txt";
    log.configure(s);
    log.writeLine("EnumPorts", "");
    EXPECT_FALSE(std::filesystem::exists(root.path() / "missing"));
}

// The port log is written by the spooler's monitors as root: a link planted
// under its name is not followed, and the log is not for every user to read.
TEST(PortLogTest, APlantedLinkIsNotFollowedAndTheLogIsClosedToOthers) {
    quorvel::testing::TempRoot root;
    const auto file = logFile();
    // The folder is made by hand because the link has to be in place before the log first writes.
    std::filesystem::create_directories(file.parent_path());
    const auto target = root.path() / "target";
    std::ofstream(target) << "untouched\n";
    std::filesystem::create_symlink(target, file);
    PortLog log;
    log.configure(settings(root, 2, false));
    log.writeLine("EnumPorts", "");
    EXPECT_EQ(slurp(target), "untouched\n");

    // With the link gone, the same PortLog must create a real file on its next write. The umask is
    // cleared for that write, so the mode checked below is the log's own doing and not the mask's.
    std::filesystem::remove(file);
    ::umask(0);
    log.writeLine("EnumPorts", "");
    ::umask(022);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    // The group may read only where a log group exists; gid_t(-1) stands for none, and then the
    // owner alone has access.
    EXPECT_EQ(st.st_mode & 0777, platform::files::logFileGroup() != gid_t(-1) ? 0640u : 0600u);
    EXPECT_NE(slurp(file).find("EnumPorts \n"), std::string::npos);
}
