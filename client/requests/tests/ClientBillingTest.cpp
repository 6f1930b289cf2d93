/*
 * Covers the client's billing feature from the stored code history up to the dialog's decisions.
 * The history tests work on files in a temporary root; the others mostly talk to a fake print
 * server through BillingFixture. openClientBilling decides whether a dialog opens at all, and
 * BillingDialogModel then checks the entered code with command 47 and reports the outcome with
 * command 48. Tests that look at sent requests have to wait for them, since a reply can arrive
 * before its request is recorded.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "client/requests/ClientBilling.h"
#include "client/requests/tests/RecordingUi.h"
#include "testing/Eventually.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"

using namespace quorvel::tray;
using requests_test::RecordingUi;

namespace {

// With id -2 the text in name is shown as it stands, so a scripted reply needs no local text.
// Compare the last test, where an id without a local text makes the step fail.
trans::MessageParameterList plain(const std::u16string& text) {
    trans::MessageParameterList l;
    l.id = -2;
    l.name = text;
    return l;
}

// Holds everything openClientBilling needs. The environment points at ui and billingLock and its
// dialog callback captures this, so the fixture has to stay where it was built for as long as env
// is used.
struct BillingFixture {
    quorvel::testing::TempRoot root;
    quorvel::testing::FakePrintServer server;
    RecordingUi ui;
    std::mutex billingLock;
    BillingEnvironment env;
    std::vector<BillingDialogRequest> dialogs;

    BillingFixture() {
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // start is reported and the set-up goes on.
        EXPECT_TRUE(server.start());
        env.ui = &ui;
        env.currentToken = [] { return std::string("tok"); };
        env.host = "127.0.0.1";
        env.port = server.port();
        env.billingLock = &billingLock;
        // Notes the request and returns at once, which to openClientBilling looks like a dialog
        // that was closed immediately.
        env.runDialog = [this](const BillingDialogRequest& r) { dialogs.push_back(r); };
        // The defaults are set through a free function and not through env, so each fixture puts
        // them back to no code and no job-only mark.
        setBillingDefaults(u"", false);
    }
    // The server records a request after it has answered it: wait for
    // `atLeast` records of the command before looking.
    std::vector<quorvel::testing::RecordedRequest> sent(uint16_t command, size_t atLeast = 0) {
        // The result of the wait is not used: if it times out, the caller's check on the size
        // fails. With atLeast 0 the condition holds at the first look, which suits tests that
        // expect no request.
        quorvel::testing::eventually([&] { return requests_test::sentRequests(server, command).size() >= atLeast; });
        return requests_test::sentRequests(server, command);
    }
};

// store() puts its code at the front, so the list is stored from its end. For {A, B, C} the calls
// are C, B, A, and read() then gives A, B, C. A failed ASSERT leaves only this helper, not the
// calling test.
void fillHistory(BillingHistory& h, std::initializer_list<const char16_t*> newestFirst) {
    std::vector<const char16_t*> v(newestFirst);
    for (auto it = v.rbegin(); it != v.rend(); ++it) ASSERT_TRUE(h.store(*it));
}

}  // namespace

TEST(BillingHistory, KnownCodeMovesToTheFront) {
    quorvel::testing::TempRoot root;
    BillingHistory h;
    fillHistory(h, {u"A", u"B", u"C"});
    ASSERT_EQ(h.read(), (std::vector<std::u16string>{u"A", u"B", u"C"}));
    // C is already in the list, so it is moved and not added: A, B, C becomes C, A, B, still three
    // entries. Storing the front entry again changes nothing.
    EXPECT_TRUE(h.store(u"C"));
    EXPECT_EQ(h.read(), (std::vector<std::u16string>{u"C", u"A", u"B"}));
    EXPECT_TRUE(h.store(u"C"));
    EXPECT_EQ(h.read(), (std::vector<std::u16string>{u"C", u"A", u"B"}));
    EXPECT_TRUE(h.store(u"c"));  // case-sensitive
    EXPECT_EQ(h.read().front(), u"c");
    // The history file sits one folder below "users" in the test root.
    EXPECT_EQ(h.path().parent_path().parent_path(), root.path() / "users");
}

TEST(BillingHistory, NewCodeDropsTheOldest) {
    quorvel::testing::TempRoot root;
    BillingHistory h;
    fillHistory(h, {u"0", u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9"});
    // The history keeps ten codes. The eleventh goes in front and pushes out "9", the one stored
    // longest ago.
    EXPECT_TRUE(h.store(u"new"));
    EXPECT_EQ(h.read(), (std::vector<std::u16string>{u"new", u"0", u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8"}));
}

TEST(BillingHistory, ReadsOnlyItsOwnKeysAndRefusesLineBreaks) {
    quorvel::testing::TempRoot root;
    BillingHistory h(root.path() / "h.ini");
    {
        std::ofstream f(h.path());
        // Keys count only inside their own section, their order in the file does not matter, and a
        // carriage return is not part of the value. Reading stops at the first missing index: 0
        // and 1 are found, 2 is not, so 3 and 10 are never reached.
        f << "[Other]\nbillingcode_0=wrong\n[LastBillingCodesUsed]\r\nbillingcode_1=second\r\nbillingcode_0=first\n"
             "billingcode_10=x\nbillingcode_3=after-gap\ngarbage\n";
    }
    EXPECT_EQ(h.read(), (std::vector<std::u16string>{u"first", u"second"}));
    // A line break inside a code would put a second key line into the file. Such a code and the
    // empty one are refused, and the stored list stays as it was.
    EXPECT_FALSE(h.store(u"a\nbillingcode_0=evil"));
    EXPECT_FALSE(h.store(u""));
    EXPECT_EQ(h.read().front(), u"first");
}

TEST(ClientBillingComm, RefusesIncompleteAddresses) {
    EXPECT_THROW(ClientBillingComm("", 1, "t"), std::runtime_error);
    EXPECT_THROW(ClientBillingComm("h", 1, ""), std::runtime_error);
    EXPECT_THROW(ClientBillingComm("h", 0, "t"), std::runtime_error);
    // EXPECT_THROW looks only at the type, so the object is built once more to read the text. If
    // nothing were thrown here, the check just above would already have failed.
    try {
        ClientBillingComm("h", 0, "t");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid server port");
    }
}

TEST(ClientBillingComm, SearchEntriesComeOutLastFirst) {
    BillingFixture f;
    f.server.configure([](quorvel::testing::FakeServerScript& s) {
        for (const char16_t* code : {u"one", u"two", u"three"}) {
            trans::BillingCodeEntry e;
            e.firstText = code;
            e.kind = 1;
            s.billingCodes.push_back(e);
        }
    });
    ClientBillingComm comm("127.0.0.1", f.server.port(), "tok");
    ASSERT_TRUE(comm.searchCodes(u"t"));
    trans::BillingCodeEntry e;
    // takeNextEntry hands out entries from the end of the reply and returns false when none are
    // left, which ends the loop.
    std::vector<std::u16string> order;
    while (comm.takeNextEntry(e)) order.push_back(e.firstText);
    EXPECT_EQ(order, (std::vector<std::u16string>{u"three", u"two", u"one"}));
    const auto r = f.sent(49, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].number("mode"), 1);
    EXPECT_EQ(r[0].text("text"), "t");
}

// The token is looked at first, then the state the server reports: 1 opens the dialog, 0 shows
// 12219, and 255 shows neither dialog nor box. A server that cannot be reached gives 12218.
TEST(OpenClientBilling, Outcomes) {
    struct Case {
        const char* name;
        std::string token;
        int state;  // -1: no server
        size_t dialogs;
        const char16_t* box;  // nullptr: no box
    } cases[] = {
        {"no token", "", 1, 0, u"Please retry in 30 seconds."},
        {"active", "tok", 1, 1, nullptr},
        {"quiet", "tok", 255, 0, nullptr},
        {"not active", "tok", 0, 0, u"12219"},
        {"unreachable", "tok", -1, 0, u"12218"},
    };
    for (const Case& c : cases) {
        BillingFixture f;
        f.env.currentToken = [&c] { return c.token; };
        if (c.state < 0)
            f.server.stop();
        else
            f.server.configure([&c](quorvel::testing::FakeServerScript& s) { s.billingState = uint8_t(c.state); });
        openClientBilling(f.env, true, u"", u"", "");
        EXPECT_EQ(f.dialogs.size(), c.dialogs) << c.name;
        if (c.box) {
            ASSERT_EQ(f.ui.boxes.size(), 1u) << c.name;
            EXPECT_NE(f.ui.boxes[0].text.find(c.box), std::u16string::npos) << c.name;
        } else {
            EXPECT_TRUE(f.ui.boxes.empty()) << c.name;
        }
        // Without a token the call has to end before anything goes over the network, even though
        // the server is running.
        if (c.token.empty() && c.state >= 0) {
            EXPECT_TRUE(f.server.requests().empty());
        }
        // The count must be back at zero after each outcome, because a count left behind would
        // make later menu requests open nothing.
        EXPECT_EQ(openBillingDialogs(), 0);
    }
}

TEST(OpenClientBilling, MenuRequestWhileADialogIsOpenOpensNothing) {
    BillingFixture f;
    // The first dialog is held open by these promises, so the menu request is certain to arrive
    // while a dialog exists, without relying on sleeps.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> runs{0};
    f.env.runDialog = [&](const BillingDialogRequest& r) {
        // Only the first dialog waits. The second one runs on the test's own thread, which is also
        // the thread that calls set_value on release, so waiting there would never end.
        if (runs++ == 0) {
            entered.set_value();
            released.wait();
        }
        (void)r;
    };
    std::thread query([&] { openClientBilling(f.env, false, u"T", u"I", "job-1"); });
    entered.get_future().wait();
    openClientBilling(f.env, true, u"", u"", "");   // menu: nothing
    openClientBilling(f.env, false, u"", u"", "j2");  // second server query: opens
    release.set_value();
    query.join();
    // Two runs are the held query and "j2"; the menu request added none.
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(openBillingDialogs(), 0);
}

TEST(BillingDialog, ServerQueryValidatesAndSetsTheCode) {
    BillingFixture f;
    f.server.configure([](quorvel::testing::FakeServerScript& s) {
        s.billingCheck.accepted = true;
        s.billingCheck.firstText = plain(u"Code ok");
        s.billingCheck.secondText = plain(u"P-100");
        s.billingTexts.secondText = plain(u"P-1");
    });
    setBillingDefaults(u"D", true);
    BillingHistory history;
    // After these two stores the history reads H, D. The dialog puts the default D first and
    // leaves out its second appearance, which gives D, H.
    history.store(u"D");
    history.store(u"H");
    ClientBillingComm comm("127.0.0.1", f.server.port(), "tok");
    // This request comes with false and a job reference, and the job-only box can be used. With
    // true and no reference, as in the next test, that box is off and disabled.
    BillingDialogModel m(&comm, history, BillingDialogRequest{false, u"Job title", u"Info", "job-9"});
    m.init();
    EXPECT_EQ(m.windowTitle, u"Job title");
    EXPECT_EQ(m.codes, (std::vector<std::u16string>{u"D", u"H"}));  // default first, once
    EXPECT_EQ(m.selectedCode, 0);
    EXPECT_EQ(m.codeText, u"D");  // preselected; the server's code is not put in
    EXPECT_TRUE(m.thisJobOnly);
    EXPECT_TRUE(m.thisJobOnlyEnabled);
    EXPECT_FALSE(m.amountEnabled);
    EXPECT_EQ(m.informationLine, u"Info");

    m.codeText = u"P-100";
    std::u16string box;
    EXPECT_EQ(m.ok(box), BillingDialogModel::Result::Close);
    EXPECT_TRUE(box.empty());
    const auto check = f.sent(47, 1);
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check[0].text("firstText"), "P-100");
    EXPECT_EQ(check[0].text("secondValue"), "job-9");
    EXPECT_EQ(check[0].text("secondText"), "");  // this print job only
    ASSERT_TRUE(f.server.waitForRequests(3, std::chrono::seconds(20)));
    const auto set = f.sent(48, 1);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].number("confirmed"), 1);
    // A code that was accepted and set goes to the front of the history and becomes the last
    // confirmed code. A refused one leaves the history alone.
    EXPECT_EQ(history.read().front(), u"P-100");
    EXPECT_EQ(billingState().lastConfirmedCode, u"P-100");
}

TEST(BillingDialog, RefusedCodeStaysOpenAndSetsNothing) {
    BillingFixture f;
    f.server.configure([](quorvel::testing::FakeServerScript& s) {
        s.billingCheck.accepted = false;
        s.billingCheck.firstText = plain(u"Unknown code");
        s.billingCheck.secondText = plain(u"X");
    });
    BillingHistory history;
    ClientBillingComm comm("127.0.0.1", f.server.port(), "tok");
    BillingDialogModel m(&comm, history, BillingDialogRequest{true, u"", u"", ""});
    m.init();
    EXPECT_FALSE(m.thisJobOnly);
    EXPECT_FALSE(m.thisJobOnlyEnabled);
    EXPECT_TRUE(m.validFor);
    EXPECT_TRUE(m.amountEnabled);
    // The validity is the amount and the unit joined by a space. The unit is free text, so "weeks"
    // is taken although it is typed and not picked from unitNames.
    m.amount = u"3";
    m.unitText = m.unitNames[BillingDialogModel::Hours];
    EXPECT_EQ(m.validityText(), u"3 hours");
    m.unitText = u"weeks";
    EXPECT_EQ(m.validityText(), u"3 weeks");
    m.unitText = m.unitNames[BillingDialogModel::Days];
    m.codeText = u"X";
    std::u16string box;
    EXPECT_EQ(m.ok(box), BillingDialogModel::Result::StayOpen);
    // The reason for a refusal appears in the dialog's information line, and the dialog stays open
    // so that another code can be tried.
    EXPECT_EQ(m.informationLine, u"Unknown code");
    const auto check = f.sent(47, 1);
    ASSERT_EQ(check.size(), 1u);
    // Without the job-only mark the validity goes along with the check, here amount 3 and the unit
    // for days.
    EXPECT_EQ(check[0].text("secondText"), "3 days");
    EXPECT_TRUE(f.sent(48).empty());
    EXPECT_TRUE(history.read().empty());

    // Cancelling also sends command 48, with confirmed 0, so the server learns that no code was
    // set.
    EXPECT_EQ(m.cancel(box), BillingDialogModel::Result::Close);
    ASSERT_TRUE(f.server.waitForRequests(3, std::chrono::seconds(20)));
    const auto cancel = f.sent(48, 1);
    ASSERT_EQ(cancel.size(), 1u);
    EXPECT_EQ(cancel[0].number("confirmed"), 0);
}

TEST(BillingDialog, NoServerGivesTheMessagesOfEachStep) {
    quorvel::testing::TempRoot root;
    BillingHistory history;
    // Without a connection each step still returns and gives its own number. init() has no box to
    // fill, so its number goes into the window title. cancel() closes all the same, so the user
    // can always leave the dialog.
    BillingDialogModel m(nullptr, history, BillingDialogRequest{true, u"", u"", ""});
    m.init();
    EXPECT_NE(m.windowTitle.find(u"12224"), std::u16string::npos);
    std::u16string box;
    EXPECT_EQ(m.ok(box), BillingDialogModel::Result::StayOpen);
    EXPECT_NE(box.find(u"12226"), std::u16string::npos);
    m.help(box);
    EXPECT_NE(box.find(u"12225"), std::u16string::npos);
    EXPECT_EQ(m.cancel(box), BillingDialogModel::Result::Close);
    EXPECT_NE(box.find(u"12223"), std::u16string::npos);
}

TEST(BillingDialog, ReplyTextWithoutLocalTextCountsAsAFailedStep) {
    BillingFixture f;
    f.server.configure([](quorvel::testing::FakeServerScript& s) {
        s.billingCheck.accepted = true;
        s.billingCheck.firstText.id = 987654;  // no local text for this id
    });
    BillingHistory history;
    ClientBillingComm comm("127.0.0.1", f.server.port(), "tok");
    BillingDialogModel m(&comm, history, BillingDialogRequest{true, u"", u"", "job"});
    // init() is not called here; ok() needs only the code text. The server accepts the code, but
    // its reply cannot be shown, so nothing is set.
    m.codeText = u"C";
    std::u16string box;
    EXPECT_EQ(m.ok(box), BillingDialogModel::Result::StayOpen);
    EXPECT_NE(box.find(u"12226"), std::u16string::npos);
    EXPECT_TRUE(f.sent(48).empty());
}
