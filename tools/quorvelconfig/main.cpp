// quorvelconfig: applies a queue configuration to a printer for the client
// service, or runs a command line for it and waits until it ends. Reports
// only through its exit code.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Version.h"
#include "platform/paths/Paths.h"
#include "tools/quorvelconfig/ConfigHelper.h"

namespace {

constexpr const char* kUsage =
    "Usage: quorvelconfig [--root DIR] FILE PRINTER 1|0\n"
    "       quorvelconfig [--root DIR] PROGRAM ARG ARG ARG...\n"
    "\n"
    "The first form applies the queue configuration record in FILE to PRINTER\n"
    "(\"1\": per-user settings only); exit code 0 when applied, else 1.\n"
    "The second form runs PROGRAM with its arguments (no shell) and waits for it;\n"
    "exit code 1 once it has ended, 0 when it could not be started.\n"
    "\n"
    "  --root DIR  system root (default: QUORVEL_ROOT, then /var/lib/quorvel);\n"
    "              only read before the other arguments\n"
    "  --help      this text\n"
    "  --version   the program's version\n"
    "An unknown option exits with 2; too few arguments with 1.\n";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // Options are taken only in front, so a command line to run keeps every
    // argument it has.
    while (args.size() >= 2) {
        if (args[1] == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (args[1] == "--version") {
            std::printf("quorvelconfig %s\n", platform::productVersion());
            return 0;
        }
        if (args[1] == "--root") {
            if (args.size() < 3) {
                std::fputs("quorvelconfig: --root needs a folder\n", stderr);
                return 1;
            }
            platform::paths::setRoot(args[2]);
            args.erase(args.begin() + 1, args.begin() + 3);
        } else if (args[1].rfind("--root=", 0) == 0) {
            platform::paths::setRoot(args[1].substr(7));
            args.erase(args.begin() + 1);
        } else if (args[1].size() > 1 && args[1][0] == '-') {
            std::fprintf(stderr, "quorvelconfig: unknown option %s (see quorvelconfig --help)\n", args[1].c_str());
            return 2;
        } else {
            break;
        }
    }
    if (args.size() <= 3) {
        // The service never starts it so: whoever did is told why nothing happened.
        std::fputs("quorvelconfig: nothing done: give FILE PRINTER 1|0, or a program with at least three arguments "
                   "(see quorvelconfig --help)\n",
                   stderr);
        return 1;
    }
    return tools::runConfigHelper(args);
}
