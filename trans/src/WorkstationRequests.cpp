// Server side of the workstation requests: the receiving operations that
// read a request from the session connection.
#include <chrono>
#include <thread>

#include "platform/bytes/ByteCursor.h"
#include "platform/text/Text.h"
#include "trans/src/CQVLCommClass.h"
#include "trans/src/RsaCrypt.h"

namespace trans {

namespace {

// Reading the version as signed makes 0x8000 and above negative: 0xFFFF becomes -1 and fails an
// "at least 1" check.
int16_t signedVersion(uint16_t version) { return static_cast<int16_t>(version); }

void requireExactly1(uint16_t version) {
    if (version != 1) throw TransException(kProtocolNotSupported);
}

void requireAtLeast1(uint16_t version) {
    if (signedVersion(version) < 1) throw TransException(kProtocolNotSupported);
}

// Largest credential block taken (one 2048-bit cipher text is 256 bytes).
constexpr uint32_t kMaxCredentialBlock = 4096;
// Largest Kerberos ticket taken.
constexpr uint32_t kMaxTicket = 64 * 1024;

// Copies length / 2 units, so a 256-byte block gives 128 units and an odd last byte is left out.
std::u16string unitsOf(const uint8_t* bytes, uint32_t length) {
    std::u16string out;
    (void)platform::bytes::ByteReader(bytes, length).units(length / 2, out);
    return out;
}


// One raw block of at most `limit` bytes; false when it did not arrive whole.
bool receiveBlock(CTrans& t, uint32_t limit, std::vector<uint8_t>& out) {
    // The limit belongs to the connection, not to the call, so the old value is put back for the
    // blocks that follow.
    const uint32_t saved = t.maxRawBlockSize;
    t.maxRawBlockSize = limit;
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t length = 0;
    const bool ok = t.receiveData(buffer, length);
    t.maxRawBlockSize = saved;
    // `out` is replaced in either case, and becomes empty when no buffer was delivered. The caller
    // must go by the return value, not by the content.
    out.assign(buffer ? buffer.get() : nullptr, buffer ? buffer.get() + length : nullptr);
    return ok;
}

// Reads `count` counter rows of one batch each (two u16 and, `withName`, a
// text) into `list`; false when a batch is missing.
bool readCounterRows(CTrans& t, int count, std::vector<CounterEntry>& list, bool withName) {
    // Rows are appended, so those read before a missing batch stay in `list`. A zero or negative
    // count reads nothing and succeeds.
    for (int i = 0; i < count; ++i) {
        MessagePtr row = receiveMessage(t);
        if (!row) return false;
        CounterEntry e;
        e.firstValue = row->readUInt16();
        e.secondValue = row->readUInt16();
        // Without the flag `name` stays empty; the row then consists of the two numbers only.
        if (withName) e.name = row->readString();
        list.push_back(std::move(e));
    }
    return true;
}

}  // namespace

// Returns 1 when no request message came. The version is checked before any field is read, so
// `data` is untouched when the check throws.
int CQVLCommClass::parseCommand53(PrintJobData& data) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    requireExactly1(requestVersion);
    readPrintJobData(*m, data);
    return 0;
}

