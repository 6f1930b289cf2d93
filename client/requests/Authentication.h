#pragma once
// The two authentication actions of a server request: Kerberos (an AP-REQ
// from the user's tickets, or after a name-and-password prompt, sent with
// command 36) and plain text (name and password encrypted with the server's
// key, command 56). Passwords are wiped as soon as they are used and never
// logged.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/requests/ServerRequests.h"

namespace quorvel::tray {

// Set when a server accepted the user; the tray menu reads and clears it.
extern std::atomic<bool> authenticatedBySession;

// Status byte of command 36.
enum KerberosReportStatus : int8_t {
    KerberosTicketBuilt = 0,
    KerberosCredentialsRefused = 1,
    KerberosPromptFailed = 2,
    KerberosNotPossible = 3,
    KerberosFailed = 4,
};

// The name-and-password prompt (a dialog in the program, a script in tests).
class CredentialPrompt {
public:
    virtual ~CredentialPrompt() = default;
    // True when the user confirmed; the caller wipes the outputs.
    virtual bool prompt(const std::u16string& caption, const std::u16string& message, std::u16string& userName,
                        std::u16string& password) = 0;
};

// What the Kerberos action needs of the Kerberos library's client. Failures
// are raised as KerberosException.
class KerberosBackend {
public:
    virtual ~KerberosBackend() = default;
    virtual void init() = 0;
    virtual bool tryAuthenticate() = 0;
    virtual bool authenticate(const char* user, const char* password) = 0;
    virtual std::vector<uint8_t> createServiceRequest(const std::string& host) = 0;
    virtual void freeContext() = 0;
};
// The Kerberos library's client for the service name.
std::unique_ptr<KerberosBackend> makeKerberosBackend(const std::string& serviceName);

// Overwrites the text's storage with zeros (not optimised away) and clears it.
void wipe(std::string& text);
void wipe(std::u16string& text);

// The wide text in a code page (0 and 65001: UTF-8; others through iconv as
// "CP<n>", unmappable characters as "?"), cut to at most 1023 bytes.
std::string toCodePage(const std::u16string& text, uint32_t codePage);

struct AuthenticationServices {
    CredentialPrompt* prompt = nullptr;  // none: every prompt fails
    TrayUi* ui = nullptr;
    // Default: getSessionToken().
    std::function<std::string()> currentToken;
    // Default: makeKerberosBackend.
    std::function<std::unique_ptr<KerberosBackend>(const std::string& serviceName)> kerberos;
    // Default: CregistryClient::regReadPlainTextAuthDomain.
    std::function<std::u16string()> plainTextDomain;
};

// 0 authenticated, 1 name or password refused, 2 prompt cancelled or failed.
uint32_t authenticateInteractively(const AuthenticationServices& services, const std::u16string& caption,
                                   const std::u16string& message, KerberosBackend& client, uint32_t codePage);

void runKerberosAction(const AuthenticationServices& services, const PreparedAction& action,
                       trans::CQVLCommClass& comm, uint32_t osMajor, uint32_t osMinor);
void runPlainTextAction(const AuthenticationServices& services, const PreparedAction& action,
                        trans::CQVLCommClass& comm);

// Sets both authentication hooks of `hooks` to these actions.
void useAuthentication(ServerRequestHooks& hooks, const AuthenticationServices& services);

}  // namespace quorvel::tray
