// quorvel: the command-line control program. Sends installation, hooking,
// migration, update, inventory and clean-up commands to the client service
// and sets the user's default printer and active server itself.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Version.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"
#include "tools/quorvel/Commands.h"

namespace {

// Printed for --help; the /? texts come from helpText instead. The exit codes named here have to
// agree with invalidExitCode and finishExitCode.
constexpr const char* kUsage =
    "Usage: quorvel [--root DIR] /command [options]\n"
    "       quorvel /? [topic|all]\n"
    "\n"
    "Commands: /install /delete /hook /unhook /update /migrate /inventory\n"
    "          /migratedefaultprinter /setdefault /setactiveserver /cleanup\n"
    "          /replaceserveruuid /exec\n"
    "Each but /exec has its text in /? (quorvel /? all lists them with their\n"
    "options). /exec -command PROGRAM ARGUMENTS has the service run PROGRAM from\n"
    "its installation folder with ARGUMENTS (success when it exits with 0).\n"
    "\n"
    "  --root DIR  system root (default: QUORVEL_ROOT, then /var/lib/quorvel)\n"
    "  --help      this text\n"
    "  --version   the program's version\n"
    "\n"
    "With -verbose the outcome is written to standard output (success) or\n"
    "standard error (failure), with a line of detail where the answer alone\n"
    "would mislead; with -wait it becomes the exit code (0 success, 1 failure\n"
    "or invalid command line; an answer that the server ignores the printer is a\n"
    "failure, and so is a /delete -daysold that found no queue that old; 3 done in\n"
    "part: a hook whose installation failed left the printer hooked), and what is\n"
    "not success is written to standard error. An unknown command or an argument\n"
    "that is no option (a typo such as -wiat) is refused, with or without\n"
    "-verbose, with exit code 2. No command at all: exit code 1. Commands need a\n"
    "system root that exists.\n";

// Message boxes become text: plain boxes on standard output, boxes with the
// exclamation icon on standard error.
class ConsoleSink : public tools::MessageSink {
public:
    // The caption is dropped, as a console has no place for it. A newline is added only where the
    // text lacks one, so "Nothing to do" and "Cleanup successful\n" both end in a single one.
    void show(const std::u16string& text, const std::u16string&, uint32_t type) override {
        std::FILE* stream = type == 0 ? stdout : stderr;
        std::string out = platform::text::toUtf8(text, platform::text::substitute);
        if (out.empty() || out.back() != '\n') out += '\n';
        std::fputs(out.c_str(), stream);
        // Flushed at once, so that the two streams keep their order when they go to the same file.
        std::fflush(stream);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    std::string error;
    // Comes before everything else: it takes the option out of args, so the command is the first
    // argument again, and the root has to be settled before the registry is used.
    if (!platform::paths::takeRootOption(args, &error)) {
        std::fprintf(stderr, "quorvel: %s\n", error.c_str());
        return 1;
    }
    // These two count wherever they stand, and the first one found wins: "/install --help" prints
    // the usage and installs nothing. Index 0 is the program's own name.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (args[i] == "--version") {
            std::printf("quorvel %s\n", platform::productVersion());
            return 0;
        }
    }
    std::vector<std::u16string> wide;
    for (const std::string& a : args) wide.push_back(platform::text::toUtf16(a, platform::text::substitute));
    ConsoleSink sink;
    // The exit code of the run becomes that of the process.
    return tools::runControlProgram(wide, sink, tools::defaultRunHooks());
}