// Reads a header message, then `count` messages with one pair of names each, then the package
// file. Returns 1 when the header or the file fails and 2 when a pair is missing; the session is
// dropped on each of these paths.
int CQVLCommClass::parseCommand7(DriverPackageUpload& upload, const std::string& folder, std::u16string& fileName) {
    MessagePtr m = takeMessage1();
    if (!m) {
        dropSession();
        return 1;
    }
    if (signedVersion(requestVersion) < 1) {
        // The session has to go before the throw, since nothing after it in this method runs.
        dropSession();
        throw TransException(kProtocolNotSupported);
    }
    upload.text1 = m->readWString();
    upload.text2 = m->readWString();
    upload.text3 = m->readWString();
    upload.text4 = m->readWString();
    // The count precedes the fields of version 9 on the wire, so it is read here although it is
    // used only further down.
    const uint16_t count = m->readUInt16();
    if (signedVersion(requestVersion) >= 9) {
        upload.value1 = m->readUInt16();
        upload.value2 = m->readUInt16();
        upload.value3 = m->readUInt16();
    }
    upload.files.clear();
    for (uint16_t i = 0; i < count; ++i) {
        sessionConnection->getMessages(TransLogCallback(), nullptr, 15);
        // The pairs are fetched under index 2, unlike the header that takeMessage1 delivered.
        MessagePtr pair = sessionConnection->getMessageIX(2);
        if (!pair) {
            dropSession();
            return 2;
        }
        std::u16string first = pair->readWString();
        std::u16string second = pair->readWString();
        upload.files.emplace_back(std::move(first), std::move(second));
    }
    bool accepted = false;
    const bool received = sessionConnection->receiveFile(fileName, folder, accepted, TransLogCallback());
    // Copied after the call because receiveFile takes the name by non-const reference and may have
    // changed it.
    upload.packageFile = fileName;
    dropSession();
    return received ? 0 : 1;
}


// The session stays open for sendCommand2Reply. Outputs that the client's version does not carry
// keep the caller's values, so the caller must initialise them.
int CQVLCommClass::parseCommand2(std::string& jobReference, uint16_t& totalPages, uint32_t& jobSize,
                                 uint16_t& paperSize, uint8_t& duplex, uint8_t& colour, uint8_t& handOverPreference,
                                 uint16_t& copies, std::string& text1, std::string& text2, uint8_t& version) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    requireAtLeast1(requestVersion);
    const int16_t v = signedVersion(requestVersion);
    version = static_cast<uint8_t>(requestVersion & 0xFF);
    jobReference = m->readString();
    totalPages = m->readUInt16();
    jobSize = m->readUInt32();
    paperSize = m->readUInt16();
    duplex = m->readUInt8();
    colour = m->readUInt8();
    // Fields were added by version and must be read in this order: version 3 reads the same as 2,
    // version 4 adds text1 and version 5 adds text2.
    if (v >= 2) {
        handOverPreference = m->readUInt8();
        copies = m->readUInt16();
    }
    if (v >= 4) text1 = m->readString();
    if (v >= 5) text2 = m->readString();
    return 0;
}

// A request without an answer: the fields are read and the session is dropped at once. The same
// pattern serves commands 5, 11, 22, 29 and 31.
int CQVLCommClass::parseCommand4(uint8_t& status, std::string& jobText) {
    MessagePtr m = takeRequestMessage(true);
    if (!m) return 1;
    requireAtLeast1(requestVersion);
    status = m->readUInt8();
    jobText = m->readString();
    dropSession();
    return 0;
}

int CQVLCommClass::parseCommand5(std::string& jobText, uint16_t& pageCount, uint8_t& outcome) {
    MessagePtr m = takeRequestMessage(true);
    if (!m) return 1;
    requireAtLeast1(requestVersion);
    jobText = m->readString();
    pageCount = m->readUInt16();
    outcome = m->readUInt8();
    dropSession();
    return 0;
}

// Takes a message, then a file, then sends `reply` back as a raw block. When the file fails, no
// reply is sent and the result is 1.
int CQVLCommClass::parseCommand6(std::u16string& text2, std::u16string& text3, const std::string& folder,
                                 std::u16string& storedName, const std::string& reply) {
    MessagePtr m = takeRequestMessage(true);
    if (!m) return 1;
    requireExactly1(requestVersion);
    (void)m->readWString();
    // The first wide text was read and discarded just above; without that read, text2 and text3
    // would each get the text before their own.
    text2 = m->readWString();
    text3 = m->readWString();
    // An empty name from the caller gets this default, so receiveFile starts with a name in any
    // case.
    if (storedName.empty()) storedName = u"testdoc";
    bool accepted = false;
    if (!sessionConnection->receiveFile(storedName, folder, accepted, TransLogCallback())) {
        dropSession();
        return 1;
    }
    std::vector<uint8_t> block(reply.begin(), reply.end());
    // The block ends with a zero byte that counts towards its size: a reply of 2 characters is
    // sent as 3 bytes.
    block.push_back(0);
    sessionConnection->sendData(block.data(), static_cast<uint32_t>(block.size()));
    dropSession();
    return 0;
}

