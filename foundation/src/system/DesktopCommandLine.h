#pragma once
// The command line of the desktop programs (the tray program and the search
// tool): "--root DIR" anywhere (applied at once), then "--help" / "-h" or
// "-showerrors" when it is the whole remaining command line, exactly, or
// "--version". Any other argument is refused (exit code 2).
//
// On failure: a wrong command line is reported in `error`; nothing throws.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::os {

struct DesktopCommandLine {
    bool help = false;
    bool version = false;
    bool showErrors = false;  // exactly "-showerrors"
    std::string error;        // not empty: the command line is wrong
    // Arguments that are no option of the program (refused).
    std::vector<std::string> unknown;
};

// The arguments after the program name.
DesktopCommandLine parseDesktopCommandLine(std::vector<std::string> args);

// What the command line asks before the program starts: an error or an
// unknown argument goes to `err` with the usage (exit code 2), --help prints
// the usage and --version the version to `out` (exit code 0); nullopt says
// go on.
std::optional<int> answerDesktopCommandLine(const DesktopCommandLine& commandLine, const std::string& program,
                                            const std::string& usage, std::ostream& out, std::ostream& err);

}  // namespace quorvel::os
