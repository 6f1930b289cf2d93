/*
 * Switches Qt's own texts and the number and time formats to one language. Each call first drops
 * the translator of the call before, then sets the formats, and only then looks for a translation,
 * so the formats change even when the result is false. One static pointer owns the translator in
 * use.
 */
#include "libs/gui/QtTranslation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTime>
#include <QTranslator>
#include <memory>

#include "foundation/src/system/OsUtils.h"
#include "foundation/src/system/SatelliteResourceDll.h"
#include "foundation/src/system/ShownFormats.h"

namespace quorvel::gui {

namespace {

constexpr uint16_t kEnglish = 0x09, kOwnLanguage = 0x0409;

std::unique_ptr<QTranslator>& installed() {
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

// Qt's default locale, which the shown formats read at each use.
void useFormats(const std::string& localeName) {
    const QLocale locale(QString::fromStdString(localeName));
    // QLocale falls back to the C locale for a name it does not know; that is replaced by English
    // (United States).
    QLocale::setDefault(locale.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates) : locale);
    quorvel::os::setShownFormats(
        {[](int64_t n) { return QLocale().toString(qlonglong(n)).toStdU16String(); },
         [](uint32_t hour, uint32_t minute) {
             return QLocale().toString(QTime(int(hour), int(minute)), QLocale::ShortFormat).toStdU16String();
         }});
}

}  // namespace

bool useQtTranslation(uint16_t languageId) {
    std::unique_ptr<QTranslator>& current = installed();
    if (current) {
        QCoreApplication::removeTranslator(current.get());
        current.reset();
    }
    const std::string name = quorvel::os::localeNameOfLanguageId(languageId);
    useFormats(name.empty() ? quorvel::os::localeNameOfLanguageId(kOwnLanguage) : name);
    // The low ten bits hold the primary language: 0x0409 and 0x0809 both give 0x09, so each
    // English variant stops here.
    if (name.empty() || (languageId & 0x3FF) == kEnglish) return false;
    auto translator = std::make_unique<QTranslator>();
    // "de_DE" tries qtbase_de_DE.qm, then qtbase_de.qm.
    if (!translator->load(QLocale(QString::fromStdString(name)), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    if (!QCoreApplication::installTranslator(translator.get())) return false;
    // Kept only after loading and installing succeeded; on an earlier return the local pointer
    // deletes the translator.
    current = std::move(translator);
    return true;
}

bool useQtTranslationOfProgram() { return useQtTranslation(quorvel::os::satelliteLanguage()); }

}  // namespace quorvel::gui