// Leaves the session open. Members added by later versions keep their earlier values when an older
// client asks.
int CQVLCommClass::parseCommand8(QueueInstallRequest& r) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    requireAtLeast1(requestVersion);
    const int16_t v = signedVersion(requestVersion);
    r.text = m->readWString();
    r.queueIdentifier = m->readString();
    r.clientMode = m->readInt16();
    r.osMajor = m->readUInt32();
    r.osMinor = m->readUInt32();
    r.servicePackMajor = m->readUInt16();
    r.servicePackMinor = m->readUInt16();
    r.processorArchitecture = m->readUInt16();
    r.localeName = m->readWString();
    // The three conditions build on each other: version 4 has only the product type, 9 also has
    // text2, and 10 has all five extra fields.
    if (v >= 4) r.osProductType = m->readUInt8();
    if (v >= 9) r.text2 = m->readString();
    if (v >= 10) {
        r.value1 = m->readInt16();
        r.value2 = m->readInt16();
        r.value3 = m->readInt16();
    }
    return 0;
}

int CQVLCommClass::parseCommand10(Command10Request& r, std::unique_ptr<uint8_t[]>& data, uint32_t& length) {
    MessagePtr m = takeRequestMessage(true);
    if (!m) return 1;
    const int16_t v = signedVersion(requestVersion);
    r.number1 = m->readInt32();
    r.number2 = m->readInt32();
    r.text1 = m->readWString();
    r.text2 = m->readWString();
    r.text3 = m->readWString();
    r.text4 = m->readWString();
    r.text5 = m->readString();
    r.text6 = m->readWString();
    r.number3 = m->readInt32();
    r.number4 = m->readInt32();
    r.number5 = m->readUInt16();
    r.text7 = m->readWString();
    r.dataLength = m->readInt32();
    if (v >= 9) r.number6 = m->readInt16();
    // Checked only after the fields are read, so `r` is already filled when this throws. Versions
    // 1 to 9 are accepted, and only 9 carries number6.
    if (v < 1 || v > 9) throw TransException(kProtocolNotSupported);
    // Set beforehand so that a request without a block reports a length of 0.
    length = 0;
    // A sender with nothing to send sends no block.
    bool received = true;
    // dataLength only decides whether a block is expected; the size that really arrived is
    // returned in `length`.
    if (r.dataLength > 0) received = sessionConnection->receiveData(data, length);
    dropSession();
    return received ? 0 : 1;
}

int CQVLCommClass::parseCommand11(std::string& text, uint32_t& number, uint16_t& value) {
    MessagePtr m = takeRequestMessage(true);
    if (!m) return 1;
    requireExactly1(requestVersion);
    text = m->readString();
    number = m->readUInt32();
    value = m->readUInt16();
    dropSession();
    return 0;
}

// Keeps the session for sendCommand13Reply. Only version 2 carries text9 and value, which
// otherwise stay as the caller set them.
int CQVLCommClass::parseCommand13(HookedQueueRequest& r, std::string& peerAddress) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    if (requestVersion != 1 && requestVersion != 2) throw TransException(kProtocolNotSupported);
    r.text1 = m->readString();
    r.computerName = m->readWString();
    r.text3 = m->readWString();
    r.text4 = m->readWString();
    r.text5 = m->readWString();
    r.text6 = m->readWString();
    r.text7 = m->readString();
    r.text8 = m->readWString();
    if (requestVersion == 2) {
        r.text9 = m->readString();
        // The byte is reinterpreted as signed, so 0xFF arrives as -1.
        r.value = static_cast<int8_t>(m->readUInt8());
    }
    // The address is that of the connection's other end, not something the request states about
    // itself.
    peerAddress = getPeerAddress();
    return 0;
}

