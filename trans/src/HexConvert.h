#pragma once
// Conversions between bytes or numbers and hexadecimal text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trans {

// '0'..'9', 'A'..'F', 'a'..'f' -> 0..15; else TransException.
uint8_t hexDigitValue(char c);
// 0..15 -> '0'..'9', 'a'..'f'; else TransException.
char hexDigitChar(unsigned value);
std::string byteToHex(uint8_t byte);
std::string bytesToHex(const uint8_t* data, size_t length);
std::string bytesToHex(const std::vector<uint8_t>& data);
std::vector<uint8_t> hexToBytes(const std::string& text);
// At most 8 digits, most significant first; "" gives 0.
uint32_t parseHexInteger(const char* text);

}  // namespace trans
