/*
 * Fetches the asking server's list of client actions and carries them out one after another on the
 * calling thread. processClientMessageRequest works out the server's address and token, gets the
 * list and passes each entry to carryOutAction, which settles the caption and body text and then
 * branches on the kind. Message boxes are handled here, with the answer going back over the
 * connection object that fetched the list. The remaining kinds go to the UI or to a hook, and an
 * unset hook turns such an action into a no-op.
 */
#include "client/requests/ServerRequests.h"

#include <cstdlib>

#include "client/core/ClientSessions.h"
#include "client/core/LocalizedMessages.h"
#include "client/core/Notices.h"
#include "client/core/TrayStrings.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/text/Text.h"
#include "trans/src/CQVLCommClass.h"

namespace quorvel::tray {

namespace {

constexpr uint32_t kErrorCodeString = 345;
constexpr char16_t kParseFailure[] = u"Failed to parse(read) message from server";

// Text that does not start with a number reads as 0, and whatever follows the digits is ignored,
// so "8x" gives 8.
int32_t readDecimal(const std::string& text) {
    // strtol in base 10, clamped to the 32-bit range like a long on the
    // original platform.
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

void replaceAll(std::u16string& text, std::u16string_view what, std::u16string_view with) {
    // The search resumes behind the inserted text, so a replacement containing the pattern is not
    // replaced again. The pattern must not be empty, as it would match at every position.
    for (size_t pos = text.find(what); pos != std::u16string::npos; pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
}

std::u16string decimal(uint32_t v) { return platform::text::toUtf16(std::to_string(v), platform::text::substitute); }

}  // namespace

PinRule parsePinRule(const std::string& rule) {
    PinRule r;
    std::string rest = rule;
    if (!rest.empty() && rest[0] == 'n') {
        rest.erase(0, 1);
        r.digitsOnly = true;
    } else if (!rest.empty() && rest[0] == 'a') {
        rest.erase(0, 1);
    }
    const size_t slash = rest.rfind('/');
    // Without a slash both lengths stay 0 and only the digits flag is kept. "a4/12" loses its
    // letter, leaves digitsOnly false and gives 4 and 12.
    if (slash == std::string::npos) return r;
    r.minLength = readDecimal(rest.substr(0, slash));
    r.maxLength = readDecimal(rest.substr(slash + 1));
    return r;
}

std::u16string actionText(const trans::MessageParameterList& parameters, const std::u16string& plain) {
    if (parameters.id == -1) return plain;
    // A message id without local text falls back to the plain text, while another standard
    // exception yields the failure text. Either way the action still goes ahead with something to
    // show.
    try {
        return trans::renderMessageParameterList(parameters,
                                                 [](int32_t id) { return i18n::localizedMessage(id); });
    } catch (const i18n::noLocalLanguageResourceFoundException&) {
        return plain;
    } catch (const std::exception&) {
        return kParseFailure;
    }
}

void appendErrorCodeLine(std::u16string& text, uint32_t errorCode) {
    if (errorCode == 0) return;
    text += u"\n";
    const std::u16string line = loadString(kErrorCodeString);
    text += line.empty() ? std::u16string(u"(Error code: %1%)") : line;
    // Filled in after the line is appended, so one pass covers both the body and the new line.
    // With code 5 and no table string, "Denied" becomes "Denied", a line break and "(Error code:
    // 5)".
    replaceAll(text, u"%1%", decimal(errorCode));
}

// The results are Windows button ids, chosen per style so that a question the user did not see is
// not answered with Yes or OK.
int32_t defaultAnswer(uint32_t style) {
    if (style == 2) return 5;  // Abort/Retry/Ignore: Ignore
    if (style == 4) return 7;  // Yes/No: No
    return 2;                  // Cancel
}

namespace {

void showMessage(const PreparedAction& p, trans::CQVLCommClass& comm, const ClientMessageRequest& request,
                 const ServerRequestHooks& hooks) {
    const trans::ClientRequestAction& a = p.action;
    std::u16string text = p.text;
    appendErrorCodeLine(text, a.errorCode);
    // The token is read at the last moment, because the session may have changed since the request
    // came in or while an earlier box of the same list was open.
    const std::string now = hooks.currentToken ? hooks.currentToken() : getSessionToken();
    if (now != request.sessionToken) {
        // The answer carries the token of the request, not the current one, since it belongs to
        // the session that asked.
        if (a.answerWanted) comm.sendClientCommand(request.sessionToken, a.reference, defaultAnswer(a.style));
        return;
    }
    // Stored after the session check, so an outdated request leaves the value alone, and before
    // the box opens. monitorRequestGuestPrint watches this same value.
    if (a.kind == ShortIdMessage)
        regWriteStringUtf8(HKEY_CURRENT_USER, u"Software\\Quorvel\\QuorvelClient", u"ShortID", a.parameter);
    // Without a UI the button is 0, and a wanted answer is still sent with that 0.
    const uint32_t button = hooks.ui ? hooks.ui->showHtmlMessage(text, p.caption, a.style) : 0;
    if (!a.answerWanted) return;
    if (comm.sendClientCommand(request.sessionToken, a.reference, static_cast<int32_t>(button)) != 0 && hooks.ui)
        hooks.ui->showHtmlMessage(p.caption, text, 0x30);
}

}  // namespace

void carryOutAction(const trans::ClientRequestAction& action, trans::CQVLCommClass& comm,
                    const ClientMessageRequest& request, const ServerRequestHooks& hooks) {
    if (action.reference.empty()) return;
    // PreparedAction only refers to the action, so a hook that goes on working after it returns
    // must copy what it needs. The billing and PIN requests below hold copies.
    PreparedAction p{action, actionText(action.captionParameters, action.caption),
                     actionText(action.textParameters, action.text)};
    switch (action.kind) {
    case KerberosAuthentication:
        if (hooks.kerberos) hooks.kerberos(p, comm, request);
        break;
    case Message:
    case ShortIdMessage:
        showMessage(p, comm, request, hooks);
        break;
    case Balloon: {
        std::u16string title = p.caption;
        std::u16string text = p.text;
        appendErrorCodeLine(text, action.errorCode);
        // The cut comes last so that it also covers the error line just added.
        cutBalloonTexts(title, text);
        if (hooks.ui) hooks.ui->showTrayBalloon(title, text, action.style);
        break;
    }
    case OpenDocument:
        if (hooks.openDocument) hooks.openDocument(p.text);
        break;
    case BillingCode:
        if (hooks.startBilling) hooks.startBilling(BillingCodeRequest{action.reference, p.caption, p.text});
        break;
    case PlainTextAuthentication:
        if (hooks.plainText) hooks.plainText(p, comm, request);
        break;
    case PinCode: {
        const PinRule rule = parsePinRule(action.parameter);
        PinCodeRequest pin;
        pin.minLength = static_cast<uint32_t>(rule.minLength);
        pin.maxLength = static_cast<uint32_t>(rule.maxLength);
        pin.reference = action.reference;
        pin.style = action.style;
        pin.caption = p.caption;
        pin.text = p.text;
        pin.numericOnly = rule.digitsOnly;
        if (hooks.startPinCode) hooks.startPinCode(std::move(pin));
        break;
    }
    default:
        break;
    }
}

void processClientMessageRequest(const ClientMessageRequest& request, const ServerRequestHooks& hooks) {
    std::string host;
    uint16_t port = 0;
    if (hooks.serverAddress) {
        hooks.serverAddress(request.serverUuid, host, port);
    } else {
        host = platform::text::toUtf8(client::CregistryClient::regReadServerIp(request.serverUuid),
                                      platform::text::substitute);
        port = static_cast<uint16_t>(client::CregistryClient::regReadServerPort(request.serverUuid));
    }
    trans::CQVLCommClass comm(host, port);
    // This is the token kept for the asking server; the check in showMessage compares the current
    // token with the one in the request.
    const std::string token =
        hooks.tokenForServer ? hooks.tokenForServer(request.serverUuid) : getSessionTokenForServer(request.serverUuid);
    int status = 0;
    const std::vector<trans::ClientRequestAction> actions = comm.sendCommand30(token, status);
    // The actions share one connection object and run in order, so a box waiting for its button
    // holds back the actions behind it.
    for (const trans::ClientRequestAction& action : actions) carryOutAction(action, comm, request, hooks);
}

}  // namespace quorvel::tray
