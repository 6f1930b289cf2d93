// The tray program's windows and its menu take their texts from the language
// module: a module that has every text in another language leaves no English
// caption, label, tab, heading, button, menu item or accessible name in them
// (the server's own texts aside).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QTranslator>
#include <memory>

#include "client/core/TrayStrings.h"
#include "client/dialogs/tests/DialogScenes.h"
#include "libs/gui/DialogCheck.h"
#include "libs/gui/DialogLook.h"
#include "libs/gui/QtTranslation.h"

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

// The texts of an entry field's standard context menu, shortcuts cut off.
QStringList standardMenuTexts(QLineEdit* edit) {
    const std::unique_ptr<QMenu> menu(edit->createStandardContextMenu());
    QStringList texts;
    for (const QAction* action : menu->actions())
        if (!action->isSeparator()) texts << action->text().section(QLatin1Char('\t'), 0, 0);
    return texts;
}

}  // namespace

// Qt's own texts in the windows' entry fields (their standard context menu)
// follow the program's language: Qt's German translation with a German
// module, Qt's English without a translation.
TEST(TrayWindowsLanguage, EntryFieldMenusFollowTheProgramsLanguage) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    QTranslator german;
    if (!german.load(QStringLiteral("qtbase_de"), folder))
        GTEST_SKIP() << "Qt's German translation qtbase_de.qm is not in " << folder.toStdString()
                     << " (package qt6-translations-l10n)";
    const QStringList english = {QStringLiteral("&Undo"),  QStringLiteral("&Redo"),  QStringLiteral("Cu&t"),
                                 QStringLiteral("&Copy"),  QStringLiteral("&Paste"), QStringLiteral("Delete"),
                                 QStringLiteral("Select All")};
    QStringList germanTexts;
    for (const QString& text : english) germanTexts << german.translate("QLineEdit", text.toUtf8().constData());
    ASSERT_FALSE(germanTexts.contains(QString())) << germanTexts.join(u'|').toStdString();

    ClientScenes scenes(Texts::English);
    setLanguageModule(markedModule());
    struct Case {
        uint16_t language;
        QStringList want;
    };
    for (const Case& c : {Case{0x0407, germanTexts}, Case{0x0409, english}}) {
        EXPECT_EQ(quorvel::gui::useQtTranslation(c.language), c.language == 0x0407);
        for (const std::string name : {"credential-prompt", "pin-code", "billing-picker"}) {
            Scene scene = scenes.make(name);
            auto* edit = scene.window->findChild<QLineEdit*>();
            ASSERT_NE(edit, nullptr) << name;
            EXPECT_EQ(standardMenuTexts(edit).join(u'|').toStdString(), c.want.join(u'|').toStdString())
                << name << " in " << std::hex << c.language;
        }
    }
    setLanguageModule(nullptr);
}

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
