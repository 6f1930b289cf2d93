#pragma once
// One run of the control program: start-up, help, parsing, relaunch,
// dispatch (local commands or a service request) and the exit code.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/quorvel/CommandLine.h"

namespace tools {

// Where the program's message boxes go. Type 0 is a plain box, 48 one with
// the exclamation icon.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void show(const std::u16string& text, const std::u16string& caption, uint32_t type) = 0;
};

// What a run needs from outside; the defaults are the real ones.
struct RunHooks {
    // Starts the detached copy with the argument text and " -wait".
    std::function<bool(const std::u16string& arguments)> relaunch;
    // Installs the crash-dump writer (with "-verbose").
    std::function<void()> installCrashDumps;
    // Waits between the tries of /setdefault.
    std::function<void(uint32_t milliseconds)> sleep;
};
RunHooks defaultRunHooks();

// Runs the program on its wide arguments (args[0] the program); the exit code.
int runControlProgram(const std::vector<std::u16string>& args, MessageSink& sink, const RunHooks& hooks);

// The commands the program carries out itself; each sets the record's
// result code and text.
void runSetDefault(RunRecord& record, const RunHooks& hooks);
void runSetActiveServer(RunRecord& record);
void runMigrateDefaultPrinter(RunRecord& record);
void runCleanupUserRegistry(RunRecord& record);
// Sends one request per printer connection of the user; false when the walk
// was stopped (no service, no server, migration disabled).
bool runMigrateConnections(RunRecord& record);
// Sends the record's request to the service.
void runServiceCommand(RunRecord& record);

}  // namespace tools
