#pragma once
// Little-endian message bytes written out field by field in tests,
// independent of the encoders under test.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace client::testing {

struct WireBytes {
    std::vector<uint8_t> v;
    WireBytes& u8(uint8_t x) {
        v.push_back(x);
        return *this;
    }
    WireBytes& u16(uint16_t x) { return u8(x & 0xFF).u8(x >> 8); }
    WireBytes& u32(uint32_t x) { return u16(x & 0xFFFF).u16(x >> 16); }
    // Wide text: count = 2 x units + 2, UTF-16LE units, 2-byte NUL.
    WireBytes& w(std::u16string_view s) {
        u32(static_cast<uint32_t>(s.size() * 2 + 2));
        for (char16_t c : s) u16(c);
        return u16(0);
    }
    // Narrow text: count = bytes + 1, bytes, NUL.
    WireBytes& n(std::string_view s) {
        u32(static_cast<uint32_t>(s.size() + 1));
        for (char c : s) u8(static_cast<uint8_t>(c));
        return u8(0);
    }
    WireBytes& raw(std::initializer_list<uint8_t> bytes) {
        v.insert(v.end(), bytes);
        return *this;
    }
};

}  // namespace client::testing
