/*
 * Turns the platform's account, domain and descriptor lookups into text, lengths and flags for
 * callers. The functions keep no state between calls, so no order is needed among them. Results
 * are built in locals or cleared on failure, so a false return leaves no half-filled text or
 * descriptor.
 */
#include "foundation/src/security/SecurityHelpers.h"

#include <algorithm>

#include "platform/WinError.h"
#include "platform/security/Identity.h"

namespace sec = platform::security;

namespace {

// True when the buffer holds the text and its terminator.
bool fits(const std::u16string& text, char16_t* buffer, uint32_t* length) {
    // Strictly greater leaves room for the terminator: a 5-character name needs a length of 6.
    return buffer != nullptr && *length > text.size();
}

}  // namespace

bool getTokenUserAndDomain(char16_t* name, uint32_t* nameLength, char16_t* domain, uint32_t* domainLength) {
    if (!nameLength || !domainLength) return false;
    sec::Account account;
    // A failed lookup leaves both lengths as passed; only the size check below changes them.
    if (sec::lookupAccountSid(sec::Token(sec::currentIdentity()).user(), account) != platform::win::ERROR_SUCCESS) {
        return false;
    }
    // Both buffers are checked before either is written, so one short buffer leaves both
    // untouched.
    if (!fits(account.name, name, nameLength) || !fits(account.domain, domain, domainLength)) {
        *nameLength = static_cast<uint32_t>(account.name.size() + 1);
        *domainLength = static_cast<uint32_t>(account.domain.size() + 1);
        return false;
    }
    std::copy(account.name.begin(), account.name.end(), name);
    name[account.name.size()] = 0;
    std::copy(account.domain.begin(), account.domain.end(), domain);
    domain[account.domain.size()] = 0;
    *nameLength = static_cast<uint32_t>(account.name.size());
    *domainLength = static_cast<uint32_t>(account.domain.size());
    return true;
}

bool getLoggedOnUser(std::u16string& user, std::u16string& domain) {
    if (sec::getLoggedOnUser(user, domain)) return true;
    user.clear();
    domain.clear();
    return false;
}

std::u16string getPrimaryDomain() { return sec::primaryDomain(); }

std::u16string getAccountSidString(std::u16string_view account, uint32_t& error) {
    sec::Sid sid;
    uint32_t rc = sec::lookupAccountName(account, sid);
    if (rc != platform::win::ERROR_SUCCESS) {
        // Set only on failure; after success `error` still holds the caller's earlier value.
        error = rc;
        return {};
    }
    return sid.toU16String();
}

bool createPipeSecurityDescriptor(sec::SecurityDescriptor* out, std::u16string_view sddl) {
    if (!out) return false;
    // Parsed aside so that invalid text leaves `*out` unchanged.
    sec::SecurityDescriptor parsed;
    if (sec::SecurityDescriptor::fromSddl(sddl.empty() ? kDefaultPipeSddl : sddl, parsed) !=
        platform::win::ERROR_SUCCESS) {
        return false;
    }
    *out = std::move(parsed);
    return true;
}
