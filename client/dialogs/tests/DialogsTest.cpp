/*
 * Drives the tray program's dialogs and menu offscreen, by key presses and button clicks, and
 * checks the outcome in widget texts, in the requests a fake print server recorded, or in captured
 * callbacks. A global environment creates the one QApplication before the first test runs. Tests
 * that touch the registry, the billing history or the server set up a temporary root first, then
 * script the server, then build the model and the dialog on top of it. Some state outlives a test,
 * such as the language module and the session flag, so the tests that change it put it back.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QTabWidget>
#include <QMenu>
#include <QTreeWidget>
#include <ctime>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "client/core/TrayStrings.h"
#include "client/dialogs/BillingDialog.h"
#include "client/dialogs/BillingPickerDialog.h"
#include "client/dialogs/CredentialPromptDialog.h"
#include "client/dialogs/PinCodeDialog.h"
#include "client/dialogs/RedundancyDialog.h"
#include "libs/gui/AccessKeys.h"
#include "client/dialogs/TrayWiring.h"
#include "client/requests/Authentication.h"
#include "client/requests/tests/RecordingUi.h"
#include "foundation/src/config/CredundancyList.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"

using namespace quorvel::tray;

namespace requests_test {
// Satisfies TrayProgram's need for a user interface where a test looks only at the menu. Messages,
// balloons, icon and tip go nowhere, and a message box is answered with 1 at once, so nothing can
// block.
struct NullUi : quorvel::tray::TrayUi {
    uint32_t showHtmlMessage(const std::u16string&, const std::u16string&, uint32_t) override { return 1; }
    void showTrayBalloon(const std::u16string&, const std::u16string&, uint32_t) override {}
    void showTrayIcon(bool) override {}
    void setTrayTip(const std::u16string&) override {}
};
}  // namespace requests_test

namespace {
struct QtEnvironment : ::testing::Environment {
    // The platform must be set before the QApplication is constructed, because Qt picks its
    // platform plugin there. The last argument 0 keeps a value already in the environment, so a
    // developer can run the tests on a real display.
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so these
        // are static and not locals of SetUp.
        static int argc = 1;
        static char name[] = "client_dialogs_test";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
    }
    QApplication* app = nullptr;
};
// Registered during static initialisation, so it is in place before the tests run without a main
// of its own here. GoogleTest takes ownership of the environment object.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Reads and closes each message box as soon as it shows, while it lives.
struct ClosingBoxes {
    // Text and icon of each closed box, in the order they appeared; the entry with the same index
    // in buttons belongs to the same box.
    std::vector<std::pair<QString, QMessageBox::Icon>> boxes;
    // Each box's buttons' texts.
    std::vector<QStringList> buttons;
    // Declared last and so destroyed first: the connection ends with the timer, and its callback
    // can't reach the vectors after they are gone.
    QTimer timer;
    ClosingBoxes() {
        // A modal box runs its own event loop inside the click that opened it, and the timer keeps
        // firing in that loop. Ticks with no modal widget, or with one that is not a message box,
        // do nothing.
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                boxes.emplace_back(box->text(), box->icon());
                buttons.emplace_back();
                for (const QAbstractButton* b : box->buttons()) buttons.back() << b->text();
                // Ends the box's loop, so the blocked click() in the test returns. Text, icon and
                // buttons have to be read before this.
                box->done(QMessageBox::Ok);
            }
        });
        timer.start(10);
    }
};

// Narrows the server's record to one command number, since a dialog may send other requests as
// well: the PIN tests wait for two requests but expect just one with command 61.
std::vector<quorvel::testing::RecordedRequest> sent(quorvel::testing::FakePrintServer& s, uint16_t command) {
    return requests_test::sentRequests(s, command);
}

// Wraps a literal text as a message the server could send. The billing test shows the effect: the
// name given here appears unchanged as window title and information line.
trans::MessageParameterList plain(const std::u16string& text) {
    trans::MessageParameterList l;
    l.id = -2;
    l.name = text;
    return l;
}
}  // namespace

// take() is a one-time handover: it copies out both entries and empties the password field, so the
// password does not linger in the widget.
TEST(CredentialPromptDialog, HandsOverAndClearsThePassword) {
    CredentialPromptDialog d(u"Log in", u"Server asks");
    EXPECT_EQ(d.windowTitle(), "Log in");
    EXPECT_EQ(d.passwordField()->echoMode(), QLineEdit::Password);
    QTest::keyClicks(d.userField(), "anna");
    QTest::keyClicks(d.passwordField(), "pw");
    std::u16string user, password;
    d.take(user, password);
    EXPECT_EQ(user, u"anna");
    EXPECT_EQ(password, u"pw");
    EXPECT_TRUE(d.passwordField()->text().isEmpty());
}

// Covers prompt() called off the GUI thread: the worker blocks in it while the dialog opens and
// closes on the GUI thread, and then gets the answer back. A rejected dialog must come back as
// false.
TEST(CredentialPromptDialog, PromptFromAWorkerThreadRunsOnTheGuiThread) {
    QtCredentialPrompt prompt;
    std::u16string user, password;
    std::atomic<bool> finished{false};
    // Starts as true so that the final false can only come from prompt(). The plain bool is read
    // after join(), which makes the worker's write visible.
    bool confirmed = true;
    std::thread worker([&] {
        confirmed = prompt.prompt(u"c", u"m", user, password);
        finished = true;
    });
    // The dialog runs its own loop inside the queued call: a timer closes it.
    bool seen = false;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        // prompt() creates the dialog itself and hands out no pointer, so it is searched for among
        // the top-level widgets; one not yet visible is left for a later tick.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<CredentialPromptDialog*>(w); d && d->isVisible()) {
                seen = true;
                d->reject();
            }
    });
    closer.start(20);
    // The GUI thread has to keep handling events here, or the queued call that opens the dialog
    // would never run and join() would wait forever. The limit is 3000 rounds of 10 ms, about 30
    // seconds.
    for (int i = 0; i < 3000 && !finished; ++i) QTest::qWait(10);
    worker.join();
    EXPECT_TRUE(seen);
    EXPECT_FALSE(confirmed);
}

TEST(PinCodeDialog, TypingEnablesOkAndOkSendsThePin) {
    quorvel::testing::TempRoot root;
    quorvel::testing::FakePrintServer server;
    ASSERT_TRUE(server.start());
    PinCodeRequest r;
    r.minLength = 4;
    r.maxLength = 6;
    r.numericOnly = true;
    r.reference = "job-3";
    r.caption = u"PIN";
    PinCodeDialog d(r, PinCodeSender{"127.0.0.1", server.port(), [] { return std::string("tok"); }, u"u", u"d"});
    EXPECT_FALSE(d.okButton()->isEnabled());
    EXPECT_TRUE(d.secondEntry()->isReadOnly());
    // With numericOnly set the letter is dropped, so five key presses leave "1234". That reaches
    // the minimum length of 4, which unlocks the second entry.
    QTest::keyClicks(d.firstEntry(), "12a34");
    EXPECT_EQ(d.firstEntry()->text(), "1234");
    EXPECT_FALSE(d.secondEntry()->isReadOnly());
    EXPECT_EQ(d.hintLine()->text(), "Enter again to verify");
    // Same length but a different last digit: 1235 against 1234 gives the mismatch hint and keeps
    // OK disabled. Backspace leaves 123, and typing 4 makes the entries equal.
    QTest::keyClicks(d.secondEntry(), "1235");
    EXPECT_EQ(d.hintLine()->text(), "Entries do not match!");
    EXPECT_FALSE(d.okButton()->isEnabled());
    QTest::keyClick(d.secondEntry(), Qt::Key_Backspace);
    QTest::keyClicks(d.secondEntry(), "4");
    EXPECT_TRUE(d.okButton()->isEnabled());
    d.okButton()->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    // Waits for the traffic to arrive before the record is examined; it gives up after 20 seconds.
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(20)));
    const auto pins = sent(server, 61);
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].text("pin"), "1234");
    EXPECT_EQ(pins[0].text("reference"), "job-3");
}

// Leaving with Escape is also an answer: the dialog still sends command 61 once, with an empty
// PIN, rather than closing silently.
TEST(PinCodeDialog, EscapeSendsAnEmptyPin) {
    quorvel::testing::TempRoot root;
    quorvel::testing::FakePrintServer server;
    ASSERT_TRUE(server.start());
    PinCodeRequest r;
    r.reference = "job-4";
    PinCodeDialog d(r, PinCodeSender{"127.0.0.1", server.port(), [] { return std::string("tok"); }, u"u", u"d"});
    QTest::keyClick(&d, Qt::Key_Escape);
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(20)));
    const auto pins = sent(server, 61);
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].text("pin"), "");
}

TEST(BillingDialog, TrayMenuDialogValidatesWithTheChosenTime) {
    quorvel::testing::TempRoot root;
    quorvel::testing::FakePrintServer server;
    ASSERT_TRUE(server.start());
    // The script has to be ready before the dialog is built, because the title and the information
    // line are already checked right after construction.
    server.configure([](quorvel::testing::FakeServerScript& s) {
        s.billingCheck.accepted = true;
        s.billingCheck.firstText = plain(u"ok");
        s.billingCheck.secondText = plain(u"C-7");
        s.billingTexts.firstText = plain(u"Title from server");
        s.billingTexts.thirdText = plain(u"Info from server");
    });
    setBillingDefaults(u"", false);
    ClientBillingComm comm("127.0.0.1", server.port(), "tok");
    BillingHistory history;
    BillingDialogModel model(&comm, history, BillingDialogRequest{true, u"", u"", ""});
    // The callback takes the place of the picker window: the "..." button calls it, and the
    // returned code lands in the code box.
    BillingDialog d(model, [] { return std::optional<std::u16string>(u"FROM-PICKER"); });
    // Keeps message boxes from opening, as a modal one would block the test; the other tests read
    // the text from lastBox instead.
    d.showBoxes = false;
    EXPECT_EQ(d.windowTitle(), "Title from server");
    EXPECT_EQ(d.informationLine()->text(), "Info from server");
    // A request from the tray menu belongs to no job, so "this job only" is off and locked and the
    // time can be entered at once. With a job, as in the tests below, it starts the other way
    // round.
    EXPECT_FALSE(d.thisJobOnlyButton()->isChecked());
    EXPECT_FALSE(d.thisJobOnlyButton()->isEnabled());
    EXPECT_TRUE(d.amountField()->isEnabled());
    d.findChild<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
    // The picker button has no accessor, so it is found by its label.
    for (QPushButton* b : d.findChildren<QPushButton*>())
        if (b->text() == "...") b->click();
    EXPECT_EQ(d.codeBox()->currentText(), "FROM-PICKER");
    d.amountField()->setText("2");
    // Amount and unit travel as one text: "2" with the unit at index 1 is sent as "2 hours" in
    // secondText.
    d.unitBox()->setCurrentIndex(1);
    d.okButton()->click();
    const auto check = sent(server, 47);
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check[0].text("firstText"), "FROM-PICKER");
    EXPECT_EQ(check[0].text("secondText"), "2 hours");
    // The history keeps the code from the server's answer, C-7, and not the FROM-PICKER that was
    // sent.
    EXPECT_EQ(history.read(), (std::vector<std::u16string>{u"C-7"}));
}

// A null connection must leave the dialog usable: the title carries message 12224, OK reports
// 12226, Cancel reports 12223, and the code box still offers the one code from the history.
TEST(BillingDialog, NoServerStillFillsTheDialog) {
    quorvel::testing::TempRoot root;
    BillingHistory history;
    history.store(u"H1");
    BillingDialogModel model(nullptr, history, BillingDialogRequest{false, u"T", u"I", "job"});
    BillingDialog d(model);
    d.showBoxes = false;
    EXPECT_TRUE(d.windowTitle().contains("12224"));
    EXPECT_EQ(d.codeBox()->count(), 1);
    EXPECT_TRUE(d.thisJobOnlyButton()->isChecked());
    EXPECT_FALSE(d.amountField()->isEnabled());
    d.validForButton()->click();
    EXPECT_TRUE(d.amountField()->isEnabled());
    d.okButton()->click();
    EXPECT_TRUE(d.lastBox.contains("12226"));
    d.cancelButton()->click();
    EXPECT_TRUE(d.lastBox.contains("12223"));
}

// Going back to "this job only" locks the amount but must not wipe the code or the amount, so
// switching between the two choices loses no typing.
TEST(BillingDialog, ThisJobOnlyKeepsWhatTheUserTyped) {
    quorvel::testing::TempRoot root;
    BillingHistory history;
    BillingDialogModel model(nullptr, history, BillingDialogRequest{false, u"T", u"I", "job"});
    BillingDialog d(model);
    d.showBoxes = false;
    d.validForButton()->click();
    d.codeBox()->setEditText("TYPED-9");
    d.amountField()->setText("45");
    d.thisJobOnlyButton()->click();
    EXPECT_TRUE(d.thisJobOnlyButton()->isChecked());
    EXPECT_FALSE(d.amountField()->isEnabled());
    EXPECT_EQ(d.codeBox()->currentText(), "TYPED-9");
    EXPECT_EQ(d.amountField()->text(), "45");
}

TEST(BillingDialog, HelpFailureIsAPlainBoxAndOtherBoxesWarn) {
    quorvel::testing::TempRoot root;
    BillingHistory history;
    BillingDialogModel model(nullptr, history, BillingDialogRequest{false, u"T", u"I", "job"});
    BillingDialog d(model);
    // showBoxes keeps its default here, so real modal boxes open. The closer has to exist before
    // the first click, which would otherwise never return.
    ClosingBoxes closer;
    const auto& boxes = closer.boxes;
    // The label may carry an access key mark, so it is removed before comparing.
    for (QPushButton* b : d.findChildren<QPushButton*>())
        if (quorvel::gui::withoutAccessKey(b->text()) == "Help") b->click();
    d.okButton()->click();
    closer.timer.stop();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_TRUE(boxes[0].first.contains("12225"));
    EXPECT_EQ(boxes[0].second, QMessageBox::NoIcon);
    EXPECT_TRUE(boxes[1].first.contains("12226"));
    EXPECT_EQ(boxes[1].second, QMessageBox::Warning);
}

TEST(RedundancyDialog, PrintWithoutSelectionThenCancel) {
    quorvel::testing::TempRoot root;
    client::CredundancyList list(true);
    client::CredundancyListEntry e;
    e.printerName = u"Near printer";
    e.queueId = "q-1";
    // Stamped with the current time so the entry counts as fresh; the next test uses an old stamp
    // to get the opposite.
    list.add(u"{q}", e, static_cast<int64_t>(std::time(nullptr)), false);
    std::vector<std::vector<uint8_t>> sent;
    // The model fills %PRINTJOB% with the document name, giving "Title doc", and passes its
    // message to the callback, so the test needs no connection.
    RedundancyChoiceModel model(list, u"{q}", "job-5", u"doc", u"Label", u"Title %PRINTJOB%",
                                [&](const std::vector<uint8_t>& m) { sent.push_back(m); });
    int exitCode = -1;
    RedundancyDialog d(model, [&](int c) { exitCode = c; });
    d.showBoxes = false;
    EXPECT_EQ(d.windowTitle(), "Title doc");
    ASSERT_EQ(d.list()->topLevelItemCount(), 1);
    EXPECT_TRUE(d.list()->isColumnHidden(4));
    // The first printer comes chosen; the user takes it away.
    EXPECT_TRUE(d.list()->topLevelItem(0)->isSelected());
    d.list()->clearSelection();
    d.printButton()->click();
    EXPECT_EQ(d.lastBox, "No printer selected.");
    EXPECT_TRUE(sent.empty());
    d.list()->topLevelItem(0)->setSelected(true);
    d.printButton()->click();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], 19);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    // After an accepted print, Escape must not reach the exit callback; -1 is the starting value
    // and shows that it was not called.
    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_EQ(exitCode, -1);
}

// Both boxes of the dialog are plain boxes: OK (the language module's) and
// no icon.
TEST(RedundancyDialog, TheNoSelectionAndListChangedBoxesHaveNoIcon) {
    quorvel::testing::TempRoot root;
    // A copy of the program's own texts with only OK altered: a button reading "DE:OK" proves that
    // the label comes from the language module and not from Qt.
    auto module = std::make_shared<StringModule>(ownStrings());
    (*module)[IDS_OK] = u"DE:OK";
    setLanguageModule(module);
    // The language module is shared by the whole process. The destructor resets it even when a
    // failed ASSERT leaves the test early, so later tests get their usual texts.
    struct OwnTexts {
        ~OwnTexts() { setLanguageModule(nullptr); }
    } ownTextsAfter;
    {
        RegKey k;
        ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", 0xF003F, k), 0u);
    }
    // One day is the limit, and the entry below is stamped with second 1 of the epoch, so ageing
    // is certain to remove it.
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", u"FollowPrintListMaxDays", 1));
    client::CredundancyList list(true);
    client::CredundancyListEntry e;
    e.printerName = u"Near printer";
    e.queueId = "q-1";
    list.add(u"{q}", e, 1, false);  // old enough to age out
    std::vector<std::vector<uint8_t>> sent;
    RedundancyChoiceModel model(list, u"{q}", "job-5", u"doc", u"Label", u"Title",
                                [&](const std::vector<uint8_t>& m) { sent.push_back(m); });
    int exitCode = -1;
    RedundancyDialog d(model, [&](int c) { exitCode = c; });
    ClosingBoxes closer;
    const auto& boxes = closer.boxes;
    d.list()->clearSelection();
    d.printButton()->click();  // nothing selected
    // The chosen printer leaves the lists while the dialog is open.
    d.list()->topLevelItem(0)->setSelected(true);
    // Removes the entry from the list while the dialog's row stays selected. The next print
    // therefore finds a choice with no data behind it, shows the second box and ends with exit
    // code 0, sending nothing.
    list.ageEntries();
    d.printButton()->click();
    closer.timer.stop();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].first, "No printer selected.");
    EXPECT_EQ(boxes[1].first, "unexpected error getting redundancy list data, terminating");
    for (const auto& b : boxes) EXPECT_EQ(b.second, QMessageBox::NoIcon) << b.first.toStdString();
    for (const QStringList& b : closer.buttons) EXPECT_EQ(b, QStringList{"DE:OK"});
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(sent.empty());
}

// With these registry values the billing item shows in both states, while the logout item, set to
// 2, appears only once the session is authenticated. The flag takes effect at the next rebuild().
TEST(TrayMenuController, MenuFollowsTheAuthenticationFlag) {
    quorvel::testing::TempRoot root;
    RegKey k;
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", 0xF003F, k), 0u);
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", u"ShowTrayMenuClientBilling", 1));
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", u"ShowTrayMenuLogout", 2));
    requests_test::NullUi ui;
    TrayProgram program(ui);
    TrayMenuController controller(nullptr, program);
    authenticatedBySession = false;
    controller.rebuild();
    ASSERT_EQ(controller.menu()->actions().size(), 1);
    EXPECT_EQ(controller.menu()->actions()[0]->text(), "&Client billing");
    authenticatedBySession = true;
    controller.rebuild();
    ASSERT_EQ(controller.menu()->actions().size(), 2);
    EXPECT_EQ(controller.menu()->actions()[1]->text(), "&Log out from Quorvel");
    // The flag is global, so it is put back for the tests that follow.
    authenticatedBySession = false;
}

TEST(BillingPickerDialog, SearchPageChoosesACode) {
    quorvel::testing::TempRoot root;
    quorvel::testing::FakePrintServer server;
    ASSERT_TRUE(server.start());
    server.configure([](quorvel::testing::FakeServerScript& s) {
        // The code goes in firstText and the readable name in thirdText, for example X-1 and "Name
        // X-1"; the result list shows the code in column 1.
        for (const char16_t* c : {u"X-1", u"X-2"}) {
            trans::BillingCodeEntry e;
            e.firstText = c;
            e.thirdText = std::u16string(u"Name ") + c;
            e.kind = 1;
            s.billingCodes.push_back(e);
        }
    });
    ClientBillingComm searchComm("127.0.0.1", server.port(), "tok");
    ClientBillingComm browseComm("127.0.0.1", server.port(), "tok");
    BillingPickerDialog d(&searchComm, &browseComm, false);
    d.showBoxes = false;
    EXPECT_EQ(d.tabs()->count(), 1);               // no browse tab
    EXPECT_EQ(d.tree()->topLevelItemCount(), 2);  // but the tree was fetched
    QTest::keyClicks(d.searchField(), "X");
    d.searchButton()->click();
    ASSERT_EQ(d.results()->topLevelItemCount(), 2);
    EXPECT_EQ(d.results()->topLevelItem(0)->text(1), "X-1");
    EXPECT_FALSE(d.searchOk()->isEnabled());
    QTreeWidgetItem* second = d.results()->topLevelItem(1);
    d.results()->setCurrentItem(second);
    // setCurrentItem involves no mouse, so the click signal is sent by hand. Row 1 is the second
    // result, hence the chosen code X-2.
    emit d.results()->itemClicked(second, 0);
    EXPECT_TRUE(d.searchOk()->isEnabled());
    d.searchOk()->click();
    ASSERT_TRUE(d.chosenCode().has_value());
    EXPECT_EQ(*d.chosenCode(), u"X-2");
}

// A repaint of the browse page itself withdraws OK even though a code is still selected; repaints
// of its child widgets leave OK alone.
TEST(BillingPickerDialog, RepaintOfTheBrowsePageDisablesOk) {
    quorvel::testing::TempRoot root;
    quorvel::testing::FakePrintServer server;
    ASSERT_TRUE(server.start());
    server.configure([](quorvel::testing::FakeServerScript& s) {
        trans::BillingCodeEntry e;
        e.firstText = u"B-1";
        e.thirdText = u"Code B-1";
        e.kind = 1;
        s.billingCodes.push_back(e);
    });
    ClientBillingComm searchComm("127.0.0.1", server.port(), "tok");
    ClientBillingComm browseComm("127.0.0.1", server.port(), "tok");
    BillingPickerDialog d(&searchComm, &browseComm, true);
    d.showBoxes = false;
    ASSERT_EQ(d.tabs()->count(), 2);
    // The browse page has to be the current tab of a shown window, since a hidden page gets no
    // paint events.
    d.tabs()->setCurrentIndex(1);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    // A late paint from opening the window would disable OK after the selection below and fail the
    // test for the wrong reason.
    QTest::qWait(50);  // the paints of showing and activating are done
    ASSERT_GE(d.tree()->topLevelItemCount(), 1);
    d.tree()->setCurrentItem(d.tree()->topLevelItem(0));
    EXPECT_TRUE(d.browseOk()->isEnabled());
    // The button's own repaint and the tree's do not count as the page's.
    QTest::qWait(20);
    d.browseOk()->repaint();
    d.tree()->repaint();
    EXPECT_TRUE(d.browseOk()->isEnabled());
    // The tree's parent is the page. repaint() paints at once instead of queueing, so the button
    // can be checked on the next line.
    d.tree()->parentWidget()->repaint();
    EXPECT_FALSE(d.browseOk()->isEnabled());
}
