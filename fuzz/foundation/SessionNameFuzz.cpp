// logind session names (from its records and XDG_SESSION_ID): every name gets
// a session number in the range its form documents.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/foundation/FuzzCheck.h"
#include "platform/session/Session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const uint32_t id = platform::session::sessionIdFromName(name);
    uint32_t number = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (!name.empty() && ec == std::errc() && end == name.data() + name.size()) {
        FUZZ_CHECK(id == number);
    } else if (name.size() > 1 && name[0] == 'c' && id >= 0x8000 && id < 0x10000) {
        FUZZ_CHECK(platform::session::sessionIdFromName(name.substr(1)) == id - 0x8000);
    } else {
        FUZZ_CHECK(id >= 0x10000 && id < 0x18000);
    }
    return 0;
}
