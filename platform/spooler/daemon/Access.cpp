// Access checks against the printers' and the server's security descriptors.
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <map>
#include <mutex>

#include "platform/security/Identity.h"
#include "platform/security/SecurityDescriptor.h"
#include "platform/spooler/daemon/Access.h"
#include "platform/spooler/daemon/Spooler.h"

namespace platform::spooler::daemon {

using namespace platform::security;

// Decides whether a caller may do something to a printer, a job or the print server, and converts,
// merges and filters the descriptors those decisions rest on. A check turns the stored SDDL into a
// descriptor and the caller into a token, then hands both to accessCheck with the generic mapping
// of that kind of object. Parsed descriptors and looked-up accounts sit in two process-wide
// caches, each behind its own mutex, and callers get copies. Checks replace empty or unreadable
// SDDL with the default, while the conversion and validation functions report the error.
const char16_t* const kDefaultPrinterSddl =
    u"O:SYG:SYD:(A;OIIO;GA;;;CO)(A;;0xF000C;;;SY)(A;OIIO;0xF0030;;;SY)(A;;0xF000C;;;BA)"
    u"(A;OIIO;0xF0030;;;BA)(A;;0x20008;;;WD)";
const char16_t* const kServerSddl = u"O:SYG:SYD:(A;;0xF0003;;;SY)(A;;0xF0003;;;BA)(A;;0x20002;;;WD)";

namespace {

// Generic rights such as GA in the default SDDL have no meaning until one of these mappings turns
// them into the rights of a printer, the server or a job, so the mapping must match the object
// checked.
GenericMapping printerMapping() { return {PRINTER_READ, PRINTER_WRITE, PRINTER_EXECUTE, PRINTER_ALL_ACCESS}; }
GenericMapping serverMapping() { return {SERVER_READ, SERVER_WRITE, SERVER_EXECUTE, SERVER_ALL_ACCESS}; }
GenericMapping jobMapping() { return {JOB_READ, JOB_WRITE, JOB_EXECUTE, JOB_ALL_ACCESS}; }

// Never reports failure: empty text and text that does not parse both end up as the default
// printer descriptor. Code that must tell bad text apart calls fromSddl itself.
SecurityDescriptor parse(const std::u16string& sddl) {
    SecurityDescriptor sd;
    if (!sddl.empty() && SecurityDescriptor::fromSddl(sddl, sd) == ERROR_SUCCESS) return sd;
    (void)SecurityDescriptor::fromSddl(std::u16string_view(kDefaultPrinterSddl), sd);  // a constant that parses
    return sd;
}

// The printers' few descriptors are parsed once each, not at every check
// (a parse depends on the text and this machine's SID only).
SecurityDescriptor parsedOrDefault(const std::u16string& sddl) {
    static std::mutex mu;
    static Sid machine;
    static std::map<std::u16string, SecurityDescriptor> parsed;
    const Sid now = machineSid();
    {
        std::lock_guard lock(mu);
        // A parsed descriptor can hold SIDs built from the machine's, so a changed machine SID
        // makes the whole cache stale.
        if (machine != now) {
            parsed.clear();
            machine = now;
        }
        if (const auto it = parsed.find(sddl); it != parsed.end()) return it->second;
    }
    // Parsed with the lock released, so other checks go on meanwhile. Two threads may parse the
    // same text; emplace then keeps the first result.
    SecurityDescriptor sd = parse(sddl);
    std::lock_guard lock(mu);
    // Another thread may have moved the cache to a different machine SID while this one parsed.
    // The result is then returned but not cached.
    if (machine == now) {
        // Bounds the cache: with 64 texts held, the next new one empties the map and becomes its
        // sole entry.
        if (parsed.size() >= 64) parsed.clear();
        parsed.emplace(sddl, sd);
    }
    return sd;
}

// What the account files look like now (inode, size, last change of each):
// an account or group that changes changes one of them.
using AccountFiles = std::array<int64_t, 8>;
AccountFiles accountFilesNow() {
    AccountFiles a{};
    size_t i = 0;
    for (const char* file : {"/etc/passwd", "/etc/group"}) {
        struct stat st{};
        if (::stat(file, &st) == 0) {
            for (const int64_t v : {int64_t(st.st_ino), int64_t(st.st_size), int64_t(st.st_ctim.tv_sec),
                                    int64_t(st.st_ctim.tv_nsec)})
                a[i++] = v;
        } else {
            // Leaves the four slots of an unreadable file at zero and keeps the positions fixed:
            // passwd fills 0 to 3, group 4 to 7. A file that appears or vanishes therefore also
            // changes the comparison.
            i += 4;
        }
    }
    return a;
}

// A caller's account and groups, looked up again when the account files
// change and at least every two seconds (accounts may come from elsewhere
// than the files). A lookup reads both files; every access check made one.
Identity accountOf(uint32_t uid) {
    constexpr auto kFresh = std::chrono::seconds(2);
    struct Known {
        Identity who;
        AccountFiles files;
        std::chrono::steady_clock::time_point at;
    };
    static std::mutex mu;
    static std::map<uint32_t, Known> known;
    // Taken before the lookup on purpose. If a file changes during the lookup, the entry carries
    // the older stamp, the next call sees a difference and looks the account up again.
    const AccountFiles files = accountFilesNow();
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mu);
        const auto it = known.find(uid);
        // Both conditions must hold: with unchanged files, an entry made at 10.0 s still serves at
        // 11.9 s but not at 12.0 s.
        if (it != known.end() && it->second.files == files && now - it->second.at < kFresh) return it->second.who;
    }
    Identity who = identityForUid(uid);
    std::lock_guard lock(mu);
    if (known.size() >= 256) known.clear();
    known[uid] = {who, files, now};
    return who;
}

