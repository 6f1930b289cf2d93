// Reports and answers to the server (35, 40, 41, 11, 55, 38, the answer to
// the device check) and the hand-over target.
#include "trans/src/CQVLCommClass.h"

namespace trans {

namespace {

// Entry counts travel as i16 and are read back signed: a longer list could
// not be announced with its entries.
constexpr size_t kMaxCounterEntries = 0x7FFF;

// A null list counts as empty, so it is announced with 0 entries and sendCounterList never
// dereferences it.
size_t entriesOf(const std::vector<CounterEntry>* list) { return list ? list->size() : 0; }

}  // namespace

// Sends the entries on a connection that is already open, each as its own message. The caller must
// have announced exactly this count beforehand. A count above the list's size makes at() throw,
// and a null list is allowed only with count 0. The first failed send ends the loop and gives 2,
// otherwise 0.
int CQVLCommClass::sendCounterList(CTrans& t, const std::vector<CounterEntry>* list, int16_t count, bool withName) {
    bool sent = true;
    for (int i = 0; i < count && sent; ++i) {
        const CounterEntry& e = list->at(static_cast<size_t>(i));
        auto m = newMessage(6 + (withName ? e.name.size() : 0));
        // The cast keeps the 16 bits as they are: 40000 goes out as -25536, which is the same two
        // bytes.
        m->writeInt16(static_cast<int16_t>(e.firstValue));
        m->writeInt16(static_cast<int16_t>(e.secondValue));
        if (withName) m->writeString(e.name);
        m->finalize();
        t.storeMessage(m);
        sent = t.sendMessages(TransLogCallback());
    }
    return sent ? 0 : 2;
}

// The wire order differs from the parameter order: kind comes second in the call but is written
// last, after the four values.
int CQVLCommClass::sendCommand35V3(const std::string& text, int8_t kind, int16_t value1, int16_t value2,
                                   int16_t value3, int32_t value4) {
    try {
        auto m = newMessage(13 + text.size());
        m->writeString(text);
        m->writeInt16(value1);
        m->writeInt16(value2);
        m->writeInt16(value3);
        m->writeInt32(value4);
        m->writeInt8(kind);
        return oneWay(35, 3, std::move(m));
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// The shorter layout of the same command, without the third and fourth value. The version passed
// to oneWay has to match the fields written here.
int CQVLCommClass::sendCommand35V1(const std::string& text, int16_t value1, int16_t value2, int8_t kind) {
    try {
        auto m = newMessage(7 + text.size());
        m->writeString(text);
        m->writeInt16(value1);
        m->writeInt16(value2);
        m->writeInt8(kind);
        return oneWay(35, 1, std::move(m));
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// A counter report: text, kind and one count per list in the first batch,
// then the entries of each list, one batch each.
int CQVLCommClass::sendCounterReport(uint16_t command, uint16_t version, const std::string& text, int8_t kind,
                                     const std::vector<const std::vector<CounterEntry>*>& lists, bool withName) {
    try {
        // Checked before a connection is started, so an overlong list costs no traffic. 32767
        // entries pass; 32768 would turn into -32768 in the i16 count.
        for (const auto* list : lists)
            if (entriesOf(list) > kMaxCounterEntries) return 2;
        auto m = newMessage(5 + 2 * lists.size() + text.size());
        m->writeString(text);
        m->writeInt8(kind);
        for (const auto* list : lists) m->writeInt16(static_cast<int16_t>(entriesOf(list)));
        // The connection and the sent flag are tested separately below, and entries follow only
        // when both are good.
        bool sent = false;
        std::unique_ptr<CTrans> t = startRequest(command, version, std::move(m), &sent);
        if (!t || !sent) return 2;
        int r = 0;
        // Entries carry no mark of their list, so they must follow in the order of the counts.
        // With counts 2 and 0, two entry messages follow and both belong to the first list. After
        // a failure the remaining lists are skipped, but the connection is still closed.
        for (const auto* list : lists)
            if (r == 0) r = sendCounterList(*t, list, static_cast<int16_t>(entriesOf(list)), withName);
        t->closeConnection();
        return r;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

int CQVLCommClass::sendCommand40(const std::string& text, int8_t kind, const std::vector<CounterEntry>* list) {
    return sendCounterReport(40, 2, text, kind, {list}, true);
}

// Version 1 leaves out the names, so firstValue alone tells which counter an entry belongs to.
int CQVLCommClass::sendCommand41V1(const std::string& text, const std::vector<CounterEntry>* list, int8_t kind) {
    return sendCounterReport(41, 1, text, kind, {list}, false);
}

// Both lists are announced in the first message, a null one as 0, and list1's entries go out
// before list2's.
int CQVLCommClass::sendCommand41V2(const std::string& text, const std::vector<CounterEntry>* list1,
                                   const std::vector<CounterEntry>* list2, int8_t kind) {
    return sendCounterReport(41, 2, text, kind, {list1, list2}, true);
}

// Answers on the connection kept in sessionConnection instead of starting a request, so it gives 2
// when there is none. The layout is that of a report with one named list.
int CQVLCommClass::sendCommand39Reply(const std::string& text, int8_t kind, const std::vector<CounterEntry>* list) {
    try {
        if (!sessionConnection) return 2;
        if (entriesOf(list) > kMaxCounterEntries) return 2;
        const int16_t count = static_cast<int16_t>(entriesOf(list));
        auto m = newMessage(5 + text.size());
        m->writeString(text);
        m->writeInt8(kind);
        m->writeInt16(count);
        m->finalize();
        sessionConnection->storeMessage(m);
        int r = sessionConnection->sendMessages(TransLogCallback()) ? 0 : 2;
        // Entries go out only once the message announcing them was sent.
        if (r == 0) r = sendCounterList(*sessionConnection, list, count, true);
        // Reached after a failed send as well as after a complete answer.
        dropSession();
        return r;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

int CQVLCommClass::sendCommand11(const std::string& text, uint32_t number, int16_t value) {
    try {
        auto m = newMessage(8 + text.size());
        m->writeString(text);
        m->writeUInt32(number);
        m->writeInt16(value);
        return oneWay(11, 1, std::move(m), 1);
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// There is no catch here, so an exception thrown while the message is built reaches the caller,
// whereas sendCommand11 turns it into a result code.
int CQVLCommClass::sendCommand55(const std::string& text, int16_t value) {
    auto m = newMessage(4 + text.size());
    m->writeString(text);
    m->writeInt16(value);
    return oneWay(55, 1, std::move(m));
}

int CQVLCommClass::sendCommand38(const std::string& text1, const std::string& text2, int8_t value) {
    auto m = newMessage(5 + text1.size() + text2.size());
    m->writeString(text1);
    m->writeString(text2);
    m->writeInt8(value);
    return oneWay(38, 1, std::move(m));
}

// Sends nothing; it only stores the target in members. The reply text takes the value handOverName
// has at this moment, so the name must be set before this call.
int CQVLCommClass::setHandOverTarget(const std::string& text1, const std::string& text2, uint16_t value1,
                                     uint16_t value2) {
    handOverText1 = text1;
    handOverText2 = text2;
    handOverValue1 = value1;
    handOverValue2 = value2;
    handOverReplyText = handOverName;
    return 0;
}

}  // namespace trans
