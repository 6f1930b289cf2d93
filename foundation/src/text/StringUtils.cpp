/*
 * Converts, formats, replaces, trims and pads narrow and UTF-16 strings. The wide formatter parses
 * each conversion specification itself: numbers are handed to the C library as a rebuilt narrow
 * specification and widened afterwards, while characters and strings are padded here in UTF-16
 * units. The narrow formatter passes its whole format to the C library. The replace and trim
 * functions share one template for both string types, and nothing here keeps state between calls.
 */
#include "foundation/src/text/StringUtils.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "platform/text/Text.h"

namespace quorvel::text {
namespace {

size_t length16(const char16_t* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

template <typename S>
void replaceAllImpl(S& target, const S& find, const S& replacement) {
    // An empty search text matches at every position, so the loop below would never end.
    if (find.empty()) return;
    typename S::size_type pos = 0;
    while ((pos = target.find(find, pos)) != S::npos) {
        target.replace(pos, find.size(), replacement);
        // The search goes on behind the inserted text, so replacing "a" with "aa" ends and each
        // original match is replaced once.
        pos += replacement.size();
    }
}

template <typename S>
S trimSpacesImpl(S text) {
    // Only U+0020 counts as a space; tabs and line breaks stay.
    const auto first = text.find_first_not_of(typename S::value_type(' '));
    if (first == S::npos) return S();
    const auto last = text.find_last_not_of(typename S::value_type(' '));
    return text.substr(first, last - first + 1);
}

// One conversion specification of the wide formatter.
struct Spec {
    // A '-' is kept here as well as in leftAlign: numbers get it through the rebuilt
    // specification, texts through appendPadded.
    std::string flags;
    bool leftAlign = false;
    // In width and precision -1 means not given, which differs from a given 0.
    int width = -1;
    int precision = -1;
    std::string length;  // hh h l ll L z j t, "I64", "I32", "I", "w"
    char conversion = 0;
};

// Precision cuts the text first, then width pads the rest, both in UTF-16 units: "%5.2s" with
// "abc" gives three spaces and "ab". Padding is spaces even with the '0' flag.
void appendPadded(std::u16string& out, std::u16string_view text, const Spec& spec) {
    if (spec.precision >= 0 && text.size() > static_cast<size_t>(spec.precision))
        text = text.substr(0, static_cast<size_t>(spec.precision));
    const size_t pad = spec.width > 0 && static_cast<size_t>(spec.width) > text.size()
                           ? static_cast<size_t>(spec.width) - text.size()
                           : 0;
    if (!spec.leftAlign) out.append(pad, u' ');
    out.append(text);
    if (spec.leftAlign) out.append(pad, u' ');
}

// Takes the length modifier from the caller instead of spec.length, as the C library need not know
// "I64": "%08I64X" becomes "%08llX".
std::string numericSpec(const Spec& spec, const char* lengthModifier) {
    std::string f = "%" + spec.flags;
    if (spec.width >= 0) f += std::to_string(spec.width);
    if (spec.precision >= 0) f += "." + std::to_string(spec.precision);
    f += lengthModifier;
    f += spec.conversion;
    return f;
}

// The type of the value must match the modifier and conversion, as it goes through a variadic
// call. The first snprintf only measures; the second one fills the buffer, its terminator landing
// on the string's own. An empty result, such as "%.0d" with 0, appends nothing.
template <typename T>
void appendNumber(std::u16string& out, const Spec& spec, const char* lengthModifier, T value) {
    const std::string f = numericSpec(spec, lengthModifier);
    const int n = std::snprintf(nullptr, 0, f.c_str(), value);
    if (n <= 0) return;
    std::string buffer(static_cast<size_t>(n), '\0');
    std::snprintf(buffer.data(), buffer.size() + 1, f.c_str(), value);
    out += platform::text::toUtf16(buffer, platform::text::substitute);
}

}  // namespace

// Keeps the low byte of each unit, so the length stays the same and U+0141 becomes 0x41, 'A'. This
// is no character set conversion.
std::string truncateToNarrow(const std::u16string& wide) {
    std::string out(wide.size(), '\0');
    for (size_t i = 0; i < wide.size(); ++i) out[i] = static_cast<char>(wide[i] & 0xFF);
    return out;
}

std::string truncateToNarrow(const char16_t* wide) {
    return wide ? truncateToNarrow(std::u16string(wide, length16(wide))) : std::string();
}

// Bytes are sign-extended: 0xE9 becomes 0xFFE9, not 0x00E9. Bytes below 0x80 keep their value, and
// truncateToNarrow gives the original bytes back.
std::u16string widenBytes(const std::string& narrow) {
    std::u16string out(narrow.size(), u'\0');
    for (size_t i = 0; i < narrow.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(narrow[i])));
    return out;
}

std::u16string widenBytes(const char* narrow) {
    return narrow ? widenBytes(std::string(narrow)) : std::u16string();
}

std::string formatStringV(const char* format, va_list args) {
    va_list measure;
    // Measuring uses up an argument list, so it works on a copy and leaves args for the second
    // pass. After the call the caller may only end args.
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

std::string formatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = formatStringV(format, args);
    va_end(args);
    return out;
}

// Copies plain text and handles one specification per round in the order flags, width, precision,
// length, conversion. Arguments are read in that order too, so a '*' width comes before a '*'
// precision and both before the value. A null format gives an empty text.
std::u16string formatWStringV(const char16_t* format, va_list args) {
    std::u16string out;
    if (!format) return out;
    const char16_t* p = format;
    while (*p) {
        if (*p != u'%') {
            out.push_back(*p++);
            continue;
        }
        // Remembers the '%' so that a cut-off or unknown specification can be copied whole.
        const char16_t* start = p++;
        if (*p == u'%') {
            out.push_back(u'%');
            ++p;
            continue;
        }
        Spec spec;
        while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
            if (*p == u'-') spec.leftAlign = true;
            spec.flags.push_back(static_cast<char>(*p++));
        }
        if (*p == u'*') {
            int w = va_arg(args, int);
            // A negative '*' width means left-aligned: -6 becomes width 6 with the '-' flag.
            if (w < 0) {
                spec.leftAlign = true;
                spec.flags.push_back('-');
                w = -w;
            }
            spec.width = w;
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9') {
                spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (*p++ - u'0');
                // The cap in each round keeps the next multiplication by ten within int, however
                // many digits follow.
                if (spec.width > 100000) spec.width = 100000;
            }
        }
        if (*p == u'.') {
            ++p;
            // A dot without digits means precision 0, so "%.s" prints no characters.
            spec.precision = 0;
            if (*p == u'*') {
                const int pr = va_arg(args, int);
                // A negative '*' precision counts as not given.
                spec.precision = pr < 0 ? -1 : pr;
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9') {
                    spec.precision = spec.precision * 10 + (*p++ - u'0');
                    if (spec.precision > 100000) spec.precision = 100000;
                }
            }
        }
        // The longer modifiers are tested first, or "hh" would be read as "h" and "I64" as "I".
        // Looking ahead stops at the terminator, since each test runs only if the one before it
        // matched.
        if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            spec.length = "I64";
            p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            spec.length = "I32";
            p += 3;
        } else if (p[0] == u'h' && p[1] == u'h') {
            spec.length = "hh";
            p += 2;
        } else if (p[0] == u'l' && p[1] == u'l') {
            spec.length = "ll";
            p += 2;
        } else if (*p == u'h' || *p == u'l' || *p == u'L' || *p == u'z' || *p == u'j' || *p == u't' ||
                   *p == u'w' || *p == u'I') {
            spec.length = std::string(1, static_cast<char>(*p++));
        }
        const char16_t c = *p;
        if (c == 0) {  // a specification cut off by the end of the format
            out.append(start, p);
            break;
        }
        ++p;
        spec.conversion = static_cast<char>(c);
        const std::string& len = spec.length;
        // Switches on the full unit, not on the narrowed conversion, so a unit such as U+0164,
        // whose low byte is 'd', counts as unknown.
        switch (c) {
        case u'd':
        case u'i':
            // The type read must have the size the caller passed, or later arguments go wrong.
            // Short and char values arrive promoted to int and are cut back here: "%hd" with 65535
            // prints -1.
            if (len == "ll" || len == "I64" || len == "j")
                appendNumber(out, spec, "ll", static_cast<long long>(va_arg(args, long long)));
            else if (len == "l")
                appendNumber(out, spec, "l", va_arg(args, long));
            else if (len == "z" || len == "t" || len == "I")
                appendNumber(out, spec, "ll", static_cast<long long>(va_arg(args, ptrdiff_t)));
            else if (len == "h")
                appendNumber(out, spec, "", static_cast<int>(static_cast<short>(va_arg(args, int))));
            else if (len == "hh")
                appendNumber(out, spec, "", static_cast<int>(static_cast<signed char>(va_arg(args, int))));
            else
                appendNumber(out, spec, "", va_arg(args, int));
            break;
        case u'u':
        case u'o':
        case u'x':
        case u'X':
            // As for the signed conversions, but cut to unsigned types: "%hhX" with 0x1FF prints
            // FF.
            if (len == "ll" || len == "I64" || len == "j")
                appendNumber(out, spec, "ll", static_cast<unsigned long long>(va_arg(args, unsigned long long)));
            else if (len == "l")
                appendNumber(out, spec, "l", va_arg(args, unsigned long));
            else if (len == "z" || len == "t" || len == "I")
                appendNumber(out, spec, "ll", static_cast<unsigned long long>(va_arg(args, size_t)));
            else if (len == "h")
                appendNumber(out, spec, "", static_cast<unsigned>(static_cast<unsigned short>(va_arg(args, unsigned))));
            else if (len == "hh")
                appendNumber(out, spec, "", static_cast<unsigned>(static_cast<unsigned char>(va_arg(args, unsigned))));
            else
                appendNumber(out, spec, "", va_arg(args, unsigned));
            break;
        case u'e':
        case u'E':
        case u'f':
        case u'F':
        case u'g':
        case u'G':
        case u'a':
        case u'A':
            // A float arrives as double in a variadic call, so only "L" needs another type.
            if (len == "L")
                appendNumber(out, spec, "L", va_arg(args, long double));
            else
                appendNumber(out, spec, "", va_arg(args, double));
            break;
        case u'p':
            appendNumber(out, spec, "", va_arg(args, void*));
            break;
        case u'c':
        case u'C': {
            const int v = va_arg(args, int);
            // Lower case means wide and upper case narrow, as in Microsoft's wide printf; "l" or
            // "w" makes the upper case wide, "h" makes either narrow. The strings below follow the
            // same rule.
            const bool narrow = (c == u'C' && len != "l" && len != "w") || len == "h";
            const char16_t unit = narrow ? static_cast<char16_t>(static_cast<unsigned char>(v))
                                         : static_cast<char16_t>(v);
            Spec s = spec;
            // Without this, "%.0c" would cut the character away in appendPadded.
            s.precision = -1;
            appendPadded(out, std::u16string_view(&unit, 1), s);
            break;
        }
        case u's':
        case u'S': {
            const bool narrow = (c == u'S' && len != "l" && len != "w") || len == "h";
            if (narrow) {
                const char* s = va_arg(args, const char*);
                // Converted before padding, so that width and precision count UTF-16 units, not
                // source bytes. "(null)" is cut and padded like other text.
                appendPadded(out, platform::text::toUtf16(s ? s : "(null)", platform::text::substitute), spec);
            } else {
                const char16_t* s = va_arg(args, const char16_t*);
                appendPadded(out, s ? std::u16string_view(s, length16(s)) : std::u16string_view(u"(null)"), spec);
            }
            break;
        }
        default:  // unknown conversion (also %n): copied as written, no argument taken
            out.append(start, p);
            break;
        }
    }
    return out;
}

