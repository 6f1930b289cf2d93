// Printer access rules, owners and standard access entries.
#include "service/queues/printers/PrinterSecurity.h"

#include <algorithm>

#include "platform/security/SecurityDescriptor.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"

namespace sp = platform::spooler;
namespace sec = platform::security;

namespace {

// Moves printer security between callers and the spooler, which takes and gives it as SDDL text.
// Reads go through readPrinterDescriptor, which parses the text, and DACL writes go through
// writePrinterDacl, so the rest works on parsed entries. Changing the access rules is a read, an
// edit of the entry list and a write of the whole list, with nothing kept here between calls.
// Owner changes send a descriptor that holds an owner alone, so they leave the DACL untouched.
bool readPrinterDescriptor(const std::u16string& printerName, uint32_t info, sec::SecurityDescriptor& out) {
    std::u16string sddl;
    if (sp::getPrinterSecurity(printerName, info, &sddl) != sp::ERROR_SUCCESS) return false;
    return sec::SecurityDescriptor::fromSddl(sddl, out) == sp::ERROR_SUCCESS;
}

// Marks the DACL as present and takes over only the protected and auto-inherited bits of
// `control`. Losing the protected bit would let a printer that had blocked inheritance inherit
// again.
bool writePrinterDacl(const std::u16string& printerName, const std::vector<sec::Ace>& dacl, uint16_t control) {
    sec::SecurityDescriptor sd;
    sd.control = uint16_t(sec::SE_DACL_PRESENT | (control & (sec::SE_DACL_PROTECTED | sec::SE_DACL_AUTO_INHERITED)));
    sd.dacl = dacl;
    return sp::setPrinterSecurity(printerName, sp::DACL_SECURITY_INFORMATION,
                                  platform::text::toUtf16(sd.toSddl(), platform::text::substitute)) ==
           sp::ERROR_SUCCESS;
}

// SetEntriesInAcl with GRANT_ACCESS: the rights join an explicit allow entry
// of the same trustee and inheritance, else a new entry follows the explicit ones.
void grantAccess(std::vector<sec::Ace>& dacl, const sec::Sid& sid, uint32_t mask, uint8_t flags) {
    // Flags must match exactly, so one trustee can hold an entry for the printer and another for
    // its jobs without the two being merged. Deny entries and inherited ones are passed over.
    for (sec::Ace& ace : dacl) {
        if (ace.type == sec::AceType::AccessAllowed && !(ace.flags & sec::INHERITED_ACE) && ace.flags == flags &&
            ace.sid == sid) {
            ace.mask |= mask;
            return;
        }
    }
    // Explicit entries belong before inherited ones. With one explicit and two inherited entries
    // the new one lands at index 1; without inherited entries the search gives end() and it is
    // appended.
    const auto firstInherited = std::find_if(dacl.begin(), dacl.end(), [](const sec::Ace& a) {
        return (a.flags & sec::INHERITED_ACE) != 0;
    });
    dacl.insert(firstInherited, sec::Ace{sec::AceType::AccessAllowed, flags, mask, sid});
}

const char16_t* const kKnownPrivileges[] = {
    u"SeTakeOwnershipPrivilege", u"SeRestorePrivilege", u"SeBackupPrivilege", u"SeSecurityPrivilege",
    u"SeDebugPrivilege", u"SeShutdownPrivilege", u"SeTcbPrivilege", u"SeLoadDriverPrivilege",
    u"SeImpersonatePrivilege", u"SeAssignPrimaryTokenPrivilege", u"SeIncreaseQuotaPrivilege",
    u"SeChangeNotifyPrivilege", u"SeSystemtimePrivilege", u"SeCreateGlobalPrivilege",
};

}  // namespace

bool getPrinterSecurityDescriptorSddl(const std::u16string& printerName, std::u16string& sddl) {
    sec::SecurityDescriptor sd;
    if (!readPrinterDescriptor(printerName, sp::DACL_SECURITY_INFORMATION, sd)) return false;
    // The result is built from the DACL alone, so nothing else in the descriptor reaches the text.
    // `sddl` keeps its old value when the read fails.
    sec::SecurityDescriptor daclOnly;
    daclOnly.control = sd.control & (sec::SE_DACL_PRESENT | sec::SE_DACL_PROTECTED | sec::SE_DACL_AUTO_INHERITED);
    daclOnly.dacl = sd.dacl;
    sddl = platform::text::toUtf16(daclOnly.toSddl(), platform::text::substitute);
    return true;
}

