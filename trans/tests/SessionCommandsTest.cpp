/*
 * Runs the client side of the session, credential and billing commands against a fake print server
 * on the loopback interface. A test uses script() to set what the server will answer, sends a
 * command through client(), then checks the result code, the outputs and, through request(n), the
 * fields the server recorded. Requests are counted from 1 within a test, so the order of the calls
 * fixes the numbers used. Script changes add up: a later script() call keeps what an earlier one
 * set. The failure codes differ between commands, which is why lost replies and unreachable ports
 * are tried separately.
 */
#include <gtest/gtest.h>

#include "trans/src/RsaCrypt.h"
#include "trans/tests/FakeServerFixture.h"
#include "trans/tests/LoopbackPair.h"

namespace {

using namespace transtest;
using quorvel::testing::FakePrintServer;
using quorvel::testing::FakeServerScript;
using quorvel::testing::ReplyFault;
using trans::CQVLCommClass;

int createSessionVersion(CQVLCommClass& c, int version, std::string& token) {
    // The non-ASCII letter makes the conversion to UTF-8 visible: the server must record it as the
    // two bytes C3 B6.
    const std::u16string user = u"j\u00f6rg", domain = u"CORP", locale = u"de-DE", setting = u"auto";
    switch (version) {
        case 1:
            return c.createSessionV1(user, domain, locale, setting, "de", 3, 10, 20, "2024-01-01", 1, 1920, 1080,
                                     "9.1", "uid-1", token);
        case 2:
            return c.createSession(user, domain, locale, setting, "de", 3, 10, 20, "2024-01-01", 1, 1920, 1080,
                                   "9.1", "uid-1", token);
        default:
            return c.createSessionV3(user, domain, locale, setting, "de", 3, 10, 20, "2024-01-01", 1, 1920, 1080,
                                     "9.1", "uid-1", "127.0.0.1", token);
    }
}

using Session = FakeServerTest;

TEST_F(Session, CreateInEveryVersion) {
    script([](FakeServerScript& s) { s.sessionToken = "tok-42"; });
    for (int version : {1, 2, 3}) {
        CQVLCommClass c = client();
        std::string token = "old";
        ASSERT_EQ(createSessionVersion(c, version, token), 0) << version;
        EXPECT_EQ(token, "tok-42");
        // One request is sent per round, so the version doubles as the request number: version 3
        // is the third request.
        auto r = request(static_cast<size_t>(version));
        EXPECT_EQ(r.command, 27);
        EXPECT_EQ(r.version, version);
        EXPECT_EQ(r.text("userName"), "j\xC3\xB6rg");
        EXPECT_EQ(r.text("localeSetting"), "auto");
        EXPECT_EQ(r.number("sessionId"), 3);
        EXPECT_EQ(r.number("logonIdHigh"), 20);
        EXPECT_EQ(r.text("lastBootTime"), "2024-01-01");
        EXPECT_EQ(r.number("displayHeight"), 1080);
        // Argument 5 travels after the display size.
        EXPECT_EQ(r.text("localeNameNarrow"), "de");
        EXPECT_EQ(r.text("clientVersion"), "9.1");
        EXPECT_EQ(r.text("clientUniqueId"), version >= 2 ? "uid-1" : "");
        // Versions 1 and 2 take no address argument, yet the server records the loopback address
        // for them as well.
        EXPECT_EQ(r.text("clientAddress"), "127.0.0.1");
    }
}

TEST_F(Session, TokenOnFailures) {
    std::string token = "old";
    {
        CQVLCommClass unreachable("127.0.0.1", freeLoopbackPort());
        EXPECT_EQ(createSessionVersion(unreachable, 2, token), 2);
        EXPECT_EQ(token, "");  // emptied when no connection was made
    }
    script([](FakeServerScript& s) { s.faults[27] = ReplyFault::close; });
    // The token is reset because the first failure emptied it. This time the connection is made
    // and the reply is lost, and then the old token is left in place.
    token = "old";
    CQVLCommClass c = client();
    EXPECT_EQ(createSessionVersion(c, 2, token), 2);
    EXPECT_EQ(token, "old");
}

TEST_F(Session, Command64Results) {
    struct Case {
        uint8_t valid;
        ReplyFault fault;
        int expected;
    };
    // Each non-zero byte counts as valid, 0xFF as well as 1. A zero byte, a lost reply and a reply
    // under the wrong message index all give 1, so the caller cannot tell them apart; 2 is left
    // for a connection that was never made.
    const Case cases[] = {{1, ReplyFault::none, 0},
                          {0xFF, ReplyFault::none, 0},
                          {0, ReplyFault::none, 1},
                          {1, ReplyFault::close, 1},
                          {1, ReplyFault::wrongIndex, 1}};
    for (const Case& k : cases) {
        script([&](FakeServerScript& s) {
            // Both settings are written in each round, since a fault from the previous case would
            // otherwise stay in force.
            s.sessionValid = k.valid;
            s.faults[64] = k.fault;
        });
        CQVLCommClass c = client();
        EXPECT_EQ(c.sendCommand64("tok"), k.expected) << int(k.valid) << " " << int(k.fault);
    }
    EXPECT_EQ(request(1).text("token"), "tok");
    CQVLCommClass unreachable("127.0.0.1", freeLoopbackPort());
    EXPECT_EQ(unreachable.sendCommand64("tok"), 2);
}

ClientRequestAction action(uint16_t kind, const std::string& reference) {
    ClientRequestAction a;
    a.kind = kind;
    a.reference = reference;
    a.caption = u"Caption";
    a.text = u"Text";
    a.parameter = "HTTP/server";
    a.style = 0x40;
    a.answerWanted = true;
    a.errorCode = 5;
    a.textParameters.id = -2;
    // With id -2 the name itself serves as the template, and %1% stands for the first value. The
    // client therefore receives "Hello world" as the text, not the "Text" assigned above.
    a.textParameters.name = u"Hello %1%";
    a.textParameters.addValue(std::u16string(u"world"));
    return a;
}

TEST_F(Session, Command30ActionLists) {
    script([](FakeServerScript& s) { s.actions = {action(0, "r0"), action(5, "r1"), action(6, "r2")}; });
    CQVLCommClass c = client();
    int result = -1;
    auto actions = c.sendCommand30("tok", result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[1].kind, 5);
    EXPECT_EQ(actions[1].reference, "r1");
    EXPECT_EQ(actions[2].parameter, "HTTP/server");
    EXPECT_EQ(actions[2].style, 0x40u);
    EXPECT_TRUE(actions[2].answerWanted);
    EXPECT_EQ(actions[2].errorCode, 5u);
    EXPECT_EQ(actions[0].text, u"Hello world");  // the rendered text
    EXPECT_EQ(actions[0].textParameters.name, u"Hello %1%");
    EXPECT_EQ(request().version, 2);

    // Announced three, delivered two.
    script([](FakeServerScript& s) { s.rowLimit[30] = 2; });
    // The three actions set earlier are still in the script. The result is 2, but the two that
    // arrived are returned, so a caller must look at the result before treating the list as
    // complete.
    actions = c.sendCommand30("tok", result);
    EXPECT_EQ(result, 2);
    EXPECT_EQ(actions.size(), 2u);

    script([](FakeServerScript& s) { s.actions.clear(); });
    actions = c.sendCommand30("tok", result);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(actions.empty());

    CQVLCommClass unreachable("127.0.0.1", freeLoopbackPort());
    actions = unreachable.sendCommand30("tok", result);
    EXPECT_EQ(result, 2);
    EXPECT_TRUE(actions.empty());
}

TEST_F(Session, OneWayCommands31And29) {
    CQVLCommClass c = client();
    EXPECT_EQ(c.sendClientCommand("tok", "LOGOUT", 0), 0);
    auto r = request(1);
    EXPECT_EQ(r.command, 31);
    EXPECT_EQ(r.number("value"), 0);
    EXPECT_EQ(r.text("commandText"), "LOGOUT");
    EXPECT_EQ(r.text("token"), "tok");
    EXPECT_EQ(r.text("address"), "127.0.0.1");
    EXPECT_EQ(c.sendClientCommand("tok", "ref-7", -3), 0);
    EXPECT_EQ(request(2).number("value"), -3);
    EXPECT_EQ(c.sendCommand29(0xFFFFFFFFu, "text"), 0);
    // The value keeps its unsigned meaning: 0xFFFFFFFF is recorded as 4294967295, not as -1.
    // Command 31 above carries a signed value, so its -3 stays -3.
    EXPECT_EQ(request(3).number("value"), 0xFFFFFFFFll);
    EXPECT_EQ(request(3).text("text"), "text");
}

TEST_F(Session, Command31PayloadIsValueTextToken) {
    // The bytes the server reads: i32 0, "LOGOUT", then the token.
    std::vector<uint8_t> payload;
    // This handler takes the place of the scripted answer for command 31, so it has to end the
    // request itself.
    server.setHandler(31, [&](CQVLCommClass& c, quorvel::testing::RecordedRequest&) {
        auto m = c.sessionConnection->getMessageIX(1);
        // The first five bytes of the message come before its first field and are cut off, which
        // leaves the fields alone for the comparison.
        payload.assign(m->rawBytes().begin() + 5, m->rawBytes().end());
        c.endPrintRequest();
    });
    CQVLCommClass c = client();
    ASSERT_EQ(c.sendClientCommand("t", "LOGOUT", 0), 0);
    // payload is filled by the server's handler and not by the client call, so the request is
    // fetched before payload is compared.
    request();
    // Four bytes for the value 0, then each text behind a two-byte length, low byte first: 6, 0
    // before LOGOUT and 1, 0 before t. That makes 4 + 8 + 3 = 15 bytes.
    EXPECT_EQ(payload, (std::vector<uint8_t>{0, 0, 0, 0, 6, 0, 'L', 'O', 'G', 'O', 'U', 'T', 1, 0, 't'}));
}

TEST_F(Session, Command57AndCommand42) {
    CQVLCommClass c = client();
    bool answer = false;
    EXPECT_EQ(c.sendCommand57("tok", answer), 0);
    EXPECT_TRUE(answer);
    script([](FakeServerScript& s) { s.logoutAnswer = 0; });
    // Preset to the opposite, so that the false below must have been written by the call. The
    // result stays 0: it reports the exchange, while the answer reports what the server said.
    answer = true;
    EXPECT_EQ(c.sendCommand57("tok", answer), 0);
    EXPECT_FALSE(answer);

    std::string first, second;
    EXPECT_EQ(c.sendCommand42(first, second), 0);
    EXPECT_EQ(first, "first");
    EXPECT_EQ(second, "second");
    script([](FakeServerScript& s) { s.faults[42] = ReplyFault::close; });
    EXPECT_EQ(c.sendCommand42(first, second), 2);

    CQVLCommClass unreachable("127.0.0.1", freeLoopbackPort());
    // Command 42 gives 1 without a connection and 2 for a lost reply. Command 57 gives 2 without a
    // connection and also sets its answer to false.
    EXPECT_EQ(unreachable.sendCommand42(first, second), 1);
    answer = true;
    EXPECT_EQ(unreachable.sendCommand57("tok", answer), 2);
    EXPECT_FALSE(answer);
}

TEST(SessionNoServer, FailuresOfTheOtherRequests) {
    CQVLCommClass c("127.0.0.1", freeLoopbackPort());
    // The preset values show which outputs a failed call leaves alone: text, code and the key come
    // through unchanged.
    std::u16string text = u"kept";
    int code = 7;
    uint8_t answer = 7;
    EXPECT_EQ(c.sendCommand29(1, "text"), 2);
    EXPECT_EQ(c.sendClientCommand("tok", "LOGOUT", 0), 2);
    EXPECT_EQ(c.sendPlainTextAuthentication(0, "tok", u"u", u"d", u"p", FakePrintServer::publicKey(), text, code), 2);
    EXPECT_EQ(c.sendPinCode("tok", "ref", u"u", u"d", u"1", FakePrintServer::publicKey(), 0, answer, text), 2);
    std::string key = "kept";
    EXPECT_EQ(c.sendCommand58(key), 2);
    EXPECT_EQ(key, "kept");
    EXPECT_EQ(text, u"kept");
    EXPECT_EQ(code, 7);
}

// ---- credentials ------------------------------------------------------------------

class Credentials : public FakeServerTest {
protected:
    // Fetches the server's key with command 58, as a client would. This uses up request 1, so the
    // command under test is request 2 in tests that call it first. EXPECT is used because a gtest
    // ASSERT cannot return from a function that yields a value.
    std::string key() {
        CQVLCommClass c = client();
        std::string k;
        EXPECT_EQ(c.sendCommand58(k), 0);
        return k;
    }
};

TEST_F(Credentials, ServerKeyAndItsFingerprint) {
    CQVLCommClass c = client();
    LogCapture log;
    c.serverKeyLog = log.sink();
    std::string k;
    ASSERT_EQ(c.sendCommand58(k), 0);
    EXPECT_EQ(k, FakePrintServer::publicKey());
    const std::string fingerprint = trans::serverKeyFingerprint(k);
    // SHA-256 gives 32 bytes, written as two hex digits each.
    EXPECT_EQ(fingerprint.size(), 64u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, "CQVLCommClass::sendCommand58 server key SHA-256 " + fingerprint);
    EXPECT_EQ(log.lines[0].level, 1);
}

TEST_F(Credentials, PinnedKeyAndVerifier) {
    const std::string good = trans::serverKeyFingerprint(FakePrintServer::publicKey());
    std::string upper = good;
    // The cast matters because toupper is undefined for negative char values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string pin;
        bool verifierSays;
        int expected;
    };
    // An empty pin switches the pin check off, and an upper-case pin still matches, so case is
    // ignored. A different fingerprint is refused although the verifier agrees, and a matching pin
    // is refused when the verifier says no: both have to accept the key.
    const Case cases[] = {{"", true, 0}, {upper, true, 0}, {std::string(64, '0'), true, 2}, {good, false, 2}};
    for (const Case& k : cases) {
        CQVLCommClass c = client();
        c.pinnedServerKeyFingerprint = k.pin;
        c.serverKeyVerifier = [&](const std::string& key, const std::string& fp) {
            EXPECT_EQ(fp, trans::serverKeyFingerprint(key));
            return k.verifierSays;
        };
        LogCapture log;
        c.serverKeyLog = log.sink();
        std::string key = "unchanged";
        EXPECT_EQ(c.sendCommand58(key), k.expected) << k.pin;
        // A refused key is not handed to the caller, but its fingerprint is logged, so the refusal
        // can be traced to a particular key.
        if (k.expected != 0) {
            EXPECT_EQ(key, "unchanged");
            EXPECT_TRUE(log.has("CQVLCommClass::sendCommand58 server key refused, SHA-256 " + good)) << log.all();
        }
    }
}

