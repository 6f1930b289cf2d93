// The billing and PIN code windows take their texts from the language
// module: a module that has every text in another language leaves no English
// caption, label, tab, heading or button in them (the server's own texts
// aside).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QTabBar>
#include <QTreeWidget>

#include "client/core/TrayStrings.h"
#include "client/dialogs/tests/DialogScenes.h"
#include "libs/gui/DialogCheck.h"
#include "libs/gui/DialogLook.h"

using namespace quorvel::tray;
using namespace quorvel::tray::scenes;

namespace {

const auto* const app = &quorvel::gui::checkApplication();

const QString kMark = QStringLiteral("DE:");

// Every text of the own table marked as the other language's.
std::shared_ptr<StringModule> markedModule() {
    auto module = std::make_shared<StringModule>(ownStrings());
    for (auto& [id, text] : *module) text = kMark.toStdU16String() + text;
    return module;
}

// The window's own texts that are not marked, each with where it is.
QStringList unmarked(QWidget* window, bool titleIsTheServers) {
    // The server's own texts: the billing window's information line, the PIN code's description.
    const QStringList servers = {QStringLiteral("information"), QStringLiteral("description")};
    QStringList found;
    // Access keys aside (the windows add their own).
    auto check = [&](QString text, const QString& where) {
        text.remove(QLatin1Char('&'));
        if (!text.isEmpty() && !text.startsWith(kMark)) found << where + QStringLiteral(": ") + text;
    };
    if (!titleIsTheServers) check(window->windowTitle(), QStringLiteral("title"));
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>())
        if (b->isVisible()) check(b->text(), quorvel::gui::widgetName(b));
    for (QGroupBox* g : window->findChildren<QGroupBox*>())
        if (g->isVisible()) check(g->title(), quorvel::gui::widgetName(g));
    for (QTabBar* bar : window->findChildren<QTabBar*>())
        for (int i = 0; i < bar->count(); ++i) check(bar->tabText(i), QStringLiteral("tab"));
    for (QTreeWidget* tree : window->findChildren<QTreeWidget*>())
        if (tree->isVisible() && !tree->isHeaderHidden())
            for (int c = 0; c < tree->columnCount(); ++c)
                check(tree->headerItem()->text(c), QStringLiteral("heading"));
    for (QLabel* l : window->findChildren<QLabel*>())
        if (l->isVisible() && !servers.contains(l->objectName()))
            check(l->text(), QStringLiteral("label"));
    return found;
}

}  // namespace

TEST(TrayWindowsLanguage, EveryTextComesFromTheLanguageModule) {
    ClientScenes scenes(Texts::English);
    setLanguageModule(markedModule());
    for (const std::string name : {"billing", "billing-picker", "billing-picker-browse", "pin-code"}) {
        Scene scene = scenes.make(name);
        ASSERT_TRUE(quorvel::gui::showForCheck(scene.window)) << name;
        const QStringList english = unmarked(scene.window, name == "billing" || name == "pin-code");
        EXPECT_TRUE(english.isEmpty()) << name << ":" << quorvel::gui::faultLines(english);
    }
    setLanguageModule(nullptr);
}
