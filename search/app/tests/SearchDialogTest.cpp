// The search program's windows offscreen: the dialog against the fake print
// server, selection and buttons, the region dialog, and a second start of the
// program handing over to the first.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QTest>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/ipc/Pipe.h"
#include "search/app/AboutDialog.h"
#include "search/app/CustomEdit.h"
#include "search/app/QtSearchUi.h"
#include "search/core/SearchStrings.h"
#include "search/app/RegionDialog.h"
#include "search/app/SearchDialog.h"
#include "search/core/EditMenu.h"
#include "search/core/SingleInstance.h"
#include "search/core/tests/SearchTestSupport.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"

using namespace quorvel::search;
using namespace quorvel::search::test;
using quorvel::testing::FakePrintServer;
using quorvel::testing::FakeServerScript;

namespace {

// Makes the one QApplication that the tests in this process share. Qt keeps references to argc and
// argv, so these have to live as long as the application and are static.
QApplication& app() {
    static int argc = 1;
    static char name[] = "search_app_test";
    static char* argv[] = {name, nullptr};
    // Kept until the process ends: Qt's own statics go first.
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

trans::SearchPrinterRecord printer(const std::string& uuid, const std::u16string& name) {
    trans::SearchPrinterRecord r;
    r.printerUuid = uuid;
    r.name = name;
    r.location = u"here";
    return r;
}

// Keeps the system's environment except for two answers: the installed queues are those given, by
// printer UUID, and the default printer is P2. Tests can therefore count on P2 being the starred
// row.
SearchEnvironment environment(std::vector<std::u16string> installed) {
    SearchEnvironment e = SearchEnvironment::system();
    e.installedQueues = [installed] { return installed; };
    e.defaultPrinter = [] { return std::u16string(u"P2"); };
    return e;
}

// Gives each test its own root folder, fake print server, location state and recorder for message
// boxes. The server offers printers P1 and P2 and one location, Europe with id 4. Members are
// destroyed in reverse order, so the folder goes after the server that was started within it.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A QApplication has to exist before the test body creates its first widget.
        app();
        ASSERT_TRUE(server.start());
        // The port is known only once the server has started, so the entry is written after
        // start().
        addServer(u"srv", u"Main", server.port());
        setMachine(u"DefaultServer", u"srv");
        server.configure([](FakeServerScript& s) {
            s.printers = {printer("u1", u"P1"), printer("u2", u"P2")};
            trans::PrinterLocationEntry europe;
            europe.name = u"Europe";
            europe.locationId = 4;
            s.locations[0] = {europe};
        });
    }
    quorvel::testing::TempRoot root;
    FakePrintServer server;
    LocationState state;
    RecordingUi ui;
};

}  // namespace

TEST_F(DialogTest, OpensSearchesAndMarksRows) {
    // P2, with UUID u2, is both installed and the default printer, so one row shows both marks.
    SearchDialog dialog(state, ui, environment({u"u2"}));
    dialog.show();
    dialog.initDialog();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("QuorvelSearch - Main"));
    EXPECT_EQ(dialog.regionEdit()->text(), QStringLiteral("All regions"));
    EXPECT_FALSE(dialog.installButton()->isVisible());
    EXPECT_TRUE(dialog.uninstallButton()->isVisible());
    EXPECT_GE(dialog.minimumWidth(), 600);
    dialog.nameEdit()->setText(QStringLiteral("P"));
    QTest::mouseClick(dialog.searchButton(), Qt::LeftButton);
    ASSERT_EQ(dialog.list()->topLevelItemCount(), 2);
    // P2 comes before P1 after a search although the server lists P1 first. Later tests rely on
    // this order when they pick row 0 or row 1.
    EXPECT_EQ(dialog.list()->topLevelItem(0)->text(2), QStringLiteral("*P2"));
    EXPECT_EQ(dialog.list()->topLevelItem(0)->text(1), QStringLiteral("Yes"));
    // Cyan, although the row is installed too: the star is tested before the installed state.
    EXPECT_EQ(dialog.list()->topLevelItem(0)->background(1).color(), QColor(0, 255, 255));
    EXPECT_EQ(dialog.list()->topLevelItem(1)->text(1), QStringLiteral("No"));
    EXPECT_EQ(dialog.statusLine()->text(), QStringLiteral("Found 2 printers"));
    EXPECT_TRUE(ui.boxes.empty());

    // Selecting the row that is not installed shows Install.
    dialog.list()->topLevelItem(1)->setSelected(true);
    // setSelected() emits the list's selection signal, so the buttons have already followed
    // without any event loop running.
    EXPECT_TRUE(dialog.installButton()->isVisible());
    EXPECT_TRUE(dialog.installButton()->isEnabled());
    ASSERT_EQ(dialog.contextMenuItems().size(), 1u);
    EXPECT_EQ(dialog.contextMenuItems()[0].command, kCmdInstall);
    // Both rows: a mixed selection disables both buttons.
    dialog.list()->topLevelItem(0)->setSelected(true);
    // The list allows extended selection, so row 1 stays selected and one installed and one
    // missing printer are now chosen together.
    EXPECT_FALSE(dialog.installButton()->isEnabled());
    EXPECT_FALSE(dialog.uninstallButton()->isEnabled());

    // Sorting by name through the header.
    dialog.list()->header()->sectionClicked(2);
    // Emitting the header's signal takes the same connection as a real click. Column 2 holds the
    // names, and P1 now stands before the starred P2, which led the list until then.
    EXPECT_EQ(dialog.list()->topLevelItem(0)->text(2), QStringLiteral("P1"));

    // Reset empties the fields and the list.
    QTest::mouseClick(dialog.findChild<QPushButton*>("resetButton"), Qt::LeftButton);
    EXPECT_EQ(dialog.list()->topLevelItemCount(), 0);
    EXPECT_TRUE(dialog.nameEdit()->text().isEmpty());
}

