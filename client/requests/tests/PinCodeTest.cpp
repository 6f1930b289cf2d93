/*
 * Checks how a PIN is entered twice and how it is sent. PinCodeModel takes both entries together
 * and works out from the length rule whether the second field is locked, which hint to show, where
 * the focus goes and whether OK is on. sendPinCode is tested apart from the model, against a fake
 * print server that records the fields it receives.
 */
#include <gtest/gtest.h>

#include "client/requests/PinCode.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"

using namespace quorvel::tray;

namespace {

PinCodeRequest rule(uint32_t min, uint32_t max, bool digits = false) {
    PinCodeRequest r;
    r.minLength = min;
    r.maxLength = max;
    r.numericOnly = digits;
    r.reference = "job-1";
    // Wider than one byte, which lets the sending test see how much of the style goes out.
    r.style = 0x1FF;
    return r;
}

}  // namespace

TEST(PinCodeModel, EntryStates) {
    struct Step {
        const char16_t* first;
        const char16_t* second;
        bool locked;
        bool ok;
        const char16_t* hint;
        bool focusSecond;
    };
    PinCodeModel m(rule(4, 6));
    EXPECT_EQ(m.hint(), u"Enter at least 4 characters");
    // The steps run on one model, and each replaces both entries. The focus moves when the first
    // entry reaches the maximum of 6 with the second still empty; once the second has text it
    // stays. In the last step the second field is locked again although it has text.
    const Step steps[] = {
        {u"123", u"", true, false, u"Enter at least 4 characters", false},
        {u"1234", u"", false, false, u"Enter again to verify", false},
        {u"123456", u"", false, false, u"Enter again to verify", true},
        {u"123456", u"123457", false, false, u"Entries do not match!", false},
        {u"123456", u"123456", false, true, u"", false},
        {u"123456", u"1234567", false, false, u"Entries do not match!", false},
        {u"12", u"123456", true, false, u"Enter at least 4 characters", false},
    };
    for (const Step& s : steps) {
        m.setEntries(s.first, s.second);
        EXPECT_EQ(m.secondLocked(), s.locked) << (m.first().size());
        EXPECT_EQ(m.okEnabled(), s.ok) << m.first().size();
        EXPECT_EQ(m.hint(), s.hint) << m.first().size();
        EXPECT_EQ(m.focusSecond(), s.focusSecond) << m.first().size();
    }
}

TEST(PinCodeModel, LimitsAndDigits) {
    // A minimum of 0 is enforced as 1, while the hint still shows the 0 it was given. A maximum of
    // 0 must not make an empty first entry count as full and move the focus.
    PinCodeModel zero(rule(0, 0));
    EXPECT_EQ(zero.minimum(), 1u);
    EXPECT_EQ(zero.hint(), u"Enter at least 0 characters");
    zero.setEntries(u"", u"");
    EXPECT_FALSE(zero.focusSecond());
    zero.setEntries(u"x", u"x");
    EXPECT_TRUE(zero.okEnabled());

    // The largest 32-bit minimum has to stay unsigned and unclamped, so eight characters are still
    // too few.
    PinCodeModel huge(rule(0xFFFFFFFFu, 0));
    EXPECT_EQ(huge.hint(), u"Enter at least 4294967295 characters");
    huge.setEntries(u"12345678", u"12345678");
    EXPECT_TRUE(huge.secondLocked());
    EXPECT_FALSE(huge.okEnabled());

    PinCodeModel digits(rule(2, 0, true));
    // Characters other than digits are dropped from both entries. "123" is kept whole, so a
    // maximum of 0 sets no limit.
    digits.setEntries(u"1a2b3a", u"1x");
    EXPECT_EQ(digits.first(), u"123");
    EXPECT_EQ(digits.second(), u"1");
}

TEST(PinCode, SendsThePinOrAnEmptyOneEncrypted) {
    quorvel::testing::TempRoot root;
    quorvel::testing::FakePrintServer server;
    ASSERT_TRUE(server.start());
    PinCodeSender sender{"127.0.0.1", server.port(), [] { return std::string("tok"); }, u"anna", u"CORP"};
    EXPECT_TRUE(sendPinCode(sender, rule(4, 8), u"4321"));
    // The empty PIN is sent although the rule asks for at least 4 characters: the length is the
    // model's concern, not the sender's.
    EXPECT_TRUE(sendPinCode(sender, rule(4, 8), u""));
    ASSERT_TRUE(server.waitForRequests(4, std::chrono::seconds(20)));
    std::vector<quorvel::testing::RecordedRequest> pins;
    // Two sends are awaited as four requests, so the record holds other commands beside 61 and has
    // to be filtered.
    for (auto& r : server.requests())
        if (r.command == 61) pins.push_back(r);
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(pins[0].text("pin"), "4321");
    EXPECT_EQ(pins[0].text("reference"), "job-1");
    EXPECT_EQ(pins[0].text("userName"), "anna");
    EXPECT_EQ(pins[0].text("domain"), "CORP");
    EXPECT_EQ(pins[0].number("status"), -1);  // low byte of 0x1FF, signed
    EXPECT_EQ(pins[1].text("pin"), "");

    server.stop();
    EXPECT_FALSE(sendPinCode(sender, rule(4, 8), u"1"));
}
