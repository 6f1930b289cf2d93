/*
 * Carries out the two logins a server can ask for, by Kerberos ticket or by name and password.
 * useAuthentication ties them to the request hooks; runKerberosAction then takes a backend through
 * init, a login without a prompt, a prompt where needed and the ticket, while runPlainTextAction
 * prompts, fetches the server's key and sends the credentials. Either one sets
 * authenticatedBySession once the server has accepted. Functions left unset in
 * AuthenticationServices are replaced by the program's defaults.
 */
#include "client/requests/Authentication.h"

#include <iconv.h>
#include <string.h>

#include "client/core/ClientSessions.h"
#include "client/core/TrayStrings.h"
#include "foundation/src/config/CregistryClient.h"
#include "libs/kerbauth/src/Kerberos.h"
#include "platform/bytes/ByteCursor.h"
#include "platform/text/Text.h"
#include "trans/src/CQVLCommClass.h"

namespace quorvel::tray {

// A failed login does not reset it, so an earlier success stays visible until the reader clears
// it.
std::atomic<bool> authenticatedBySession{false};

namespace {

// Ids for loadString. The Kerberos text gets a suffix from " (1)" to " (5)" that tells at which
// step the login ended.
constexpr uint32_t kCommunicationKey = 231;
constexpr uint32_t kCommunicationAuth = 232;
constexpr uint32_t kCommunicationKerberos = 233;
// Counts a terminating zero, so toCodePage keeps at most 1023 bytes of text.
constexpr size_t kCredentialBuffer = 1024;

// Adapts the library's client to KerberosBackend. One context lives as long as the object:
// createServiceRequest works on it and freeContext releases what it holds.
class LibraryKerberosBackend : public KerberosBackend {
public:
    explicit LibraryKerberosBackend(const std::string& serviceName)
        : context_(std::make_unique<KerberosAuthContext>()), client_(serviceName.c_str()) {}
    ~LibraryKerberosBackend() override {
        try {
            client_.freeKerberosAuthContext(*context_);
        } catch (...) {
            // A destructor may not throw (KerberosException is no std::exception);
            // the context is given up either way.
        }
    }
    void init() override { client_.init(); }
    bool tryAuthenticate() override { return client_.tryAuthenticate(nullptr); }
    bool authenticate(const char* user, const char* password) override { return client_.authenticate(user, password); }
    std::vector<uint8_t> createServiceRequest(const std::string& host) override {
        KerberosMessage m = client_.createServiceRequest(host.c_str(), *context_);
        // The bytes are copied out because the message object ends with this call.
        return std::vector<uint8_t>(m.Data(), m.Data() + m.Length());
    }
    void freeContext() override { client_.freeKerberosAuthContext(*context_); }

private:
    // Its destructor may raise; it is freed before it is deleted.
    std::unique_ptr<KerberosAuthContext> context_;
    // Declared after context_ and so destroyed before it; the destructor's body runs earlier
    // still, while both exist.
    KerberosClient client_;
};

std::string token(const AuthenticationServices& s) { return s.currentToken ? s.currentToken() : getSessionToken(); }

void show(const AuthenticationServices& s, uint32_t stringId, const char16_t* suffix = u"") {
    if (s.ui) s.ui->showHtmlMessage(loadString(stringId) + suffix, loadString(IDS_CAPTION), 0);
}

// An exception while sending becomes 2, so callers need only test for non-zero. An empty ticket
// goes out as a null pointer with length 0.
int report(const AuthenticationServices& s, trans::CQVLCommClass& comm, int8_t status,
           const std::vector<uint8_t>& ticket = {}) {
    try {
        return comm.sendCommand36(token(s), ticket.empty() ? nullptr : ticket.data(),
                                  static_cast<uint32_t>(ticket.size()), status);
    } catch (const std::exception&) {
        return 2;
    }
}

void freeQuietly(KerberosBackend& k) {
    try {
        k.freeContext();
    } catch (...) {
        // Called on the way out of a failed login, whose result is already
        // decided; a context that cannot be freed changes nothing of it.
    }
}

}  // namespace

void wipe(std::string& text) {
    // Zeroing has to come before clear(), which sets the size to 0 and would leave nothing to
    // overwrite.
    explicit_bzero(text.data(), text.size());
    text.clear();
}

void wipe(std::u16string& text) {
    // The size is in bytes: 8 characters are 16 bytes.
    explicit_bzero(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}

std::string toCodePage(const std::u16string& text, uint32_t codePage) {
    std::string out;
    if (codePage == 0 || codePage == 65001) {
        out = platform::text::toUtf8(text, platform::text::substitute);
    } else {
        const std::string name = "CP" + std::to_string(codePage);
        iconv_t cd = iconv_open(name.c_str(), "UTF-16LE");
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            // A code page iconv does not know falls back to UTF-8 instead of failing the login.
            out = platform::text::toUtf8(text, platform::text::substitute);
        } else {
            for (char16_t unit : text) {
                std::string in;
                platform::bytes::ByteWriter(in).u16(unit);
                char buf[8];
                char* ip = in.data();
                char* op = buf;
                size_t il = 2, ol = sizeof buf;
                if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
                    // Puts the converter back into its initial state, so the failed unit does not
                    // affect the next one.
                    iconv(cd, nullptr, nullptr, nullptr, nullptr);
                    out += '?';
                } else {
                    out.append(buf, op);
                }
                // The buffer may have held a character of the password.
                explicit_bzero(buf, sizeof buf);
            }
            iconv_close(cd);
        }
    }
    if (out.size() > kCredentialBuffer - 1) {
        // resize() only moves the end of the string, so the cut-off bytes are zeroed first; of
        // 1030 bytes the last 7 are.
        explicit_bzero(out.data() + kCredentialBuffer - 1, out.size() - (kCredentialBuffer - 1));
        out.resize(kCredentialBuffer - 1);
    }
    return out;
}