TEST_F(DialogTest, EditFieldsHaveTheirOwnContextMenu) {
    SearchDialog dialog(state, ui, environment({}));
    auto* name = qobject_cast<CustomEdit*>(dialog.nameEdit());
    auto* status = qobject_cast<CustomEdit*>(dialog.statusLine());
    ASSERT_NE(name, nullptr);
    ASSERT_NE(status, nullptr);
    // Lists the menu's items with their enabled state, in order, so that one comparison covers
    // texts, order and state.
    auto enabled = [](CustomEdit* e) {
        std::unique_ptr<QMenu> menu = e->buildContextMenu();
        std::vector<std::pair<QString, bool>> items;
        for (QAction* a : menu->actions()) items.emplace_back(a->text(), a->isEnabled());
        return items;
    };
    using Items = std::vector<std::pair<QString, bool>>;
    // Paste depends on the clipboard, which the tests of this process share, so it is emptied
    // before the first comparison.
    QGuiApplication::clipboard()->clear();
    name->setText(QStringLiteral("Laser"));
    name->deselect();
    EXPECT_EQ(enabled(name), (Items{{"&Cut", false}, {"C&opy", false}, {"&Paste", false}, {"&Delete", false}}));
    // Takes a start and a length: the first three characters of "Laser" are "Las".
    name->setSelection(0, 3);
    EXPECT_EQ(enabled(name), (Items{{"&Cut", true}, {"C&opy", true}, {"&Paste", false}, {"&Delete", true}}));

    // Copy, then Delete removes the selection only, Paste puts it back.
    name->runEditCommand(EDIT_COPY);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Las"));
    name->runEditCommand(EDIT_DELETE);
    EXPECT_EQ(name->text(), QStringLiteral("er"));
    name->runEditCommand(EDIT_DELETE);  // nothing selected: nothing deleted
    EXPECT_EQ(name->text(), QStringLiteral("er"));
    // Index 2 is Paste, now enabled because the earlier Copy filled the clipboard.
    EXPECT_EQ(enabled(name)[2], std::make_pair(QStringLiteral("&Paste"), true));
    // The text is "er" at this point; pasting "Las" at position 0 gives "Laser" again.
    name->setCursorPosition(0);
    name->runEditCommand(EDIT_PASTE);
    EXPECT_EQ(name->text(), QStringLiteral("Laser"));
    // Start 3 and length 2 select "er", so the Cut leaves "Las" and puts "er" on the clipboard.
    name->setSelection(3, 2);
    name->runEditCommand(EDIT_CUT);
    EXPECT_EQ(name->text(), QStringLiteral("Las"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("er"));

    // The read-only status line offers only Copy, and only with a selection.
    status->setText(QStringLiteral("Found 2 printers"));
    status->deselect();
    EXPECT_EQ(enabled(status), (Items{{"&Cut", false}, {"C&opy", false}, {"&Paste", false}, {"&Delete", false}}));
    status->selectAll();
    EXPECT_EQ(enabled(status), (Items{{"&Cut", false}, {"C&opy", true}, {"&Paste", false}, {"&Delete", false}}));
    // Run directly, past the disabled menu item, to show that the command itself leaves read-only
    // text alone.
    status->runEditCommand(EDIT_DELETE);
    EXPECT_EQ(status->text(), QStringLiteral("Found 2 printers"));

    // A right click shows this menu; its Copy, by its key, copies.
    dialog.show();
    QStringList shown;
    QTimer picker;
    // The menu runs its own event loop and holds up the test, so a timer has to work it from
    // inside. Ticks before the popup is up do nothing.
    QObject::connect(&picker, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        for (QAction* a : menu->actions()) shown << a->text();
        // O is the access key in "C&opy", so the key both chooses Copy and closes the menu.
        QTest::keyClick(menu, Qt::Key_O);
    });
    picker.start(10);
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), status->mapToGlobal(QPoint(2, 2)));
    // Returns only after the menu has closed, which is why the timer is started before it.
    QApplication::sendEvent(status, &event);
    picker.stop();
    // Four texts, not eight, also show that the timer found the menu open just once.
    EXPECT_EQ(shown, (QStringList{"&Cut", "C&opy", "&Paste", "&Delete"}));
    // The clipboard still held "er" from the Cut above, so the new text proves that the menu's
    // Copy ran.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Found 2 printers"));
}

