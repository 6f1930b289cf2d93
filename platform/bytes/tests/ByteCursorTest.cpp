/*
 * Checks the reader, the throwing reader and the writer against small literal buffers. Most tests
 * are tables whose loop builds a new reader for each row, because a failure lasts and would spoil
 * the rows after it. The checks cover the result of a read and also the state it leaves: the
 * position, the failure flag and whether reading can go on. The writer is compared with literal
 * bytes that use the same numbers as the reader's little-endian test.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/bytes/ByteCursor.h"

using namespace platform::bytes;

namespace {

// Takes ints so that characters and numbers can be mixed in one list; each is cut to its low byte.
std::vector<uint8_t> bytesOf(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// One read against a buffer: whether it succeeds and where it leaves the
// reader.
struct ReadCase {
    // Printed with a failed expectation, to tell which row it was.
    const char* name;
    std::vector<uint8_t> data;
    // Gives back the read's own result; the value read is dropped, since only success and position
    // matter here.
    std::function<bool(ByteReader&)> read;
    bool succeeds;
    // 0 in the failing rows, because every row starts at 0 and a failed read must not move.
    size_t positionAfter;
};

}  // namespace

TEST(ByteReader, ReadsStopAtTheEnd) {
    const auto four = bytesOf({1, 2, 3, 4});
    // The rows sit on both sides of each limit, such as seek to 4 and to 5 in a buffer of 4. The
    // huge unit count is chosen so that doubling it wraps to 0: it would pass if units()
    // multiplied before checking.
    const ReadCase cases[] = {
        {"u8 of empty", {}, [](ByteReader& r) { uint8_t v; return r.read(v); }, false, 0},
        {"u16 of one byte", bytesOf({1}), [](ByteReader& r) { uint16_t v; return r.read(v); }, false, 0},
        {"u32 of three bytes", bytesOf({1, 2, 3}), [](ByteReader& r) { uint32_t v; return r.read(v); }, false, 0},
        {"u32 of four bytes", four, [](ByteReader& r) { uint32_t v; return r.read(v); }, true, 4},
        {"u64 of four bytes", four, [](ByteReader& r) { uint64_t v; return r.read(v); }, false, 0},
        {"bytes up to the end", four, [](ByteReader& r) { std::vector<uint8_t> v; return r.bytes(4, v); }, true, 4},
        {"bytes one past the end", four, [](ByteReader& r) { std::vector<uint8_t> v; return r.bytes(5, v); },
         false, 0},
        {"a huge byte count", four,
         [](ByteReader& r) { std::vector<uint8_t> v; return r.bytes(SIZE_MAX, v); }, false, 0},
        {"a huge string count", four, [](ByteReader& r) { std::string v; return r.bytes(0xFFFFFFFFu, v); }, false,
         0},
        {"units past the end", four, [](ByteReader& r) { std::u16string v; return r.units(3, v); }, false, 0},
        {"a huge unit count", four, [](ByteReader& r) { std::u16string v; return r.units(SIZE_MAX / 2 + 1, v); },
         false, 0},
        {"unit field past the end", four, [](ByteReader& r) { std::u16string v; return r.unitField(6, v); }, false,
         0},
        {"skip past the end", four, [](ByteReader& r) { return r.skip(5); }, false, 0},
        {"seek past the end", four, [](ByteReader& r) { return r.seek(5); }, false, 0},
        {"seek to the end", four, [](ByteReader& r) { return r.seek(4); }, true, 4},
        {"view past the end", four, [](ByteReader& r) { const uint8_t* p; return r.view(5, p); }, false, 0},
    };
    for (const auto& c : cases) {
        ByteReader r(c.data);
        EXPECT_EQ(c.read(r), c.succeeds) << c.name;
        // The flag must agree with the result both ways: a failure sets it and a success leaves it
        // clear.
        EXPECT_EQ(r.ok(), c.succeeds) << c.name;
        EXPECT_EQ(r.position(), c.positionAfter) << c.name;
    }
}

TEST(ByteReader, ALengthReadFromTheDataIsCheckedAgainstWhatIsLeft) {
    // u32 count, then that many bytes; the counts say more than is there.
    const struct {
        std::vector<uint8_t> data;
        bool succeeds;
    } cases[] = {
        {bytesOf({2, 0, 0, 0, 'a', 'b'}), true},
        {bytesOf({3, 0, 0, 0, 'a', 'b'}), false},
        {bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 'a'}), false},
        {bytesOf({0, 0, 0, 0x80}), false},
    };
    for (const auto& c : cases) {
        ByteReader r(c.data);
        // Takes 4 bytes, leaving 2, 2, 1 and 0 for the counts 2, 3, 0xFFFFFFFF and 0x80000000.
        const uint32_t count = r.u32();
        std::string text;
        // Asked before the bytes are read: after the successful read of 2 nothing is left, and
        // fits(2) would be false.
        EXPECT_EQ(r.fits(count), c.succeeds) << count;
        EXPECT_EQ(r.bytes(count, text), c.succeeds) << count;
        if (!c.succeeds) {
            // An empty libstdc++ string already has a capacity of 15 inside the object, so a
            // larger one would mean that memory was allocated.
            EXPECT_LE(text.capacity(), 15u) << "nothing allocated for " << count;
        }
    }
    // After the u32 two bytes are left, room for 2 / 2 = 1 item of two bytes. UINT64_MAX items
    // would overflow if count and size were multiplied.
    const auto sixBytes = bytesOf({1, 0, 0, 0, 0, 0});
    ByteReader r(sixBytes);
    EXPECT_EQ(r.u32(), 1u);
    EXPECT_TRUE(r.fits(1, 2));
    EXPECT_FALSE(r.fits(2, 2));
    EXPECT_FALSE(r.fits(UINT64_MAX, 2));
}

TEST(ByteReader, AFailureIsStickyAndValuesReadAsZero) {
    const auto two = bytesOf({0x11, 0x22});
    ByteReader r(two);
    // Four bytes are wanted and two are there: the value is 0 and neither byte is consumed.
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_TRUE(r.failed());
    uint8_t b = 0;
    EXPECT_FALSE(r.read(b));      // a byte is there, but the reader has failed
    EXPECT_EQ(r.u8(), 0u);
    EXPECT_EQ(r.position(), 0u);
    // Empty although both bytes still lie ahead, because rest() gives nothing once the reader has
    // failed.
    EXPECT_TRUE(r.rest().empty());
}

TEST(ByteReader, NumbersAreLittleEndian) {
    const auto data = bytesOf({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
                               0x0F, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    // The 21 bytes are exactly 1 + 2 + 4 + 8 + 2 + 4. The single byte in front puts the next
    // numbers at odd offsets, so the reads cannot rely on alignment.
    ByteReader r(data);
    EXPECT_EQ(r.u8(), 0x01u);
    EXPECT_EQ(r.u16(), 0x0302u);
    EXPECT_EQ(r.u32(), 0x07060504u);
    EXPECT_EQ(r.u64(), 0x0F0E0D0C0B0A0908ull);
    EXPECT_EQ(r.i16(), -2);
    EXPECT_EQ(r.i32(), -1);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.atEnd());
}

TEST(ByteReader, NullDataReadsAsEmpty) {
    // The cast picks one constructor; a bare nullptr would fit the uint8_t and the void pointer
    // forms equally well. The claimed size of 10 must be ignored.
    ByteReader r(static_cast<const uint8_t*>(nullptr), 10);
    EXPECT_EQ(r.size(), 0u);
    EXPECT_EQ(r.u8(), 0u);
    EXPECT_TRUE(r.failed());
}

TEST(ByteReader, UnitFieldsStopAtTheFirstZeroUnit) {
    // The second row has a unit after the zero unit, which must be consumed but not returned. The
    // row with 0x3D 0xD8 is half of a surrogate pair: units are passed through without checking
    // that they form valid text.
    const struct {
        std::vector<uint8_t> field;
        std::u16string text;
        bool terminated;
    } cases[] = {
        {bytesOf({'a', 0, 'b', 0, 0, 0}), u"ab", true},
        {bytesOf({'a', 0, 0, 0, 'c', 0}), u"a", true},
        {bytesOf({'a', 0, 'b', 0}), u"ab", false},
        {bytesOf({'a', 0, 0}), u"a", false},  // the odd last byte is no unit
        {bytesOf({0x3D, 0xD8, 0, 0}), u"\xD83D", true},
        {{}, u"", false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> data = c.field;
        // A marker outside the byte count given to unitField(); reading it next proves that the
        // position is exactly at the field's end, even when the text stopped earlier.
        data.push_back(0x7F);  // what follows the field
        ByteReader r(data);
        std::u16string text;
        bool terminated = false;
        ASSERT_TRUE(r.unitField(c.field.size(), text, &terminated));
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(terminated, c.terminated);
        EXPECT_EQ(r.u8(), 0x7F) << "the whole field is consumed";
    }
}

TEST(ByteReader, UnitsToNulStopAtTheZeroUnitOrTheEnd) {
    const struct {
        std::vector<uint8_t> data;
        std::u16string text;
        bool terminated;
        size_t positionAfter;
    } cases[] = {
        {bytesOf({'a', 0, 'b', 0, 0, 0, 'c', 0}), u"ab", true, 6},
        {bytesOf({'a', 0, 'b', 0}), u"ab", false, 4},
        {bytesOf({'a', 0, 'b'}), u"a", false, 2},
        {bytesOf({0, 0}), u"", true, 2},
        {{}, u"", false, 0},
    };
    for (const auto& c : cases) {
        ByteReader r(c.data);
        // Starts as the opposite of what is expected, so the test fails if unitsToNul() does not
        // store a result.
        bool terminated = !c.terminated;
        EXPECT_EQ(r.unitsToNul(&terminated), c.text);
        EXPECT_EQ(terminated, c.terminated);
        EXPECT_EQ(r.position(), c.positionAfter);
        // Running out of data without a zero unit is not a failure.
        EXPECT_TRUE(r.ok());
    }
}

TEST(CheckedReader, AFailedReadThrowsItsTextAndLeavesThePositionForTheNextRead) {
    // Two bytes read, then one read that needs more than the 4 left.
    const auto data = bytesOf({1, 0, 'a', 0, 0, 0});
    // The last entry reads nothing: check(false) must throw the same text and leave the position
    // alone too.
    const std::function<void(CheckedReader&)> reads[] = {
        [](CheckedReader& r) { (void)r.u64(); },
        [](CheckedReader& r) { (void)r.bytes(5); },
        [](CheckedReader& r) { (void)r.chars(SIZE_MAX); },
        [](CheckedReader& r) { (void)r.view(5); },
        [](CheckedReader& r) { (void)r.units(3); },
        [](CheckedReader& r) { (void)r.unitField(6); },
        [](CheckedReader& r) { r.skip(5); },
        [](CheckedReader& r) { r.seek(7); },
        [](CheckedReader& r) { r.check(false); },
    };
    for (size_t i = 0; i < std::size(reads); ++i) {
        CheckedReader r(data.data(), data.size(), "short");
        EXPECT_EQ(r.u16(), 1u);
        try {
            reads[i](r);
            // Reached only when nothing was thrown.
            ADD_FAILURE() << "read " << i << " did not throw";
        } catch (const ReadError& e) {
            EXPECT_STREQ(e.what(), "short") << i;
        }
        // Back at 2, where the failed read began. The text read next takes 'a' and the zero unit,
        // bytes 2 to 5, and so ends at 6.
        EXPECT_EQ(r.position(), 2u) << i;
        EXPECT_EQ(r.unitsToNul(), u"a") << i;
        EXPECT_TRUE(r.atEnd()) << i;
    }
    // No failure text is given, so the default one must be thrown.
    CheckedReader r(data.data(), 1);
    try {
        (void)r.u16();
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Trying to read outside buffer");
    }
    EXPECT_THROW(r.fail("bad field"), ReadError);
}

TEST(ByteWriter, WritesWhatTheReaderReads) {
    // The byte already there must survive, as the writer appends.
    std::vector<uint8_t> out{0xAA};
    ByteWriter w(out);
    w.u8(1).u16(0x0302).u32(0x07060504).u64(0x0F0E0D0C0B0A0908ull).i16(-2).i32(-1).units(u"h\xE9").zeros(2);
    const uint8_t raw[] = {9, 8};
    w.bytes(raw, 2);
    EXPECT_EQ(out, bytesOf({0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 'h', 0, 0xE9, 0, 0, 0, 9, 8}));

    std::string text;
    // The string target: 0x64636261 comes out low byte first as "abcd", and 0x0A as a newline and
    // a zero byte.
    ByteWriter(text).u32(0x64636261).u16(0x0A);
    // The length is given because the text ends in a zero byte, where a plain literal would be
    // cut.
    EXPECT_EQ(text, std::string("abcd\n\0", 6));
}

TEST(ByteWriter, PatchesOnlyInsideWhatIsWritten) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    w.zeros(6);
    // Bytes 2 to 5, the last place where four bytes fit in six.
    EXPECT_TRUE(w.setU32At(2, 0x04030201));
    EXPECT_TRUE(w.setU16At(0, 0xBBAA));
    EXPECT_FALSE(w.setU32At(3, 1));
    // `at` plus the width would wrap round to a small number here, so this must be refused by the
    // test on `at` alone.
    EXPECT_FALSE(w.setU16At(SIZE_MAX, 1));
    // Also shows that the two refused writes changed nothing.
    EXPECT_EQ(out, bytesOf({0xAA, 0xBB, 1, 2, 3, 4}));
}
