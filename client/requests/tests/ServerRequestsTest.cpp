/*
 * Checks how server requests for the user are carried out: a fake print server hands out a
 * scripted list of actions, processClientMessageRequest fetches it, and the results land in a
 * recording UI, in callback lists and in the requests the server saw. Each test that talks to the
 * server builds a Fixture, adjusts its hooks or token, and runs the list. UI results can be read
 * as soon as processing returns, while answers are read after waiting for the server to record
 * them. The rules for texts, PINs, default answers and documents are tested by direct calls.
 */
#include <gtest/gtest.h>

#include "client/requests/ServerRequests.h"
#include "client/requests/tests/RecordingUi.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"

using namespace quorvel::tray;
using requests_test::RecordingUi;

namespace {

// Style, error code, parameter and answerWanted keep the defaults of ClientRequestAction; a test
// that needs them sets them on the returned copy.
trans::ClientRequestAction action(uint16_t kind, std::string reference, std::u16string caption = u"Cap",
                                  std::u16string text = u"Body") {
    trans::ClientRequestAction a;
    a.kind = kind;
    a.reference = std::move(reference);
    a.caption = std::move(caption);
    a.text = std::move(text);
    return a;
}

// The hooks capture this, so a Fixture must stay where it was built and must not be copied or
// moved. Members are destroyed in reverse order, so root, declared first, outlives the server and
// the UI.
struct Fixture {
    quorvel::testing::TempRoot root;
    quorvel::testing::FakePrintServer server;
    RecordingUi ui;
    ServerRequestHooks hooks;
    ClientMessageRequest request;
    std::string current = "tok";
    std::vector<BillingCodeRequest> billing;
    std::vector<PinCodeRequest> pins;
    std::vector<std::u16string> documents;

    Fixture() {
        EXPECT_TRUE(server.start());
        hooks.ui = &ui;
        hooks.currentToken = [this] { return current; };
        // Deliberately different from the current token, so a test can tell which of the two a
        // request carried: fetching the list uses this one, the answers use "tok".
        hooks.tokenForServer = [](const std::u16string&) { return std::string("server-tok"); };
        hooks.serverAddress = [this](const std::u16string&, std::string& host, uint16_t& port) {
            host = "127.0.0.1";
            port = server.port();
        };
        hooks.startBilling = [this](BillingCodeRequest r) { billing.push_back(std::move(r)); };
        hooks.startPinCode = [this](PinCodeRequest r) { pins.push_back(std::move(r)); };
        hooks.openDocument = [this](const std::u16string& d) { documents.push_back(d); };
        request.serverUuid = u"{srv}";
        // Equal to current, which means the session has not changed since the request was made. A
        // test that sets current to something else gets the changed-session path.
        request.sessionToken = "tok";
    }
    // The script has to be in place before processing starts, because processing fetches the list
    // from the server itself.
    void run(std::vector<trans::ClientRequestAction> actions) {
        server.configure([&](quorvel::testing::FakeServerScript& s) { s.actions = std::move(actions); });
        processClientMessageRequest(request, hooks);
    }
    // Filters what the server recorded by command number: in these tests 30 is the fetch of the
    // list and 31 an answer.
    std::vector<quorvel::testing::RecordedRequest> sent(uint16_t command) {
        return requests_test::sentRequests(server, command);
    }
};

}  // namespace

// The minimum is read before the first slash and the maximum after the last, so "4/6/8" gives 4
// and 8, and "5" without a slash sets no limit. Leading blanks and trailing letters are tolerated
// (" 3/ 9x" gives 3 and 9), a part that does not begin with a number reads as 0 ("x4/8" gives 0
// and 8), and only a leading n asks for digits.
TEST(PinRule, ParsesLikeTheServerWritesIt) {
    struct Case {
        const char* rule;
        bool digits;
        int32_t min, max;
    } cases[] = {
        {"n4/8", true, 4, 8}, {"a6/", false, 6, 0},   {"5", false, 0, 0},     {"4/6/8", false, 4, 8},
        {"", false, 0, 0},    {"n", true, 0, 0},      {" 3/ 9x", false, 3, 9}, {"-1/2", false, -1, 2},
        {"x4/8", false, 0, 8},
    };
    for (const Case& c : cases) {
        const PinRule r = parsePinRule(c.rule);
        EXPECT_EQ(r.digitsOnly, c.digits) << c.rule;
        EXPECT_EQ(r.minLength, c.min) << c.rule;
        EXPECT_EQ(r.maxLength, c.max) << c.rule;
    }
}

// Code 12 both fills %1% and adds a line of its own. Code 0 means no error: nothing is added and
// even the placeholder stays.
TEST(ServerRequestTexts, ErrorCodeLineReplacesEveryPlaceholder) {
    std::u16string t = u"Count %1% here";
    appendErrorCodeLine(t, 12);
    EXPECT_EQ(t, u"Count 12 here\n(Error code: 12)");
    std::u16string unchanged = u"a %1%";
    appendErrorCodeLine(unchanged, 0);
    EXPECT_EQ(unchanged, u"a %1%");
}

