#pragma once
// What fakeprintserver's commands share: the arguments after the command,
// text and number conversion, and the usage error.
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "trans/src/UTFConverter.h"

namespace fakeprintserver {

inline std::u16string wide(const std::string& s) {
    unicode::UTFConverter c;
    c.setUTF8(s);
    return c.toWString();
}

inline bool parseNumber(const std::string& text, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 0);
    return errno == 0 && end && *end == 0;
}

struct Args {
    std::vector<std::string> list;
    size_t at = 0;
    bool more() const { return at < list.size(); }
    std::string take() { return list[at++]; }
};

inline int usageError(const std::string& text) {
    std::cerr << "fakeprintserver: " << text << "\n(see fakeprintserver --help)\n";
    return 2;
}

}  // namespace fakeprintserver
