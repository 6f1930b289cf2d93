// Qt's own texts follow the language of the program's loaded satellite: Qt's
// translation for it while it is loaded, Qt's English once it is unloaded.
// Its formats of numbers and times follow the same language.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QTranslator>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "foundation/src/system/SatelliteResourceDll.h"
#include "foundation/src/system/ShownFormats.h"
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

// Counts and times that the windows show take the formats of the program's
// language, whatever the session's locale is; a language without a locale name
// (the invariant one) keeps those of English (United States).
TEST(QtTranslation, NumbersAndTimesInTheLanguagesFormats) {
    struct Case {
        uint16_t language;
        std::u16string number, time;
    };
    const Case cases[] = {
        {0x0407, u"12.345", u"17:05"},
        {0x040C, u"12 345", u"17:05"},
        {0x0409, u"12,345", u"5:05 PM"},
        {0x007F, u"12,345", u"5:05 PM"},
    };
    // Qt's locale data of other versions puts a narrow space before AM/PM.
    const auto spaced = [](std::u16string t) {
        for (char16_t& ch : t)
            if (ch == u'\u202F' || ch == u'\u00A0') ch = u' ';
        return t;
    };
    for (const Case& c : cases) {
        quorvel::gui::useQtTranslation(c.language);
        EXPECT_EQ(spaced(quorvel::os::shownNumber(12345)), c.number) << std::hex << c.language;
        EXPECT_EQ(spaced(quorvel::os::shownClockTime(17 * 60 + 5)), c.time) << std::hex << c.language;
        EXPECT_EQ(QLocale().toString(1.5), c.language == 0x0407 || c.language == 0x040C ? "1,5" : "1.5");
    }
}
