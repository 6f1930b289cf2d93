#pragma once
// Process and operating-system utilities shared by the programs: the
// operating-system version as the programs test it, the locale name for the
// user interface, the UI language id, starting a process and waiting for it,
// restarting the own program with a wait switch, bringing a window to the
// front, and the text of a system error.
//
// On failure: results only: false, 0 or an empty text, as each declaration
// says; nothing throws.
#include <cstdint>
#include <filesystem>
#include <string>

namespace quorvel::os {

// Version fields (the masks of VerifyVersionInfo).
constexpr uint32_t VER_MINORVERSION = 0x01;
constexpr uint32_t VER_MAJORVERSION = 0x02;
constexpr uint32_t VER_BUILDNUMBER = 0x04;
constexpr uint32_t VER_PLATFORMID = 0x08;
constexpr uint32_t VER_SERVICEPACKMINOR = 0x10;
constexpr uint32_t VER_SERVICEPACKMAJOR = 0x20;
constexpr uint32_t VER_SUITENAME = 0x40;
constexpr uint32_t VER_PRODUCT_TYPE = 0x80;

// The operating system's version facts. Each out-parameter may be null.
void getOsVersion(uint32_t* major, uint32_t* minor, uint16_t* servicePackMajor, uint16_t* servicePackMinor,
                  uint16_t* processorArchitecture, uint8_t* productType);

// True when the field selected by `mask` (one of the eight VER_ masks) equals
// `value`; false for any other mask.
bool isOsVersionField(uint32_t value, uint32_t mask);
// The first value 0 .. 0xFFFE for which isOsVersionField holds, else 0xFFFF.
uint16_t probeOsVersionField(uint32_t mask);

// Fills the version out-parameters (each may be null). A locale name that is
// absent, or not empty and not "auto" (any letter case), is kept: true.
// Otherwise, on version 5.1 with service pack 2 or later or on 6 and later,
// the locale library is asked for the name (by the user's UI language when
// `byUiLanguage`): false when the library cannot be loaded or its call
// fails (name unchanged), true otherwise. Older versions: true, unchanged.
bool resolveLocaleName(uint32_t* major, uint32_t* minor, uint16_t* servicePackMajor, uint16_t* servicePackMinor,
                       uint16_t* processorArchitecture, uint8_t* productType, std::u16string* localeName,
                       bool byUiLanguage);

// The locale library's full path: "liblocale.so" in the install folder.
std::filesystem::path localeLibraryPath();

// The user's default UI language (GetUserDefaultUILanguage): the language of
// LC_ALL, LC_MESSAGES or LANG (the first one set) as a Windows language id;
// 0x0409 (English, United States) for "C", "POSIX", unset or unknown ones.
uint16_t userDefaultUiLanguage();
// The Windows language id of a POSIX locale name ("de_DE.UTF-8", "fr", "pt_BR");
// 0 when the language is unknown.
uint16_t languageIdFromLocaleName(const std::string& posixLocale);
// The POSIX locale name of a Windows language id ("de_DE" for 0x0407, "pt_BR"
// for 0x0416); a language the table knows without that region gives the
// language alone ("de" for 0x4407). Empty when the language is unknown.
std::string localeNameOfLanguageId(uint16_t languageId);

// The UI language: HKCU "SOFTWARE\Quorvel" "UILanguage", else the same value
// under HKLM, else the user's default UI language. Computed once per process.
uint16_t getUiLanguageId();
// The same computation, not cached.
uint16_t readUiLanguageId();

// Starts the command line (Windows splitting rules, no shell) and polls it
// once a second until it ends or `seconds` rounds have passed (at least one).
// Returns its exit code, 259 when it still runs (it is left running), or 1
// when it cannot be started (also for a command line of 520 units or more).
uint32_t runProcessAndWait(const std::u16string& commandLine, uint32_t seconds);

// Starts the own program again, detached, with `arguments` followed by
// " -wait" or " -forcewait"; does not wait. False when it cannot be started.
bool restartSelfWithWait(const std::u16string& arguments);
bool restartSelfWithForceWait(const std::u16string& arguments);

// A top-level window as the GUI programs expose it.
struct WindowHandle {
    virtual ~WindowHandle() = default;
    virtual bool isWindow() const = 0;
    virtual bool isMinimized() const = 0;
    virtual void minimize() = 0;
    // The window's last active popup, or the window itself.
    virtual WindowHandle* lastActivePopup() = 0;
    virtual void bringToTop() = 0;
    virtual void restore() = 0;
};

// Minimises the window when it is not minimised, then brings its last active
// popup to the top and restores it. Nothing for a null or dead window.
void bringWindowToFront(WindowHandle* window);

// The system's English text for an error code (ending in "\r\n"), or "".
std::string getSystemErrorText(uint32_t code);
// text + ", error code: " + code [+ ": " + system text] + "\n".
std::string formatErrorMessage(const std::string& text, uint32_t code);

}  // namespace quorvel::os
