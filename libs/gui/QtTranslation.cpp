#include "libs/gui/QtTranslation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <memory>

#include "foundation/src/system/OsUtils.h"
#include "foundation/src/system/SatelliteResourceDll.h"

namespace quorvel::gui {

namespace {

constexpr uint16_t kEnglish = 0x09;

std::unique_ptr<QTranslator>& installed() {
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

}  // namespace

bool useQtTranslation(uint16_t languageId) {
    std::unique_ptr<QTranslator>& current = installed();
    if (current) {
        QCoreApplication::removeTranslator(current.get());
        current.reset();
    }
    const std::string name = quorvel::os::localeNameOfLanguageId(languageId);
    if (name.empty() || (languageId & 0x3FF) == kEnglish) return false;
    auto translator = std::make_unique<QTranslator>();
    // "de_DE" tries qtbase_de_DE.qm, then qtbase_de.qm.
    if (!translator->load(QLocale(QString::fromStdString(name)), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    if (!QCoreApplication::installTranslator(translator.get())) return false;
    current = std::move(translator);
    return true;
}

bool useQtTranslationOfProgram() { return useQtTranslation(quorvel::os::satelliteLanguage()); }

}  // namespace quorvel::gui
