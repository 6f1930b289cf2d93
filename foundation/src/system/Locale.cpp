/*
 * Works out which language and locale the user interface should use. POSIX locale names from the
 * environment are turned into Windows language ids through one constant table, which also serves
 * the way back from id to name. The UI language comes from the settings first and from the
 * environment last, with 0 meaning "not found" at each step. The locale name is instead asked from
 * a library loaded for that single call, and only when the caller left the name open.
 */
#include <cctype>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/system/OsUtils.h"
#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"

namespace quorvel::os {
namespace {

constexpr uint16_t kEnglishUnitedStates = 0x0409;

// The locale library's exports: the name of the system (or of an LCID) into
// a UTF-16 buffer whose size in bytes goes in and the name's size comes out.
using GetLocaleFn = int32_t (*)(char16_t* buffer, uint32_t* lengthBytes);
using GetLocaleByLcidFn = int32_t (*)(uint32_t lcid, char16_t* buffer, uint32_t* lengthBytes);

constexpr uint32_t kLocaleBufferBytes = 1024;

// Windows language ids: language with region, then the language alone.
const std::unordered_map<std::string, uint16_t>& languageIds() {
    // The keys have the form that languageIdFromLocaleName builds: lower-case language, "_",
    // upper-case territory. A language alone carries the id of one chosen region, for example "zh"
    // that of "zh_CN". The table is built at the first call and is read-only afterwards.
    static const std::unordered_map<std::string, uint16_t> table = {
        {"ar", 0x0401},    {"ar_SA", 0x0401}, {"bg", 0x0402},    {"bg_BG", 0x0402}, {"ca", 0x0403},
        {"ca_ES", 0x0403}, {"zh", 0x0804},    {"zh_CN", 0x0804}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04},
        {"cs", 0x0405},    {"cs_CZ", 0x0405}, {"da", 0x0406},    {"da_DK", 0x0406}, {"de", 0x0407},
        {"de_DE", 0x0407}, {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"de_LU", 0x1007}, {"el", 0x0408},
        {"el_GR", 0x0408}, {"en", 0x0409},    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09},
        {"en_CA", 0x1009}, {"en_NZ", 0x1409}, {"en_IE", 0x1809}, {"es", 0x0C0A},    {"es_ES", 0x0C0A},
        {"es_MX", 0x080A}, {"fi", 0x040B},    {"fi_FI", 0x040B}, {"fr", 0x040C},    {"fr_FR", 0x040C},
        {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"fr_LU", 0x140C}, {"he", 0x040D},
        {"he_IL", 0x040D}, {"hu", 0x040E},    {"hu_HU", 0x040E}, {"is", 0x040F},    {"is_IS", 0x040F},
        {"it", 0x0410},    {"it_IT", 0x0410}, {"it_CH", 0x0810}, {"ja", 0x0411},    {"ja_JP", 0x0411},
        {"ko", 0x0412},    {"ko_KR", 0x0412}, {"nl", 0x0413},    {"nl_NL", 0x0413}, {"nl_BE", 0x0813},
        {"nb", 0x0414},    {"nb_NO", 0x0414}, {"no", 0x0414},    {"no_NO", 0x0414}, {"nn", 0x0814},
        {"nn_NO", 0x0814}, {"pl", 0x0415},    {"pl_PL", 0x0415}, {"pt", 0x0416},    {"pt_BR", 0x0416},
        {"pt_PT", 0x0816}, {"ro", 0x0418},    {"ro_RO", 0x0418}, {"ru", 0x0419},    {"ru_RU", 0x0419},
        {"hr", 0x041A},    {"hr_HR", 0x041A}, {"sk", 0x041B},    {"sk_SK", 0x041B}, {"sv", 0x041D},
        {"sv_SE", 0x041D}, {"sv_FI", 0x081D}, {"th", 0x041E},    {"th_TH", 0x041E}, {"tr", 0x041F},
        {"tr_TR", 0x041F}, {"uk", 0x0422},    {"uk_UA", 0x0422}, {"sl", 0x0424},    {"sl_SI", 0x0424},
        {"et", 0x0425},    {"et_EE", 0x0425}, {"lv", 0x0426},    {"lv_LV", 0x0426}, {"lt", 0x0427},
        {"lt_LT", 0x0427}, {"vi", 0x042A},    {"vi_VN", 0x042A},
    };
    return table;
}

bool isAuto(const std::u16string& name) { return platform::text::equalsIgnoreCase(name, u"auto"); }

}  // namespace

// "de_DE.UTF-8" is cut to "de_DE" and gives 0x0407. "de_BE" is not in the table, so the language
// alone decides and gives 0x0407 too. "C" matches nothing and gives 0.
uint16_t languageIdFromLocaleName(const std::string& posixLocale) {
    // language[_territory][.codeset][@modifier]
    std::string name = posixLocale.substr(0, posixLocale.find_first_of(".@"));
    // Without a separator this is npos, and substr then takes the whole name as the language.
    const size_t sep = name.find_first_of("_-");
    std::string language = name.substr(0, sep);
    std::string territory = sep == std::string::npos ? std::string() : name.substr(sep + 1);
    // The cast to unsigned char is needed because tolower and toupper are undefined for negative
    // char values.
    for (auto& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : territory) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto& table = languageIds();
    if (!territory.empty())
        if (auto it = table.find(language + "_" + territory); it != table.end()) return it->second;
    if (auto it = table.find(language); it != table.end()) return it->second;
    return 0;
}

