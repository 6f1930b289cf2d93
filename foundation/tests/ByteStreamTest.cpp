/*
 * Pins down the byte layout that ByteStreamWriter produces and ByteStreamReader accepts:
 * little-endian integers, and texts led by a 32-bit count of bytes that includes the terminator.
 * The writer tests compare whole buffers, the reader tests feed hand-made ones, and the last test
 * sends one through both. Reads past the end must fail with one fixed message, which
 * expectOutside() checks.
 */
#include "foundation/src/stream/ByteStream.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the read and expects the reader's exact message. An exception of another type is not caught
// here and fails the test in the framework.
void expectOutside(const std::function<void()>& read) {
    try {
        read();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Trying to read outside buffer");
    }
}

TEST(ByteStreamWriterTest, IntegersAreLittleEndianAndChain) {
    ByteStreamWriter w;
    w.writeU8(0x01).writeU16(0x0302).writeU32(0x07060504).writeU64(0x0F0E0D0C0B0A0908ull).writeBytes("\x10\x11", 2);
    Bytes expected;
    // The five writes give 1 + 2 + 4 + 8 + 2 = 17 bytes, which in little-endian order count up
    // from 0x01 to 0x11.
    for (uint8_t i = 1; i <= 0x11; ++i) expected.push_back(i);
    EXPECT_EQ(w.takeBytes(), expected);
}

TEST(ByteStreamWriterTest, TextEncodings) {
    ByteStreamWriter w;
    w.writeWideText(u"abc");
    // The count is in bytes with the terminator: three units of 2 bytes and a 2-byte zero make 8.
    EXPECT_EQ(w.takeBytes(), (Bytes{0x08, 0, 0, 0, 0x61, 0, 0x62, 0, 0x63, 0, 0, 0}));
    w.writeText("");
    EXPECT_EQ(w.takeBytes(), (Bytes{1, 0, 0, 0, 0}));
    w.writeWideText(u"");
    EXPECT_EQ(w.takeBytes(), (Bytes{2, 0, 0, 0, 0, 0}));
    w.writeText("hi");
    EXPECT_EQ(w.takeBytes(), (Bytes{3, 0, 0, 0, 'h', 'i', 0}));
    w.writeWideText(u"\u20AC");
    // The euro sign is one unit, stored low byte first; with the terminator the count is 4.
    EXPECT_EQ(w.takeBytes(), (Bytes{4, 0, 0, 0, 0xAC, 0x20, 0, 0}));
}

TEST(ByteStreamWriterTest, TakeBytesEmptiesTheWriter) {
    ByteStreamWriter w;
    w.writeU32(5);
    EXPECT_EQ(w.takeBytes().size(), 4u);
    EXPECT_TRUE(w.takeBytes().empty());
    w.writeU8(9);
    EXPECT_EQ(w.takeBytes(), Bytes{9});
}

TEST(ByteStreamReaderTest, EmptyBufferThrowsOnEveryRead) {
    // size_t{0} selects the constructor that takes a length; a plain 0 could also stand for a null
    // end pointer.
    ByteStreamReader r(nullptr, size_t{0});
    expectOutside([&] { r.readU8(); });
    expectOutside([&] { r.readU16(); });
    expectOutside([&] { r.readU32(); });
    expectOutside([&] { r.readU64(); });
    expectOutside([&] { r.readText(); });
    expectOutside([&] { r.readWideText(); });
    char c;
    expectOutside([&] { r.readBytes(&c, 1); });
}

TEST(ByteStreamReaderTest, ExactlyFourBytesGiveOneU32) {
    Bytes b{0x78, 0x56, 0x34, 0x12};
    ByteStreamReader r(b.data(), b.data() + b.size());
    uint32_t v = 0;
    r >> v;
    EXPECT_EQ(v, 0x12345678u);
    EXPECT_TRUE(r.atEnd());
    expectOutside([&] { r.readU8(); });
}