// The account cache is keyed by uid and shared by all processes of a user, so the pid is set on
// the returned copy, for this token alone.
Token tokenOf(const Caller& c) {
    Identity who = accountOf(c.uid);
    who.pid = c.pid;
    return Token(who);
}

}  // namespace

uint32_t Spooler::checkPrinterAccess(const Caller& c, const std::u16string& sddl, uint32_t desired,
                                     uint32_t* granted) {
    const SecurityDescriptor sd = parsedOrDefault(sddl);
    uint32_t g = 0;
    const uint32_t rc = accessCheck(sd, tokenOf(c), desired, printerMapping(), &g);
    // Written whatever the outcome, so callers must go by the return code, not by this mask alone.
    if (granted) *granted = g;
    return rc;
}

uint32_t Spooler::checkServerAccess(const Caller& c, uint32_t desired, uint32_t* granted) {
    SecurityDescriptor sd;
    (void)SecurityDescriptor::fromSddl(std::u16string_view(kServerSddl), sd);  // a constant that parses
    uint32_t g = 0;
    const uint32_t rc = accessCheck(sd, tokenOf(c), desired, serverMapping(), &g);
    if (granted) *granted = g;
    return rc;
}

bool Spooler::mayAdministerServer(const Caller& c) {
    return checkServerAccess(c, SERVER_ACCESS_ADMINISTER, nullptr) == ERROR_SUCCESS;
}

// Jobs are checked against a descriptor derived from the printer's current one at each call, so a
// change to the printer's security also reaches jobs already queued. A printer that cannot be
// loaded means no.
bool Spooler::mayAdministerJob(const Caller& c, const Handle& h, const Job& j) {
    PrinterRecord rec;
    if (loadPrinter(h.printer, rec) != ERROR_SUCCESS) return false;
    const SecurityDescriptor printerSd = parsedOrDefault(rec.security);
    // The job's owner takes the place of CO in the inheritable entries. In the default SDDL the
    // OIIO entries exist for this step: they grant nothing on the printer itself.
    const SecurityDescriptor jobSd = inheritedDescriptor(printerSd, sidForUid(j.info.ownerUid), std::nullopt, false);
    return accessCheck(jobSd, tokenOf(c), JOB_ACCESS_ADMINISTER, jobMapping(), nullptr) == ERROR_SUCCESS;
}

