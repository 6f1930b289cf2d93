/*
 * Checks the text helpers and the small system helpers. The text tests cover widening and
 * narrowing, printf-like formatting, replacing, quoting, comparing, trimming and padding, mostly
 * through tables of input and expected output. The system tests cover a signal shared by threads,
 * starting and naming threads, byte order and the screen size. Many rows pin down unusual results
 * that callers may depend on, so a changed expectation is a changed contract.
 */
#include "foundation/src/text/StringUtils.h"
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/src/text/SystemHelpers.h"

using namespace quorvel::text;

TEST(Bytes, WidenIsSignedAndTruncateKeepsLowByte) {
    // The byte is sign-extended: 0xE9 is negative as a signed char and becomes 0xFFE9, not U+00E9.
    // This is no character set conversion.
    EXPECT_EQ(widenBytes(std::string("\xE9")), std::u16string(1, char16_t(0xFFE9)));
    EXPECT_EQ(widenBytes("A"), u"A");
    // U+0142 keeps only its low byte 0x42, which is the letter B.
    EXPECT_EQ(truncateToNarrow(u"A\u0142"), std::string("A\x42"));
    // Sign extension changes only the high byte, so narrowing gives the original bytes back.
    EXPECT_EQ(truncateToNarrow(widenBytes(std::string("\x80\xFFz"))), std::string("\x80\xFFz"));
}

TEST(Format, NarrowMeasuresExactLength) {
    EXPECT_EQ(formatString("%s-%05d-%x", "ab", 42, 255u), "ab-00042-ff");
    const std::string big(5000, 'x');
    // 5000 characters and the exclamation mark: the result must not be cut at a fixed buffer size.
    EXPECT_EQ(formatString("%s!", big.c_str()).size(), 5001u);
    EXPECT_EQ(formatString("%s", ""), "");
}

