#pragma once
// The security of printers: their access rules as SDDL, their owner, the
// standard access entries, and the process privileges around ownership.
// Object types are the Windows SE_OBJECT_TYPE values; objects of the type
// SE_PRINTER are the local spooler's printers, other types are refused.
#include <cstdint>
#include <string>

#include "platform/security/Identity.h"
#include "platform/security/Sid.h"

constexpr uint32_t SE_UNKNOWN_OBJECT_TYPE = 0;
constexpr uint32_t SE_FILE_OBJECT = 1;
constexpr uint32_t SE_SERVICE = 2;
constexpr uint32_t SE_PRINTER = 3;
constexpr uint32_t SE_REGISTRY_KEY = 4;

// The access rule applied for an empty text: SYSTEM administers the printer
// and its jobs, everyone may print and read the rules.
inline constexpr char16_t kDefaultPrinterAccessSddl[] =
    u"D:(A;OIIO;RPWPSDRCWDWO;;;SY)(A;;LCSWSDRCWDWO;;;SY)(A;;SWRC;;;WD)";

// The printer's DACL as SDDL ("D:..."); true when it was read.
bool getPrinterSecurityDescriptorSddl(const std::u16string& printerName, std::u16string& sddl);
// Applies the DACL of the SDDL text (the default rule for an empty text) to
// the printer; false for a text that does not parse or has no DACL.
bool setObjectSecuritySddl(const std::u16string& printerName, const std::u16string& sddl);
// The owner of the object as account and domain.
bool getObjectOwnerName(std::u16string& account, std::u16string& domain, const std::u16string& objectName,
                        uint32_t objectType);
// Makes the account the object's owner. "Administrators"/"BUILTIN" and
// "SYSTEM"/"NT AUTHORITY" (exact case) are the well-known SIDs; any other
// pair is looked up by name.
bool takeObjectOwnership(const std::u16string& objectName, uint32_t objectType, const std::u16string& account,
                         const std::u16string& domain);
// Merges the standard entries (Administrators and Power Users administer,
// CREATOR OWNER administers its jobs, Everyone prints) into the printer's DACL.
bool addObjectAccessEntry(const std::u16string& printerName);

// Privileges here are root's: a known privilege name can be enabled in a
// privileged token and disabled in any; false for an unknown name and for
// enabling in an unprivileged token.
bool setTokenPrivilege(const platform::security::Token& token, const std::u16string& privilegeName, bool enable);
// The SID of domain + "\" + account; both must be non-empty.
bool lookupAccountSidByName(const std::u16string& account, const std::u16string& domain,
                            platform::security::Sid* sid);
