// Every window of the tray program as users meet it, on a 1024x768 screen in
// the fixed look, at the scale the test runs with (QT_SCALE_FACTOR; ctest
// runs it at 1 and at 2): no layout fault (DialogCheck.h) with the program's
// texts nor with the longest texts, and each window done with the keyboard
// alone. QUORVEL_NARROW_DIALOG=NAME narrows that window (DialogCheck.h).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>

#include "client/app/HtmlMsgBox.h"
#include "client/dialogs/BillingDialog.h"
#include "client/dialogs/BillingPickerDialog.h"
#include "client/dialogs/CredentialPromptDialog.h"
#include "client/dialogs/PinCodeDialog.h"
#include "client/dialogs/RedundancyDialog.h"
#include "client/dialogs/tests/DialogScenes.h"
#include "libs/gui/AccessKeys.h"
#include "libs/gui/DialogCheck.h"
#include "libs/gui/DialogLook.h"
#include "libs/gui/QtPrinting.h"
#include "testing/fakeprintserver/FakePrintServer.h"

using namespace quorvel::tray;
using namespace quorvel::tray::scenes;
using quorvel::gui::kCheckScreen;

namespace {

// Taking the address runs checkApplication() while the program's globals are set up, so the
// application object is there before the first test. A QWidget can't be built without a
// QApplication.
const auto* const app = &quorvel::gui::checkApplication();

// The parameter is a pair of scene name and text length, so one test body serves every window with
// the English and with the longest texts.
class ClientDialogLayout : public ::testing::TestWithParam<std::tuple<std::string, Texts>> {};

// The windows and what the desktop shows.
std::vector<std::string> allScenes() {
    // names() returns a reference to a shared list, so this takes a copy to append to. With the
    // eight windows and the three desktop pictures the result has 11 names.
    std::vector<std::string> all = ClientScenes::names();
    // Two calls of desktopNames() give begin and end. That works because both calls return the
    // same static vector; a function returning a fresh copy would give iterators of two different
    // lists.
    all.insert(all.end(), ClientScenes::desktopNames().begin(), ClientScenes::desktopNames().end());
    return all;
}

// GoogleTest accepts letters, digits and underscores in a parameter's name, so the dashes of the
// scene names have to go: "billing-picker-browse" becomes "billing_picker_browse". The string
// comes by value, and the loop changes that copy.
std::string sceneTestName(std::string name) {
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

// The suffix keeps the two runs of a scene apart, as GoogleTest refuses duplicate names in a
// suite: ("pin-code", Longest) gives "pin_code_longest" and ("pin-code", English) gives
// "pin_code".
std::string paramName(const ::testing::TestParamInfo<ClientDialogLayout::ParamType>& info) {
    return sceneTestName(std::get<0>(info.param) + (std::get<1>(info.param) == Texts::Longest ? "_longest" : ""));
}

}  // namespace

// The scenes object is declared before the scene, here and in the tests below, so it is destroyed
// after it: the window goes first, while the fake server it talks to is still there.
TEST_P(ClientDialogLayout, NoTextCutNoOverlapFitsTheScreen) {
    const auto& [name, texts] = GetParam();
    ClientScenes scenes(texts);
    Scene scene = scenes.make(name);
    const QStringList faults = quorvel::gui::checkedWindow(scene.window, name);
    EXPECT_TRUE(faults.isEmpty()) << name << ":" << quorvel::gui::faultLines(faults);
}

// Combine() pairs all 11 names with both text lengths, which makes 22 tests.
INSTANTIATE_TEST_SUITE_P(Scenes, ClientDialogLayout,
                         ::testing::Combine(::testing::ValuesIn(allScenes()),
                                            ::testing::Values(Texts::English, Texts::Longest)),
                         paramName);

// At a 16 pt desktop font too (the font the check application has for the test).
class ClientDialogLargeFont : public ::testing::TestWithParam<std::string> {};

// The large font is set before the scene is built, because some scenes take sizes and fonts from
// their widgets while building: the balloon derives its bold title from the label's font, and the
// open menu is drawn into a picture.
TEST_P(ClientDialogLargeFont, NoTextCutNoOverlapFitsTheScreen) {
    const std::string& name = GetParam();
    const QFont normal = QApplication::font();
    QFont large = normal;
    large.setPointSize(16);
    QApplication::setFont(large);
    {
        // The inner block ends the window's life before the normal font comes back, so the whole
        // scene lives at 16 pt.
        ClientScenes scenes(Texts::English);
        Scene scene = scenes.make(name);
        const QStringList faults = quorvel::gui::checkedWindow(scene.window, name);
        // This is an EXPECT on purpose: an ASSERT would leave the function at once, skip the line
        // that restores the font, and hand 16 pt to the tests that follow in the same process.
        EXPECT_TRUE(faults.isEmpty()) << name << " at 16 pt:" << quorvel::gui::faultLines(faults);
    }
    QApplication::setFont(normal);
}

INSTANTIATE_TEST_SUITE_P(Scenes, ClientDialogLargeFont, ::testing::ValuesIn(allScenes()),
                         [](const auto& info) { return sceneTestName(info.param); });

// The check itself: the billing window squeezed below what its layout needs
// is reported (the same as QUORVEL_NARROW_DIALOG=billing does to the test above).
TEST(ClientDialogLayoutCheck, ANarrowedWindowIsReported) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make("billing");
    ASSERT_TRUE(quorvel::gui::showForCheck(scene.window));
    // setFixedWidth() sets both minimum and maximum, which overrides the minimum the layout asks
    // for. The multiplication comes first because these are whole numbers: 500 * 6 / 10 is 300,
    // while 6 / 10 alone would be 0.
    scene.window->setFixedWidth(scene.window->width() * 6 / 10);
    // Resizing a shown window may leave events waiting; they are handled here so that the check
    // measures the narrow layout and not the old one.
    QApplication::processEvents();
    const QStringList faults = quorvel::gui::layoutFaults(scene.window, kCheckScreen);
    // filter() keeps the lines that contain the given words. The too-narrow report has to come
    // exactly once for the window, while the number of cut texts is left open as long as there is
    // one.
    EXPECT_TRUE(faults.filter(QStringLiteral("its layout needs at least")).size() == 1)
        << quorvel::gui::faultLines(faults);
    EXPECT_FALSE(faults.filter(QStringLiteral("cut")).isEmpty()) << quorvel::gui::faultLines(faults);
}

