// Server side of the workstation requests: the answers sent on the session
// connection, which each answer ends.
#include "trans/src/CQVLCommClass.h"

namespace trans {

namespace {

// The throw itself does not touch the session connection; closing it is left to whoever catches
// the exception.
void requireExactly1(uint16_t version) {
    if (version != 1) throw TransException(kProtocolNotSupported);
}

void requireOneOrTwo(uint16_t version) {
    if (version != 1 && version != 2) throw TransException(kProtocolNotSupported);
}

// A negative `announced` means the number of rows given. Otherwise the announced number is sent as
// it stands, while the callers still send just the rows they hold.
uint32_t announcedCount(int64_t announced, size_t given) {
    return announced < 0 ? static_cast<uint32_t>(given) : static_cast<uint32_t>(announced);
}

// Sends one finished message as a batch of its own.
void sendBatch(CTrans& t, MessagePtr m) {
    // Row messages arrive here unfinished, but those from makeMessage are finished already and
    // must not be finalised again.
    if (!m->isFinished()) m->finalize();
    t.storeMessage(m);
    t.sendMessages(TransLogCallback());
}

// The first batch of a list answer: the count, as i16 or u32.
void sendCount(CTrans& t, uint32_t count, bool wide) {
    // Four bytes hold either form of the count; the client has to know from the command which
    // width to read.
    auto m = newMessage(4);
    if (wide) m->writeUInt32(count);
    else m->writeInt16(static_cast<int16_t>(count));
    // Clearing has to come before the store, or it would take the new count message with it.
    t.clearMessages();
    sendBatch(t, std::move(m));
}

// A code and a wide text (the answers of commands 56 and 61).
MessagePtr codeAndText(bool wideCode, int16_t code, const std::u16string& text) {
    auto m = newMessage(4 + 2 * text.size());
    // Command 56 sends its code in 16 bits and command 61 in 8, with the same text after it.
    if (wideCode) m->writeInt16(code);
    else m->writeInt8(static_cast<int8_t>(code));
    m->writeWString(text);
    m->finalize();
    return m;
}

}  // namespace

// The version is compared as a signed number, so 0 and anything from 0x8000 up are refused. The
// fields go out in parameter order, which is the order the client must read.
int CQVLCommClass::sendCommand2Reply(int16_t code, const std::string& text1, int32_t number1,
                                     const std::string& text2, const std::u16string& wide1, int32_t number2,
                                     int32_t number3, int32_t number4, const std::u16string& wide2) {
    if (static_cast<int16_t>(requestVersion) < 1) throw TransException(kProtocolNotSupported);
    auto m = newMessage(32 + text1.size() + text2.size() + 2 * (wide1.size() + wide2.size()));
    m->writeInt16(code);
    m->writeString(text1);
    m->writeInt32(number1);
    m->writeString(text2);
    m->writeWString(wide1);
    m->writeInt32(number2);
    m->writeInt32(number3);
    m->writeInt32(number4);
    m->writeWString(wide2);
    m->finalize();
    return answerOnSession(std::move(m));
}

// Needs no version check of its own, since parseCommand13 lets only versions 1 and 2 through.
int CQVLCommClass::sendCommand13Reply(int16_t result, const std::string& text) {
    auto m = newMessage(4 + text.size());
    m->writeInt16(result);
    m->writeString(text);
    m->finalize();
    return answerOnSession(std::move(m));
}

// Sends the count first and then one batch per row, so the client knows how many batches to wait
// for. Returns 2 with nothing sent when there is no session.
int CQVLCommClass::sendCommand16Reply(const std::vector<Command16Row>& rows, int announced) {
    if (!sessionConnection) return 2;
    sendCount(*sessionConnection, announcedCount(announced, rows.size()), false);
    for (const Command16Row& r : rows) {
        auto m = newMessage(10 + 2 * r.text.size());
        m->writeUInt32(r.number1);
        m->writeUInt32(r.number2);
        m->writeWString(r.text);
        sendBatch(*sessionConnection, std::move(m));
    }
    // Dropped only after the last row, because sendBatch works on the connection that the session
    // holds.
    dropSession();
    return 0;
}

int CQVLCommClass::sendCommand17Reply(const std::vector<SearchPrinterRecord>& rows, int announced) {
    if (!sessionConnection) return 2;
    sendCount(*sessionConnection, announcedCount(announced, rows.size()), false);
    for (const SearchPrinterRecord& r : rows) {
        // The size hint leaves out spareText1 and spareText2, which are not sent. Wide texts count
        // two bytes per unit.
        auto m = newMessage(32 + r.printerUuid.size() +
                            2 * (r.name.size() + r.location.size() + r.comment.size() + r.model.size()));
        writeSearchRow(*m, r);
        sendBatch(*sessionConnection, std::move(m));
    }
    dropSession();
    return 0;
}

int CQVLCommClass::sendCommand20Reply(int16_t result, const std::string& text1, const std::string& text2) {
    auto m = newMessage(6 + text1.size() + text2.size());
    m->writeInt16(result);
    m->writeString(text1);
    m->writeString(text2);
    m->finalize();
    return answerOnSession(std::move(m));
}

// The version is checked before the session, so an unsupported version throws even without a
// connection. The caller's vector is emptied only when all actions were sent; a return of 2 or an
// exception leaves it filled.
int CQVLCommClass::sendCommand30Reply(std::vector<ClientRequestAction>& actions, int announced) {
    requireOneOrTwo(requestVersion);
    if (!sessionConnection) return 2;
    sendCount(*sessionConnection, announcedCount(announced, actions.size()), false);
    for (const ClientRequestAction& a : actions) {
        sendBatch(*sessionConnection, makeMessage(a, requestVersion));
    }
    actions.clear();
    dropSession();
    return 0;
}

int CQVLCommClass::sendCommand30SingleReply(const ClientRequestAction& action) {
    // Works on a copy because sendCommand30Reply clears the vector it gets; the caller's action
    // stays intact.
    std::vector<ClientRequestAction> one{action};
    return sendCommand30Reply(one);
}

int CQVLCommClass::sendCommand33Reply(const std::string& text3, uint16_t value1, const std::string& text4,
                                      uint16_t value2) {
    // Answers version 1 only, though parseCommand33 also reads version 2. Here the mismatch closes
    // the connection and returns 2 instead of throwing.
    if (requestVersion != 1) {
        if (sessionConnection) sessionConnection->closeConnection();
        return 2;
    }
    auto m = newMessage(8 + text3.size() + text4.size());
    m->writeString(text3);
    m->writeUInt16(value1);
    m->writeString(text4);
    m->writeUInt16(value2);
    m->finalize();
    return answerOnSession(std::move(m));
}

int CQVLCommClass::sendCommand46Reply(const Command46Reply& reply) {
    requireOneOrTwo(requestVersion);
    // makeMessage receives the request's version because the layout of this reply depends on it.
    return answerOnSession(makeMessage(reply, requestVersion));
}

int CQVLCommClass::sendCommand47Reply(const Command47Reply& reply) {
    return answerOnSession(makeMessage(reply, requestVersion));
}

// Unlike the other lists, the count goes out as u32. The 64-bit parameter holds that whole range
// and still leaves negative values to mean "use the row count".
int CQVLCommClass::sendCommand49Reply(const std::vector<BillingCodeEntry>& rows, int64_t announced) {
    if (!sessionConnection) return 2;
    sendCount(*sessionConnection, announcedCount(announced, rows.size()), true);
    for (const BillingCodeEntry& e : rows) {
        auto m = newMessage(16 + 2 * (e.firstText.size() + e.secondText.size() + e.thirdText.size() +
                                      e.fourthText.size()));
        writeBillingCodeEntry(*m, e);
        sendBatch(*sessionConnection, std::move(m));
    }
    dropSession();
    return 0;
}

int CQVLCommClass::sendCommand50Reply(int8_t first, const std::u16string& text, int8_t flag) {
    auto m = newMessage(4 + 2 * text.size());
    m->writeInt8(first);
    m->writeWString(text);
    m->writeInt8(flag);
    m->finalize();
    return answerOnSession(std::move(m));
}

int CQVLCommClass::sendCommand56Reply(int16_t code, const std::u16string& text) {
    requireExactly1(requestVersion);
    return answerOnSession(codeAndText(true, code, text));
}

int CQVLCommClass::sendCommand61Reply(int8_t answer, const std::u16string& text) {
    requireExactly1(requestVersion);
    return answerOnSession(codeAndText(false, answer, text));
}

// Two lists share one answer, so both counts travel in a single first message and sendCount does
// not fit. With 2 entries and 3 ids the client gets 1 + 2 + 3 = 6 batches and splits them by the
// counts.
int CQVLCommClass::sendCommand62Reply(const std::vector<PrinterLocationEntry>& entries,
                                      const std::vector<uint32_t>& ids, int announcedEntries, int announcedIds) {
    if (!sessionConnection) return 2;
    auto first = newMessage(4);
    first->writeInt16(static_cast<int16_t>(announcedCount(announcedEntries, entries.size())));
    first->writeInt16(static_cast<int16_t>(announcedCount(announcedIds, ids.size())));
    sessionConnection->clearMessages();
    sendBatch(*sessionConnection, std::move(first));
    for (const PrinterLocationEntry& e : entries) {
        auto m = newMessage(14 + 2 * e.name.size());
        // The casts change only the type; the 32 bits on the wire stay the same.
        m->writeInt32(static_cast<int32_t>(e.locationId));
        m->writeInt32(static_cast<int32_t>(e.secondId));
        m->writeWString(e.name);
        m->writeInt32(static_cast<int32_t>(e.hasChildren));
        sendBatch(*sessionConnection, std::move(m));
    }
    for (uint32_t id : ids) {
        auto m = newMessage(4);
        m->writeInt32(static_cast<int32_t>(id));
        sendBatch(*sessionConnection, std::move(m));
    }
    dropSession();
    return 0;
}

int CQVLCommClass::sendServerKey(const std::string& key) {
    if (!sessionConnection) return 2;
    uint32_t sum = 0;
    // Bytes are added as unsigned values, so 0x80 and above increase the sum. For the key "AB" it
    // is 65 + 66 = 131.
    for (unsigned char b : key) sum += b;
    auto m = newMessage(9);
    m->writeString("key");
    m->writeUInt32(sum);
    sessionConnection->clearMessages();
    sendBatch(*sessionConnection, std::move(m));
    // The key follows as a raw block outside the message format, so the header with the sum must
    // be sent before it.
    sessionConnection->sendData(reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(key.size()));
    dropSession();
    return 0;
}

int CQVLCommClass::sendByteReply(int8_t value) {
    auto m = newMessage(1);
    m->writeInt8(value);
    m->finalize();
    return answerOnSession(std::move(m));
}

int CQVLCommClass::sendByteReplyV1(int8_t value) {
    // Only adds the version check; sendByteReply itself answers any version.
    requireExactly1(requestVersion);
    return sendByteReply(value);
}

int CQVLCommClass::sendShortReply(int16_t value) {
    requireExactly1(requestVersion);
    auto m = newMessage(2);
    m->writeInt16(value);
    m->finalize();
    return answerOnSession(std::move(m));
}

int CQVLCommClass::sendWideTextAndByteReply(const std::u16string& text, int8_t value) {
    auto m = newMessage(3 + 2 * text.size());
    // Here the text comes before the byte, the reverse of codeAndText, so the two layouts are not
    // interchangeable.
    m->writeWString(text);
    m->writeInt8(value);
    m->finalize();
    return answerOnSession(std::move(m));
}

}  // namespace trans
