#pragma once
// Text helpers shared by every program: byte-wise narrowing and widening,
// printf-style formatting, trimming, replacing, case-insensitive comparison,
// padding and quote doubling. UTF-8 <-> UTF-16 conversion is platform/text's
// (platform/text/Text.h), with the policy for ill-formed input named at the call.
//
// Wide text is UTF-16 (std::u16string); narrow text is UTF-8 unless a function
// says otherwise. All functions are pure and reentrant.
//
// On failure: nothing throws beyond running out of memory; a format that
// cannot be formatted gives the empty text.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::text {

// --- Bytes ------------------------------------------------------------------
// Each 16-bit unit becomes one byte: its low 8 bits.
std::string truncateToNarrow(const std::u16string& wide);
std::string truncateToNarrow(const char16_t* wide);
// Each byte becomes one unit, taken as a signed char (0xE9 -> 0xFFE9).
std::u16string widenBytes(const std::string& narrow);
std::u16string widenBytes(const char* narrow);

// --- Formatting -------------------------------------------------------------
// printf-style formatting into a string of exactly the formatted length.
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatStringV(const char* format, va_list args);

// The wide form. Conversions follow the wide printf of the original platform:
// %s and %ls/%ws take a const char16_t*, %S and %hs a narrow UTF-8 const char*,
// %c a char16_t, %C and %hc a narrow char; the numeric conversions (d i u o x X
// e E f F g G a A p, with the length modifiers hh h l ll z j t L I64 I32) and
// the flags, width and precision (also "*") work as in printf. An unknown
// conversion is copied to the output as written.
std::u16string formatWString(const char16_t* format, ...);
std::u16string formatWStringV(const char16_t* format, va_list args);

// --- Editing ----------------------------------------------------------------
// Each unit upper-cased (Latin, Greek and Cyrillic letters of the BMP).
std::u16string toUpperWide(std::u16string wide);

// Replaces every occurrence of `find`, scanning left to right; the scan goes
// on after each inserted replacement, so a replacement that contains `find`
// is not replaced again. An empty `find` changes nothing.
void replaceAll(std::string& target, const std::string& find, const std::string& replacement);
void replaceAll(std::u16string& target, const std::u16string& find, const std::u16string& replacement);
std::string replaceAllCopy(std::string source, const std::string& find, const std::string& replacement);
std::u16string replaceAllCopy(std::u16string source, const std::u16string& find,
                              const std::u16string& replacement);

// 0 when both texts have the same length and are equal unit by unit after
// upper-casing, else 1. A null pointer counts as the empty text.
int compareNoCase(const char16_t* a, const char16_t* b);

// Removes leading and trailing U+0020 (tabs and line ends stay).
std::string trimSpaces(std::string text);
std::u16string trimSpaces(std::u16string text);

// The text unchanged when it has at most `maxLength` units, else its first
// (maxLength - suffix length) units followed by the suffix. The result never
// has more than `maxLength` units (a suffix longer than that is cut).
std::u16string truncateWithSuffix(size_t maxLength, const std::u16string& text, const std::u16string& suffix);

// The text right-aligned in a field of `width` units (at most 100), filled on
// the left with `fill`; a longer text is not cut.
std::u16string padLeft(char16_t fill, size_t width, const std::u16string& text);

// The text right-aligned in a field of `width` bytes filled on the left with
// `fill`; "OVERFLOW" when the text is longer than 100 bytes or the width is
// greater than 200. A width smaller than the text (also a negative one)
// leaves the text unchanged.
std::string padLeftFixed(char fill, int16_t width, const std::string& text);

// Every "'" doubled to "''" (via the placeholder "ÖRGLL", so a text that
// already holds the placeholder gets "''" in its place as well).
std::u16string escapeSingleQuotes(const std::u16string& text);

}  // namespace quorvel::text
