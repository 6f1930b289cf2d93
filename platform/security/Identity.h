#pragma once
// Who a process or thread acts as: Unix credentials, the SIDs they stand for,
// account and domain names, and per-thread impersonation.
//
// Mapping between Unix ids and SIDs:
//  - uid 0 is LocalSystem, "S-1-5-18" ("NT AUTHORITY\SYSTEM").
//  - any other uid is an account of the machine domain: machineSid() plus the
//    relative id uid + 1000 (uids above 0xFFFFFFFF - 1000 use S-1-22-1-<uid>).
//  - a gid is S-1-22-2-<gid> (a Unix group; its name comes from getgrgid_r).
//  - machineSid() is "S-1-5-21-a-b-c": a, b and c are the first 12 bytes of the
//    machine's id (the registry value HKLM "SOFTWARE\Microsoft\Cryptography"
//    "MachineGuid" when set, else /etc/machine-id), read as three
//    little-endian u32. It does not change while the machine id stays.
// A token (the groups a peer counts as member of):
//  - uid 0: SYSTEM, Administrators, Everyone, Authenticated Users.
//  - uid 65534 (nobody): Anonymous Logon and Guests only.
//  - a uid without an account (Identity::noAccount): its own SID, Everyone,
//    Anonymous Logon and its groups; it is not an authenticated user.
//  - any other uid: its own SID, Everyone, Authenticated Users, Users,
//    Interactive, and one S-1-22-2-<gid> per group it belongs to; and
//    Administrators when it belongs to the administrators' group: the Unix
//    group named by HKLM "SOFTWARE\Quorvel\Platform" "AdministratorsGroup"
//    (REG_SZ; none when unset or empty, then only root administers).
// Names: the domain of a local account is the configured domain (HKLM
// "SOFTWARE\Quorvel\Platform" "Domain"), or the computer name when it is empty
// (a workgroup): platform::system::computerName().
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security/Sid.h"

namespace platform::security {

// Unix credentials of a process or a connected peer.
struct Identity {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;  // supplementary groups (the primary gid may be among them)
    int32_t pid = 0;               // 0 when not known
    // The uid has no account on this machine: set by processIdentity,
    // identityForUid and the pipe layer for the peers they meet.
    bool noAccount = false;
};

// The credentials of this process (effective ids).
Identity processIdentity();
// The credentials of a local account: its passwd entry's gid and getgrouplist.
// An uid without an account gets gid = uid and no groups.
Identity identityForUid(uint32_t uid);

// The identity the calling thread acts as: the innermost impersonation, or
// the process's own.
Identity currentIdentity();
bool isImpersonating();

// Impersonation for the life of the object (ImpersonateLoggedOnUser ...
// RevertToSelf): the calling thread acts as `who` for currentIdentity(), the
// token and account helpers and the registry's HKEY_CURRENT_USER. Scopes nest;
// each restores what was before it. Must end on the thread that made it.
class ImpersonationScope {
public:
    explicit ImpersonationScope(const Identity& who);
    ~ImpersonationScope();
    ImpersonationScope(const ImpersonationScope&) = delete;
    ImpersonationScope& operator=(const ImpersonationScope&) = delete;

    // Ends the impersonation early (idempotent).
    void revert();

private:
    std::optional<Identity> previous_;
    bool active_ = true;
};

// Privileges are root's: true when the identity is uid 0.
bool isPrivileged(const Identity& who);
// Root, or a member of the administrators' group (see the top of this file).
bool isAdministrator(const Identity& who);
// True when the uid names an account of this machine.
bool hasAccount(uint32_t uid);
// The calling thread's identity is privileged.
bool hasPrivileges();

// SIDs of accounts and groups.
Sid machineSid();
Sid sidForUid(uint32_t uid);
Sid sidForGid(uint32_t gid);
std::optional<uint32_t> uidFromSid(const Sid& sid);
std::optional<uint32_t> gidFromSid(const Sid& sid);

// The SIDs an identity counts as (see the top of this file).
class Token {
public:
    Token() = default;
    explicit Token(const Identity& who);

    const Sid& user() const { return user_; }
    const std::vector<Sid>& groups() const { return groups_; }
    uint32_t uid() const { return uid_; }
    bool privileged() const { return uid_ == 0; }
    // The user SID or one of the groups.
    bool contains(const Sid& sid) const;

private:
    Sid user_;
    std::vector<Sid> groups_;  // sorted
    uint32_t uid_ = 0;
};

// SID_NAME_USE values.
enum class SidType : uint32_t {
    User = 1,
    Group = 2,
    Domain = 3,
    Alias = 4,
    WellKnownGroup = 5,
    Unknown = 8,
};

struct Account {
    std::u16string name;
    std::u16string domain;
    SidType type = SidType::Unknown;
};

// LookupAccountSid: ERROR_SUCCESS, or ERROR_NONE_MAPPED (1332) for a SID that
// names no account.
[[nodiscard]] uint32_t lookupAccountSid(const Sid& sid, Account& out);
// LookupAccountName: "name", "DOMAIN\name" or "name@domain"; well-known names
// ("Everyone", "SYSTEM", "Administrators" ...), local users and Unix groups.
// ERROR_NONE_MAPPED (1332) when nothing matches.
[[nodiscard]] uint32_t lookupAccountName(std::u16string_view name, Sid& sid, Account* account = nullptr);

// The user and domain of the calling thread's identity (GetTokenInformation +
// LookupAccountSid). False when the uid has no account name.
[[nodiscard]] bool getTokenUserAndDomain(std::u16string& user, std::u16string& domain);
// The user logged on where the caller runs: the impersonated user, else the
// login uid of the process (/proc/self/loginuid, kept across su/sudo), else
// the effective user. Both empty and false when it has no account name.
[[nodiscard]] bool getLoggedOnUser(std::u16string& user, std::u16string& domain);
uint32_t loggedOnUid();

// The configured domain; empty in a workgroup.
std::u16string primaryDomain();
// The domain written for local accounts: primaryDomain(), or the computer
// name (platform::system::computerName()).
std::u16string accountDomain();

}  // namespace platform::security