// `count` returns the announced number, while `records` grows by what arrived. If 3 were announced
// and the second is missing, the result is 1 with a count of 3 and one record added.
int CQVLCommClass::parseCommand14(uint16_t& count, std::vector<SyncJobRecord>& records) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    requireAtLeast1(requestVersion);
    count = m->readUInt16();
    for (uint16_t i = 0; i < count; ++i) {
        MessagePtr row = receiveMessage(*sessionConnection, 2);
        if (!row) return 1;
        SyncJobRecord r;
        // The version is passed on because the layout of a record depends on it.
        readSyncJobRecord(*row, r, requestVersion);
        records.push_back(std::move(r));
    }
    return 0;
}

// Returns true on success, unlike the int parsers, where 0 is success. Printers read before a
// missing row remain in the vector.
bool CQVLCommClass::parseCommand15(InventoryRecord& r, std::vector<InventoryPrinterEntry>& printers,
                                   uint8_t& version) {
    MessagePtr m = takeMessage1();
    if (!m) return false;
    const int16_t v = signedVersion(requestVersion);
    version = static_cast<uint8_t>(requestVersion & 0xFF);
    r.userName = m->readWString();
    r.domain = m->readWString();
    r.localeName = m->readWString();
    r.computerName = m->readWString();
    r.osMajor = m->readUInt32();
    r.osMinor = m->readUInt32();
    r.servicePackMajor = m->readUInt16();
    r.servicePackMinor = m->readUInt16();
    r.processorArchitecture = m->readUInt16();
    if (v >= 2) r.osProductType = m->readUInt8();
    const uint16_t count = m->readUInt16();
    // One byte of 0 that tells the client to go on. From version 3 it follows the header and each
    // printer, so 3 printers mean 4 acknowledgements.
    auto acknowledge = [this]() {
        auto a = newMessage(1);
        a->writeUInt8(0);
        a->finalize();
        sessionConnection->storeMessage(a);
        sessionConnection->sendMessages(TransLogCallback());
    };
    // Clients below version 3 get no acknowledgement, only a fixed pause of 600 ms before their
    // first printer is read.
    if (v >= 3) acknowledge();
    else std::this_thread::sleep_for(std::chrono::milliseconds(600));
    for (uint16_t i = 0; i < count; ++i) {
        MessagePtr row = receiveMessage(*sessionConnection);
        if (!row) return false;
        InventoryPrinterEntry e;
        readInventoryPrinter(*row, e);
        // Sent after the row is decoded, so a row whose reading throws is never acknowledged.
        if (v >= 3) acknowledge();
        printers.push_back(std::move(e));
    }
    return true;
}

int CQVLCommClass::parseCommand16(uint32_t& value1, int16_t& value2) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    (void)m->readUInt8();
    // The leading byte of the message was read and discarded; it has to be consumed for these two
    // values to line up.
    value1 = m->readUInt32();
    value2 = m->readInt16();
    return 0;
}

int CQVLCommClass::parseCommand17(SearchPrinterRequest& r) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    requireAtLeast1(requestVersion);
    const int16_t v = signedVersion(requestVersion);
    r.textA = m->readWString();
    r.textB = m->readWString();
    r.valueC = m->readInt32();
    r.locationId = m->readUInt32();
    r.nameFilter = m->readWString();
    r.locationFilter = m->readWString();
    r.commentFilter = m->readWString();
    r.modelFilter = m->readWString();
    r.number = m->readInt16();
    r.duplex = m->readUInt8();
    r.colour = m->readUInt8();
    r.thirdFlag = m->readUInt8();
    r.fourthFlag = m->readUInt8();
    r.fifthFlag = m->readUInt8();
    // Version 10 sends the sixth flag and version 9 has it set to 0 here. Below 9 the member keeps
    // what the caller put in, so preset it.
    if (v >= 10) r.sixthFlag = m->readUInt8();
    else if (v == 9) r.sixthFlag = 0;
    return 0;
}