// Every window narrowed below what its layout allows is reported: the check
// sees each of them, not only the billing window.
class ClientDialogNarrowed : public ::testing::TestWithParam<std::string> {};

// Whatever fault is found will do here, since a menu, a balloon and a dialog fail in different
// ways; the wording is checked for the billing window above.
TEST_P(ClientDialogNarrowed, IsReported) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make(GetParam());
    ASSERT_TRUE(quorvel::gui::showForCheck(scene.window));
    quorvel::gui::narrowWindow(scene.window);
    EXPECT_FALSE(quorvel::gui::layoutFaults(scene.window, kCheckScreen).isEmpty());
}

// The list includes the desktop pictures, so the check is proven for the same 11 scenes that the
// layout tests rely on it for.
INSTANTIATE_TEST_SUITE_P(Scenes, ClientDialogNarrowed, ::testing::ValuesIn(allScenes()),
                         [](const auto& info) { return sceneTestName(info.param); });

// ---- the keyboard alone ----------------------------------------------------

// Every window: Tab reaches each input and button, buttons and labels have
// access keys of their own, Enter has a default button and Escape closes the
// window; a screen reader can name every input and list. The message box
// takes neither Enter nor Escape (MessageBoxTabToAButtonAndSpace below).
class ClientDialogKeys : public ::testing::TestWithParam<std::tuple<std::string, Texts>> {};

TEST_P(ClientDialogKeys, TabReachesEveryInputEnterAndEscapeWork) {
    const auto& [name, texts] = GetParam();
    const bool takesEnterAndEscape = name != "message-box";
    ClientScenes scenes(texts);
    Scene scene = scenes.make(name);
    ASSERT_TRUE(quorvel::gui::showForCheck(scene.window));
    // Both lists are joined so that a failure shows the missing keys and the missing names of a
    // window together.
    QStringList faults = quorvel::gui::keyboardFaults(scene.window) + quorvel::gui::nameFaults(scene.window);
    if (!takesEnterAndEscape)
        faults.removeIf([](const QString& f) { return f.endsWith(QStringLiteral("no default button for Enter")); });
    // The faults are reported without ending the test, so the Escape part below still runs for a
    // window that has some.
    EXPECT_TRUE(faults.isEmpty()) << name << ":" << quorvel::gui::faultLines(faults);
    if (takesEnterAndEscape) {
        // The key goes to the widget with the focus, as a real key press would, and travels up to
        // the window if that widget doesn't use it. Without a focus widget the window gets it
        // directly, as keyClick() needs a widget to send to.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : scene.window, Qt::Key_Escape);
        EXPECT_FALSE(scene.window->isVisible()) << name;
    }
}