std::string localeNameOfLanguageId(uint16_t languageId) {
    // Of several names the smallest, so that the answer does not depend on
    // the table's order ("nb_NO" before "no_NO").
    std::string exact, language;
    // One pass collects both answers. 0x0414 finds "nb_NO" and "no_NO" and keeps the first in
    // order. 0x4407 has no exact match, but its low ten bits are 0x07, as in "de", so the language
    // alone is returned.
    for (const auto& [name, id] : languageIds()) {
        const bool withRegion = name.find('_') != std::string::npos;
        if (id == languageId && withRegion && (exact.empty() || name < exact)) exact = name;
        if ((id & 0x3FF) == (languageId & 0x3FF) && !withRegion && (language.empty() || name < language))
            language = name;
    }
    return exact.empty() ? language : exact;
}

// The first variable that is set decides, even when its language is unknown: LC_ALL=C with
// LANG=de_DE gives English. An empty variable counts as unset. The result is never 0, so callers
// need no further fallback.
uint16_t userDefaultUiLanguage() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value) continue;
        const uint16_t id = languageIdFromLocaleName(value);
        return id ? id : kEnglishUnitedStates;
    }
    return kEnglishUnitedStates;
}

uint16_t readUiLanguageId() {
    // 0 stands for "no setting" here, so a stored 0 passes the choice on to the next source.
    uint32_t id = client::settings::userNumber(client::settings::id(u"UILanguage"));
    if (id == 0) id = client::settings::number(client::settings::id(u"UILanguage"));
    if (id == 0) id = userDefaultUiLanguage();
    return static_cast<uint16_t>(id);
}

uint16_t getUiLanguageId() {
    // A local static is initialised once, even when several threads make the first call together.
    // A setting changed later is not seen through this function in the running process.
    static const uint16_t id = readUiLanguageId();
    return id;
}

std::filesystem::path localeLibraryPath() { return platform::paths::installDir() / "liblocale.so"; }

bool resolveLocaleName(uint32_t* major, uint32_t* minor, uint16_t* servicePackMajor, uint16_t* servicePackMinor,
                       uint16_t* processorArchitecture, uint8_t* productType, std::u16string* localeName,
                       bool byUiLanguage) {
    // Locals are used because the library test below needs the version even when the caller passes
    // null pointers.
    uint32_t maj = 0, min = 0;
    uint16_t spMajor = 0, spMinor = 0, arch = 0;
    uint8_t type = 0;
    getOsVersion(&maj, &min, &spMajor, &spMinor, &arch, &type);
    if (major) *major = maj;
    if (minor) *minor = min;
    if (servicePackMajor) *servicePackMajor = spMajor;
    if (servicePackMinor) *servicePackMinor = spMinor;
    if (processorArchitecture) *processorArchitecture = arch;
    if (productType) *productType = type;

    // The version fields are already filled at this point, so they hold on each return below, also
    // when the result is false.
    if (!localeName) return true;
    if (!localeName->empty() && !isAuto(*localeName)) return true;
    // Windows 5.1 with service pack 2 and Windows 6 onwards have a locale
    // library; the one library here serves both.
    const bool hasLibrary = (maj == 5 && min == 1 && spMajor >= 2) || maj >= 6;
    if (!hasLibrary) return true;

    // Loaded by its full path only, never searched for.
    platform::process::Module library;
    if (platform::process::Module::load(localeLibraryPath(), library) != platform::win::ERROR_SUCCESS) return false;
    const auto getLocale = library.function<GetLocaleFn>("getLocale");
    const auto getLocaleByLcid = library.function<GetLocaleByLcidFn>("getLocaleByLCID");
    // Both exports are required although one call uses only one of them. A library without them
    // counts as success and leaves the name as it was.
    if (!getLocale || !getLocaleByLcid) return true;

    // 1024 bytes make 512 units; the array has one more, which the library is not told about, to
    // hold a final 0 at index 512.
    constexpr size_t kUnits = kLocaleBufferBytes / sizeof(char16_t);
    char16_t buffer[kUnits + 1] = {};
    uint32_t length = kLocaleBufferBytes;
    // The size goes in as bytes. The size that comes back is not used: the name's end is found by
    // its terminator.
    const int32_t result = byUiLanguage ? getLocaleByLcid(userDefaultUiLanguage(), buffer, &length)
                                        : getLocale(buffer, &length);
    // The name is in the local buffer by now. The two function pointers must not be called after
    // this.
    library.free();
    if (result != 0) return false;
    buffer[kUnits] = 0;  // a name without its terminator ends at the buffer's end
    *localeName = std::u16string(buffer);
    return true;
}

}  // namespace quorvel::os