// The connection stays for the answer (sendCommand20Reply).
int CQVLCommClass::parseCommand20(MigrationRequest& r) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    r.computerName = m->readWString();
    r.userName = m->readWString();
    r.domain = m->readWString();
    r.localeName = m->readWString();
    r.osMajor = m->readUInt32();
    r.osMinor = m->readUInt32();
    r.servicePackMajor = m->readUInt16();
    r.servicePackMinor = m->readUInt16();
    r.processorArchitecture = m->readUInt16();
    r.clientMode = m->readInt16();
    // The printer is part of this same message, whereas command 15 receives each printer in a
    // batch of its own.
    readInventoryPrinter(*m, r.printer);
    // Stands behind the printer on the wire, unlike in command 15, where the product type precedes
    // the printer count. It is read for version 2 exactly.
    if (requestVersion == 2) r.osProductType = m->readUInt8();
    return 0;
}

int CQVLCommClass::parseCommand22(RemovedQueueRequest& r) {
    MessagePtr m = takeRequestMessage(true);
    if (!m) return 1;
    requireExactly1(requestVersion);
    r.value = m->readInt16();
    r.text1 = m->readString();
    r.text2 = m->readString();
    r.text3 = m->readWString();
    r.text4 = m->readWString();
    r.text5 = m->readWString();
    dropSession();
    return 0;
}

int CQVLCommClass::parseCommand29(uint32_t& value, std::string& text) {
    MessagePtr m = takeRequestMessage(true);
    if (!m) return 1;
    requireExactly1(requestVersion);
    value = m->readUInt32();
    text = m->readString();
    dropSession();
    return 0;
}

int CQVLCommClass::parseCommand31(quorvel::network::IPAddress& address, int32_t& value, std::string& commandText,
                                  std::string& token) {
    MessagePtr m = takeRequestMessage(true);
    if (!m) return 1;
    requireExactly1(requestVersion);
    // Built from the connection's peer address; the message itself carries only the value and the
    // two texts.
    address = quorvel::network::IPAddress(getPeerAddress());
    value = m->readInt32();
    commandText = m->readString();
    token = m->readString();
    dropSession();
    return 0;
}

int CQVLCommClass::parseCommand33(std::string& text1, std::string& text2, std::string& peerAddress) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    // Another version returns 0 with the outputs untouched, so 0 alone does not prove that the
    // texts were read. sendCommand33Reply then refuses such a request.
    if (requestVersion != 1 && requestVersion != 2) return 0;
    text1 = m->readString();
    text2 = m->readString();
    peerAddress = getPeerAddress();
    return 0;
}

// The result is inverted: true means that no message came. `layout` tells which fields were read:
// 1 for versions 1 and 2, and 2 for version 3, which adds value3 and value4. Another version sets
// nothing and still returns false, so preset `layout` to recognise it.
bool CQVLCommClass::parseCommand35(std::string& text, uint16_t& value1, uint16_t& value2, uint16_t& value3,
                                   uint32_t& value4, uint8_t& kind, int& layout) {
    MessagePtr m = takeRequestMessage(true);
    if (!m) return true;
    if (requestVersion == 1 || requestVersion == 2) {
        text = m->readString();
        value1 = m->readUInt16();
        value2 = m->readUInt16();
        kind = m->readUInt8();
        layout = 1;
    } else if (requestVersion == 3) {
        text = m->readString();
        value1 = m->readUInt16();
        value2 = m->readUInt16();
        value3 = m->readUInt16();
        value4 = m->readUInt32();
        kind = m->readUInt8();
        layout = 2;
    }
    dropSession();
    return false;
}

