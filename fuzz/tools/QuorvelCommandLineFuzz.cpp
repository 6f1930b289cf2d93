// The bytes are the program's arguments, separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/Text.h"
#include "tools/quorvel/CommandLine.h"

// Splits the input at NUL bytes into an argument list behind a fixed program name, runs the parser
// and the functions that work on its result, and traps when a help text reaches 5000 UTF-16 units.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::u16string> args{u"quorvel.exe"};
    std::string word;
    // Runs one step past the end so that the last word is added too; empty input still yields one
    // empty argument.
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            args.push_back(platform::text::toUtf16(word, platform::text::substitute));
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    tools::RunRecord r = tools::parseCommandLine(args);
    (void)tools::needsRelaunch(r);
    (void)tools::finishExitCode(r);
    (void)tools::argumentText(args);
    if (auto topic = tools::helpTopic(args)) {
        const std::u16string text = tools::helpText(*topic, tools::HelpLayout{});
        if (text.size() >= 5000) __builtin_trap();
    }
    return 0;
}
