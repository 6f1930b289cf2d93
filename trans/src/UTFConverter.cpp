/*
 * Decodes Latin-1, UTF-8, UTF-16 or UTF-32 into one vector of code points and encodes that vector
 * again in the form asked for. Each setter cuts its input at the first zero, replaces the whole
 * vector and reports no error: malformed input is dropped, replaced or kept as a raw value. The
 * UTF-16 and UTF-32 setters let a leading mark override the byte-order argument. The output
 * methods only read the vector, so they can be called repeatedly and in any sequence, and an
 * object never set gives an empty text.
 */
#include "trans/src/UTFConverter.h"

#include "platform/text/Text.h"

namespace unicode {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Effective order for reading/writing: 1 is the host's, 0 means 2.
int effectiveOrder(int byteOrder) {
    // Codes 0 to 3 come down to 2 or 3: 1 becomes 3 and needs no swap, 0 becomes 2 and does.
    // Another code passes through and counts as swapped, because needsSwap compares with 3 only.
    if (byteOrder == 1) return UTFConverter::nativeByteOrder;
    if (byteOrder == 0) return 2;
    return byteOrder;
}

bool needsSwap(int effective) { return effective != UTFConverter::nativeByteOrder; }

std::u16string_view untilZero(std::u16string_view units) {
    // Zero looks the same in both byte orders, so the cut can be made before the order is known.
    size_t n = units.find(u'\0');
    return n == std::u16string_view::npos ? units : units.substr(0, n);
}

}  // namespace

void UTFConverter::setLatin1(std::string_view bytes) {
    codePoints_.clear();
    codePoints_.reserve(bytes.size());
    // The loop variable is unsigned so that 0xE9 becomes U+00E9; a signed char would be
    // sign-extended to 0xFFFFFFE9.
    for (unsigned char b : bytes) {
        if (b == 0) break;
        codePoints_.push_back(b);
    }
}

// The lead byte alone decides how many bytes a character takes. A byte from 0x80 to 0xBF in lead
// position becomes the code point of that value.
void UTFConverter::setUTF8(std::string_view bytes) {
    size_t end = bytes.find('\0');
    if (end != std::string_view::npos) bytes = bytes.substr(0, end);
    if (bytes.size() >= 3 && static_cast<uint8_t>(bytes[0]) == 0xEF && static_cast<uint8_t>(bytes[1]) == 0xBB &&
        static_cast<uint8_t>(bytes[2]) == 0xBF)
        bytes.remove_prefix(3);
    codePoints_.clear();
    codePoints_.reserve(bytes.size());
    size_t i = 0;
    // Signed 64-bit arithmetic lets a bad sequence go negative without wrapping early. C0 41 gives
    // 0x3041 - 0x3080 = -0x3F, which the later cast turns into 0xFFFFFFC1 and the range check
    // replaces.
    auto at = [&](size_t k) -> int64_t { return static_cast<uint8_t>(bytes[k]); };
    while (i < bytes.size()) {
        int64_t b0 = at(i);
        int64_t value = 0;
        if (b0 < 0xC0) {
            value = b0;
            i += 1;
        } else if (b0 < 0xE0) {
            // A sequence cut off by the end of the input ends the decoding; its bytes leave no
            // code point behind.
            if (bytes.size() - i < 2) break;
            // The constant removes all marker bits at once: (0xC0 << 6) + 0x80 = 0x3080. For C3
            // A9, 0x30C0 + 0xA9 - 0x3080 = 0xE9.
            value = (b0 << 6) + at(i + 1) - 0x3080;
            i += 2;
        } else if (b0 < 0xF0) {
            if (bytes.size() - i < 3) break;
            // Same method with three bytes: E2 82 AC gives 0xE2000 + 0x2080 + 0xAC - 0xE2080 =
            // 0x20AC.
            value = (b0 << 12) + (at(i + 1) << 6) + at(i + 2) - 0xE2080;
            i += 3;
        } else if (b0 < 0xF8) {
            if (bytes.size() - i < 4) break;
            value = (b0 << 18) + (at(i + 1) << 12) + (at(i + 2) << 6) + at(i + 3) - 0x3C82080;
            i += 4;
        } else {
            value = kReplacement;
            i += 1;
        }
        uint32_t cp = static_cast<uint32_t>(value);
        // Catches both the wrapped negative values and four-byte sequences that decode beyond
        // U+10FFFF.
        if (cp > 0x10FFFF) cp = kReplacement;
        codePoints_.push_back(cp);
    }
}