TEST_F(Credentials, KeyReplyWithoutMessageOne) {
    script([](FakeServerScript& s) { s.faults[58] = ReplyFault::wrongIndex; });
    CQVLCommClass c = client();
    std::string key = "unchanged";
    EXPECT_EQ(c.sendCommand58(key), 2);
    EXPECT_EQ(key, "unchanged");
}

TEST_F(Credentials, PlainTextAuthenticationBlocksAreUserPasswordDomain) {
    const std::string k = key();
    script([](FakeServerScript& s) {
        s.authenticationCode = 0xFFFF;
        s.authenticationText = u"welcome";
    });
    CQVLCommClass c = client();
    LogCapture log;
    c.serverKeyLog = log.sink();
    std::u16string text;
    int code = -1;
    // The arguments are user, domain, password, while the encrypted blocks travel as user,
    // password, domain. Swapping the last two on either side would put the password into the
    // domain field.
    ASSERT_EQ(c.sendPlainTextAuthentication(0, "tok", u"anna", u"CORP", u"s\u00e9cret", k, text, code), 0);
    EXPECT_EQ(code, 0xFFFF);  // zero-extended
    EXPECT_EQ(text, u"welcome");
    auto r = request(2);
    EXPECT_EQ(r.command, 56);
    EXPECT_EQ(r.text("token"), "tok");
    EXPECT_EQ(r.text("userName"), "anna");
    // The literal is split because a hex escape takes in each hex digit that follows it, and the c
    // of "cret" is one.
    EXPECT_EQ(r.text("password"), "s\xC3\xA9" "cret");
    EXPECT_EQ(r.text("domain"), "CORP");
    // The key is named by its fingerprint; no credential reaches the log.
    EXPECT_TRUE(log.has("CQVLCommClass::sendPlainTextAuthentication server key SHA-256 " +
                        trans::serverKeyFingerprint(k)));
    // Searching for the ASCII tail of the password finds it however the accented letter might have
    // been encoded.
    EXPECT_EQ(log.all().find("cret"), std::string::npos);
}

