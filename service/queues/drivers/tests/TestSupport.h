#pragma once
// Small helpers of the driver tests: files, UTF-16 INF text, machine facts.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/registry/Registry.h"
#include "testing/Files.h"

using quorvel::testing::writeFile;
using quorvel::testing::readFile;

namespace drivers_test {

namespace fs = std::filesystem;

inline std::string utf16le(const std::u16string& s) {
    std::string out = "\xFF\xFE";
    for (char16_t c : s) {
        out.push_back(char(c & 0xFF));
        out.push_back(char(c >> 8));
    }
    return out;
}

// The OS version and architecture the readers see ("x86", "AMD64", "IA64").
inline bool setMachine(uint32_t major, uint32_t minor, const std::string& arch) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "Windows Registry Editor Version 5.00\n\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n"
                  "\"CurrentMajorVersionNumber\"=dword:%08x\n\"CurrentMinorVersionNumber\"=dword:%08x\n\n"
                  "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment]\n"
                  "\"PROCESSOR_ARCHITECTURE\"=\"%s\"\n",
                  major, minor, arch.c_str());
    return platform::registry::importRegText(text) == 0;
}

}  // namespace drivers_test
