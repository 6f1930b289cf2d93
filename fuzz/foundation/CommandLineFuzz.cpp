// Command lines from configuration and the wire, split by the Windows rules:
// any line splits, the arguments rebuild into a line that splits to the same
// arguments, and arguments taken from the input survive quoting.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/foundation/FuzzCheck.h"
#include "platform/process/Process.h"

using namespace platform::process;

namespace {

void checkRebuilds(const std::vector<std::u16string>& argv) {
    const auto line = buildCommandLine(argv);
    if (!line) {
        FUZZ_CHECK(argv.empty() || argv[0].find(u'"') != std::u16string::npos);
        return;
    }
    FUZZ_CHECK(splitCommandLine(*line) == argv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;  // an empty line gives the own program's path
    std::u16string line(size / 2, u'\0');
    for (size_t i = 0; i < line.size(); ++i) line[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));

    const std::vector<std::u16string> argv = splitCommandLine(line);
    FUZZ_CHECK(!argv.empty());
    size_t total = 0;
    for (const auto& a : argv) total += a.size();
    FUZZ_CHECK(total <= line.size());
    checkRebuilds(argv);

    // The same units as a list of arguments, cut at 0 units.
    std::vector<std::u16string> parts(1);
    for (const char16_t c : line) {
        if (c == 0) parts.emplace_back();
        else parts.back().push_back(c);
    }
    checkRebuilds(parts);

    // The UTF-8 entry point on the raw bytes.
    (void)splitCommandLine(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