int CQVLCommClass::parseCommand36(std::string& token, int8_t& status, std::vector<uint8_t>& ticket) {
    MessagePtr m = takeRequestMessage(true);
    if (!m) return 1;
    requireExactly1(requestVersion);
    token = m->readString();
    status = static_cast<int8_t>(m->readUInt8());
    // Cleared first, so a status other than 0 leaves an empty ticket and not an older one.
    ticket.clear();
    bool received = true;
    // The client sends the raw block only with status 0; waiting for it otherwise would wait for
    // data that does not come.
    if (status == 0) received = receiveBlock(*sessionConnection, kMaxTicket, ticket);
    dropSession();
    return received ? 0 : 1;
}

int CQVLCommClass::parseCommand40(std::string& text, uint8_t& kind, std::vector<CounterEntry>* list) {
    MessagePtr m = takeRequestMessage(true);
    if (!m) return 1;
    if (requestVersion != 1 && requestVersion != 2) throw TransException(kProtocolNotSupported);
    text = m->readString();
    kind = m->readUInt8();
    if (requestVersion == 2) {
        const int16_t count = m->readInt16();
        // With a null list the rows stay unread, which does no harm because the session is dropped
        // right after.
        if (list && !readCounterRows(*sessionConnection, count, *list, true)) {
            dropSession();
            return 1;
        }
    }
    dropSession();
    return 0;
}

int CQVLCommClass::parseCommand41(std::string& text, uint8_t& kind, std::string& peerAddress, int& version,
                                  std::vector<CounterEntry>* list1, std::vector<CounterEntry>* list2) {
    MessagePtr m = takeRequestMessage(true);
    if (!m) return 1;
    if (requestVersion != 1 && requestVersion != 2) throw TransException(kProtocolNotSupported);
    const bool v2 = requestVersion == 2;
    text = m->readString();
    kind = m->readUInt8();
    const uint16_t count1 = m->readUInt16();
    // Both counts stand in the first message, ahead of the rows of either list. Version 1 has no
    // second count and no second list.
    const uint16_t count2 = v2 ? m->readUInt16() : 0;
    peerAddress = getPeerAddress();
    version = v2 ? 2 : 1;
    auto readList = [&](uint16_t count, std::vector<CounterEntry>* list) {
        // A null list counts as complete. The rows carry a name only in version 2, hence the last
        // argument.
        return !list || readCounterRows(*sessionConnection, count, *list, v2);
    };
    // The second list is read only when the first arrived whole, since its rows follow those of
    // the first on the same connection.
    const bool complete = readList(count1, list1) && (!v2 || readList(count2, list2));
    dropSession();
    return complete ? 0 : 1;
}

int CQVLCommClass::parseCommand47(Command47Request& r) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    // An unsupported version is reported as 2 rather than thrown, and `r` stays as it was. The
    // session remains for sendCommand47Reply.
    if (requestVersion != 1 && requestVersion != 2) return 2;
    readPayload(*m, r);
    return 0;
}

// The session stays open, as the rows are returned by sendCommand49Reply.
int CQVLCommClass::parseCommand49(std::string& token, int8_t& mode, std::u16string& text, uint32_t& number) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    requireExactly1(requestVersion);
    token = m->readString();
    mode = static_cast<int8_t>(m->readUInt8());
    text = m->readWString();
    number = m->readUInt32();
    return 0;
}

namespace {

// Three credential blocks decrypted with the private key, in wire order.
bool readCredentials(CTrans& t, const std::string& privateKey, std::u16string& first, std::u16string& second,
                     std::u16string& third) {
    // One context serves all three blocks, so it is initialised once before the loop.
    RsaContext rsa;
    rsa.rsaInit();
    // The list fixes the wire order. Each text is stored as soon as it is decrypted, so after a
    // missing second block `first` is already set; use the outputs only when the result is true.
    for (std::u16string* out : {&first, &second, &third}) {
        std::vector<uint8_t> block;
        if (!receiveBlock(t, kMaxCredentialBlock, block)) return false;
        *out = rsa.rsaDecryptWide(unitsOf(block.data(), static_cast<uint32_t>(block.size())), privateKey);
    }
    return true;
}

}  // namespace