TEST_F(Credentials, PinCodeBlocksAreUserDomainPin) {
    const std::string k = key();
    CQVLCommClass c = client();
    uint8_t answer = 0;
    std::u16string text;
    // Here the blocks travel in argument order, user, domain, PIN, unlike command 56, where the
    // password comes before the domain.
    ASSERT_EQ(c.sendPinCode("tok", "ref-1", u"anna", u"CORP", u"1234", k, 3, answer, text), 0);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(text, u"PIN accepted");
    auto r = request(2);
    EXPECT_EQ(r.command, 61);
    EXPECT_EQ(r.number("status"), 3);
    EXPECT_EQ(r.text("reference"), "ref-1");
    EXPECT_EQ(r.text("userName"), "anna");
    EXPECT_EQ(r.text("domain"), "CORP");
    EXPECT_EQ(r.text("pin"), "1234");
}

TEST_F(Credentials, UnusableKeysSendNothing) {
    const std::string good = key();
    // The key request is number 1. With it accounted for, a final count of one proves that none of
    // the six calls in the loop, two for each case, reached the server.
    request(1);
    struct Case {
        const char* name;
        std::string key;
        std::string pin;
    };
    const Case cases[] = {{"not DER", "not a key", ""},
                          {"pinned to another key", good, std::string(64, 'a')},
                          // Too long to encrypt: the credential does not fit one block.
                          {"long credential", good, ""}};
    for (const Case& k : cases) {
        CQVLCommClass c = client();
        c.pinnedServerKeyFingerprint = k.pin;
        const std::u16string user = std::string(k.name) == "long credential" ? std::u16string(200, u'x') : u"anna";
        std::u16string text = u"kept";
        int code = 7;
        uint8_t answer = 7;
        EXPECT_EQ(c.sendPlainTextAuthentication(0, "tok", user, u"CORP", u"pw", k.key, text, code), 2) << k.name;
        EXPECT_EQ(c.sendPinCode("tok", "ref", user, u"CORP", u"1", k.key, 0, answer, text), 2) << k.name;
        EXPECT_EQ(text, u"kept");
    }
    // Only the key request reached the server.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Credentials, KerberosTicket) {
    CQVLCommClass c = client();
    // An empty token is refused with 1 before anything is sent; the request count at the end of
    // the test confirms it.
    EXPECT_EQ(c.sendCommand36("", nullptr, 0, 0), 1);
    const uint8_t ticket[] = {0x60, 0x82, 0x01, 0xFF};
    EXPECT_EQ(c.sendCommand36("tok", ticket, sizeof ticket, 0), 0);
    auto r = request(1);
    EXPECT_EQ(r.command, 36);
    EXPECT_EQ(r.text("token"), "tok");
    EXPECT_EQ(r.text("ticketHex"), "608201ff");
    EXPECT_EQ(r.number("ticketReceived"), 1);
    // Without a ticket only the batch travels.
    EXPECT_EQ(c.sendCommand36("tok", nullptr, 0, 4), 0);
    r = request(2);
    EXPECT_EQ(r.number("status"), 4);
    EXPECT_EQ(r.text("ticketHex"), "");
    EXPECT_EQ(server.requests().size(), 2u);  // the empty token sent nothing
    CQVLCommClass unreachable("127.0.0.1", freeLoopbackPort());
    // Command 36 reports a failed connection as 1, where most credential commands in this file use
    // 2.
    EXPECT_EQ(unreachable.sendCommand36("tok", ticket, sizeof ticket, 0), 1);
}