// The desktop pictures are left out: they are made of labels and have nothing to type into or to
// close. Eight windows with two text lengths make 16 tests.
INSTANTIATE_TEST_SUITE_P(Scenes, ClientDialogKeys,
                         ::testing::Combine(::testing::ValuesIn(ClientScenes::names()),
                                            ::testing::Values(Texts::English, Texts::Longest)),
                         paramName);

// Every window with its names, buddies and access keys taken away is
// reported: the checks see each of them.
class ClientDialogSpoilt : public ::testing::TestWithParam<std::string> {};

// This is the counterpart of ClientDialogKeys: it shows that an empty fault list there means
// something, because the same window does produce faults once its names and keys are gone.
TEST_P(ClientDialogSpoilt, WithoutNamesAndKeysIsReported) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make(GetParam());
    ASSERT_TRUE(quorvel::gui::showForCheck(scene.window));
    quorvel::gui::spoilNamesAndKeys(scene.window);
    EXPECT_FALSE(quorvel::gui::accessKeyFaults(scene.window).isEmpty());
    // A menu has no inputs to name; the message box only its buttons.
    if (GetParam() != "message-box" && GetParam() != "tray-menu") {
        EXPECT_FALSE(quorvel::gui::nameFaults(scene.window).isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, ClientDialogSpoilt, ::testing::ValuesIn(ClientScenes::names()),
                         [](const auto& info) { return sceneTestName(info.param); });

TEST(ClientDialogKeyboard, PinCodeTypedTwiceAndEnterSendsIt) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make("pin-code");
    // The cast is unchecked and rests on make() handing out a PinCodeDialog under this name. The
    // scene owns the dialog, so d may be used while scene is in scope.
    auto* d = static_cast<PinCodeDialog*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(d));
    EXPECT_EQ(QApplication::focusWidget(), d->firstEntry());
    // The chain starts at the widget with the focus. OK is not in it yet, because nothing has been
    // typed.
    EXPECT_EQ(quorvel::gui::tabChain(), (QStringList{"firstEntry", "secondEntry", "QPushButton \"Cancel\""}));
    QTest::keyClicks(QApplication::focusWidget(), "4711");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), d->secondEntry());
    QTest::keyClicks(QApplication::focusWidget(), "4711");
    // Both fields now hold the same four digits, which the scene's limits of 4 to 8 digits allow,
    // and OK has joined the chain. It starts at the second field this time and wraps, so the first
    // field comes last.
    EXPECT_EQ(quorvel::gui::tabChain(),
              (QStringList{"secondEntry", "QPushButton \"OK\"", "QPushButton \"Cancel\"", "firstEntry"}));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_FALSE(d->isVisible());
}

// The labels' keys take the focus to their fields.
TEST(ClientDialogKeyboard, PinCodeLabelsKeysReachTheFields) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make("pin-code");
    auto* d = static_cast<PinCodeDialog*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(d));
    QTest::keyClicks(QApplication::focusWidget(), "4711");
    // Alt+R and Alt+P come from the English captions, so this scene has to be made with
    // Texts::English. The keys go to the window and not to a field, since a shortcut is looked up
    // for the whole window.
    QTest::keyClick(d, Qt::Key_R, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), d->secondEntry());
    QTest::keyClick(d, Qt::Key_P, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), d->firstEntry());
}

TEST(ClientDialogKeyboard, PinCodeEscapeCancels) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make("pin-code");
    auto* d = static_cast<PinCodeDialog*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(d));
    // Two digits are below the scene's minimum of four, so the dialog is left with an entry that
    // couldn't be sent.
    QTest::keyClicks(QApplication::focusWidget(), "12");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(d->result(), QDialog::Rejected);
    // Rejected is also the result a dialog has before it is answered, so it takes this line to
    // show that Escape closed the window.
    EXPECT_FALSE(d->isVisible());
}

