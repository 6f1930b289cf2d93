#pragma once
// The command line of the control program: the run record, the parser, the
// help texts and the exit code of a finished run.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools {

// The record of one run.
struct RunRecord {
    std::u16string command;      // the first argument
    uint32_t messageType = 0;
    std::u16string queueUuid;    // upper-cased
    std::u16string rawUuid;      // as typed (/setactiveserver, /replaceserveruuid)
    std::u16string queueName;
    std::u16string printerName;
    std::u16string command1, command2;  // the two -command texts
    int32_t timeout = 0;
    int32_t days = 0;
    bool wait = false, verbose = false, all = false, allLocal = false, normal = false, unc = false,
         quorvel = false, force = false, autoHook = false, noAutoDelete = false, userRegistry = false,
         registry = false, installedDrivers = false, cachedDrivers = false, invalid = false;
    // Why the line is invalid, in words (the line after "Invalid command line").
    std::u16string invalidReason;
    // An argument that is no option of the program (a typo such as -wiat, or
    // a word where none is read): the line is invalid and refused with exit
    // code 2, its reason shown with or without -verbose.
    bool unknownArgument = false;
    uint32_t resultCode = 0;
    std::u16string resultText = u"Nothing to do";
    // Done in part: a hook whose installation failed left the printer hooked.
    bool partlyDone = false;
};

// What a start asks for before any command runs.
enum class StartAction {
    TooFewArguments,  // exit code 1, nothing shown
    Help,             // show the help text, exit code 0
    Command,          // parse and run
};

// The help topic shown for `args` (args[0] the program): the topic name for
// "/? topic", "" for the overview; nullopt when no help is asked for.
std::optional<std::u16string> helpTopic(const std::vector<std::u16string>& args);
StartAction startAction(const std::vector<std::u16string>& args);

// Windows version facts that choose the layout of two lines of the listing.
struct HelpLayout {
    uint32_t major = 10;
    uint32_t minor = 0;
    uint8_t productType = 1;
};
// The text of a topic ("" the overview, "all" the listing) and its caption.
std::u16string helpText(const std::u16string& topic, const HelpLayout& layout);
std::u16string helpCaption(const std::u16string& topic);

// True when some argument from the first on is "-verbose".
bool hasVerboseArgument(const std::vector<std::u16string>& args);

// Parses the command and its options and applies the command's validity
// rule; record.invalid tells whether the command line can run.
RunRecord parseCommandLine(const std::vector<std::u16string>& args);

// wcstol(text, 10) kept in signed 32 bits: leading white space, a sign and
// the leading digits; 0 when there are none; clamped on overflow.
int32_t parseNumber(const std::u16string& text);

// True when the command runs in a detached copy with " -wait" appended.
bool needsRelaunch(const RunRecord& record);

// The exit code of an invalid command line: 2 for an unknown argument, else 1.
int invalidExitCode(const RunRecord& record);

// Result codes that count as success.
bool isSuccessCode(uint32_t code);
// The exit code of a run that got to its finish.
int finishExitCode(const RunRecord& record);

// The argument text of args[1..] as one Windows command line.
std::u16string argumentText(const std::vector<std::u16string>& args);

}  // namespace tools