// ---- billing ----------------------------------------------------------------------

using Billing = FakeServerTest;

trans::BillingCodeEntry billingRow(int n) {
    trans::BillingCodeEntry e;
    // Row 1 gets -1 so that the list has a kind that must keep its sign when read back. The other
    // rows use n itself; row 2, for example, has kind 2, number 102 and the text "first2".
    e.kind = n == 1 ? -1 : n;
    e.number = static_cast<uint32_t>(100 + n);
    e.firstText = u"first" + toUtf16(std::to_string(n), substitute);
    e.secondText = u"second";
    e.thirdText = u"third";
    e.fourthText = u"fourth";
    return e;
}

TEST_F(Billing, Command49Rows) {
    script([](FakeServerScript& s) { s.billingCodes = {billingRow(0), billingRow(1), billingRow(2)}; });
    CQVLCommClass c = client();
    std::vector<trans::BillingCodeEntry> rows;
    ASSERT_EQ(c.sendCommand49("tok", 1, u"find", 7, &rows), 0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].kind, -1);  // 0xFFFF on the wire
    EXPECT_EQ(rows[2].number, 102u);
    EXPECT_EQ(rows[2].firstText, u"first2");
    EXPECT_EQ(rows[2].secondText, u"second");
    EXPECT_EQ(rows[2].thirdText, u"third");
    EXPECT_EQ(rows[2].fourthText, u"fourth");
    auto r = request();
    EXPECT_EQ(r.number("mode"), 1);
    EXPECT_EQ(r.text("text"), "find");
    EXPECT_EQ(r.number("number"), 7);

    script([](FakeServerScript& s) { s.rowLimit[49] = 2; });
    rows.clear();
    // Three rows are announced and two delivered. The result is 2, and the rows that arrived stay
    // in the list.
    EXPECT_EQ(c.sendCommand49("tok", 0, u"", 0, &rows), 2);
    EXPECT_EQ(rows.size(), 2u);

    script([](FakeServerScript& s) { s.billingCodes.clear(); });
    rows.clear();
    EXPECT_EQ(c.sendCommand49("tok", 0, u"", 0, &rows), 0);
    EXPECT_TRUE(rows.empty());
    // A missing list is a caller error and gives 1, apart from the 2 for an incomplete reply.
    EXPECT_EQ(c.sendCommand49("tok", 0, u"", 0, nullptr), 1);
}

