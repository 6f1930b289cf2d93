// The search program's windows as users meet them, on a 1024x768 screen in
// the fixed look, at the scale the test runs with (QT_SCALE_FACTOR; ctest
// runs it at 1 and at 2): no layout fault (DialogCheck.h) with the program's
// texts nor with the longest texts, and each window done with the keyboard
// alone. QUORVEL_NARROW_DIALOG=NAME narrows that window (DialogCheck.h).
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QSignalSpy>
#include <QTreeWidget>
#include <cmath>

#include "libs/gui/AccessKeys.h"
#include "libs/gui/DialogCheck.h"
#include "libs/gui/DialogLook.h"
#include "libs/gui/QtPrinting.h"
#include "search/app/AboutDialog.h"
#include "search/app/CustomEdit.h"
#include "search/app/RegionDialog.h"
#include "search/app/SearchDialog.h"
#include "search/app/tests/SearchScenes.h"
#include "search/core/SearchStrings.h"
#include "search/core/tests/SearchTestSupport.h"

using namespace quorvel::search;
using namespace quorvel::search::scenes;
using quorvel::gui::kCheckScreen;

namespace {

const auto* const app = &quorvel::gui::checkApplication();

class SearchDialogLayout : public ::testing::TestWithParam<std::tuple<std::string, Texts>> {};

std::string paramName(const ::testing::TestParamInfo<SearchDialogLayout::ParamType>& info) {
    return std::get<0>(info.param) + (std::get<1>(info.param) == Texts::Longest ? "_longest" : "");
}

}  // namespace

TEST_P(SearchDialogLayout, NoTextCutNoOverlapFitsTheScreen) {
    const auto& [name, texts] = GetParam();
    SearchScenes scenes(texts);
    Scene scene = scenes.make(name);
    const QStringList faults = quorvel::gui::checkedWindow(scene.window, name);
    EXPECT_TRUE(faults.isEmpty()) << name << ":" << quorvel::gui::faultLines(faults);
}

INSTANTIATE_TEST_SUITE_P(Scenes, SearchDialogLayout,
                         ::testing::Combine(::testing::ValuesIn(SearchScenes::names()),
                                            ::testing::Values(Texts::English, Texts::Longest)),
                         paramName);

// The search as the picture shows it: the chosen row, an installed queue's
// row (green) and the default printer's (turquoise) apart from each other.
TEST(SearchScenePicture, ShowsAnInstalledRowTheDefaultAndTheChosenOne) {
    SearchScenes scenes(Texts::English);
    Scene scene = scenes.make("search");
    auto* list = static_cast<SearchDialog*>(scene.window)->list();
    int installed = 0, defaults = 0, chosen = 0;
    for (int r = 0; r < list->topLevelItemCount(); ++r) {
        const QTreeWidgetItem* row = list->topLevelItem(r);
        if (row->isSelected())
            ++chosen;
        else if (row->text(2).startsWith(QLatin1Char('*')))
            ++defaults;
        else if (row->text(1) == QStringLiteral("Yes"))
            ++installed;
    }
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(defaults, 1);
    EXPECT_GE(installed, 1);
}

// Without its setting the location column's heading is blank, which the
// check reports.
TEST(SearchScenePicture, ABlankLocationHeadingIsReported) {
    SearchScenes scenes(Texts::English);
    test::setMachine(u"RegionLocationColumnHeader", u"");
    Scene scene = scenes.make("search");
    const QStringList faults = quorvel::gui::checkedWindow(scene.window, "search");
    EXPECT_EQ(faults.filter(QStringLiteral("blank heading")).size(), 1) << quorvel::gui::faultLines(faults);
}

// The search program's windows and menus take their texts from its string
// table: a table in another language leaves none of them English (titles,
// labels, buttons, headings, menu items, accessible names).
TEST(SearchDialogLanguage, EveryTextComesFromTheStringTable) {
    SearchScenes scenes(Texts::English);
    auto marked = std::make_shared<std::map<uint32_t, std::u16string>>(ownSearchStrings());
    for (auto& [id, text] : *marked) text = u"DE:" + text;
    setSearchStrings(marked);
    const auto english = [](QWidget* window) {
        QStringList found;
        for (const QString& t : quorvel::gui::shownTexts(window, {}))
            if (!t.contains(QStringLiteral(": DE:"))) found << t;
        return found;
    };
    for (const std::string name : {"search", "region"}) {
        Scene scene = scenes.make(name);
        ASSERT_TRUE(quorvel::gui::showForCheck(scene.window)) << name;
        EXPECT_TRUE(english(scene.window).isEmpty()) << name << ":" << quorvel::gui::faultLines(english(scene.window));
    }
    {
        Scene scene = scenes.make("search");
        auto* d = static_cast<SearchDialog*>(scene.window);
        const std::unique_ptr<QMenu> list = d->contextMenu();
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(english(list.get()).isEmpty()) << quorvel::gui::faultLines(english(list.get()));
        const std::unique_ptr<QMenu> edit = qobject_cast<CustomEdit*>(d->nameEdit())->buildContextMenu();
        EXPECT_TRUE(english(edit.get()).isEmpty()) << quorvel::gui::faultLines(english(edit.get()));
    }
    setSearchStrings(nullptr);
}

