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

// UTF-8 <-> UTF-16, the one conversion of the system. Each call names what
// becomes of input that is not well-formed (an invalid or cut-off UTF-8
// sequence, an over-long form, an encoded or unpaired surrogate):
//   substitute  each such sequence becomes U+FFFD; the call cannot fail.
//   report      the call returns false and leaves `out` empty, for the
//               caller to refuse the text (a path, a name it checks).
//
//   std::string name = text::toUtf8(wide, text::substitute);
//   if (!text::toUtf16(bytes, wide, text::report)) return ERROR_INVALID_DATA;
struct Substitute {};
struct Report {};
inline constexpr Substitute substitute{};
inline constexpr Report report{};

std::u16string toUtf16(std::string_view utf8, Substitute);
std::string toUtf8(std::u16string_view utf16, Substitute);
[[nodiscard]] bool toUtf16(std::string_view utf8, std::u16string& out, Report);
[[nodiscard]] bool toUtf8(std::u16string_view utf16, std::string& out, Report);

// One code point appended as it stands (up to U+10FFFF; a surrogate value
// is encoded like any other): for converters with rules of their own.
void appendUtf8(std::string& out, char32_t codePoint);
void appendUtf16(std::u16string& out, char32_t codePoint);

// Case folding used by case-insensitive names (registry keys and values,
// printer names): simple per-code-unit upper-casing of the Basic
// Multilingual Plane's Latin, Greek and Cyrillic letters.
char16_t upperUnit(char16_t c);
std::u16string upper(std::u16string_view s);
bool equalsIgnoreCase(std::u16string_view a, std::u16string_view b);

}  // namespace platform::text
