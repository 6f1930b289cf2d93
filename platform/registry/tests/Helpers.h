/*
 * Lets the registry tests write and read keys in few lines. Integers and strings are turned into
 * the little-endian bytes a value holds, so expected data can be compared byte for byte. The
 * listing helpers collect names until enumeration fails, and the reading helper folds every
 * failure into one marker number.
 */
#pragma once
// Small helpers shared by the registry tests.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/text/Text.h"
#include "testing/Files.h"

using quorvel::testing::readFile;

namespace regtest {

using platform::text::substitute;
using platform::text::toUtf16;

// Lowest byte first: 42 gives 2A 00 00 00.
inline std::vector<uint8_t> dwordBytes(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

inline uint32_t setDword(platform::registry::Key& key, std::u16string_view name, uint32_t v) {
    const auto b = dwordBytes(v);
    return key.setValue(name, platform::registry::REG_DWORD, b.data(), 4);
}

// The DWORD value, or 0xFFFFFFFF when it cannot be read.
inline uint32_t readDword(const platform::registry::Key& key, std::u16string_view name) {
    uint32_t v = 0, size = 4, type = 0;
    // The size check also turns down shorter data, which would fill only part of v.
    if (key.queryValue(name, &type, reinterpret_cast<uint8_t*>(&v), &size) != 0 || size != 4) return 0xFFFFFFFF;
    return v;
}

inline std::vector<std::u16string> subKeyNames(const platform::registry::Key& key) {
    std::vector<std::u16string> out;
    std::u16string name;
    // Any nonzero code ends the loop, so an error looks like the end of the list.
    for (uint32_t i = 0; key.enumKey(i, name) == 0; ++i) out.push_back(name);
    return out;
}

inline std::vector<std::u16string> valueNames(const platform::registry::Key& key) {
    std::vector<std::u16string> out;
    std::u16string name;
    for (uint32_t i = 0; key.enumValue(i, name) == 0; ++i) out.push_back(name);
    return out;
}

// The terminator adds two zero bytes: u"a" gives 61 00 00 00.
inline std::vector<uint8_t> utf16Bytes(std::u16string_view s, bool terminator = true) {
    std::vector<uint8_t> out;
    for (char16_t c : s) {
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
    }
    if (terminator) out.insert(out.end(), {0, 0});
    return out;
}

}  // namespace regtest
