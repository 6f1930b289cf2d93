// Receiving side of the print request (command 1), the session request
// (command 27) and the session check (command 64).
#include "trans/src/CQVLCommClass.h"

namespace trans {

namespace {

// Versions are stored unsigned but judged as signed, so 0 and everything from 0x8000 up count as
// below one: 0x8000 becomes -32768.
bool versionBelowOne(uint16_t version) { return static_cast<int16_t>(version) < 1; }

}  // namespace

void readPrintRequestFields(CQVLMessage& m, PrintRequestRecord& r, uint16_t version) {
    // Each version adds its fields after those of the earlier ones, so the blocks must stay in
    // ascending order. Version 7, for example, reads up to requestKind and stops there. Fields of
    // later versions are not touched, apart from the three extra values, which get substitutes
    // below version 10.
    const int16_t v = static_cast<int16_t>(version);
    r.userName = m.readWString();
    r.domain = m.readWString();
    r.documentName = m.readWString();
    r.queueName = m.readString();
    r.clientIdentifier = m.readString();
    r.driverPackageId = m.readString();
    r.configurationId = m.readString();
    r.spareText1 = m.readString();
    r.spareText2 = m.readString();
    r.clientMode = static_cast<int16_t>(m.readUInt16());
    r.osMajor = m.readUInt32();
    r.osMinor = m.readUInt32();
    r.servicePackMajor = m.readUInt16();
    r.servicePackMinor = m.readUInt16();
    r.processorArchitecture = m.readUInt16();
    r.localeName = m.readWString();
    if (v >= 2) {
        r.jobValue1 = m.readUInt32();
        r.jobValue2 = m.readUInt32();
        r.jobValue3 = m.readUInt32();
        r.jobText = m.readString();
        r.reserved = m.readUInt8() != 0;
    }
    if (v >= 3) r.queueModel = m.readWString();
    if (v >= 4) {
        r.machineName = m.readWString();
        r.notifyName = m.readWString();
    }
    if (v >= 6) r.osProductType = m.readUInt8();
    if (v >= 7) r.requestKind = m.readUInt8();
    if (v >= 8) {
        r.extraText = m.readString();
        r.flag = m.readUInt8() != 0;
        r.extraNumber = m.readUInt32();
        r.extraWideText = m.readWString();
    }
    if (v >= 10) {
        r.extraValue1 = m.readUInt16();
        r.extraValue2 = m.readUInt16();
        r.extraValue3 = m.readUInt16();
    } else {
        // Older requests lack these three values, so the first is taken from clientMode, read
        // above, and the others get fixed defaults.
        r.extraValue1 = r.clientMode;
        r.extraValue2 = 1;
        r.extraValue3 = 0;
    }
    if (v >= 11) r.guestPrintRequested = m.readBool();
}

// Without a session this returns the text "error" instead of an address, so callers must not
// assume that the result can be parsed.
std::string CQVLCommClass::getPeerAddress() {
    if (!sessionConnection) return "error";
    return sessionConnection->getPeerAddress();
}

int CQVLCommClass::parsePrintRequest(PrintRequestRecord& record) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    record.requestVersion = requestVersion;
    // These two fields are read only from versions 6 and 7 on. Clearing them first keeps a reused
    // record from showing the values of an earlier request.
    record.osProductType = 0;
    record.requestKind = 0;
    if (versionBelowOne(requestVersion)) throw TransException(kProtocolNotSupported);
    readPrintRequestFields(*m, record, requestVersion);
    // Stored in the object once all fields have been read, so a request that fails to parse leaves
    // the previous address in place.
    requestPeerAddress = getPeerAddress();
    return 0;
}

// A version below one throws even when there is no session; only after that does a missing
// connection return 2. Callers have to handle both.
int CQVLCommClass::sendPrintRequestReply(PrintRequestReply reply) {
    if (versionBelowOne(requestVersion)) throw TransException(kProtocolNotSupported);
    if (!sessionConnection) return 2;
    auto m = std::make_unique<CQVLMessage>();
    m->reset(4 + reply.replyText.size());
    m->index = 1;
    m->writeInt16(static_cast<int16_t>(reply.resultCode));
    m->writeString(reply.replyText);
    m->finalize();
    answerOnSession(std::move(m));
    return 0;
}

void CQVLCommClass::endPrintRequest() { dropSession(); }

// Returns 1 without a message and throws for a version below one. The reads follow the order of
// the message, and later versions append to its end.
int CQVLCommClass::parseSessionRequest(SessionRequestRecord& record) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    record.clientAddress = quorvel::network::IPAddress(getPeerAddress());
    if (versionBelowOne(requestVersion)) throw TransException(kProtocolNotSupported);
    record.userName = m->readWString();
    record.domain = m->readWString();
    record.localeName = m->readWString();
    record.localeSetting = m->readWString();
    record.sessionId = m->readUInt32();
    record.logonIdLow = m->readUInt32();
    record.logonIdHigh = m->readUInt32();
    record.lastBootTime = m->readString();
    record.kerberosCheck = m->readUInt8() != 0;
    record.displayWidth = m->readUInt32();
    record.displayHeight = m->readUInt32();
    record.localeNameNarrow = m->readString();
    record.clientVersion = m->readString();
    const int16_t v = static_cast<int16_t>(requestVersion);
    if (v >= 2) record.clientUniqueId = m->readString();
    // From version 3 on, the address named by the client replaces the peer address set above;
    // older requests keep the peer address.
    if (v >= 3) record.clientAddress = quorvel::network::IPAddress(m->readString());
    return 0;
}

int CQVLCommClass::sendSessionReply(std::string text) {
    if (versionBelowOne(requestVersion)) throw TransException(kProtocolNotSupported);
    if (!sessionConnection) return 2;
    auto m = std::make_unique<CQVLMessage>();
    m->reset(2 + text.size());
    m->index = 1;
    m->writeString(text);
    m->finalize();
    answerOnSession(std::move(m));
    return 0;
}

// Reports failure by code instead of throwing: 1 for no message, 2 when the address or text cannot
// be read. A version below one returns 0 and leaves both outputs unchanged.
int CQVLCommClass::readClientAddress(quorvel::network::IPAddress& address, std::string& text) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    if (versionBelowOne(requestVersion)) return 0;
    try {
        address = quorvel::network::IPAddress(getPeerAddress());
        text = m->readString();
    } catch (const std::exception&) {
        return 2;
    }
    return 0;
}

int CQVLCommClass::sendSessionResult(int result) {
    if (!sessionConnection) return 2;
    if (versionBelowOne(requestVersion)) throw TransException(kProtocolNotSupported);
    auto m = std::make_unique<CQVLMessage>();
    m->reset(1);
    m->index = 1;
    // Only the low byte is sent, so results must fit in 8 bits: 256 would arrive as 0.
    m->writeInt8(static_cast<int8_t>(result & 0xFF));
    m->finalize();
    answerOnSession(std::move(m));
    return 0;
}

}  // namespace trans