// Every window narrowed below what its layout allows is reported.
class SearchDialogNarrowed : public ::testing::TestWithParam<std::string> {};

TEST_P(SearchDialogNarrowed, IsReported) {
    SearchScenes scenes(Texts::English);
    Scene scene = scenes.make(GetParam());
    ASSERT_TRUE(quorvel::gui::showForCheck(scene.window));
    quorvel::gui::narrowWindow(scene.window);
    EXPECT_FALSE(quorvel::gui::layoutFaults(scene.window, kCheckScreen).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Scenes, SearchDialogNarrowed, ::testing::ValuesIn(SearchScenes::names()));

// ---- the keyboard alone ----------------------------------------------------

// Every window: Tab reaches each input and button, buttons and labels have
// access keys of their own, Enter has a default button and Escape closes the
// window; a screen reader can name every input and list.
class SearchDialogKeys : public ::testing::TestWithParam<std::tuple<std::string, Texts>> {};

TEST_P(SearchDialogKeys, TabReachesEveryInputEnterAndEscapeWork) {
    const auto& [name, texts] = GetParam();
    SearchScenes scenes(texts);
    Scene scene = scenes.make(name);
    ASSERT_TRUE(quorvel::gui::showForCheck(scene.window));
    const QStringList faults = quorvel::gui::keyboardFaults(scene.window) + quorvel::gui::nameFaults(scene.window);
    EXPECT_TRUE(faults.isEmpty()) << name << ":" << quorvel::gui::faultLines(faults);
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : scene.window, Qt::Key_Escape);
    EXPECT_FALSE(scene.window->isVisible()) << name;
}

INSTANTIATE_TEST_SUITE_P(Scenes, SearchDialogKeys,
                         ::testing::Combine(::testing::ValuesIn(SearchScenes::names()),
                                            ::testing::Values(Texts::English, Texts::Longest)),
                         paramName);

// Every window with its names, buddies and access keys taken away is
// reported: the checks see each of them.
TEST_P(SearchDialogNarrowed, WithoutNamesAndKeysIsReported) {
    SearchScenes scenes(Texts::English);
    Scene scene = scenes.make(GetParam());
    ASSERT_TRUE(quorvel::gui::showForCheck(scene.window));
    quorvel::gui::spoilNamesAndKeys(scene.window);
    EXPECT_FALSE(quorvel::gui::accessKeyFaults(scene.window).isEmpty());
    if (GetParam() != "about") {
        EXPECT_FALSE(quorvel::gui::nameFaults(scene.window).isEmpty());
    }
}

// The shortcuts Alt+D, Alt+I, Alt+P and Alt+U are shown: Install and
// Uninstall underline theirs (and take the key while they can be pressed),
// the context menu's items show them beside their texts.
TEST(SearchDialogKeyboard, AltShortcutsAreShownOnButtonsAndMenu) {
    SearchScenes scenes(Texts::English);
    Scene scene = scenes.make("search");
    auto* d = static_cast<SearchDialog*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(d));
    EXPECT_EQ(quorvel::gui::accessKeyOf(d->installButton()->text()), QLatin1Char('i'));
    EXPECT_EQ(quorvel::gui::accessKeyOf(d->uninstallButton()->text()), QLatin1Char('u'));
    // The scene's chosen row is installed: its menu is default, uninstall, properties.
    QStringList menu;
    for (const MenuItem& item : d->contextMenuItems()) menu << SearchDialog::menuItemText(item);
    ASSERT_EQ(menu.size(), 3);
    EXPECT_TRUE(menu[0].endsWith(QStringLiteral("\tAlt+D"))) << menu[0].toStdString();
    EXPECT_TRUE(menu[1].endsWith(QStringLiteral("\tAlt+U"))) << menu[1].toStdString();
    EXPECT_TRUE(menu[2].endsWith(QStringLiteral("\tAlt+P"))) << menu[2].toStdString();
    // Alt+U reaches Uninstall once, not two owners of one key.
    ASSERT_TRUE(d->uninstallButton()->isVisible() && d->uninstallButton()->isEnabled());
    QSignalSpy pressed(d->uninstallButton(), &QPushButton::pressed);
    QTest::keyClick(d, Qt::Key_U, Qt::AltModifier);
    EXPECT_EQ(pressed.size(), 1);
    d->uninstallButton()->setDown(false);
}

