// Hand-over of a held job between workstations: command 23 (server to the
// holding workstation), command 24 with its two answers and the file
// (holding workstation to the hand-over point) and command 25 (the result,
// to the server).
#include <thread>

#include "trans/src/CQVLCommClass.h"
#include "trans/src/TransErrors.h"

namespace trans {

namespace {

void logIf(const TransLogCallback& log, const std::string& text, int level) {
    if (log) log(text, 0, level);
}

// The bool of message 1 of the batch `t` received last; nullopt without one
// (or one too short to hold it: why is kept in `failure`).
std::optional<bool> boolAnswer(CTrans& t, std::string& failure) {
    MessagePtr m = t.getMessageIX(1);
    if (!m) return std::nullopt;
    try {
        return m->readBool();
    } catch (const std::exception& e) {
        failure = e.what();
        return std::nullopt;
    }
}

}  // namespace

bool isJobUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // These are the hyphens of the 8-4-4-4-12 form: 32 hex digits and 4 hyphens make the 36
        // characters. Both letter cases pass; braces or spaces fail.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

void writeHandoverTicket(CQVLMessage& m, const HandOverFields& s) {
    m.writeString(s.jobUuid);
    m.writeUInt32(s.fileSize);
    m.writeString(s.serverAddress);
    m.writeUInt16(s.serverPort);
    m.writeWString(s.userName);
    m.writeWString(s.documentName);
    m.writeBool(s.compress);
    // Written last and left out when empty, so readHandoverTicket can tell from the remaining
    // bytes whether a sum follows.
    if (!s.dataSum.empty()) m.writeString(s.dataSum);
}

// Reads the fields in the order writeHandoverTicket puts them. For version 1 reading stops after
// the document name and the job counts as uncompressed; version 2 adds the flag and an optional
// sum. False means an unsupported version, with s untouched, or a malformed job id, with s filled.
// A throw from a compulsory field passes to the caller.
bool readHandoverTicket(CQVLMessage& m, uint16_t version, HandOverFields& s) {
    if (version != 1 && version != 2) return false;
    s.jobUuid = m.readString();
    s.fileSize = m.readUInt32();
    s.serverAddress = m.readString();
    s.serverPort = m.readUInt16();
    s.userName = m.readWString();
    s.documentName = m.readWString();
    s.compress = version == 2 ? m.readBool() : false;
    s.dataSum.clear();
    if (version == 2 && m.remaining() > 0) {
        try {
            s.dataSum = m.readString();
        } catch (const CQVLMessageParserException&) {
            s.dataSum.clear();  // not a whole text: none (the ticket before it stands)
        }
    }
    return isJobUuid(s.jobUuid);
}

// ---- holding workstation ------------------------------------------------------------

int CQVLCommClass::parseCommand23(HandOverFields& s) {
    // Returns 0 for a usable request, 1 without a session or message, 2 for a malformed job id,
    // and the value of failed for an exception.
    if (!sessionConnection) return 1;
    MessagePtr m = sessionConnection->getMessageIX(1);
    if (!m) {
        dropSession();
        return 1;
    }
    // Read while the session still exists: sendHandOverRequestResultFunc connects to this address,
    // at the server port the message names.
    s.serverAddress = sessionConnection->getPeerAddress();
    int result = 0;
    try {
        if (getRequestVersion() < 1) throw TransException(kProtocolNotSupported);
        s.jobUuid = m->readString();
        s.handOverPointAddress = m->readString();
        s.handOverPointPort = m->readUInt16();
        s.serverPort = m->readUInt16();
        s.compress = m->readBool();
        if (!isJobUuid(s.jobUuid)) result = 2;
    } catch (const std::exception& e) {
        result = failed(e);
    }
    dropSession();
    return result;
}

// Sends the ticket on a new session and waits for the first answer. Accepted leaves that session
// open, because sendHandOverFile sends the file over it; the other outcomes drop it.
HandOverAnswer CQVLCommClass::sendHandOverTicket(const HandOverFields& ticket, int answerSeconds,
                                                 const TransLogCallback& log) {
    sessionConnection = newTransport(false);
    CTrans& t = *sessionConnection;
    if (!t.openConnection(connectTimeout, log)) {
        dropSession();
        return HandOverAnswer::ConnectFailed;
    }
    MessagePtr header = createRequestHeader(24, 2);
    t.storeMessage(header);
    MessagePtr m = newMessage(32 + ticket.jobUuid.size() + ticket.serverAddress.size() + ticket.dataSum.size() +
                              2 * (ticket.userName.size() + ticket.documentName.size()));
    writeHandoverTicket(*m, ticket);
    m->finalize();
    t.storeMessage(m);
    // A failed send or receive is only logged; what decides is whether an answer can be read
    // afterwards.
    if (!t.sendMessages(log)) logIf(log, "CQVLCommClass::sendHandOverTicketFile sendMessages failed", 2);
    if (!t.getMessages(log, nullptr, answerSeconds))
        logIf(log, "CQVLCommClass::sendHandOverTicketFile getMessages failed", 2);
    const std::optional<bool> accepted = boolAnswer(t, lastFailure_);
    // Holds only for an answer that is present and true; a missing one compares unequal.
    if (accepted == true) return HandOverAnswer::Accepted;
    dropSession();
    return accepted ? HandOverAnswer::Refused : HandOverAnswer::None;
}

// Takes over file: it is closed here when there is no session and by sendFile otherwise. afterSent
// runs on both paths, once the file is closed and before the wait for the answer, so it must not
// use the file. nullopt means no readable answer, false a negative one.
std::optional<bool> CQVLCommClass::sendHandOverFile(std::FILE* file, const std::function<void()>& afterSent,
                                                    int answerSeconds, const TransLogCallback& log) {
    if (!sessionConnection) {
        if (file) std::fclose(file);
        if (afterSent) afterSent();
        return std::nullopt;
    }
    CTrans& t = *sessionConnection;
    t.sendFile(file, std::u16string(), log);  // closes the file
    if (afterSent) afterSent();
    // A failed receive is logged by the transport; the missing answer is the caller's to report.
    t.getMessages(log, nullptr, answerSeconds);
    const std::optional<bool> received = boolAnswer(t, lastFailure_);
    dropSession();
    return received;
}

int CQVLCommClass::sendHandOverRequestResultFunc(const HandOverFields& s, uint16_t result, const HandOverWaits& waits,
                                                 const TransLogCallback& log) {
    CTrans t(s.serverAddress, s.serverPort);
    MessagePtr header = createRequestHeader(25, 1);
    t.storeMessage(header);
    MessagePtr m = newMessage(8 + s.jobUuid.size() + s.handOverPointAddress.size());
    m->writeUInt16(result);
    m->writeString(s.jobUuid);
    m->writeString(s.handOverPointAddress);
    m->finalize();
    t.storeMessage(m);
    if (!t.openConnection(s.connectTimeout, log)) {
        logIf(log, "CQVLCommClass::sendHandOverRequestResultFunc openConnection failed", 2);
        return 2;
    }
    if (!t.sendMessages(log)) {
        logIf(log, "CQVLCommClass::sendHandOverRequestResultFunc sendMessages failed", 2);
        t.closeConnection();
        return 2;
    }
    // Without acknowledge a completed send counts as success. With it a reply must also arrive as
    // message 1, and its absence makes sendHandOverRequestResult try again.
    if (s.acknowledge) {
        if (!t.getMessages(log, nullptr, waits.acknowledgeSeconds))
            logIf(log, "CQVLCommClass::sendHandOverRequestResultFunc getMessages failed", 2);
        // Any reply is the acknowledgement: its value is not used, so a
        // short one is taken as well.
        if (!t.getMessageIX(1)) {
            logIf(log, "CQVLCommClass::sendHandOverRequestResultFunc getMessageIX failed", 2);
            t.closeConnection();
            return 2;
        }
    }
    t.closeConnection();
    return 0;
}

// retryCount counts the tries after the first: 3 allows four attempts, with waits of d, 2d and 4d
// for a first delay d. 0 makes a single attempt, and a negative count sends nothing. The calling
// thread sleeps through the waits, and a final failure is not returned to the caller.
void CQVLCommClass::sendHandOverRequestResult(const HandOverFields& s, uint16_t result, const HandOverWaits& waits,
                                              const TransLogCallback& log) {
    const int retries = s.retryCount;
    if (retries < 0) return;
    auto delay = waits.firstRetryDelay;
    for (int attempt = 1; attempt <= retries + 1; ++attempt) {
        if (sendHandOverRequestResultFunc(s, result, waits, log) == 0) return;
        if (attempt == retries + 1) return;
        logIf(log, "CQVLCommClass::sendHandOverRequestResult call retry " + std::to_string(attempt), 2);
        std::this_thread::sleep_for(delay);
        delay *= 2;
    }
}

// ---- hand-over point ----------------------------------------------------------------

int CQVLCommClass::parseCommand24(HandOverFields& s) {
    // Unlike parseCommand23, this keeps the session open, since sendHandOverAnswer and
    // receiveHandOverFile go on using it. 2 covers both an unsupported version and a malformed job
    // id.
    if (!sessionConnection) return 1;
    MessagePtr m = sessionConnection->getMessageIX(1);
    if (!m) return 1;
    try {
        if (!readHandoverTicket(*m, getRequestVersion(), s)) return 2;
    } catch (const std::exception& e) {
        return failed(e);
    }
    return 0;
}

// Sends one bool without a request header, the form boolAnswer reads on the holding workstation.
bool CQVLCommClass::sendHandOverAnswer(bool value) {
    if (!sessionConnection) return false;
    CTrans& t = *sessionConnection;
    t.clearMessages();  // what the request left unread is not sent back
    MessagePtr m = newMessage(1);
    m->writeBool(value);
    m->finalize();
    t.storeMessage(m);
    return t.sendMessages(TransLogCallback());
}

CQVLCommClass::HandOverReceipt CQVLCommClass::receiveHandOverFile(
    std::u16string& name, const std::string& folder, uint32_t size,
    std::optional<std::chrono::steady_clock::time_point> deadline, const TransLogCallback& log) {
    HandOverReceipt receipt;
    if (!sessionConnection) return receipt;
    CTrans& t = *sessionConnection;
    // Both limits are set before receiveFile runs; the deadline is cleared afterwards so that it
    // does not stay on the session for later transfers.
    t.expectedFileSize = size;
    t.transferDeadline = deadline;
    bool fresh = false;
    receipt.whole = t.receiveFile(name, folder, fresh, log);
    t.transferDeadline.reset();
    // Needs an incomplete file, a given deadline and that time passed. A connection that breaks
    // early gives false, and so does a whole file that ends late.
    receipt.cutOff = !receipt.whole && deadline && std::chrono::steady_clock::now() >= *deadline;
    receipt.bytes = t.bytesTransferred();
    return receipt;
}

// The shared pointer lets a holder keep the watch after the session is dropped; it is null without
// a session.
std::shared_ptr<ConnectionWatch> CQVLCommClass::sessionWatch() const {
    return sessionConnection ? sessionConnection->watch : nullptr;
}

}  // namespace trans
