// The printer properties window as users meet it, on a 1024x768 screen in the
// fixed look, at the scale the test runs with (QT_SCALE_FACTOR; ctest runs
// it at 1 and at 2): no layout fault (DialogCheck.h) with the program's texts
// nor with the longest texts, done with the keyboard alone, and the fields
// showing the start of a text longer than they are.
// QUORVEL_NARROW_DIALOG=NAME narrows that window (DialogCheck.h).
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QTreeWidget>
#include <QTest>
#include <cstdlib>
#include <ctime>

#include "libs/gui/DialogCheck.h"
#include "libs/gui/DialogLook.h"
#include "libs/gui/QtTranslation.h"
#include "platform/spooler/Spooler.h"
#include "service/queues/drivers/PrinterPropertiesDialog.h"
#include "service/queues/drivers/PrinterUiStrings.h"
#include "service/queues/drivers/tests/PrinterPropertiesScenes.h"

using namespace client::scenes;
using quorvel::gui::kCheckScreen;

namespace {

const auto* const app = &quorvel::gui::checkApplication();

std::string testName(std::string name) {
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

class PrinterPropertiesLayout : public ::testing::TestWithParam<std::tuple<std::string, Texts>> {};

}  // namespace

TEST_P(PrinterPropertiesLayout, NoTextCutNoOverlapFitsTheScreen) {
    const auto& [name, texts] = GetParam();
    PrinterPropertiesScenes scenes(texts);
    Scene scene = scenes.make(name);
    const QStringList faults = quorvel::gui::checkedWindow(scene.window, name);
    EXPECT_TRUE(faults.isEmpty()) << name << ":" << quorvel::gui::faultLines(faults);
}

INSTANTIATE_TEST_SUITE_P(Scenes, PrinterPropertiesLayout,
                         ::testing::Combine(::testing::ValuesIn(PrinterPropertiesScenes::names()),
                                            ::testing::Values(Texts::English, Texts::Longest)),
                         [](const auto& info) {
                             return testName(std::get<0>(info.param) +
                                             (std::get<1>(info.param) == Texts::Longest ? "_longest" : ""));
                         });

// The window narrowed below what its layout allows is reported, and so is
// every keyboard fault: Tab reaches each input, Enter has a default button,
// Escape closes the window.
class PrinterPropertiesChecked : public ::testing::TestWithParam<std::string> {};

TEST_P(PrinterPropertiesChecked, NarrowedIsReported) {
    PrinterPropertiesScenes scenes(Texts::English);
    Scene scene = scenes.make(GetParam());
    ASSERT_TRUE(quorvel::gui::showForCheck(scene.window));
    quorvel::gui::narrowWindow(scene.window);
    EXPECT_FALSE(quorvel::gui::layoutFaults(scene.window, kCheckScreen).isEmpty());
}

TEST_P(PrinterPropertiesChecked, TabReachesEveryInputEnterAndEscapeWork) {
    PrinterPropertiesScenes scenes(Texts::English);
    Scene scene = scenes.make(GetParam());
    ASSERT_TRUE(quorvel::gui::showForCheck(scene.window));
    const QStringList faults = quorvel::gui::keyboardFaults(scene.window) + quorvel::gui::nameFaults(scene.window);
    EXPECT_TRUE(faults.isEmpty()) << GetParam() << ":" << quorvel::gui::faultLines(faults);
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : scene.window, Qt::Key_Escape);
    EXPECT_FALSE(scene.window->isVisible()) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Scenes, PrinterPropertiesChecked, ::testing::ValuesIn(PrinterPropertiesScenes::names()),
                         [](const auto& info) { return testName(info.param); });

// A location and comment longer than any field shows their first words, as
// the other fields do, not their last.
TEST(PrinterPropertiesFields, ALongTextShowsItsStart) {
    PrinterPropertiesScenes scenes(Texts::English);
    client::PrinterProperties properties;
    ASSERT_EQ(properties.load(PrinterPropertiesScenes::printer()), 0u);
    properties.edits.location = std::u16string(40, u'x') + u" Stockholm HQ, floor 3, east wing by the kitchen";
    properties.edits.location = properties.edits.location + properties.edits.location + properties.edits.location;
    properties.edits.comment = properties.edits.location;
    client::PrinterPropertiesDialog dialog(properties);
    ASSERT_TRUE(quorvel::gui::showForCheck(&dialog));
    for (QLineEdit* field : {dialog.locationField(), dialog.commentField()}) {
        EXPECT_EQ(field->cursorPosition(), 0) << field->text().toStdString();
        EXPECT_LT(field->width(), kCheckScreen.width());
    }
}