std::unique_ptr<KerberosBackend> makeKerberosBackend(const std::string& serviceName) {
    return std::make_unique<LibraryKerberosBackend>(serviceName);
}

// The result stays 2 unless the user confirms the prompt. The password is wiped in both its forms
// on each way out, also when authenticate throws, and the exception then goes on to
// runKerberosAction.
uint32_t authenticateInteractively(const AuthenticationServices& services, const std::u16string& caption,
                                   const std::u16string& message, KerberosBackend& client, uint32_t codePage) {
    if (!services.prompt) return 2;
    std::u16string user, password;
    uint32_t result = 2;
    if (services.prompt->prompt(caption, message, user, password)) {
        std::string u = toCodePage(user, codePage);
        std::string p = toCodePage(password, codePage);
        try {
            result = client.authenticate(u.c_str(), p.c_str()) ? 0 : 1;
        } catch (...) {
            wipe(p);
            wipe(password);
            throw;
        }
        wipe(p);
    }
    wipe(password);
    return result;
}

// Each outcome is reported to the server with command 36; the user sees a box only when that
// report fails as well.
void runKerberosAction(const AuthenticationServices& services, const PreparedAction& action,
                       trans::CQVLCommClass& comm, uint32_t osMajor, uint32_t osMinor) {
    const trans::ClientRequestAction& a = action.action;
    std::unique_ptr<KerberosBackend> client;
    try {
        client = services.kerberos ? services.kerberos(a.parameter) : makeKerberosBackend(a.parameter);
    } catch (...) {
        // KerberosException or any other: the backend cannot be had.
        if (report(services, comm, KerberosFailed) != 0) show(services, kCommunicationKerberos, u" (5)");
        return;
    }
    // Allows one prompt per run: once it is set, a failing ticket request ends the login instead
    // of asking again.
    bool prompted = false;
    int8_t status = KerberosTicketBuilt;
    // The results 0, 1 and 2 of authenticateInteractively have the same values as
    // KerberosTicketBuilt, KerberosCredentialsRefused and KerberosPromptFailed, so the cast needs
    // no table.
    auto interactive = [&] {
        prompted = true;
        if (osMajor == 5 && osMinor == 0)
            status = KerberosNotPossible;
        else
            status =
                static_cast<int8_t>(authenticateInteractively(services, action.caption, action.text, *client, a.style));
    };
    try {
        client->init();
        if (!client->tryAuthenticate()) interactive();
        // Runs at most twice. If the login without a prompt succeeds but the ticket request
        // throws, the user is prompted and the second pass tries the ticket again.
        for (;;) {
            // Covers the prompt before the loop and the one inside it: a cancelled prompt gives
            // status 2, which is reported, and no ticket is requested.
            if (status != KerberosTicketBuilt) {
                if (report(services, comm, status) != 0) show(services, kCommunicationKerberos, u" (1)");
                return;
            }
            std::vector<uint8_t> ticket;
            try {
                ticket = client->createServiceRequest(a.reference);
            } catch (const KerberosException&) {
                // The next pass uses the same context again, so it is released before the retry.
                freeQuietly(*client);
                if (!prompted) {
                    interactive();
                    continue;
                }
                if (report(services, comm, KerberosFailed) != 0) show(services, kCommunicationKerberos, u" (2)");
                return;
            }
            if (report(services, comm, KerberosTicketBuilt, ticket) == 0)
                authenticatedBySession = true;
            else
                show(services, kCommunicationKerberos, u" (3)");
            client->freeContext();
            return;
        }
    } catch (const KerberosException&) {
        // KerberosException is not caught by the std::exception handler below, so each needs its
        // own. Failures of init, tryAuthenticate and the prompted authenticate arrive here.
        if (report(services, comm, KerberosFailed) != 0) show(services, kCommunicationKerberos, u" (4)");
        freeQuietly(*client);
    } catch (const std::exception&) {
        if (report(services, comm, KerberosFailed) != 0) show(services, kCommunicationKerberos, u" (5)");
        freeQuietly(*client);
    }
}

