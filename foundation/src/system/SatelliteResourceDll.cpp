/*
 * Lets a program show its texts in another language by loading a library that lies beside it.
 * Selection walks a list of candidate language ids, turns each into a file name and keeps the
 * first library that opens, or none when the program's own language is reached. The loaded library
 * is held by the object and also published as the process-wide current source, which free
 * functions read from other threads under a mutex. The language menu works on a list of its own:
 * it must be enumerated before a menu command can be resolved, because command ids are indexes
 * into it.
 */
#include "foundation/src/system/SatelliteResourceDll.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/system/OsUtils.h"
#include "platform/WinError.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"

namespace quorvel::os {

// Shared by the owning object, the process-wide source and running lookups. `stringFn` points into
// `module`, so the two must live and go together.
struct CSatelliteResourceDll::Satellite {
    platform::process::Module module;
    SatelliteStringFn stringFn = nullptr;
    uint16_t language = 0;
};

namespace {

constexpr char16_t kQuorvelKey[] = u"SOFTWARE\\Quorvel";
// A string resource holds at most this many units.
constexpr size_t kMaxStringUnits = 0xFFFF;

// The low ten bits name the language and the upper six its regional form: 0x0C07 is language 0x07
// with form 3.
constexpr uint16_t primaryLanguage(uint16_t id) { return id & 0x3FF; }
constexpr uint16_t subLanguage(uint16_t id) { return id >> 10; }
constexpr uint16_t makeLanguage(uint16_t primary, uint16_t sub) {
    return static_cast<uint16_t>((sub << 10) | primary);
}

// The abbreviation becomes part of the satellite's file name. It must stay three characters long,
// since enumerateLanguages finds files by that length.
struct LanguageRow {
    uint16_t id;
    const char16_t* abbreviation;
    const char16_t* nativeName;
};

const LanguageRow kLanguages[] = {
    {0x0401, u"ARA", u"العربية (المملكة العربية السعودية)"},
    {0x0402, u"BGR", u"български"},
    {0x0403, u"CAT", u"català"},
    {0x0404, u"CHT", u"中文(台灣)"},
    {0x0405, u"CSY", u"čeština"},
    {0x0406, u"DAN", u"dansk"},
    {0x0407, u"DEU", u"Deutsch (Deutschland)"},
    {0x0408, u"ELL", u"Ελληνικά"},
    {0x0409, u"ENU", u"English (United States)"},
    {0x040A, u"ESP", u"español (España, alfabetización tradicional)"},
    {0x040B, u"FIN", u"suomi"},
    {0x040C, u"FRA", u"français (France)"},
    {0x040D, u"HEB", u"עברית"},
    {0x040E, u"HUN", u"magyar"},
    {0x040F, u"ISL", u"íslenska"},
    {0x0410, u"ITA", u"italiano (Italia)"},
    {0x0411, u"JPN", u"日本語"},
    {0x0412, u"KOR", u"한국어"},
    {0x0413, u"NLD", u"Nederlands (Nederland)"},
    {0x0414, u"NOR", u"norsk bokmål"},
    {0x0415, u"PLK", u"polski"},
    {0x0416, u"PTB", u"português (Brasil)"},
    {0x0418, u"ROM", u"română"},
    {0x0419, u"RUS", u"русский"},
    {0x041A, u"HRV", u"hrvatski"},
    {0x041B, u"SKY", u"slovenčina"},
    {0x041C, u"SQI", u"shqip"},
    {0x041D, u"SVE", u"svenska (Sverige)"},
    {0x041E, u"THA", u"ไทย"},
    {0x041F, u"TRK", u"Türkçe"},
    {0x0422, u"UKR", u"українська"},
    {0x0424, u"SLV", u"slovenščina"},
    {0x0425, u"ETI", u"eesti"},
    {0x0426, u"LVI", u"latviešu"},
    {0x0427, u"LTH", u"lietuvių"},
    {0x042A, u"VIT", u"Tiếng Việt"},
    {0x0804, u"CHS", u"中文(中国)"},
    {0x0807, u"DES", u"Deutsch (Schweiz)"},
    {0x0809, u"ENG", u"English (United Kingdom)"},
    {0x080A, u"ESM", u"español (México)"},
    {0x080C, u"FRB", u"français (Belgique)"},
    {0x0810, u"ITS", u"italiano (Svizzera)"},
    {0x0813, u"NLB", u"Nederlands (België)"},
    {0x0814, u"NON", u"norsk nynorsk"},
    {0x0816, u"PTG", u"português (Portugal)"},
    {0x081D, u"SVF", u"svenska (Finland)"},
    {0x0C04, u"ZHH", u"中文(香港)"},
    {0x0C07, u"DEA", u"Deutsch (Österreich)"},
    {0x0C09, u"ENA", u"English (Australia)"},
    {0x0C0A, u"ESN", u"español (España)"},
    {0x0C0C, u"FRC", u"français (Canada)"},
    {0x1007, u"DEL", u"Deutsch (Luxemburg)"},
    {0x1009, u"ENC", u"English (Canada)"},
    {0x100C, u"FRS", u"français (Suisse)"},
    {0x1409, u"ENZ", u"English (New Zealand)"},
    {0x140C, u"FRL", u"français (Luxembourg)"},
    {0x1809, u"ENI", u"English (Ireland)"},
};

// 0x0007 has no form, becomes 0x0407 and finds "DEU"; 0x0004 becomes 0x0804 and finds "CHS". An id
// with a form must match a row exactly, so 0x4407 gives null.
const LanguageRow* findLanguage(uint16_t id) {
    if (id == 0) return nullptr;
    if (subLanguage(id) == 0) {
        // Neutral ids stand for the language's main form; Chinese alone
        // means the simplified script.
        id = primaryLanguage(id) == 0x04 ? 0x0804 : makeLanguage(primaryLanguage(id), 1);
    }
    for (const LanguageRow& row : kLanguages)
        if (row.id == id) return &row;
    return nullptr;
}

// The first variable set ends the search, even when its language is unknown and the answer is 0.
// tryCandidate passes over a 0.
uint16_t languageOfVariables(std::initializer_list<const char*> variables) {
    for (const char* variable : variables) {
        const char* value = std::getenv(variable);
        if (value && *value) return languageIdFromLocaleName(value);
    }
    return 0;
}

// Loads a file as a satellite; null when it is no library or lacks an export.
std::shared_ptr<CSatelliteResourceDll::Satellite> openSatellite(const std::filesystem::path& file) {
    auto satellite = std::make_shared<CSatelliteResourceDll::Satellite>();
    if (platform::process::Module::load(file, satellite->module) != platform::win::ERROR_SUCCESS) return nullptr;
    // The language is asked once and stored, so later questions about it need no call into the
    // library.
    const auto language = satellite->module.function<SatelliteLanguageFn>(kSatelliteLanguageExport);
    satellite->stringFn = satellite->module.function<SatelliteStringFn>(kSatelliteStringExport);
    if (!language || !satellite->stringFn) return nullptr;
    satellite->language = language();
    return satellite;
}

// The text is copied out of the library, so the result stays valid after an unload. The caller's
// pointer must keep the satellite alive during the call.
std::optional<std::u16string> lookUp(const std::shared_ptr<CSatelliteResourceDll::Satellite>& satellite,
                                     uint32_t id) {
    if (!satellite) return std::nullopt;
    const char16_t* text = satellite->stringFn(id);
    if (!text) return std::nullopt;
    // The bound ends the scan at 0xFFFF units when no terminator comes before.
    size_t length = 0;
    while (length < kMaxStringUnits && text[length] != 0) ++length;
    return std::u16string(text, length);
}

// The process's resource source: the satellite that was loaded last.
std::mutex currentMutex;
// Guarded by currentMutex. There is one for the whole process, while each CSatelliteResourceDll
// has its own satellite_, so the object that loaded last supplies the texts.
std::shared_ptr<CSatelliteResourceDll::Satellite> currentSatellite;

void makeCurrent(const std::shared_ptr<CSatelliteResourceDll::Satellite>& satellite) {
    std::lock_guard<std::mutex> lock(currentMutex);
    currentSatellite = satellite;
}

// Back to the program's own texts, when `satellite` is the current source.
void releaseCurrent(const std::shared_ptr<CSatelliteResourceDll::Satellite>& satellite) {
    std::lock_guard<std::mutex> lock(currentMutex);
    // The comparison matters when another object has loaded a satellite since: that one stays in
    // place.
    if (currentSatellite == satellite) currentSatellite.reset();
}

}  // namespace

std::u16string abbreviatedLanguageName(uint16_t languageId) {
    const LanguageRow* row = findLanguage(languageId);
    return row ? std::u16string(row->abbreviation) : std::u16string();
}

std::u16string languageDisplayName(uint16_t languageId) {
    if (const LanguageRow* row = findLanguage(languageId)) return row->nativeName;
    return platform::text::toUtf16(std::to_string(languageId) + " - ???", platform::text::substitute);
}

uint16_t systemUiLanguage() { return languageOfVariables({"LANG"}); }
uint16_t userDefaultLanguage() { return languageOfVariables({"LC_ALL", "LC_CTYPE", "LANG"}); }
uint16_t systemDefaultLanguage() { return languageOfVariables({"LANG"}); }

std::optional<std::u16string> satelliteString(uint32_t id) {
    std::shared_ptr<CSatelliteResourceDll::Satellite> satellite;
    {
        // The lock covers only the copy of the pointer. The library's function then runs unlocked,
        // and the copy keeps the library loaded until the lookup ends, even if another thread
        // unloads it.
        std::lock_guard<std::mutex> lock(currentMutex);
        satellite = currentSatellite;
    }
    return lookUp(satellite, id);
}

uint16_t satelliteLanguage() {
    std::lock_guard<std::mutex> lock(currentMutex);
    // 0 means that no satellite is loaded and the program's own texts apply.
    return currentSatellite ? currentSatellite->language : 0;
}

// Nothing is loaded here; this object stays on the program's own language until one is selected.
CSatelliteResourceDll::CSatelliteResourceDll(uint16_t ownLanguage, std::filesystem::path programPath)
    : programPath_(programPath.empty() ? platform::process::ownExecutablePath() : std::move(programPath)),
      ownLanguage_(ownLanguage) {}

// Without this the process-wide pointer would keep the library in use after its owner is gone.
CSatelliteResourceDll::~CSatelliteResourceDll() { unloadSatellite(); }

void CSatelliteResourceDll::unloadSatellite() {
    if (!satellite_) return;
    // Must come before the reset, because it compares the process-wide pointer with this one.
    releaseCurrent(satellite_);
    // Lookups still running on other threads keep the library until they end.
    satellite_.reset();
}

uint16_t CSatelliteResourceDll::currentLanguage() const {
    return satellite_ ? satellite_->language : ownLanguage_;
}

std::filesystem::path CSatelliteResourceDll::satellitePath() const {
    return satellite_ ? satellite_->module.path() : std::filesystem::path();
}

std::u16string CSatelliteResourceDll::programName() const {
    return platform::text::toUtf16(programPath_.stem().string(), platform::text::substitute);
}

// The inner parentheses are needed: two string literals cannot be added, so the right side has to
// become a string first.
std::u16string CSatelliteResourceDll::profileKey() const { return kQuorvelKey + (u"\\" + programName()); }

std::optional<std::u16string> CSatelliteResourceDll::string(uint32_t id) const { return lookUp(satellite_, id); }

// For a program "Tool" and 0x0407 this gives "ToolDEU.so" in the program's folder. The stem drops
// the program's own extension. A language without a row gives an empty path, which loadLanguage
// treats as a failure.
std::filesystem::path CSatelliteResourceDll::satelliteFileFor(uint16_t languageId) const {
    const std::u16string abbreviation = abbreviatedLanguageName(languageId);
    if (abbreviation.empty()) return {};
    std::filesystem::path file = programPath_;
    file.replace_filename(programPath_.stem().string() +
                          platform::text::toUtf8(abbreviation, platform::text::substitute) + ".so");
    return file;
}

// Ordered by priority: the choice stored for this program, the user's and then the machine's
// setting, the environment, and last the own language. Zeros and repeated ids may occur.
// userDefaultUiLanguage falls back to English, so English is tried before the three entries that
// follow it.
std::vector<uint16_t> CSatelliteResourceDll::candidates() const {
    return {
        static_cast<uint16_t>(regReadDword(HKEY_CURRENT_USER, profileKey(), u"LanguageId")),
        static_cast<uint16_t>(client::settings::userNumber(client::settings::id(u"UILanguage"))),
        static_cast<uint16_t>(client::settings::number(client::settings::id(u"UILanguage"))),
        userDefaultUiLanguage(),
        systemUiLanguage(),
        userDefaultLanguage(),
        systemDefaultLanguage(),
        ownLanguage_,
    };
}

// The own language at the end of the list needs no file, so the walk ends there at the latest,
// unless that language is 0. If nothing succeeds, the satellite loaded before stays.
void CSatelliteResourceDll::selectUiLanguage() {
    for (uint16_t candidate : candidates())
        if (tryCandidate(candidate)) return;
}

// Goes from the exact id to wider forms. 0x0C07 tries "DEA", then 0x0007, which leads to "DEU",
// then 0x0407. For Chinese the last two differ: 0x0C04 tries "ZHH", then "CHS" through 0x0004,
// then "CHT" through 0x0404.
bool CSatelliteResourceDll::tryCandidate(uint16_t candidate) {
    if (candidate == 0) return false;
    if (loadLanguage(candidate)) return true;
    const uint16_t primary = primaryLanguage(candidate);
    // The neutral id is worth a try of its own because loadLanguage compares ids exactly, and the
    // own language may be a neutral one. The conditions on the form avoid trying the candidate
    // itself twice.
    if (subLanguage(candidate) != 0 && loadLanguage(makeLanguage(primary, 0))) return true;
    return subLanguage(candidate) != 1 && loadLanguage(makeLanguage(primary, 1));
}

bool CSatelliteResourceDll::loadLanguage(uint16_t languageId) {
    // The own texts are built in, so dropping the satellite is all that is needed.
    if (languageId == ownLanguage_) {
        unloadSatellite();
        return true;
    }
    const std::filesystem::path file = satelliteFileFor(languageId);
    if (file.empty()) return false;
    std::shared_ptr<Satellite> loaded = openSatellite(file);
    if (!loaded) return false;
    // The old satellite goes only after the new one has opened, so a failed load changes nothing.
    // It must go before the assignment, since unloadSatellite works on satellite_.
    unloadSatellite();
    satellite_ = std::move(loaded);
    makeCurrent(satellite_);
    return true;
}

// Rebuilds languages_ with the own language first and then the satellites by file path. The
// returned reference is to the member itself, so the next call changes what it shows.
const std::vector<uint16_t>& CSatelliteResourceDll::enumerateLanguages() {
    languages_.clear();
    if (ownLanguage_ != 0) languages_.push_back(ownLanguage_);
    const std::string stem = programPath_.stem().string();
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // The error_code forms keep an unreadable folder from throwing; the list then holds what was
    // found so far.
    for (std::filesystem::directory_iterator it(programPath_.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        // <program name> + three characters + ".so"
        const std::string name = it->path().filename().string();
        // For "Tool" the name must have 4 + 6 = 10 characters, as "ToolDEU.so" has. The three in
        // the middle are not checked here; openSatellite turns away a file without the exports.
        if (name.size() != stem.size() + 6 || name.compare(0, stem.size(), stem) != 0 ||
            name.compare(name.size() - 3, 3, ".so") != 0)
            continue;
        if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    // Directory order is unspecified; sorting gives the menu a steady order.
    std::sort(files.begin(), files.end());
    // Each library is opened just to ask its language and is let go before the next one. The
    // language comes from the library, not from its file name.
    for (const std::filesystem::path& file : files)
        if (std::shared_ptr<Satellite> satellite = openSatellite(file)) languages_.push_back(satellite->language);
    return languages_;
}

std::vector<LanguageMenuItem> CSatelliteResourceDll::languageMenu() {
    enumerateLanguages();
    std::vector<LanguageMenuItem> items;
    const uint16_t current = currentLanguage();
    for (size_t i = 0; i < languages_.size(); ++i) {
        LanguageMenuItem item;
        // The third entry gets the first id + 2. onLanguageCommand reverses this, so the list must
        // not be rebuilt between showing the menu and handling its command.
        item.commandId = kLanguageMenuFirstId + static_cast<uint32_t>(i);
        item.languageId = languages_[i];
        item.text = languageDisplayName(languages_[i]);
        item.checked = languages_[i] == current;
        items.push_back(std::move(item));
    }
    return items;
}

LanguageCommandResult CSatelliteResourceDll::onLanguageCommand(uint32_t commandId, const std::u16string& messageFormat,
                                                               bool applyNow) {
    LanguageCommandResult result;
    // The first test keeps the unsigned subtraction from wrapping. Before any enumeration the list
    // is empty, so each id is refused.
    if (commandId < kLanguageMenuFirstId || commandId - kLanguageMenuFirstId >= languages_.size()) return result;
    result.handled = true;
    const uint16_t chosen = languages_[commandId - kLanguageMenuFirstId];
    RegKey key;
    // Creating the key first makes sure that it exists for the write, which names it by path and
    // so needs no open handle. If creation fails, the command still counts as handled.
    if (regCreateKey(HKEY_CURRENT_USER, profileKey(), platform::registry::KEY_WRITE, key) == 0) {
        key.close();
        result.stored = regWriteDword(HKEY_CURRENT_USER, profileKey(), u"LanguageId", chosen);
    }
    if (applyNow) {
        // Runs the full selection again, where the value just stored is the first candidate. If it
        // was not stored, the older settings decide.
        selectUiLanguage();
        return result;
    }
    // The format is text, never a printf format: only "%s" is filled.
    result.message = messageFormat;
    // Only the first "%s" is replaced, by the program's name; a format without one is returned as
    // it is.
    if (const size_t at = result.message.find(u"%s"); at != std::u16string::npos)
        result.message.replace(at, 2, programName());
    return result;
}

}  // namespace quorvel::os
