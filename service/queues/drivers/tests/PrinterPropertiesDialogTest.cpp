// The printer properties window offscreen over a running spooler, and
// rundll32's "/p" without a display.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

#include "platform/process/Process.h"
#include "platform/spooler/Spooler.h"
#include "service/queues/drivers/PrinterPropertiesDialog.h"
#include "service/queues/drivers/tests/OfficePrinter.h"

namespace spl = platform::spooler;
using client::PrinterProperties;
using client::PrinterPropertiesDialog;

namespace {

// googletest calls SetUp once when the run starts, before the first test, so the application
// exists before any window is built. It is not deleted and lives until the process ends.
struct QtEnvironment : ::testing::Environment {
    // QT_QPA_PLATFORM is read while QApplication is constructed, so it has to be set first. The
    // last argument 0 keeps a platform the caller has already chosen.
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // QApplication keeps a reference to argc and uses argv for its whole life, so these have
        // to outlive SetUp, which is why they are static.
        static int argc = 1;
        static char name[] = "queues_printui_window_test";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
    }
    QApplication* app = nullptr;
};
// Registered during static initialisation, before main. googletest takes ownership of the
// environment, so nothing here may delete it.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class PropertiesWindow : public drivers_test::OfficePrinterTest {
protected:
    // Loads a fresh PrinterProperties, so the answer comes from the spooler and not from the
    // object the dialog was given.
    static std::u16string location(const std::u16string& printer) {
        PrinterProperties p;
        EXPECT_EQ(p.load(printer), 0u);
        return p.edits.location;
    }
};

}  // namespace

TEST_F(PropertiesWindow, ShowsThePrinterAndSavesWhatWasTyped) {
    PrinterProperties p;
    ASSERT_EQ(p.load(u"Office"), 0u);
    PrinterPropertiesDialog d(p);
    // With boxes off a message is left in lastBox, which is checked below. A modal box would wait
    // for a click that does not come.
    d.showBoxes = false;
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Office Properties"));
    EXPECT_EQ(d.nameField()->text(), QStringLiteral("Office"));
    EXPECT_EQ(d.driverLine()->text(), QStringLiteral("Generic / Text Only"));
    EXPECT_EQ(d.portLine()->text(), QStringLiteral("IP_1"));
    EXPECT_EQ(d.statusLine()->text(), QStringLiteral("Ready"));
    EXPECT_GT(d.settingsList()->topLevelItemCount(), 0);
    EXPECT_FALSE(d.applyButton()->isEnabled());
    EXPECT_TRUE(d.shareNameField()->isReadOnly());  // not shared

    // Sent as key events, so the field takes them as typing, and that is what enables Apply.
    QTest::keyClicks(d.locationField(), "Floor 2");
    EXPECT_TRUE(d.applyButton()->isEnabled());
    d.applyButton()->click();
    EXPECT_EQ(location(u"Office"), u"Floor 2");
    EXPECT_FALSE(d.applyButton()->isEnabled());

    // Sharing without a share name is refused with its reason; the window stays.
    d.sharedBox()->setChecked(true);
    EXPECT_FALSE(d.shareNameField()->isReadOnly());
    // OK tries to save first. A refused save must not accept the dialog, so the same window can be
    // corrected and confirmed again below.
    d.okButton()->click();
    EXPECT_EQ(d.lastBox, QStringLiteral("A shared printer needs a share name."));
    EXPECT_NE(d.result(), QDialog::Accepted);
    QTest::keyClicks(d.shareNameField(), "office");
    d.okButton()->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    PrinterProperties after;
    ASSERT_EQ(after.load(u"Office"), 0u);
    EXPECT_TRUE(after.edits.shared);
    EXPECT_EQ(after.edits.shareName, u"office");
}

TEST_F(PropertiesWindow, ReadOnlyForAUserWhoMayNotManageThePrinter) {
    // The scope comes before load, so the right to manage the printer is judged for this caller
    // and not for the one running the test.
    spl::CallerScope ordinary({4242, 1, 0, 0});
    PrinterProperties p;
    ASSERT_EQ(p.load(u"Office"), 0u);
    PrinterPropertiesDialog d(p);
    EXPECT_TRUE(d.nameField()->isReadOnly());
    EXPECT_TRUE(d.locationField()->isReadOnly());
    EXPECT_TRUE(d.commentField()->isReadOnly());
    EXPECT_FALSE(d.sharedBox()->isEnabled());
    EXPECT_FALSE(d.orientationBox()->isEnabled());
    EXPECT_FALSE(d.applyButton()->isEnabled());
}

TEST_F(PropertiesWindow, TheWindowOfPrintUiEntryRunsAndCloses) {
    // The window (or the box of a missing printer) is closed as soon as it shows.
    QStringList seen;
    // runPrinterPropertiesWindow returns only after its window is closed, so the closing has to
    // come from a timer that fires inside the window's own event loop.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen << box->text();
            box->done(QMessageBox::Ok);
        } else if (auto* w = qobject_cast<PrinterPropertiesDialog*>(QApplication::activeModalWidget())) {
            seen << w->windowTitle();
            w->reject();
        }
    });
    // The timer repeats, so one timer serves both calls below. A tick that finds no modal window
    // does nothing.
    closer.start(10);
    EXPECT_EQ(client::runPrinterPropertiesWindow(u"Office"), 0);
    EXPECT_EQ(client::runPrinterPropertiesWindow(u"No such printer"), 1);
    closer.stop();
    // Two entries mean that each call showed one window: the dialog for the first, the message box
    // for the second.
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[0], QStringLiteral("Office Properties"));
    EXPECT_TRUE(seen[1].contains(QStringLiteral("No such printer"))) << seen[1].toStdString();
}

TEST(PrintUiProgram, PropertiesWithoutADisplaySayWhy) {
    quorvel::testing::TempRoot root;
    const std::filesystem::path err = root.path() / "err.txt";
    // The variables are removed for the child alone. Without this it would inherit the offscreen
    // platform that QtEnvironment puts in this process's environment, and would need no display.
    const std::string command = "env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY " + std::string(RUNDLL32_PATH) +
                                " printui.dll,PrintUIEntry /p /n Office 2>" + err.string();
    const int status = std::system(command.c_str());
    // WEXITSTATUS has a meaning only after a normal exit. A shell reports a program killed by a
    // signal as 128 plus the signal, so an abort cannot pass for the 1 expected here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream in(err);
    // The extra parentheses round the first iterator keep this from being parsed as the
    // declaration of a function.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("needs a display"), std::string::npos) << text;
}
