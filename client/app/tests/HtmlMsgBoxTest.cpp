/*
 * Drives the real message box and tray interface on Qt's offscreen platform, with simulated clicks
 * and keys. The thread running the tests is also the GUI thread, so tests that ask for a box from
 * a worker have to process events until the box appears, and join the worker only after the box
 * was answered. The link tests put real files under a temporary root and record what the box
 * passes to its link opener, so no desktop program starts. All tests share one QApplication, so a
 * change to its state has to be undone.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "client/app/HtmlMsgBox.h"
#include "client/app/QtTrayUi.h"
#include "client/core/SessionSettings.h"
#include "client/core/TrayStrings.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "libs/gui/ProductIcon.h"
#include "testing/Files.h"
#include "testing/TempRoot.h"

using namespace quorvel::tray;

namespace {
// Creates the QApplication that widgets need before any test runs. The last argument 0 of setenv
// keeps a platform already set in the environment, so the tests can also be watched on a real
// display.
struct QtEnvironment : ::testing::Environment {
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so these
        // must outlast SetUp and are static.
        static int argc = 1;
        static char name[] = "client_app_test";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
    }
    QApplication* app = nullptr;
};
// Registered during static initialisation, so that it is in place before the tests are run;
// googletest takes ownership of the object.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// The result follows the order of this list, not the order on screen, so expected lists must be
// written the same way: Cancel comes before Retry for MB_RETRYCANCEL.
std::vector<uint32_t> visibleButtons(HtmlMsgBox& box) {
    std::vector<uint32_t> out;
    for (uint32_t id : {BUTTON_OK, BUTTON_CANCEL, BUTTON_YES, BUTTON_NO, BUTTON_RETRY}) {
        if (QPushButton* b = box.button(id); b && !b->isHidden()) out.push_back(id);
    }
    return out;
}
}  // namespace

TEST(HtmlMsgBoxWidget, ButtonsByTypeAndTheirResults) {
    setLanguageModule(nullptr);
    struct Case {
        uint32_t type;
        std::vector<uint32_t> buttons;
        uint32_t press;
        uint32_t result;
    };
    const Case cases[] = {
        {MB_OK, {BUTTON_OK}, BUTTON_OK, IDOK},
        {MB_OKCANCEL, {BUTTON_OK, BUTTON_CANCEL}, BUTTON_CANCEL, IDCANCEL},
        {MB_RETRYCANCEL, {BUTTON_CANCEL, BUTTON_RETRY}, BUTTON_RETRY, IDRETRY},
        {MB_YESNO, {BUTTON_YES, BUTTON_NO}, BUTTON_YES, IDYES},
        {MB_YESNO, {BUTTON_YES, BUTTON_NO}, BUTTON_NO, IDNO},
    };
    for (const Case& c : cases) {
        HtmlMsgBox box(u"text", u"Quorvel", c.type);
        box.show();
        EXPECT_EQ(visibleButtons(box), c.buttons) << c.type;
        EXPECT_EQ(box.windowTitle(), QStringLiteral("Quorvel"));
        EXPECT_TRUE(box.windowFlags() & Qt::WindowStaysOnTopHint);
        // The click runs the whole path at once: the button's handler stores the result in the
        // model and accept() hides the box. The box is on the stack and never deletes itself, so
        // it can still be asked afterwards.
        QTest::mouseClick(box.button(c.press), Qt::LeftButton);
        EXPECT_EQ(box.messageResult(), c.result) << c.type;
        EXPECT_FALSE(box.isVisible());
    }
}

TEST(HtmlMsgBoxWidget, KeysDoNothingAndLinksOpenOutside) {
    HtmlMsgBox box(u"<p>See <a href=\"https://example.org/x\" target=_blank>this</a></p>", u"c",
                   MB_ICONEXCLAMATION | MB_OKCANCEL);
    std::vector<QUrl> opened;
    box.setLinkOpener([&](const QUrl& u) { opened.push_back(u); });
    box.show();
    // A plain QDialog would close on Escape, and Return could press a default button. The box
    // swallows both, so it stays visible with result 0.
    QTest::keyClick(&box, Qt::Key_Escape);
    QTest::keyClick(&box, Qt::Key_Return);
    EXPECT_TRUE(box.isVisible());
    EXPECT_EQ(box.messageResult(), 0u);
    EXPECT_TRUE(box.view()->toHtml().contains(QStringLiteral("example.org")));
    EXPECT_EQ(box.view()->contextMenuPolicy(), Qt::NoContextMenu);
    // The signal is emitted directly, which tests the handler without depending on where the link
    // is drawn; clickTheLink() covers the real click.
    emit box.view()->anchorClicked(QUrl(QStringLiteral("https://example.org/x")));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString(), QStringLiteral("https://example.org/x"));
    // An empty source shows that the view did not navigate to the link itself.
    EXPECT_TRUE(box.view()->source().isEmpty());
    EXPECT_FALSE(box.iconLabel()->pixmap().isNull());
    box.close();
    EXPECT_EQ(box.messageResult(), 0u);
}

// A click on the link of a box that holds only that link.
std::vector<QUrl> clickTheLink(const std::u16string& href) {
    HtmlMsgBox box(u"<a href=\"" + href + u"\">the link</a>", u"c", MB_OK);
    std::vector<QUrl> opened;
    box.setLinkOpener([&](const QUrl& u) { opened.push_back(u); });
    box.show();
    QTextCursor cursor(box.view()->document());
    // Position 2 lies inside the words "the link", so the centre of the cursor rectangle is over
    // the link. The click goes to the viewport, the child widget that receives the view's mouse
    // events.
    cursor.setPosition(2);
    const QPoint at = box.view()->cursorRect(cursor).center();
    QTest::mouseClick(box.view()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    box.close();
    return opened;
}

// Links open under the rule of the server's document action (checked on the
// decoded link): web and mail links, and documents under the root.
TEST(HtmlMsgBoxWidget, OnlyLinksAndPlainFilesOfTheRootAreOpened) {
    quorvel::testing::TempRoot root;
    // The directory drives/c under the root stands for drive C, so C:\docs\manual.pdf names the
    // manual.pdf written here.
    const std::filesystem::path docs = root.path() / "drives/c/docs";
    quorvel::testing::writeFile(docs / "manual.pdf", "%PDF-1.4");
    quorvel::testing::writeFile(docs / "run.sh", "#!/bin/sh\n");
    std::filesystem::permissions(docs / "run.sh", std::filesystem::perms::owner_all);
    quorvel::testing::writeFile(root.path() / "x.desktop", "[Desktop Entry]\nExec=sh\n");
    quorvel::testing::writeFile(docs / "launcher.desktop", "[Desktop Entry]\nExec=sh\n");
    quorvel::testing::writeFile(docs / "tool.jar", std::string("PK\x03\x04", 4));
    // The outside directory is a sibling whose path begins with the root's own path, so comparing
    // the two as plain text would take it for a part of the root. The symbolic link in docs leads
    // there: away.pdf has an accepted extension and an inside path, and must still be refused for
    // its target.
    const std::filesystem::path outside = root.path().parent_path() / (root.path().filename().string() + "-outside");
    quorvel::testing::writeFile(outside / "away.pdf", "%PDF-1.4");
    std::filesystem::create_symlink(outside / "away.pdf", docs / "away.pdf");
    const QUrl manual = QUrl::fromLocalFile(QString::fromStdString((docs / "manual.pdf").string()));
    struct Case {
        std::u16string href;
        QUrl opened;  // empty: nothing opens
    };
    // Refused and accepted forms stand side by side: a mail link may carry a subject but not an
    // attachment, and line feed and vertical tab are refused both raw and percent-encoded (%0A,
    // %0B). The drive path and the file link to the manual must both open the same local file.
    const Case cases[] = {
        {u"https://example.org/x", QUrl(QStringLiteral("https://example.org/x"))},
        {u"mailto:desk@example.org", QUrl(QStringLiteral("mailto:desk@example.org"))},
        {u"C:\\docs\\manual.pdf", manual},
        {u"file:///C:/docs/manual.pdf", manual},
        {u"C:\\docs\\run.sh", QUrl()},
        {u"C:\\docs\\missing.pdf", QUrl()},
        {u"file://" + QString::fromStdString((root.path() / "x.desktop").string()).toStdU16String(), QUrl()},
        {u"x-custom:payload", QUrl()},
        {u"javascript:alert(1)", QUrl()},
        // What a server's message may carry and must not open.
        {u"C:\\docs\\launcher.desktop", QUrl()},
        {u"C:\\docs\\tool.jar", QUrl()},
        {u"C:\\docs\\away.pdf", QUrl()},
        {u"http://user@example.org/x", QUrl()},
        {u"http://example.org/a%0Ab", QUrl()},
        {u"http://example.org/a\nb", QUrl()},
        {u"http://example.org/a\vb", QUrl()},
        {u"http://example.org/a%0Bb", QUrl()},
        {u"mailto:desk@example.org?attach=/etc/passwd", QUrl()},
        {u"mailto:desk@example.org?subject=Toner", QUrl(QStringLiteral("mailto:desk@example.org?subject=Toner"))},
    };
    for (const Case& c : cases) {
        const std::vector<QUrl> opened = clickTheLink(c.href);
        if (c.opened.isEmpty()) {
            EXPECT_TRUE(opened.empty()) << QString::fromStdU16String(c.href).toStdString();
        } else {
            // ASSERT stops the test here when nothing was opened, as the next line reads the first
            // element.
            ASSERT_EQ(opened.size(), 1u) << QString::fromStdU16String(c.href).toStdString();
            EXPECT_EQ(opened[0], c.opened) << opened[0].toString().toStdString();
        }
    }
    // This directory lies beside the root and not in it, so it is removed separately.
    std::filesystem::remove_all(outside);
}

TEST(HtmlMsgBoxWidget, PlainTextLineFeedsBecomeLines) {
    // HTML would fold a line feed into a space. The break may come back as a line feed or as
    // U+2028, Qt's line separator, and either one counts.
    HtmlMsgBox box(u"first\nsecond", u"c", 0);
    EXPECT_TRUE(box.view()->toPlainText().contains(QStringLiteral("first\nsecond")) ||
                box.view()->toPlainText().contains(QStringLiteral("first\u2028second")));
}

// The tray shows the product's own icon, drawn from its SVG.
TEST(QtTrayUiIcon, IsTheProductIcon) {
    QtTrayUi ui;
    const QImage product = quorvel::gui::productIcon().pixmap(32).toImage();
    ASSERT_FALSE(product.isNull());
    EXPECT_EQ(ui.trayIcon()->icon().pixmap(32).toImage(), product);
    // Not a blank square: the printer is drawn in colour on a clear ground.
    EXPECT_EQ(product.pixelColor(0, 0).alpha(), 0);
    // In the 32 x 32 image this point is near the middle, where the drawing must be, while the
    // corner has to be transparent.
    EXPECT_GT(product.pixelColor(16, 20).alpha(), 0);
}

// The message is drawn in the user's font, not a smaller one of its own.
TEST(HtmlMsgBoxWidget, TextFollowsTheApplicationFont) {
    // The font belongs to the whole application, so it is put back at the end for the tests that
    // follow.
    const QFont before = QApplication::font();
    QFont large = before;
    large.setPointSize(16);
    QApplication::setFont(large);
    {
        HtmlMsgBox box(u"Your print job <b>report.pdf</b> was printed.", u"c", 0);
        box.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
        // QFontInfo gives the pixel size really used, so a size set in points can be compared with
        // the view's.
        const int wanted = QFontInfo(large).pixelSize();
        EXPECT_EQ(QFontInfo(box.view()->font()).pixelSize(), wanted);
        QTextCursor cursor(box.view()->document());
        // charFormat() describes the character before the cursor, so the cursor has to move past
        // the first one.
        cursor.movePosition(QTextCursor::NextCharacter);
        EXPECT_EQ(QFontInfo(cursor.charFormat().font()).pixelSize(), wanted);
    }
    QApplication::setFont(before);
}

TEST(QtTrayUiBoxes, AWorkerThreadGetsTheAnswerOfABoxOnTheGuiThread) {
    QtTrayUi ui;
    uint32_t result = 0;
    // The worker stays blocked inside showHtmlMessage until the box is answered, so result is read
    // only after the join.
    std::thread worker([&] { result = ui.showHtmlMessage(u"from a worker", u"Quorvel", MB_YESNO); });
    HtmlMsgBox* box = nullptr;
    // Each round processes events, which is what lets the queued box open. With 2000 rounds of 5
    // ms the wait gives up after about ten seconds.
    for (int i = 0; i < 2000 && !box; ++i) {
        QCoreApplication::processEvents();
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* b = qobject_cast<HtmlMsgBox*>(w); b && b->isVisible()) box = b;
        }
        if (!box) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box->button(BUTTON_NO), Qt::LeftButton);
    for (int i = 0; i < 100; ++i) QCoreApplication::processEvents();
    worker.join();
    EXPECT_EQ(result, uint32_t(IDNO));
}

TEST(QtTrayUiBoxes, ClosingTheOpenBoxCancelsTheLastOneOnly) {
    QtTrayUi ui;
    // Closed boxes can stay in the widget list until they are deleted, so only visible ones count.
    auto visibleBoxes = [] {
        std::vector<HtmlMsgBox*> boxes;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<HtmlMsgBox*>(w); b && b->isVisible()) boxes.push_back(b);
        return boxes;
    };
    // Processes events until exactly this many boxes are visible, and reports false when that does
    // not happen within about ten seconds.
    auto waitForBoxes = [&](size_t count) {
        for (int i = 0; i < 2000 && visibleBoxes().size() != count; ++i) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return visibleBoxes().size() == count;
    };
    // 99 is no result of a box, so it shows that a worker is still waiting.
    std::atomic<uint32_t> first{99}, second{99};
    std::thread a([&] { first = ui.showHtmlMessage(u"first", u"Quorvel", MB_OK); });
    // The first box must be on screen before the second is asked for; otherwise either could be
    // the one shown last.
    ASSERT_TRUE(waitForBoxes(1));
    HtmlMsgBox* firstBox = visibleBoxes().front();
    std::thread b([&] { second = ui.showHtmlMessage(u"second", u"Quorvel", MB_YESNO); });
    ASSERT_TRUE(waitForBoxes(2));

    // The box shown last ends as if Cancel was pressed, although it has none.
    closeOpenMessageBox();
    // No events need processing before this join: closing the box emits finished at once, and that
    // fulfils the promise the worker waits on. Yes/No boxes qualify for closing through their No
    // button.
    b.join();
    EXPECT_EQ(second, uint32_t(IDCANCEL));
    ASSERT_TRUE(waitForBoxes(1));
    EXPECT_EQ(visibleBoxes().front(), firstBox);

    // Nothing is recorded now: the first box stays.
    closeOpenMessageBox();
    // Events run for a moment, so that a closing that was merely delayed would also be noticed.
    QTest::qWait(20);
    ASSERT_TRUE(waitForBoxes(1));
    EXPECT_EQ(first, 99u);
    QTest::mouseClick(firstBox->button(BUTTON_OK), Qt::LeftButton);
    a.join();
    EXPECT_EQ(first, uint32_t(IDOK));

    // A box with OK only answers 2 as well.
    std::thread c([&] { first = ui.showHtmlMessage(u"third", u"Quorvel", MB_OK); });
    ASSERT_TRUE(waitForBoxes(1));
    closeOpenMessageBox();
    c.join();
    EXPECT_EQ(first, uint32_t(IDCANCEL));
}

TEST(QtTrayUiDisplay, SessionSettingsTakeTheScreenSize) {
    quorvel::testing::TempRoot root;
    RegKey key;
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", platform::registry::KEY_ALL_ACCESS, key), 0u);
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", u"ProductVersion", u"9.1"));
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    // The same calculation as in recordDisplaySize(): logical size times the device pixel ratio.
    const QSize pixels = screen->geometry().size() * screen->devicePixelRatio();
    ASSERT_GT(pixels.width(), 0);
    {
        // The constructor records the size at once, so no events are needed before the settings
        // are collected. Leaving the block destroys the interface, which clears the display size
        // source again.
        QtTrayUi ui;
        const ClientSessionSettings s = collectSessionSettings();
        EXPECT_EQ(s.displayWidth, uint32_t(pixels.width()));
        EXPECT_EQ(s.displayHeight, uint32_t(pixels.height()));
    }
}
