#include "platform/text/Text.h"

#include <gtest/gtest.h>

using namespace platform::text;

TEST(Text, RoundTripsBmpAndSupplementaryCharacters) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, e-acute, euro, emoji
    const std::u16string w = toUtf16(s);
    EXPECT_EQ(w, (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
    EXPECT_EQ(toUtf8(w), s);
}

TEST(Text, InvalidInputIsReplacedOrRefused) {
    struct Case { std::string in; std::u16string lenient; };
    const Case cases[] = {
        {"\xC3", u"\uFFFD"},                  // truncated sequence
        {"\xC0\x80", u"\uFFFD\uFFFD"},        // overlong
        {"\xED\xA0\x80x", u"\uFFFD\uFFFD\uFFFDx"},  // encoded surrogate
        {"\xFF", u"\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toUtf16(c.in), c.lenient);
        std::u16string out;
        EXPECT_FALSE(toUtf16Strict(c.in, out));
    }
    std::string out8;
    EXPECT_FALSE(toUtf8Strict(std::u16string{0xD800}, out8));
    EXPECT_EQ(toUtf8(std::u16string{0xDC00, u'a'}), "\xEF\xBF\xBD" "a");
}

TEST(Text, CaseInsensitiveComparisonFoldsLatinAndCyrillic) {
    EXPECT_TRUE(equalsIgnoreCase(u"Software\\Quorvel", u"SOFTWARE\\quorvel"));
    EXPECT_TRUE(equalsIgnoreCase(u"\u00E9t\u00E9", u"\u00C9T\u00C9"));
    EXPECT_TRUE(equalsIgnoreCase(u"\u0434\u043E\u043C", u"\u0414\u041E\u041C"));
    EXPECT_FALSE(equalsIgnoreCase(u"abc", u"abd"));
    EXPECT_FALSE(equalsIgnoreCase(u"abc", u"abcd"));
}
