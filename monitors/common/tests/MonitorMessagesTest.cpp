/*
 * Checks the byte layout of the messages a monitor exchanges with the service and the tray, and of
 * the packed job record. Requests are built from a filled structure and then compared with a
 * literal byte list, or read back field by field with ByteStreamReader in wire order, so a field
 * that moves, grows or vanishes shifts every later read. Replies go the other way: tables of raw
 * bytes, many of them cut short or malformed, are fed to the parsers together with the result each
 * must give. The tests share no state and need no pipe or file.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/src/stream/ByteStream.h"
#include "monitors/common/JobRecordPacking.h"
#include "monitors/common/MonitorMessages.h"

using namespace quorvel::monitors;

namespace {

// Takes ints so that a list can mix numbers and character literals; each value is cut to its low
// eight bits.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(uint8_t(b));
    return out;
}

}  // namespace

TEST(MonitorMessagesTest, EmptyPreSpoolCheckIsExactly62Bytes) {
    const auto m = buildPreSpoolCheckRequest(PreSpoolCheckRequest{});
    // An empty wide text still takes six bytes: a length of 2, counted in bytes with the
    // terminator, then the two-byte NUL.
    const auto emptyWide = bytes({2, 0, 0, 0, 0, 0});
    std::vector<uint8_t> expected = bytes({17, 0, 0, 0, 1, 0, 0, 0});
    // The sum is 8 bytes of head, 6 * 6 of empty wide texts, 12 of zero numbers and 6 of tail,
    // which makes 62.
    for (int i = 0; i < 6; ++i) expected.insert(expected.end(), emptyWide.begin(), emptyWide.end());
    for (int i = 0; i < 12; ++i) expected.push_back(0);
    // The tail is an empty narrow text (length 1, then its NUL) followed by one zero byte.
    const auto tail = bytes({1, 0, 0, 0, 0, 0});
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(m.size(), 62u);
    EXPECT_EQ(m, expected);
}

TEST(MonitorMessagesTest, PreSpoolCheckFieldsInOrder) {
    PreSpoolCheckRequest r;
    r.printer = u"Office";
    r.jobUser = u"alice";
    r.tokenUser = u"CORP";
    r.document = u"report.pdf";
    r.machine = u"\\\\WS1";
    r.notifyName = u"alice";
    r.sessionId = 7;
    r.logonIdLow = 0x11223344;
    r.logonIdHigh = 0x55;
    const auto m = buildPreSpoolCheckRequest(r);
    // The terminators are in the 62 already, so each character adds just two bytes: 35 characters
    // make 62 + 70 = 132.
    EXPECT_EQ(m.size(), 62u + 2 * (6 + 5 + 4 + 10 + 5 + 5));
    ByteStreamReader in(m.data(), m.size());
    EXPECT_EQ(in.readU32(), 17u);
    EXPECT_EQ(in.readU32(), 1u);
    EXPECT_EQ(in.readWideText(), u"Office");
    EXPECT_EQ(in.readWideText(), u"alice");
    EXPECT_EQ(in.readWideText(), u"CORP");
    EXPECT_EQ(in.readWideText(), u"report.pdf");
    EXPECT_EQ(in.readWideText(), u"\\\\WS1");
    EXPECT_EQ(in.readWideText(), u"alice");
    EXPECT_EQ(in.readU32(), 7u);
    EXPECT_EQ(in.readU32(), 0x11223344u);
    EXPECT_EQ(in.readU32(), 0x55u);
    EXPECT_EQ(in.readText(), "");
    EXPECT_EQ(in.readU8(), 0);
    EXPECT_TRUE(in.atEnd());
}

TEST(MonitorMessagesTest, PreSpoolCheckReplies) {
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        std::string text;
        uint32_t code;
        bool whole = true;  // else the short reply's code 3 stands in
    };
    // A reply is a 32-bit n, n bytes of text, then a 32-bit code at 4 + n. With n = 4 the code
    // stands at 8; with n = 2 and eight bytes in all it would need bytes 6 to 9, so the reply is
    // not whole. The huge n guards the bounds check: 4 + 0xFFFFFFFF wraps to 3 in 32 bits and
    // would seem to fit.
    std::vector<Case> cases = {
        {"empty", {}, "", 3, false},
        {"four bytes", bytes({1, 0, 0, 0}), "", 3, false},
        {"n = 1, empty text, code at 5", bytes({1, 0, 0, 0, 0, 2, 0, 0, 0}), "", 2},
        {"uuid and code", bytes({4, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 0}), "abc", 0},
        {"code -1", bytes({2, 0, 0, 0, 'x', 0, 0xFF, 0xFF, 0xFF, 0xFF}), "x", kPreCheckUnreachable},
        {"text runs past the end", bytes({200, 0, 0, 0, 'a', 0, 0, 0, 0}), "", 3, false},
        {"code cut short", bytes({2, 0, 0, 0, 'a', 0, 6, 0}), "", 3, false},
        {"huge n", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a', 0, 0, 0, 0}), "", 3, false},
        {"text without NUL inside n", bytes({2, 0, 0, 0, 'a', 'b', 6, 0, 0, 0}), "ab", 6},
    };
    for (const auto& c : cases) {
        const auto r = parsePreSpoolCheckReply(c.reply.data(), c.reply.size());
        EXPECT_EQ(r.jobUuid, c.text) << c.what;
        EXPECT_EQ(r.code, c.code) << c.what;
        EXPECT_EQ(r.whole, c.whole) << c.what;
    }
}

TEST(MonitorMessagesTest, ReplyBeyondTheReadBufferIsCut) {
    // n = 4093 puts the code at 4097, past the 4096 bytes the monitor reads.
    std::vector<uint8_t> reply(4104, 'a');
    // The code would end at 4101, inside the 4104 bytes given, so it is the 4096 limit and not the
    // length of the reply that makes this one short.
    const uint32_t n = 4093;
    std::memcpy(reply.data(), &n, 4);
    EXPECT_EQ(parsePreSpoolCheckReply(reply.data(), reply.size()).code, 3u);
    EXPECT_FALSE(parsePreSpoolCheckReply(reply.data(), reply.size()).whole);
}

TEST(MonitorMessagesTest, SpoolDoneTypeOneSize) {
    SpoolDoneMessage m;
    m.jobId = 12;
    m.spoolFile = u"C:\\spool\\QuoA1.tmp";
    m.packedJobInfo = {9, 9, 9};
    const auto b = buildSpoolDoneMessage(m);
    // The 49 bytes are type 4, job id 4, "a" 6, empty wide text 6, three numbers 12, empty text 5,
    // wide terminator and length 6, one byte, empty text 5. The 18 characters of the path and the
    // 3 bytes of job info bring it to 88.
    EXPECT_EQ(b.size(), 49u + 2 * m.spoolFile.size() + 3);
    ByteStreamReader in(b.data(), b.size());
    EXPECT_EQ(in.readU32(), 1u);
    EXPECT_EQ(in.readU32(), 12u);
    EXPECT_EQ(in.readText(), "a");
    EXPECT_EQ(in.readWideText(), u"");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(in.readU32(), 0u);
    EXPECT_EQ(in.readText(), "");
    EXPECT_EQ(in.readWideText(), m.spoolFile);
    EXPECT_EQ(in.readU8(), 0);
    EXPECT_EQ(in.readText(), "");
    // The packed job info closes the message with no length before it; its reader takes whatever
    // remains.
    EXPECT_EQ(in.remaining(), 3u);
}

TEST(MonitorMessagesTest, SpoolDoneAfterCheckCarriesTheReplyText) {
    SpoolDoneMessage m;
    m.afterCheck = true;
    m.preCheckText = "6f1c2a4e-uuid";
    m.preCheckCode = 2;
    m.jobId = 3;
    m.userDomain = u"CORP";
    m.sessionId = 4;
    m.logonIdLow = 5;
    m.logonIdHigh = 6;
    m.spoolFile = u"/x";
    m.thinClientAddress = "10.1.2.3";
    const auto b = buildSpoolDoneMessage(m);
    // The form sent after a check has 13 more fixed bytes: the leading 18, the length of the reply
    // text, that text's NUL and the code, 4 + 4 + 1 + 4. Here the total is 49 + 13 + 13 + 12 + 8 =
    // 95.
    EXPECT_EQ(b.size(), 49u + 13 + m.preCheckText.size() + 2 * (4 + 2) + 8);
    ByteStreamReader in(b.data(), b.size());
    EXPECT_EQ(in.readU32(), 18u);
    EXPECT_EQ(in.readU32(), 1u);
    // Length and bytes are read raw, since readText() would not show that the NUL is counted in n
    // and sent.
    const uint32_t n = in.readU32();
    EXPECT_EQ(n, m.preCheckText.size() + 1);
    std::string text(n, '\0');
    in.readBytes(text.data(), n);
    EXPECT_EQ(text, m.preCheckText + '\0');
    EXPECT_EQ(in.readU32(), 2u);
    EXPECT_EQ(in.readU32(), 3u);
    EXPECT_EQ(in.readText(), "a");
    EXPECT_EQ(in.readWideText(), u"CORP");
    EXPECT_EQ(in.readU32(), 4u);
    EXPECT_EQ(in.readU32(), 5u);
    EXPECT_EQ(in.readU32(), 6u);
    EXPECT_EQ(in.readText(), "");
    EXPECT_EQ(in.readWideText(), u"/x");
    EXPECT_EQ(in.readU8(), 0);
    EXPECT_EQ(in.readText(), "10.1.2.3");
    EXPECT_TRUE(in.atEnd());
}

TEST(MonitorMessagesTest, TrayAddressReplies) {
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        bool ok;
        std::u16string address;
    };
    // After the type byte comes a length in bytes, then UTF-16 text. In "no NUL" 8 bytes are
    // announced and 5 are there: two whole units give "ab" and the odd last byte is dropped.
    std::vector<Case> cases = {
        {"nothing", {}, false, u""},
        {"empty address", bytes({18, 2, 0, 0, 0, 0, 0}), true, u""},
        {"address", bytes({18, 8, 0, 0, 0, '1', 0, '.', 0, '2', 0, 0, 0}), true, u"1.2"},
        {"no NUL", bytes({18, 8, 0, 0, 0, 'a', 0, 'b', 0, 'c'}), true, u"ab"},
        {"type byte only", bytes({18}), true, u""},
    };
    for (const auto& c : cases) {
        uint32_t value = 0;
        // Starts non-empty so that the "nothing" case proves the text is cleared on failure too.
        std::u16string text = u"old";
        EXPECT_EQ(parseTrayAddressReply(c.reply.data(), c.reply.size(), value, text), c.ok) << c.what;
        EXPECT_EQ(text, c.address) << c.what;
        if (c.ok) {
            EXPECT_EQ(value, 18u) << c.what;
        }
    }
}

TEST(MonitorMessagesTest, TrayPipeNameEndsWithTheSession) {
    // The session number follows the prefix in decimal with no separator; session 12 ends in "12",
    // not in a hexadecimal "C".
    EXPECT_EQ(trayPipeName(12), u"\\\\.\\pipe\\QuorvelClient261D4222-F4E9-11DC-9693-001A928B64FF12");
    EXPECT_EQ(trayPipeName(0), std::u16string(kTrayPipePrefix) + u"0");
}

TEST(MonitorMessagesTest, PackedJobRecordLayout) {
    namespace sp = platform::spooler;
    sp::PrinterInfo p;
    sp::JobInfo j;
    // Every text null: the fixed part alone.
    EXPECT_EQ(packJobRecord(p, j).size(), 390u);
    p.pPrinterName = u"Office";
    p.Attributes = 0x40;
    sp::DevMode d;
    d.dmCopies = 3;
    d.setDeviceName(u"Office");
    p.pDevMode = d;
    j.JobId = 77;
    j.TotalPages = 5;
    j.pDocument = u"doc";
    const auto b = packJobRecord(p, j);
    // A null text is a bare zero length, part of the 390. "Office" adds 7 * 2 = 14 bytes and "doc"
    // 4 * 2 = 8, terminators included. The DevMode adds nothing, so its place is filled even when
    // none is set.
    ASSERT_EQ(b.size(), 390u + 14 + 8);
    ByteStreamReader in(b.data(), b.size());
    EXPECT_EQ(in.readU32(), 0u);  // pServerName null
    EXPECT_EQ(in.readWideText(), u"Office");
    for (int i = 0; i < 9; ++i) EXPECT_EQ(in.readU32(), 0u);
    EXPECT_EQ(in.readU32(), 0x40u);
    for (int i = 0; i < 7; ++i) in.readU32();
    EXPECT_EQ(in.readU16(), 0x0401);
    in.readU16();
    EXPECT_EQ(in.readU16(), 220);
    in.readU16();
    in.readU32();
    for (int i = 0; i < 13; ++i) in.readU32();
    for (int i = 0; i < 5; ++i) in.readU16();
    EXPECT_EQ(in.readU16(), 3);  // dmCopies
    for (int i = 0; i < 7; ++i) in.readU16();
    // The device name has a fixed width of 32 units and no length before it, so the 31 units after
    // the 'O' must be skipped whatever the name's length.
    EXPECT_EQ(in.readU16(), u'O');
    for (int i = 0; i < 31; ++i) in.readU16();
    for (int i = 0; i < 32; ++i) in.readU16();
    EXPECT_EQ(in.readU32(), 77u);
    for (int i = 0; i < 5; ++i) in.readU32();
    EXPECT_EQ(in.readU32(), 5u);
    for (int i = 0; i < 3; ++i) in.readU32();
    for (int i = 0; i < 8; ++i) in.readU16();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(in.readU32(), 0u);
    EXPECT_EQ(in.readWideText(), u"doc");
    for (int i = 0; i < 6; ++i) EXPECT_EQ(in.readU32(), 0u);
    EXPECT_TRUE(in.atEnd());
}
