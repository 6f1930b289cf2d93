// The print server's commands to the client service: the receiving
// operations on the session connection and the senders of the server side.
#include <cctype>

#include "platform/text/Text.h"
#include "trans/src/CQVLCommClass.h"
#include "trans/src/PrintProtocol.h"

namespace trans {

namespace {

// Builds an empty message with index 1, the slot that getMessageIX(1) fetches on the receiving
// end. It is not finalized here: write every field first, then call finalize before storing or
// sending it.
MessagePtr newMessage1(size_t hint) {
    auto m = std::make_unique<CQVLMessage>();
    m->reset(hint);
    m->index = 1;
    return m;
}

// Outcome of one sendToClient exchange. systemError is set only when the connection could not be
// opened. reply is filled only when a reply was asked for, and may still be null after a
// successful connect, so test connected first and reply second.
struct Sent {
    bool connected = false;
    bool sent = false;
    MessagePtr reply;
    uint32_t systemError = 0;
};

// New transport to host:port; header and message 1 (may be null); connect,
// send, and when asked receive and take message 1. Exceptions pass on.
Sent sendToClient(const std::string& host, uint16_t port, int timeout, uint16_t command, uint16_t version,
                  MessagePtr payload, bool wantReply) {
    Sent result;
    CTrans t(host, port);
    // The header is stored before the payload and both are queued before the connection is opened.
    // The payload is finalized here, so callers that go through sendToClient hand over a message
    // that is written but not finalized.
    MessagePtr header = createRequestHeader(command, version);
    t.storeMessage(header);
    if (payload) {
        payload->finalize();
        t.storeMessage(payload);
    }
    if (!t.openConnection(timeout, TransLogCallback())) {
        result.systemError = static_cast<uint32_t>(t.lastError());
        return result;
    }
    result.connected = true;
    result.sent = t.sendMessages(TransLogCallback());
    // The reply is awaited whatever sendMessages returned, so a caller that asked for one judges
    // the exchange by reply rather than by sent.
    if (wantReply) {
        t.getMessages(TransLogCallback(), nullptr, 15);
        result.reply = t.getMessageIX(1);
    }
    t.closeConnection();
    return result;
}

// Converts case for ASCII and the Latin-1 letters, then encodes as UTF-8. In Latin-1 the two cases
// lie 0x20 apart: é (0xE9) becomes É (0xC9). The signs 0xF7 and 0xD7 sit inside the letter ranges
// but have no case, so they are skipped; 0xDF and 0xFF have no partner in Latin-1 and fall outside
// both ranges. Characters above that stay as they are.
std::string caseConverted(const std::u16string& text, bool upper) {
    std::u16string s = text;
    for (char16_t& c : s) {
        if (c < 0x80) c = static_cast<char16_t>(upper ? std::toupper(c) : std::tolower(c));
        else if (upper && c >= 0xE0 && c <= 0xFE && c != 0xF7) c = static_cast<char16_t>(c - 0x20);
        else if (!upper && c >= 0xC0 && c <= 0xDE && c != 0xD7) c = static_cast<char16_t>(c + 0x20);
    }
    return platform::text::toUtf8(s, platform::text::substitute);
}

}  // namespace

// ---- follow-print entry ------------------------------------------------------

void writeRedundancyEntry(CQVLMessage& m, const client::CredundancyListEntry& e, int8_t kind) {
    // The kind byte goes first because the reader decides from it how many fields follow: 0 means
    // no entry, 1 the basic fields, 2 the basic fields plus protocol, secure method and Uri. The
    // field order must stay the same as in readRedundancyEntry, since nothing in the stream names
    // a field.
    m.writeInt8(kind);
    if (kind == 0) return;
    m.writeString(e.printerId);
    m.writeWString(e.printerIp);
    m.writeWString(e.printerLocation);
    m.writeWString(e.printerLPRPort);
    m.writeWString(e.printerModel);
    m.writeWString(e.printerName);
    m.writeUInt16(e.printerNetPort);
    m.writeString(e.queueId);
    m.writeWString(e.wideText10);
    m.writeWString(e.wideText9);
    m.writeUInt32(e.sessionId);
    m.writeString(e.narrowText12);
    m.writeWString(e.printerComment);
    if (kind >= 2) {
        m.writeUInt32(e.NetworkPrintProtocol);
        m.writeUInt32(e.SecureMethod);
        m.writeWString(e.Uri);
    }
}

// Mirror of writeRedundancyEntry. Kind 0 leaves the entry as the caller passed it, so a caller
// that needs to notice this must preset the entry.
void readRedundancyEntry(CQVLMessage& m, client::CredundancyListEntry& e) {
    const uint8_t kind = m.readUInt8();
    if (kind == 0) return;
    e.printerId = m.readString();
    e.printerIp = m.readWString();
    e.printerLocation = m.readWString();
    e.printerLPRPort = m.readWString();
    e.printerModel = m.readWString();
    e.printerName = m.readWString();
    e.printerNetPort = m.readUInt16();
    e.queueId = m.readString();
    e.wideText10 = m.readWString();
    e.wideText9 = m.readWString();
    e.sessionId = m.readUInt32();
    e.narrowText12 = m.readString();
    e.printerComment = m.readWString();
    // The short form carries no protocol, so it is derived from whether an LPR port text was sent.
    // The other two fields are overwritten as well, so that a reused entry keeps no values from an
    // earlier read.
    if (kind == 1) {
        e.NetworkPrintProtocol = uint32_t(protocolForLprQueue(!e.printerLPRPort.empty()));
        e.SecureMethod = 0;
        e.Uri.clear();
        return;
    }
    e.NetworkPrintProtocol = m.readUInt32();
    e.SecureMethod = m.readUInt32();
    e.Uri = m.readWString();
}

// Body of command 65. Unlike command 3 it sends the identifiers through writeUuid, the queue text
// as wide text, and also the protocol and secure method. Any change of order or width must be made
// in readPrintCommenceEx too.
void writePrintCommenceEx(CQVLMessage& m, const CQVLCommClass::PrintCommenceExArguments& a) {
    m.writeUuid(a.jobUuid);
    m.writeUuid(a.secondUuid);
    m.writeString(a.printerHost);
    m.writeUInt16(a.printerPort);
    m.writeInt32(static_cast<int32_t>(a.secureMethod));
    m.writeInt32(static_cast<int32_t>(a.protocol));
    m.writeWString(a.queueText);
    m.writeInt32(a.lprJobNumber);
    m.writeWString(a.userName);
    m.writeWString(a.documentName);
}

void readPrintCommenceEx(CQVLMessage& m, CQVLCommClass::PrintCommenceExArguments& a) {
    a.jobUuid = m.readUuid();
    a.secondUuid = m.readUuid();
    a.printerHost = m.readString();
    a.printerPort = m.readUInt16();
    a.secureMethod = m.readUInt32();
    a.protocol = m.readUInt32();
    a.queueText = m.readWString();
    a.lprJobNumber = m.readInt32();
    a.userName = m.readWString();
    a.documentName = m.readWString();
}

// ---- receiving side -------------------------------------------------------------

int CQVLCommClass::parseMessage1(uint16_t minVersion, uint16_t maxVersion,
                                 const std::function<void(CQVLMessage&)>& read, bool dropAfter) {
    // Shared frame of the simple parsers: take message 1, check the version, let the callback read
    // the fields. It returns 0 on success and 2 when no message came; exceptions, including those
    // from the callback, are turned into the result of failed(). Fields read before an exception
    // stay in the caller's variables.
    try {
        MessagePtr m = takeMessage1();
        if (!m) {
            if (dropAfter) dropSession();
            return 2;
        }
        // The version is tested before any field is read, because the layout depends on it. Both
        // bounds are inclusive and the comparison is unsigned.
        if (requestVersion < minVersion || requestVersion > maxVersion) throw TransException(kProtocolNotSupported);
        read(*m);
        if (dropAfter) dropSession();
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Counterpart of parseMessage1 for replies: the callback only writes the fields, while creating,
// finalizing and sending happen here. Without a session connection it returns 2 and the callback
// is not run.
int CQVLCommClass::answerMessage1(size_t hint, const std::function<void(CQVLMessage&)>& write) {
    try {
        if (!sessionConnection) return 2;
        auto m = newMessage1(hint);
        write(*m);
        m->finalize();
        answerOnSession(std::move(m));
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Points this object at another server, using a host and port embedded in a command. Both values
// are read into locals first, so if the second read throws, server and port still belong together
// as the old pair. Commands 34, 37, 39 and 54 all go through here, which makes parsing them change
// the object's state.
void CQVLCommClass::readServerRedirect(CQVLMessage& m) {
    std::string host = m.readString();
    const uint16_t newPort = m.readUInt16();
    server = host;
    port = newPort;
}

// The reading order is fixed by sendCommand3 and differs from the parameter order: the second UUID
// comes before the queue name and the job UUID after it. All of these are plain strings, so a swap
// would not be noticed by the reads.
int CQVLCommClass::parseCommand3(std::string& printerHost, std::string& lprQueueName, uint16_t& printerPort,
                                 std::string& jobUuid, std::string& secondUuid, std::u16string& userName,
                                 std::u16string& documentName, int32_t& lprJobNumber) {
    return parseMessage1(1, 1, [&](CQVLMessage& m) {
        printerHost = m.readString();
        secondUuid = m.readString();
        lprQueueName = m.readString();
        jobUuid = m.readString();
        printerPort = m.readUInt16();
        userName = m.readWString();
        lprJobNumber = m.readInt32();
        documentName = m.readWString();
    });
}

int CQVLCommClass::parseCommand65(PrintCommenceExArguments& arguments) {
    // Versions from 1 up (signed) are read; any but 1 is refused after reading.
    return parseMessage1(1, 0x7FFF, [&](CQVLMessage& m) {
        readPrintCommenceEx(m, arguments);
        // By now the arguments are filled, so a caller may find usable values in them even though
        // the call reports a failure.
        if (requestVersion > 1) throw TransException(kProtocolNotSupported);
    });
}

// Sends the 16-bit code that sendCommand3 and sendCommand65 wait for. For a request version other
// than 1 nothing is sent and 2 is returned.
int CQVLCommClass::getPrintCommenceSendResult(int code) {
    if (requestVersion != 1) return 2;
    return answerMessage1(2, [code](CQVLMessage& m) { m.writeInt16(static_cast<int16_t>(code)); });
}

// Reads what sendCommand12 writes. With a null entry only the job UUID is taken and the rest of
// the message is left unread.
int CQVLCommClass::getDeleteJob(std::string& jobUuid, client::CredundancyListEntry* entry) {
    return parseMessage1(1, 1, [&](CQVLMessage& m) {
        jobUuid = m.readString();
        if (entry) readRedundancyEntry(m, *entry);
    });
}

// Only the low byte travels. An answer of -1 is sent as 0xFF, and sendCommand12 reads it as 255
// and casts it back to -1.
int CQVLCommClass::sendCommand12Reply(int answer) {
    return answerMessage1(1, [answer](CQVLMessage& m) { m.writeInt8(static_cast<int8_t>(answer & 0xFF)); });
}

int CQVLCommClass::parseCommand18(std::string& text1, int& action) {
    return parseMessage1(1, 1, [&](CQVLMessage& m) {
        text1 = m.readString();
        action = m.readUInt16();
    });
}

int CQVLCommClass::parseCommand19(std::u16string& wideText1, std::u16string& wideText2, uint32_t& number1) {
    return parseMessage1(1, 1, [&](CQVLMessage& m) {
        wideText1 = m.readWString();
        wideText2 = m.readWString();
        number1 = m.readUInt32();
    });
}

// The final true drops the session as soon as the value is read, so no answer can be sent
// afterwards. That suits sendCommand26, which waits for none.
int CQVLCommClass::parseCommand26(uint32_t& value) {
    return parseMessage1(1, 1, [&](CQVLMessage& m) { value = m.readUInt32(); }, true);
}

// Answers the first batch of a two-step server command with its two numbers
// and receives the data batch that follows; null when none arrives.
MessagePtr CQVLCommClass::acknowledgeAndReceive(uint32_t a, uint32_t b) {
    // sessionConnection must not be null here; both callers check it first. The two numbers are
    // what openHeaderOnly reads on the sending side, and only after getting them does the sender
    // pass on its data.
    auto ack = newMessage1(8);
    ack->writeInt32(static_cast<int32_t>(a));
    ack->writeInt32(static_cast<int32_t>(b));
    ack->finalize();
    sessionConnection->storeMessage(ack);
    sessionConnection->sendMessages(TransLogCallback());
    sessionConnection->getMessages(TransLogCallback(), nullptr, 15);
    return sessionConnection->getMessageIX(1);
}

// Receiving half of a two-step exchange: sendCommand34 sends a bare header, this call answers with
// a and b, and sendCommand34Data then supplies the fields read below. It returns 2 without a
// session and 1 when the data does not arrive.
int CQVLCommClass::parseCommand34(uint32_t a, uint32_t b, std::string& text, uint32_t& number1, uint16_t& number2) {
    try {
        if (!sessionConnection) return 2;
        MessagePtr m = acknowledgeAndReceive(a, b);
        if (!m) {
            dropSession();
            return 1;
        }
        // For another version the message is dropped unread and the result is still 0, so the
        // outputs and the server address keep their earlier values.
        if (requestVersion == 1) {
            text = m->readString();
            number1 = m->readUInt32();
            number2 = m->readUInt16();
            readServerRedirect(*m);
        }
        dropSession();
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// There is no try block here, so a failing read throws to the caller instead of becoming a return
// code. A missing message gives 1, unlike the 2 of parseMessage1. With a version other than 1 the
// result is 0 and text1 is unchanged.
int CQVLCommClass::parseCommand37(std::string& text1) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    if (requestVersion != 1) return 0;
    text1 = m->readString();
    readServerRedirect(*m);
    return 0;
}

// Same handshake as parseCommand34, but the data message may be followed by a list whose rows each
// arrive as a message of their own. Rows are appended to the caller's list without clearing it
// first.
int CQVLCommClass::getCommand39Data(uint32_t a, uint32_t b, std::string& text1, std::string& text2,
                                    uint16_t& number3, std::vector<std::pair<std::string, uint16_t>>* list,
                                    std::string& text0, uint32_t& number1, uint32_t& number2, bool& flag) {
    try {
        if (!sessionConnection) return 2;
        MessagePtr m = acknowledgeAndReceive(a, b);
        if (!m) {
            dropSession();
            return 1;
        }
        // Starting from zero matters: if the version is not 1, the fields are skipped and the row
        // loop below must not run.
        uint16_t count = 0;
        if (requestVersion == 1) {
            text0 = m->readString();
            number1 = m->readUInt32();
            number2 = m->readUInt32();
            text1 = m->readString();
            text2 = m->readString();
            number3 = m->readUInt16();
            readServerRedirect(*m);
            count = m->readUInt16();
            flag = m->readBool();
        }
        if (list) {
            // Each row is again message 1 of its own batch, so one receive is needed per row: a
            // count of 3 means three getMessages calls. The count is taken as signed, so a
            // negative value reads no rows. With a null list the rows are not fetched at all.
            for (int i = 0; i < static_cast<int16_t>(count); ++i) {
                sessionConnection->getMessages(TransLogCallback(), nullptr, 15);
                MessagePtr row = sessionConnection->getMessageIX(1);
                // A row that does not arrive ends the call with 1. The rows received up to then
                // remain in the list.
                if (!row) {
                    dropSession();
                    return 1;
                }
                std::string t = row->readString();
                uint16_t v = row->readUInt16();
                list->emplace_back(std::move(t), v);
            }
        }
        // The session stays open: a single reading is answered on it.
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Answers command 43 on a new connection rather than on the session. The request holds a callback
// port and a text, as sendCommand43 writes them; the text is returned unchanged as the last field,
// so the requester can match the answer to its request.
int CQVLCommClass::sendCommand44(int16_t code, const std::string& text1, const std::string& text2, int32_t value1,
                                 int32_t value2, int32_t value3, int32_t value4) {
    MessagePtr m = takeMessage1();
    if (!m) {
        dropSession();
        return 1;
    }
    // The peer address must be fetched before dropSession, because it comes from the session
    // connection and is the host to call back.
    const std::string peer = sessionConnection->getPeerAddress();
    if (requestVersion != 1) return 1;
    try {
        uint16_t callbackPort = m->readUInt16();
        std::string text = m->readString();
        dropSession();
        auto payload = newMessage1(32 + text1.size() + text2.size() + text.size());
        payload->writeInt16(code);
        payload->writeString(text1);
        payload->writeString(text2);
        payload->writeInt32(value1);
        payload->writeInt32(value2);
        payload->writeInt32(value3);
        payload->writeInt32(value4);
        payload->writeString(text);
        Sent s = sendToClient(peer, callbackPort, connectTimeout, 44, 1, std::move(payload), false);
        // The result tells whether the callback connection could be opened: 0 if so, otherwise 2.
        return s.connected ? 0 : 2;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Reads the fields that sendCommand45 writes. An unexpected version is logged when a log was
// given, yet returns 0 with the outputs untouched, so callers should preset them. The session is
// dropped on both of these paths.
int CQVLCommClass::getTicketTimeEstimate(std::string& text, uint16_t& number1, uint32_t& number2,
                                         TransLogCallback log) {
    try {
        MessagePtr m = takeMessage1();
        if (!m) {
            dropSession();
            if (log) log("CQVLCommClass::getTicketTimeEstimate get message failed", 0, 2);
            return 1;
        }
        if (requestVersion == 1) {
            text = m->readString();
            number1 = m->readUInt16();
            number2 = m->readUInt32();
        } else if (log) {
            log("CQVLCommClass::getTicketTimeEstimate invalid protocol version", 0, 3);
        }
        dropSession();
        return 0;
    } catch (const std::exception& e) {
        if (log) log(std::string("CQVLCommClass::getTicketTimeEstimate exception: ") + e.what(), 0, 3);
        return failed(e);
    }
}

// Reads a message followed by raw bytes on the same connection. The outputs data and length are
// cleared first, so an early return leaves no old buffer behind. Both a missing message and a
// failing read give 1.
int CQVLCommClass::parseCommand54(std::string& text1, uint16_t& number1, std::unique_ptr<uint8_t[]>& data,
                                  uint32_t& length, std::u16string& wideText1, std::u16string& wideText2,
                                  std::u16string& wideText3) {
    data.reset();
    length = 0;
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    try {
        text1 = m->readString();
        number1 = m->readUInt16();
        wideText1 = m->readWString();
        wideText2 = m->readWString();
        wideText3 = m->readWString();
        readServerRedirect(*m);
        length = m->readUInt32();
    } catch (const std::exception& e) {
        failed(e);
        return 1;
    }
    length = 0;
    sessionConnection->receiveData(data, length);
    // Keeps the pair consistent: a null buffer is not returned together with a length other than
    // zero.
    if (!data) length = 0;
    sessionConnection->closeConnection();
    return 0;
}

// Accepts versions 1 and 2 because sendCommand60 picks the version by the form of the entry. The
// entry's own kind byte, not the version, decides which fields are read.
int CQVLCommClass::parseCommand60(client::CredundancyListEntry* entry) {
    bool read = false;
    const int rc = parseMessage1(1, 2, [&](CQVLMessage& m) {
        if (!entry) return;
        readRedundancyEntry(m, *entry);
        read = true;
    });
    // A null entry reads nothing, which parseMessage1 would report as success; this turns it into
    // 2. Errors from parseMessage1 pass through unchanged.
    return rc == 0 && !read ? 2 : rc;
}

// ---- sending side -----------------------------------------------------------------

int CQVLCommClass::sendCommand3(const std::string& host, uint16_t prt, const std::string& printerHost,
                                const std::string& secondUuid, const std::string& lprQueueName,
                                const std::string& jobUuid, uint16_t printerPort, const std::u16string& userName,
                                int32_t lprJobNumber, const std::u16string& documentName, int16_t& code,
                                uint32_t& systemError) {
    // The size counts two bytes for each UTF-16 unit of the wide texts and one for each byte of
    // the narrow ones, plus a fixed allowance for the rest. The writes below must keep the order
    // in which parseCommand3 reads.
    auto m = newMessage1(64 + printerHost.size() + secondUuid.size() + lprQueueName.size() + jobUuid.size() +
                         2 * (userName.size() + documentName.size()));
    m->writeString(printerHost);
    m->writeString(secondUuid);
    m->writeString(lprQueueName);
    m->writeString(jobUuid);
    m->writeUInt16(printerPort);
    m->writeWString(userName);
    m->writeInt32(lprJobNumber);
    m->writeWString(documentName);
    Sent s = sendToClient(host, prt, connectTimeout, 3, 1, std::move(m), true);
    if (!s.connected) {
        systemError = s.systemError;
        return 2;
    }
    // Three outcomes have to be told apart: 2 for no connection, with systemError set; 1 for
    // connected but no reply; 0 for a reply, with the client's own result in code. A return of 0
    // therefore does not say that the client accepted the job.
    if (!s.reply) return 1;
    code = s.reply->readInt16();
    return 0;
}

// Same return values as sendCommand3, but with the wider argument set of writePrintCommenceEx.
int CQVLCommClass::sendCommand65(const std::string& host, uint16_t prt, const PrintCommenceExArguments& arguments,
                                 int16_t& code, uint32_t& systemError) {
    auto m = newMessage1(96 + arguments.printerHost.size() +
                         2 * (arguments.queueText.size() + arguments.userName.size() + arguments.documentName.size()));
    writePrintCommenceEx(*m, arguments);
    Sent s = sendToClient(host, prt, connectTimeout, 65, 1, std::move(m), true);
    if (!s.connected) {
        systemError = s.systemError;
        return 2;
    }
    if (!s.reply) return 1;
    code = s.reply->readInt16();
    return 0;
}

// Chooses the command by protocol. Raw TCP and LPR jobs go out as command 3, which has no field
// for the protocol or secure method; all other protocols need command 65, which carries both.
int CQVLCommClass::sendPrintCommence(const std::string& host, uint16_t prt, const PrintCommenceExArguments& a,
                                     int16_t& code, uint32_t& systemError) {
    const auto protocol = PrintProtocol(a.protocol);
    if (protocol == PrintProtocol::rawTcp || protocol == PrintProtocol::lpr) {
        int r = sendCommand3(host, prt, a.printerHost, a.secondUuid, caseConverted(a.queueText, true), a.jobUuid,
                             a.printerPort, a.userName, a.lprJobNumber, a.documentName, code, systemError);
        // The queue name is tried in upper case first and, if the client answers 9, once more in
        // lower case: "Büro" goes out as "BÜRO", then as "büro". The spelling as given is not
        // tried. If the second attempt gets no reply, code still holds the 9 from the first, so
        // check the return value before using it.
        if (r == 0 && code == 9)
            r = sendCommand3(host, prt, a.printerHost, a.secondUuid, caseConverted(a.queueText, false), a.jobUuid,
                             a.printerPort, a.userName, a.lprJobNumber, a.documentName, code, systemError);
        return r;
    }
    return sendCommand65(host, prt, a, code, systemError);
}

// Returns 1 for an empty job UUID without connecting, and 2 when either the connection or the
// reply is missing. The entry is sent in its full form, kind 2, although the command version is 1;
// the kind byte tells getDeleteJob how far to read.
int CQVLCommClass::sendCommand12(const std::string& host, uint16_t prt, const std::string& jobUuid,
                                 const client::CredundancyListEntry& entry, int8_t& answer) {
    if (jobUuid.empty()) return 1;
    auto m = newMessage1(256 + jobUuid.size());
    m->writeString(jobUuid);
    writeRedundancyEntry(*m, entry, 2);
    Sent s = sendToClient(host, prt, connectTimeout, 12, 1, std::move(m), true);
    if (!s.connected || !s.reply) return 2;
    answer = static_cast<int8_t>(s.reply->readUInt8());
    return 0;
}

// Gives no result: a failed connection or send goes unreported, while exceptions still reach the
// caller. sendCommand19 behaves the same way.
void CQVLCommClass::sendCommand18(const std::string& host, uint16_t prt, const std::string& text1, int16_t action) {
    auto m = newMessage1(4 + text1.size());
    m->writeString(text1);
    m->writeInt16(action);
    sendToClient(host, prt, connectTimeout, 18, 1, std::move(m), false);
}

void CQVLCommClass::sendCommand19(const std::string& host, uint16_t prt, const std::u16string& wideText1,
                                  const std::u16string& wideText2, uint32_t number1) {
    auto m = newMessage1(8 + 2 * (wideText1.size() + wideText2.size()));
    m->writeWString(wideText1);
    m->writeWString(wideText2);
    m->writeUInt32(number1);
    sendToClient(host, prt, connectTimeout, 19, 1, std::move(m), false);
}

// The size of 9 is made up of 5 bytes for the two numbers and the flag, and 2 for each of the two
// strings beyond their text.
int CQVLCommClass::sendCommand23(const std::string& host, uint16_t prt, const std::string& text1,
                                 const std::string& text2, uint16_t number1, uint16_t number2, int8_t flag1) {
    auto m = newMessage1(9 + text1.size() + text2.size());
    m->writeString(text1);
    m->writeString(text2);
    m->writeUInt16(number1);
    m->writeUInt16(number2);
    m->writeInt8(flag1);
    Sent s = sendToClient(host, prt, connectTimeout, 23, 1, std::move(m), false);
    return s.connected && s.sent ? 0 : 1;
}

int CQVLCommClass::sendCommand26(const std::string& host, uint16_t prt, int32_t number1) {
    auto m = newMessage1(4);
    m->writeInt32(number1);
    Sent s = sendToClient(host, prt, connectTimeout, 26, 1, std::move(m), false);
    return s.connected && s.sent ? 0 : 1;
}

namespace {

// Opens the session connection, sends the header alone and reads the two
// acknowledgement values: 0, 1 no message, 2 no connection.
int openHeaderOnly(CQVLCommClass& self, const std::string& host, uint16_t prt, uint16_t command, uint32_t& a,
                   uint32_t& b) {
    // The connection is put in the object rather than in a local, because the exchange goes on
    // after this function returns. Any session connection held before is replaced. Failure codes
    // also leave the new one in place.
    self.sessionConnection = std::make_unique<CTrans>(host, prt);
    MessagePtr header = createRequestHeader(command, 1);
    self.sessionConnection->storeMessage(header);
    if (!self.sessionConnection->openConnection(self.connectTimeout, TransLogCallback())) return 2;
    self.sessionConnection->sendMessages(TransLogCallback());
    self.sessionConnection->getMessages(TransLogCallback(), nullptr, 15);
    MessagePtr m = self.sessionConnection->getMessageIX(1);
    if (!m) return 1;
    a = m->readUInt32();
    b = m->readUInt32();
    return 0;
}

}  // namespace

// First half of command 34. After a result of 0 the session is open and the receiver is waiting
// for its data, so sendCommand34Data must follow on the same object.
int CQVLCommClass::sendCommand34(const std::string& host, uint16_t prt, uint32_t& a, uint32_t& b) {
    return openHeaderOnly(*this, host, prt, 34, a, b);
}

// Second half of command 34, sent on the connection that sendCommand34 opened; without one it
// returns 2. The session is dropped whether or not the send worked, so a repeat has to begin again
// with sendCommand34.
int CQVLCommClass::sendCommand34Data(const std::string& text, int32_t number1, int16_t number2,
                                     const std::string& newHost, uint16_t newPort) {
    if (!sessionConnection) return 2;
    auto m = newMessage1(12 + text.size() + newHost.size());
    m->writeString(text);
    m->writeInt32(number1);
    m->writeInt16(number2);
    m->writeString(newHost);
    m->writeUInt16(newPort);
    m->finalize();
    sessionConnection->storeMessage(m);
    bool sent = sessionConnection->sendMessages(TransLogCallback());
    dropSession();
    return sent ? 0 : 2;
}

// The host and port written last become the receiver's new server address, through
// readServerRedirect.
int CQVLCommClass::sendCommand37(const std::string& host, uint16_t prt, const std::string& text1,
                                 const std::string& newHost, uint16_t newPort) {
    auto m = newMessage1(6 + text1.size() + newHost.size());
    m->writeString(text1);
    m->writeString(newHost);
    m->writeUInt16(newPort);
    Sent s = sendToClient(host, prt, connectTimeout, 37, 1, std::move(m), false);
    return s.connected && s.sent ? 0 : 2;
}

// Opens the exchange as sendCommand34 does; sendCommand39Data has to follow on the same object.
int CQVLCommClass::sendCommand39(const std::string& host, uint16_t prt, uint32_t& a, uint32_t& b) {
    return openHeaderOnly(*this, host, prt, 39, a, b);
}

int CQVLCommClass::sendCommand39Data(const std::string& text0, int32_t number1, int32_t number2,
                                     const std::string& text1, const std::string& text2, int16_t number3,
                                     const std::string& newHost, uint16_t newPort,
                                     const std::vector<std::pair<std::string, uint16_t>>& list, int8_t flag) {
    if (!sessionConnection) return 2;
    auto m = newMessage1(32 + text0.size() + text1.size() + text2.size() + newHost.size());
    m->writeString(text0);
    m->writeInt32(number1);
    m->writeInt32(number2);
    m->writeString(text1);
    m->writeString(text2);
    m->writeInt16(number3);
    m->writeString(newHost);
    m->writeUInt16(newPort);
    // The receiver uses this count to know how many row messages to wait for, so it must equal the
    // number sent below. It is read back as a signed 16-bit value, which limits the list to 32767
    // rows.
    m->writeInt16(static_cast<int16_t>(list.size()));
    m->writeInt8(flag);
    m->finalize();
    sessionConnection->storeMessage(m);
    bool sent = sessionConnection->sendMessages(TransLogCallback());
    // Each row is stored and sent by itself, matching the receiver, which does one receive per
    // row.
    for (const auto& [text, value] : list) {
        auto row = newMessage1(4 + text.size());
        row->writeString(text);
        row->writeInt16(static_cast<int16_t>(value));
        row->finalize();
        sessionConnection->storeMessage(row);
        // The send stands before the && so that it runs even after an earlier failure; with the
        // operands swapped, the first failure would skip the remaining rows. The final value is
        // true only if every send succeeded.
        sent = sessionConnection->sendMessages(TransLogCallback()) && sent;
    }
    dropSession();
    return sent ? 0 : 2;
}

// callbackPort is where the sender expects the answer: sendCommand44 connects to it at the address
// this request came from. The connection opened here is closed without waiting.
int CQVLCommClass::sendCommand43(const std::string& host, uint16_t prt, uint16_t callbackPort,
                                 const std::string& text1) {
    auto m = newMessage1(4 + text1.size());
    m->writeUInt16(callbackPort);
    m->writeString(text1);
    Sent s = sendToClient(host, prt, connectTimeout, 43, 1, std::move(m), false);
    return s.connected && s.sent ? 0 : 2;
}

int CQVLCommClass::sendCommand45(const std::string& host, uint16_t prt, const std::string& text1, int16_t number1,
                                 uint32_t number2, uint32_t& systemError) {
    auto m = newMessage1(8 + text1.size());
    m->writeString(text1);
    m->writeInt16(number1);
    m->writeUInt32(number2);
    Sent s = sendToClient(host, prt, connectTimeout, 45, 1, std::move(m), false);
    if (!s.connected) {
        systemError = s.systemError;
        return 2;
    }
    return s.sent ? 0 : 2;
}

// Uses its own transport instead of sendToClient, because the raw data has to follow the message
// on the same connection before it is closed.
int CQVLCommClass::sendCommand54(const std::string& host, uint16_t prt, const std::string& text1, int16_t number1,
                                 const std::u16string& wideText1, const std::u16string& wideText2,
                                 const std::u16string& wideText3, const std::string& replyHost, uint16_t replyPort,
                                 const uint8_t* data, uint32_t length) {
    CTrans t(host, prt);
    MessagePtr header = createRequestHeader(54, 1);
    t.storeMessage(header);
    auto m = newMessage1(16 + text1.size() + replyHost.size() +
                         2 * (wideText1.size() + wideText2.size() + wideText3.size()));
    m->writeString(text1);
    m->writeInt16(number1);
    m->writeWString(wideText1);
    m->writeWString(wideText2);
    m->writeWString(wideText3);
    m->writeString(replyHost);
    m->writeUInt16(replyPort);
    m->writeInt32(static_cast<int32_t>(length));
    m->finalize();
    t.storeMessage(m);
    if (!t.openConnection(connectTimeout, TransLogCallback())) return 2;
    bool sent = t.sendMessages(TransLogCallback());
    // The data is sent only after the message has gone out, since the receiver reads the message
    // first and then switches to receiving raw bytes.
    if (sent) t.sendData(data, length);
    t.closeConnection();
    return sent ? 0 : 2;
}

// Picks the shortest form that can describe the entry. Protocol 3 gives kind 2 and version 2, with
// all fields; protocol 1 gives kind 1 and version 1, where the protocol, secure method and Uri are
// left out and the reader derives the protocol from the LPR port text.
int CQVLCommClass::sendCommand60(const std::string& host, uint16_t prt, const client::CredundancyListEntry& entry) {
    const bool extended = static_cast<int32_t>(entry.NetworkPrintProtocol) > 2;
    auto m = newMessage1(256);
    writeRedundancyEntry(*m, entry, extended ? 2 : 1);
    Sent s = sendToClient(host, prt, connectTimeout, 60, extended ? 2 : 1, std::move(m), false);
    return s.connected && s.sent ? 0 : 2;
}

}  // namespace trans
