/*
 * Checks the conversions against literal bytes and units, running the same inputs through the
 * substitute and the report form so that both must agree on what is ill-formed. The appenders and
 * the case folding are tested on their own.
 */
#include "platform/text/Text.h"

#include <gtest/gtest.h>

using namespace platform::text;

TEST(Text, RoundTripsBmpAndSupplementaryCharacters) {
    // One character for each UTF-8 length from one to four bytes; only the last needs two UTF-16
    // units, so ten bytes become five units.
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, e-acute, euro, emoji
    const std::u16string w = toUtf16(s, substitute);
    EXPECT_EQ(w, (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
    EXPECT_EQ(toUtf8(w, substitute), s);
    // Starts with text in it to show that the output is replaced and not added to.
    std::u16string reported = u"left over";
    ASSERT_TRUE(toUtf16(s, reported, report));
    EXPECT_EQ(reported, w);
    std::string back = "left over";
    ASSERT_TRUE(toUtf8(w, back, report));
    EXPECT_EQ(back, s);
    // A 0 is a character like any other.
    EXPECT_EQ(toUtf8(std::u16string(u"a\0b", 3), substitute), std::string("a\0b", 3));
}

TEST(Text, IllFormedUtf8IsSubstitutedOrReported) {
    struct Case {
        std::string in;
        std::u16string substituted;
    };
    // The number of U+FFFD follows from the decoder giving up one byte per failure, so an
    // over-long pair gives two and a four-byte form above the limit gives four.
    const Case cases[] = {
        {"\xC3", u"\uFFFD"},                                // cut-off sequence
        {"\xC0\x80", u"\uFFFD\uFFFD"},                      // over-long
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // over-long "/"
        {"\xED\xA0\x80x", u"\uFFFD\uFFFD\uFFFDx"},          // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xFF", u"\uFFFD"},
        {"a\x80z", u"a\uFFFDz"},  // stray continuation byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toUtf16(c.in, substitute), c.substituted);
        // Starts empty, so the check below shows that nothing converted before the error, such as
        // the "a" of the last case, is left in it.
        std::u16string out;
        EXPECT_FALSE(toUtf16(c.in, out, report));
        EXPECT_TRUE(out.empty());
    }
}

TEST(Text, UnpairedSurrogatesAreSubstitutedOrReported) {
    // A lone high one, a lone low one before a letter, a high one at the end, and a pair in the
    // wrong order.
    const std::u16string cases[] = {{0xD800}, {0xDC00, u'a'}, {u'a', 0xD83D}, {0xDE00, 0xD83D}};
    for (const auto& c : cases) {
        const std::string substituted = toUtf8(c, substitute);
        std::u16string again;
        // The strict form accepts the substituted text, so no surrogate was encoded into it.
        EXPECT_TRUE(toUtf16(substituted, again, report)) << "substitution gives well-formed UTF-8";
        EXPECT_NE(again.find(u'\uFFFD'), std::u16string::npos);
        std::string out;
        EXPECT_FALSE(toUtf8(c, out, report));
        EXPECT_TRUE(out.empty());
    }
    // The expected literal is split because the hex escape would otherwise take the "a" as another
    // digit.
    EXPECT_EQ(toUtf8(std::u16string{0xDC00, u'a'}, substitute),
              "\xEF\xBF\xBD"
              "a");
}

TEST(Text, CodePointsAreAppendedAsTheyStand) {
    std::string narrow;
    // The strict decoder would reject the bytes ED A0 80 that this gives.
    appendUtf8(narrow, 0xD800);  // a surrogate value too, as converters with rules of their own need
    appendUtf8(narrow, 0x1F600);
    EXPECT_EQ(narrow, "\xED\xA0\x80\xF0\x9F\x98\x80");
    std::u16string wide;
    appendUtf16(wide, 0xDC00);
    appendUtf16(wide, 0x1F600);
    EXPECT_EQ(wide, (std::u16string{0xDC00, 0xD83D, 0xDE00}));
}

TEST(Text, CaseInsensitiveComparisonFoldsLatinAndCyrillic) {
    EXPECT_TRUE(equalsIgnoreCase(u"Software\\Quorvel", u"SOFTWARE\\quorvel"));
    EXPECT_TRUE(equalsIgnoreCase(u"\u00E9t\u00E9", u"\u00C9T\u00C9"));
    EXPECT_TRUE(equalsIgnoreCase(u"\u0434\u043E\u043C", u"\u0414\u041E\u041C"));
    EXPECT_FALSE(equalsIgnoreCase(u"abc", u"abd"));
    // The shorter text is a prefix of the longer, so only the length tells them apart.
    EXPECT_FALSE(equalsIgnoreCase(u"abc", u"abcd"));
}
