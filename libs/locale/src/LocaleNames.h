#pragma once
// Locale names of Windows locale identifiers (LCIDs), taken from ICU's LCID
// table, and the shared body of the library's two exports.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::locale {

// Results of the exports.
constexpr int32_t kNameCopied = 0;
constexpr int32_t kBufferTooSmall = 1;
constexpr int32_t kVersionNotServed = -1;
// No locale name is known for the LCID (length set to 0, buffer untouched).
constexpr int32_t kUnknownLcid = 2;
// No length pointer was passed; nothing is written.
constexpr int32_t kInvalidArgument = 3;

// LCIDs that stand for a default rather than a language.
constexpr uint32_t LOCALE_INVARIANT = 0x007F;
constexpr uint32_t LOCALE_USER_DEFAULT = 0x0400;
constexpr uint32_t LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr uint32_t kEnglishUnitedStates = 0x0409;

// Where the system locale is configured (GetSystemDefaultLCID): the default
// value of this key, the LCID as hexadecimal text ("00000407").
inline constexpr char16_t kSystemLocaleKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Locale";

// The locale name Windows gives an LCID ("en-US", "sr-Latn-RS", "zh-TW",
// "es-ES_tradnl", "" for the invariant locale); nullopt when none is known.
std::optional<std::u16string> localeNameOfLcid(uint32_t lcid);

// The LCID of a POSIX locale name ("de_DE.UTF-8"); 0 when unknown.
uint32_t lcidOfPosixLocale(const std::string& posixLocale);

// The LANG setting of a system locale file ("LANG=de_DE.UTF-8", optionally
// quoted, as /etc/default/locale and /etc/locale.conf hold it); "" when none.
std::string langOfLocaleFile(const std::filesystem::path& file);

// GetSystemDefaultLCID: the configured system locale (registry), else the
// LANG of the system's locale file, else 0x0409.
uint32_t systemDefaultLcid();

// True on the versions the library serves: 5.1 with service pack 2 or later,
// and 6 onwards (where it stands in for the system's own locale library).
bool servesVersion(uint32_t major, uint32_t minor, uint16_t servicePackMajor);

// Points the system root at QUORVEL_ROOT of the environment when it names
// another folder.
void followSystemRoot();

// The body of both exports. `useLcid` false takes the system default LCID.
// *length is the buffer's size in bytes on entry and the bytes the name
// needs (terminator included) on return, or 0.
int32_t getLocaleName(bool useLcid, uint32_t lcid, char16_t* buffer, uint32_t* length);

}  // namespace quorvel::locale
