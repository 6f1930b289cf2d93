/*
 * Runs the PostScript scanner over small documents built from shared text pieces and checks the
 * page count, copy count and flags it returns. A parameterised table covers the header, setup and
 * page rules through string streams. The file tests write bytes to a temporary root and scan them
 * by path, because line-end conversion and the 0x1A end byte belong to file reading. The
 * time-limit tests replace the clock with a lambda, so a timeout depends on how often the scanner
 * looks at the clock and not on real time.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "service/queues/postscript/PostScriptScanner.h"
#include "testing/TempRoot.h"

using queues::PostScriptScanner;
using queues::PostScriptScanResult;

namespace {

// One row of the table. The name becomes part of the generated test name, so it must be unique and
// hold only letters and digits.
struct Case {
    const char* name;
    std::string document;
    bool isPostScript;
    uint32_t copies;
    uint32_t pages;
};

// Each text piece ends in a line feed, so pieces can be joined in any order and the next one still
// starts at a line start.
const std::string kHeader = "%!PS-Adobe-3.0\n%%Creator: test\n";
const std::string kSetup3 = "%%BeginSetup\n%%BeginNonPPDFeature: NumCopies 3\n%%EndNonPPDFeature\n%%EndSetup\n";
// A setup section without a NumCopies line. The table expects one copy for it, but zero copies and
// zero pages when there is no setup section at all.
const std::string kPlainSetup = "%%BeginSetup\n<< /Duplex false >> setpagedevice\n%%EndSetup\n";

// Gives two lines per page, and numbering restarts at 1 on each call. Documents joined from
// several calls therefore repeat "%%Page: 1 1", and their expected totals count lines, not the
// highest page number.
std::string pages(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i)
        s += "%%Page: " + std::to_string(i) + " " + std::to_string(i) + "\nnewpath 0 0 moveto showpage\n";
    return s;
}

// Uses a fresh scanner for each text, so no result can carry over from an earlier document.
PostScriptScanResult scanText(const std::string& text, int64_t limit = 60) {
    std::istringstream in(text);
    PostScriptScanner scanner(limit);
    return scanner.scanStream(in);
}

class PostScriptTable : public ::testing::TestWithParam<Case> {};

TEST_P(PostScriptTable, CountsPagesAndCopiesFromDscComments) {
    const Case& c = GetParam();
    PostScriptScanResult r = scanText(c.document);
    EXPECT_EQ(r.isPostScript, c.isPostScript);
    EXPECT_EQ(r.copies, c.copies);
    EXPECT_EQ(r.pages, c.pages);
    EXPECT_FALSE(r.timedOut);
}

// Each row changes one rule. HugeCopiesSaturate expects 4294967295, the largest uint32_t, for a
// number that does not fit. HeaderAfterFirstKilobyte puts 1100 line feeds before the header, which
// is then no longer found, while a few short lines before it do no harm. BinaryInput passes its
// length explicitly, because a plain C string would end at the leading zero byte.
INSTANTIATE_TEST_SUITE_P(
    Documents, PostScriptTable,
    ::testing::Values(
        Case{"SetupWithCopiesAndTwoPages", kHeader + kSetup3 + pages(2) + "%%EOF\n", true, 3, 2},
        Case{"Level2HeaderIsNotScanned", "%!PS-Adobe-2.0\n" + kSetup3 + pages(2), false, 0, 0},
        Case{"NoSetupSectionReadsToTheEnd", kHeader + pages(4), true, 0, 0},
        Case{"SetupWithoutCopiesGivesOneCopy", kHeader + kPlainSetup + pages(3), true, 1, 3},
        // %%Pages, setpagedevice /NumCopies, #copies and showpage are not counted.
        Case{"OperatorsAndPagesCommentDoNotCount",
             "%!PS-Adobe-3.0\n%%Pages: 7\n/#copies 5 def\n" + kPlainSetup +
                 "<< /NumCopies 4 >> setpagedevice\nshowpage\nshowpage\n%%Trailer\n%%Pages: 7\n",
             true, 0, 0},
        Case{"ShowpageOnlyDocument", kHeader + kPlainSetup + "showpage\nshowpage\n", true, 0, 0},
        Case{"PageTrailersOnly",
             kHeader + kPlainSetup + "%%PageTrailer\n%%PageTrailer\n%%PageTrailer  \nx%%PageTrailer\n", true, 1, 2},
        Case{"PageCommentsWinOverTrailers", kHeader + kPlainSetup + pages(2) + "%%PageTrailer\n%%PageTrailer\n"
                 "%%PageTrailer\n", true, 1, 2},
        Case{"LastCopiesLineWins",
             kHeader + "%%BeginSetup\n%%BeginNonPPDFeature: NumCopies 2\n%%BeginNonPPDFeature: NumCopies\t7\n"
                 "%%EndSetup\n" + pages(1),
             true, 7, 1},
        Case{"CopiesWithoutDigits", kHeader + "%%BeginSetup\n%%BeginNonPPDFeature: NumCopies x\n%%EndSetup\n" +
                                        pages(1), true, 1, 1},
        Case{"HugeCopiesSaturate",
             kHeader + "%%BeginSetup\n%%BeginNonPPDFeature: NumCopies 99999999999999999999\n%%EndSetup\n" + pages(1),
             true, 4294967295u, 1},
        Case{"CopiesOutsideSetupIgnored",
             kHeader + "%%BeginNonPPDFeature: NumCopies 9\n" + kPlainSetup + pages(1), true, 1, 1},
        Case{"LongFirstLine", std::string(300, 'x') + "\n" + kHeader + kSetup3 + pages(1), false, 0, 0},
        Case{"HeaderAfterShortLines", "\n\n% job\n" + kHeader + kSetup3 + pages(1), true, 3, 1},
        Case{"HeaderAfterFirstKilobyte", std::string(1100, '\n') + kHeader + kSetup3 + pages(1), false, 0, 0},
        Case{"HeaderNotAtLineStart", " %!PS-Adobe-3.0\n" + kSetup3 + pages(1), false, 0, 0},
        Case{"EmptyInput", "", false, 0, 0},
        Case{"BinaryInput", std::string("\x00\xff\x1b%-12345X\x00\x01", 12) + std::string(5000, '\xee'), false, 0,
             0},
        Case{"HeaderWithoutLineEnd", "%!PS-Adobe-3.0", true, 0, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Binary mode keeps the bytes as given; text mode on Windows would turn LF into CR LF and spoil
// the comparison of line ends. The stream closes on return, so the file is complete before the
// caller scans it.
std::string writeFile(const quorvel::testing::TempRoot& root, const std::string& name, const std::string& bytes) {
    const auto path = root.path() / name;
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return path.string();
}

// Expects text with bare line feeds; an existing CR LF would become CR CR LF.
std::string withCrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Scans twice with one scanner. The first result is held as a copy, so it survives the second
// scan, while result() then shows the latest one.
TEST(PostScriptFile, CrLfLineEndsGiveTheSameResult) {
    quorvel::testing::TempRoot root;
    const std::string doc = kHeader + kSetup3 + pages(3) + "%%EOF\n";
    PostScriptScanner scanner(60);
    PostScriptScanResult lf = scanner.scanFile(writeFile(root, "lf.ps", doc));
    PostScriptScanResult crlf = scanner.scanFile(writeFile(root, "crlf.ps", withCrLf(doc)));
    EXPECT_TRUE(crlf.isPostScript);
    EXPECT_EQ(crlf.copies, lf.copies);
    EXPECT_EQ(crlf.pages, lf.pages);
    EXPECT_EQ(crlf.pages, 3u);
    EXPECT_EQ(scanner.result().pages, 3u);
}

TEST(PostScriptFile, CrLfAcrossTheReadChunksStillJoins) {
    quorvel::testing::TempRoot root;
    // Long filler lines move a CR LF pair over the boundary of the file reads.
    std::string doc = kHeader + kPlainSetup;
    // Each filler line is one character longer than the last, 200 to 239, so the CR LF pairs keep
    // shifting within roughly 10 KB of text. A pair split wrongly could hide a page comment and
    // lower the count from 40.
    for (int i = 0; i < 40; ++i) doc += std::string(200 + i, 'a') + "\n" + pages(1);
    PostScriptScanner scanner(60);
    PostScriptScanResult r = scanner.scanFile(writeFile(root, "chunks.ps", withCrLf(doc)));
    EXPECT_EQ(r.pages, 40u);
}

// The 0x1A byte sits in the middle of a line after two pages, so the three pages behind it must
// not be counted.
TEST(PostScriptFile, EndOfFileByteEndsThePageCount) {
    quorvel::testing::TempRoot root;
    const std::string doc = kHeader + kPlainSetup + pages(2) + "binary \x1A data\n" + pages(3);
    PostScriptScanner scanner(60);
    EXPECT_EQ(scanner.scanFile(writeFile(root, "eof.ps", doc)).pages, 2u);
}

TEST(PostScriptFile, MissingFileIsNotPostScript) {
    quorvel::testing::TempRoot root;
    PostScriptScanner scanner(60);
    PostScriptScanResult r = scanner.scanFile((root.path() / "missing.ps").u16string());
    EXPECT_FALSE(r.isPostScript);
    EXPECT_EQ(r.pages, 0u);
    EXPECT_EQ(r.copies, 0u);
}

TEST(PostScriptFile, VeryLongLinesAreSkippedNotKept) {
    quorvel::testing::TempRoot root;
    // The trailer line is padded with 8388608 spaces, far beyond kMaxLineLength. The page comment
    // after it must still be found, giving 2.
    const std::string doc = kHeader + kPlainSetup + pages(1) + "%%PageTrailer" + std::string(8 << 20, ' ') + "\n" +
                            pages(1);
    PostScriptScanner scanner(60);
    PostScriptScanResult r = scanner.scanFile(writeFile(root, "long.ps", doc));
    EXPECT_EQ(r.pages, 2u);
}

TEST(PostScriptTimeLimit, CopiesScanStopsAtItsHundredthLine) {
    // Header, then a setup section that never ends: every line advances the clock.
    std::string doc = kHeader + "%%BeginSetup\n%%BeginNonPPDFeature: NumCopies 4\n";
    for (int i = 0; i < 500; ++i) doc += "% filler\n";
    doc += "%%EndSetup\n" + pages(2);
    std::istringstream in(doc);
    // With a limit of 0, the clock reads 1000 at the start and 1001 at the first check, and that
    // one second is already too much.
    PostScriptScanner scanner(0);
    int64_t now = 1000;
    int calls = 0;
    scanner.setClock([&] {
        ++calls;
        return now++;
    });
    PostScriptScanResult r = scanner.scanStream(in);
    EXPECT_TRUE(r.isPostScript);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.copies, 4u);  // as far as found
    EXPECT_EQ(r.pages, 0u);
    EXPECT_EQ(calls, 2);  // the start and the check at line 100
}

// Zero seconds elapsed does not exceed a limit of zero. The 250000 filler lines make sure the page
// count passes its 100000-line check more than once.
TEST(PostScriptTimeLimit, NoTimeOutWhileTheClockStands) {
    std::string doc = kHeader + kSetup3;
    for (int i = 0; i < 250000; ++i) doc += "0 0 moveto\n";
    doc += pages(2);
    std::istringstream in(doc);
    PostScriptScanner scanner(0);
    scanner.setClock([] { return int64_t{5}; });
    PostScriptScanResult r = scanner.scanStream(in);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.pages, 2u);
}

// The first page is read before the check, yet the result is 0 pages: a page count cut short is
// dropped, while the copies found earlier stay.
TEST(PostScriptTimeLimit, PageCountGivesUpAfterTheLimit) {
    std::string doc = kHeader + kSetup3 + pages(1);
    for (int i = 0; i < 100000; ++i) doc += "l\n";
    doc += pages(1);
    std::istringstream in(doc);
    PostScriptScanner scanner(10);
    int64_t now = 0;
    scanner.setClock([&] { return now += 11; });  // 11 s per look at the clock
    PostScriptScanResult r = scanner.scanStream(in);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.pages, 0u);
    EXPECT_EQ(r.copies, 3u);
}

}  // namespace
