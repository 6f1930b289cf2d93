#pragma once
// Code-page conversions of the platform: the stand-in for the system's
// multi-byte/wide conversion calls. The active ANSI code page is UTF-8 here.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::text {

enum class CodePage : uint32_t {
    Acp = 0,     // active ANSI code page (UTF-8 on this platform)
    Utf8 = 65001,
};

// UTF-8 to UTF-16. Invalid sequences become U+FFFD.
std::u16string toUtf16(std::string_view utf8);
// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string toUtf8(std::u16string_view utf16);

// Strict forms: return false on invalid input and leave `out` unspecified.
bool toUtf16Strict(std::string_view utf8, std::u16string& out);
bool toUtf8Strict(std::u16string_view utf16, std::string& out);

// Case folding used by case-insensitive names (registry keys and values,
// printer names): simple per-code-unit upper-casing of the Basic
// Multilingual Plane's Latin, Greek and Cyrillic letters.
char16_t upperUnit(char16_t c);
std::u16string upper(std::u16string_view s);
bool equalsIgnoreCase(std::u16string_view a, std::u16string_view b);

// Convenience for literals and tests.
inline std::u16string u16(std::string_view utf8) { return toUtf16(utf8); }

}  // namespace platform::text
