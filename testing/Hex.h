#pragma once
// Expected bytes written in tests as hexadecimal text ("01 0B 00 00 00 ...").
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quorvel::testing {

// The bytes of pairs of hexadecimal digits; blanks between pairs are ignored.
inline std::vector<uint8_t> hexBytes(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hexadecimal digit in test bytes");
    };
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') continue;
        if (i + 1 >= text.size()) throw std::invalid_argument("half a byte in test bytes");
        out.push_back(static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
        ++i;
    }
    return out;
}

}  // namespace quorvel::testing
