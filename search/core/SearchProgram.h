#pragma once
// Start-up of the search program: its command line, the single instance, the
// file log, the user's registry key and the "-showerrors" boxes.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "search/core/SearchState.h"
#include "search/core/SingleInstance.h"

namespace quorvel::search {

struct SearchCommandLine {
    bool help = false;
    bool showErrors = false;
    std::string error;
    // Arguments that are no option of the program: the program starts
    // normally and says it ignored them.
    std::vector<std::string> ignored;
};
// Takes "--root DIR" (applied at once), "--help", and "-showerrors" when it
// is the whole remaining command line, exactly.
SearchCommandLine parseSearchCommandLine(std::vector<std::string> args);
std::string searchUsage();

// What start-up did.
enum class StartUp { runDialog, handedOver };

// The start-up steps before the main dialog: several-servers flag, the
// instance (a running copy is asked to come to the front, and this start
// ends), the log "C:\tmp\searchtool_log.txt", HKCU "SOFTWARE\Quorvel"
// writable, the "-showerrors" boxes.
StartUp initInstance(const SearchCommandLine& commandLine, LocationState& state, SearchUi& ui,
                     std::function<void()> comeToFront, std::unique_ptr<SingleInstance>& instance);

}  // namespace quorvel::search
