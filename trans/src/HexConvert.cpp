/*
 * Turns bytes into lowercase hexadecimal text, and hexadecimal text of either case back into bytes
 * or a 32-bit number. Both parsers take their digits through hexDigitValue, so one bad character
 * ends the whole conversion with its TransException.
 */
#include "trans/src/HexConvert.h"

#include <cstring>
#include <stdexcept>

#include "trans/src/TransErrors.h"

namespace trans {

uint8_t hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    throw TransException("Unexpected character when parsing hexadecimal data");
}

char hexDigitChar(unsigned value) {
    if (value <= 9) return static_cast<char>('0' + value);
    if (value <= 15) return static_cast<char>('a' + value - 10);
    throw TransException("Unexpected number when parsing binary data");
}

std::string byteToHex(uint8_t byte) {
    return std::string{hexDigitChar(byte >> 4), hexDigitChar(byte & 0x0F)};
}

// The text is sized up front and byte i fills positions 2i and 2i + 1, high half first: 0xA5 gives
// "a5".
std::string bytesToHex(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out(length * 2, '0');
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return out;
}

std::string bytesToHex(const std::vector<uint8_t>& data) { return bytesToHex(data.data(), data.size()); }

// An odd length is refused first, so the loop can take digits in pairs; "1F" gives (1 << 4) | 15 =
// 31.
std::vector<uint8_t> hexToBytes(const std::string& text) {
    if (text.size() % 2 != 0) throw TransException("Hexadecimal data length is not dividable by two");
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>((hexDigitValue(text[i]) << 4) | hexDigitValue(text[i + 1])));
    return out;
}

// Leading zeros count towards the limit of eight digits, which fill the 32 bits exactly. "1a" runs
// through 0, 1 and 26.
uint32_t parseHexInteger(const char* text) {
    size_t n = std::strlen(text);
    if (n > 8) throw TransException("Integer overflow");
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 4) | hexDigitValue(text[i]);
    return v;
}

}  // namespace trans