// The message carries status and token, and the three encrypted texts follow as raw blocks. A
// missing message and a missing block both return 1; the session stays for sendCommand56Reply.
int CQVLCommClass::parseCommand56(int8_t& status, std::string& token, std::u16string& first, std::u16string& second,
                                  std::u16string& third, const std::string& privateKey) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    requireExactly1(requestVersion);
    status = static_cast<int8_t>(m->readUInt8());
    token = m->readString();
    return readCredentials(*sessionConnection, privateKey, first, second, third) ? 0 : 1;
}

int CQVLCommClass::parseCommand61(int8_t& status, std::string& token, std::string& reference, std::u16string& first,
                                  std::u16string& second, std::u16string& third, const std::string& privateKey) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    requireExactly1(requestVersion);
    status = static_cast<int8_t>(m->readUInt8());
    token = m->readString();
    // The one field that command 56 lacks; it must be read before the raw blocks, as it belongs to
    // the message.
    reference = m->readString();
    return readCredentials(*sessionConnection, privateKey, first, second, third) ? 0 : 1;
}

// Accepts any version. The session is kept because sendCommand62Reply sends both lists over it.
int CQVLCommClass::parseCommand62(uint32_t& parentId, uint16_t& valueB, std::u16string& text) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    parentId = m->readUInt32();
    valueB = m->readUInt16();
    text = m->readWString();
    return 0;
}

// ---- single-text readers --------------------------------------------------------------

int CQVLCommClass::parseTextRequest(std::string& text) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    // The single-text readers differ mainly in how they treat the version. This one takes version
    // 1 and returns 2 for the rest, leaving `text` unchanged.
    if (requestVersion != 1) return 2;
    text = m->readString();
    return 0;
}

int CQVLCommClass::parseTextRequestV2(std::string& text) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    if (requestVersion != 1 && requestVersion != 2) return 2;
    text = m->readString();
    return 0;
}

int CQVLCommClass::parseTextRequestStrict(std::string& text) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    // Throws where parseTextRequest returns 2, so its callers need a handler instead of a check
    // for 2.
    requireExactly1(requestVersion);
    text = m->readString();
    return 0;
}

int CQVLCommClass::parseTextRequestStrict2(std::string& text) { return parseTextRequestStrict(text); }

int CQVLCommClass::parseTextRequestUpToV2(std::string& text) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    // Checks an upper bound only: 0, 1 and 2 pass, 3 throws.
    if (signedVersion(requestVersion) > 2) throw TransException(kProtocolNotSupported);
    text = m->readString();
    return 0;
}

// Returns true on success, while parseTextAndValueOnce reads the same fields and reports success
// as 0.
bool CQVLCommClass::parseTextAndValue(std::string& text, uint16_t& value) {
    MessagePtr m = takeRequestMessage(true);
    if (!m) return false;
    requireExactly1(requestVersion);
    text = m->readString();
    value = m->readUInt16();
    dropSession();
    return true;
}

int CQVLCommClass::parseTextAndValueOnce(std::string& text, uint16_t& value) {
    MessagePtr m = takeRequestMessage(true);
    if (!m) return 1;
    requireExactly1(requestVersion);
    text = m->readString();
    value = m->readUInt16();
    dropSession();
    return 0;
}

int CQVLCommClass::parseTextAndByte(std::string& text, uint8_t& value) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    requireExactly1(requestVersion);
    text = m->readString();
    value = m->readUInt8();
    return 0;
}

int CQVLCommClass::parseTwoTextsAndFlag(std::string& text1, std::string& text2, bool& flag) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    if (signedVersion(requestVersion) < 1) return 2;
    text1 = m->readString();
    text2 = m->readString();
    // Any byte other than 0 counts as true.
    flag = m->readUInt8() != 0;
    return 0;
}

