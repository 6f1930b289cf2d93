#pragma once
// On whose behalf the programs act: the calling token's account, the logged-on
// user, the machine's domain, account SIDs, and the service pipe's security
// descriptor.
//
// On failure: failures show in the results; nothing throws beyond running out
// of memory.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/security/SecurityDescriptor.h"

// The built-in descriptor of the service pipe: guests and anonymous logons are
// denied everything; authenticated users and administrators may read, write
// and execute.
inline constexpr std::u16string_view kDefaultPipeSddl =
    u"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GRGWGX;;;BA)";

// The account of the calling thread's token (impersonated, else the process's).
// Two-call protocol: lengths are in characters; when a buffer is null or too
// small the call fails and sets both lengths to the sizes needed, terminator
// included; on success they are set to the characters copied, without it.
bool getTokenUserAndDomain(char16_t* name, uint32_t* nameLength, char16_t* domain, uint32_t* domainLength);

// The user logged on where the caller runs, and the domain; both empty and
// false when the user has no account name.
bool getLoggedOnUser(std::u16string& user, std::u16string& domain);

// The domain the machine is a member of; empty in a workgroup.
std::u16string getPrimaryDomain();

// The account's SID as text ("S-1-..."); empty with the error (1332 for an
// unknown account) in `error`.
std::u16string getAccountSidString(std::u16string_view account, uint32_t& error);

// Parses the SDDL text, or kDefaultPipeSddl when it is empty, into `out`.
// False when out is null or the text is not valid SDDL.
bool createPipeSecurityDescriptor(platform::security::SecurityDescriptor* out, std::u16string_view sddl);
