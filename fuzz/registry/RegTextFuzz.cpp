// .reg text import: any bytes give a result code, never a crash; what an
// import changes is cleared again so that the store stays small.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"

using namespace platform::registry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) abort();
        platform::paths::setRoot(tmpl);
        return true;
    }();
    (void)ready;
    if (importRegText(std::string_view(reinterpret_cast<const char*>(data), size)) == 0) {
        (void)deleteTree(HKEY_LOCAL_MACHINE, u"");
        (void)deleteTree(HKEY_CURRENT_USER, u"");
    }
    return 0;
}
