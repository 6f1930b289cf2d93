/*
 * Runs a table of argument lists through parseDesktopCommandLine and answerDesktopCommandLine and
 * compares the exit code and the exact text on both streams, so a change to any message shows up
 * here.
 */
#include "foundation/src/system/DesktopCommandLine.h"
#include "platform/Version.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace quorvel::os;

TEST(DesktopCommandLine, AnswersBeforeTheProgramStarts) {
    const struct {
        std::vector<std::string> args;
        // No value means that nothing was answered and the program may start; 0 goes with text on
        // out, 2 with text on err.
        std::optional<int> exitCode;
        std::string out;
        std::string err;
    } cases[] = {
        {{}, std::nullopt, "", ""},
        {{"-showerrors"}, std::nullopt, "", ""},
        {{"--help"}, 0, "USAGE", ""},
        {{"-h"}, 0, "USAGE", ""},
        {{"--root"}, 2, "", "--root needs a folder\nUSAGE"},
        {{"--version"}, 0, "Prog " + std::string(platform::productVersion()) + "\n", ""},
        {{"--help", "x"}, 2, "", "Prog: unknown arguments: \"--help\" \"x\"\nUSAGE"},
        {{"-ShowErrors"}, 2, "", "Prog: unknown argument: \"-ShowErrors\"\nUSAGE"},
        {{"--bogus"}, 2, "", "Prog: unknown argument: \"--bogus\"\nUSAGE"},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        const DesktopCommandLine commandLine = parseDesktopCommandLine(c.args);
        EXPECT_EQ(answerDesktopCommandLine(commandLine, "Prog", "USAGE", out, err), c.exitCode)
            << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), c.err);
        // Only the exact lower-case spelling sets the flag; "-ShowErrors" is refused with code 2.
        EXPECT_EQ(commandLine.showErrors, c.args == std::vector<std::string>{"-showerrors"});
    }
}
