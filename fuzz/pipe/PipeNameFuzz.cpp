// Pipe names from configuration and callers: a name maps onto one socket
// file directly inside the pipe folder (never a path that climbs out of it
// or reaches below it), or onto nothing; names that differ only in case map
// onto the same file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/foundation/FuzzCheck.h"
#include "platform/ipc/Pipe.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        platform::paths::setRoot("/nonexistent/quorvel-fuzz-root");  // paths are only computed
        return true;
    }();
    (void)ready;
    static const std::filesystem::path dir = platform::paths::pipeDir();

    // The input as UTF-16LE units, and once more behind the local prefix so
    // that most inputs reach the file-name rules.
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) units[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
    for (const std::u16string& name : {units, u"\\\\.\\pipe\\" + units}) {
        const auto path = platform::ipc::socketPathFor(name);
        if (!path) continue;
        FUZZ_CHECK(path->parent_path() == dir);
        const std::string file = path->filename().string();
        FUZZ_CHECK(!file.empty() && file != "." && file != ".." && file.find('/') == std::string::npos &&
                   file.find('\0') == std::string::npos);
        FUZZ_CHECK(platform::paths::isSinglePathElement(file));
        const auto upper = platform::ipc::socketPathFor(platform::text::upper(name));
        FUZZ_CHECK(upper && *upper == *path);
    }
    return 0;
}
