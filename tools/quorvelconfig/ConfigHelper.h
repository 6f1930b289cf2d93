#pragma once
// The queue-configuration helper: applies a queue configuration record from
// a file to a printer, or runs a command line and waits for it to end.
#include <cstdint>
#include <string>
#include <vector>

namespace tools {

// Exit codes.
constexpr int kConfigApplied = 0;
constexpr int kConfigFailed = 1;
constexpr int kCommandRanToEnd = 1;
constexpr int kCommandNotStarted = 0;

// The configuration job: the file's bytes go to restorePrinterSettings.
// The file is a native path, or a Windows path below the system root.
int applyConfigurationFile(const std::string& file, const std::u16string& printerName, bool perUser);

// The command-line job: argv[0] is the program (found as platform::process
// finds programs: install folder first), never given to a shell.
int runCommandAndWait(const std::vector<std::string>& argv);

// args as the program receives them (args[0] the program itself): exactly
// four runs the configuration job, five or more the command-line job with
// args[1..], fewer does nothing (exit code 1).
int runConfigHelper(const std::vector<std::string>& args);

}  // namespace tools
