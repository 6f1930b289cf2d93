/*
 * Runs the start-up steps that come before the main dialog and supplies the usage text.
 * initInstance() first records whether several servers exist, then claims the single instance, and
 * only the first copy goes on to the log, the registry key and the optional error boxes. The
 * returned StartUp tells the caller whether to open the dialog or end.
 */
#include "search/core/SearchProgram.h"

#include <iostream>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/Logging.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"
#include "search/core/SearchStrings.h"

namespace quorvel::search {

using platform::registry::KEY_WRITE;

std::string searchUsage() {
    return "Usage: QuorvelSearch [--root DIR] [-showerrors | --help]\n"
           "  Searches the print server's printers by name, location, model and region and\n"
           "  installs or removes their queues through the client service.\n"
           "  --root DIR     system root (default QUORVEL_ROOT, then /var/lib/quorvel)\n"
           "  -showerrors    show each installation error text once, then start normally\n"
           "  --help         this text\n"
           "  --version      the program's version\n"
           "  Any other argument is refused (exit code 2). Without a display the program\n"
           "  says so and ends with exit code 1. SIGINT and SIGTERM\n"
           "  close the windows and end the program.\n";
}

StartUp initInstance(const SearchCommandLine& commandLine, LocationState& state, SearchUi& ui,
                     std::function<void()> comeToFront, std::unique_ptr<SingleInstance>& instance) {
    // Must run before the next line, which copies the flag that detection leaves behind into the
    // shared state.
    client::CregistryClient::regDetectMultipleServers();
    state.severalServers = client::CregistryClient::multipleServersDetected.load();
    std::string why;
    switch (SingleInstance::acquire(instanceMutexName(), std::move(comeToFront), instance,
                                    std::chrono::milliseconds(2000), &why)) {
        case SingleInstance::Outcome::first: break;
        case SingleInstance::Outcome::failed: {
            // Not a second copy: this one cannot tell whether another starts.
            const std::string text = "QuorvelSearch cannot start: its single-instance pipe could not be made (" + why +
                                     "). Is the print spooler (spoolerd) running?";
            // Written to standard error before the box, which is modal and would otherwise hold
            // the message back until it is closed.
            std::cerr << text << std::endl;
            ui.messageBox(platform::text::toUtf16(text, platform::text::substitute), u"QuorvelSearch", true);
            return StartUp::failed;
        }
        default: return StartUp::handedOver;
    }
    // Opened only after the instance is claimed, so a start that hands over adds no logger. If the
    // path cannot be mapped, start-up continues without a file log.
    if (auto log = platform::paths::toNative(u"C:\\tmp\\searchtool_log.txt")) {
        logging::addLogger(std::make_unique<logging::FileLogger>(log->string()));
    }
    RegKey key;
    // A failure here only warns; the dialog still opens.
    if (regCreateKey(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel", KEY_WRITE, key) != 0) {
        ui.messageBox(u"QuorvelSearch unable to write to HKCU registry", u"QuorvelSearch", false);
    }
    if (commandLine.showErrors) {
        // Each box is modal, so they appear one after another, and the dialog follows when the
        // last is closed.
        for (uint32_t id : kShowErrorsStrings)
            ui.messageBox(withErrorCode(searchString(id), id), searchString(124), true);
    }
    return StartUp::runDialog;
}

}  // namespace quorvel::search
