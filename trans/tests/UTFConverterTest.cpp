/*
 * Checks how UTFConverter moves text between UTF-8, UTF-16, UTF-32 and one-byte strings, for
 * malformed as well as valid input. The conversion tests load a converter through a constructor or
 * a set call, then read its code points directly or through a to or size call. A later set call
 * replaces the earlier text, so one converter can serve several checks. The static helpers are
 * called on raw input without an object.
 */
#include <gtest/gtest.h>

#include <string>

#include "trans/src/UTFConverter.h"

namespace {

using unicode::UTFConverter;

// The converter is local, so the code points are copied out before it is destroyed. Begin and end
// come from separate codePoints() calls, which must therefore refer to the same container.
std::u32string points(const std::string& utf8) {
    UTFConverter c;
    c.setUTF8(utf8);
    return std::u32string(c.codePoints().begin(), c.codePoints().end());
}

TEST(UTFConverter, Utf8Decoding) {
    // Literals are split where a letter that is also a hex digit follows an escape: "\xF8A" would
    // parse as a single escape. A sequence cut off at the end yields nothing, and a leading mark
    // is removed.
    struct Case {
        std::string in;
        std::u32string out;
    } cases[] = {
        {"\xC3\xA9", U"\u00e9"},
        {"\xE2\x82\xAC", U"\u20ac"},
        {"\xF0\x9F\x98\x80", U"\U0001F600"},
        {"\xF8" "A", U"\uFFFDA"},
        {"A\xE2\x82", U"A"},
        {"\xEF\xBB\xBF" "B", U"B"},
        {"\x85", U"\u0085"},  // stray continuation byte
    };
    for (const auto& c : cases) EXPECT_EQ(points(c.in), c.out) << c.in;
}

TEST(UTFConverter, Utf8Encoding) {
    UTFConverter c;
    const char32_t beyond[] = {0x110000, 0};
    c.setUTF32(beyond, 1);
    EXPECT_EQ(c.toUTF8(false), "\xEF\xBF\xBD");
    // Unlike 0x110000, a lone surrogate is not replaced: 0xD800 splits into the bits 1101, 100000
    // and 000000, giving ED A0 80.
    c.setUTF32(U"\xD800", 1);
    EXPECT_EQ(c.toUTF8(false), "\xED\xA0\x80");
    c.setUTF8("\xC3\xA9");
    EXPECT_EQ(c.toUTF8(true), "\xEF\xBB\xBF\xC3\xA9");
    EXPECT_EQ(c.sizeUTF8(false), 2u);
}

TEST(UTFConverter, SurrogatePairs) {
    // 0xD83D contributes 0x3D << 10 = 0xF400 and 0xDE00 contributes 0x200; adding 0x10000 gives
    // 0x1F600.
    const char16_t pair[] = {0xD83D, 0xDE00, 0};
    UTFConverter c(pair, 1);
    ASSERT_EQ(c.codePoints().size(), 1u);
    EXPECT_EQ(c.codePoints()[0], 0x1F600u);
    EXPECT_EQ(c.toUTF16(false, 1), std::u16string(pair));
    // Lone low surrogate dropped; high surrogate before a plain unit kept; at the end dropped.
    const char16_t odd[] = {0xDC00, 'a', 0xD800, 'b', 0xD801, 0};
    UTFConverter o(odd, 1);
    EXPECT_EQ(std::u32string(o.codePoints().begin(), o.codePoints().end()), (std::u32string{U'a', 0xD800, U'b'}));
    EXPECT_EQ(UTFConverter::utf16CodePointCount(odd, 1), 3u);
    // Written out, a high-surrogate value and one beyond U+10FFFF become
    // U+FFFD, a low-surrogate value stays; big-endian swaps every unit.
    const char32_t values[] = {0xD800, 0xDC00, 0x110000, 0x1F600, 0};
    UTFConverter v(values, 1);
    EXPECT_EQ(v.toUTF16(false, 1), (std::u16string{0xFFFD, 0xDC00, 0xFFFD, 0xD83D, 0xDE00}));
    EXPECT_EQ(v.toUTF16(false, 2), (std::u16string{0xFDFF, 0x00DC, 0xFDFF, 0x3DD8, 0x00DE}));
}

TEST(UTFConverter, ByteOrderMarks) {
    // Bytes FF FE 00 41 on a little-endian host: units 0xFEFF 0x4100 -> big-endian "A".
    const char16_t be[] = {0xFEFF, 0x4100, 0};
    EXPECT_EQ(UTFConverter(be, 3).toWString(), u"A");
    UTFConverter a(u"A");
    std::u16string withMark = a.toUTF16(true, 3);
    ASSERT_EQ(withMark.size(), 2u);
    EXPECT_EQ(withMark[0], 0xFFFE);  // bytes FE FF
    EXPECT_EQ(withMark[1], u'A');
    std::u16string big = a.toUTF16(true, 0);
    EXPECT_EQ(big[0], 0xFEFF);
    EXPECT_EQ(big[1], 0x4100);
    // Sizes are in bytes without a terminator: the mark and one letter are two units, so 4.
    EXPECT_EQ(a.sizeUTF16(true), 4u);
    UTFConverter ab(u"ab");
    EXPECT_EQ(ab.sizeUTF16(true), 6u);
    std::u32string m32 = ab.toUTF32(true, 2);
    EXPECT_EQ(m32[0], 0x0000FEFFu);
    EXPECT_EQ(m32[1], 0x61000000u);
    UTFConverter back;
    back.setUTF32(m32, 3);  // the mark overrides the argument
    EXPECT_EQ(back.toWString(), u"ab");
}

TEST(UTFConverter, NarrowString) {
    UTFConverter e(u"\u00e9");
    EXPECT_EQ(e.toNarrowString(), "\xE9");
    UTFConverter stop;
    // U+0100 does not fit in one byte, so output ends there and the B after it is lost too.
    stop.setUTF32(U"A\u0100B", 1);
    EXPECT_EQ(stop.toNarrowString(), "A");
    UTFConverter latin("\xE9x");
    EXPECT_EQ(latin.toWString(), u"\u00e9x");
}

TEST(UTFConverter, SmallFunctions) {
    EXPECT_EQ(UTFConverter::utf8SequenceLength(0x41), 1);
    EXPECT_EQ(UTFConverter::utf8SequenceLength(0xC3), 2);
    EXPECT_EQ(UTFConverter::utf8SequenceLength(0xE2), 3);
    EXPECT_EQ(UTFConverter::utf8SequenceLength(0xF0), 4);
    // Zero means the byte cannot start a sequence.
    EXPECT_EQ(UTFConverter::utf8SequenceLength(0xF8), 0);
    EXPECT_TRUE(UTFConverter::isCompleteUTF8("\xE2\x82\xAC"));
    EXPECT_FALSE(UTFConverter::isCompleteUTF8("\xE2\x82"));
    EXPECT_EQ(UTFConverter::utf8Length("\xEF\xBB\xBF" "ab"), 2u);
    const char32_t marked[] = {0xFEFF, U'a', U'b', 0};
    EXPECT_EQ(UTFConverter::utf32Length(marked), 2u);
    EXPECT_EQ(UTFConverter::swap16(0x1234), 0x3412);
    EXPECT_EQ(UTFConverter::swap32(0x12345678u), 0x78563412u);
}

}  // namespace