// 0x24 contains the bit of style 4 but answers 2, not 7: the style is compared as a whole, without
// masking out flags. Styles that are not listed fall back to 2.
TEST(ServerRequestTexts, DefaultAnswerComparesTheWholeStyle) {
    EXPECT_EQ(defaultAnswer(2), 5);
    EXPECT_EQ(defaultAnswer(4), 7);
    EXPECT_EQ(defaultAnswer(0x24), 2);
    EXPECT_EQ(defaultAnswer(0), 2);
}

// The plain text is used for an empty list and for an unknown id. Id -2 takes the list's name as
// the format; when that has more placeholders than values, as with two against one here, a fixed
// failure text appears instead of the plain one.
TEST(ServerRequestTexts, CaptionFromParametersOrPlain) {
    trans::MessageParameterList none;
    EXPECT_EQ(actionText(none, u"plain"), u"plain");
    trans::MessageParameterList unknown;
    unknown.id = 987654;
    EXPECT_EQ(actionText(unknown, u"plain"), u"plain");
    trans::MessageParameterList broken;
    broken.id = -2;
    broken.name = u"%1% and %2%";
    broken.addValue(std::u16string(u"one"));
    EXPECT_EQ(actionText(broken, u"plain"), u"Failed to parse(read) message from server");
    trans::MessageParameterList format;
    format.id = -2;
    format.name = u"Job %1%";
    format.addValue(std::u16string(u"x"));
    EXPECT_EQ(actionText(format, u"plain"), u"Job x");
}

TEST(ServerRequests, CarriesOutTheListInOrder) {
    Fixture f;
    RegKey k;
    ASSERT_EQ(regCreateKey(HKEY_CURRENT_USER, u"Software\\Quorvel\\QuorvelClient", 0xF003F, k), 0u);
    // The recording UI returns this from its boxes; it must come back as the value of the answer
    // sent to the server.
    f.ui.answer = 6;
    std::vector<trans::ClientRequestAction> list;
    auto message = action(Message, "ref-msg");
    message.answerWanted = true;
    message.style = 4;
    list.push_back(message);
    // The empty reference is what rules this one out, since its caption and text are filled like
    // those of the first message.
    list.push_back(action(Message, ""));  // skipped
    auto shortId = action(ShortIdMessage, "ref-short", u"Short", u"Your id %1%");
    // The parameter is the id to be stored, not a value for the text: %1% is filled from
    // errorCode, so the box says 9 while the registry gets 4711.
    shortId.parameter = "4711";
    shortId.errorCode = 9;
    list.push_back(shortId);
    auto balloon = action(Balloon, "b", u"Title", u"Text");
    balloon.style = 2;
    balloon.errorCode = 12;
    list.push_back(balloon);
    // No action has kind 9. It must be passed over without stopping the list, so the actions after
    // it are still expected to run.
    list.push_back(action(9, "ignored"));
    list.push_back(action(OpenDocument, "d", u"", u"https://example.invalid/doc"));
    list.push_back(action(BillingCode, "job-7", u"Bill", u"Pick"));
    auto pin = action(PinCode, "job-8", u"PIN", u"Make one");
    pin.parameter = "n4/8";
    pin.style = 0x1234;
    list.push_back(pin);
    f.run(list);

    ASSERT_EQ(f.ui.boxes.size(), 2u);
    EXPECT_EQ(f.ui.boxes[0].text, u"Body");
    EXPECT_EQ(f.ui.boxes[0].type, 4u);
    EXPECT_EQ(f.ui.boxes[1].text, u"Your id 9\n(Error code: 9)");
    EXPECT_EQ(f.ui.boxes[1].caption, u"Short");
    EXPECT_EQ(regReadString(HKEY_CURRENT_USER, u"Software\\Quorvel\\QuorvelClient", u"ShortID"), u"4711");
    ASSERT_EQ(f.ui.balloons.size(), 1u);
    EXPECT_EQ(f.ui.balloons[0].text, u"Text\n(Error code: 12)");
    EXPECT_EQ(f.ui.balloons[0].type, 2u);
    ASSERT_EQ(f.documents.size(), 1u);
    ASSERT_EQ(f.billing.size(), 1u);
    EXPECT_EQ(f.billing[0].reference, "job-7");
    EXPECT_EQ(f.billing[0].caption, u"Bill");
    ASSERT_EQ(f.pins.size(), 1u);
    EXPECT_TRUE(f.pins[0].numericOnly);
    EXPECT_EQ(f.pins[0].minLength, 4u);
    EXPECT_EQ(f.pins[0].maxLength, 8u);
    EXPECT_EQ(f.pins[0].style, 0x1234u);

    // Two requests in all: one fetch of the list and one answer. The short id message also shows a
    // box but did not ask for an answer.
    ASSERT_TRUE(f.server.waitForRequests(2, std::chrono::seconds(20)));
    const auto list30 = f.sent(30);
    ASSERT_EQ(list30.size(), 1u);
    EXPECT_EQ(list30[0].text("token"), "server-tok");
    const auto answers = f.sent(31);
    ASSERT_EQ(answers.size(), 1u);  // only the message that wants a reply
    EXPECT_EQ(answers[0].text("commandText"), "ref-msg");
    EXPECT_EQ(answers[0].number("value"), 6);
    EXPECT_EQ(answers[0].text("token"), "tok");
}