TEST(Format, WideConversions) {
    struct Case {
        std::u16string got;
        std::u16string want;
    };
    // In a wide format %s and %c take UTF-16 arguments, while %S, %hs and %C take narrow ones,
    // with UTF-8 decoded. The h sizes wrap: 70000 - 65536 = 4464 and 300 - 256 = 44. An unknown
    // conversion is copied as it stands, and %n prints nothing and uses up no argument, so the 5
    // goes to the %d after it.
    const Case cases[] = {
        {formatWString(u"%s=%d", u"n\u00E9", -7), u"n\u00E9=-7"},
        {formatWString(u"%S|%hs", "\xC3\xA9", "x"), u"\u00E9|x"},
        {formatWString(u"[%5s][%-4s][%.2s]", u"ab", u"c", u"wxyz"), u"[   ab][c   ][wx]"},
        {formatWString(u"%*d|%-*d|", 4, 7, 3, 1), u"   7|1  |"},
        {formatWString(u"%08.3f", 3.14159), u"0003.142"},
        {formatWString(u"%I64u %llx %lu %zu", 1ull << 40, 0xABCull, 9ul, size_t(3)), u"1099511627776 abc 9 3"},
        {formatWString(u"%hd %hhu", 70000, 300), u"4464 44"},
        {formatWString(u"%c%C", u'\u0416', 'q'), u"\u0416q"},
        {formatWString(u"100%%"), u"100%"},
        {formatWString(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)"},
        {formatWString(u"a%"), u"a%"},
        {formatWString(u"%k"), u"%k"},
        {formatWString(u"%n%d", 5), u"%n5"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << platform::text::toUtf8(c.want, platform::text::substitute);
}

TEST(Edit, ReplaceAllTerminatesAndDoesNotRescanReplacement) {
    struct Case {
        std::string in, find, repl, want;
    };
    // In "aab" the match at index 1 becomes "b" and gives "ab". Searching again from the start
    // would find another match and end at "b".
    const Case cases[] = {
        {"a.b.c", ".", "::", "a::b::c"},
        {"aaa", "a", "aa", "aaaaaa"},      // replacement contains the search text
        {"x'y", "'", "''", "x''y"},
        {"abc", "", "z", "abc"},           // empty search text changes nothing
        {"abab", "ab", "", ""},
        {"aab", "ab", "b", "ab"},          // no cascade into the replaced text
        {"none", "q", "r", "none"},
    };
    // The same row runs through the in-place, the copying and the UTF-16 form, which must agree.
    for (const auto& c : cases) {
        std::string s = c.in;
        replaceAll(s, c.find, c.repl);
        EXPECT_EQ(s, c.want) << c.in << " / " << c.find;
        EXPECT_EQ(replaceAllCopy(c.in, c.find, c.repl), c.want);
        std::u16string w = platform::text::toUtf16(c.in, platform::text::substitute);
        replaceAll(w, platform::text::toUtf16(c.find, platform::text::substitute),
                   platform::text::toUtf16(c.repl, platform::text::substitute));
        EXPECT_EQ(w, platform::text::toUtf16(c.want, platform::text::substitute));
    }
}

TEST(Edit, EscapeSingleQuotes) {
    EXPECT_EQ(escapeSingleQuotes(u"O'Brien"), u"O''Brien");
    EXPECT_EQ(escapeSingleQuotes(u"''"), u"''''");
    // The five characters from U+00D6 to the second L are also turned into a doubled quote.
    EXPECT_EQ(escapeSingleQuotes(u"x\u00D6RGLLy"), u"x''y");
    EXPECT_EQ(escapeSingleQuotes(u"plain"), u"plain");
}

TEST(Edit, CompareNoCase) {
    EXPECT_EQ(compareNoCase(u"abc", u"ABC"), 0);
    // The result tells only equal (0) from different (1). It gives no order, as "abc" against
    // "abd" is 1 too, so it cannot serve for sorting.
    EXPECT_EQ(compareNoCase(u"abc", u"abcd"), 1);
    EXPECT_EQ(compareNoCase(u"\u00E9t\u00E9", u"\u00C9T\u00C9"), 0);
    EXPECT_EQ(compareNoCase(u"abc", u"abd"), 1);
    // A null pointer compares equal to an empty string.
    EXPECT_EQ(compareNoCase(nullptr, u""), 0);
    // The upper case of U+00FF is U+0178, outside Latin-1, so adding a fixed offset would not do.
    EXPECT_EQ(toUpperWide(u"a\u00FF\u0436z1"), u"A\u0178\u0416Z1");
}

TEST(Edit, TrimSpacesOnlyRemovesSpaces) {
    EXPECT_EQ(trimSpaces(std::string("   ")), "");
    // Trimming stops at the first character that is not a space, so tabs and newlines stay, along
    // with any spaces they enclose.
    EXPECT_EQ(trimSpaces(std::string(" \t ")), "\t");
    EXPECT_EQ(trimSpaces(std::string("  a b \n ")), "a b \n");
    EXPECT_EQ(trimSpaces(std::u16string(u"  x  ")), u"x");
    EXPECT_EQ(trimSpaces(std::u16string(u"")), u"");
}

TEST(Edit, TruncateWithSuffix) {
    // The limit includes the suffix: 7 characters of text and 3 dots make 10. A text of exactly 10
    // is left alone, and with a limit below the suffix length the suffix itself is cut.
    EXPECT_EQ(truncateWithSuffix(10, u"abcdefghijkl", u"..."), u"abcdefg...");
    EXPECT_EQ(truncateWithSuffix(10, u"abcdefghij", u"..."), u"abcdefghij");
    EXPECT_EQ(truncateWithSuffix(2, u"abcdef", u"..."), u"..");
    EXPECT_EQ(truncateWithSuffix(0, u"abc", u"..."), u"");
}

TEST(Edit, PadLeft) {
    EXPECT_EQ(padLeft(u'0', 5, u"42"), u"00042");
    // The width is capped at 100, so asking for 300 gives 99 spaces and the x.
    EXPECT_EQ(padLeft(u' ', 300, u"x").size(), 100u);
    EXPECT_EQ(padLeft(u' ', 2, u"long"), u"long");
}

TEST(Edit, PadLeftFixedNeverOverruns) {
    struct Case {
        char fill;
        int16_t width;
        std::string text, want;
    };
    const std::string t100(100, 't');
    // The largest accepted width is 200 and the longest accepted text is 100 characters. Beyond
    // either, the result is the word OVERFLOW, even where no padding would be needed, as with 101
    // characters at width 5.
    const Case cases[] = {
        {'0', 5, "42", "00042"},
        {'0', 2, "42", "42"},
        {'0', 1, "423", "423"},            // narrower than the text: unchanged
        {'0', -5, "42", "42"},             // negative width
        {'0', 0, "", ""},
        {'*', 201, "x", "OVERFLOW"},
        {'*', 5, std::string(101, 'y'), "OVERFLOW"},
        {'*', 200, t100, std::string(100, '*') + t100},
        {'*', 199, "x", std::string(198, '*') + "x"},
        {'-', 100, t100, t100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(padLeftFixed(c.fill, c.width, c.text), c.want) << c.width << " " << c.text.size();
}

TEST(System, ThreadSignalReleasesAllWaiters) {
    ThreadSignal signal;
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            signal.wait();
            ++passed;
        });
    EXPECT_FALSE(signal.isSet());
    // Some threads may not have reached wait yet. They still get through, because the signal stays
    // set.
    signal.set();
    // If set released only one waiter, the test would hang here instead of failing.
    for (auto& t : waiters) t.join();
    EXPECT_EQ(passed, 4);
    signal.wait();  // stays set
    EXPECT_TRUE(signal.isSet());
}

namespace {
unsigned starterRoutine(void* arg) {
    // The name has 23 characters, more than the 15 that Linux keeps for a thread, so this runs the
    // too-long case.
    setCurrentThreadName("a-very-long-thread-name");
    *static_cast<uint32_t*>(arg) = currentThreadId();
    return 17;
}
}  // namespace

TEST(System, ThreadStarterStoresIdAndRuns) {
    uint32_t reportedId = 0;
    uint32_t seenInside = 0;
    ThreadStarter starter(&starterRoutine, &reportedId);
    // start passes its argument to the routine and returns a thread to join. Both ids and the exit
    // code are read only after the join, when the routine has finished writing.
    starter.start(&seenInside).join();
    EXPECT_NE(reportedId, 0u);
    EXPECT_EQ(reportedId, seenInside);
    EXPECT_EQ(starter.exitCode(), 17u);
    setThreadName(currentThreadId(), "main-test");
    setThreadName(0xFFFFFFF0u, "nobody");  // no such thread: ignored
}

TEST(System, ByteOrder) {
    // The littleEndian checks below expect values to pass through unchanged, which holds only on
    // such a host.
    static_assert(!isBigEndianHost());
    EXPECT_EQ(swapBytes16(0x1234), 0x3412);
    EXPECT_EQ(swapBytes32(0x11223344u), 0x44332211u);
    // swapBytes64 takes the high half first, while littleEndianULongLong takes the low half first.
    EXPECT_EQ(swapBytes64(0x11223344u, 0x55667788u), 0x8877665544332211ull);
    EXPECT_EQ(littleEndianULongLong(0x55667788u, 0x11223344u), 0x1122334455667788ull);
    EXPECT_EQ(littleEndianLong(-5), -5);
}

TEST(System, ScreenResolutionReportsZerosOnFailure) {
    // Starting from 7 shows that a failing call really writes the zeros. Both outcomes are
    // accepted, so the test also runs without a display.
    uint32_t w = 7, h = 7;
    if (!getScreenResolution(w, h)) {
        EXPECT_EQ(w, 0u);
        EXPECT_EQ(h, 0u);
    } else {
        EXPECT_GT(w, 0u);
        EXPECT_GT(h, 0u);
    }
}
