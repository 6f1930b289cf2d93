/*
 * Turns Windows locale identifiers into locale names and copies them into a caller's buffer.
 * getLocaleName first follows the configured root, then checks the system version, and only then
 * picks the LCID, either the given one or the system default. localeNameOfLcid joins ICU's name
 * for the language with a suffix from the sort table. The default is looked up afresh on each
 * call: registry first, then the LANG setting of the locale files, then US English. Helpers report
 * failure as an empty string, 0 or nullopt, and the callers move on to the next source.
 */
#include "libs/locale/src/LocaleNames.h"

#include <unicode/uloc.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include "platform/bytes/ByteCursor.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/system/System.h"

namespace quorvel::locale {
namespace {

namespace reg = platform::registry;

// Alternate sort orders: Windows appends the sort's name to the locale name.
struct SortName {
    uint32_t lcid;
    const char* suffix;
};
// Matched on the whole LCID. 0x0000040A is the one entry without sort bits, which is why
// localeNameOfLcid tests for it by value.
constexpr SortName kSortNames[] = {
    {0x0000040A, "_tradnl"}, {0x00010407, "_phoneb"}, {0x0001040E, "_technl"}, {0x00010437, "_modern"},
    {0x00020804, "_stroke"}, {0x00021004, "_stroke"}, {0x00021404, "_stroke"}, {0x00030404, "_pronun"},
    {0x00040404, "_radstr"}, {0x00040411, "_radstr"}, {0x00040C04, "_radstr"}, {0x00041404, "_radstr"},
};

constexpr int32_t kIcuCapacity = 157;  // ULOC_FULLNAME_CAPACITY

// Runs an ICU getter and returns "" on failure, on a missing part and on a truncated result alike,
// so callers just test for empty. The "not terminated" status is a warning that U_FAILURE lets
// through, hence the separate check.
std::string icuCall(int32_t (*fn)(const char*, char*, int32_t, UErrorCode*), const char* id) {
    char out[kIcuCapacity + 1] = {};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = fn(id, out, kIcuCapacity, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || n <= 0) return {};
    return std::string(out, static_cast<size_t>(n));
}

std::string languageTag(const char* id) {
    char out[kIcuCapacity + 1] = {};
    UErrorCode status = U_ZERO_ERROR;
    // The strict flag makes ICU fail on a field it cannot express instead of leaving it out of the
    // tag. The extra parameter also keeps this call from going through icuCall.
    const int32_t n = uloc_toLanguageTag(id, out, kIcuCapacity, true, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || n <= 0) return {};
    return std::string(out, static_cast<size_t>(n));
}

std::optional<uint32_t> parseHex(std::u16string_view text) {
    while (!text.empty() && (text.back() == u'\0' || text.back() == u' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
    // Eight hex digits fill 32 bits exactly, so the loop below cannot overflow. "00000407" gives 4
    // * 256 + 7 = 0x0407; a "0x" prefix is refused at the 'x'.
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char16_t c : text) {
        uint32_t digit;
        if (c >= u'0' && c <= u'9') digit = c - u'0';
        else if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
        else return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

// The system locale as configured in the registry store.
std::optional<uint32_t> configuredSystemLcid() {
    reg::Key key;
    if (reg::openKey(reg::HKEY_LOCAL_MACHINE, kSystemLocaleKey, reg::KEY_READ, key) != 0) return std::nullopt;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.getValue(u"", &type, data) != 0) return std::nullopt;
    platform::bytes::ByteReader r(data);
    if (type == reg::REG_DWORD && data.size() == 4) return r.u32();
    // A REG_DWORD that is not four bytes long also ends here, as not configured.
    if (type != reg::REG_SZ) return std::nullopt;
    std::u16string text;
    (void)r.units(data.size() / 2, text);
    return parseHex(text);
}

bool isDefaultId(uint32_t lcid) { return lcid == LOCALE_SYSTEM_DEFAULT || lcid == LOCALE_USER_DEFAULT; }

}  // namespace

std::optional<std::u16string> localeNameOfLcid(uint32_t lcid) {
    if (isDefaultId(lcid)) {
        lcid = systemDefaultLcid();
        // The configured locale may itself be one of the default identifiers. Giving up after one
        // replacement avoids chasing it in circles.
        if (isDefaultId(lcid)) return std::nullopt;
    }
    // An empty name is a valid answer here, unlike nullopt: the caller still gets a terminator and
    // a length of 2 bytes.
    if (lcid == LOCALE_INVARIANT) return std::u16string();
    if (lcid > 0x000FFFFF) return std::nullopt;  // reserved bits

    std::string suffix;
    const uint32_t language = lcid & 0xFFFF;
    // Sort bits above the low 16 need a table entry, and an unknown combination has no name.
    // 0x00010407 splits into language 0x0407 and "_phoneb", giving "de-DE_phoneb".
    if (lcid != language || language == 0x040A) {
        const auto it = std::find_if(std::begin(kSortNames), std::end(kSortNames),
                                     [lcid](const SortName& s) { return s.lcid == lcid; });
        if (it == std::end(kSortNames)) return std::nullopt;
        suffix = it->suffix;
    }

    char icuName[kIcuCapacity + 1] = {};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = uloc_getLocaleForLCID(language, icuName, kIcuCapacity, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || n <= 0) return std::nullopt;
    const std::string base = icuCall(uloc_getBaseName, icuName);
    if (base.empty() || base == "root") return std::nullopt;

    std::string tag;
    const std::string lang = icuCall(uloc_getLanguage, base.c_str());
    const std::string region = icuCall(uloc_getCountry, base.c_str());
    // For example, zh_Hant_TW becomes "zh-TW", where languageTag would give "zh-Hant-TW".
    if (lang == "zh" && !region.empty())
        tag = "zh-" + region;  // Chinese names carry the region, not the script
    else
        tag = languageTag(base.c_str());
    if (tag.empty() || tag == "und") return std::nullopt;
    tag += suffix;
    return std::u16string(tag.begin(), tag.end());
}

uint32_t lcidOfPosixLocale(const std::string& posixLocale) {
    // language[_territory][.codeset][@modifier]
    const std::string name = posixLocale.substr(0, posixLocale.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return 0;
    if (!std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; }))
        return 0;
    std::string id = name;
    if (icuCall(uloc_getCountry, name.c_str()).empty()) {
        // A language alone means its main country ("de" is de_DE).
        const std::string likely = icuCall(uloc_addLikelySubtags, name.c_str());
        const std::string region = icuCall(uloc_getCountry, likely.c_str());
        // The likely subtags of "de" are de_Latn_DE. Joining only language and region drops the
        // script and leaves de_DE.
        if (!region.empty()) id = icuCall(uloc_getLanguage, likely.c_str()) + "_" + region;
    }
    uint32_t lcid = uloc_getLCID(id.c_str());
    // If the completed name has no LCID, the bare language gets a second try.
    if (lcid == 0 && id != name) lcid = uloc_getLCID(name.c_str());
    return lcid;
}

std::string langOfLocaleFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::string lang;
    while (std::getline(in, line)) {
        std::string_view v = line;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        // The '=' belongs to the match, so LANGUAGE= is passed over. The last LANG line wins, and
        // a file that cannot be opened yields "".
        if (v.substr(0, 5) != "LANG=") continue;
        v.remove_prefix(5);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
        // Quotes go only as a matching pair; the size test keeps a lone quote from counting as
        // both ends.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        lang = std::string(v);
    }
    return lang;
}

uint32_t systemDefaultLcid() {
    // A stored 0 counts as not configured and falls through to the files.
    if (const auto configured = configuredSystemLcid(); configured && *configured != 0) return *configured;
    for (const char* file : {"/etc/default/locale", "/etc/locale.conf"})
        if (const uint32_t lcid = lcidOfPosixLocale(langOfLocaleFile(file)); lcid != 0) return lcid;
    return kEnglishUnitedStates;
}

bool servesVersion(uint32_t major, uint32_t minor, uint16_t servicePackMajor) {
    return (major == 5 && minor == 1 && servicePackMajor >= 2) || major >= 6;
}

void followSystemRoot() {
    // The library keeps its own copy of the root setting: follow the
    // environment of the process that loaded it.
    const char* env = std::getenv("QUORVEL_ROOT");
    if (!env || !*env) return;
    // With an error code, a path that cannot be made absolute leaves the root as it is instead of
    // throwing.
    std::error_code ec;
    const auto wanted = std::filesystem::absolute(env, ec).lexically_normal();
    if (!ec && wanted != platform::paths::root()) platform::paths::setRoot(wanted);
}

int32_t getLocaleName(bool useLcid, uint32_t lcid, char16_t* buffer, uint32_t* length) {
    if (!length) return kInvalidArgument;
    followSystemRoot();
    const auto version = platform::system::osVersion();
    if (!servesVersion(version.major, version.minor, version.servicePackMajor)) {
        *length = 0;
        return kVersionNotServed;
    }
    const auto name = localeNameOfLcid(useLcid ? lcid : systemDefaultLcid());
    if (!name) {
        *length = 0;
        return kUnknownLcid;
    }
    // Counted in bytes with the terminator: "de-DE" needs (5 + 1) * 2 = 12.
    const uint32_t needed = static_cast<uint32_t>((name->size() + 1) * sizeof(char16_t));
    // *length is both input and output, so the caller's size has to be read before it is
    // overwritten.
    const uint32_t given = *length;
    *length = needed;
    // A null buffer serves as a size query. A short buffer is left untouched rather than filled in
    // part, and the caller can retry with the returned length.
    if (!buffer || given < needed) return kBufferTooSmall;
    std::copy(name->begin(), name->end(), buffer);
    buffer[name->size()] = 0;
    return kNameCopied;
}

}  // namespace quorvel::locale
