#pragma once
// A string of the tray program's table, or the built-in text when the
// current table lacks it.
#include <cstdint>
#include <string>

#include "client/core/TrayStrings.h"

namespace quorvel::tray {

inline std::u16string textOr(uint32_t id, const char16_t* fallback) {
    std::u16string t = loadString(id);
    return t.empty() ? std::u16string(fallback) : t;
}

}  // namespace quorvel::tray