// The window takes its texts from its string table (a language module): a
// table in another language leaves no English title, label, tab, heading,
// button or accessible name on any page, nor in the printer's status, its
// settings' names and the choices offered (the printer's own texts aside:
// its driver, port and settings' values).
TEST(PrinterPropertiesLanguage, EveryTextComesFromTheStringTable) {
    PrinterPropertiesScenes scenes(Texts::English);
    auto marked = std::make_shared<std::map<uint32_t, std::u16string>>(client::ownPrinterUiStrings());
    for (auto& [id, text] : *marked) text = u"DE:" + text;
    client::setPrinterUiStrings(marked);
    {
        Scene scene = scenes.make("printer-properties");
        auto* d = static_cast<client::PrinterPropertiesDialog*>(scene.window);
        ASSERT_TRUE(quorvel::gui::showForCheck(d));
        QStringList english;
        const auto check = [&](const QString& t) {
            if (!t.contains(QStringLiteral(": DE:")) && !english.contains(t)) english << t;
        };
        for (int page = 0; page < d->pages()->count(); ++page) {
            d->pages()->setCurrentIndex(page);
            QApplication::processEvents();
            for (const QString& t : quorvel::gui::shownTexts(d, {"driver", "port"})) check(t);
        }
        for (QComboBox* box : {d->orientationBox(), d->colorBox(), d->duplexBox()})
            for (int i = 0; i < box->count(); ++i)
                check(quorvel::gui::widgetName(box) + QStringLiteral(": ") + box->itemText(i));
        QTreeWidget* settings = d->settingsList();
        ASSERT_GT(settings->topLevelItemCount(), 5);
        for (int i = 0; i < settings->topLevelItemCount(); ++i)
            check(QStringLiteral("setting: ") + settings->topLevelItem(i)->text(0));
        EXPECT_TRUE(english.isEmpty()) << quorvel::gui::faultLines(english);
    }
    client::setPrinterUiStrings(nullptr);
}

// The settings' counts, measures and times take the formats of the window's
// language (Qt's translation of it is chosen with them), not English ones.
// The printer's hours, which the spooler keeps in UTC, are shown in local
// time (here one hour ahead of UTC).
TEST(PrinterPropertiesLanguage, NumbersAndTimesInTheLanguagesFormats) {
    PrinterPropertiesScenes scenes(Texts::English);
    const char* const zone = std::getenv("TZ");
    const std::string savedZone = zone ? zone : "";
    ::setenv("TZ", "QRV-1", 1);
    ::tzset();
    {
        namespace spl = platform::spooler;
        spl::ScopedPrinter printer;
        spl::PrinterDefaults all;
        all.DesiredAccess = spl::PRINTER_ALL_ACCESS;
        ASSERT_EQ(spl::openPrinter(PrinterPropertiesScenes::printer(), printer.put(), &all), 0u);
        spl::PrinterInfo info;
        uint32_t needed = 0;
        (void)spl::getPrinter(printer.get(), 2, nullptr, 0, &needed);
        ASSERT_EQ(spl::getPrinter(printer.get(), 2, &info, needed, &needed), 0u);
        info.StartTime = 7 * 60;
        info.UntilTime = 16 * 60 + 30;
        if (!info.pDevMode) info.pDevMode.emplace();
        info.pDevMode->dmFields |= spl::DM_PAPERLENGTH;
        info.pDevMode->dmPaperLength = 2970;
        ASSERT_EQ(spl::setPrinter(printer.get(), 2, &info, 0), 0u);
    }
    struct Case {
        uint16_t language;
        std::string length, available;
    };
    const Case cases[] = {
        {0x0407, "2.970", "From 08:00 to 17:30"},
        {0x0409, "2,970", "From 8:00 AM to 5:30 PM"},
    };
    for (const Case& c : cases) {
        quorvel::gui::useQtTranslation(c.language);
        Scene scene = scenes.make("printer-properties-settings");
        auto* d = static_cast<client::PrinterPropertiesDialog*>(scene.window);
        ASSERT_NE(d, nullptr);
        QMap<QString, QString> shown;
        for (int i = 0; i < d->settingsList()->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* row = d->settingsList()->topLevelItem(i);
            shown[row->text(0)] = row->text(1);
        }
        const QString length = shown.value(QStringLiteral("Paper length (0.1 mm)"));
        EXPECT_EQ(length.toStdString(), c.length) << std::hex << c.language;
        // Qt's locale data of other versions puts a narrow space before AM/PM.
        const QString available = shown.value(QStringLiteral("Available")).replace(QChar(0x202F), u' ');
        EXPECT_EQ(available.toStdString(), c.available) << std::hex << c.language;
    }
    if (zone)
        ::setenv("TZ", savedZone.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}