bool setObjectSecuritySddl(const std::u16string& printerName, const std::u16string& sddl) {
    const std::u16string text = sddl.empty() ? std::u16string(kDefaultPrinterAccessSddl) : sddl;
    sec::SecurityDescriptor sd;
    // The hasDacl check also guards the dereference in the next statement.
    if (sec::SecurityDescriptor::fromSddl(text, sd) != sp::ERROR_SUCCESS || !sd.hasDacl()) return false;
    return writePrinterDacl(printerName, *sd.dacl, sd.control);
}

bool getObjectOwnerName(std::u16string& account, std::u16string& domain, const std::u16string& objectName,
                        uint32_t objectType) {
    if (objectType != SE_PRINTER) return false;
    sec::SecurityDescriptor sd;
    // The owner is optional in a parsed descriptor and is checked before the lookup uses it. Both
    // output strings are set only once every step has succeeded.
    if (!readPrinterDescriptor(objectName, sp::OWNER_SECURITY_INFORMATION, sd) || !sd.owner) return false;
    sec::Account found;
    if (sec::lookupAccountSid(*sd.owner, found) != sp::ERROR_SUCCESS) return false;
    account = found.name;
    domain = found.domain;
    return true;
}

bool takeObjectOwnership(const std::u16string& objectName, uint32_t objectType, const std::u16string& account,
                         const std::u16string& domain) {
    if (objectType != SE_PRINTER) return false;
    sec::Sid owner;
    if (account == u"Administrators" && domain == u"BUILTIN")
        owner = sec::wellknown::administrators();
    else if (account == u"SYSTEM" && domain == u"NT AUTHORITY")
        owner = sec::wellknown::localSystem();
    else if (!lookupAccountSidByName(account, domain, &owner))
        return false;
    const sec::Token token(sec::currentIdentity());
    setTokenPrivilege(token, u"SeTakeOwnershipPrivilege", true);
    sec::SecurityDescriptor sd;
    sd.owner = owner;
    // The result is held in `ok` so that the closing privilege call runs after a refused write as
    // well.
    const bool ok =
        sp::setPrinterSecurity(objectName, sp::OWNER_SECURITY_INFORMATION,
                               platform::text::toUtf16(sd.toSddl(), platform::text::substitute)) == sp::ERROR_SUCCESS;
    setTokenPrivilege(token, u"SeTakeOwnershipPrivilege", false);
    return ok;
}

bool addObjectAccessEntry(const std::u16string& printerName) {
    sec::SecurityDescriptor sd;
    if (!readPrinterDescriptor(printerName, sp::DACL_SECURITY_INFORMATION, sd)) return false;
    // A descriptor without a DACL starts from an empty list, so the written DACL then holds just
    // the entries granted below. Running this twice adds no duplicates, because grantAccess finds
    // its earlier entries.
    std::vector<sec::Ace> dacl = sd.dacl.value_or(std::vector<sec::Ace>{});
    // Inherit-only entries do not apply to the printer itself, only to the jobs under it. That is
    // why Administrators and Power Users each get a second entry with flags 0.
    constexpr uint8_t kJobs = sec::OBJECT_INHERIT_ACE | sec::INHERIT_ONLY_ACE;
    constexpr uint32_t kAdministerJobs = 0xF0010;
    const sec::Sid admins = sec::wellknown::administrators(), powerUsers = sec::wellknown::powerUsers();
    grantAccess(dacl, admins, kAdministerJobs, kJobs);
    grantAccess(dacl, admins, sp::PRINTER_ALL_ACCESS, 0);
    grantAccess(dacl, sec::wellknown::creatorOwner(), kAdministerJobs, kJobs);
    grantAccess(dacl, sec::wellknown::everyone(), sec::READ_CONTROL | sp::PRINTER_ACCESS_USE, 0);
    grantAccess(dacl, powerUsers, kAdministerJobs, kJobs);
    grantAccess(dacl, powerUsers, sp::PRINTER_ALL_ACCESS, 0);
    return writePrinterDacl(printerName, dacl, sd.control);
}

bool setTokenPrivilege(const sec::Token& token, const std::u16string& privilegeName, bool enable) {
    const bool known = std::any_of(std::begin(kKnownPrivileges), std::end(kKnownPrivileges),
                                   [&](const char16_t* p) { return privilegeName == p; });
    if (!known) return false;
    // Disabling succeeds for each listed name, while enabling depends on the token being
    // privileged.
    return !enable || token.privileged();
}

bool lookupAccountSidByName(const std::u16string& account, const std::u16string& domain, sec::Sid* sid) {
    // A lone account name is refused here instead of being looked up without a domain. `*sid` is
    // written only after a valid SID was found.
    if (account.empty() || domain.empty() || !sid) return false;
    sec::Sid found;
    if (sec::lookupAccountName(domain + u"\\" + account, found) != sp::ERROR_SUCCESS || !found.valid()) return false;
    *sid = found;
    return true;
}
