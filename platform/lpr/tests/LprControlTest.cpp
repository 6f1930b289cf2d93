// The control file and subcommands of the LPR senders: fields cut in octets
// as RFC 1179 counts them, control characters never reach a line of their
// own, and the two senders' differences are options.
#include "platform/lpr/LprControl.h"

#include <gtest/gtest.h>

namespace {

namespace lpr = platform::lpr;

// Repeats a whole string, as a multi-byte character needs; std::string's count constructor repeats
// a single char.
std::string times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(LprControl, FieldsKeepWholePrintableCharactersWithinTheirOctets) {
    // The cuts follow from whole characters: 31 octets hold 15 of two octets (30) or 7 of four
    // (28), while 99 hold exactly 33 of three. The literals are split after an escape such as \x7f
    // because a hex escape would take in the d that follows.
    const struct {
        const char* name;
        std::string text;
        size_t max;
        std::string expected;
    } cases[] = {
        {"control characters dropped", "a\tb\nc\x7f" "d", 99, "abcd"},
        {"C1 controls and stray bytes dropped", "x\xc2\x9fy\xff", 99, "xy"},
        {"C1 NEL dropped", "us\xc2\x85" "er", 31, "user"},
        {"ASCII cut", std::string(40, 'u'), 31, std::string(31, 'u')},
        {"two-byte characters cut at 31 octets", times("\xc3\xa9", 40), 31, times("\xc3\xa9", 15)},
        {"three-byte characters cut at 99 octets", times("\xe2\x82\xac", 150), 99, times("\xe2\x82\xac", 33)},
        {"four-byte characters never cut in two", times("\xf0\x9f\x96\xa8", 40), 31, times("\xf0\x9f\x96\xa8", 7)},
        {"a character that would not fit ends the field", "abc\xc3\xa9z", 4, "abc"},
        {"dropped characters do not count", std::string(50, '\n') + "ab", 1, "a"},
        {"a truncated character at the end is dropped", "ab\xe2\x82", 99, "ab"},
    };
    for (const auto& c : cases) {
        // Names the failing row, since EXPECT_EQ lets the remaining rows run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lpr::controlField(c.text, c.max), c.expected);
    }
}

TEST(LprControl, TheControlFileAndItsSubcommands) {
    const auto c = lpr::controlFile(7, "PC1", "alice", "doc");
    EXPECT_EQ(c.text, "HPC1\nPalice\nJdoc\nldfA007PC1\nUdfA007PC1\nNdoc\n");
    EXPECT_EQ(c.dataFile, "dfA007PC1");
    EXPECT_EQ(c.controlFile, "cfA007PC1");
    // 44 is the sum of the six lines with their newlines: 5 + 7 + 5 + 11 + 11 + 5.
    EXPECT_EQ(lpr::controlFileCommand(c), "\x02" "44 cfA007PC1\n");
    EXPECT_EQ(lpr::dataFileCommand(c, 209715200), "\x03" "209715200 dfA007PC1\n");

    // Job numbers have three digits; names cannot start a line.
    EXPECT_EQ(lpr::controlFile(1234, "host", "us\xc2\x85" "er", "x\rN\xc2\x85" "evil").text,
              "Hhost\nPuser\nJxNevil\nldfA234host\nUdfA234host\nNxNevil\n");
    EXPECT_EQ(lpr::controlFile(-1, "h", "u", "j").dataFile, "dfA999h");
    // This number does not fit a 32-bit int, so the modulo has to come before the cast.
    EXPECT_EQ(lpr::controlFile(4000000123LL, "h", "u", "j").dataFile, "dfA123h");
    // A host with nothing printable is "localhost".
    EXPECT_EQ(lpr::controlFile(1, "\n\t", "u", "j").controlFile, "cfA001localhost");
}

TEST(LprControl, EmptyNamesAsEachSenderWantsThem) {
    // The default options keep the P, J and N lines even with nothing after the letter.
    EXPECT_EQ(lpr::controlFile(1, "h", "", "").text, "Hh\nP\nJ\nldfA001h\nUdfA001h\nN\n");
    const lpr::ControlOptions monitor{"nobody", false};
    EXPECT_EQ(lpr::controlFile(1, "h", "", "", monitor).text, "Hh\nPnobody\nldfA001h\nUdfA001h\n");
    // With both names given these options change nothing: they act on empty names alone.
    EXPECT_EQ(lpr::controlFile(1, "h", "u", "j", monitor).text, "Hh\nPu\nJj\nldfA001h\nUdfA001h\nNj\n");
}

TEST(LprControl, AQueueNameThatWouldBreakTheCommandIsRefused) {
    EXPECT_EQ(lpr::receiveJobCommand("raw"), std::optional<std::string>("\x02raw\n"));
    EXPECT_EQ(lpr::receiveJobCommand(""), std::optional<std::string>("\x02\n"));
    // The name of 510 octets makes a line of 512, one over the limit. The sizes 4, 3, 2 and 510
    // tell the cases apart in a failure message.
    for (const std::string& bad : {std::string("lp\nx"), std::string("lp\x01"), std::string("a\x7f"),
                                  std::string(510, 'q')})
        EXPECT_FALSE(lpr::receiveJobCommand(bad).has_value()) << bad.size();
    // 509 octets plus the command octet and the newline come to exactly 511, the longest line
    // allowed.
    EXPECT_TRUE(lpr::receiveJobCommand(std::string(509, 'q')).has_value());
}

}  // namespace
