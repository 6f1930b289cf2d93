#pragma once
// Security descriptors: owner, group, DACL and SACL; their SDDL text, their
// self-relative binary form, inheritance to child objects, and the access
// check of a token against a DACL as Windows evaluates it (in order, the
// first ACE that denies a still-wanted right ends the check).
//
// SDDL accepted: "O:" owner, "G:" group, "D:" DACL and "S:" SACL in any order;
// DACL/SACL flags P, AI, AR and NO_ACCESS_CONTROL; ACEs
// "(type;flags;rights;;;sid)" with types A, D (DACL) and AU, AL, ML (SACL);
// flags OI CI NP IO ID SA FA; rights as 0x-hex or decimal numbers or as
// two-letter codes (GA GR GW GX RC SD WD WO CC DC LC SW RP WP DT LO CR FA FR
// FW FX KA KR KW KX NR NW NX); SIDs as two-letter aliases or "S-1-..." text.
// Blanks between the parts are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security/Identity.h"
#include "platform/security/Sid.h"

namespace platform::security {

// Standard and generic access rights.
constexpr uint32_t DELETE_RIGHT = 0x00010000;
constexpr uint32_t READ_CONTROL = 0x00020000;
constexpr uint32_t WRITE_DAC = 0x00040000;
constexpr uint32_t WRITE_OWNER = 0x00080000;
constexpr uint32_t SYNCHRONIZE = 0x00100000;
constexpr uint32_t STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr uint32_t ACCESS_SYSTEM_SECURITY = 0x01000000;
using win::GENERIC_ALL;
using win::GENERIC_EXECUTE;
using win::GENERIC_READ;
using win::GENERIC_WRITE;
using win::MAXIMUM_ALLOWED;

constexpr uint32_t FILE_ALL_ACCESS = 0x001F01FF;
constexpr uint32_t FILE_GENERIC_READ = 0x00120089;
constexpr uint32_t FILE_GENERIC_WRITE = 0x00120116;
constexpr uint32_t FILE_GENERIC_EXECUTE = 0x001200A0;
constexpr uint32_t KEY_ALL_ACCESS_RIGHTS = 0x000F003F;
constexpr uint32_t KEY_READ_RIGHTS = 0x00020019;
constexpr uint32_t KEY_WRITE_RIGHTS = 0x00020006;
constexpr uint32_t KEY_EXECUTE_RIGHTS = 0x00020019;

// How the four generic rights map onto an object's specific rights.
struct GenericMapping {
    uint32_t read = 0;
    uint32_t write = 0;
    uint32_t execute = 0;
    uint32_t all = 0;
};
GenericMapping fileGenericMapping();  // files and pipes
GenericMapping keyGenericMapping();   // registry keys
// Replaces the generic bits of `mask` by what they map to.
uint32_t mapGenericMask(uint32_t mask, const GenericMapping& mapping);

enum class AceType : uint8_t {
    AccessAllowed = 0,
    AccessDenied = 1,
    SystemAudit = 2,
    SystemAlarm = 3,
    MandatoryLabel = 0x11,
};

// ACE flags.
constexpr uint8_t OBJECT_INHERIT_ACE = 0x01;
constexpr uint8_t CONTAINER_INHERIT_ACE = 0x02;
constexpr uint8_t NO_PROPAGATE_INHERIT_ACE = 0x04;
constexpr uint8_t INHERIT_ONLY_ACE = 0x08;
constexpr uint8_t INHERITED_ACE = 0x10;
constexpr uint8_t SUCCESSFUL_ACCESS_ACE_FLAG = 0x40;
constexpr uint8_t FAILED_ACCESS_ACE_FLAG = 0x80;

// Security descriptor control bits.
constexpr uint16_t SE_OWNER_DEFAULTED = 0x0001;
constexpr uint16_t SE_GROUP_DEFAULTED = 0x0002;
constexpr uint16_t SE_DACL_PRESENT = 0x0004;
constexpr uint16_t SE_SACL_PRESENT = 0x0010;
constexpr uint16_t SE_DACL_AUTO_INHERIT_REQ = 0x0100;
constexpr uint16_t SE_SACL_AUTO_INHERIT_REQ = 0x0200;
constexpr uint16_t SE_DACL_AUTO_INHERITED = 0x0400;
constexpr uint16_t SE_SACL_AUTO_INHERITED = 0x0800;
constexpr uint16_t SE_DACL_PROTECTED = 0x1000;
constexpr uint16_t SE_SACL_PROTECTED = 0x2000;
constexpr uint16_t SE_SELF_RELATIVE = 0x8000;

struct Ace {
    AceType type = AceType::AccessAllowed;
    uint8_t flags = 0;
    uint32_t mask = 0;
    Sid sid;
    friend bool operator==(const Ace&, const Ace&) = default;
};

struct SecurityDescriptor {
    std::optional<Sid> owner;
    std::optional<Sid> group;
    uint16_t control = 0;  // SE_* bits
    // The DACL: nullopt with SE_DACL_PRESENT is a null DACL (no access
    // control); without SE_DACL_PRESENT there is no DACL. Both grant everything.
    std::optional<std::vector<Ace>> dacl;
    std::optional<std::vector<Ace>> sacl;

