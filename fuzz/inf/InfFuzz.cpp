// INF bytes: they open or fail with a line and a SetupAPI code; what opens
// gives every line and field within the limits, and the driver-package
// reader gets through the same bytes as a file.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/foundation/FuzzCheck.h"
#include "platform/paths/Paths.h"
#include "platform/setupapi/SetupApi.h"
#include "service/queues/drivers/DriverPackageInfo.h"

namespace setup = platform::setupapi;

namespace {

// The static initialiser runs once per process, so all inputs share one temporary root. mkdtemp()
// fills in the X's inside tmpl itself, which is why setRoot() comes after it.
const std::filesystem::path& freshRoot() {
    static const std::filesystem::path root = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-fuzz-inf-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) abort();
        platform::paths::setRoot(tmpl);
        // The exit handler captures nothing, so it needs a static copy of the path. Being
        // constructed before atexit() registers the handler, the copy is still alive when the
        // handler runs.
        static const std::string made = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        });
        return std::filesystem::path(tmpl);
    }();
    return root;
}

// A count of -1 or 0 skips the loop. The cap of 2000 bounds the time spent, as each line with a
// key also triggers a search of the section.
void readSection(setup::HINF inf, std::u16string_view name) {
    const int64_t n = setup::setupGetLineCount(inf, name);
    FUZZ_CHECK(n >= -1);
    for (int64_t i = 0; i < n && i < 2000; ++i) {
        setup::INFCONTEXT c;
        FUZZ_CHECK(setup::setupGetLineByIndex(inf, name, uint32_t(i), &c));
        const uint32_t fields = setup::setupGetFieldCount(c);
        // Field 0 is the key and the only one that may be absent. For a line with 3 fields, 0 to 3
        // are read here and 4 must be refused below.
        for (uint32_t f = 0; f <= fields; ++f) {
            std::u16string v;
            if (setup::setupGetStringField(c, f, &v)) FUZZ_CHECK(v.size() <= setup::kMaxInfString);
            else FUZZ_CHECK(f == 0);
            int32_t number;
            (void)setup::setupGetIntField(c, f, &number);
        }
        FUZZ_CHECK(!setup::setupGetStringField(c, fields + 1, nullptr));
        std::u16string text;
        FUZZ_CHECK(setup::setupGetLineText(c, &text));
        std::u16string key;
        if (setup::setupGetStringField(c, 0, &key)) {
            setup::INFCONTEXT found;
            FUZZ_CHECK(setup::setupFindFirstLine(inf, name, key, &found));
            // A key may occur on several lines, so the first match can lie before this line but
            // never after it.
            FUZZ_CHECK(found.Line <= c.Line);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& root = freshRoot();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (uint32_t language : {0x0409u, 0x0407u}) {
        // The locale is set before opening and outlives the loop, so it is put back afterwards.
        setup::setThreadLocale(language);
        uint32_t errorLine = 0;
        setup::ScopedInf inf(setup::setupOpenInfFromBytes(bytes, u"", setup::INF_STYLE_NONE, &errorLine));
        if (!inf) {
            // The top three bits must all be set: 0xE0000100 passes, a plain system error such as
            // 5 does not.
            FUZZ_CHECK((setup::lastError() & 0xE0000000u) == 0xE0000000u);
            continue;
        }
        for (const char16_t* s : {u"Version", u"Manufacturer", u"Strings", u"ControlFlags", u"DestinationDirs",
                                  u"SourceDisksFiles", u"SourceDisksNames"})
            readSection(inf.get(), s);
    }
    setup::setThreadLocale(0x0409);

    const auto languages = DriverPackageInfo::infLanguages(std::string(bytes));
    FUZZ_CHECK(!languages.empty() && languages.front() == 0x0409);
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the reader below opens it.
        std::ofstream(root / "drives/c/f.inf", std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                                        std::streamsize(size));
    }
    DriverPackageInfo info;
    // The two flags come from the size, so no input byte is spent on them: 6 gives true and true,
    // 4 true and false, 3 false and true, 1 false and false.
    info.parseDriverPackageInf(u"C:\\f.inf", size % 2 == 0, size % 3 == 0);
    for (const auto& e : info.models()) FUZZ_CHECK(e.model.size() <= setup::kMaxInfString);
    // Later inputs run in the same process and should not inherit a locale left by the parse.
    setup::setThreadLocale(0x0409);
    return 0;
}
