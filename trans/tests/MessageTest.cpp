/*
 * Pins down the wire format of a message byte by byte, along with the errors of its readers and
 * writers and the hex conversion helpers. A message starts with one index byte and a four-byte
 * little-endian size that counts the five header bytes too. Most writing tests take an open
 * message from started, append fields, finalize it and inspect bytesOf; parsed goes the other way
 * and hands back a message positioned at its first field. Exact exception texts are compared, so
 * rewording one breaks these tests.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "trans/src/CQVLMessage.h"
#include "trans/src/HexConvert.h"

namespace {

using trans::BadCastError;
using trans::CQVLMessage;
using trans::CQVLMessageParserException;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const CQVLMessage& m) { return m.rawBytes(); }

CQVLMessage started(uint8_t index = 1) {
    CQVLMessage m;
    m.reset(0);
    m.index = index;
    return m;
}

// Parses `bytes` and returns the message; the caller reads fields.
CQVLMessage parsed(const Bytes& bytes) {
    CQVLMessage m;
    m.parse(bytes.data(), bytes.size());
    return m;
}

// Just the parser's own exception is turned into text; anything else escapes and fails the calling
// test.
std::string parseError(const Bytes& bytes) {
    try {
        parsed(bytes);
    } catch (const CQVLMessageParserException& e) {
        return e.what();
    }
    return "no error";
}

TEST(Message, EmptyFinalizedMessageIsFiveBytes) {
    CQVLMessage m = started(7);
    m.finalize();
    EXPECT_EQ(bytesOf(m), (Bytes{7, 5, 0, 0, 0}));
}

TEST(Message, RequestHeaderBytes) {
    auto h = trans::createRequestHeader(27, 2);
    // The size is 9: five header bytes plus two 16-bit fields. The second argument, 2, travels
    // ahead of the first, 27 (0x1B), and the index is 0. The header comes back already finished,
    // so no finalize call is needed.
    EXPECT_EQ(bytesOf(*h), (Bytes{0x00, 0x09, 0x00, 0x00, 0x00, 0x02, 0x00, 0x1B, 0x00}));
    EXPECT_TRUE(h->isFinished());
}

TEST(Message, FieldEncodings) {
    CQVLMessage m = started(1);
    m.writeBool(true);
    m.writeInt8(-2);
    m.writeInt16(-2);
    m.writeUInt32(0x01020304);
    m.writeInt64(0x1122334455667788LL);
    m.writeFloat(1.0f);
    m.writeString("ab");
    m.writeWString(u"\u00e9");
    m.finalize();
    Bytes expected{1, 0, 0, 0, 0,  // header, size patched below
                   1, 0xFE, 0xFE, 0xFF, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                   0x00, 0x00, 0x80, 0x3F, 2, 0, 'a', 'b', 2, 0, 0xE9, 0x00};
    // Patching one byte is enough because the whole message is 33 bytes; from 256 bytes on, the
    // next size byte would need a value as well.
    expected[1] = static_cast<uint8_t>(expected.size());
    EXPECT_EQ(bytesOf(m), expected);

    CQVLMessage r = parsed(expected);
    EXPECT_TRUE(r.readBool());
    // The byte 0xFE reads as 254 unsigned, and the cast turns it back into -2.
    EXPECT_EQ(static_cast<int8_t>(r.readUInt8()), -2);
    EXPECT_EQ(r.readInt16(), -2);
    EXPECT_EQ(r.readUInt32(), 0x01020304u);
    EXPECT_EQ(r.readInt64(), 0x1122334455667788LL);
    EXPECT_EQ(r.readFloat(), 1.0f);
    EXPECT_EQ(r.readString(), "ab");
    EXPECT_EQ(r.readWString(), u"\u00e9");
}

TEST(Message, WideStringAboveBmpTakesFourBytes) {
    CQVLMessage m = started();
    m.writeWString(u"\U0001F600");
    m.finalize();
    Bytes b = bytesOf(m);
    ASSERT_EQ(b.size(), 5u + 2 + 4);
    // The length field counts bytes, not characters or units: one character above U+FFFF is a
    // surrogate pair, so two units and 4 bytes.
    EXPECT_EQ(b[5], 4);
    EXPECT_EQ(b[6], 0);
    CQVLMessage r = parsed(b);
    EXPECT_EQ(r.readWString(), u"\U0001F600");
}

// Wide texts on the wire, byte by byte: a leading byte-order mark never
// goes out; a 0 unit ends the text; surrogates follow the converter.
TEST(Message, WideStringWireBytes) {
    // Units go out low byte first, so the pair D83D DE00 becomes 3D D8 00 DE. A lone high
    // surrogate is replaced by U+FFFD, while a lone low one is dropped. The surrogate literals are
    // split in two so that the hex escape does not swallow the letter after it, and the text with
    // a 0 unit needs its explicit length to keep the part behind the 0.
    struct Case {
        const char* name;
        std::u16string text;
        Bytes wire;  // length field and units
    } cases[] = {
        {"plain", u"ab", {0x04, 0x00, 0x61, 0x00, 0x62, 0x00}},
        {"leading U+FFFE", u"\uFFFEab", {0x04, 0x00, 0x61, 0x00, 0x62, 0x00}},
        {"leading U+FEFF", u"\uFEFFab", {0x04, 0x00, 0x61, 0x00, 0x62, 0x00}},
        {"mark alone", u"\uFEFF", {0x00, 0x00}},
        {"U+FEFF inside is text", u"a\uFEFF", {0x04, 0x00, 0x61, 0x00, 0xFF, 0xFE}},
        {"mark before a pair", u"\uFFFE\U0001F600", {0x04, 0x00, 0x3D, 0xD8, 0x00, 0xDE}},
        {"lone high surrogate", u"\xD800" u"a", {0x04, 0x00, 0xFD, 0xFF, 0x61, 0x00}},
        {"lone low surrogate", u"a\xDC00" u"b", {0x04, 0x00, 0x61, 0x00, 0x62, 0x00}},
        {"0 unit ends the text", std::u16string(u"a\0b", 3), {0x02, 0x00, 0x61, 0x00}},
    };
    for (const Case& c : cases) {
        CQVLMessage m = started();
        m.writeWString(c.text);
        m.finalize();
        Bytes b = bytesOf(m);
        EXPECT_EQ(Bytes(b.begin() + 5, b.end()), c.wire) << c.name;
    }
}

TEST(Message, StringLengthLimitAndCastError) {
    CQVLMessage m = started();
    m.writeString(std::string(65535, 'x'));
    // 65535 is the largest length a 16-bit field holds; one more byte has to throw instead of
    // wrapping to 0.
    EXPECT_EQ(m.size(), 5u + 2 + 65535);
    try {
        m.writeString(std::string(65536, 'x'));
        FAIL() << "no cast error";
    } catch (const std::bad_cast& e) {
        EXPECT_STREQ(e.what(), "Value 65536 (unsigned int) could not be cast to type unsigned short");
    }
    // The refused string left nothing behind, not even its length field.
    EXPECT_EQ(m.size(), 5u + 2 + 65535);
    // The limit applies to bytes: 32768 units of 2 bytes make 65536, one too many. The text names
    // the source type as int here, but as unsigned int for narrow strings.
    EXPECT_THROW(m.writeWString(std::u16string(32768, u'x')), BadCastError);
    try {
        m.writeWString(std::u16string(32768, u'x'));
        FAIL() << "no cast error";
    } catch (const std::bad_cast& e) {
        EXPECT_STREQ(e.what(), "Value 65536 (int) could not be cast to type unsigned short");
    }
}

TEST(Message, WritersAfterFinalizeAppendNothing) {
    CQVLMessage m = started();
    m.finalize();
    // Writing to a finished message is ignored without an exception, so a caller gets no sign that
    // the field was lost.
    m.writeUInt32(1);
    m.writeString("abc");
    m.writeWString(u"abc");
    m.writeUuid("");
    EXPECT_EQ(m.size(), 5u);
}

TEST(Message, UuidForms) {
    const std::string text = "0123abcd-4567-89ef-0123-456789abcdef";
    // Braces, upper case and missing hyphens are accepted on input, but reading gives back the
    // lower-case form with hyphens.
    for (std::string form : {text, std::string("{0123ABCD-4567-89EF-0123-456789ABCDEF}"),
                             std::string("0123abcd456789ef0123456789abcdef")}) {
        CQVLMessage m = started();
        m.writeUuid(form);
        m.finalize();
        Bytes b = bytesOf(m);
        ASSERT_EQ(b.size(), 21u) << form;
        // The bytes follow the order of the text, 01 then 23; the first group is not stored as a
        // little-endian number.
        EXPECT_EQ(b[5], 0x01);
        EXPECT_EQ(b[6], 0x23);
        CQVLMessage r = parsed(b);
        EXPECT_EQ(r.readUuid(), text);
    }
    CQVLMessage z = started();
    z.writeUuid("");
    z.finalize();
    EXPECT_EQ(parsed(bytesOf(z)).readUuid(), "00000000-0000-0000-0000-000000000000");
    // In turn: a digit outside hex, a missing first hyphen at the usual length of 36, an opening
    // brace without its partner, and a text that is too short.
    for (const char* bad : {"0123abcd-4567-89ef-0123-456789abcdeg", "0123abcd4567-89ef-0123-456789abcdef0",
                            "{0123abcd-4567-89ef-0123-456789abcdef", "x"}) {
        CQVLMessage m = started();
        try {
            m.writeUuid(bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid uuid string");
        }
        EXPECT_EQ(m.size(), 5u);
    }
}

TEST(Message, ParseErrors) {
    // Four bytes cannot hold the header. A declared size of 4 is below the header's own 5, and a
    // declared 9 exceeds the 6 bytes given.
    EXPECT_EQ(parseError({1, 2, 3, 4}), "Reading out of scope");
    EXPECT_EQ(parseError({1, 4, 0, 0, 0}), "Invalid message size");
    EXPECT_EQ(parseError({1, 9, 0, 0, 0, 1}), "Invalid message size");
}

TEST(Message, ParseTakesOnlyTheDeclaredSize) {
    Bytes two{1, 6, 0, 0, 0, 0xAA, 2, 5, 0, 0, 0};
    CQVLMessage first = parsed(two);
    EXPECT_EQ(first.size(), 6u);
    EXPECT_EQ(first.index, 1);
    EXPECT_EQ(first.readUInt8(), 0xAA);
    CQVLMessage second;
    // Advancing by size() finds the next message in the buffer: the first one declares 6 bytes, so
    // the second starts at offset 6.
    second.parse(two.data() + first.size(), two.size() - first.size());
    EXPECT_EQ(second.index, 2);
}

TEST(Message, ReadErrorsLeaveOrAdvanceAsSpecified) {
    CQVLMessage r = parsed({1, 8, 0, 0, 0, 1, 2, 3});
    try {
        r.readUInt32();
        FAIL();
    } catch (const CQVLMessageParserException& e) {
        EXPECT_STREQ(e.what(), "Reading outside scope");
    }
    // The failed four-byte read consumed nothing, so the three payload bytes can still be read
    // from position 5.
    EXPECT_EQ(r.readPosition(), 5u);
    EXPECT_EQ(r.readUInt8(), 1);

    // The length field promises 5 bytes but 2 remain.
    CQVLMessage s = parsed({1, 9, 0, 0, 0, 5, 0, 'a', 'b'});
    try {
        s.readString();
        FAIL();
    } catch (const CQVLMessageParserException& e) {
        EXPECT_STREQ(e.what(), "Reading out of scope");
    }
    // An odd byte count cannot be split into 16-bit units, so it is refused as a size.
    CQVLMessage w = parsed({1, 10, 0, 0, 0, 3, 0, 'a', 0, 'b'});
    try {
        w.readWString();
        FAIL();
    } catch (const CQVLMessageParserException& e) {
        EXPECT_STREQ(e.what(), "Invalid size");
    }
    CQVLMessage e = parsed({1, 7, 0, 0, 0, 0, 0});
    EXPECT_EQ(e.readWString(), u"");
}

TEST(Message, WideStringMarkSelectsByteOrder) {
    // Bytes FF FE announce big-endian units: 00 41 is "A".
    CQVLMessage r = parsed({1, 11, 0, 0, 0, 4, 0, 0xFF, 0xFE, 0x00, 0x41});
    EXPECT_EQ(r.readWString(), u"A");
}

TEST(Message, PeekNeedsMoreThanFourBytes) {
    CQVLMessage m;
    EXPECT_THROW(m.peekSize(), CQVLMessageParserException);
    try {
        m.peekIndex();
        FAIL() << "peekIndex of an empty message";
    } catch (const CQVLMessageParserException& e) {
        EXPECT_STREQ(e.what(), "peekIndex failed");
    }
    CQVLMessage ok = started(3);
    ok.finalize();
    EXPECT_EQ(ok.peekIndex(), 3);
    EXPECT_EQ(ok.peekSize(), 5u);
}

TEST(Message, SetRawIsNotFinished) {
    CQVLMessage m;
    const uint8_t data[] = {9, 8};
    m.setRaw(data, 2, 4);
    EXPECT_FALSE(m.isFinished());
    // The header is filled in, with index 4 and size 5 + 2 = 7, even though the message does not
    // count as finished.
    EXPECT_EQ(bytesOf(m), (Bytes{4, 7, 0, 0, 0, 9, 8}));
}

TEST(Hex, Conversions) {
    const uint8_t b[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(trans::bytesToHex(b, 3), "00ab7f");
    EXPECT_EQ(trans::bytesToHex(b, 0), "");
    EXPECT_EQ(trans::hexToBytes("0aFF"), (Bytes{0x0A, 0xFF}));
    EXPECT_EQ(trans::parseHexInteger("ffffffff"), 4294967295u);
    EXPECT_EQ(trans::parseHexInteger("00000001"), 1u);
    EXPECT_EQ(trans::parseHexInteger(""), 0u);
    EXPECT_EQ(trans::hexDigitChar(11), 'b');
    EXPECT_EQ(trans::byteToHex(0x5C), "5c");
    // The integer parser stops at 32 bits: ffffffff is the largest value accepted here, and the
    // nine digits of 100000000 overflow.
    struct Case {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[] { trans::hexToBytes("abc"); }, "Hexadecimal data length is not dividable by two"},
        {[] { trans::hexToBytes("0g"); }, "Unexpected character when parsing hexadecimal data"},
        {[] { trans::parseHexInteger("100000000"); }, "Integer overflow"},
        {[] { trans::parseHexInteger("12x"); }, "Unexpected character when parsing hexadecimal data"},
        {[] { trans::hexDigitChar(16); }, "Unexpected number when parsing binary data"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

}  // namespace
