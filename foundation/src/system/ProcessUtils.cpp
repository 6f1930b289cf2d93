/*
 * Starts processes and brings windows forward for the programs. One path runs a foreign command
 * line and polls it for a limited time; the other starts the own executable again, detached, with
 * a wait switch added.
 */
#include <chrono>
#include <string>
#include <vector>

#include "foundation/src/system/OsUtils.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"

namespace quorvel::os {
namespace {

namespace proc = platform::process;

// The command-line buffer of the start call holds 520 units with its terminator.
constexpr size_t kMaxCommandLineUnits = 520;

bool restartSelf(const std::u16string& arguments, const char16_t* waitSwitch) {
    const auto self = proc::ownExecutablePath();
    // The arguments are split as the new program will see them; the program
    // itself is named by its full path, never searched for.
    const auto split = proc::splitCommandLine(u"x " + arguments + waitSwitch);
    std::vector<std::string> argv{self.string()};
    for (size_t i = 1; i < split.size(); ++i)
        argv.push_back(platform::text::toUtf8(split[i], platform::text::substitute));
    proc::StartOptions options;
    options.detached = true;
    options.inheritHandles = true;
    return proc::startDetached(argv, options) == platform::win::ERROR_SUCCESS;
}

}  // namespace

uint32_t runProcessAndWait(const std::u16string& commandLine, uint32_t seconds) {
    // The size excludes the terminator, so 519 units is the longest line accepted.
    if (commandLine.size() >= kMaxCommandLineUnits) return 1;
    proc::Process process;
    if (proc::startProcess(std::u16string_view(commandLine), proc::StartOptions{}, process) !=
        platform::win::ERROR_SUCCESS)
        return 1;
    uint32_t rounds = 0;
    // The exit code is tested before each wait, so a finished process ends the loop at once. With
    // `seconds` at 0 one round still runs.
    do {
        if (process.exitCode() != platform::win::STILL_ACTIVE) break;
        (void)process.wait(std::chrono::milliseconds(1000));
        ++rounds;
    } while (rounds < seconds);
    // Asked again, because the process may have ended during the last wait.
    return process.exitCode();
}

bool restartSelfWithWait(const std::u16string& arguments) { return restartSelf(arguments, u" -wait"); }

bool restartSelfWithForceWait(const std::u16string& arguments) { return restartSelf(arguments, u" -forcewait"); }

void bringWindowToFront(WindowHandle* window) {
    if (!window || !window->isWindow()) return;
    // Minimising first gives the restore at the end a minimised window to work on.
    if (!window->isMinimized()) window->minimize();
    WindowHandle* popup = window->lastActivePopup();
    if (!popup) popup = window;
    popup->bringToTop();
    popup->restore();
}

}  // namespace quorvel::os