// Declining the prompt ends the action silently, with nothing sent to the server.
void runPlainTextAction(const AuthenticationServices& services, const PreparedAction& action,
                        trans::CQVLCommClass& comm) {
    std::u16string user, password;
    if (!services.prompt || !services.prompt->prompt(action.caption, action.text, user, password)) {
        // The prompt may have filled in the password before it returned false.
        wipe(password);
        return;
    }
    const std::u16string domain =
        services.plainTextDomain ? services.plainTextDomain() : client::CregistryClient::regReadPlainTextAuthDomain();
    std::string key;
    // The key is fetched only after the user has confirmed, and without one the password is not
    // sent.
    if (comm.sendCommand58(key) != 0) {
        wipe(password);
        show(services, kCommunicationKey);
        return;
    }
    // An empty password is sent as a single dot, so the call below never gets an empty one.
    if (password.empty()) password.assign(1, u'.');
    std::u16string text;
    // Starts at a value other than 0, so a login counts only if the reply sets it to 0.
    int code = -1;
    const int sent = comm.sendPlainTextAuthentication(0, token(services), user, domain, password, key, text, code);
    wipe(password);
    if (sent != 0)
        show(services, kCommunicationAuth);
    else if (code == 0)
        authenticatedBySession = true;
}

// Each hook holds its own copy of the services, but prompt and ui are plain pointers and must
// outlive the hooks.
void useAuthentication(ServerRequestHooks& hooks, const AuthenticationServices& services) {
    hooks.kerberos = [services](const PreparedAction& a, trans::CQVLCommClass& c, const ClientMessageRequest& r) {
        runKerberosAction(services, a, c, r.osMajor, r.osMinor);
    };
    hooks.plainText = [services](const PreparedAction& a, trans::CQVLCommClass& c, const ClientMessageRequest&) {
        runPlainTextAction(services, a, c);
    };
}

}  // namespace quorvel::tray
