// Self-relative security descriptors as stored for printers: any block parses
// or gives 1336/1337/1338 without touching the output; what parses writes
// back to the same descriptor, its SDDL parses to it (less what SDDL does not
// carry), and the access check runs on it. A SID read from the same bytes
// writes back to exactly the bytes it used.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/security/SecurityFuzz.h"

using namespace platform::security;

namespace {

// What SDDL keeps of a descriptor: the present bits and, for a present ACL,
// its protected and auto-inherit bits; the ACE flags it has codes for.
SecurityDescriptor sddlPart(SecurityDescriptor sd) {
    uint16_t keep = SE_DACL_PRESENT | SE_SACL_PRESENT;
    if (sd.control & SE_DACL_PRESENT) keep |= SE_DACL_PROTECTED | SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED;
    if (sd.control & SE_SACL_PRESENT) keep |= SE_SACL_PROTECTED | SE_SACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERITED;
    sd.control &= keep;
    for (auto* acl : {&sd.dacl, &sd.sacl}) {
        if (!*acl) continue;
        for (Ace& ace : **acl) ace.flags &= uint8_t(~0x20);
    }
    return sd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsec::useFreshRoot();

    size_t used = 0;
    if (const auto sid = Sid::fromBinary(data, size, &used)) {
        FUZZ_CHECK(used == sid->binarySize() && used <= size);
        FUZZ_CHECK(sid->toBinary() == std::vector<uint8_t>(data, data + used));
        FUZZ_CHECK(Sid::parse(sid->toString()) == sid);
    }

    SecurityDescriptor sd;
    sd.control = 0x5A5A;  // must stay as it is when the parse fails
    const uint32_t rc = SecurityDescriptor::fromSelfRelative(data, size, sd);
    FUZZ_CHECK(rc == 0 || rc == 1336 || rc == 1337 || rc == 1338);
    if (rc != 0) {
        FUZZ_CHECK(sd.control == 0x5A5A && !sd.owner && !sd.dacl);
        return 0;
    }
    FUZZ_CHECK(!(sd.control & SE_SELF_RELATIVE));
    fuzzsec::checkBinaryRoundTrip(sd);

    const std::string text = sd.toSddl();
    SecurityDescriptor fromText;
    std::string error;
    const uint32_t textRc = SecurityDescriptor::fromSddl(text, fromText, &error);
    if (textRc != 0) std::fprintf(stderr, "written SDDL does not parse: %s (%s)\n", text.c_str(), error.c_str());
    FUZZ_CHECK(textRc == 0);
    FUZZ_CHECK(fromText == sddlPart(sd));

    fuzzsec::checkAccess(sd);
    return 0;
}