// Walks the units exactly as setUTF16 does but only counts, so the result equals the number of
// code points that setter would store. Change the surrogate rules in both places together.
size_t UTFConverter::utf16CodePointCount(std::u16string_view units, int byteOrder) {
    units = untilZero(units);
    int order = effectiveOrder(byteOrder);
    // The mark is compared before any swap, as the host reads it: 0xFFFE means units already in
    // host order, 0xFEFF means units to be swapped.
    if (!units.empty() && units[0] == 0xFFFE) {
        order = 3;
        units.remove_prefix(1);
    } else if (!units.empty() && units[0] == 0xFEFF) {
        order = 2;
        units.remove_prefix(1);
    }
    bool swap = needsSwap(order);
    size_t count = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        uint16_t u = swap ? swap16(units[i]) : units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units.size()) break;
            uint16_t next = swap ? swap16(units[i + 1]) : units[i + 1];
            // A pair counts once, so its second unit is skipped; without a low surrogate the high
            // one counts alone and the next unit gets its own turn.
            if (next >= 0xDC00 && next <= 0xDFFF) ++i;
            ++count;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            continue;
        } else {
            ++count;
        }
    }
    return count;
}

void UTFConverter::setUTF16(std::u16string_view units, int byteOrder) {
    units = untilZero(units);
    int order = effectiveOrder(byteOrder);
    if (!units.empty() && units[0] == 0xFFFE) {
        order = 3;
        units.remove_prefix(1);
    } else if (!units.empty() && units[0] == 0xFEFF) {
        order = 2;
        units.remove_prefix(1);
    }
    bool swap = needsSwap(order);
    codePoints_.clear();
    codePoints_.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        uint16_t u = swap ? swap16(units[i]) : units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units.size()) break;  // high surrogate before the end: dropped
            uint16_t next = swap ? swap16(units[i + 1]) : units[i + 1];
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                codePoints_.push_back(0x10000u + ((uint32_t(u) - 0xD800u) << 10) + (uint32_t(next) - 0xDC00u));
                ++i;
            } else {
                // An unpaired high surrogate in mid-text is stored as it is; toUTF16 later writes
                // the replacement character for it, while toUTF8 passes it on.
                codePoints_.push_back(u);
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            continue;  // lone low surrogate: dropped
        } else {
            codePoints_.push_back(u);
        }
    }
}

void UTFConverter::setUTF16(const char16_t* units, int byteOrder) {
    // A null pointer becomes an empty text, since building a view from null is undefined
    // behaviour.
    setUTF16(units ? std::u16string_view(units) : std::u16string_view(), byteOrder);
}

void UTFConverter::setUTF32(std::u32string_view values, int byteOrder) {
    size_t end = values.find(U'\0');
    if (end != std::u32string_view::npos) values = values.substr(0, end);
    int order = effectiveOrder(byteOrder);
    if (!values.empty() && values[0] == 0xFFFE0000u) {
        order = 3;
        values.remove_prefix(1);
    } else if (!values.empty() && values[0] == 0x0000FEFFu) {
        order = 2;
        values.remove_prefix(1);
    }
    bool swap = needsSwap(order);
    codePoints_.clear();
    codePoints_.reserve(values.size());
    // Values are stored without a range check; toUTF8 and toUTF16 replace those beyond U+10FFFF,
    // whereas toUTF32 returns them unchanged.
    for (char32_t v : values) codePoints_.push_back(swap ? swap32(v) : static_cast<uint32_t>(v));
}

void UTFConverter::setUTF32(const char32_t* values, int byteOrder) {
    setUTF32(values ? std::u32string_view(values) : std::u32string_view(), byteOrder);
}

std::string UTFConverter::toUTF8(bool withMark) const {
    std::string out;
    out.reserve(sizeUTF8(withMark));
    if (withMark) out.append("\xEF\xBB\xBF");
    // Surrogate values are written as they stand; only values beyond
    // U+10FFFF are replaced.
    for (uint32_t cp : codePoints_) platform::text::appendUtf8(out, cp <= 0x10FFFF ? cp : kReplacement);
    return out;
}