TEST(ByteStreamReaderTest, FailedIntegerReadKeepsThePosition) {
    Bytes b{1, 2, 3};
    ByteStreamReader r(b.data(), b.size());
    // Three bytes are too few for four. As the position stays at 0, the smaller reads below still
    // get 1 and then 0x0302 from the same bytes.
    expectOutside([&] { r.readU32(); });
    EXPECT_EQ(r.position(), 0u);
    uint8_t a = 0;
    uint16_t s = 0;
    r.readU8(a).readU16(s);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(s, 0x0302);
}

TEST(ByteStreamReaderTest, WideTextRoundTrip) {
    Bytes b{0x08, 0, 0, 0, 0x61, 0, 0x62, 0, 0x63, 0, 0, 0};
    ByteStreamReader r(b.data(), b.size());
    EXPECT_EQ(r.readWideText(), u"abc");
    EXPECT_TRUE(r.atEnd());
}

TEST(ByteStreamReaderTest, MalformedTextLengths) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool wide;
    };
    // The count includes the terminator, so the smallest valid one is 2 for wide and 1 for narrow
    // text. In the "terminator missing" rows the count covers a terminator that the buffer ends
    // before; in the last row the count itself has only three of its four bytes.
    const Case cases[] = {
        {"wide length 0", {0, 0, 0, 0, 0, 0}, true},
        {"wide length 1", {1, 0, 0, 0, 0, 0}, true},
        {"wide longer than buffer", {10, 0, 0, 0, 'a', 0, 0, 0}, true},
        {"wide terminator missing", {4, 0, 0, 0, 'a', 0}, true},
        {"wide huge length", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 0, 0, 0}, true},
        {"narrow length 0", {0, 0, 0, 0, 0}, false},
        {"narrow longer than buffer", {5, 0, 0, 0, 'a', 0}, false},
        {"narrow terminator missing", {2, 0, 0, 0, 'a'}, false},
        {"short count", {2, 0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteStreamReader r(c.bytes.data(), c.bytes.size());
        if (c.wide) {
            expectOutside([&] { r.readWideText(); });
        } else {
            expectOutside([&] { r.readText(); });
        }
    }
}

TEST(ByteStreamReaderTest, InnerZeroAndOddLength) {
    // Six bytes are "a", a zero unit and the terminator: the count, not the first zero, ends the
    // text. The expected string therefore needs its explicit length of 2.
    Bytes inner{6, 0, 0, 0, 'a', 0, 0, 0, 0, 0};
    ByteStreamReader r(inner.data(), inner.size());
    EXPECT_EQ(r.readWideText(), std::u16string(u"a\0", 2));
    // Five bytes hold two whole units and one byte over. The second unit is dropped as the
    // terminator, so "a" remains, yet the reader passes all five: 4 + 5 = 9.
    Bytes odd{5, 0, 0, 0, 'a', 0, 'b', 0, 0, 0xEE};
    ByteStreamReader r2(odd.data(), odd.size());
    EXPECT_EQ(r2.readWideText(), u"a");
    EXPECT_EQ(r2.position(), 9u);
    EXPECT_EQ(r2.readU8(), 0xEE);
    Bytes narrow{4, 0, 0, 0, 'x', 0, 'y', 0, 7};
    ByteStreamReader r3(narrow.data(), narrow.size());
    EXPECT_EQ(r3.readText(), std::string("x\0y", 3));
    EXPECT_EQ(r3.readU8(), 7);
}

TEST(ByteStreamTest, WriterOutputReadsBack) {
    ByteStreamWriter w;
    // The stream holds no type marks, so the reads below must come in the order of these writes. 1
    // << 40 needs more than 32 bits and would show a lost upper half.
    w.writeU32(21).writeU8(1).writeWideText(u"queue").writeText("job").writeU64(1ull << 40).writeU16(9100);
    Bytes b = w.takeBytes();
    ByteStreamReader r(b.data(), b.size());
    EXPECT_EQ(r.readU32(), 21u);
    EXPECT_EQ(r.readU8(), 1);
    EXPECT_EQ(r.readWideText(), u"queue");
    EXPECT_EQ(r.readText(), "job");
    EXPECT_EQ(r.readU64(), 1ull << 40);
    EXPECT_EQ(r.readU16(), 9100);
    EXPECT_TRUE(r.atEnd());
}

}  // namespace
