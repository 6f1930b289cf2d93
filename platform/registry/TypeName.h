#pragma once
// A value type by its name ("REG_SZ"); a type without one as its number
// ("0x2a").
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/registry/Registry.h"

namespace platform::registry {

inline std::string typeName(uint32_t type) {
    switch (type) {
        case REG_NONE: return "REG_NONE";
        case REG_SZ: return "REG_SZ";
        case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case REG_BINARY: return "REG_BINARY";
        case REG_DWORD: return "REG_DWORD";
        case REG_MULTI_SZ: return "REG_MULTI_SZ";
        case REG_QWORD: return "REG_QWORD";
        default: {
            char buf[16];
            std::snprintf(buf, sizeof buf, "0x%x", type);
            return buf;
        }
    }
}

// The words for a value a typed read refused: "stored as REG_SZ \"1\", where
// a number (REG_DWORD) is allowed" (`storedAs` the stored value in words,
// `allowed` REG_DWORD or REG_SZ).
inline std::string storedAsOtherType(const std::string& storedAs, uint32_t allowed) {
    return "stored as " + storedAs + ", where " +
           (allowed == REG_DWORD ? "a number (REG_DWORD)" : "a text (REG_SZ)") + " is allowed";
}

}  // namespace platform::registry