std::u16string defaultPrinterSddl() { return kDefaultPrinterSddl; }

// Leaves `out` untouched on failure.
uint32_t sddlToBinary(const std::u16string& sddl, std::vector<uint8_t>& out) {
    SecurityDescriptor sd;
    const uint32_t rc = SecurityDescriptor::fromSddl(sddl, sd);
    if (rc != ERROR_SUCCESS) return rc;
    out = sd.toSelfRelative();
    return ERROR_SUCCESS;
}

std::u16string binaryToSddl(const std::vector<uint8_t>& bytes) {
    SecurityDescriptor sd;
    if (SecurityDescriptor::fromSelfRelative(bytes.data(), bytes.size(), sd) != ERROR_SUCCESS) return {};
    return text::toUtf16(sd.toSddl(), text::substitute);
}

uint32_t mergeSecurity(const std::u16string& current, uint32_t info, const std::u16string& replacement,
                       std::u16string& out) {
    // An empty or unreadable current descriptor counts as the default, so the parts `info` does
    // not name then come from the default. The replacement gets no such fallback.
    SecurityDescriptor cur = parsedOrDefault(current);
    SecurityDescriptor repl;
    const uint32_t rc = SecurityDescriptor::fromSddl(replacement, repl);
    if (rc != ERROR_SUCCESS) return rc;
    if (info & OWNER_SECURITY_INFORMATION) {
        // A descriptor may lose its group here but not its owner.
        if (!repl.owner) return ERROR_INVALID_PARAMETER;
        cur.owner = repl.owner;
    }
    if (info & GROUP_SECURITY_INFORMATION) cur.group = repl.group;
    if (info & DACL_SECURITY_INFORMATION) {
        cur.dacl = repl.dacl;
        // The control bits describing the DACL travel with it, and the others stay. With
        // SE_DACL_PRESENT 0x0004, SE_SACL_PRESENT 0x0010 and SE_DACL_PROTECTED 0x1000, a current
        // 0x1014 and a replacement 0x0004 give 0x0014: protection goes, the SACL bit remains.
        cur.control = uint16_t((cur.control & ~(SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED)) |
                               (repl.control & (SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED)));
    }
    if (info & SACL_SECURITY_INFORMATION) {
        cur.sacl = repl.sacl;
        cur.control = uint16_t((cur.control & ~SE_SACL_PRESENT) | (repl.control & SE_SACL_PRESENT));
    }
    out = text::toUtf16(cur.toSddl(), text::substitute);
    return ERROR_SUCCESS;
}

// Starts from a blank descriptor and copies in what is asked for, so an unnamed part is absent
// from the text rather than shown as empty.
std::u16string selectSecurity(const std::u16string& current, uint32_t info) {
    const SecurityDescriptor cur = parsedOrDefault(current);
    SecurityDescriptor out;
    if (info & OWNER_SECURITY_INFORMATION) out.owner = cur.owner;
    if (info & GROUP_SECURITY_INFORMATION) out.group = cur.group;
    if (info & DACL_SECURITY_INFORMATION) {
        out.dacl = cur.dacl;
        out.control |= cur.control & (SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED);
    }
    if (info & SACL_SECURITY_INFORMATION) {
        out.sacl = cur.sacl;
        out.control |= cur.control & SE_SACL_PRESENT;
    }
    return text::toUtf16(out.toSddl(), text::substitute);
}

// Gives the parse error that the access checks would hide behind the default descriptor.
uint32_t validateSddl(const std::u16string& sddl) {
    SecurityDescriptor sd;
    return SecurityDescriptor::fromSddl(sddl, sd);
}

}  // namespace platform::spooler::daemon
