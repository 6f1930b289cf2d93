// Qt's own texts follow the language of the program's loaded satellite: Qt's
// translation for it while it is loaded, Qt's English once it is unloaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QTranslator>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "foundation/src/system/SatelliteResourceDll.h"
#include "libs/gui/DialogLook.h"
#include "libs/gui/QtTranslation.h"

namespace fs = std::filesystem;

namespace {

const auto* const app = &quorvel::gui::checkApplication();

// The texts of an entry field's context menu, shortcuts cut off, as one line.
std::string menuTexts() {
    QLineEdit edit;
    const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    QStringList texts;
    for (const QAction* action : menu->actions())
        if (!action->isSeparator()) texts << action->text().section(QLatin1Char('\t'), 0, 0);
    return texts.join(u'|').toStdString();
}

}  // namespace

TEST(QtTranslation, FollowsTheLoadedSatellite) {
    QTranslator german;
    if (!german.load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        GTEST_SKIP() << "Qt's German translation qtbase_de.qm is not installed (package qt6-translations-l10n)";
    const std::string germanCopy = german.translate("QLineEdit", "&Copy").toStdString();
    ASSERT_FALSE(germanCopy.empty());
    using ::testing::HasSubstr;

    char pattern[] = "/tmp/qt-translation-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    fs::copy_file(TEST_SATELLITE_deu, folder / "FakeProgramDEU.so");
    {
        quorvel::os::CSatelliteResourceDll satellite(0x0409, folder / "FakeProgram");
        EXPECT_FALSE(quorvel::gui::useQtTranslationOfProgram());
        EXPECT_THAT(menuTexts(), HasSubstr("|&Copy|"));

        ASSERT_TRUE(satellite.loadLanguage(0x0407));
        EXPECT_TRUE(quorvel::gui::useQtTranslationOfProgram());
        EXPECT_THAT(menuTexts(), HasSubstr("|" + germanCopy + "|"));

        ASSERT_TRUE(satellite.loadLanguage(0x0409));
        EXPECT_FALSE(quorvel::gui::useQtTranslationOfProgram());
        EXPECT_THAT(menuTexts(), HasSubstr("|&Copy|"));
    }
    // A language Qt has no translation for stays English.
    EXPECT_FALSE(quorvel::gui::useQtTranslation(0x0425));
    EXPECT_THAT(menuTexts(), HasSubstr("|&Copy|"));
    fs::remove_all(folder);
}