TEST(ClientDialogKeyboard, CredentialsTypedAndEnterConfirms) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make("credential-prompt");
    auto* d = static_cast<CredentialPromptDialog*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(d));
    EXPECT_EQ(QApplication::focusWidget(), d->userField());
    // Unlike in the PIN code window, OK can be reached while both fields are still empty.
    EXPECT_EQ(quorvel::gui::tabChain(),
              (QStringList{"userName", "password", "QPushButton \"OK\"", "QPushButton \"Cancel\""}));
    QTest::keyClicks(QApplication::focusWidget(), "anna.lindqvist");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClicks(QApplication::focusWidget(), "secret");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    std::u16string user, password;
    // take() fills both strings, which shows that the keystrokes ended up in the right fields and
    // weren't mixed up by the Tab between them.
    d->take(user, password);
    EXPECT_EQ(user, u"anna.lindqvist");
    EXPECT_EQ(password, u"secret");
}

TEST(ClientDialogKeyboard, CredentialsEscapeCancels) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make("credential-prompt");
    ASSERT_TRUE(quorvel::gui::showForCheck(scene.window));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(static_cast<QDialog*>(scene.window)->result(), QDialog::Rejected);
}

TEST(ClientDialogKeyboard, BillingCodeTypedAndEnterValidates) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make("billing");
    auto* d = static_cast<BillingDialog*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(d));
    EXPECT_EQ(QApplication::focusWidget(), d->codeBox());
    // For this job only: the validity fields are off.
    EXPECT_EQ(quorvel::gui::tabChain(),
              (QStringList{"billingCode", "browseButton", "QRadioButton \"This print job only\"",
                           "QPushButton \"Help\"", "QPushButton \"OK\"", "QPushButton \"Cancel\""}));
    // Ctrl+A selects whatever the box holds, so that the typed code replaces it and isn't added to
    // it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(QApplication::focusWidget(), "FIN-2026-0418");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_FALSE(d->isVisible());
    std::vector<std::string> checked;
    // The fake server keeps the requests it got; those with command 47 carry the code to be
    // checked. Collecting their texts and comparing the whole list checks two things at once: the
    // right code was sent, and it was sent once. A second check would make the list two entries
    // long.
    for (const auto& r : scenes.server().requests())
        if (r.command == 47) checked.push_back(r.text("firstText"));
    EXPECT_EQ(checked, std::vector<std::string>{"FIN-2026-0418"});
}

// Tab enters the two choices at the checked one; Down chooses the other,
// which opens the validity fields to Tab.
TEST(ClientDialogKeyboard, BillingValidityChosenWithDownAndTyped) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make("billing");
    auto* d = static_cast<BillingDialog*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(d));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(QApplication::focusWidget(), "FIN-2026-0418");
    // The first Tab leads from the code box to the browse button, the second to the checked one of
    // the two choices.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), d->thisJobOnlyButton());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), d->validForButton());
    EXPECT_TRUE(d->validForButton()->isChecked());
    // This has to hold before going on, because the amount is typed into this field below and a
    // disabled field takes no focus.
    ASSERT_TRUE(d->amountField()->isEnabled());
    // The checked choice is the one stop for both radio buttons, and the two validity fields now
    // follow it. The chain wraps after Cancel back to the code box.
    EXPECT_EQ(quorvel::gui::tabChain(),
              (QStringList{"QRadioButton \"Make billing code valid for:\"", "validityAmount", "validityUnit",
                           "QPushButton \"Help\"", "QPushButton \"OK\"", "QPushButton \"Cancel\"", "billingCode",
                           "browseButton"}));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), d->amountField());
    // Without selecting first, the 2 would be added to the amount in the field: a 5 would become
    // 52 or 25.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(QApplication::focusWidget(), "2");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_FALSE(d->isVisible());
}

// Escape closes the window without a word to the server; Cancel tells the
// server (command 48, sent without waiting for an answer: the test waits for
// it, and Escape's would have come first).
TEST(ClientDialogKeyboard, BillingEscapeClosesCancelTellsTheServer) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make("billing");
    auto* d = static_cast<BillingDialog*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(d));
    // The requests are held in a local variable so that begin() and end() belong to one list. The
    // lambda asks the server anew at each call, which lets the wait below see a request that comes
    // in later.
    const auto cancels = [&] {
        const auto requests = scenes.server().requests();
        return std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.command == 48; });
    };
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(d->isVisible());
    // Escape has closed the dialog but not deleted it, as the scene owns it. click() works on a
    // hidden button as long as it is enabled.
    d->cancelButton()->click();
    // qWaitFor() keeps handling events and returns as soon as the condition holds; the 20000 ms
    // are the limit for a slow machine and not a fixed delay.
    EXPECT_TRUE(QTest::qWaitFor([&] { return cancels() > 0; }, 20000));
    // A message sent by Escape as well would make this 2.
    EXPECT_EQ(cancels(), 1);
}

