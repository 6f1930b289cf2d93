// Job information (command 53) and the driver-package upload (command 7).
#include <cstdio>

#include "platform/text/Text.h"
#include "trans/src/CQVLCommClass.h"

namespace trans {

namespace {

// Counts the UTF-16 units of the 17 texts that writePrintJobData writes; sendPrintJobInfo doubles
// the sum to size the message. A new text field belongs here as well as in the writer and the
// reader.
size_t wideChars(const PrintJobData& d) {
    return d.printerName.size() + d.userName.size() + d.domain.size() + d.document.size() + d.driverName.size() +
           d.machineName.size() + d.notifyName.size() + d.shareName.size() + d.serverName.size() +
           d.location.size() + d.comment.size() + d.portMonitor.size() + d.portName.size() + d.address.size() +
           d.resolvedAddress.size() + d.lprQueue.size() + d.snmpCommunity.size();
}

// The text after the last slash or backslash.
std::u16string lastPathElement(const std::u16string& path) {
    // Either separator counts, even mixed: a\b/c.zip gives c.zip. A path without one is returned
    // whole, and one that ends in a separator gives an empty text.
    const size_t at = path.find_last_of(u"/\\");
    return at == std::u16string::npos ? path : path.substr(at + 1);
}


}  // namespace

// The fields carry no tags, so their order and widths are the format and must match
// readPrintJobData step by step. The signed casts keep the bits: 40000 copies are passed on as
// -25536 and come back as 40000 through readUInt16.
void writePrintJobData(CQVLMessage& m, const PrintJobData& d) {
    m.writeInt32(static_cast<int32_t>(d.reportFlag));
    m.writeInt32(static_cast<int32_t>(d.osMajor));
    m.writeInt32(static_cast<int32_t>(d.osMinor));
    for (uint16_t v : {d.servicePackMajor, d.servicePackMinor, d.processorArchitecture, d.color, d.copies, d.duplex,
                       d.paperSize})
        m.writeInt16(static_cast<int16_t>(v));
    m.writeWString(d.printerName);
    m.writeInt16(static_cast<int16_t>(d.totalPages));
    for (const std::u16string* t : {&d.userName, &d.domain, &d.document, &d.driverName, &d.machineName,
                                    &d.notifyName, &d.shareName, &d.serverName, &d.location, &d.comment,
                                    &d.portMonitor, &d.portName, &d.address, &d.resolvedAddress, &d.lprQueue})
        m.writeWString(*t);
    m.writeInt16(static_cast<int16_t>(d.portNumber));
    m.writeWString(d.snmpCommunity);
    m.writeUInt8(d.snmpIndex);
    m.writeUInt8(d.productType);
    m.writeInt32(static_cast<int32_t>(d.jobSize));
}

// Fills d as it goes, so when a read throws, the fields before it are already replaced.
void readPrintJobData(CQVLMessage& m, PrintJobData& d) {
    d.reportFlag = m.readUInt32();
    d.osMajor = m.readUInt32();
    d.osMinor = m.readUInt32();
    for (uint16_t* v : {&d.servicePackMajor, &d.servicePackMinor, &d.processorArchitecture, &d.color, &d.copies,
                        &d.duplex, &d.paperSize})
        *v = m.readUInt16();
    d.printerName = m.readWString();
    d.totalPages = m.readUInt16();
    for (std::u16string* t : {&d.userName, &d.domain, &d.document, &d.driverName, &d.machineName, &d.notifyName,
                              &d.shareName, &d.serverName, &d.location, &d.comment, &d.portMonitor, &d.portName,
                              &d.address, &d.resolvedAddress, &d.lprQueue})
        *t = m.readWString();
    d.portNumber = m.readUInt16();
    d.snmpCommunity = m.readWString();
    d.snmpIndex = m.readUInt8();
    d.productType = m.readUInt8();
    d.jobSize = m.readUInt32();
}

int CQVLCommClass::sendPrintJobInfo(const PrintJobData& data) {
    try {
        auto m = std::make_unique<CQVLMessage>();
        // The numbers take 36 of the 130 bytes (four of 4, nine of 2, two of 1), which leaves 94
        // for what the 17 text writes add to their characters.
        m->reset(2 * wideChars(data) + 130);
        m->index = 1;
        writePrintJobData(*m, data);
        m->finalize();
        return exchange(53, 1, std::move(m), nullptr);
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// Only stores the description; sendCommand7 sends it. The pair lists are left alone, so they may
// be filled before or after this call.
int CQVLCommClass::setDriverPackageInfo(std::u16string packageFile, std::u16string text1, std::u16string text2,
                                        std::u16string text3, std::u16string text4, uint32_t value1,
                                        uint16_t value2, uint16_t value3) {
    driverPackageFile = std::move(packageFile);
    driverPackageText1 = std::move(text1);
    driverPackageText2 = std::move(text2);
    driverPackageText3 = std::move(text3);
    driverPackageText4 = std::move(text4);
    driverPackageValue1 = value1;
    driverPackageValue2 = value2;
    driverPackageValue3 = value3;
    return 0;
}

// The two lists run in parallel: entries at the same index form a pair, so both must grow and
// shrink together.
int CQVLCommClass::addDriverFile(const std::u16string& first, const std::u16string& second) {
    driverFileFirsts.push_back(first);
    driverFileSeconds.push_back(second);
    return 0;
}

// Pairs come off the back, last added first: after adding A and B, the calls give B, A, then two
// empty texts. The return value is 0 in each case, so it does not tell when the lists are used up.
int CQVLCommClass::takeDriverFile(std::u16string& first, std::u16string& second) {
    if (driverFileFirsts.empty() || driverFileSeconds.empty()) {
        first.clear();
        second.clear();
        return 0;
    }
    first = driverFileFirsts.back();
    second = driverFileSeconds.back();
    driverFileFirsts.pop_back();
    driverFileSeconds.pop_back();
    return 0;
}

// Opens a fresh session, sends header and description as one batch, then one batch per file pair,
// then the package itself. A failed step skips the sends after it. Returns 0 when all were sent,
// otherwise 2, and the session is gone either way.
int CQVLCommClass::sendCommand7() {
    dropSession();
    sessionConnection = std::make_unique<CTrans>();
    sessionConnection->setServer(server);
    sessionConnection->setPort(port);
    MessagePtr header = createRequestHeader(7, 9);
    auto m = std::make_unique<CQVLMessage>();
    // The four 16-bit numbers take 8 of the 16 bytes, and each text counts 2 bytes per character:
    // texts of 3, 0, 5 and 2 characters give 16 + 20 = 36.
    m->reset(16 + 2 * (driverPackageText1.size() + driverPackageText2.size() + driverPackageText3.size() +
                       driverPackageText4.size()));
    m->index = 1;
    m->writeWString(driverPackageText1);
    m->writeWString(driverPackageText2);
    m->writeWString(driverPackageText3);
    m->writeWString(driverPackageText4);
    // Announces how many index 2 messages follow, so it must come from the list the loop below
    // walks.
    m->writeInt16(static_cast<int16_t>(driverFileFirsts.size()));
    m->writeInt16(static_cast<int16_t>(driverPackageValue1 & 0xFFFF));
    m->writeInt16(static_cast<int16_t>(driverPackageValue2));
    m->writeInt16(static_cast<int16_t>(driverPackageValue3));
    m->finalize();
    sessionConnection->storeMessage(header);
    sessionConnection->storeMessage(m);

    // The package is opened first: a server is not left with a description
    // whose package never comes.
    FILE* package = std::fopen(platform::text::toUtf8(driverPackageFile, platform::text::substitute).c_str(), "rb");
    // Without a package the || stops before a connection is tried.
    if (!package || !sessionConnection->openConnection(connectTimeout, TransLogCallback())) {
        if (package) std::fclose(package);
        sessionConnection.reset();
        return 2;
    }
    bool sent = sessionConnection->sendMessages(TransLogCallback());
    auto second = driverFileSeconds.begin();
    for (auto first = driverFileFirsts.begin(); first != driverFileFirsts.end() && sent; ++first, ++second) {
        // The conditional yields a temporary copy, which the const reference keeps alive to the
        // end of this pass.
        const std::u16string& secondText = second != driverFileSeconds.end() ? *second : std::u16string();
        auto pair = std::make_unique<CQVLMessage>();
        pair->reset(4 + 2 * (first->size() + secondText.size()));
        pair->index = 2;
        pair->writeWString(*first);
        pair->writeWString(secondText);
        pair->finalize();
        sessionConnection->storeMessage(pair);
        sent = sessionConnection->sendMessages(TransLogCallback());
    }
    // sendFile closes the package itself, so it is closed here only when sendFile is not reached.
    if (sent) {
        sent = sessionConnection->sendFile(package, lastPathElement(driverPackageFile), TransLogCallback());
    } else {
        std::fclose(package);
    }
    dropSession();
    return sent ? 0 : 2;
}

// Turns the return codes of the steps into one exception. sendCommand7 comes last because it sends
// what the earlier steps stored.
void CQVLCommClass::uploadDriverPackage(const DriverPackageUpload& upload) {
    // Pairs of an earlier upload are not sent again.
    driverFileFirsts.clear();
    driverFileSeconds.clear();
    int r = setDriverPackageInfo(upload.packageFile, upload.text1, upload.text2, upload.text3, upload.text4,
                                 upload.value1, upload.value2, upload.value3);
    for (const auto& pair : upload.files)
        if (r == 0) r = addDriverFile(pair.first, pair.second);
    if (r == 0) r = sendCommand7();
    if (r != 0) throw TransException("Failed to upload driver package");
}

}  // namespace trans
