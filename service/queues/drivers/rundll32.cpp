// rundll32: runs the printer-UI entry "printui.dll,PrintUIEntry" with the
// printui options (see PrintUiCommand.h) against the print spooler.
//   rundll32 [--root DIR] printui.dll,PrintUIEntry /z /if /b NAME /r PORT /m MODEL /f INF
//   rundll32 [--root DIR] printui.dll,PrintUIEntry /p /n NAME   (the properties window)
// Exit code 0 when the command was carried out (the window was shown and
// closed), 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/paths/Paths.h"
#include "platform/text/Text.h"
#include "service/queues/drivers/PrintUiCommand.h"
#ifdef QUORVEL_PRINTUI_WINDOW
#include <QApplication>

#include "libs/gui/ProductIcon.h"
#include "libs/gui/QtTranslation.h"
#include "service/queues/drivers/PrinterPropertiesDialog.h"
#include "service/queues/drivers/PrinterUiStrings.h"
#endif

namespace {

// /p: the printer properties window, when there is a screen to show it on.
int showProperties(const std::u16string& printer, int argc, char** argv) {
    if (printer.empty()) {
        std::fprintf(stderr, "rundll32: /p needs the printer's name after /n\n");
        return 1;
    }
#ifdef QUORVEL_PRINTUI_WINDOW
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "rundll32: /p needs a display (DISPLAY or WAYLAND_DISPLAY)\n");
        return 1;
    }
    QApplication app(argc, argv);
    quorvel::gui::useProductIcon(app);
    client::selectPrinterUiLanguage();
    quorvel::gui::useQtTranslationOfProgram();
    const int rc = client::runPrinterPropertiesWindow(printer);
    if (rc != 0)
        std::fprintf(stderr, "rundll32: the properties of %s cannot be shown\n",
                     platform::text::toUtf8(printer, platform::text::substitute).c_str());
    return rc;
#else
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "rundll32: this build has no printer properties window\n");
    return 1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    if (!platform::paths::takeRootOption(args, &error)) {
        std::fprintf(stderr, "rundll32: %s\n", error.c_str());
        return 1;
    }
    if (args.empty() || args.front() == "--help" || args.front() == "/?") {
        std::fprintf(
            stderr,
            "usage: rundll32 [--root DIR] printui.dll,PrintUIEntry /if /b NAME /r PORT /m MODEL [/f INF] [/u]\n"
            "       rundll32 [--root DIR] printui.dll,PrintUIEntry /dl /n NAME\n"
            "       rundll32 [--root DIR] printui.dll,PrintUIEntry /p /n NAME\n");
        return args.empty() ? 1 : 0;
    }
    if (!platform::text::equalsIgnoreCase(platform::text::toUtf16(args.front(), platform::text::substitute),
                                          u"printui.dll,PrintUIEntry")) {
        std::fprintf(stderr, "rundll32: only printui.dll,PrintUIEntry is provided\n");
        return 1;
    }
    std::vector<std::u16string> options;
    for (size_t i = 1; i < args.size(); ++i)
        options.push_back(platform::text::toUtf16(args[i], platform::text::substitute));
    if (std::u16string printer; client::printUiPropertiesRequest(options, printer))
        return showProperties(printer, argc, argv);
    std::u16string message;
    const uint32_t rc = client::runPrintUiEntry(options, &message);
    if (rc != 0) {
        std::fprintf(stderr, "rundll32: printui failed (error %u): %s\n", rc,
                     platform::text::toUtf8(message, platform::text::substitute).c_str());
        return 1;
    }
    return 0;
}
