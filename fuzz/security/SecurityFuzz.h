#pragma once
// Checks shared by the security descriptor targets: a fresh system root (the
// machine SID comes from it), the binary round trip, and the access check's
// invariants on a parsed descriptor.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/foundation/FuzzCheck.h"
#include "platform/paths/Paths.h"
#include "platform/security/Identity.h"
#include "platform/security/SecurityDescriptor.h"

namespace fuzzsec {

using namespace platform::security;

inline void useFreshRoot() {
    static const bool ready = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) abort();
        platform::paths::setRoot(tmpl);
        static const std::string made = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        });
        return true;
    }();
    (void)ready;
}

// toSelfRelative -> fromSelfRelative gives the descriptor back, as long as
// each ACL fits the 16-bit size field of the binary form.
inline void checkBinaryRoundTrip(const SecurityDescriptor& sd) {
    const std::vector<uint8_t> bytes = sd.toSelfRelative();
    SecurityDescriptor back;
    const uint32_t rc = SecurityDescriptor::fromSelfRelative(bytes.data(), bytes.size(), back);
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(back == sd);
}

// The tokens the checks run with: SYSTEM, an ordinary user with groups,
// nobody, and the descriptor's owner when it stands for a uid.
inline std::vector<Token> tokensFor(const SecurityDescriptor& sd) {
    std::vector<Token> tokens;
    tokens.emplace_back(Identity{0, 0, {}, 0});
    tokens.emplace_back(Identity{1000, 1000, {4, 27, 100}, 0});
    tokens.emplace_back(Identity{65534, 65534, {}, 0});
    if (sd.owner) {
        if (const auto uid = uidFromSid(*sd.owner); uid && *uid != 0 && *uid != 1000 && *uid != 65534) {
            tokens.emplace_back(Identity{*uid, *uid, {}, 0});
        }
    }
    return tokens;
}

// AccessCheck on what parsed: a refusal grants nothing, a grant gives exactly
// the mapped wanted rights, what MAXIMUM_ALLOWED grants is granted when asked
// for by name, and a part of a granted request is granted too.
inline void checkAccess(const SecurityDescriptor& sd) {
    std::vector<uint32_t> desired = {0,
                                     GENERIC_READ,
                                     GENERIC_WRITE,
                                     GENERIC_EXECUTE,
                                     GENERIC_ALL,
                                     READ_CONTROL | WRITE_DAC,
                                     WRITE_OWNER | DELETE_RIGHT,
                                     ACCESS_SYSTEM_SECURITY | GENERIC_READ,
                                     MAXIMUM_ALLOWED,
                                     MAXIMUM_ALLOWED | ACCESS_SYSTEM_SECURITY};
    for (const auto* acl : {&sd.dacl, &sd.sacl}) {
        if (!*acl) continue;
        for (size_t i = 0; i < (*acl)->size() && i < 8; ++i) desired.push_back((**acl)[i].mask);
    }
    for (const GenericMapping& mapping : {fileGenericMapping(), keyGenericMapping()}) {
        for (const Token& token : tokensFor(sd)) {
            for (const uint32_t want : desired) {
                uint32_t granted = 0xDEADBEEF;
                const uint32_t rc = accessCheck(sd, token, want, mapping, &granted);
                fuzzContext() = sd.toSddl() + " uid " + std::to_string(token.uid()) + " desired " +
                                 std::to_string(want) + " granted " + std::to_string(granted) + " mapping all " +
                                 std::to_string(mapping.all);
                FUZZ_CHECK(rc == 0 || rc == 5);
                if (rc != 0) {
                    FUZZ_CHECK(granted == 0);
                    continue;
                }
                if (want & MAXIMUM_ALLOWED) {
                    FUZZ_CHECK(granted != 0);
                    uint32_t again = 0;
                    FUZZ_CHECK(accessCheck(sd, token, granted, mapping, &again) == 0);
                    FUZZ_CHECK(again == granted);
                    continue;
                }
                const uint32_t wanted = mapGenericMask(want, mapping);
                FUZZ_CHECK(granted == wanted);
                for (const uint32_t part : {wanted & 0x0000FFFFu, wanted & 0xFFFF0000u, wanted & (wanted - 1)}) {
                    uint32_t partGranted = 0;
                    FUZZ_CHECK(accessCheck(sd, token, part, mapping, &partGranted) == 0);
                    FUZZ_CHECK(partGranted == part);
                }
            }
        }
    }
}

}  // namespace fuzzsec
