#pragma once
// What fakeprintserver's commands share: the arguments after the command,
// text and number conversion, and the usage error.
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/text/Text.h"

namespace fakeprintserver {

inline std::u16string wide(const std::string& s) { return platform::text::toUtf16(s, platform::text::substitute); }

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

// --help: a command and what it does ("\n" starts a further line).
inline void printCommand(std::ostream& out, const std::string& name, const char* text) {
    constexpr size_t kColumn = 18;
    const std::string head = "  " + name;
    out << head << std::string(head.size() < kColumn ? kColumn - head.size() : 1, ' ');
    for (const char* c = text; *c; ++c) out << *c << (*c == '\n' ? std::string(kColumn, ' ') : std::string());
    out << "\n";
}

// --help: the options of a table (entries with `name`, `value`, "" for a
// flag, and `text`), one "--NAME VALUE" a line with its text in one column;
// a longer one puts its text on the next line.
template <class Option>
void printOptions(std::ostream& out, const Option* begin, const Option* end, const std::string& prefix = "") {
    constexpr size_t kColumn = 25;
    for (const Option* o = begin; o != end; ++o) {
        std::string head = "    " + prefix + o->name;
        if (*o->value) head += std::string(" ") + o->value;
        out << head;
        if (head.size() + 1 < kColumn)
            out << std::string(kColumn - head.size(), ' ');
        else
            out << "\n" << std::string(kColumn, ' ');
        for (const char* c = o->text; *c; ++c) out << *c << (*c == '\n' ? std::string(kColumn, ' ') : std::string());
        out << "\n";
    }
}

inline int usageError(const std::string& text) {
    std::cerr << "fakeprintserver: " << text << "\n(see fakeprintserver --help)\n";
    return 2;
}

}  // namespace fakeprintserver