TEST_F(DialogTest, PropertiesRunThePrinterUiEntryOfTheInstallFolder) {
    // A rundll32 in the install folder that records its arguments.
    const std::filesystem::path dir = root.path() / "install";
    std::filesystem::create_directories(dir);
    const std::filesystem::path record = root.path() / "args.txt";
    {
        // The script writes to a temporary name and then renames it, so the record appears with
        // its whole content and the wait below cannot read half of it. The shell's printf repeats
        // its format for each argument, which puts a bar after every one.
        std::ofstream script(dir / "rundll32");
        script << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << record.string() << ".tmp' && mv '" << record.string()
               << ".tmp' '" << record.string() << "'\n";
    }
    // Without the execute permission the program could not be started.
    std::filesystem::permissions(dir / "rundll32", std::filesystem::perms::owner_all);
    ::setenv("QUORVEL_INSTALL_DIR", dir.c_str(), 1);
    SearchDialog dialog(state, ui, environment({}));
    dialog.show();
    dialog.initDialog();
    dialog.onSearch();
    ASSERT_EQ(dialog.list()->topLevelItemCount(), 2);
    dialog.list()->topLevelItem(1)->setSelected(true);
    // Row 1 is P1, which is not the default printer. Its text has no star and so equals the
    // printer's name.
    const QString name = dialog.list()->topLevelItem(1)->text(2);
    dialog.onProperties();
    // Waits at most about 10 seconds, 2000 times 5 ms. qWait() keeps handling events, which a
    // queued message box would need in order to arrive.
    for (int i = 0; i < 2000 && !std::filesystem::exists(record); ++i) QTest::qWait(5);
    ::unsetenv("QUORVEL_INSTALL_DIR");
    std::ifstream in(record);
    std::string args;
    std::getline(in, args);
    // With P1 selected this is "PRINTUI.DLL,PrintUIEntry|/p|/n|P1|": four arguments after the
    // program name, in this order.
    EXPECT_EQ(args, "PRINTUI.DLL,PrintUIEntry|/p|/n|" + name.toStdString() + "|");
    // The failure box would come through the event queue, so it gets a moment to arrive before its
    // absence is checked.
    QTest::qWait(20);
    EXPECT_TRUE(ui.boxes.empty());  // no "Unable to show printer properties"
}

// A box written to standard error, where a death test can read it.
class StderrUi : public RecordingUi {
public:
    // A death test runs its statement in a child process. A box recorded in the child's memory
    // never reaches the parent, but its standard error does, and the test matches against that.
    void messageBox(const std::u16string& text, const std::u16string& caption, bool errorIcon) override {
        std::fprintf(stderr, "box: %s | %s\n", QString::fromStdU16String(text).toUtf8().constData(),
                     QString::fromStdU16String(caption).toUtf8().constData());
        RecordingUi::messageBox(text, caption, errorIcon);
    }
};

