/*
 * Maps Unix users and groups to Windows-style SIDs and account names, and back, and tracks which
 * user the current thread acts as. An Identity comes from the process, from the passwd database,
 * or from a thread-local override set by ImpersonationScope; Token turns it into a user SID plus a
 * sorted group list for membership checks. Account SIDs hang off a machine SID derived from a
 * machine id and cached per platform root. The two lookup functions check the well-known table
 * before the passwd and group databases, so built-in names and SIDs win over local accounts.
 */
#include "platform/security/Identity.h"

#include <algorithm>
#include <fstream>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

#include "platform/WinError.h"
#include "platform/bytes/ByteCursor.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/system/System.h"
#include "platform/text/Text.h"

namespace platform::security {
namespace {

using platform::win::ERROR_NONE_MAPPED;
using platform::win::ERROR_SUCCESS;

// Keeps account RIDs clear of the low range: uid 1000 becomes RID 2000. sidForUid and uidFromSid
// must apply the same offset, and changing it would alter the SIDs of existing accounts.
constexpr uint32_t kRidOffset = 1000;
constexpr uint32_t kNobody = 65534;
// The value /proc/self/loginuid holds when no login uid was recorded; it is -1 as an unsigned
// 32-bit number.
constexpr uint32_t kUnsetLoginUid = 0xFFFFFFFFu;

// Empty means the thread acts as the process itself. Being per thread, an override is not seen by
// other threads, including ones started while it is in force.
thread_local std::optional<Identity> tImpersonated;

// Yields nullopt when the key or value cannot be read or the type is not a string. REG_EXPAND_SZ
// text is returned without expanding variables here.
std::optional<std::u16string> readMachineString(std::u16string_view key, std::u16string_view name) {
    registry::Key k;
    if (registry::openKey(registry::HKEY_LOCAL_MACHINE, key, registry::KEY_READ | registry::KEY_WOW64_64KEY, k) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (k.getValue(name, &type, data) != ERROR_SUCCESS) return std::nullopt;
    if (type != registry::REG_SZ && type != registry::REG_EXPAND_SZ) return std::nullopt;
    return platform::bytes::ByteReader(data).unitsToNul();
}

// The hex digits of a machine id or GUID text, as bytes.
std::vector<uint8_t> hexBytes(std::string_view text) {
    std::vector<uint8_t> out;
    // Holds the pending high digit, or -1 when none is waiting. Other characters are skipped
    // without resetting it, so "1-2f" gives the single byte 0x12 and the unpaired f is dropped. A
    // dashed GUID with 32 digits gives 16 bytes.
    int nibble = -1;
    for (const char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(uint8_t(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

// A file that cannot be opened yields an empty string, which callers treat like an empty file.
std::string firstLineOf(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Tries the registry GUID, then the two machine-id files, then the host name, and stops at the
// first source with at least 12 bytes, since the SID takes three 32-bit words from it. The result
// has the form S-1-5-21-a-b-c, to which sidForUid appends a RID.
Sid computeMachineSid() {
    std::vector<uint8_t> id;
    if (auto guid = readMachineString(u"SOFTWARE\\Microsoft\\Cryptography", u"MachineGuid")) {
        id = hexBytes(text::toUtf8(*guid, text::substitute));
    }
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        if (id.size() >= 12) break;
        id = hexBytes(firstLineOf(file));
    }
    if (id.size() < 12) {
        // No machine id at all: derive one from the host name (FNV-1a).
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        uint64_t h = 0xcbf29ce484222325ull;
        id.clear();
        // The hash state carries over from the first round to the second, so the two 64-bit values
        // differ for a non-empty name. Together they give 16 bytes, enough for the 12 read below.
        for (int round = 0; round < 2; ++round) {
            for (const char* p = host; *p; ++p) h = (h ^ uint8_t(*p)) * 0x100000001b3ull;
            platform::bytes::ByteWriter(id).u64(h);
        }
    }
    std::vector<uint32_t> sub{21};
    platform::bytes::ByteReader idWords(id);
    for (int i = 0; i < 3; ++i) sub.push_back(idWords.u32());
    return Sid(5, std::move(sub));
}

// A reentrant passwd/group lookup with a buffer that grows as needed.
template <typename Entry, typename Call>
bool nssLookup(Entry& entry, Call call) {
    std::vector<char> buf(4096);
    thread_local std::vector<char> keep;  // the entry's strings live here
    Entry* result = nullptr;
    while (true) {
        const int rc = call(&entry, buf.data(), buf.size(), &result);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // The entry's char pointers point into buf. Swapping vectors moves the heap block without
        // relocating it, so the pointers outlive this call, but only until the next lookup of the
        // same kind on this thread. Callers therefore copy the strings at once.
        keep.swap(buf);
        return rc == 0 && result;
    }
}

// Writes gid only when the user exists; on failure the caller's value is left alone.
std::optional<std::string> userName(uint32_t uid, uint32_t* gid = nullptr) {
    passwd pw{};
    if (!nssLookup(pw, [uid](passwd* e, char* b, size_t n, passwd** r) { return ::getpwuid_r(uid, e, b, n, r); })) {
        return std::nullopt;
    }
    if (gid) *gid = pw.pw_gid;
    return std::string(pw.pw_name);
}

std::optional<std::pair<uint32_t, uint32_t>> userByName(const std::string& name) {
    passwd pw{};
    if (!nssLookup(pw,
                   [&](passwd* e, char* b, size_t n, passwd** r) { return ::getpwnam_r(name.c_str(), e, b, n, r); })) {
        return std::nullopt;
    }
    return std::pair{uint32_t(pw.pw_uid), uint32_t(pw.pw_gid)};
}

std::optional<std::string> groupName(uint32_t gid) {
    group gr{};
    if (!nssLookup(gr, [gid](group* e, char* b, size_t n, group** r) { return ::getgrgid_r(gid, e, b, n, r); })) {
        return std::nullopt;
    }
    return std::string(gr.gr_name);
}

std::optional<uint32_t> groupByName(const std::string& name) {
    group gr{};
    if (!nssLookup(gr,
                   [&](group* e, char* b, size_t n, group** r) { return ::getgrnam_r(name.c_str(), e, b, n, r); })) {
        return std::nullopt;
    }
    return uint32_t(gr.gr_gid);
}

// Holds a function rather than a Sid, so the table needs no Sid objects built at startup; each
// comparison calls it.
struct WellKnownName {
    Sid (*sid)();
    const char16_t* name;
    const char16_t* domain;
    SidType type;
};

const WellKnownName kWellKnownNames[] = {
    {wellknown::everyone, u"Everyone", u"", SidType::WellKnownGroup},
    {wellknown::creatorOwner, u"CREATOR OWNER", u"", SidType::WellKnownGroup},
    {wellknown::creatorGroup, u"CREATOR GROUP", u"", SidType::WellKnownGroup},
    {wellknown::ownerRights, u"OWNER RIGHTS", u"", SidType::WellKnownGroup},
    {wellknown::network, u"NETWORK", u"NT AUTHORITY", SidType::WellKnownGroup},
    {wellknown::interactive, u"INTERACTIVE", u"NT AUTHORITY", SidType::WellKnownGroup},
    {wellknown::service, u"SERVICE", u"NT AUTHORITY", SidType::WellKnownGroup},
    {wellknown::anonymous, u"ANONYMOUS LOGON", u"NT AUTHORITY", SidType::WellKnownGroup},
    {wellknown::principalSelf, u"SELF", u"NT AUTHORITY", SidType::WellKnownGroup},
    {wellknown::authenticatedUsers, u"Authenticated Users", u"NT AUTHORITY", SidType::WellKnownGroup},
    {wellknown::restricted, u"RESTRICTED", u"NT AUTHORITY", SidType::WellKnownGroup},
    {wellknown::localSystem, u"SYSTEM", u"NT AUTHORITY", SidType::WellKnownGroup},
    {wellknown::localService, u"LOCAL SERVICE", u"NT AUTHORITY", SidType::WellKnownGroup},
    {wellknown::networkService, u"NETWORK SERVICE", u"NT AUTHORITY", SidType::WellKnownGroup},
    {wellknown::administrators, u"Administrators", u"BUILTIN", SidType::Alias},
    {wellknown::users, u"Users", u"BUILTIN", SidType::Alias},
    {wellknown::guests, u"Guests", u"BUILTIN", SidType::Alias},
    {wellknown::powerUsers, u"Power Users", u"BUILTIN", SidType::Alias},
    {wellknown::printOperators, u"Print Operators", u"BUILTIN", SidType::Alias},
    {wellknown::remoteDesktopUsers, u"Remote Desktop Users", u"BUILTIN", SidType::Alias},
};

constexpr char16_t kUnixUserDomain[] = u"Unix User";
constexpr char16_t kUnixGroupDomain[] = u"Unix Group";

// The first sub-authority tells users (1) from groups (2), so uid 100 and gid 100 get different
// SIDs. uidFromSid and gidFromSid rely on these markers.
Sid unixUserSid(uint32_t uid) { return Sid(wellknown::kUnixAuthority, {1, uid}); }

// The gid of the administrators' group, when one is configured and exists.
std::optional<uint32_t> administratorsGid() {
    const std::optional<std::u16string> name =
        readMachineString(u"SOFTWARE\\Quorvel\\Platform", u"AdministratorsGroup");
    if (!name || name->empty()) return std::nullopt;
    return groupByName(text::toUtf8(*name, text::substitute));
}

}  // namespace

bool hasAccount(uint32_t uid) { return userName(uid).has_value(); }

// Uses the effective ids, so a set-uid process is seen as the user it runs as. The values are read
// afresh on each call.
Identity processIdentity() {
    Identity id;
    id.uid = ::geteuid();
    id.noAccount = !hasAccount(id.uid);
    id.gid = ::getegid();
    id.pid = ::getpid();
    // A size of zero only asks for the number of groups; the second call fills the list, and just
    // the entries it reports are copied.
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
        std::vector<gid_t> g(static_cast<size_t>(n));
        const int got = ::getgroups(n, g.data());
        if (got > 0) id.groups.assign(g.begin(), g.begin() + got);
    }
    return id;
}

Identity identityForUid(uint32_t uid) {
    Identity id;
    id.uid = uid;
    // Stand-by value for a uid without a passwd entry; replaced by the real primary gid when the
    // user is found.
    id.gid = uid;
    uint32_t gid = 0;
    if (const auto name = userName(uid, &gid)) {
        id.gid = gid;
        int count = 32;
        std::vector<gid_t> groups(static_cast<size_t>(count));
        // A negative result means the array was too small, and glibc then stores the needed number
        // in count. With 50 groups the first try sets count to 50, the array grows to 66, and the
        // retry returns 50. The 65536 limit ends the loop for huge lists.
        while (::getgrouplist(name->c_str(), gid, groups.data(), &count) < 0 && count < 65536) {
            groups.resize(size_t(count) + 16);
            count = int(groups.size());
        }
        // If the loop gave up, count can exceed the array size; groups then stays empty instead of
        // being read past its end.
        if (count > 0 && size_t(count) <= groups.size()) id.groups.assign(groups.begin(), groups.begin() + count);
    } else {
        id.noAccount = true;
    }
    return id;
}

Identity currentIdentity() { return tImpersonated ? *tImpersonated : processIdentity(); }

bool isImpersonating() { return tImpersonated.has_value(); }

// Saves the override already in force, so scopes can nest. The registry's thread user is changed
// along with it and both must stay in step. Scopes must end on the thread that created them, in
// reverse order, because revert writes the calling thread's state.
ImpersonationScope::ImpersonationScope(const Identity& who) : previous_(tImpersonated) {
    tImpersonated = who;
    registry::setThreadUser(who.uid);
}

ImpersonationScope::~ImpersonationScope() { revert(); }

void ImpersonationScope::revert() {
    // Lets a caller revert early: the destructor's later call then does nothing and cannot
    // overwrite an override set in between.
    if (!active_) return;
    active_ = false;
    tImpersonated = previous_;
    registry::setThreadUser(previous_ ? std::optional<uint32_t>(previous_->uid) : std::nullopt);
}

bool isPrivileged(const Identity& who) { return who.uid == 0; }

// Unlike isPrivileged, which tests for uid 0 alone, this also accepts members of the configured
// administrators' group, at the cost of building a Token per call.
bool isAdministrator(const Identity& who) { return Token(who).contains(wellknown::administrators()); }

bool hasPrivileges() { return isPrivileged(currentIdentity()); }

Sid machineSid() {
    static std::mutex mutex;
    static std::string cachedRoot;
    static Sid cached;
    const std::string root = platform::paths::root().string();
    std::lock_guard lock(mutex);
    // The registry contents depend on the platform root, so a changed root forces a new SID. The
    // mutex is held during the computation and is not recursive, so nothing computeMachineSid
    // calls may come back here.
    if (!cached.valid() || cachedRoot != root) {
        cached = computeMachineSid();
        cachedRoot = root;
    }
    return cached;
}

Sid sidForUid(uint32_t uid) {
    if (uid == 0) return wellknown::localSystem();
    // Above 4294966295 adding the offset would wrap around and collide with small RIDs, so such
    // uids use the Unix form instead.
    if (uid > 0xFFFFFFFFu - kRidOffset) return unixUserSid(uid);
    return machineSid().withRid(uid + kRidOffset);
}

Sid sidForGid(uint32_t gid) { return Sid(wellknown::kUnixAuthority, {2, gid}); }

std::optional<uint32_t> uidFromSid(const Sid& sid) {
    if (sid == wellknown::localSystem()) return 0u;
    if (sid.authority() == wellknown::kUnixAuthority && sid.subAuthorities().size() == 2 &&
        sid.subAuthorities()[0] == 1) {
        return sid.subAuthorities()[1];
    }
    // RID 1000 would mean uid 0, which is represented by SYSTEM, so the range starts at 1001. RID
    // 2000 under the machine SID gives back uid 1000.
    if (sid.rid() >= kRidOffset + 1 && machineSid().isDomainOf(sid)) return sid.rid() - kRidOffset;
    return std::nullopt;
}

std::optional<uint32_t> gidFromSid(const Sid& sid) {
    if (sid.authority() == wellknown::kUnixAuthority && sid.subAuthorities().size() == 2 &&
        sid.subAuthorities()[0] == 2) {
        return sid.subAuthorities()[1];
    }
    return std::nullopt;
}

// Picks base groups by kind of user: root, nobody, a uid without an account, or an ordinary
// account. Only the last consults the configured administrators' group, by primary or
// supplementary gid. Nobody gets no Unix group SIDs at all.
Token::Token(const Identity& who) : user_(sidForUid(who.uid)), uid_(who.uid) {
    if (who.uid == 0) {
        groups_ = {wellknown::administrators(), wellknown::everyone(), wellknown::authenticatedUsers()};
    } else if (who.uid == kNobody) {
        groups_ = {wellknown::anonymous(), wellknown::guests()};
    } else if (who.noAccount) {
        groups_ = {wellknown::everyone(), wellknown::anonymous()};
    } else {
        groups_ = {wellknown::everyone(), wellknown::authenticatedUsers(), wellknown::users(),
                   wellknown::interactive()};
        if (const std::optional<uint32_t> admins = administratorsGid()) {
            if (who.gid == *admins || std::find(who.groups.begin(), who.groups.end(), *admins) != who.groups.end())
                groups_.push_back(wellknown::administrators());
        }
    }
    if (who.uid != kNobody) {
        groups_.push_back(sidForGid(who.gid));
        for (const uint32_t g : who.groups) groups_.push_back(sidForGid(g));
    }
    // contains does a binary search, so the list must stay sorted. Duplicates are common because
    // the primary gid often appears among the supplementary groups too.
    std::sort(groups_.begin(), groups_.end());
    groups_.erase(std::unique(groups_.begin(), groups_.end()), groups_.end());
}

bool Token::contains(const Sid& sid) const {
    return sid == user_ || std::binary_search(groups_.begin(), groups_.end(), sid);
}

// Leaves out untouched unless it returns ERROR_SUCCESS. Since the well-known table comes first,
// the SID for uid 0 resolves to SYSTEM rather than to its passwd name.
uint32_t lookupAccountSid(const Sid& sid, Account& out) {
    for (const auto& w : kWellKnownNames) {
        if (w.sid() == sid) {
            out = {w.name, w.domain, w.type};
            return ERROR_SUCCESS;
        }
    }
    const Sid machine = machineSid();
    if (sid == machine) {
        const std::u16string name = system::computerName();
        out = {name, name, SidType::Domain};
        return ERROR_SUCCESS;
    }
    if (const auto gid = gidFromSid(sid)) {
        const auto name = groupName(*gid);
        if (!name) return ERROR_NONE_MAPPED;
        out = {text::toUtf16(*name, text::substitute), kUnixGroupDomain, SidType::Alias};
        return ERROR_SUCCESS;
    }
    if (const auto uid = uidFromSid(sid)) {
        const auto name = userName(*uid);
        if (!name) return ERROR_NONE_MAPPED;
        const bool unixOnly = sid.authority() == wellknown::kUnixAuthority;
        out = {text::toUtf16(*name, text::substitute), unixOnly ? std::u16string(kUnixUserDomain) : accountDomain(),
               SidType::User};
        return ERROR_SUCCESS;
    }
    return ERROR_NONE_MAPPED;
}

uint32_t lookupAccountName(std::u16string_view full, Sid& sid, Account* account) {
    std::u16string_view domain, name = full;
    if (const size_t bs = full.find(u'\\'); bs != std::u16string_view::npos) {
        domain = full.substr(0, bs);
        name = full.substr(bs + 1);
    } else if (const size_t at = full.find(u'@'); at != std::u16string_view::npos) {
        name = full.substr(0, at);
        domain = full.substr(at + 1);
    }
    if (name.empty()) return ERROR_NONE_MAPPED;
    // A bare name matches in any domain. A table entry with an empty domain, such as Everyone,
    // matches only when none was given.
    const auto domainIs = [&](std::u16string_view d) { return domain.empty() || text::equalsIgnoreCase(domain, d); };

    for (const auto& w : kWellKnownNames) {
        if (text::equalsIgnoreCase(name, w.name) && domainIs(w.domain)) {
            sid = w.sid();
            if (account) *account = {w.name, w.domain, w.type};
            return ERROR_SUCCESS;
        }
    }
    const bool localDomain = domain.empty() || text::equalsIgnoreCase(domain, system::computerName()) ||
                             text::equalsIgnoreCase(domain, accountDomain()) ||
                             text::equalsIgnoreCase(domain, u".");
    const std::string narrow = text::toUtf8(name, text::substitute);
    std::string lower = narrow;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    if (localDomain || text::equalsIgnoreCase(domain, kUnixUserDomain)) {
        // Unix names are case-sensitive, so the spelling as given is tried before its ASCII
        // lower-case form: "Alice" finds alice only if no Alice exists.
        for (const std::string& candidate : {narrow, lower}) {
            if (const auto user = userByName(candidate)) {
                // The domain asked for decides the SID form: "Unix User\name" gives the Unix
                // authority form, otherwise the usual machine-relative one.
                sid = text::equalsIgnoreCase(domain, kUnixUserDomain) ? unixUserSid(user->first)
                                                                      : sidForUid(user->first);
                return account ? lookupAccountSid(sid, *account) : ERROR_SUCCESS;
            }
        }
    }
    if (localDomain || text::equalsIgnoreCase(domain, kUnixGroupDomain)) {
        for (const std::string& candidate : {narrow, lower}) {
            if (const auto gid = groupByName(candidate)) {
                sid = sidForGid(*gid);
                if (account) *account = {text::toUtf16(candidate, text::substitute), kUnixGroupDomain, SidType::Alias};
                return ERROR_SUCCESS;
            }
        }
    }
    return ERROR_NONE_MAPPED;
}

// Leaves both strings unchanged on failure, whereas getLoggedOnUser clears them.
bool getTokenUserAndDomain(std::u16string& user, std::u16string& domain) {
    Account account;
    if (lookupAccountSid(sidForUid(currentIdentity().uid), account) != ERROR_SUCCESS) return false;
    user = account.name;
    domain = account.domain;
    return true;
}

// Prefers the impersonated user, then the kernel's login uid, which stays the same across su and
// sudo and so can differ from the effective uid. A missing, malformed or unset value falls back to
// the effective uid.
uint32_t loggedOnUid() {
    if (tImpersonated) return tImpersonated->uid;
    const std::string login = firstLineOf("/proc/self/loginuid");
    if (!login.empty()) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(login.c_str(), &end, 10);
        if (end && *end == '\0' && v < kUnsetLoginUid) return uint32_t(v);
    }
    return ::geteuid();
}

bool getLoggedOnUser(std::u16string& user, std::u16string& domain) {
    Account account;
    if (lookupAccountSid(sidForUid(loggedOnUid()), account) != ERROR_SUCCESS) {
        user.clear();
        domain.clear();
        return false;
    }
    user = account.name;
    domain = account.domain;
    return true;
}

std::u16string primaryDomain() {
    return readMachineString(u"SOFTWARE\\Quorvel\\Platform", u"Domain").value_or(std::u16string());
}

// Names the domain for machine-relative accounts: the configured one, or the computer name when
// none is set.
std::u16string accountDomain() {
    std::u16string domain = primaryDomain();
    return domain.empty() ? system::computerName() : domain;
}

}  // namespace platform::security