TEST(ServerRequests, BalloonsAreCutToWhatTheIconShows) {
    Fixture f;
    auto listed = [](const std::u16string& text) {
        trans::MessageParameterList l;
        // Id -2 makes the name itself the text, so the test controls the exact length.
        l.id = -2;
        l.name = text;
        return l;
    };
    // The texts of the parameter lists come whole; the error-code line
    // makes the text longer still.
    auto first = action(Balloon, "b1");
    // The title is limited to 63 UTF-16 units and the text to 255. The 100 T's become 63, and 250
    // b's leave room for 5 units of the error line, which are the line break and "(Err".
    first.captionParameters = listed(std::u16string(100, u'T'));
    first.textParameters = listed(std::u16string(250, u'b'));
    first.errorCode = 12;
    // A pair at the cut of the title is kept whole by cutting before it.
    auto second = action(Balloon, "b2");
    // The emoji is a surrogate pair in units 63 and 64. Cutting at 63 would leave half of it, so
    // the title ends after the 62 t's.
    second.captionParameters = listed(std::u16string(62, u't') + u"\U0001F600" + std::u16string(40, u'x'));
    second.textParameters = listed(u"short");
    f.run({first, second});
    ASSERT_EQ(f.ui.balloons.size(), 2u);
    EXPECT_EQ(f.ui.balloons[0].caption, std::u16string(63, u'T'));
    EXPECT_EQ(f.ui.balloons[0].text, std::u16string(250, u'b') + u"\n(Err");
    EXPECT_EQ(f.ui.balloons[1].caption, std::u16string(62, u't'));
    EXPECT_EQ(f.ui.balloons[1].text, u"short");
}

// The current token no longer matches the request's, so nothing may be shown or stored, yet the
// server still gets an answer for each message: the default one for its style, in list order.
TEST(ServerRequests, ChangedSessionAnswersWithoutABox) {
    Fixture f;
    f.current = "new-token";
    std::vector<trans::ClientRequestAction> list;
    for (uint32_t style : {4u, 0x24u, 2u}) {
        auto a = action(ShortIdMessage, "r" + std::to_string(style));
        a.answerWanted = true;
        a.style = style;
        a.parameter = "99";
        list.push_back(a);
    }
    f.run(list);
    EXPECT_TRUE(f.ui.boxes.empty());
    EXPECT_TRUE(regReadString(HKEY_CURRENT_USER, u"Software\\Quorvel\\QuorvelClient", u"ShortID").empty());
    // One fetch and three answers.
    ASSERT_TRUE(f.server.waitForRequests(4, std::chrono::seconds(20)));
    const auto answers = f.sent(31);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].number("value"), 7);
    EXPECT_EQ(answers[1].number("value"), 2);
    EXPECT_EQ(answers[2].number("value"), 5);
}

TEST(ServerRequests, UnreachableServerShowsNothing) {
    Fixture f;
    // Taken before the stop, so that the hook can go on naming an address where nobody listens any
    // more.
    const uint16_t port = f.server.port();
    f.server.stop();
    f.hooks.serverAddress = [port](const std::u16string&, std::string& host, uint16_t& p) {
        host = "127.0.0.1";
        p = port;
    };
    processClientMessageRequest(f.request, f.hooks);
    // A server that is not configured at all: no address, no port.
    f.hooks.serverAddress = {};
    f.request.serverUuid = u"{not-configured}";
    EXPECT_NO_THROW(processClientMessageRequest(f.request, f.hooks));
    EXPECT_TRUE(f.ui.boxes.empty());
    EXPECT_TRUE(f.ui.balloons.empty());
}

// A web or mail link passes by its scheme; file: and javascript: do not. A path climbing up
// through .. and a file that is not there are refused as well.
TEST(ServerRequests, OnlyLinksAndPlainFilesAreOpened) {
    quorvel::testing::TempRoot root;
    EXPECT_TRUE(isOpenableDocument(u"https://print.example/help"));
    EXPECT_TRUE(isOpenableDocument(u"mailto:desk@example.org"));
    EXPECT_FALSE(isOpenableDocument(u"file:///bin/sh"));
    EXPECT_FALSE(isOpenableDocument(u"javascript:alert(1)"));
    EXPECT_FALSE(isOpenableDocument(u"C:\\..\\..\\etc\\passwd"));
    EXPECT_FALSE(isOpenableDocument(u"C:\\missing.pdf"));
}
