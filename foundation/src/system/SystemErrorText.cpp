/*
 * Builds error texts from a system error code: a known code's text carries its own "\r\n", so the
 * full message then ends in "\r\n\n", otherwise in "\n" alone.
 */
#include <string>

#include "foundation/src/system/OsUtils.h"
#include "platform/WinError.h"

namespace quorvel::os {

std::string getSystemErrorText(uint32_t code) {
    const char* text = platform::win::errorText(code);
    return *text ? std::string(text) + "\r\n" : std::string();
}

std::string formatErrorMessage(const std::string& text, uint32_t code) {
    std::string out = text + ", error code: " + std::to_string(code);
    const std::string system = getSystemErrorText(code);
    if (!system.empty()) out += ": " + system;
    out += "\n";
    return out;
}

}  // namespace quorvel::os
