// rundll32: runs the printer-UI entry "printui.dll,PrintUIEntry" with the
// printui options (see PrintUiCommand.h) against the print spooler.
//   rundll32 [--root DIR] printui.dll,PrintUIEntry /z /if /b NAME /r PORT /m MODEL /f INF
// Exit code 0 when the command was carried out, 1 otherwise.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/paths/Paths.h"
#include "platform/text/Text.h"
#include "service/queues/drivers/PrintUiCommand.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    if (!platform::paths::takeRootOption(args, &error)) {
        std::fprintf(stderr, "rundll32: %s\n", error.c_str());
        return 1;
    }
    if (args.empty() || args.front() == "--help" || args.front() == "/?") {
        std::fprintf(stderr,
                     "usage: rundll32 [--root DIR] printui.dll,PrintUIEntry /if /b NAME /r PORT /m MODEL [/f INF] [/u]\n"
                     "       rundll32 [--root DIR] printui.dll,PrintUIEntry /dl /n NAME\n");
        return args.empty() ? 1 : 0;
    }
    if (!platform::text::equalsIgnoreCase(platform::text::toUtf16(args.front()), u"printui.dll,PrintUIEntry")) {
        std::fprintf(stderr, "rundll32: only printui.dll,PrintUIEntry is provided\n");
        return 1;
    }
    std::vector<std::u16string> options;
    for (size_t i = 1; i < args.size(); ++i) options.push_back(platform::text::toUtf16(args[i]));
    std::u16string message;
    const uint32_t rc = client::runPrintUiEntry(options, &message);
    if (rc != 0) {
        std::fprintf(stderr, "rundll32: printui failed (error %u): %s\n", rc, platform::text::toUtf8(message).c_str());
        return 1;
    }
    return 0;
}