std::u16string UTFConverter::toUTF16(bool withMark, int byteOrder) const {
    int order = effectiveOrder(byteOrder);
    bool swap = needsSwap(order);
    std::u16string out;
    // sizeUTF16 counts bytes, so halving it gives the units to reserve.
    out.reserve(sizeUTF16(withMark) / 2);
    if (withMark) out.push_back(order == 3 ? char16_t(0xFFFE) : char16_t(0xFEFF));
    // The mark already has the form that setUTF16 looks for, so the swap below must start behind
    // it.
    const size_t body = out.size();
    // Values beyond U+10FFFF and high-surrogate values are replaced; a
    // low-surrogate value is written as it stands.
    for (uint32_t cp : codePoints_)
        platform::text::appendUtf16(out, cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDBFF) ? kReplacement : cp);
    // Swapping after the encoding treats each unit by itself, which keeps the two halves of a
    // surrogate pair in their order.
    if (swap)
        for (size_t i = body; i < out.size(); ++i) out[i] = static_cast<char16_t>(swap16(out[i]));
    return out;
}

std::u32string UTFConverter::toUTF32(bool withMark, int byteOrder) const {
    int order = effectiveOrder(byteOrder);
    bool swap = needsSwap(order);
    std::u32string out;
    out.reserve(codePoints_.size() + 1);
    if (withMark) {
        if (order == 2) out.push_back(0x0000FEFFu);
        else if (order == 3) out.push_back(0xFFFE0000u);
    }
    for (uint32_t cp : codePoints_) out.push_back(swap ? swap32(cp) : cp);
    return out;
}

// Keeps the low byte of each code point, so only values below 0x100 survive unchanged: U+0141
// becomes 0x41. A low byte of zero ends the text, as U+0100 does.
std::string UTFConverter::toNarrowString() const {
    std::string out;
    size_t i = 0;
    if (!codePoints_.empty() && (codePoints_[0] == 0xFEFFu || codePoints_[0] == 0xFFFE0000u)) i = 1;
    for (; i < codePoints_.size(); ++i) {
        uint8_t b = static_cast<uint8_t>(codePoints_[i] & 0xFF);
        if (b == 0) break;
        out.push_back(static_cast<char>(b));
    }
    return out;
}

size_t UTFConverter::utf8ByteLength(const std::vector<uint32_t>& codePoints) {
    size_t n = 0;
    for (uint32_t cp : codePoints) {
        if (cp < 0x80) n += 1;
        else if (cp < 0x800) n += 2;
        else if (cp <= 0xFFFF) n += 3;
        else if (cp <= 0x10FFFF) n += 4;
        else n += 3;
    }
    return n;
}

size_t UTFConverter::utf16ByteLength(const std::vector<uint32_t>& codePoints) {
    size_t n = 0;
    // Only U+10000 to U+10FFFF need two units; a replaced value takes one, like the rest.
    for (uint32_t cp : codePoints) n += (cp >= 0x10000 && cp <= 0x10FFFF) ? 4 : 2;
    return n;
}

size_t UTFConverter::utf32ByteLength(const std::vector<uint32_t>& codePoints) { return codePoints.size() * 4; }

size_t UTFConverter::utf8Length(const char* text) {
    if (!text) return 0;
    std::string_view s(text);
    if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") return s.size() - 3;
    return s.size();
}

int UTFConverter::utf8SequenceLength(uint8_t leadByte) {
    if (leadByte < 0xC0) return 1;
    if (leadByte < 0xE0) return 2;
    if (leadByte < 0xF0) return 3;
    if (leadByte < 0xF8) return 4;
    return 0;
}

// Tells whether the first character of `rest` has all its bytes, judged by count alone: E2 82 is
// incomplete, E2 82 AC complete. Empty input and a lead byte of 0xF8 or more give false.
bool UTFConverter::isCompleteUTF8(std::string_view rest) {
    size_t end = rest.find('\0');
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    if (rest.empty()) return false;
    int n = utf8SequenceLength(static_cast<uint8_t>(rest[0]));
    if (n == 0) return false;
    return rest.size() >= static_cast<size_t>(n);
}

size_t UTFConverter::utf32Length(const char32_t* values) {
    if (!values) return 0;
    std::u32string_view v(values);
    // A leading mark in either form is not counted, matching what setUTF32 would store.
    if (!v.empty() && (v[0] == 0xFFFE0000u || v[0] == 0x0000FEFFu)) return v.size() - 1;
    return v.size();
}

}  // namespace unicode
