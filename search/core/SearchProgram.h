#pragma once
// Start-up of the search program: its command line, the single instance, the
// file log, the user's registry key and the "-showerrors" boxes.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/src/system/DesktopCommandLine.h"
#include "search/core/SearchState.h"
#include "search/core/SingleInstance.h"

namespace quorvel::search {

// The desktop programs' command line; -showerrors shows each installation
// error text once, then starts normally.
using SearchCommandLine = os::DesktopCommandLine;
inline SearchCommandLine parseSearchCommandLine(std::vector<std::string> args) {
    return os::parseDesktopCommandLine(std::move(args));
}
std::string searchUsage();

// What start-up did.
// failed: the program cannot run (said in a box and on standard error).
enum class StartUp { runDialog, handedOver, failed };

// The start-up steps before the main dialog: several-servers flag, the
// instance (a running copy is asked to come to the front, and this start
// ends), the log "C:\tmp\searchtool_log.txt", HKCU "SOFTWARE\Quorvel"
// writable, the "-showerrors" boxes.
StartUp initInstance(const SearchCommandLine& commandLine, LocationState& state, SearchUi& ui,
                     std::function<void()> comeToFront, std::unique_ptr<SingleInstance>& instance);

}  // namespace quorvel::search
