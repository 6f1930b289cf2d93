// Writes the settings page: the template with its lines "@SETTINGS@",
// "@KEPT@", "@SPOOLER@" and "@MONITOR@" replaced by one entry per row of the
// settings table (the print spooler's rows under @SPOOLER@, the port
// monitor's under @MONITOR@, the values the programs keep under @KEPT@, every
// other one under @SETTINGS@).
// Usage: quorvel_settings_page TEMPLATE OUTPUT
#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "foundation/src/config/SettingsTable.h"

namespace {

using namespace client::settings;

// Narrows each UTF-16 unit to one char, so only plain ASCII names survive unchanged.
std::string ascii(std::u16string_view name) { return std::string(name.begin(), name.end()); }

// defaultOf() turns these rules into "no default" and entry() into the closing "Required."; both
// rely on this one list.
bool required(const Setting& s) {
    return s.rule == Rule::Required || s.rule == Rule::RequiredPort || s.rule == Rule::DefaultServer;
}

std::string type(const Setting& s) {
    switch (s.type) {
    case Type::Number: return "DWORD";
    case Type::Switch: return "DWORD switch";
    default: return "REG_SZ";
    }
}

// The order of the tests decides: a default text wins even over a required rule, and a required
// number with fallback 5 shows "no default", not 5.
std::string defaultOf(const Setting& s) {
    if (!s.defaultText.empty()) return "default " + std::string(s.defaultText);
    if (required(s)) return "no default";
    if (s.type == Type::Switch) return "default off";
    if (s.type != Type::Number) return "default empty";
    const std::string n = std::to_string(s.fallback);
    switch (s.rule) {
    // The unit serves here as the name of what is absent at port 0, so entry() does not print it a
    // second time for this rule.
    case Rule::ListenerPort: return "default 0 (no " + std::string(s.unit) + ")";
    case Rule::Timeout: return "default " + n + " (0 gives the default, 0xFFFFFFFF no limit)";
    case Rule::OrDefault: return "default " + n + " (0 gives the default)";
    case Rule::InRange: return "default " + n;
    default: return "default " + n;
    }
}

std::string rangeOf(const Setting& s) {
    // An upper limit of 0xFFFFFFFF, the largest DWORD, counts as no limit: such a row gets no
    // range text.
    if (s.type != Type::Number || s.high == 0xFFFFFFFFu) return {};
    std::string range = std::to_string(s.low) + " to " + std::to_string(s.high);
    if (s.rule == Rule::InRange)
        range += " (0 gives the default; a value outside the range is named in the journal and the default used)";
    if (s.rule == Rule::Bounded) range += " (a value outside the range is named in the journal and the default used)";
    if (s.rule == Rule::ListenerPort) range += " (above 65535 is named in the journal and the listener is off)";
    if (s.rule == Rule::Documented) range += " (above " + std::to_string(s.high) + " is named in the journal)";
    // With low 0 and high 100 this gives "0 to 100 (above 100 is named in the journal and 100
    // used)".
    if (s.rule == Rule::UpTo)
        range += " (above " + std::to_string(s.high) + " is named in the journal and " + std::to_string(s.high) +
                 " used)";
    return range;
}

std::string whenOf(const Setting& s) {
    switch (s.when) {
    case When::Start: return " At start.";
    case When::PerUse: return " Per use.";
    case When::Tray: return " Tray.";
    case When::TrayAndStart: return " Tray and at start.";
    case When::Search: return " Search.";
    case When::Monitor: return " When the spooler loads the port monitors (when spoolerd starts).";
    default: return {};
    }
}

// Writes one troff tagged paragraph, the name in bold above a single body line. A Timeout number
// in seconds with fallback 30 and no upper limit starts "DWORD, seconds, default 30 (0 gives the
// default, 0xFFFFFFFF no limit)".
void entry(std::ostream& out, const Setting& s) {
    out << ".TP\n.B " << ascii(s.name) << "\n" << type(s);
    if (s.type == Type::Number && !s.unit.empty() && s.rule != Rule::ListenerPort) out << ", " << s.unit;
    if (s.when != When::Kept) out << ", " << defaultOf(s);
    if (const std::string range = rangeOf(s); !range.empty()) out << ", " << range;
    out << ": " << s.description << "." << (required(s) ? " Required." : "") << whenOf(s) << "\n";
}

// The template's line that the row's entry replaces.
std::string_view markOf(const Setting& s) {
    // The keys are tested before Kept, so a kept row under either key stays with that program's
    // entries.
    if (s.key == kSpoolerKey) return "@SPOOLER@";
    if (s.key == kPortMonitorKey) return "@MONITOR@";
    return s.when == When::Kept ? "@KEPT@" : "@SETTINGS@";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: quorvel_settings_page TEMPLATE OUTPUT\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "quorvel_settings_page: cannot read " << argv[1] << "\n";
        return 1;
    }
    // The page is built in memory so that the output file is opened, and thereby emptied, only
    // after the template was accepted.
    std::ostringstream page;
    constexpr std::string_view kMarks[] = {"@SETTINGS@", "@KEPT@", "@SPOOLER@", "@MONITOR@"};
    std::size_t marks = 0;
    for (std::string line; std::getline(in, line);) {
        // The whole line must equal a mark; with a trailing blank it is copied as ordinary text.
        if (std::find(std::begin(kMarks), std::end(kMarks), line) != std::end(kMarks)) {
            ++marks;
            for (const Setting& s : kTable)
                if (markOf(s) == line) entry(page, s);
        } else {
            page << line << "\n";
        }
    }
    if (marks != std::size(kMarks)) {
        std::cerr << "quorvel_settings_page: " << argv[1]
                  << " must hold the lines @SETTINGS@, @KEPT@, @SPOOLER@ and @MONITOR@ once each\n";
        return 1;
    }
    // Output the user asked for, not kept state.
    std::ofstream out(argv[2], std::ios::trunc);
    out << page.str();
    // Closing flushes the buffer, so the test below also catches a late write failure such as a
    // full disk.
    out.close();
    if (!out) {
        std::cerr << "quorvel_settings_page: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