// No thread can be started (every new stack is larger than the address
// space): the properties request ends the program with its box and exit
// code 1 rather than in std::terminate.
TEST_F(DialogTest, PropertiesWithoutRoomForAThreadEndWithThreadCreateError) {
    StderrUi boxes;
    SearchDialog dialog(state, boxes, environment({}));
    dialog.show();
    dialog.initDialog();
    dialog.onSearch();
    ASSERT_EQ(dialog.list()->topLevelItemCount(), 2);
    // With no row selected there might be no printer to show, and the request would end before it
    // tried to start a thread.
    dialog.list()->topLevelItem(1)->setSelected(true);
    // The changed default stack size, 2 to the power of 46 bytes or 64 TiB, stays in the child
    // process, so later tests can still start threads. The bar in the pattern is escaped because
    // it would otherwise mean "or".
    EXPECT_EXIT(
        {
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, size_t(1) << 46);
            pthread_setattr_default_np(&attr);
            dialog.onProperties();
        },
        ::testing::ExitedWithCode(1), "box: Thread create error \\| QuorvelSearch");
}

TEST_F(DialogTest, AboutItemOpensTheAboutBox) {
    // Set before the dialog is made; the version text checked at the end comes from this value.
    setMachine(u"ProductVersion", u"9.4.1");
    SearchDialog dialog(state, ui, environment({}));
    dialog.show();
    QAction* about = dialog.aboutAction();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->text(), QStringLiteral("&About QuorvelSearch..."));
    EXPECT_EQ(about->shortcut(), QKeySequence(Qt::Key_F1));
    EXPECT_EQ(dialog.contextMenuPolicy(), Qt::ActionsContextMenu);
    EXPECT_TRUE(dialog.actions().contains(about));

    // The box runs modally; it is read and closed once it shows.
    QString title, text;
    // Looks for a visible About box and, if there is none yet, calls itself again after 10 ms. It
    // captures itself by reference, which holds because trigger() does not return before the box
    // is closed.
    std::function<void()> closeWhenShown = [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<AboutDialog*>(w);
            if (box && box->isVisible()) {
                title = box->windowTitle();
                text = box->versionLabel()->text();
                box->accept();
                return;
            }
        }
        QTimer::singleShot(10, closeWhenShown);
    };
    // Has to be set up before trigger(), which blocks in the box's own event loop.
    QTimer::singleShot(0, closeWhenShown);
    about->trigger();
    EXPECT_EQ(title, QStringLiteral("About QuorvelSearch"));
    EXPECT_EQ(text, QStringLiteral("Quorvel client version 9.4.1"));
}

// The program's message box says OK in the language of its string table,
// not in Qt's own words.
TEST_F(DialogTest, MessageBoxButtonComesFromTheStringTable) {
    // Works on a copy, so the program's own table keeps its text for OK.
    auto strings = std::make_shared<std::map<uint32_t, std::u16string>>(ownSearchStrings());
    (*strings)[kBoxOk] = u"DE:OK";
    setSearchStrings(strings);
    QStringList buttons;
    QTimer closer;
    // messageBox() blocks until it is answered, so the timer reads the buttons and closes the box
    // from within its event loop.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            for (const QAbstractButton* b : box->buttons()) buttons << b->text();
            box->done(QMessageBox::Ok);
        }
    });
    closer.start(10);
    QtSearchUi boxes;
    boxes.messageBox(u"Unable to show printer properties", u"QuorvelSearch", false);
    closer.stop();
    // Takes the test's table out again, since it would otherwise stay in force for the tests that
    // follow in this process.
    setSearchStrings(nullptr);
    EXPECT_EQ(buttons, QStringList{"DE:OK"});
}

