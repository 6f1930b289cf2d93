#pragma once
// Security identifiers: the "S-1-5-18" kind of names that accounts, groups and
// access rules use. Text form, the binary form (revision, count, 48-bit
// authority big-endian, sub-authorities little-endian) and the well-known SIDs.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WinError.h"

namespace platform::security {

// Windows result codes of this facility.
using win::ERROR_INVALID_ACL;
using win::ERROR_INVALID_SECURITY_DESCR;
using win::ERROR_INVALID_SID;
using win::ERROR_NO_SUCH_USER;
using win::ERROR_NO_TOKEN;
using win::ERROR_PRIVILEGE_NOT_HELD;

class Sid {
public:
    static constexpr size_t kMaxSubAuthorities = 15;

    Sid() = default;
    Sid(uint64_t authority, std::vector<uint32_t> subAuthorities);

    // "S-1-<authority>-<sub>-..." (authority decimal, or 0x-hex as Windows
    // writes authorities of 2^32 and above). nullopt for anything else.
    static std::optional<Sid> parse(std::string_view text);
    static std::optional<Sid> parse(std::u16string_view text);
    // Binary form at `data`; `used` receives its length.
    static std::optional<Sid> fromBinary(const uint8_t* data, size_t size, size_t* used = nullptr);

    // False for a default-constructed Sid only.
    bool valid() const { return valid_; }
    uint64_t authority() const { return authority_; }
    const std::vector<uint32_t>& subAuthorities() const { return subAuthorities_; }
    // The last sub-authority (the relative id of an account), 0 when none.
    uint32_t rid() const { return subAuthorities_.empty() ? 0 : subAuthorities_.back(); }
    // This SID with one more sub-authority.
    Sid withRid(uint32_t rid) const;
    // True when `other` is this SID plus exactly one sub-authority.
    bool isDomainOf(const Sid& other) const;

    std::string toString() const;
    std::u16string toU16String() const;
    size_t binarySize() const { return 8 + 4 * subAuthorities_.size(); }
    void appendBinary(std::vector<uint8_t>& out) const;
    std::vector<uint8_t> toBinary() const;

    friend bool operator==(const Sid&, const Sid&) = default;
    friend auto operator<=>(const Sid&, const Sid&) = default;

private:
    uint64_t authority_ = 0;
    std::vector<uint32_t> subAuthorities_;
    bool valid_ = false;
};

// Well-known SIDs.
namespace wellknown {
Sid everyone();              // S-1-1-0      WD
Sid creatorOwner();          // S-1-3-0      CO
Sid creatorGroup();          // S-1-3-1      CG
Sid ownerRights();           // S-1-3-4      OW
Sid network();               // S-1-5-2      NU
Sid interactive();           // S-1-5-4      IU
Sid service();               // S-1-5-6      SU
Sid anonymous();             // S-1-5-7      AN
Sid principalSelf();         // S-1-5-10     PS
Sid authenticatedUsers();    // S-1-5-11     AU
Sid restricted();            // S-1-5-12     RC
Sid localSystem();           // S-1-5-18     SY
Sid localService();          // S-1-5-19     LS
Sid networkService();        // S-1-5-20     NS
Sid administrators();        // S-1-5-32-544 BA
Sid users();                 // S-1-5-32-545 BU
Sid guests();                // S-1-5-32-546 BG
Sid powerUsers();            // S-1-5-32-547 PU
Sid printOperators();        // S-1-5-32-550 PO
Sid remoteDesktopUsers();    // S-1-5-32-555 RD
// Unix accounts without a place in the machine domain: S-1-22-1-<uid> and
// S-1-22-2-<gid>.
constexpr uint64_t kUnixAuthority = 22;
}  // namespace wellknown

// SDDL two-letter aliases ("SY", "BA", "WD", ...). The machine-relative ones
// (LA, LG, DA, DU, DG) use `machine` as their domain. nullopt when unknown.
std::optional<Sid> sidFromAlias(std::string_view alias, const Sid& machine);
// The alias of a SID, or an empty text.
std::string aliasOfSid(const Sid& sid, const Sid& machine);

}  // namespace platform::security