// The list's and the fields' context menus: every item has a key of its own
// in its menu (the letter pressed while the menu is open), for one installed
// printer, one that is not, and several chosen; without their keys the check
// names them.
TEST(SearchDialogKeyboard, ContextMenusHaveAccessKeys) {
    SearchScenes scenes(Texts::Longest);
    Scene scene = scenes.make("search");
    auto* d = static_cast<SearchDialog*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(d));
    std::vector<std::pair<std::string, std::unique_ptr<QMenu>>> menus;
    const auto choose = [d](std::initializer_list<int> rows) {
        d->list()->clearSelection();
        for (int row : rows) d->list()->topLevelItem(row)->setSelected(true);
    };
    choose({1});
    menus.emplace_back("installed", d->contextMenu());
    choose({0});
    menus.emplace_back("not installed", d->contextMenu());
    choose({0, 1, 2});
    menus.emplace_back("several", d->contextMenu());
    menus.emplace_back("name field", qobject_cast<CustomEdit*>(d->nameEdit())->buildContextMenu());
    menus.emplace_back("status line", qobject_cast<CustomEdit*>(d->statusLine())->buildContextMenu());
    for (auto& [name, menu] : menus) {
        ASSERT_NE(menu, nullptr) << name;
        EXPECT_EQ(quorvel::gui::accessKeyFaults(menu.get()), QStringList()) << name;
        quorvel::gui::spoilNamesAndKeys(menu.get());
        EXPECT_EQ(quorvel::gui::accessKeyFaults(menu.get()).size(), menu->actions().size()) << name;
    }
}

// Under a dark theme the coloured rows (default printer, installed queues)
// keep their text readable: a contrast of at least 4.5:1 (WCAG AA).
TEST(SearchDialogLook, ColouredRowsKeepContrastUnderADarkPalette) {
    const QPalette before = QApplication::palette();
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::Button, QColor(0x30, 0x30, 0x30));
    dark.setColor(QPalette::ButtonText, Qt::white);
    QApplication::setPalette(dark);
    {
        SearchScenes scenes(Texts::English);
        Scene scene = scenes.make("search");
        auto* d = static_cast<SearchDialog*>(scene.window);
        const auto luminance = [](const QColor& c) {
            const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
        };
        int coloured = 0;
        for (int i = 0; i < d->list()->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = d->list()->topLevelItem(i);
            for (int c = 1; c < d->list()->columnCount(); ++c) {
                const QBrush back = item->background(c), fore = item->foreground(c);
                if (back.style() != Qt::NoBrush) ++coloured;
                const QColor b =
                    back.style() == Qt::NoBrush ? d->list()->palette().color(QPalette::Base) : back.color();
                const QColor f =
                    fore.style() == Qt::NoBrush ? d->list()->palette().color(QPalette::Text) : fore.color();
                const double lb = luminance(b), lf = luminance(f);
                const double ratio = (std::max(lb, lf) + 0.05) / (std::min(lb, lf) + 0.05);
                EXPECT_GE(ratio, 4.5) << item->text(2).toStdString() << " column " << c;
            }
        }
        EXPECT_GT(coloured, 0);
    }
    QApplication::setPalette(before);
}

TEST(SearchDialogKeyboard, EnterSearchesArrowsChooseTabReachesTheButtons) {
    SearchScenes scenes(Texts::English);
    Scene scene = scenes.make("search");
    auto* d = static_cast<SearchDialog*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(d));
    d->nameEdit()->setFocus();
    EXPECT_EQ(quorvel::gui::tabChain(),
              (QStringList{"nameEdit", "locationEdit", "modelEdit", "searchButton", "resetButton", "regionButton",
                           "resultList", "uninstallButton", "statusLine"}));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(QApplication::focusWidget(), "Plotter");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(d->isVisible());
    ASSERT_GT(d->list()->topLevelItemCount(), 0);
    EXPECT_EQ(QApplication::focusWidget(), d->list());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    EXPECT_EQ(d->list()->selectedItems().size(), 1);
    // The button for the chosen printer: Install, or Uninstall where it is installed.
    QPushButton* act = d->installButton()->isVisible() ? d->installButton() : d->uninstallButton();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), act);
    EXPECT_TRUE(act->isEnabled());
}

TEST(SearchDialogKeyboard, RegionChosenWithArrowsAndEnter) {
    SearchScenes scenes(Texts::English);
    Scene scene = scenes.make("region");
    auto* region = static_cast<RegionDialog*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(region));
    EXPECT_EQ(quorvel::gui::tabChain(),
              (QStringList{"serverCombo", "locationTree", "okButton", "cancelButton", "selectAllButton"}));
    region->treeWidget()->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Home);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    ASSERT_NE(region->treeWidget()->currentItem(), nullptr);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_FALSE(region->isVisible());
    EXPECT_EQ(region->result(), QDialog::Accepted);
}

TEST(SearchDialogKeyboard, RegionEscapeCancels) {
    SearchScenes scenes(Texts::English);
    Scene scene = scenes.make("region");
    auto* region = static_cast<RegionDialog*>(scene.window);
    ASSERT_TRUE(quorvel::gui::showForCheck(region));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(region->result(), QDialog::Rejected);
}

TEST(SearchDialogKeyboard, AboutClosesWithEnterAndEscape) {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        SearchScenes scenes(Texts::English);
        Scene scene = scenes.make("about");
        ASSERT_TRUE(quorvel::gui::showForCheck(scene.window));
        QTest::keyClick(QApplication::focusWidget(), key);
        EXPECT_FALSE(scene.window->isVisible()) << key;
    }
}
