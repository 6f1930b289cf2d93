// Printer search (17), locations (62), job existence (59), commands 16 and 33
// and the cursors over their rows.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "trans/src/CQVLCommClass.h"

namespace trans {

namespace {

// The 1-based position a cursor hands out next: the count; 0 when nothing is
// left. A count beyond the rows received (a short reply announces more than
// it brings) or below 0 is a range error, and the count stays.
size_t cursorPosition(int16_t count, size_t rows) {
    if (count == 0) return 0;
    // With 5 rows announced and 3 received, 5 > 3 throws here instead of letting the caller index
    // past the rows.
    if (count < 0 || static_cast<size_t>(count) > rows) throw std::out_of_range("invalid vector<T> subscript");
    return static_cast<size_t>(count);
}

}  // namespace

// The counterpart of readSearchRow. The fields carry no tags, so both functions must keep the same
// order and widths.
void writeSearchRow(CQVLMessage& m, const SearchPrinterRecord& r) {
    m.writeUInt32(r.locationId);
    m.writeString(r.printerUuid);
    m.writeWString(r.name);
    m.writeWString(r.location);
    m.writeWString(r.comment);
    m.writeWString(r.model);
    m.writeUInt16(r.number);
    for (uint8_t f : r.flags) m.writeUInt8(f);
}

// Reads in the exact order writeSearchRow writes; the flags are taken by reference so that each
// byte lands in the record.
void readSearchRow(CQVLMessage& m, SearchPrinterRecord& r) {
    r.locationId = m.readUInt32();
    r.printerUuid = m.readString();
    r.name = m.readWString();
    r.location = m.readWString();
    r.comment = m.readWString();
    r.model = m.readWString();
    r.number = m.readUInt16();
    for (uint8_t& f : r.flags) f = m.readUInt8();
}

// Sends the filters, then reads one message with the row count and one message per row. The rows
// stay in searchResults, where getCurrentListItem hands them out. Returns 2 when the request could
// not be started, 1 when an expected reply is missing and 0 when all rows arrived.
int CQVLCommClass::searchPrinters(int& count, const std::u16string& textA, const std::u16string& textB,
                                  int32_t valueC, uint32_t locationId, const std::u16string& nameFilter,
                                  const std::u16string& locationFilter, const std::u16string& commentFilter,
                                  const std::u16string& modelFilter, int16_t number, uint8_t duplex, uint8_t colour,
                                  uint8_t thirdFlag, uint8_t fifthFlag) {
    count = 0;
    // Two bytes per UTF-16 unit, with 100 more for the numbers and what the strings need beside
    // their characters.
    auto m = newMessage(2 * (textA.size() + textB.size() + nameFilter.size() + locationFilter.size() +
                             commentFilter.size() + modelFilter.size()) +
                        100);
    m->writeWString(textA);
    m->writeWString(textB);
    m->writeInt32(valueC);
    m->writeUInt32(locationId);
    m->writeWString(nameFilter);
    m->writeWString(locationFilter);
    m->writeWString(commentFilter);
    m->writeWString(modelFilter);
    m->writeInt16(number);
    m->writeUInt8(duplex);
    m->writeUInt8(colour);
    m->writeUInt8(thirdFlag);
    // The fourth and sixth flags are not parameters: they are fixed at 0 and 1, around the
    // caller's fifthFlag. The sixth belongs to the layout from version 10 on, the version
    // requested below.
    m->writeUInt8(0);
    m->writeUInt8(fifthFlag);
    m->writeUInt8(1);
    std::unique_ptr<CTrans> t = startRequest(17, 10, std::move(m));
    if (!t) {
        // Resets the cursor, so that getCurrentListItem reports the end instead of handing out
        // rows of an earlier search.
        searchResultCount = 0;
        return 2;
    }
    MessagePtr first = receiveMessage(*t);
    if (!first) {
        searchResultCount = 0;
        return 1;
    }
    const uint16_t n = first->readUInt16();
    // The count is taken as signed from here on: 65535 becomes -1, and the loop below then reads
    // no rows.
    searchResultCount = static_cast<int16_t>(n);
    count = searchResultCount;
    searchResults.clear();
    for (int i = 0; i < static_cast<int16_t>(n); ++i) {
        MessagePtr row = receiveMessage(*t);
        if (!row) {
            t->closeConnection();
            return 1;
        }
        SearchPrinterRecord r;
        readSearchRow(*row, r);
        searchResults.push_back(std::move(r));
    }
    t->closeConnection();
    return 0;
}

// Appends to the caller's two lists without clearing them, so results of several calls can be
// gathered. The first reply holds both counts; all entry messages come next, then one message per
// id.
int CQVLCommClass::getPrinterLocations(uint32_t parentId, uint16_t valueB, const std::u16string& text,
                                       std::vector<PrinterLocationEntry>& entries, std::vector<uint32_t>& ids) {
    auto m = newMessage(2 * text.size() + 10);
    m->writeUInt32(parentId);
    m->writeUInt16(valueB);
    m->writeWString(text);
    std::unique_ptr<CTrans> t = startRequest(62, 1, std::move(m));
    if (!t) return 2;
    MessagePtr first = receiveMessage(*t);
    if (!first) return 2;
    const uint16_t entryCount = first->readUInt16();
    const uint16_t idCount = first->readUInt16();
    // A failure takes back only what this call appended.
    const size_t entriesBefore = entries.size();
    for (int i = 0; i < static_cast<int16_t>(entryCount); ++i) {
        MessagePtr row = receiveMessage(*t);
        if (!row) {
            t->closeConnection();
            // With 4 entries before the call and 2 received before the failure, this cuts the list
            // from 6 back to 4.
            entries.resize(entriesBefore);
            return 2;
        }
        PrinterLocationEntry e;
        e.locationId = row->readUInt32();
        e.secondId = row->readUInt32();
        e.name = row->readWString();
        e.hasChildren = row->readUInt32();
        entries.push_back(std::move(e));
        // The pause follows each entry, so 200 entries add at least a second to the call. The id
        // loop has none.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const size_t idsBefore = ids.size();
    for (int i = 0; i < static_cast<int16_t>(idCount); ++i) {
        MessagePtr row = receiveMessage(*t);
        if (!row) {
            t->closeConnection();
            ids.resize(idsBefore);
            return 2;
        }
        ids.push_back(row->readUInt32());
    }
    t->closeConnection();
    return 0;
}

int CQVLCommClass::jobExistOnServer(const std::string& jobId, bool& exists) {
    // Set before anything can fail, so a job counts as existing unless the server answers 0. The
    // return code tells a real answer from this default.
    exists = true;
    try {
        auto m = newMessage(jobId.size());
        m->writeString(jobId);
        std::unique_ptr<CTrans> t = startRequest(59, 1, std::move(m));
        if (!t) return 2;
        MessagePtr reply = receiveMessage(*t);
        if (!reply) return 2;
        exists = reply->readUInt8() != 0;
        t->closeConnection();
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Keeps the rows in command16Rows and their announced number in command16Count, from which
// getCurrentCommand16Row serves them. The caller's count is written only once the first reply has
// arrived.
int CQVLCommClass::sendCommand16(int16_t& count, uint32_t value1, int16_t value2) {
    // One fixed zero byte, four bytes for value1 and two for value2 make 7.
    auto m = newMessage(7);
    m->writeInt8(0);
    m->writeUInt32(value1);
    m->writeInt16(value2);
    std::unique_ptr<CTrans> t = startRequest(16, 1, std::move(m));
    if (!t) return 2;
    MessagePtr first = receiveMessage(*t);
    if (!first) return 2;
    const int16_t n = first->readInt16();
    count = n;
    command16Count = n;
    command16Rows.clear();
    for (int i = 0; i < n; ++i) {
        MessagePtr row = receiveMessage(*t);
        if (!row) {
            t->closeConnection();
            return 2;
        }
        Command16Row r;
        // On the wire both numbers precede the text, although the struct declares the text first.
        r.number1 = row->readUInt32();
        r.number2 = row->readUInt32();
        r.text = row->readWString();
        command16Rows.push_back(std::move(r));
    }
    t->closeConnection();
    return 0;
}

int CQVLCommClass::sendCommand33(std::string text1, std::string text2, std::string& text3, uint16_t& value1,
                                 std::string& text4, uint16_t& value2) {
    // Cleared at once, so text3 is empty after a failed start or a missing reply. The other three
    // outputs then keep what the caller had in them.
    text3.clear();
    auto m = newMessage(text1.size() + text2.size() + 4);
    m->writeString(text1);
    m->writeString(text2);
    std::unique_ptr<CTrans> t = startRequest(33, 1, std::move(m));
    if (!t) return 2;
    MessagePtr reply = receiveMessage(*t);
    if (!reply) {
        t->closeConnection();
        return 2;
    }
    text3 = reply->readString();
    value1 = reply->readUInt16();
    text4 = reply->readString();
    value2 = reply->readUInt16();
    t->closeConnection();
    return 0;
}

// Hands out the rows from last to first: with 3 rows, successive calls give indexes 2, 1 and 0,
// then false. The outputs are left untouched when it returns false.
bool CQVLCommClass::getCurrentCommand16Row(uint32_t& number1, uint32_t& number2, std::u16string& text) {
    const size_t p = cursorPosition(command16Count, command16Rows.size());
    if (p == 0) return false;
    const Command16Row& r = command16Rows[p - 1];
    number1 = r.number1;
    number2 = r.number2;
    text = r.text;
    // Moves the cursor only after the row has been copied. The count is both the number of rows
    // left and the cursor, so the list can be walked once per request.
    command16Count = static_cast<int16_t>(p - 1);
    return true;
}

// Walks the rows of the last searchPrinters call backwards, sharing searchResultCount with it, so
// a new search restarts the walk.
bool CQVLCommClass::getCurrentListItem(uint32_t& position, uint32_t& locationId, std::string& printerUuid,
                                       std::u16string& name, std::u16string& location, std::u16string& comment,
                                       std::u16string& model, uint16_t& number, int& flag1, int& flag2, int& flag3,
                                       int& flag4, bool& flag5, uint16_t& flag6) {
    const size_t p = cursorPosition(searchResultCount, searchResults.size());
    if (p == 0) return false;
    const SearchPrinterRecord& r = searchResults[p - 1];
    // The 1-based place in the received order: the first call after a search with 3 rows gives 3,
    // the last gives 1.
    position = static_cast<uint32_t>(p);
    locationId = r.locationId;
    printerUuid = r.printerUuid;
    name = r.name;
    location = r.location;
    comment = r.comment;
    model = r.model;
    number = r.number;
    // The six flag bytes are widened to the types the caller expects; only the fifth is reduced to
    // true or false.
    flag1 = r.flags[0];
    flag2 = r.flags[1];
    flag3 = r.flags[2];
    flag4 = r.flags[3];
    flag5 = r.flags[4] != 0;
    flag6 = r.flags[5];
    searchResultCount = static_cast<int16_t>(p - 1);
    return true;
}

}  // namespace trans
