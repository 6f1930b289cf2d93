#pragma once
// Tray message 0: fetch the asking server's list of actions (command 30) and
// carry them out in order: message boxes with or without an answer,
// balloons, documents, Short IDs, the two authentications, and the billing
// and PIN-code dialogs (each on a thread of its own).
#include <cstdint>
#include <functional>
#include <string>

#include "client/core/OpenableDocument.h"
#include "client/core/TrayProgram.h"
#include "client/core/TrayUi.h"
#include "trans/src/TypedMessages.h"

namespace trans {
class CQVLCommClass;
}

namespace quorvel::tray {

enum ClientRequestActionKind : uint32_t {
    KerberosAuthentication = 0,
    Message = 1,
    Balloon = 2,
    OpenDocument = 3,
    BillingCode = 4,
    PlainTextAuthentication = 5,
    PinCode = 6,
    ShortIdMessage = 7,
};

// The payload of a billing-code thread.
struct BillingCodeRequest {
    std::string reference;
    std::u16string caption;
    std::u16string text;
};

// An action with its caption and body text as shown to the user.
struct PreparedAction {
    const trans::ClientRequestAction& action;
    std::u16string caption;
    std::u16string text;
};

// "n4/8": digits only, 4 to 8. Numbers are read like strtol (base 10).
struct PinRule {
    bool digitsOnly = false;
    int32_t minLength = 0;
    int32_t maxLength = 0;
};
PinRule parsePinRule(const std::string& rule);

// The caption or body text: the plain text for message id -1 or an id
// without local text; "Failed to parse(read) message from server" when the
// server's text cannot be formatted.
std::u16string actionText(const trans::MessageParameterList& parameters, const std::u16string& plain);
// "\n(Error code: N)" appended, every "%1%" of the text replaced by N; no
// change for 0.
void appendErrorCodeLine(std::u16string& text, uint32_t errorCode);
// The answer sent for a box that is not shown (the session changed).
int32_t defaultAnswer(uint32_t style);

// Where the request's work goes. Unset hooks fall back to the program's
// own (tokens, registry address) or do nothing (documents, dialogs).
struct ServerRequestHooks {
    TrayUi* ui = nullptr;
    // Default: getSessionToken() / getSessionTokenForServer().
    std::function<std::string()> currentToken;
    std::function<std::string(const std::u16string& server)> tokenForServer;
    // Default: "ip" and "port" of the server's key.
    std::function<void(const std::u16string& server, std::string& host, uint16_t& port)> serverAddress;
    // Opens a document or link (the body text of kind 3).
    std::function<void(const std::u16string& target)> openDocument;
    // Start the dialog threads; they must return at once.
    std::function<void(BillingCodeRequest)> startBilling;
    std::function<void(PinCodeRequest)> startPinCode;
    // The two authentications, with the asking server's connection.
    std::function<void(const PreparedAction&, trans::CQVLCommClass&, const ClientMessageRequest&)> kerberos;
    std::function<void(const PreparedAction&, trans::CQVLCommClass&, const ClientMessageRequest&)> plainText;
};

void processClientMessageRequest(const ClientMessageRequest& request, const ServerRequestHooks& hooks);

// One action (after the list was fetched); exposed for tests.
void carryOutAction(const trans::ClientRequestAction& action, trans::CQVLCommClass& comm,
                    const ClientMessageRequest& request, const ServerRequestHooks& hooks);

}  // namespace quorvel::tray