// Returns true when the message is missing. With a version other than 1 it returns false and
// leaves the outputs alone, so preset them. The session is dropped in each case.
bool CQVLCommClass::parseTwoTextsAndFlagOnce(std::string& text1, std::string& text2, bool& flag) {
    MessagePtr m = takeMessage1();
    const bool missing = !m;
    if (m && requestVersion == 1) {
        text1 = m->readString();
        text2 = m->readString();
        flag = m->readUInt8() != 0;
    }
    dropSession();
    return missing;
}

int CQVLCommClass::parseValueAndTwoTexts(std::string& peerAddress, uint16_t& value, std::string& text1,
                                         std::string& text2) {
    MessagePtr m = takeRequestMessage(true);
    if (!m) return 1;
    requireExactly1(requestVersion);
    peerAddress = getPeerAddress();
    value = m->readUInt16();
    text1 = m->readString();
    text2 = m->readString();
    // Unless serverFlag1 is set, the low byte of the value goes back as confirmation, for example
    // 0x02 for 0x0102. This must happen before the session is dropped.
    if (!serverFlag1) {
        auto a = newMessage(1);
        a->writeInt8(static_cast<int8_t>(value & 0xFF));
        a->finalize();
        sessionConnection->storeMessage(a);
        sessionConnection->sendMessages(TransLogCallback());
    }
    dropSession();
    return 0;
}

int CQVLCommClass::parseThreeWideTextsAndText(std::u16string& wide1, std::u16string& wide2, std::u16string& wide3,
                                              std::string& text) {
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    requireExactly1(requestVersion);
    wide1 = m->readWString();
    wide2 = m->readWString();
    wide3 = m->readWString();
    text = m->readString();
    return 0;
}

int CQVLCommClass::parseWideTextStatusAndBlock(std::string& text, uint8_t& status, std::vector<uint8_t>* block) {
    // Checked before the message is taken, so a call without a target does not consume the
    // request.
    if (!block) return 1;
    MessagePtr m = takeMessage1();
    if (!m) return 1;
    requireExactly1(requestVersion);
    // The text is wide on the wire and UTF-8 for the caller; it is converted before the test
    // below, which needs to know whether it is empty.
    text = platform::text::toUtf8(m->readWString(), platform::text::substitute);
    status = m->readUInt8();
    // A raw block follows only for a non-empty text with status 0 or 5. Otherwise `block` is not
    // touched, so old content stays in it.
    if (!text.empty() && (status == 0 || status == 5)) {
        // Passes the connection's own limit, so receiveBlock applies no tighter bound here.
        if (!receiveBlock(*sessionConnection, sessionConnection->maxRawBlockSize, *block)) return 1;
    }
    return 0;
}

// Reads from an existing session connection with receiveMessage instead of takeMessage1, and
// checks no version. The session is dropped whether or not the rows arrive complete.
int CQVLCommClass::parseListStart(std::string& text, uint8_t& kind, std::vector<CounterEntry>* list) {
    if (!sessionConnection) return 1;
    MessagePtr m = receiveMessage(*sessionConnection);
    if (!m) {
        dropSession();
        return 1;
    }
    text = m->readString();
    kind = m->readUInt8();
    const int16_t count = m->readInt16();
    // A null list skips the rows and still counts as complete; a negative count reads none.
    const bool complete = !list || readCounterRows(*sessionConnection, count, *list, true);
    dropSession();
    return complete ? 0 : 1;
}

int CQVLCommClass::parseByteValueText(uint8_t& status, bool& flag, std::string& text) {
    if (!sessionConnection) return 1;
    MessagePtr m = receiveMessage(*sessionConnection);
    if (!m) return 1;
    requireAtLeast1(requestVersion);
    status = m->readUInt8();
    // The flag takes 16 bits here, not the single byte of parseTwoTextsAndFlag; a narrower read
    // would shift the text behind it.
    flag = m->readUInt16() != 0;
    text = m->readString();
    return 0;
}

}  // namespace trans
