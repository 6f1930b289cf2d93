// Hive restore: hive files come from the print server, so any bytes must
// give a result code, never a crash or an unbounded import.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"

using namespace platform::registry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string file;
    static Key key;
    if (file.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) abort();
        platform::paths::setRoot(tmpl);
        file = tmpl + "/input.hiv";
        if (createKey(HKEY_LOCAL_MACHINE, u"Restore", KEY_ALL_ACCESS, key) != 0) abort();
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    (void)restoreKeyFromHive(key, file);
    return 0;
}