    bool hasDacl() const { return (control & SE_DACL_PRESENT) && dacl.has_value(); }
    friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;

    // Parses SDDL (see the top of this file). ERROR_SUCCESS; ERROR_INVALID_PARAMETER
    // (87) for bad syntax or an ACL whose binary form passes 65535 bytes, ERROR_INVALID_SID (1337) for a malformed
    // "S-1-..." SID, ERROR_NONE_MAPPED (1332) for an unknown alias. `error` names the place.
    [[nodiscard]] static uint32_t fromSddl(std::string_view sddl, SecurityDescriptor& out,
                                           std::string* error = nullptr);
    [[nodiscard]] static uint32_t fromSddl(std::u16string_view sddl, SecurityDescriptor& out,
                                           std::string* error = nullptr);
    std::string toSddl() const;

    // Self-relative binary form (SECURITY_DESCRIPTOR_RELATIVE with its ACLs
    // and SIDs), as stored for printers.
    std::vector<uint8_t> toSelfRelative() const;
    // ERROR_SUCCESS, or ERROR_INVALID_SECURITY_DESCR (1338) / ERROR_INVALID_ACL
    // (1336) / ERROR_INVALID_SID (1337) for a damaged block.
    [[nodiscard]] static uint32_t fromSelfRelative(const uint8_t* data, size_t size, SecurityDescriptor& out);

    // True when an ACE names a Unix group (S-1-22-2-...): only then does an
    // access check need the peer's supplementary groups.
    bool namesUnixGroups() const;
};

// The descriptor of a new child object: the parent's inheritable ACEs (OI for
// objects, CI for containers), CREATOR OWNER/GROUP replaced by the child's
// owner/group, marked INHERITED_ACE; NP stops propagation below the child.
SecurityDescriptor inheritedDescriptor(const SecurityDescriptor& parent, const Sid& owner,
                                       const std::optional<Sid>& group, bool isContainer);

// AccessCheck. `desired` may hold generic bits and MAXIMUM_ALLOWED. Returns
// ERROR_SUCCESS with the granted rights (mapped) in *granted, or
// ERROR_ACCESS_DENIED (5). The owner is granted READ_CONTROL and WRITE_DAC
// unless an OWNER RIGHTS ACE applies; ACCESS_SYSTEM_SECURITY needs privileges.
// CREATOR OWNER/GROUP and inherit-only ACEs do not take part.
[[nodiscard]] uint32_t accessCheck(const SecurityDescriptor& sd, const Token& token, uint32_t desired,
                                   const GenericMapping& mapping, uint32_t* granted = nullptr);

}  // namespace platform::security
