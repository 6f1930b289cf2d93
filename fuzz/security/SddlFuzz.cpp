// SDDL text: any text parses or gives one of the documented codes with a
// place named, never touches the output on failure, and what parses writes
// back to text and to the binary form that parse to the same descriptor. The
// access check and inheritance then run on what parsed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/security/SecurityFuzz.h"

using namespace platform::security;

namespace {

void checkTextRoundTrip(const SecurityDescriptor& sd) {
    const std::string text = sd.toSddl();
    SecurityDescriptor back;
    std::string error;
    const uint32_t rc = SecurityDescriptor::fromSddl(text, back, &error);
    if (rc != 0) std::fprintf(stderr, "written SDDL does not parse: %s (%s)\n", text.c_str(), error.c_str());
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(back == sd);
    FUZZ_CHECK(back.toSddl() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsec::useFreshRoot();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Whatever the text, a SID parse either fails or writes back to itself.
    if (const auto sid = Sid::parse(text)) {
        const auto again = Sid::parse(sid->toString());
        FUZZ_CHECK(again && *again == *sid);
        FUZZ_CHECK(Sid::fromBinary(sid->toBinary().data(), sid->binarySize()) == sid);
    }

    SecurityDescriptor sd;
    sd.control = 0x5A5A;  // must stay as it is when the parse fails
    std::string error;
    const uint32_t rc = SecurityDescriptor::fromSddl(text, sd, &error);
    FUZZ_CHECK(rc == 0 || rc == 87 || rc == 1332 || rc == 1337);

    // The wide form takes ASCII only, and then parses alike.
    std::u16string wide(text.begin(), text.end());
    for (size_t i = 0; i < size; ++i) wide[i] = char16_t(data[i]);
    SecurityDescriptor wideSd;
    const uint32_t wideRc = SecurityDescriptor::fromSddl(std::u16string_view(wide), wideSd);
    bool ascii = true;
    for (size_t i = 0; i < size; ++i) ascii = ascii && data[i] <= 0x7F;
    if (ascii) {
        FUZZ_CHECK(wideRc == rc);
        if (rc == 0) FUZZ_CHECK(wideSd == sd);
    } else {
        FUZZ_CHECK(wideRc == 87);
    }

    if (rc != 0) {
        FUZZ_CHECK(sd.control == 0x5A5A && !sd.owner && !sd.dacl);
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    checkTextRoundTrip(sd);
    fuzzsec::checkBinaryRoundTrip(sd);
    fuzzsec::checkAccess(sd);
    (void)sd.namesUnixGroups();

    const Sid owner = Sid::parse("S-1-5-21-1-2-3-1001").value();
    for (const bool container : {false, true}) {
        const SecurityDescriptor child = inheritedDescriptor(sd, owner, wellknown::users(), container);
        checkTextRoundTrip(child);
        fuzzsec::checkBinaryRoundTrip(child);
    }
    return 0;
}
