// Queue installation, hook and migration (8, 9, 13, 20, 21, 22) and the
// installation data on the connection of command 8, both sides.
#include "platform/text/Text.h"
#include "trans/src/CQVLCommClass.h"

namespace trans {

namespace {



// The text after the last slash or backslash.
std::string lastPathElement(const std::string& path) {
    // Both separators count, so "a/b\c.inf" gives "c.inf". A name without a separator comes back
    // whole, and a path that ends in one gives an empty string.
    const size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace

// ---- requests ----------------------------------------------------------------------

int CQVLCommClass::sendCommand8(const std::u16string& text, const std::string& queueIdentifier, int16_t clientMode,
                                uint32_t osMajor, uint32_t osMinor, uint16_t servicePackMajor,
                                uint16_t servicePackMinor, uint16_t processorArchitecture,
                                const std::u16string& localeName, uint8_t osProductType, const std::string& text2,
                                int16_t value1, int16_t value2, int16_t value3, int& answer) {
    // Returns 0 once the peer's answer byte has been read, 1 if the connection cannot be opened or
    // no reply arrives, and the value of failed() after an exception. The caller must test the
    // return value before it looks at answer, because the other exits can leave answer unset.
    try {
        auto m = newMessage(40 + 2 * (text.size() + localeName.size()) + queueIdentifier.size() + text2.size());
        m->writeWString(text);
        m->writeString(queueIdentifier);
        m->writeInt16(clientMode);
        m->writeUInt32(osMajor);
        m->writeUInt32(osMinor);
        m->writeUInt16(servicePackMajor);
        m->writeUInt16(servicePackMinor);
        m->writeUInt16(processorArchitecture);
        m->writeWString(localeName);
        m->writeUInt8(osProductType);
        m->writeString(text2);
        m->writeInt16(value1);
        m->writeInt16(value2);
        m->writeInt16(value3);
        // This method stores its messages on the transport itself, so it finalizes the body first.
        // The commands that go through startRequest or oneWay hand their message over without this
        // call.
        m->finalize();
        // Any earlier session is dropped before the member is replaced, because the installation
        // calls that follow all work on this one sessionConnection.
        dropSession();
        sessionConnection = newTransport(false);
        MessagePtr header = createRequestHeader(8, 12);
        // The header must be stored ahead of the body so that the peer learns the command before
        // it parses the fields.
        sessionConnection->storeMessage(header);
        sessionConnection->storeMessage(m);
        if (!sessionConnection->openConnection(connectTimeout, TransLogCallback())) {
            // Flag and pointer are cleared together. sendInstallStatus, getPrinterInstallInfo and
            // receivePrinterDriver test both and refuse to run without an open installation
            // session.
            installationFlag = 0;
            sessionConnection.reset();
            return 1;
        }
        installationFlag = 1;
        sessionConnection->sendMessages(TransLogCallback());
        MessagePtr reply = receiveMessage(*sessionConnection);
        if (!reply) return 1;
        answer = reply->readUInt8();
        // Zero ends the exchange here. With any other answer the connection stays open, and the
        // installation data, the driver and the status messages travel over it.
        if (answer == 0) sessionConnection->closeConnection();
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Reports progress or an outcome over the session that sendCommand8 opened and does not wait for a
// reply. Without that session the exception thrown below is caught in the same method, so the
// caller sees the result of failed() and not an exception.
int CQVLCommClass::sendInstallStatus(int16_t code, int8_t status, const std::string& text) {
    try {
        if (!installationFlag || !sessionConnection) throw TransException(kBrokenConnection);
        auto m = newMessage(5 + text.size());
        // The status byte goes out before the code, the reverse of the parameter order.
        m->writeInt8(status);
        m->writeInt16(code);
        m->writeString(text);
        m->finalize();
        sessionConnection->storeMessage(m);
        sessionConnection->sendMessages(TransLogCallback());
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// The message is the text followed by one byte, and the size 3 + text.size() counts that byte plus
// 2 more for the string. The result of oneWay is passed straight back.
int CQVLCommClass::sendCommand9(const std::string& text, int8_t value) {
    try {
        auto m = newMessage(3 + text.size());
        m->writeString(text);
        m->writeInt8(value);
        return oneWay(9, 1, std::move(m));
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Sends nine strings and a byte, then waits for a number and a text. A return of 2 means that the
// request could not be started or that no reply came, and result and replyText are then unchanged.
int CQVLCommClass::sendCommand13(const std::string& text1, const std::u16string& computerName,
                                 const std::u16string& text3, const std::u16string& text4,
                                 const std::u16string& text5, const std::u16string& text6, const std::string& text7,
                                 const std::u16string& text8, const std::string& text9, std::string& replyText,
                                 int& result, int8_t value) {
    try {
        auto m = newMessage(24 + text1.size() + text7.size() + text9.size() +
                            2 * (computerName.size() + text3.size() + text4.size() + text5.size() + text6.size() +
                                 text8.size()));
        m->writeString(text1);
        m->writeWString(computerName);
        m->writeWString(text3);
        m->writeWString(text4);
        m->writeWString(text5);
        m->writeWString(text6);
        m->writeString(text7);
        m->writeWString(text8);
        m->writeString(text9);
        m->writeInt8(value);
        // The transport is local to this call and separate from sessionConnection, so this command
        // leaves a running installation session alone. The unique_ptr releases it on every exit.
        std::unique_ptr<CTrans> t = startRequest(13, 2, std::move(m));
        if (!t) return 2;
        MessagePtr reply = receiveMessage(*t);
        if (!reply) return 2;
        // The two reply fields must be read in this order. If reading the text throws, result has
        // already been overwritten, so both outputs count only when the method returns 0.
        result = reply->readUInt16();
        replyText = reply->readString();
        t->closeConnection();
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

int CQVLCommClass::sendCommand20(const std::u16string& computerName, const std::u16string& userName,
                                 const std::u16string& domain, int16_t clientMode, uint32_t osMajor,
                                 uint32_t osMinor, uint16_t servicePackMajor, uint16_t servicePackMinor,
                                 uint16_t processorArchitecture, const std::u16string& localeName,
                                 uint8_t osProductType, const InventoryPrinterEntry& printer, int& result,
                                 std::string& text1, std::string& text2) {
    try {
        auto m = newMessage(256 + 2 * (computerName.size() + userName.size() + domain.size() + localeName.size()));
        // The field order differs from command 8: the locale name comes before the system numbers
        // and the client mode after the processor architecture. The two sequences cannot be merged
        // into one helper without changing the wire format.
        m->writeWString(computerName);
        m->writeWString(userName);
        m->writeWString(domain);
        m->writeWString(localeName);
        m->writeUInt32(osMajor);
        m->writeUInt32(osMinor);
        m->writeUInt16(servicePackMajor);
        m->writeUInt16(servicePackMinor);
        m->writeUInt16(processorArchitecture);
        m->writeInt16(clientMode);
        // The printer entry sits between the client mode and the product type, so a change to what
        // writeInventoryPrinter emits shifts the product type as well.
        writeInventoryPrinter(*m, printer);
        m->writeUInt8(osProductType);
        std::unique_ptr<CTrans> t = startRequest(20, 2, std::move(m));
        if (!t) return 2;
        MessagePtr reply = receiveMessage(*t);
        if (!reply) return 2;
        // The reply is held in its own message, so the connection can be closed before the fields
        // are read.
        t->closeConnection();
        result = reply->readUInt16();
        text1 = reply->readString();
        text2 = reply->readString();
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Sends the reference and a 16-bit outcome. There is no output parameter, so the caller learns
// nothing beyond the return value of oneWay.
int CQVLCommClass::sendCommand21(const std::string& reference, int16_t outcome) {
    try {
        auto m = newMessage(4 + reference.size());
        m->writeString(reference);
        m->writeInt16(outcome);
        return oneWay(21, 1, std::move(m));
    } catch (const std::exception& e) {
        return failed(e);
    }
}

int CQVLCommClass::sendCommand22(const std::string& text1, int16_t value, const std::string& text2,
                                 const std::u16string& text3, const std::u16string& text4,
                                 const std::u16string& text5) {
    try {
        auto m = newMessage(12 + text1.size() + text2.size() + 2 * (text3.size() + text4.size() + text5.size()));
        // The number leads the message although it is the second parameter; the five strings
        // follow in parameter order.
        m->writeInt16(value);
        m->writeString(text1);
        m->writeString(text2);
        m->writeWString(text3);
        m->writeWString(text4);
        m->writeWString(text5);
        return oneWay(22, 1, std::move(m));
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// ---- installation data, workstation side ----------------------------------------------

void readPrinterInstallInfo(CQVLMessage& m, PrinterInstallInfo& i) {
    i.text7 = m.readString();
    i.wide1 = m.readWString();
    i.wide2 = m.readWString();
    i.wide3 = m.readWString();
    i.text4 = m.readString();
    i.wide5 = m.readWString();
    i.text6 = m.readString();
    i.text8 = m.readString();
    i.text9 = m.readString();
    i.number10 = m.readUInt32();
    i.value11 = m.readUInt8();
    i.wide12 = m.readWString();
    i.number13 = m.readUInt32();
    i.number14 = m.readUInt32();
    i.number15 = m.readUInt32();
    i.wide16 = m.readWString();
}

// Expects the layout that writePrinterDriverDescription produces for version 9 and later: no extra
// byte after value7, and the four values 9 to 12 at the end. It takes no version, so it cannot
// read the older layouts.
void readPrinterDriverDescription(CQVLMessage& m, PrinterDriverDescription& d) {
    d.text4 = m.readString();
    d.text1 = m.readString();
    d.value8 = m.readUInt16();
    d.value7 = m.readUInt16();
    d.rawBlockLength = m.readUInt32();
    d.fileName = m.readWString();
    d.fileFollows = m.readUInt8();
    d.value9 = m.readUInt16();
    d.value10 = m.readUInt16();
    d.value11 = m.readUInt16();
    d.value12 = m.readUInt16();
}

void writePrinterDriverDescription(CQVLMessage& m, const PrinterDriverDescription& d, uint16_t version) {
    // The version is compared as a signed number, so 0x8000 and above become negative and get the
    // same short layout as version 1.
    const int16_t v = static_cast<int16_t>(version);
    m.writeString(d.text4);
    m.writeString(d.text1);
    m.writeUInt16(d.value8);
    m.writeUInt16(d.value7);
    // Versions 2 to 8 carry one extra zero byte at this place. Version 5 gets this byte and no
    // trailing values, version 1 gets neither, and version 12 gets the trailing values without the
    // byte.
    if (v >= 2 && v <= 8) m.writeInt8(0);
    m.writeUInt32(d.rawBlockLength);
    m.writeWString(d.fileName);
    m.writeUInt8(d.fileFollows);
    if (v >= 9) {
        m.writeUInt16(d.value9);
        m.writeUInt16(d.value10);
        m.writeUInt16(d.value11);
        m.writeUInt16(d.value12);
    }
}

// Waits for the next message on the session opened by sendCommand8, so it belongs after a nonzero
// answer and before receivePrinterDriver, matching the order in which the data is sent. Returns 2
// when no message arrives.
int CQVLCommClass::getPrinterInstallInfo(PrinterInstallInfo& info) {
    try {
        if (!installationFlag || !sessionConnection) throw TransException(kBrokenConnection);
        MessagePtr m = receiveMessage(*sessionConnection);
        if (!m) return 2;
        readPrinterInstallInfo(*m, info);
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

int CQVLCommClass::getPrinterInstallInfo(std::u16string& wide1, std::u16string& wide2, std::u16string& wide3,
                                         std::string& text4, std::u16string& wide5, std::string& text6,
                                         std::string& text7, std::string& text8, std::string& text9,
                                         uint32_t& number10, int& value11, std::u16string& wide12,
                                         uint32_t& number13, uint32_t& number14, uint32_t& number15,
                                         std::u16string& wide16) {
    // The data is read into a local structure first, so the caller's variables stay untouched
    // unless the whole message was read successfully.
    PrinterInstallInfo i;
    const int r = getPrinterInstallInfo(i);
    if (r != 0) return r;
    wide1 = i.wide1;
    wide2 = i.wide2;
    wide3 = i.wide3;
    text4 = i.text4;
    wide5 = i.wide5;
    text6 = i.text6;
    text7 = i.text7;
    text8 = i.text8;
    text9 = i.text9;
    number10 = i.number10;
    value11 = i.value11;
    wide12 = i.wide12;
    number13 = i.number13;
    number14 = i.number14;
    number15 = i.number15;
    wide16 = i.wide16;
    return 0;
}

// Receives up to three parts in a fixed order: the description, the driver file, then the raw
// block. fileName works both ways: a name passed in is used for the stored file, and an empty one
// is replaced by the sender's name.
int CQVLCommClass::receivePrinterDriver(std::string& text1, std::u16string folder, std::u16string& fileName,
                                        std::string& text4, std::unique_ptr<uint8_t[]>* rawBlock,
                                        uint32_t& rawBlockLength, uint16_t& value7, uint16_t& value8,
                                        uint16_t& value9, uint16_t& value10, uint16_t& value11, uint16_t& value12) {
    try {
        if (!installationFlag || !sessionConnection) throw TransException(kBrokenConnection);
        // Cleared before anything can fail, so a nonzero length on return means that a block was
        // delivered.
        rawBlockLength = 0;
        MessagePtr m = receiveMessage(*sessionConnection);
        if (!m) return 2;
        PrinterDriverDescription d;
        readPrinterDriverDescription(*m, d);
        text1 = d.text1;
        text4 = d.text4;
        value7 = d.value7;
        value8 = d.value8;
        value9 = d.value9;
        value10 = d.value10;
        value11 = d.value11;
        value12 = d.value12;
        if (fileName.empty()) fileName = d.fileName;
        if (d.fileFollows != 0) {
            // The stored name must stay a single element inside the folder
            // (CTrans::receiveFile refuses anything else).
            bool accepted = false;
            if (!sessionConnection->receiveFile(fileName, platform::text::toUtf8(folder, platform::text::substitute),
                                                accepted, TransLogCallback()))
                return 2;
        }
        // The announced length decides whether a block is read, and as a signed test it treats
        // 0x80000000 and above as no block. With a null rawBlock the block is not fetched and the
        // length stays 0.
        if (static_cast<int32_t>(d.rawBlockLength) > 0 && rawBlock) {
            std::unique_ptr<uint8_t[]> block;
            uint32_t length = 0;
            if (!sessionConnection->receiveData(block, length)) return 2;
            *rawBlock = std::move(block);
            // The length reported to the caller is the one receiveData delivered, not the one
            // announced in the description.
            rawBlockLength = length;
        }
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Does nothing when there is no session, and returns 0 in either case.
int CQVLCommClass::discardInput() {
    if (sessionConnection) sessionConnection->discardInput();
    return 0;
}

// ---- installation data, server side -------------------------------------------------

int CQVLCommClass::sendCommand8Reply(int answer) {
    // The version test comes first, so an unsupported version throws even without a session. There
    // is no try block here, so the exception reaches the caller. As a signed value, version 0 and
    // anything from 0x8000 up are refused.
    if (static_cast<int16_t>(requestVersion) < 1) throw TransException(kProtocolNotSupported);
    if (!sessionConnection) return 0;
    auto m = newMessage(1);
    // One byte is sent, and sendCommand8 reads it back unsigned: 200 is written as -56 and arrives
    // as 200.
    m->writeInt8(static_cast<int8_t>(answer & 0xFF));
    m->finalize();
    sessionConnection->storeMessage(m);
    sessionConnection->sendMessages(TransLogCallback());
    // The test uses the same low byte that was sent, so 256 counts as zero on both sides. A
    // nonzero answer keeps the session for sendPrinterInstallInfo and sendPrinterDriver.
    if ((answer & 0xFF) == 0) dropSession();
    return 0;
}

// Counterpart of readPrinterInstallInfo, with the same field order. Without a session it returns
// silently, so the caller gets no sign that nothing was sent.
void CQVLCommClass::sendPrinterInstallInfo(const PrinterInstallInfo& i) {
    if (!sessionConnection) return;
    auto m = newMessage(64 + i.text4.size() + i.text6.size() + i.text7.size() + i.text8.size() + i.text9.size() +
                        2 * (i.wide1.size() + i.wide2.size() + i.wide3.size() + i.wide5.size() + i.wide12.size() +
                             i.wide16.size()));
    m->writeString(i.text7);
    m->writeWString(i.wide1);
    m->writeWString(i.wide2);
    m->writeWString(i.wide3);
    m->writeString(i.text4);
    m->writeWString(i.wide5);
    m->writeString(i.text6);
    m->writeString(i.text8);
    m->writeString(i.text9);
    // The cast to signed keeps the bit pattern: 4294967295 is written as -1 and the unsigned read
    // restores it.
    m->writeInt32(static_cast<int32_t>(i.number10));
    m->writeInt8(static_cast<int8_t>(i.value11));
    m->writeWString(i.wide12);
    m->writeInt32(static_cast<int32_t>(i.number13));
    m->writeInt32(static_cast<int32_t>(i.number14));
    m->writeInt32(static_cast<int32_t>(i.number15));
    m->writeWString(i.wide16);
    m->finalize();
    sessionConnection->storeMessage(m);
    sessionConnection->sendMessages(TransLogCallback());
}

// Sends the description, then the file if a path is given, then the raw block if it is not empty.
// receivePrinterDriver relies on this order and on the description to know which parts follow.
void CQVLCommClass::sendPrinterDriver(const PrinterDriverDescription& description, const std::string& driverFile,
                                      const std::vector<uint8_t>& rawBlock, bool keepOpen) {
    if (!sessionConnection) return;
    // Works on a copy because the name, the file flag and the block length are derived from the
    // other arguments; whatever the caller put in those three fields is ignored.
    PrinterDriverDescription d = description;
    // The peer receives just the last path element, so "/srv/drv/x.zip" is announced as "x.zip"
    // and the server's folders stay out of the message.
    d.fileName = driverFile.empty() ? std::u16string()
                                    : platform::text::toUtf16(lastPathElement(driverFile), platform::text::substitute);
    d.fileFollows = driverFile.empty() ? 0 : 1;
    // With a 300-byte block the receiver sees 300 and calls receiveData; an empty block gives 0
    // and the receiver skips that step, just as the sender does below.
    d.rawBlockLength = static_cast<uint32_t>(rawBlock.size());
    auto m = newMessage(64 + d.text1.size() + d.text4.size() + 2 * d.fileName.size());
    writePrinterDriverDescription(*m, d, requestVersion);
    m->finalize();
    sessionConnection->storeMessage(m);
    sessionConnection->sendMessages(TransLogCallback());
    if (!driverFile.empty()) {
        // Peers below version 3 get the file with an empty name and no accept byte. The comparison
        // is signed here too, so versions from 0x8000 up take this branch.
        if (static_cast<int16_t>(requestVersion) < 3) {
            sessionConnection->sendFile(driverFile, std::u16string());
        } else {
            uint8_t acceptByte = 0;
            sessionConnection->sendFile(driverFile, d.fileName, acceptByte);
        }
    }
    if (!rawBlock.empty()) sessionConnection->sendData(rawBlock.data(), static_cast<uint32_t>(rawBlock.size()));
    // With keepOpen the connection survives for further messages, such as the status that the
    // workstation reports through sendInstallStatus.
    if (!keepOpen) sessionConnection->closeConnection();
}

}  // namespace trans
