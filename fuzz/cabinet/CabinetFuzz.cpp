// Cabinet bytes: extraction succeeds or fails with a code, and whatever it
// writes lies inside the destination folder, with nothing left of its
// private unpacking folder.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fuzz/foundation/FuzzCheck.h"
#include "platform/cabinet/Cabinet.h"

namespace fs = std::filesystem;

namespace {

const fs::path& workFolder() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "quorvel-fuzz-cab-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) abort();
        static const std::string made = tmpl;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(made, ec);
        });
        return fs::path(tmpl);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& work = workFolder();
    const fs::path cab = work / "in.cab";
    const fs::path dest = work / "out" / "dest";
    {
        std::ofstream out(cab, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    std::vector<platform::cabinet::Entry> entries;
    const uint32_t listed = platform::cabinet::listCabinet(cab, &entries);
    const uint32_t rc = platform::cabinet::extractCabinet(cab, dest, 0x26);
    if (rc == 0) FUZZ_CHECK(listed == 0);
    // Nothing beside the cabinet and the destination's parent.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work, ec)) {
        const auto name = e.path().filename();
        FUZZ_CHECK(name == "in.cab" || name == "out");
    }
    for (const auto& e : fs::directory_iterator(work / "out", ec)) FUZZ_CHECK(e.path().filename() == "dest");
    // At the top of the destination only the members' first path elements;
    // the private unpacking folder is gone (a member may look like it).
    std::set<std::string> tops;
    for (const auto& entry : entries) tops.insert(entry.name.substr(0, entry.name.find_first_of("\\/")));
    for (const auto& e : fs::directory_iterator(dest, ec)) FUZZ_CHECK(tops.count(e.path().filename().string()) != 0);
    size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        FUZZ_CHECK(!it->is_symlink());
        files += it->is_regular_file();
    }
    if (rc == 0) FUZZ_CHECK(files <= entries.size());
    fs::remove_all(work / "out", ec);
    return 0;
}
