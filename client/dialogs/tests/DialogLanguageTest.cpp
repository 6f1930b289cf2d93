// The tray program's windows and its menu take their texts from the language
// module: a module that has every text in another language leaves no English
// caption, label, tab, heading, button, menu item or accessible name in them
// (the server's own texts aside).
#include <gtest/gtest.h>

#include <QApplication>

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
QStringList unmarked(QWidget* window, const QStringList& except) {
    QStringList found;
    for (const QString& t : quorvel::gui::shownTexts(window, except))
        if (!t.contains(QStringLiteral(": ") + kMark)) found << t;
    return found;
}

}  // namespace

TEST(TrayWindowsLanguage, EveryTextComesFromTheLanguageModule) {
    ClientScenes scenes(Texts::English);
    setLanguageModule(markedModule());
    for (const std::string name : {"tray-menu", "billing", "billing-picker", "billing-picker-browse", "pin-code",
                                   "credential-prompt", "follow-print"}) {
        Scene scene = scenes.make(name);
        ASSERT_TRUE(quorvel::gui::showForCheck(scene.window)) << name;
        // The server's own texts: the windows' titles, the billing window's
        // information line, the PIN code's description.
        QStringList servers = {QStringLiteral("information"), QStringLiteral("description")};
        if (name == "billing" || name == "pin-code" || name == "follow-print") servers << QStringLiteral("title");
        const QStringList english = unmarked(scene.window, servers);
        EXPECT_TRUE(english.isEmpty()) << name << ":" << quorvel::gui::faultLines(english);
    }
    setLanguageModule(nullptr);
}