TEST_F(Billing, HugeRowCountIsRefusedBeforeReading) {
    server.setHandler(49, [](CQVLCommClass& c, quorvel::testing::RecordedRequest&) {
        // One real row is sent under a count of 4294967295. The client has to reject the count
        // itself: the list stays empty although a row was there to read.
        c.sendCommand49Reply({billingRow(0)}, 0xFFFFFFFFll);
    });
    CQVLCommClass c = client();
    std::vector<trans::BillingCodeEntry> rows;
    EXPECT_EQ(c.sendCommand49("tok", 0, u"", 0, &rows), 2);
    EXPECT_TRUE(rows.empty());
}

TEST_F(Billing, TextsCheckSetAndState) {
    script([](FakeServerScript& s) {
        s.billingTexts.value = "code";
        s.billingTexts.firstText.id = -2;
        s.billingTexts.firstText.name = u"Pick %1%";
        s.billingTexts.firstText.addValue(int32_t{3});
        s.billingCheck.accepted = true;
        s.billingCheck.secondText.id = -2;
        s.billingCheck.secondText.name = u"ok";
        s.billingFlag = 2;
        s.billingState = 9;
    });
    CQVLCommClass c = client();
    trans::Command46Reply texts;
    ASSERT_EQ(c.sendCommand46("tok", texts), 0);
    EXPECT_EQ(texts.value, "code");
    // The template arrives with its placeholder in place and the value beside it, so rendering is
    // left to the receiver. The actions of command 30 also bring the finished text.
    EXPECT_EQ(texts.firstText.name, u"Pick %1%");
    EXPECT_EQ(texts.firstText.values.size(), 1u);
    EXPECT_EQ(request(1).version, 2);

    trans::Command47Request q{"v1", u"t1", "v2", u"t2"};
    trans::Command47Reply check;
    ASSERT_EQ(c.sendCommand47(q, check), 0);
    EXPECT_TRUE(check.accepted);
    EXPECT_EQ(check.secondText.name, u"ok");
    EXPECT_EQ(request(2).text("secondText"), "t2");

    EXPECT_EQ(c.sendCommand48("tok", "code-1", 1), 0);
    EXPECT_EQ(request(3).text("code"), "code-1");
    EXPECT_EQ(request(3).number("confirmed"), 1);

    uint8_t first = 0;
    std::u16string text;
    bool flag = false;
    ASSERT_EQ(c.sendCommand50("tok", first, text, flag), 0);
    EXPECT_EQ(first, 9);
    EXPECT_EQ(text, u"billing");
    // The server sent 2, and each non-zero byte has to become true.
    EXPECT_TRUE(flag);  // a flag byte of 2
}

TEST(BillingNoServer, EveryCommandFailsWithTwo) {
    CQVLCommClass c("127.0.0.1", freeLoopbackPort());
    trans::Command46Reply texts;
    trans::Command47Reply check;
    std::vector<trans::BillingCodeEntry> rows;
    uint8_t first = 0;
    std::u16string text;
    bool flag = false;
    EXPECT_EQ(c.sendCommand46("tok", texts), 2);
    // A default-constructed request is enough, since no connection is made and its fields are
    // never sent.
    EXPECT_EQ(c.sendCommand47({}, check), 2);
    EXPECT_EQ(c.sendCommand48("tok", "c", 0), 2);
    EXPECT_EQ(c.sendCommand49("tok", 0, u"", 0, &rows), 2);
    EXPECT_EQ(c.sendCommand50("tok", first, text, flag), 2);
}

}  // namespace
