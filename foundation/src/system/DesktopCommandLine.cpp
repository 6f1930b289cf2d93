/*
 * Splits the work in two: parsing sorts the arguments into one of the result's fields, and
 * answering turns that result into output and an exit code, or into nullopt when the program
 * should start. Parsing prints nothing.
 */
#include "foundation/src/system/DesktopCommandLine.h"

#include <ostream>

#include "platform/Version.h"
#include "platform/paths/Paths.h"

namespace quorvel::os {

DesktopCommandLine parseDesktopCommandLine(std::vector<std::string> args) {
    DesktopCommandLine c;
    std::string error;
    // Runs first because the tests below need the remaining arguments to be exactly one.
    if (!platform::paths::takeRootOption(args, &error)) {
        c.error = error.empty() ? "--root needs a folder" : error;
        return c;
    }
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        c.help = true;
    } else if (args.size() == 1 && args[0] == "--version") {
        c.version = true;
    } else if (args.size() == 1 && args[0] == "-showerrors") {
        c.showErrors = true;
    } else {
        // Two known options together, such as "--help --version", also end here and are refused.
        // No arguments at all leave `unknown` empty, which lets the program start.
        c.unknown = std::move(args);
    }
    return c;
}

std::optional<int> answerDesktopCommandLine(const DesktopCommandLine& commandLine, const std::string& program,
                                            const std::string& usage, std::ostream& out, std::ostream& err) {
    if (!commandLine.error.empty()) {
        err << commandLine.error << "\n" << usage;
        return 2;
    }
    if (commandLine.help) {
        out << usage;
        return 0;
    }
    if (commandLine.version) {
        out << program << " " << platform::productVersion() << "\n";
        return 0;
    }
    if (!commandLine.unknown.empty()) {
        err << program << ": unknown argument" << (commandLine.unknown.size() > 1 ? "s" : "") << ":";
        for (const std::string& a : commandLine.unknown) err << " \"" << a << "\"";
        err << "\n" << usage;
        return 2;
    }
    return std::nullopt;
}

}  // namespace quorvel::os
