// Job synchronisation (14), inventory (15), test document (6) and command 10.
#include <cstdio>

#include "platform/text/Text.h"
#include "trans/src/CQVLCommClass.h"

namespace trans {

namespace {


// Estimates the payload size of one job record: UTF-16 texts count two bytes per unit, narrow
// texts one. The constant covers the rest, which is 40 bytes of numbers and a 2-byte length for
// each of the ten texts. A field added to writeSyncJobRecord belongs in this sum too.
size_t recordHint(const SyncJobRecord& r) {
    return 64 + 2 * (r.userName.size() + r.domain.size() + r.documentName.size() + r.localeName.size()) +
           r.clientIdentifier.size() + r.queueName.size() + r.driverPackageId.size() + r.configurationId.size() +
           r.jobReference.size() + r.jobText.size();
}

// Same estimate for one printer: thirteen text lengths and the two numbers take 29 bytes, which
// the 48 covers.
size_t entryHint(const InventoryPrinterEntry& e) {
    return 48 + e.entryText.size() + e.resolvedAddress.size() +
           2 * (e.printerName.size() + e.shareName.size() + e.serverName.size() + e.driverName.size() +
                e.location.size() + e.comment.size() + e.portMonitor.size() + e.portName.size() +
                e.address.size() + e.lprQueue.size() + e.snmpCommunity.size());
}

}  // namespace

// The order of these calls is the wire layout, and readSyncJobRecord has to follow it step by
// step. Every field is written regardless of version, so a reader must be given version 3 or
// higher to take in the whole record.
void writeSyncJobRecord(CQVLMessage& m, const SyncJobRecord& r) {
    m.writeWString(r.userName);
    m.writeWString(r.domain);
    m.writeWString(r.documentName);
    m.writeString(r.clientIdentifier);
    m.writeString(r.queueName);
    m.writeString(r.driverPackageId);
    m.writeString(r.configurationId);
    m.writeInt16(r.clientMode);
    m.writeInt32(r.osMajor);
    m.writeInt32(r.osMinor);
    m.writeInt16(r.servicePackMajor);
    m.writeInt16(r.servicePackMinor);
    m.writeInt16(r.processorArchitecture);
    m.writeWString(r.localeName);
    m.writeString(r.jobReference);
    m.writeUInt16(r.totalPages);
    m.writeUInt32(r.jobSize);
    m.writeUInt16(r.paperSize);
    m.writeUInt8(r.duplex);
    m.writeUInt8(r.colour);
    m.writeUInt32(r.spareNumber);
    m.writeUInt32(r.firstJobTime);
    m.writeUInt32(r.secondJobTime);
    m.writeUInt8(r.osProductType);
    m.writeInt8(r.jobFlag);
    m.writeString(r.jobText);
}

// Fields that the given version does not carry keep the value that r came in with, so the caller's
// record supplies their defaults. The version is compared as a signed 16-bit number: 0x8000 and
// above turn negative and read like version 1.
void readSyncJobRecord(CQVLMessage& m, SyncJobRecord& r, uint16_t version) {
    const int16_t v = static_cast<int16_t>(version);
    r.userName = m.readWString();
    r.domain = m.readWString();
    r.documentName = m.readWString();
    r.clientIdentifier = m.readString();
    r.queueName = m.readString();
    r.driverPackageId = m.readString();
    r.configurationId = m.readString();
    r.clientMode = m.readInt16();
    r.osMajor = m.readInt32();
    r.osMinor = m.readInt32();
    r.servicePackMajor = m.readInt16();
    r.servicePackMinor = m.readInt16();
    r.processorArchitecture = m.readInt16();
    r.localeName = m.readWString();
    r.jobReference = m.readString();
    r.totalPages = m.readUInt16();
    r.jobSize = m.readUInt32();
    r.paperSize = m.readUInt16();
    r.duplex = m.readUInt8();
    r.colour = m.readUInt8();
    r.spareNumber = m.readUInt32();
    r.firstJobTime = m.readUInt32();
    r.secondJobTime = m.readUInt32();
    // The later fields sit at the end of the record. Reading them for a version 1 record would run
    // past its last field, secondJobTime.
    if (v >= 2) r.osProductType = m.readUInt8();
    if (v >= 3) {
        // The byte is reinterpreted as signed to match writeInt8 on the sending side: 0xFF comes
        // back as -1.
        r.jobFlag = static_cast<int8_t>(m.readUInt8());
        r.jobText = m.readString();
    }
}

// The nine wide texts share one loop, and their order in the braces is their order on the wire.
// The list holds pointers so that the strings are not copied. readInventoryPrinter repeats the
// same order, and the two lists must change together.
void writeInventoryPrinter(CQVLMessage& m, const InventoryPrinterEntry& e) {
    m.writeString(e.entryText);
    for (const std::u16string* t : {&e.printerName, &e.shareName, &e.serverName, &e.driverName, &e.location,
                                    &e.comment, &e.portMonitor, &e.portName, &e.address})
        m.writeWString(*t);
    m.writeString(e.resolvedAddress);
    m.writeWString(e.lprQueue);
    m.writeUInt16(e.portNumber);
    m.writeWString(e.snmpCommunity);
    m.writeUInt8(e.snmpIndex);
}

void readInventoryPrinter(CQVLMessage& m, InventoryPrinterEntry& e) {
    e.entryText = m.readString();
    for (std::u16string* t : {&e.printerName, &e.shareName, &e.serverName, &e.driverName, &e.location, &e.comment,
                              &e.portMonitor, &e.portName, &e.address})
        *t = m.readWString();
    e.resolvedAddress = m.readString();
    e.lprQueue = m.readWString();
    e.portNumber = m.readUInt16();
    e.snmpCommunity = m.readWString();
    e.snmpIndex = m.readUInt8();
}

// Announces the number of queued records in a first message, then sends each record in a message
// of its own, without waiting for a reply. Returns 0 at once when nothing is queued. After a
// failure the unsent records stay queued: if the second of three fails, one is gone and the next
// call announces two.
int CQVLCommClass::sendRedundancySync() {
    if (syncJobRecords.empty()) return 0;
    // The count travels in 16 bits.
    if (syncJobRecords.size() > 0xFFFF) return 2;
    // Declared outside the try block so that the handler can still close the connection when
    // building or sending a record throws.
    std::unique_ptr<CTrans> t;
    try {
        auto count = newMessage(2);
        // The cast keeps the 16 bits: 40000 records travel as -25536, which is the same bit
        // pattern as the unsigned count.
        count->writeInt16(static_cast<int16_t>(syncJobRecords.size()));
        bool sent = false;
        t = startRequest(14, 3, std::move(count), &sent);
        if (!t) return 2;
        // A record leaves the list only once its batch went out.
        while (sent && !syncJobRecords.empty()) {
            const SyncJobRecord& r = *syncJobRecords.front();
            auto m = newMessage(recordHint(r), 2);
            writeSyncJobRecord(*m, r);
            m->finalize();
            t->storeMessage(m);
            sent = t->sendMessages(TransLogCallback());
            if (sent) syncJobRecords.pop_front();
        }
        t->closeConnection();
        return sent ? 0 : 2;
    } catch (const std::exception& e) {
        if (t) t->closeConnection();
        return failed(e);
    }
}

// Also empties the printer list, so printers for this record have to be added after this call;
// those added earlier are dropped.
int CQVLCommClass::setInventoryRecord(const std::u16string& userName, const std::u16string& domain,
                                      uint16_t clientMode, const std::u16string& localeName,
                                      const std::u16string& computerName, uint32_t osMajor, uint32_t osMinor,
                                      uint16_t servicePackMajor, uint16_t servicePackMinor,
                                      uint16_t processorArchitecture, uint8_t osProductType) {
    inventoryRecord.userName = userName;
    inventoryRecord.domain = domain;
    inventoryRecord.clientMode = clientMode;
    inventoryRecord.localeName = localeName;
    inventoryRecord.computerName = computerName;
    inventoryRecord.osMajor = osMajor;
    inventoryRecord.osMinor = osMinor;
    inventoryRecord.servicePackMajor = servicePackMajor;
    inventoryRecord.servicePackMinor = servicePackMinor;
    inventoryRecord.processorArchitecture = processorArchitecture;
    inventoryRecord.osProductType = osProductType;
    inventoryPrinters.clear();
    return 0;
}

// Works in lockstep with the server: the computer's record goes first, and a reply is awaited
// after it and after each printer. Three printers therefore mean four messages and four replies.
// Returns 2 when the request cannot be started or a reply is missing, and 1 when a printer slot is
// empty.
int CQVLCommClass::sendCommand15() {
    try {
        if (inventoryPrinters.size() > 0xFFFF) return 2;
        const uint16_t count = static_cast<uint16_t>(inventoryPrinters.size());
        const InventoryRecord& r = inventoryRecord;
        auto m = newMessage(32 + 2 * (r.userName.size() + r.domain.size() + r.localeName.size() +
                                      r.computerName.size()));
        m->writeWString(r.userName);
        m->writeWString(r.domain);
        m->writeWString(r.localeName);
        m->writeWString(r.computerName);
        m->writeUInt32(r.osMajor);
        m->writeUInt32(r.osMinor);
        m->writeUInt16(r.servicePackMajor);
        m->writeUInt16(r.servicePackMinor);
        m->writeUInt16(r.processorArchitecture);
        m->writeUInt8(r.osProductType);
        m->writeUInt16(count);
        std::unique_ptr<CTrans> t = startRequest(15, 3, std::move(m));
        if (!t) return 2;
        if (!receiveMessage(*t)) return 2;
        // The bound is the same count that the server was told. As it is at most 65535, the 16-bit
        // index reaches it without wrapping round.
        for (uint16_t i = 0; i < count; ++i) {
            const InventoryPrinterEntry* e = inventoryPrinters[i].get();
            if (!e) return 1;
            auto entry = newMessage(entryHint(*e));
            writeInventoryPrinter(*entry, *e);
            entry->finalize();
            t->storeMessage(entry);
            t->sendMessages(TransLogCallback());
            if (!receiveMessage(*t)) return 2;
        }
        t->closeConnection();
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Sends the three texts, then the file, then waits for one block of data and prints it after
// "DATA: ". A missing output stream means stdout. Returns 2 when any step fails before the
// printing.
int CQVLCommClass::getTestDocument(const std::u16string& filePath, const std::u16string& text2,
                                   const std::u16string& text3, FILE* out) {
    // The file is opened first: a server is not left waiting for a file
    // that never comes.
    FILE* file = std::fopen(platform::text::toUtf8(filePath, platform::text::substitute).c_str(), "rb");
    if (!file) return 2;
    // The 6 is the 2-byte length in front of each of the three texts.
    auto m = newMessage(6 + 2 * (filePath.size() + text2.size() + text3.size()));
    m->writeWString(filePath);
    m->writeWString(text2);
    m->writeWString(text3);
    bool sent = false;
    std::unique_ptr<CTrans> t = startRequest(6, 1, std::move(m), &sent);
    if (!t || !sent) {
        // The file has not been handed to sendFile yet, so it is closed here. From the sendFile
        // call on, this method no longer touches it.
        std::fclose(file);
        return 2;
    }
    if (!t->sendFile(file, u"HEJHOPP.DOC", TransLogCallback())) return 2;
    std::unique_ptr<uint8_t[]> block;
    uint32_t length = 0;
    if (!t->receiveData(block, length)) return 2;
    FILE* sink = out ? out : stdout;
    std::fputs("DATA: ", sink);
    if (length) std::fwrite(block.get(), 1, length, sink);
    std::fputc('\n', sink);
    std::fflush(sink);
    t->closeConnection();
    return 0;
}

// Sends one message of numbers and texts that also carries dataLength, then the raw data itself.
// No reply is awaited, so 0 means that everything was sent, not that the server accepted it.
int CQVLCommClass::sendCommand10(const uint8_t* data, int32_t number1, int32_t number2, int32_t dataLength,
                                 const std::u16string& text1, const std::u16string& text2,
                                 const std::u16string& text3, const std::u16string& text4, const std::string& text5,
                                 const std::u16string& text6, int32_t number3, int32_t number4, uint16_t number5,
                                 const std::u16string& text7, int16_t number6) {
    // Checked before anything is sent. A null pointer is accepted together with length 0; in that
    // case only the message goes out and sendData is not called.
    if (dataLength < 0 || (dataLength > 0 && !data)) return 2;
    auto m = newMessage(40 + text5.size() +
                        2 * (text1.size() + text2.size() + text3.size() + text4.size() + text6.size() + text7.size()));
    m->writeInt32(number1);
    m->writeInt32(number2);
    m->writeWString(text1);
    m->writeWString(text2);
    m->writeWString(text3);
    m->writeWString(text4);
    m->writeString(text5);
    m->writeWString(text6);
    m->writeInt32(number3);
    m->writeInt32(number4);
    m->writeUInt16(number5);
    m->writeWString(text7);
    m->writeInt32(dataLength);
    m->writeInt16(number6);
    bool sent = false;
    std::unique_ptr<CTrans> t = startRequest(10, 1, std::move(m), &sent);
    if (!t) return 2;
    if (sent && dataLength > 0) sent = t->sendData(data, static_cast<uint32_t>(dataLength));
    t->closeConnection();
    return sent ? 0 : 2;
}

}  // namespace trans
