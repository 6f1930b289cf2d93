#pragma once
// The user-interface language of a program with a window: choosing it at
// start-up, loading the satellite library that holds its texts, listing the
// installed languages and the language menu's data.
//
// A satellite is a shared library beside the program. Its name is the
// program's full path with its extension (if any) replaced by the language's
// three-letter abbreviation and ".so": /opt/quorvel/QuorvelClient with
// Swedish (SVE) gives /opt/quorvel/QuorvelClientSVE.so. It is loaded by its
// full path (dlopen) and exports two C functions:
//
//   uint16_t quorvel_satellite_language(void);
//       the language id of the library's texts (its version translation);
//   const char16_t* quorvel_satellite_string(uint32_t id);
//       the NUL-terminated UTF-16 text of a string id, or null when the
//       library has none; the text lives as long as the library is loaded.
//
// A library lacking either export is no satellite and is never used.
//
// The program's built-in language (ownLanguage) is given to the constructor,
// as program files here carry no version translation.
//
// Language ids are Windows language ids: the low 10 bits are the primary
// language, the high 6 bits the sub-language (1 default, 0 neutral).
//
// The loaded satellite becomes the process's resource source: satelliteString
// takes its texts until it is unloaded or another one is loaded.
//
// On failure: results only: false, 0, null or an empty text, and the built-in
// language when no satellite loads; nothing throws.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::os {

inline constexpr char kSatelliteLanguageExport[] = "quorvel_satellite_language";
inline constexpr char kSatelliteStringExport[] = "quorvel_satellite_string";
using SatelliteLanguageFn = uint16_t (*)();
using SatelliteStringFn = const char16_t* (*)(uint32_t id);

// The dialog templates' texts (a window's caption, its controls' texts with
// their access keys) are strings as well, so that a satellite carries them:
// control C of template T is dialogStringId(T, C), the caption control 0, a
// control without an id kNoControlId, the next one kNoControlId + 1, in the
// template's order.
inline constexpr uint32_t kNoControlId = 0xF000;
constexpr uint32_t dialogStringId(uint32_t templateId, uint32_t control) { return (templateId << 16) | control; }

// First command id of the language menu; item i has kLanguageMenuFirstId + i.
inline constexpr uint32_t kLanguageMenuFirstId = 0x6F00;

// The three-letter abbreviated name of a language id ("SVE" for 0x041D); a
// neutral id takes its default sub-language's name. Empty for an unknown id.
std::u16string abbreviatedLanguageName(uint16_t languageId);
// The language's own name ("svenska (Sverige)"), else "<id in decimal> - ???".
std::u16string languageDisplayName(uint16_t languageId);

// Language ids from the environment (POSIX locale names, 0 when unset or
// unknown): the system's UI and default language come from LANG, the locale
// the session starts with; the user's default language (formats) from
// LC_ALL, LC_CTYPE or LANG, the first one set.
uint16_t systemUiLanguage();
uint16_t userDefaultLanguage();
uint16_t systemDefaultLanguage();

// The text of a string id from the process's current satellite; nothing when
// no satellite is loaded or it has no such text.
std::optional<std::u16string> satelliteString(uint32_t id);
// The language id of the process's current satellite; 0 when none is loaded
// (the program's own texts are in use).
uint16_t satelliteLanguage();

struct LanguageMenuItem {
    uint32_t commandId = 0;
    uint16_t languageId = 0;
    std::u16string text;
    bool checked = false;  // the active language (a radio item)
};

struct LanguageCommandResult {
    bool handled = false;  // the id was in the menu's range
    bool stored = false;   // "LanguageId" was written
    // Not empty: show this as an information message (no apply-now).
    std::u16string message;
};

class CSatelliteResourceDll {
public:
    // `programPath`: the program's full path (empty: the running program).
    explicit CSatelliteResourceDll(uint16_t ownLanguage, std::filesystem::path programPath = {});
    // Restores the program's own texts and unloads the satellite.
    ~CSatelliteResourceDll();
    CSatelliteResourceDll(const CSatelliteResourceDll&) = delete;
    CSatelliteResourceDll& operator=(const CSatelliteResourceDll&) = delete;

    // Tries the candidates in order and keeps the first that loads; when
    // none does, the program's own texts stay. Reports nothing.
    void selectUiLanguage();
    // The candidates in the order selectUiLanguage tries them (zeros kept):
    // the program profile's "LanguageId", "UILanguage" under HKCU then HKLM
    // "SOFTWARE\Quorvel", the user's and the system's UI language, the
    // user's and the system's default language, ownLanguage.
    std::vector<uint16_t> candidates() const;
    // One candidate with its fall-backs: the id itself, then its primary
    // language with the neutral sub-language, then (unless it had the
    // default one) with the default sub-language. False for 0.
    bool tryCandidate(uint16_t candidate);
    // Loads one language: ownLanguage unloads any satellite (success); any
    // other needs a known abbreviation and a satellite that loads. A failure
    // changes nothing.
    bool loadLanguage(uint16_t languageId);

    uint16_t ownLanguage() const { return ownLanguage_; }
    // The language in use: the loaded satellite's, else ownLanguage.
    uint16_t currentLanguage() const;
    bool satelliteLoaded() const { return satellite_ != nullptr; }
    std::filesystem::path satellitePath() const;
    const std::filesystem::path& programPath() const { return programPath_; }
    // The program's name: its file name without extension.
    std::u16string programName() const;
    // Where the language command keeps its choice: HKCU "SOFTWARE\Quorvel\"
    // + the program's name, value "LanguageId".
    std::u16string profileKey() const;

    // The satellite's text of a string id; nothing without a satellite.
    std::optional<std::u16string> string(uint32_t id) const;
    // The satellite file a language would be loaded from (empty for an
    // unknown language).
    std::filesystem::path satelliteFileFor(uint16_t languageId) const;

    // ownLanguage (when not 0), then the language of every satellite beside
    // the program (file name order); files that are no satellite are skipped.
    const std::vector<uint16_t>& enumerateLanguages();
    const std::vector<uint16_t>& languages() const { return languages_; }
    // Enumerates and gives one item per language, in list order.
    std::vector<LanguageMenuItem> languageMenu();
    // A menu command: ids outside the menu range are not handled. Stores the
    // chosen id as "LanguageId"; with `applyNow` selects the language again,
    // else gives `messageFormat` with its "%s" replaced by the program's name.
    LanguageCommandResult onLanguageCommand(uint32_t commandId, const std::u16string& messageFormat, bool applyNow);

    struct Satellite;

private:
    void unloadSatellite();

    std::filesystem::path programPath_;
    uint16_t ownLanguage_ = 0;
    std::vector<uint16_t> languages_;
    std::shared_ptr<Satellite> satellite_;
};

}  // namespace quorvel::os
