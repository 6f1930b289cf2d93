/*
 * Converts between UTF-8 and UTF-16 through one loop: convert takes a decoder for the source form
 * and an appender for the target form and passes single code points from one to the other. The
 * decoders alone judge whether input is well-formed; the appenders encode what they are given. The
 * four public conversions differ only in that pair and in whether an ill-formed sequence is
 * replaced or ends the call. Case folding is separate and works on single UTF-16 units, so it
 * keeps the length of the text.
 */
#include "platform/text/Text.h"

namespace platform::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point from UTF-8; returns false on an invalid sequence
// (and consumes one byte).
bool decodeUtf8(std::string_view s, size_t& i, char32_t& cp) {
    // The caller must make sure that i is below s.size().
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    }
    int len = 0;
    // The smallest code point that needs this length. It exposes over-long forms: C0 80 decodes to
    // 0, which is below 0x80.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2; cp = b0 & 0x1F; min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3; cp = b0 & 0x0F; min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4; cp = b0 & 0x07; min = 0x10000;
    } else {
        ++i;
        return false;
    }
    // Checked before any continuation byte is read, so a cut-off sequence never reads past the
    // end.
    if (i + len > s.size()) {
        ++i;
        return false;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Only the lead byte is given up, so C3 followed by "a" yields one error and then a normal
        // "a".
        if ((b & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Since just one byte is consumed, ED A0 80 (the surrogate D800) fails here and its two
    // continuation bytes then fail alone: three errors in all.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += len;
    return true;
}

}  // namespace

// For 0x1F600 the rest after the subtraction is 0xF600; its upper bits give D83D and its low ten
// bits DE00.
void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// The lead byte shows the length and the following bytes carry six bits each: 0x20AC becomes E2 82
// AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// Decodes one code point from UTF-16; returns false on an unpaired surrogate.
bool decodeUtf16(std::u16string_view s, size_t& i, char32_t& cp) {
    // The unit is consumed even when it turns out to be unpaired, so decoding resumes at the next
    // one.
    const char16_t u = s[i++];
    if (u < 0xD800 || u > 0xDFFF) {
        cp = u;
        return true;
    }
    // i already points at the following unit here. A low surrogate that comes first fails the
    // first condition.
    if (u <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
        cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i]) - 0xDC00);
        ++i;
        return true;
    }
    return false;
}

// Converts the whole of `in`; an ill-formed sequence becomes U+FFFD with
// `replace`, else it ends the conversion (false).
template <class Out, class In>
bool convert(In in, Out& out, bool replace, bool (*decode)(In, size_t&, char32_t&), void (*append)(Out&, char32_t)) {
    out.clear();
    // Only a first estimate: one UTF-16 unit can need three UTF-8 bytes, and the string then
    // grows.
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        char32_t cp;
        // The loop ends only because both decoders move i forward on failure too.
        if (!decode(in, i, cp)) {
            if (!replace) {
                // The part converted so far is dropped, so a caller never sees half a text.
                out.clear();
                return false;
            }
            cp = kReplacement;
        }
        append(out, cp);
    }
    return true;
}

}  // namespace

std::u16string toUtf16(std::string_view utf8, Substitute) {
    std::u16string out;
    // The result can be ignored because with replacement convert has no way to fail.
    convert(utf8, out, true, decodeUtf8, appendUtf16);
    return out;
}

std::string toUtf8(std::u16string_view utf16, Substitute) {
    std::string out;
    convert(utf16, out, true, decodeUtf16, appendUtf8);
    return out;
}

bool toUtf16(std::string_view utf8, std::u16string& out, Report) {
    return convert(utf8, out, false, decodeUtf8, appendUtf16);
}

bool toUtf8(std::u16string_view utf16, std::string& out, Report) {
    return convert(utf16, out, false, decodeUtf16, appendUtf8);
}

char16_t upperUnit(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
    // Latin-1 supplement (except the division sign and y-diaeresis).
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
    // The capital of y-diaeresis lies outside Latin-1, so the distance of 32 does not apply.
    if (c == 0xFF) return 0x178;
    // Latin Extended-A: pairs, upper case at the even code point.
    if (c >= 0x100 && c <= 0x17F) {
        // In these two runs the capital has the odd code point: 0x13A becomes 0x139.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) == 0 ? char16_t(c - 1) : c;
        // These have no partner beside them; the pair rule below would turn 0x131 into 0x130.
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c & 1) == 1 ? char16_t(c - 1) : c;
    }
    // Greek.
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return char16_t(c - 32);
    // Final sigma gets the same capital as 0x3C3, so the two compare as equal.
    if (c == 0x3C2) return 0x3A3;
    // Cyrillic.
    if (c >= 0x430 && c <= 0x44F) return char16_t(c - 32);
    if (c >= 0x450 && c <= 0x45F) return char16_t(c - 80);
    return c;
}

std::u16string upper(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = upperUnit(c);
    return out;
}

bool equalsIgnoreCase(std::u16string_view a, std::u16string_view b) {
    // Folding maps one unit to one unit, so texts of different length cannot match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upperUnit(a[i]) != upperUnit(b[i])) return false;
    return true;
}

}  // namespace platform::text