std::u16string formatWString(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::u16string out = formatWStringV(format, args);
    va_end(args);
    return out;
}

// Maps unit by unit, so the length never changes.
std::u16string toUpperWide(std::u16string wide) {
    for (auto& c : wide) c = platform::text::upperUnit(c);
    return wide;
}

void replaceAll(std::string& target, const std::string& find, const std::string& replacement) {
    replaceAllImpl(target, find, replacement);
}

void replaceAll(std::u16string& target, const std::u16string& find, const std::u16string& replacement) {
    replaceAllImpl(target, find, replacement);
}

std::string replaceAllCopy(std::string source, const std::string& find, const std::string& replacement) {
    replaceAllImpl(source, find, replacement);
    return source;
}

std::u16string replaceAllCopy(std::u16string source, const std::u16string& find,
                              const std::u16string& replacement) {
    replaceAllImpl(source, find, replacement);
    return source;
}

// Tells only equal (0) from different (1) and gives no order, so it can't serve for sorting. Null
// equals an empty text.
int compareNoCase(const char16_t* a, const char16_t* b) {
    const std::u16string_view va = a ? std::u16string_view(a, length16(a)) : std::u16string_view();
    const std::u16string_view vb = b ? std::u16string_view(b, length16(b)) : std::u16string_view();
    return platform::text::equalsIgnoreCase(va, vb) ? 0 : 1;
}