// One Enter in the search field sends one search to the server.
TEST(ClientDialogKeyboard, BillingPickerEnterSearchesOnce) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make("billing-picker");
    auto* d = static_cast<BillingPickerDialog*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(d));
    const auto searches = [&] {
        const auto requests = scenes.server().requests();
        return std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.command == 49; });
    };
    // Making the scene has already clicked Search for "2026", so the count doesn't start at zero
    // and the test compares before and after.
    const auto before = searches();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(QApplication::focusWidget(), "Finance");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // The count is read without a wait, unlike the one for Cancel above: the test relies on the
    // search being done within the key press.
    EXPECT_EQ(searches() - before, 1);
    // Enter in the search field must start a search and not also press a button that closes the
    // window.
    EXPECT_TRUE(d->isVisible());
}

TEST(ClientDialogKeyboard, BillingPickerSearchChooseWithArrowsAndEnter) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make("billing-picker");
    auto* d = static_cast<BillingPickerDialog*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(d));
    EXPECT_EQ(QApplication::focusWidget(), d->searchField());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(QApplication::focusWidget(), "Finance");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // Two rows at least are needed, because the Down key is pressed twice below.
    ASSERT_GT(d->results()->topLevelItemCount(), 1);
    EXPECT_TRUE(d->isVisible());
    // OK is missing from the chain while no result is chosen; the tab bar closes the circle.
    EXPECT_EQ(quorvel::gui::tabChain(),
              (QStringList{"searchField", "QPushButton \"Search\"", "results", "QPushButton \"Cancel\"",
                           "qt_tabwidget_tabbar"}));
    // One Tab leads to the Search button, the next to the result list.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), d->results());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    EXPECT_TRUE(d->searchOk()->isEnabled());
    // Column 1 of the row holds the code. It is read before Enter, while the row is still the
    // current one in the open window.
    const QString code = d->results()->currentItem()->text(1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_FALSE(d->isVisible());
    // Reading an empty optional is undefined, so the test stops here if nothing was chosen.
    ASSERT_TRUE(d->chosenCode().has_value());
    EXPECT_EQ(QString::fromStdU16String(*d->chosenCode()), code);
}

// Coming from the search page: Down moves to the next code, Enter takes it
// (OK is the page's default button).
TEST(ClientDialogKeyboard, BillingPickerBrowseChooseWithArrowsAndEnter) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make("billing-picker-browse");
    auto* d = static_cast<BillingPickerDialog*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(d));
    ASSERT_EQ(QApplication::focusWidget(), d->tree());
    // The scene has chosen FIN-2026-0418, the second code of the second department. Down therefore
    // moves to the third, FIN-2026-0419.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    ASSERT_NE(d->tree()->currentItem(), nullptr);
    const QString text = d->tree()->currentItem()->text(0);
    // Enter in the tree reaches OK through the dialog's default button, which has to be enabled
    // for that; both are checked first so that a failure tells which step went wrong.
    EXPECT_TRUE(d->browseOk()->isEnabled() && d->browseOk()->isDefault());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_FALSE(d->isVisible());
    ASSERT_TRUE(d->chosenCode().has_value());
    const QString code = QString::fromStdU16String(*d->chosenCode());
    // A line of the tree ends with its code in brackets, such as " (FIN-2026-0419)", while
    // chosenCode() gives the bare code. The comparison shows that the code belongs to the line
    // that was current.
    EXPECT_TRUE(text.endsWith(QStringLiteral(" (%1)").arg(code))) << text.toStdString();
}

TEST(ClientDialogKeyboard, BillingPickerEscapeChoosesNothing) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make("billing-picker");
    auto* d = static_cast<BillingPickerDialog*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(d));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(d->isVisible());
    // Cancelling leaves the optional without a value, which a caller can tell from a chosen code.
    EXPECT_FALSE(d->chosenCode().has_value());
}