TEST_F(DialogTest, InstallWithoutServiceShowsPipeError) {
    SearchDialog dialog(state, ui, environment({}));
    // Zero skips the pause on the user-interface thread before the job, and the short timing below
    // keeps the job itself brief.
    dialog.jobStagger = std::chrono::milliseconds(0);
    dialog.jobTiming = {std::chrono::milliseconds(5), std::chrono::milliseconds(1)};
    dialog.show();
    dialog.initDialog();
    dialog.onSearch();
    ASSERT_EQ(dialog.list()->topLevelItemCount(), 2);
    // Row 0 is P2, the printer named in the expected failure text.
    dialog.list()->topLevelItem(0)->setSelected(true);
    dialog.onInstall();
    // Certain even if the job is already over: the count is lowered by a queued call, which cannot
    // run before the event loop does.
    ASSERT_EQ(dialog.runningJobs(), 1);
    // qWait() runs the event loop that delivers the job's result. The limit is about 10 seconds.
    for (int i = 0; i < 2000 && dialog.runningJobs() > 0; ++i) QTest::qWait(5);
    EXPECT_EQ(dialog.runningJobs(), 0);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text,
              u"Installation of printer P2 failed!\nPipe error - service not started?\n(Error code: 11140)");
    EXPECT_EQ(dialog.statusLine()->text(), QStringLiteral("Installation of printer P2 failed!"));
    // Alt+I with the focus in an edit field: nothing is actionable.
    dialog.nameEdit()->setFocus();
    // Called directly as well, because a window that is not active gets no focus event and the
    // model would not hear of the change.
    dialog.model().editFocused();
    dialog.onInstall();
    ASSERT_EQ(ui.boxes.size(), 2u);
    EXPECT_EQ(ui.boxes[1].text, u"No queue selected!");
}

TEST_F(DialogTest, RegionDialogChoosesALocation) {
    SearchDialog dialog(state, ui, environment({}));
    dialog.show();
    dialog.initDialog();
    RegionDialog* region = dialog.regionDialog();
    // Fills the dialog without exec(), which would block the test until someone closed it.
    region->open();
    EXPECT_FALSE(region->serverCombo()->isVisible());
    ASSERT_EQ(region->treeWidget()->topLevelItemCount(), 1);
    // Emits the tree's signal for a changed current item, which hands the location to the logic as
    // a click would. The tree is redrawn at that moment, so item pointers taken earlier are no
    // longer valid.
    region->treeWidget()->setCurrentItem(region->treeWidget()->topLevelItem(0));
    // Passes the choice on through logic_.ok(); the shared state is checked after that.
    region->accept();
    EXPECT_EQ(state.chosenLocationId, 4u);
    EXPECT_EQ(state.chosenLocationText, u"\\Europe");
    dialog.onSearch();
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(10)));
    bool sawLocation = false;
    // One matching request is enough: a command 17 that carries location id 4, the id the fixture
    // gave Europe. Other requests in the log do no harm.
    for (const auto& r : server.requests()) sawLocation |= r.command == 17 && r.number("locationId") == 4;
    EXPECT_TRUE(sawLocation);
}

// Runs the built program twice on the same root folder. The second copy has to end by itself with
// code 0 while the first goes on.
TEST(SearchProgram, SecondStartHandsOverAndEnds) {
    quorvel::testing::TempRoot root;
    // The test needs the build folder from the environment to find the program, and fails early
    // without it.
    const char* build = std::getenv("QUORVEL_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    const std::string program = std::string(build) + "/search/app/QuorvelSearch";
    auto start = [&]() {
        const pid_t pid = ::fork();
        // The child becomes the program at once. If that fails, _exit() leaves without running the
        // test process's own exit handlers, and the code 127 cannot be mistaken for success.
        if (pid == 0) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::execl(program.c_str(), program.c_str(), "--root", root.path().c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    const pid_t first = start();
    ASSERT_GT(first, 0);
    // The first copy serves its instance pipe once it is up.
    const auto socket = platform::ipc::socketPathFor(u"\\\\.\\pipe\\" + instanceMutexName());
    ASSERT_TRUE(socket);
    bool up = false;
    // Waits up to about 30 seconds, 3000 times 10 ms, for the pipe's socket file. A second copy
    // started earlier might find no first one to hand over to.
    for (int i = 0; i < 3000 && !up; ++i) {
        up = std::filesystem::exists(*socket);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up);
    const pid_t second = start();
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 3000 && done == 0; ++i) {
        // With WNOHANG the call gives 0 while the second copy still runs, so a copy that hangs
        // cannot hold up the test for ever.
        done = ::waitpid(second, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A copy still running after the wait is killed and reaped. done stays 0, so the next check
    // reports the failure.
    if (done == 0) ::kill(second, SIGKILL), ::waitpid(second, &status, 0);
    EXPECT_EQ(done, second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Zero means the child has not ended, so the handover left the first copy alive.
    EXPECT_EQ(::waitpid(first, &status, WNOHANG), 0);  // the first copy still runs
    ::kill(first, SIGKILL);
    ::waitpid(first, &status, 0);
}
