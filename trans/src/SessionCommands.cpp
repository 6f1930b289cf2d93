// The tray program's requests: session (27, 64, 30, 31, 57, 29, 42),
// credentials (36, 58, 56, 61) and billing (46 to 50).
#include <algorithm>

#include "platform/bytes/ByteCursor.h"
#include "trans/src/CQVLCommClass.h"
#include "trans/src/RsaCrypt.h"

namespace trans {

namespace {

// Largest key of command 58 taken from a server (a 2048-bit public key in DER
// is under 300 bytes).
constexpr uint32_t kMaxServerKeySize = 16 * 1024;
// Rows reserved ahead of their batches at most.
constexpr size_t kReserveLimit = 256;
// Rows of a billing-code list taken at most.
constexpr uint32_t kMaxBillingRows = 100000;

// Works on its own copy and changes only ASCII A to Z, so the result does not depend on a locale:
// "AB3F" becomes "ab3f", and other characters stay as they are.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The UTF-16 units of a wide text as bytes, low byte first.
std::vector<uint8_t> unitBytes(const std::u16string& text) {
    std::vector<uint8_t> out;
    platform::bytes::ByteWriter(out).units(text);
    return out;
}

// Sends one encrypted text as a raw block of its own, outside any message. The length counts
// bytes, twice the units: 256 units go out as 512 bytes.
bool sendBlock(CTrans& t, const std::u16string& cipher) {
    const std::vector<uint8_t> bytes = unitBytes(cipher);
    return t.sendData(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace

// ---- session commands ------------------------------------------------------------

int CQVLCommClass::createSessionVersion(uint16_t version, const std::u16string& userName,
                                        const std::u16string& domain, const std::u16string& localeName,
                                        const std::u16string& localeSetting, const std::string& localeNameNarrow,
                                        uint32_t sessionId, uint32_t logonIdLow, uint32_t logonIdHigh,
                                        const std::string& lastBootTime, uint8_t kerberosCheck,
                                        uint32_t displayWidth, uint32_t displayHeight,
                                        const std::string& clientVersion, const std::string& clientUniqueId,
                                        const std::string* extraText, std::string& token) {
    try {
        // Sized before writing: two bytes for each UTF-16 unit and one for each narrow character.
        // The 64 covers the rest, which is at most 39 bytes: nine length prefixes of 2, five
        // 32-bit numbers and one byte.
        auto m = newMessage(64 + 2 * (userName.size() + domain.size() + localeName.size() + localeSetting.size()) +
                            localeNameNarrow.size() + lastBootTime.size() + clientVersion.size() +
                            clientUniqueId.size() + (extraText ? extraText->size() : 0));
        // The fields carry no names, so their order is the format. Note that the narrow locale
        // name comes after the display size, not beside the wide one.
        m->writeWString(userName);
        m->writeWString(domain);
        m->writeWString(localeName);
        m->writeWString(localeSetting);
        m->writeUInt32(sessionId);
        m->writeUInt32(logonIdLow);
        m->writeUInt32(logonIdHigh);
        m->writeString(lastBootTime);
        m->writeUInt8(kerberosCheck);
        m->writeUInt32(displayWidth);
        m->writeUInt32(displayHeight);
        m->writeString(localeNameNarrow);
        m->writeString(clientVersion);
        m->writeString(clientUniqueId);
        // Presence depends on the pointer, not on the content: an empty extra text is still
        // written, as an empty string.
        if (extraText) m->writeString(*extraText);
        // The message is moved into the request, so m must not be used after this line.
        std::unique_ptr<CTrans> t = startRequest(27, version, std::move(m));
        // Only this exit clears the token. When the reply is missing or reading it throws, the
        // caller's token keeps its old value.
        if (!t) {
            token.clear();
            return 2;
        }
        MessagePtr reply = receiveMessage(*t);
        if (!reply) return 2;
        // The token is the only field read from the reply. A reply too short for it throws and
        // ends in the catch below, so 0 means that a token was read, though it may be empty.
        token = reply->readString();
        t->closeConnection();
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Asks for version 2. The payload is the same as in version 1; only the version number given to
// startRequest differs, and the null pointer leaves out the extra text.
int CQVLCommClass::createSession(const std::u16string& userName, const std::u16string& domain,
                                 const std::u16string& localeName, const std::u16string& localeSetting,
                                 const std::string& localeNameNarrow, uint32_t sessionId, uint32_t logonIdLow,
                                 uint32_t logonIdHigh, const std::string& lastBootTime, uint8_t kerberosCheck,
                                 uint32_t displayWidth, uint32_t displayHeight, const std::string& clientVersion,
                                 const std::string& clientUniqueId, std::string& token) {
    return createSessionVersion(2, userName, domain, localeName, localeSetting, localeNameNarrow, sessionId,
                                logonIdLow, logonIdHigh, lastBootTime, kerberosCheck, displayWidth, displayHeight,
                                clientVersion, clientUniqueId, nullptr, token);
}

// Kept apart from createSession for the version number alone, so a field added for one of them in
// createSessionVersion reaches the other too.
int CQVLCommClass::createSessionV1(const std::u16string& userName, const std::u16string& domain,
                                   const std::u16string& localeName, const std::u16string& localeSetting,
                                   const std::string& localeNameNarrow, uint32_t sessionId, uint32_t logonIdLow,
                                   uint32_t logonIdHigh, const std::string& lastBootTime, uint8_t kerberosCheck,
                                   uint32_t displayWidth, uint32_t displayHeight, const std::string& clientVersion,
                                   const std::string& clientUniqueId, std::string& token) {
    return createSessionVersion(1, userName, domain, localeName, localeSetting, localeNameNarrow, sessionId,
                                logonIdLow, logonIdHigh, lastBootTime, kerberosCheck, displayWidth, displayHeight,
                                clientVersion, clientUniqueId, nullptr, token);
}

// Version 3 is the only one with the extra text, which goes last, after the fields shared with
// versions 1 and 2.
int CQVLCommClass::createSessionV3(const std::u16string& userName, const std::u16string& domain,
                                   const std::u16string& localeName, const std::u16string& localeSetting,
                                   const std::string& localeNameNarrow, uint32_t sessionId, uint32_t logonIdLow,
                                   uint32_t logonIdHigh, const std::string& lastBootTime, uint8_t kerberosCheck,
                                   uint32_t displayWidth, uint32_t displayHeight, const std::string& clientVersion,
                                   const std::string& clientUniqueId, const std::string& extraText,
                                   std::string& token) {
    return createSessionVersion(3, userName, domain, localeName, localeSetting, localeNameNarrow, sessionId,
                                logonIdLow, logonIdHigh, lastBootTime, kerberosCheck, displayWidth, displayHeight,
                                clientVersion, clientUniqueId, &extraText, token);
}

// Returns 0 when the server confirms the token, 1 when it answers zero or sends no reply, and 2
// when the request could not be started or something threw. A 1 therefore does not prove that the
// server turned the token down.
int CQVLCommClass::sendCommand64(const std::string& token) {
    try {
        auto m = newMessage(token.size() + 2);
        m->writeString(token);
        std::unique_ptr<CTrans> t = startRequest(64, 1, std::move(m));
        if (!t) return 2;
        MessagePtr reply = receiveMessage(*t);
        if (!reply) return 1;
        const bool valid = reply->readUInt8() != 0;
        t->closeConnection();
        return valid ? 0 : 1;
    } catch (const std::exception&) {
        // The text of the exception is dropped here; it does not go through failed as in most of
        // the other commands.
        return 2;
    }
}

// Fetches a list: the first reply message holds the row count and each row follows in a message of
// its own. There is no try block, so a malformed message reaches the caller as an exception, while
// connection trouble is told through result.
std::vector<ClientRequestAction> CQVLCommClass::sendCommand30(const std::string& token, int& result) {
    result = 0;
    std::vector<ClientRequestAction> actions;
    auto m = newMessage(token.size() + 2);
    m->writeString(token);
    std::unique_ptr<CTrans> t = startRequest(30, 2, std::move(m));
    if (!t) {
        result = 2;
        return actions;
    }
    MessagePtr first = receiveMessage(*t);
    if (!first) {
        result = 2;
        return actions;
    }
    const uint16_t n = first->readUInt16();
    // The count is only a claim until the rows arrive. A count of 60000 reserves 256 entries and
    // the vector grows from there as rows are read.
    actions.reserve(std::min<size_t>(n, kReserveLimit));
    for (uint16_t i = 0; i < n; ++i) {
        MessagePtr row = receiveMessage(*t);
        // Leaves the loop instead of returning, so the connection is still closed and the rows
        // read so far are handed over. With a count of 5 and the third row missing, the caller
        // gets two actions and result 2.
        if (!row) {
            result = 2;
            break;
        }
        ClientRequestAction action;
        // This 2 has to match the version asked for in startRequest above, because it decides
        // whether the parameter lists and the error code are read from the row.
        readPayload(*row, action, 2);
        actions.push_back(action);
    }
    t->closeConnection();
    return actions;
}

// The number goes first on the wire and the token last, the reverse of the parameter order. No
// reply is read here, so the result tells nothing about what the server did with the command.
int CQVLCommClass::sendClientCommand(const std::string& token, const std::string& commandText, int32_t value) {
    try {
        // The 8 is the 4-byte number plus a 2-byte length prefix for each of the two strings.
        auto m = newMessage(8 + commandText.size() + token.size());
        m->writeInt32(value);
        m->writeString(commandText);
        m->writeString(token);
        return oneWay(31, 1, std::move(m));
    } catch (const std::exception& e) {
        return failed(e);
    }
}

int CQVLCommClass::sendCommand57(const std::string& token, bool& answer) {
    // Set before anything can fail, so answer is false after every failure. Only the return value
    // tells a server's no (0) from a failed request.
    answer = false;
    try {
        auto m = newMessage(token.size() + 2);
        m->writeString(token);
        MessagePtr reply;
        // The reply is dereferenced below without a null check, which relies on exchange filling
        // it whenever it returns 0.
        if (exchange(57, 1, std::move(m), &reply) != 0) return 2;
        answer = reply->readUInt8() != 0;
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Sends a number and a text without reading a reply. Exceptions are not caught here, so callers
// need their own handler. The 6 is the 4-byte number plus the 2-byte length prefix.
int CQVLCommClass::sendCommand29(uint32_t value, const std::string& text) {
    auto m = newMessage(6 + text.size());
    m->writeUInt32(value);
    m->writeString(text);
    return oneWay(29, 1, std::move(m));
}

// The codes differ from the neighbouring commands: 1 means that the request could not be started,
// 2 that no reply came. The request has no payload, hence the null message. Exceptions from
// reading go to the caller, and by then first may already be overwritten.
int CQVLCommClass::sendCommand42(std::string& first, std::string& second) {
    std::unique_ptr<CTrans> t = startRequest(42, 1, nullptr);
    if (!t) return 1;
    MessagePtr reply = receiveMessage(*t);
    if (!reply) return 2;
    first = reply->readString();
    second = reply->readString();
    t->closeConnection();
    return 0;
}

// ---- credential commands -------------------------------------------------------------

std::string serverKeyFingerprint(const std::string& key) { return sha256Hex(key); }

// True when the key may be used: it matches the pinned fingerprint and the
// verifier takes it. Tells the key sink which key it was either way.
bool CQVLCommClass::acceptServerKey(const std::string& key, const char* operation) {
    const std::string fingerprint = serverKeyFingerprint(key);
    // The pin may be written in upper or lower case, as it is lowered before the comparison. An
    // empty pin means that nothing is compared, and the decision is left to the verifier if one is
    // set.
    bool accepted = pinnedServerKeyFingerprint.empty() || lower(pinnedServerKeyFingerprint) == fingerprint;
    // Asked only after the pin has matched or is empty, so a verifier can refuse a key but cannot
    // overrule a pin that does not match.
    if (accepted && serverKeyVerifier) accepted = serverKeyVerifier(key, fingerprint);
    if (serverKeyLog) {
        if (accepted) serverKeyLog(std::string(operation) + " server key SHA-256 " + fingerprint, 0, 1);
        else serverKeyLog(std::string(operation) + " server key refused, SHA-256 " + fingerprint, 0, 3);
    }
    return accepted;
}

// Sends the token and status as a message and the ticket after it as a raw block. Returns 1 for an
// empty token or when no connection was made, and 2 when the connection stood but the data did not
// go out.
int CQVLCommClass::sendCommand36(const std::string& token, const uint8_t* ticket, uint32_t ticketLength,
                                 int8_t status) {
    // Checked first, so that an empty token causes no network traffic.
    if (token.empty()) return 1;
    try {
        auto m = newMessage(token.size() + 3);
        m->writeString(token);
        m->writeInt8(status);
        // startRequest reports two things: the returned connection, and through this flag whether
        // the messages went out. The flag starts false, so success has to be reported explicitly.
        bool sent = false;
        std::unique_ptr<CTrans> t = startRequest(36, 1, std::move(m), &sent);
        if (!t) return 1;
        // A null or zero-length ticket sends no block, and the result then rests on the message
        // alone. The ticket is also held back when the message before it failed.
        if (sent && ticketLength > 0 && ticket) sent = t->sendData(ticket, ticketLength);
        t->closeConnection();
        return sent ? 0 : 2;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Fetches the server's public key, which comes as a raw block after the reply message. The
// caller's key changes only when the whole exchange worked and acceptServerKey took the key.
int CQVLCommClass::sendCommand58(std::string& key) {
    try {
        std::unique_ptr<CTrans> t = startRequest(58, 1, nullptr);
        if (!t) return 2;
        MessagePtr reply = receiveMessage(*t);
        if (!reply) return 2;
        (void)reply->readString();
        (void)reply->readUInt32();
        // Set before receiveData is called, so that the limit of 16384 bytes is in force when the
        // block's length arrives.
        t->maxRawBlockSize = kMaxServerKeySize;
        std::unique_ptr<uint8_t[]> block;
        uint32_t length = 0;
        // A failed read, a missing block and a zero length are treated alike, so the fingerprint
        // is taken over at least one byte.
        if (!t->receiveData(block, length) || !block || length == 0) return 2;
        t->closeConnection();
        // Built with an explicit length because a binary key can hold zero bytes, at which a plain
        // C string would end.
        std::string received(reinterpret_cast<const char*>(block.get()), length);
        if (!acceptServerKey(received, "CQVLCommClass::sendCommand58")) return 2;
        key = std::move(received);
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Encrypts user name, domain and password separately with the server's key and sends each as a raw
// block behind the message. Returns 0 once a reply was read; the server's verdict is in code and
// text, so callers must look there too.
int CQVLCommClass::sendPlainTextAuthentication(int8_t status, const std::string& token,
                                               const std::u16string& userName, const std::u16string& domain,
                                               const std::u16string& password, const std::string& key,
                                               std::u16string& text, int& code) {
    try {
        RsaContext rsa;
        rsa.rsaInit();
        // The key comes from the caller, so it is checked again here. This stands before the
        // encryption and the connection, so a refused key means that nothing is encrypted or sent.
        if (!acceptServerKey(key, "CQVLCommClass::sendPlainTextAuthentication")) return 2;
        const std::u16string user = rsa.rsaEncryptWide(userName, key);
        const std::u16string dom = rsa.rsaEncryptWide(domain, key);
        const std::u16string pass = rsa.rsaEncryptWide(password, key);
        // An empty result counts as a failed encryption. Stopping here, before the request starts,
        // keeps the server from waiting for three blocks and getting fewer.
        if (user.empty() || dom.empty() || pass.empty()) return 2;
        auto m = newMessage(token.size() + 3);
        m->writeInt8(status);
        m->writeString(token);
        bool sent = false;
        std::unique_ptr<CTrans> t = startRequest(56, 1, std::move(m), &sent);
        if (!t) return 2;
        // The chain stops at the first block that fails. The order is user, password, domain,
        // unlike sendPinCode, which sends the domain second; the blocks carry no labels, so the
        // order must stay.
        sent = sent && sendBlock(*t, user) && sendBlock(*t, pass) && sendBlock(*t, dom);
        if (!sent) return 2;
        MessagePtr reply = receiveMessage(*t);
        if (!reply) return 2;
        // The 16-bit code is widened to int, so it lies between 0 and 65535 and is not negative.
        code = reply->readUInt16();
        text = reply->readWString();
        t->closeConnection();
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Works like sendPlainTextAuthentication, with a PIN in place of the password and a reference text
// added to the message. The server's answer is handed over as the raw byte, and 0 only means that
// it was read.
int CQVLCommClass::sendPinCode(const std::string& token, const std::string& reference,
                               const std::u16string& userName, const std::u16string& domain,
                               const std::u16string& pin, const std::string& key, int8_t status, uint8_t& answer,
                               std::u16string& text) {
    try {
        RsaContext rsa;
        rsa.rsaInit();
        if (!acceptServerKey(key, "CQVLCommClass::sendPinCode")) return 2;
        const std::u16string user = rsa.rsaEncryptWide(userName, key);
        const std::u16string dom = rsa.rsaEncryptWide(domain, key);
        const std::u16string code = rsa.rsaEncryptWide(pin, key);
        // A missing block would shift the others on the wire.
        if (user.empty() || dom.empty() || code.empty()) return 2;
        // The 5 is one status byte plus the 2-byte length prefixes of token and reference.
        auto m = newMessage(token.size() + reference.size() + 5);
        m->writeInt8(status);
        m->writeString(token);
        m->writeString(reference);
        bool sent = false;
        std::unique_ptr<CTrans> t = startRequest(61, 1, std::move(m), &sent);
        if (!t) return 2;
        // The order is user, domain, PIN. When a block fails the rest are skipped and no reply is
        // awaited.
        sent = sent && sendBlock(*t, user) && sendBlock(*t, dom) && sendBlock(*t, code);
        if (!sent) return 2;
        MessagePtr reply = receiveMessage(*t);
        if (!reply) return 2;
        answer = reply->readUInt8();
        text = reply->readWString();
        t->closeConnection();
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// ---- billing commands --------------------------------------------------------------

void sendStringRequest(const std::string& server, uint16_t port, int timeoutSeconds, uint16_t command,
                       uint16_t version, const std::string& payload, Command46Reply& reply, int& result) {
    try {
        // A free function without access to the class, so it builds its own connection from the
        // given server and port instead of calling startRequest.
        CTrans t;
        t.setServer(server);
        t.setPort(port);
        // The header is stored before the payload, as the server needs the command and version
        // first. Both are queued before the connection is opened and go out together in
        // sendMessages.
        MessagePtr header = createRequestHeader(command, version);
        t.storeMessage(header);
        MessagePtr m = newMessage(payload.size() + 2);
        m->writeString(payload);
        m->finalize();
        t.storeMessage(m);
        if (!t.openConnection(timeoutSeconds, TransLogCallback())) {
            result = 2;
            return;
        }
        t.sendMessages(TransLogCallback());
        MessagePtr r = receiveMessage(t);
        if (!r) {
            result = 2;
            return;
        }
        // Takes no version: this reader knows only the layout with parameter lists, so the version
        // passed in must be one the server answers that way. Command 46 uses 2.
        readPayload(*r, reply);
        // Set only after the reply has been read in full, so a malformed reply leaves through the
        // catch with 2.
        result = 0;
        t.closeConnection();
    } catch (const std::exception&) {
        result = 2;
    }
}

int CQVLCommClass::sendCommand46(const std::string& token, Command46Reply& reply) {
    // Starts as failed; sendStringRequest overwrites it on each of its paths. Exceptions are
    // swallowed there, so no failure text is kept for this command.
    int result = 2;
    sendStringRequest(server, port, connectTimeout, 46, 2, token, reply, result);
    return result;
}

int CQVLCommClass::sendCommand47(const Command47Request& request, Command47Reply& reply) {
    try {
        auto m = newMessage(payloadSize(request));
        writePayload(*m, request);
        MessagePtr r;
        // Version 2 is asked for because the reply is read with parameter lists, the only layout
        // its reader knows.
        if (exchange(47, 2, std::move(m), &r) != 0) return 2;
        readPayload(*r, reply);
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Sends the token, the code and the confirmation byte and reads no reply. The 5 is two length
// prefixes of 2 bytes plus that byte.
int CQVLCommClass::sendCommand48(const std::string& token, const std::string& code, int8_t confirmed) {
    try {
        auto m = newMessage(token.size() + code.size() + 5);
        m->writeString(token);
        m->writeString(code);
        m->writeInt8(confirmed);
        return oneWay(48, 1, std::move(m));
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Must keep the same field order as readBillingCodeEntry, with the number between the second and
// third text. The kind travels as a signed 16-bit number, so only -32768 to 32767 survive the
// trip.
void writeBillingCodeEntry(CQVLMessage& m, const BillingCodeEntry& e) {
    m.writeWString(e.firstText);
    m.writeWString(e.secondText);
    m.writeUInt32(e.number);
    m.writeWString(e.thirdText);
    m.writeWString(e.fourthText);
    m.writeInt16(static_cast<int16_t>(e.kind));
}

// Counterpart of writeBillingCodeEntry; a field added to one has to be added to the other at the
// same place.
void readBillingCodeEntry(CQVLMessage& m, BillingCodeEntry& e) {
    e.firstText = m.readWString();
    e.secondText = m.readWString();
    e.number = m.readUInt32();
    e.thirdText = m.readWString();
    e.fourthText = m.readWString();
    e.kind = m.readInt16();
}

// Appends the received rows to the list without clearing it, so earlier entries stay. After a
// failure part way, the rows read until then remain in the list although the result is not 0.
int CQVLCommClass::sendCommand49(const std::string& token, int8_t mode, const std::u16string& text, uint32_t number,
                                 std::vector<BillingCodeEntry>* list) {
    // A missing list is a caller's mistake and gives 1 before any connection is made.
    if (!list) return 1;
    try {
        auto m = newMessage(token.size() + 2 * text.size() + 10);
        m->writeString(token);
        m->writeInt8(mode);
        m->writeWString(text);
        m->writeUInt32(number);
        std::unique_ptr<CTrans> t = startRequest(49, 1, std::move(m));
        if (!t) return 2;
        MessagePtr first = receiveMessage(*t);
        if (!first) return 2;
        const uint32_t n = first->readUInt32();
        // A larger count fails the whole command instead of being cut down; exactly 100000 rows
        // are still taken.
        if (n > kMaxBillingRows) return 2;
        for (uint32_t i = 0; i < n; ++i) {
            MessagePtr row = receiveMessage(*t);
            if (!row) return 2;
            BillingCodeEntry e;
            readBillingCodeEntry(*row, e);
            list->push_back(std::move(e));
        }
        t->closeConnection();
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

int CQVLCommClass::sendCommand50(const std::string& token, uint8_t& first, std::u16string& text, bool& flag) {
    try {
        auto m = newMessage(token.size() + 2);
        m->writeString(token);
        MessagePtr r;
        if (exchange(50, 1, std::move(m), &r) != 0) return 2;
        // The outputs are filled one by one in wire order, so a reply that ends early can leave
        // first changed while text and flag keep their old values.
        first = r->readUInt8();
        text = r->readWString();
        flag = r->readUInt8() != 0;
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

}  // namespace trans