TEST(ClientDialogKeyboard, FollowPrintPrinterChosenWithArrowsAndEnter) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make("follow-print");
    auto* d = static_cast<RedundancyDialog*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(d));
    EXPECT_EQ(QApplication::focusWidget(), d->list());
    EXPECT_EQ(quorvel::gui::tabChain(), (QStringList{"printers", "QPushButton \"Print\"", "QPushButton \"Cancel\""}));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    // The size is checked before front() is called, because front() of an empty list is undefined.
    ASSERT_EQ(d->list()->selectedItems().size(), 1);
    // The list opens with its first row chosen, so a single Down ends on index 1.
    EXPECT_EQ(d->list()->selectedItems().front(), d->list()->topLevelItem(1));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_FALSE(d->isVisible());
}

// The first printer comes chosen: Enter at once prints to it.
TEST(ClientDialogKeyboard, FollowPrintEnterAtOncePrintsToTheFirst) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make("follow-print");
    auto* d = static_cast<RedundancyDialog*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(d));
    ASSERT_EQ(d->list()->selectedItems().size(), 1);
    EXPECT_EQ(d->list()->selectedItems().front(), d->list()->topLevelItem(0));
    // Selected and current are two states in Qt: the selection says which row is chosen, the
    // current row is where the arrow keys start. Both have to be on the first printer.
    EXPECT_EQ(d->list()->currentItem(), d->list()->topLevelItem(0));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // The scene turns showBoxes off, so a message wouldn't appear on the screen, and the test
    // looks at lastBox instead. QString() equals any empty string.
    EXPECT_EQ(d->lastBox, QString());
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_FALSE(d->isVisible());
}

TEST(ClientDialogKeyboard, FollowPrintEscapeCancels) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make("follow-print");
    ASSERT_TRUE(quorvel::gui::showForCheck(scene.window));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(static_cast<QDialog*>(scene.window)->result(), QDialog::Rejected);
}

// The box ignores Enter and Escape (a box that pops up while the user types
// is not answered by a stray key); Tab goes from button to button and Space
// presses the one with the focus.
TEST(ClientDialogKeyboard, MessageBoxTabToAButtonAndSpace) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make("message-box");
    auto* box = static_cast<HtmlMsgBox*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(box));
    EXPECT_EQ(QApplication::focusWidget(), box->button(BUTTON_OK));
    // Both keys are pressed before the one check below; if either closed the box, it would fail.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(box->isVisible());
    const QStringList chain = quorvel::gui::tabChain();
    EXPECT_TRUE(chain.contains(QStringLiteral("button1044")) && chain.contains(QStringLiteral("button1048")))
        << quorvel::gui::faultLines(chain);
    // The loop tabs on until Cancel has the focus, however many links or buttons lie before it.
    // The second condition ends it should the box close on the way.
    while (QApplication::focusWidget() != box->button(BUTTON_CANCEL) && box->isVisible())
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_FALSE(box->isVisible());
    EXPECT_EQ(box->messageResult(), 2u);  // IDCANCEL
}

TEST(ClientDialogKeyboard, TrayMenuArrowsAndEnterPickAnItem) {
    ClientScenes scenes(Texts::English);
    Scene scene = scenes.make("tray-menu");
    auto* menu = static_cast<QMenu*>(scene.window);
    // popup() returns at once, while exec() would wait for a choice and the test couldn't press
    // any keys. The point lies well inside the 1024x768 screen.
    menu->popup(QPoint(700, 500));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    QStringList walked;
    // Nothing is active when the menu opens, so the first Down goes to the first item. There are
    // as many presses as actions, and Down skips separators: the comparison below matches because
    // the menu has four items and nothing else.
    for (int i = 0; i < menu->actions().size(); ++i) {
        QTest::keyClick(menu, Qt::Key_Down);
        walked << (menu->activeAction() ? menu->activeAction()->text() : QString());
    }
    EXPECT_EQ(walked, (QStringList{"&Search for printers", "&Manage my print jobs", "&Client billing",
                                   "&Log out from Quorvel"}));
    // Log-out without a server to reach only says so (to the scene's silent window).
    QSignalSpy logout(menu->actions().last(), &QAction::triggered);
    // The fourth Down left the log-out item active, so that is the one Enter triggers. The spy was
    // connected before the key, as it counts signals from then on.
    QTest::keyClick(menu, Qt::Key_Return);
    EXPECT_EQ(logout.size(), 1);
    EXPECT_FALSE(menu->isVisible());
}
