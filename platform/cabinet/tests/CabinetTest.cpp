/*
 * Checks the cabinet functions through real files: a test writes sources under a fresh TempRoot,
 * packs them with createCabinet, unpacks them with extractCabinet and compares bytes, times and
 * attributes. A code of 0 means success. Tests of refused input look at the disk as well as at the
 * code, since a refusal must leave nothing written.
 */
#include "platform/cabinet/Cabinet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/WinError.h"
#include "testing/TempRoot.h"
#include "testing/Files.h"

using quorvel::testing::writeFile;
using quorvel::testing::readFile;

using namespace platform::cabinet;
namespace fs = std::filesystem;

namespace {

// Repeatable bytes: positions 0, 7, 14 and so on take eight bits of a number generator, the rest
// run through the alphabet. The fixed start value gives the same bytes for the same length, so a
// failure can be reproduced.
std::string pattern(size_t n) {
    std::string s;
    s.reserve(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245 + 12345;
        s.push_back(char(i % 7 == 0 ? (x >> 16) : 'a' + i % 26));
    }
    return s;
}

// The shell's "command -v" exits with 0 only when it finds the tool; its output is thrown away.
bool haveTool(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

TEST(Cabinet, RoundTripKeepsBytesTimesAndAttributes) {
    quorvel::testing::TempRoot root;
    const fs::path src = root.path() / "src/data.bin";
    const std::string bytes = pattern(200000);  // more than one MSZIP block
    writeFile(src, bytes);
    const std::time_t when = 1700000001;  // an odd second: the cabinet keeps two-second steps
    // Kept rather than asserted: a file system without extended attributes cannot hold these two
    // bits, and the rest of the test still counts there.
    const bool dosAttributes = setFileAttributes(src, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    const fs::path cab = root.path() / "out.cab";
    ASSERT_EQ(createCabinet(cab, {{src, "data.bin", when, fileAttributes(src)}}), 0u);
    EXPECT_TRUE(isCabinet(cab));
    std::vector<Entry> entries;
    ASSERT_EQ(listCabinet(cab, &entries), 0u);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "data.bin");
    EXPECT_EQ(entries[0].size, bytes.size());
    // MS-DOS time counts seconds in steps of two, so 1700000001 comes back as 1700000000.
    EXPECT_EQ(entries[0].modified, when - 1);

    const fs::path dest = root.path() / "dest";
    // 0x26 is hidden (0x02), system (0x04) and archive (0x20); read-only (0x01) is left out of the
    // mask.
    ASSERT_EQ(extractCabinet(cab, dest, 0x26), 0u);
    EXPECT_EQ(readFile(dest / "data.bin"), bytes);
    // The file gets the time stored in the cabinet, already rounded down, not that of its source.
    // The conversion is needed because the file clock may count from another epoch.
    EXPECT_EQ(fs::last_write_time(dest / "data.bin"),
              fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(when - 1)));
    if (dosAttributes) {
        EXPECT_EQ(fileAttributes(dest / "data.bin"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    }
    // Nothing of the private unpacking folder is left.
    size_t count = 0;
    for (auto& e : fs::directory_iterator(dest)) count += e.path().filename() != "data.bin";
    EXPECT_EQ(count, 0u);
}

TEST(Cabinet, ReadOnlyIsMaskedAwayAndSubFoldersAreMade) {
    quorvel::testing::TempRoot root;
    const fs::path src = root.path() / "ro.txt";
    writeFile(src, "read only");
    ASSERT_TRUE(setFileAttributes(src, FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(fileAttributes(src) & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);
    const fs::path cab = root.path() / "ro.cab";
    ASSERT_EQ(createCabinet(cab, {{src, "sub\\deeper\\ro.txt", std::time(nullptr), fileAttributes(src)}}), 0u);
    ASSERT_EQ(extractCabinet(cab, root.path() / "dest", 0x26), 0u);
    const fs::path out = root.path() / "dest/sub/deeper/ro.txt";
    EXPECT_EQ(readFile(out), "read only");
    // The cabinet stores the bit, but 0x01 & 0x26 is 0, so the unpacked copy stays writable.
    EXPECT_EQ(fileAttributes(out) & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST(Cabinet, ExtractionReplacesAnExistingLongerFile) {
    quorvel::testing::TempRoot root;
    const fs::path src = root.path() / "short.txt";
    writeFile(src, "short");
    const fs::path cab = root.path() / "s.cab";
    ASSERT_EQ(createCabinet(cab, {{src, "short.txt", std::time(nullptr), 0}}), 0u);
    // Longer than the new content on purpose: writing over it without cutting it off would leave
    // "short" followed by 995 x's.
    writeFile(root.path() / "dest/short.txt", std::string(1000, 'x'));
    ASSERT_EQ(extractCabinet(cab, root.path() / "dest", 0x26), 0u);
    EXPECT_EQ(readFile(root.path() / "dest/short.txt"), "short");
}

TEST(Cabinet, NotACabinetFailsAndCreatesNothing) {
    quorvel::testing::TempRoot root;
    // The last case gives its length because its bytes hold NULs; without it the string would end
    // after "MSCF" and repeat the case before.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"text", "hello, not a cabinet"},
        {"empty", ""},
        {"signature only", "MSCF"},
        {"truncated header", std::string("MSCF\0\0\0\0\xff\xff\0\0", 12)},
    };
    for (const auto& c : cases) {
        const fs::path bad = root.path() / "bad.cab";
        writeFile(bad, c.bytes);
        EXPECT_FALSE(isCabinet(bad)) << c.what;
        EXPECT_NE(extractCabinet(bad, root.path() / "never", 0x26), 0u) << c.what;
        // Not even the destination folder may appear, so the cabinet has to be checked before the
        // folder is made.
        EXPECT_FALSE(fs::exists(root.path() / "never")) << c.what;
    }
    EXPECT_EQ(extractCabinet(root.path() / "missing.cab", root.path() / "never", 0x26),
              platform::win::ERROR_FILE_NOT_FOUND);
}

TEST(Cabinet, MemberNamesThatLeaveTheFolderAreRefusedWhole) {
    quorvel::testing::TempRoot root;
    // Besides "..", these cover an empty element (at the start in "\abs.txt", in the middle in
    // "a\\b.txt"), a drive letter, "." alone or last, and '/' counted as a separator.
    const char* bad[] = {"..\\escape.txt", "sub\\..\\..\\escape.txt", "\\abs.txt", "C:\\x.txt",
                         "a\\\\b.txt",     ".",                      "sub\\.",    "a/../../b"};
    for (const char* name : bad) EXPECT_FALSE(isSafeMemberName(name)) << name;
    for (const char* name : {"a.txt", "sub\\a.txt", "x y\\z"}) EXPECT_TRUE(isSafeMemberName(name)) << name;
    // createCabinet refuses such names: the hostile cabinet is made by patching
    // a stored name (file names sit uncovered by checksums in the headers).
    writeFile(root.path() / "good.txt", "good");
    writeFile(root.path() / "evil.txt", "evil");
    const fs::path cab = root.path() / "evil.cab";
    // The good file comes first: an extraction that checked names one by one while writing would
    // already have left good.txt behind when it met the bad one.
    ASSERT_EQ(createCabinet(cab, {{root.path() / "good.txt", "good.txt", std::time(nullptr), 0},
                                  {root.path() / "evil.txt", "zz\\evil.txt", std::time(nullptr), 0}}),
              0u);
    std::string bytes = readFile(cab);
    const size_t at = bytes.find("zz\\evil.txt");
    ASSERT_NE(at, std::string::npos);
    // Two bytes replace two bytes, so the offsets and sizes in the headers still fit and only the
    // name changes.
    bytes.replace(at, 2, "..");
    writeFile(cab, bytes);
    std::vector<Entry> entries;
    // Listing does not judge names: it succeeds and gives the stored name as it is. The refusal
    // belongs to extractCabinet.
    ASSERT_EQ(listCabinet(cab, &entries), 0u);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name, "..\\evil.txt");
    // One level deeper than needed, so that "..\evil.txt" would land in "dest", still inside the
    // temporary root, where the last check looks for it.
    const fs::path dest = root.path() / "dest" / "inner";
    EXPECT_EQ(extractCabinet(cab, dest, 0x26), platform::win::ERROR_BAD_PATHNAME);
    EXPECT_FALSE(fs::exists(root.path() / "dest/good.txt"));
    EXPECT_FALSE(fs::exists(dest / "good.txt"));
    EXPECT_FALSE(fs::exists(root.path() / "dest/evil.txt"));
}

TEST(Cabinet, ExtractionDoesNotFollowALinkInTheDestination) {
    quorvel::testing::TempRoot root;
    const fs::path src = root.path() / "f.txt";
    writeFile(src, "payload");
    const fs::path cab = root.path() / "l.cab";
    ASSERT_EQ(createCabinet(cab, {{src, "f.txt", std::time(nullptr), 0}, {src, "sub\\g.txt", std::time(nullptr), 0}}),
              0u);
    const fs::path outside = root.path() / "outside.txt";
    writeFile(outside, "untouched");
    fs::create_directories(root.path() / "elsewhere");
    const fs::path dest = root.path() / "dest";
    fs::create_directories(dest);
    fs::create_symlink(outside, dest / "f.txt");
    fs::create_directory_symlink(root.path() / "elsewhere", dest / "sub");
    // "sub" is a link to a folder, so writing sub\g.txt would go through it into "elsewhere"; the
    // whole extraction is refused instead.
    EXPECT_EQ(extractCabinet(cab, dest, 0x26), platform::win::ERROR_BAD_PATHNAME);
    EXPECT_EQ(readFile(outside), "untouched");
    EXPECT_FALSE(fs::exists(root.path() / "elsewhere/g.txt"));
    // Without the folder link the file link is replaced, not written through.
    fs::remove(dest / "sub");
    ASSERT_EQ(extractCabinet(cab, dest, 0x26), 0u);
    // Renaming over a link replaces the link itself, so f.txt becomes a plain file and the link's
    // old target keeps its content.
    EXPECT_FALSE(fs::is_symlink(dest / "f.txt"));
    EXPECT_EQ(readFile(dest / "f.txt"), "payload");
    EXPECT_EQ(readFile(outside), "untouched");
}

TEST(Cabinet, OtherToolsReadOurCabinetsAndWeReadTheirs) {
    if (!haveTool("cabextract") || !haveTool("gcab")) GTEST_SKIP() << "cabextract or gcab not installed";
    quorvel::testing::TempRoot root;
    // An MSZIP block holds 32 KiB, so 70000 bytes need three blocks and the other tools must
    // follow the data from one block to the next.
    const std::string bytes = pattern(70000);
    writeFile(root.path() / "in/a.bin", bytes);
    const fs::path ours = root.path() / "ours.cab";
    ASSERT_EQ(createCabinet(ours, {{root.path() / "in/a.bin", "a.bin", std::time(nullptr), 0}}), 0u);
    const std::string check = "cabextract -q -d '" + (root.path() / "x").string() + "' '" + ours.string() + "'";
    ASSERT_EQ(std::system(check.c_str()), 0);
    EXPECT_EQ(readFile(root.path() / "x/a.bin"), bytes);

    const fs::path theirs = root.path() / "theirs.cab";
    // Run from inside "in" so that the cabinet stores the bare name a.bin, without a folder.
    const std::string make =
        "cd '" + (root.path() / "in").string() + "' && gcab -c -z '" + theirs.string() + "' a.bin >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    ASSERT_EQ(extractCabinet(theirs, root.path() / "y", 0x26), 0u);
    EXPECT_EQ(readFile(root.path() / "y/a.bin"), bytes);
}

TEST(Cabinet, DosTimesRoundTripAndClamp) {
    uint16_t d = 0, t = 0;
    toDosDateTime(1700000000, &d, &t);
    // An even second, so nothing is lost to the two-second steps.
    EXPECT_EQ(fromDosDateTime(d, t), 1700000000);
    toDosDateTime(0, &d, &t);  // before 1980
    // The date holds the years since 1980 from bit 9 up, the month from bit 5 and the day below: 1
    // January 1980 is 33, the earliest date the format has.
    EXPECT_EQ(d, (0 << 9) | (1 << 5) | 1);
    EXPECT_EQ(t, 0);
}