std::string trimSpaces(std::string text) { return trimSpacesImpl(std::move(text)); }

std::u16string trimSpaces(std::u16string text) { return trimSpacesImpl(std::move(text)); }

std::u16string truncateWithSuffix(size_t maxLength, const std::u16string& text, const std::u16string& suffix) {
    if (text.size() <= maxLength) return text;
    // With no room for any text, the suffix itself is cut to fit. Otherwise the suffix counts
    // towards the limit: 8 units of "abcdefghij" with "..." give "abcde...".
    if (suffix.size() >= maxLength) return suffix.substr(0, maxLength);
    return text.substr(0, maxLength - suffix.size()) + suffix;
}

std::u16string padLeft(char16_t fill, size_t width, const std::u16string& text) {
    constexpr size_t kMaxWidth = 100;
    // A larger width is lowered to 100 without notice; text longer than the width is returned
    // whole, never cut.
    if (width > kMaxWidth) width = kMaxWidth;
    if (text.size() >= width) return text;
    return std::u16string(width - text.size(), fill) + text;
}

std::string padLeftFixed(char fill, int16_t width, const std::string& text) {
    constexpr size_t kMaxText = 100;
    constexpr int kMaxWidth = 200;
    // Text over 100 characters gives "OVERFLOW" even when no padding is asked for.
    if (text.size() > kMaxText || width > kMaxWidth) return "OVERFLOW";
    // The sign is tested before the cast, as a negative width would turn into a huge size.
    if (width <= 0 || static_cast<size_t>(width) <= text.size()) return text;
    return std::string(static_cast<size_t>(width) - text.size(), fill) + text;
}

std::u16string escapeSingleQuotes(const std::u16string& text) {
    static const std::u16string kPlaceholder = u"\u00D6RGLL";
    // Doubles each quote by way of the placeholder: "it's" becomes "it''s".
    return replaceAllCopy(replaceAllCopy(text, u"'", kPlaceholder), kPlaceholder, u"''");
}

}  // namespace quorvel::text
