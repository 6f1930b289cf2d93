#pragma once
// A text held as code points, converted between Latin-1, UTF-8, UTF-16 and
// UTF-32 in either byte order, with or without a byte-order mark.
//
// Byte-order codes: 0 and 2 big-endian, 1 the host's order, 3 little-endian.
// The marks are the reverse of the usual Unicode ones (a little-endian UTF-16
// text starts with the bytes FE FF); writer and reader agree on it.
//
// The protocol's own rules for its wide message fields and file-transfer
// names, on top of platform/text's code-point encoding. Every other text
// converts with platform/text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace unicode {

class UTFConverter {
public:
    static constexpr int nativeByteOrder = 3;  // supported hosts are little-endian

    UTFConverter() = default;
    explicit UTFConverter(const std::string& latin1) { setLatin1(latin1); }
    explicit UTFConverter(const char* latin1) { setLatin1(latin1); }
    explicit UTFConverter(const char8_t* utf8) { setUTF8(reinterpret_cast<const char*>(utf8)); }
    explicit UTFConverter(const std::u16string& wide) { setUTF16(wide); }
    explicit UTFConverter(const char16_t* wide) { setUTF16(wide, 1); }
    UTFConverter(const char16_t* units, int byteOrder) { setUTF16(units, byteOrder); }
    UTFConverter(const char32_t* values, int byteOrder) { setUTF32(values, byteOrder); }
    virtual ~UTFConverter() = default;

    UTFConverter(const UTFConverter&) = default;
    UTFConverter& operator=(const UTFConverter&) = default;

    // Setters replace the whole text; a leading mark is consumed.
    void setLatin1(std::string_view bytes);
    void setLatin1(const char* text) { setLatin1(std::string_view(text ? text : "")); }
    void setUTF8(std::string_view bytes);
    void setUTF8(const char* text) { setUTF8(std::string_view(text ? text : "")); }
    void setUTF16(std::u16string_view units, int byteOrder);
    void setUTF16(const std::u16string& wide) { setUTF16(std::u16string_view(wide), 1); }
    void setUTF16(const char16_t* units, int byteOrder);
    void setUTF32(std::u32string_view values, int byteOrder);
    void setUTF32(const char32_t* values, int byteOrder);

    std::string toUTF8(bool withMark) const;
    std::u16string toUTF16(bool withMark, int byteOrder) const;
    std::u32string toUTF32(bool withMark, int byteOrder) const;
    std::u16string toWString() const { return toUTF16(false, 1); }
    std::string toNarrowString() const;

    size_t sizeUTF8(bool withMark) const { return (withMark ? 3 : 0) + utf8ByteLength(codePoints_); }
    size_t sizeUTF16(bool withMark) const { return (withMark ? 2 : 0) + utf16ByteLength(codePoints_); }
    size_t sizeUTF32(bool withMark) const { return (withMark ? 4 : 0) + utf32ByteLength(codePoints_); }

    const std::vector<uint32_t>& codePoints() const { return codePoints_; }

    static size_t utf8ByteLength(const std::vector<uint32_t>& codePoints);
    static size_t utf16ByteLength(const std::vector<uint32_t>& codePoints);
    static size_t utf32ByteLength(const std::vector<uint32_t>& codePoints);

    // Byte count of a 0-terminated UTF-8 text without its leading mark.
    static size_t utf8Length(const char* text);
    // 1 below 0xC0, 2 below 0xE0, 3 below 0xF0, 4 below 0xF8, else 0.
    static int utf8SequenceLength(uint8_t leadByte);
    static bool isCompleteUTF8(std::string_view rest);
    static size_t utf16CodePointCount(std::u16string_view units, int byteOrder);
    static size_t utf32Length(const char32_t* values);
    static uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
    static uint32_t swap32(uint32_t v) {
        return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
    }

private:
    std::vector<uint32_t> codePoints_;
};

}  // namespace unicode
