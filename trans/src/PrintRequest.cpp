// Print request (command 1), spool done (command 2) and print status
// (commands 4 and 5).
#include <chrono>
#include <thread>

#include "trans/src/CQVLCommClass.h"

namespace trans {

namespace {

// Calling an empty std::function would throw, so a missing callback is tested here once for the
// callers.
void logIf(const TransLogCallback& log, const std::string& text, int level) {
    if (log) log(text, 0, level);
}

// Estimates the payload for the longest layout, whatever version is sent. The sixteen text lengths
// and the numbers take 74 bytes plus the final bool, which the 96 covers; wide texts add two bytes
// per unit.
size_t printRequestHint(const PrintRequestRecord& f) {
    return 96 + 2 * (f.userName.size() + f.domain.size() + f.documentName.size() + f.localeName.size() +
                     f.queueModel.size() + f.machineName.size() + f.notifyName.size() + f.extraWideText.size()) +
           f.queueName.size() + f.clientIdentifier.size() + f.driverPackageId.size() + f.configurationId.size() +
           f.spareText1.size() + f.spareText2.size() + f.jobText.size() + f.extraText.size();
}

}  // namespace

// Each newer version only appends fields, so one run of writes serves them all and stops where the
// requested version ends. Version 7 stops before extraText, and versions 8 and 9 give the same
// bytes as 7, just as 4 gives those of 3. A new field must go at the very end behind its own
// version check; inserted earlier, it would shift what existing versions send.
void writePrintRequestFields(CQVLMessage& m, const PrintRequestRecord& f, uint16_t version, uint8_t reservedByte) {
    m.writeWString(f.userName);
    m.writeWString(f.domain);
    m.writeWString(f.documentName);
    m.writeString(f.queueName);
    m.writeString(f.clientIdentifier);
    m.writeString(f.driverPackageId);
    m.writeString(f.configurationId);
    m.writeString(f.spareText1);
    m.writeString(f.spareText2);
    m.writeInt16(f.clientMode);
    m.writeInt32(static_cast<int32_t>(f.osMajor));
    m.writeInt32(static_cast<int32_t>(f.osMinor));
    m.writeUInt16(f.servicePackMajor);
    m.writeUInt16(f.servicePackMinor);
    m.writeUInt16(f.processorArchitecture);
    m.writeWString(f.localeName);
    if (version < 3) return;
    m.writeInt32(static_cast<int32_t>(f.jobValue1));
    m.writeInt32(static_cast<int32_t>(f.jobValue2));
    m.writeInt32(static_cast<int32_t>(f.jobValue3));
    m.writeString(f.jobText);
    // This byte comes from the caller and not from the record; runPrintRequest passes the object's
    // reservedPrintByte.
    m.writeInt8(static_cast<int8_t>(reservedByte));
    m.writeWString(f.queueModel);
    if (version < 5) return;
    m.writeWString(f.machineName);
    m.writeWString(f.notifyName);
    if (version < 6) return;
    m.writeUInt8(f.osProductType);
    if (version < 7) return;
    m.writeInt8(static_cast<int8_t>(f.requestKind));
    if (version < 10) return;
    m.writeString(f.extraText);
    m.writeInt8(f.flag ? 1 : 0);
    m.writeInt32(static_cast<int32_t>(f.extraNumber));
    m.writeWString(f.extraWideText);
    m.writeInt16(static_cast<int16_t>(f.extraValue1));
    m.writeInt16(static_cast<int16_t>(f.extraValue2));
    m.writeInt16(static_cast<int16_t>(f.extraValue3));
    if (version < 11) return;
    m.writeBool(f.guestPrintRequested);
}

// Carries one print request from start to finish: build the header and payload, connect, ask
// beforeSending, send, and read the reply. Returns 0 once the reply has been read, whatever
// resultCode says, and 2 when there was no connection, no consent or no reply. Exceptions are not
// caught here; sendPrintRequestRecord decides what becomes of them by version.
int CQVLCommClass::runPrintRequest(const PrintRequestRecord& f, uint16_t version, std::string& replyText,
                                   uint16_t& resultCode, const TransLogCallback& log,
                                   const std::function<bool()>& beforeSending) {
    // Fields 1-10 stay in the object.
    printRequest.userName = f.userName;
    printRequest.domain = f.domain;
    printRequest.documentName = f.documentName;
    printRequest.queueName = f.queueName;
    printRequest.clientIdentifier = f.clientIdentifier;
    printRequest.driverPackageId = f.driverPackageId;
    printRequest.configurationId = f.configurationId;
    printRequest.spareText1 = f.spareText1;
    printRequest.spareText2 = f.spareText2;
    printRequest.clientMode = f.clientMode;

    // Requests below version 10 run without logging. The empty sink silences both logIf and the
    // transport calls, even if the caller passed a callback.
    const bool logs = version >= 10;
    const TransLogCallback sink = logs ? log : TransLogCallback();
    MessagePtr header = createRequestHeader(1, version);
    // Version 1 asks for its transport with true, as sendPrintSpoolDoneV1 does; the later versions
    // pass false.
    std::unique_ptr<CTrans> t = newTransport(version == 1);
    t->storeMessage(header);
    auto payload = std::make_unique<CQVLMessage>();
    payload->reset(printRequestHint(f));
    // The header was stored first and the payload follows as message 1. The reply is fetched under
    // the same index further down.
    payload->index = 1;
    // Written from f and not from the printRequest member, which received only part of the fields
    // above.
    writePrintRequestFields(*payload, f, version, reservedPrintByte);
    payload->finalize();
    t->storeMessage(payload);

    bool connected = t->openConnection(connectTimeout, sink);
    // Only version 1 gets a second attempt, after a pause of 50 ms, so an unreachable server can
    // cost it the connect timeout twice.
    if (!connected && version == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        connected = t->openConnection(connectTimeout, sink);
    }
    if (!connected) {
        // Both outputs are reset so that the caller does not take values left from an earlier
        // request for an answer to this one.
        resultCode = 0;
        replyText.clear();
        logIf(sink, "CQVLCommClass::sendPrintRequest openConnection failed", 2);
        return 2;
    }
    // Runs when the connection stands but before the stored messages go out, which makes it the
    // last point at which the caller can call the request off. Returning false closes the
    // connection and gives 2 with cleared outputs. An empty function counts as consent.
    if (beforeSending && !beforeSending()) {
        resultCode = 0;
        replyText.clear();
        t->closeConnection();
        return 2;
    }
    // A failed send or receive is only logged and does not end the method. What decides the
    // outcome is whether message 1 of the reply is there afterwards.
    if (!t->sendMessages(sink)) logIf(sink, "CQVLCommClass::sendPrintRequest sendMessages failed", 2);
    if (!t->getMessages(sink, logs ? "sendPrintRequest" : nullptr, 15))
        logIf(sink, "CQVLCommClass::sendPrintRequest getMessages failed", 2);
    MessagePtr reply = t->getMessageIX(1);
    if (!reply) {
        logIf(sink, "CQVLCommClass::sendPrintRequest getMessageIX failed", 2);
        // Unlike the exits above, this one leaves resultCode and replyText as they came in.
        // Callers should rely on them only after a return of 0.
        return 2;
    }
    resultCode = reply->readUInt16();
    replyText = reply->readString();
    t->closeConnection();
    return 0;
}

// Sets how exceptions reach the caller. Up to version 3 they pass straight through, so users of
// sendPrintRequestV1 and sendPrintRequestV3 must be ready to catch them. Versions 4 to 9 turn them
// into the return value of failed, and from version 10 the text is also logged first, at level 3.
// Merging the branches would change what older callers see.
int CQVLCommClass::sendPrintRequestRecord(const PrintRequestRecord& fields, uint16_t version, std::string& replyText,
                                          uint16_t& resultCode, TransLogCallback log,
                                          const std::function<bool()>& beforeSending) {
    if (version <= 3) return runPrintRequest(fields, version, replyText, resultCode, log, beforeSending);
    if (version < 10) {
        try {
            return runPrintRequest(fields, version, replyText, resultCode, log, beforeSending);
        } catch (const std::exception& e) {
            return failed(e);
        }
    }
    try {
        return runPrintRequest(fields, version, replyText, resultCode, log, beforeSending);
    } catch (const std::exception& e) {
        if (log) log(std::string("string(CQVLCommClass::sendPrintRequest exception: ") + e.what(), 0, 3);
        return failed(e);
    }
}

namespace {

// Gathers the fields common to all versions. The texts are taken by value and moved on, so callers
// that move them in avoid copies. clientIdentifier comes before queueName here, while
// writePrintRequestFields writes queueName first; both are std::string, so a mix-up would compile
// without complaint.
PrintRequestRecord baseFields(std::u16string userName, std::u16string domain, std::u16string documentName,
                              std::string clientIdentifier, std::string queueName, std::string driverPackageId,
                              std::string configurationId, std::string spareText1, std::string spareText2,
                              uint16_t clientMode, uint32_t osMajor, uint32_t osMinor, uint16_t spMajor,
                              uint16_t spMinor, uint16_t arch, std::u16string localeName) {
    PrintRequestRecord f;
    f.userName = std::move(userName);
    f.domain = std::move(domain);
    f.documentName = std::move(documentName);
    f.clientIdentifier = std::move(clientIdentifier);
    f.queueName = std::move(queueName);
    f.driverPackageId = std::move(driverPackageId);
    f.configurationId = std::move(configurationId);
    f.spareText1 = std::move(spareText1);
    f.spareText2 = std::move(spareText2);
    f.clientMode = static_cast<int16_t>(clientMode);
    f.osMajor = osMajor;
    f.osMinor = osMinor;
    f.servicePackMajor = spMajor;
    f.servicePackMinor = spMinor;
    f.processorArchitecture = arch;
    f.localeName = std::move(localeName);
    return f;
}

}  // namespace

namespace {

// Sets the fields that go out from version 3 on, as one step shared by the senders of version 3
// and later.
void setJobFields(PrintRequestRecord& f, std::u16string queueModel, uint32_t jobValue1, uint32_t jobValue2,
                  uint32_t jobValue3, std::string jobText) {
    f.queueModel = std::move(queueModel);
    f.jobValue1 = jobValue1;
    f.jobValue2 = jobValue2;
    f.jobValue3 = jobValue3;
    f.jobText = std::move(jobText);
}

// Sets the fields that go out from version 10 on, apart from the bool of version 11.
void setExtraFields(PrintRequestRecord& f, std::string extraText, bool flag, uint32_t extraNumber,
                    std::u16string extraWideText, int16_t extraValue1, int16_t extraValue2, int16_t extraValue3) {
    f.extraText = std::move(extraText);
    f.flag = flag;
    f.extraNumber = extraNumber;
    f.extraWideText = std::move(extraWideText);
    f.extraValue1 = extraValue1;
    // The record keeps this value unsigned, and writePrintRequestFields casts it back: -1 is held
    // as 65535 and leaves as -1 again.
    f.extraValue2 = static_cast<uint16_t>(extraValue2);
    f.extraValue3 = static_cast<uint16_t>(extraValue3);
}

}  // namespace

// Expands to a call that picks up the parameters of the surrounding method by name, so each sender
// must spell them exactly like this. The texts are moved out, which means that it can be used once
// per method and that those parameters must not be read afterwards. It is undefined again after
// the last sender.
#define QVL_BASE_FIELDS                                                                                         \
    baseFields(std::move(userName), std::move(domain), std::move(documentName), std::move(clientIdentifier),   \
               std::move(queueName), std::move(driverPackageId), std::move(configurationId),                  \
               std::move(spareText1), std::move(spareText2), clientMode, osMajor, osMinor, spMajor, spMinor,   \
               arch, std::move(localeName))

// Sends the common fields only. An exception raised on the way reaches the caller, and a refused
// connection is tried a second time.
int CQVLCommClass::sendPrintRequestV1(std::u16string userName, std::u16string domain, std::u16string documentName,
                                      std::string clientIdentifier, std::string queueName, std::string driverPackageId,
                                      std::string configurationId, std::string spareText1, std::string spareText2,
                                      uint16_t clientMode, uint32_t osMajor, uint32_t osMinor, uint16_t spMajor,
                                      uint16_t spMinor, uint16_t arch, std::u16string localeName,
                                      std::string& replyText, uint16_t& resultCode) {
    PrintRequestRecord f = QVL_BASE_FIELDS;
    return sendPrintRequestRecord(f, 1, replyText, resultCode);
}

// Adds the queue model and the job values to the common fields. Exceptions still reach the caller
// here, but there is just one attempt to connect.
int CQVLCommClass::sendPrintRequestV3(std::u16string userName, std::u16string domain, std::u16string documentName,
                                      std::string clientIdentifier, std::string queueName, std::string driverPackageId,
                                      std::string configurationId, std::string spareText1, std::string spareText2,
                                      uint16_t clientMode, uint32_t osMajor, uint32_t osMinor, uint16_t spMajor,
                                      uint16_t spMinor, uint16_t arch, std::u16string localeName,
                                      std::u16string queueModel, uint32_t jobValue1, uint32_t jobValue2,
                                      uint32_t jobValue3, std::string jobText, std::string& replyText,
                                      uint16_t& resultCode) {
    PrintRequestRecord f = QVL_BASE_FIELDS;
    setJobFields(f, std::move(queueModel), jobValue1, jobValue2, jobValue3, std::move(jobText));
    return sendPrintRequestRecord(f, 3, replyText, resultCode);
}

// From this version on, exceptions come back as a return value. The machine and notify names are
// the two texts that version 5 appends.
int CQVLCommClass::sendPrintRequestV5(std::u16string userName, std::u16string domain, std::u16string documentName,
                                      std::string clientIdentifier, std::string queueName, std::string driverPackageId,
                                      std::string configurationId, std::string spareText1, std::string spareText2,
                                      uint16_t clientMode, uint32_t osMajor, uint32_t osMinor, uint16_t spMajor,
                                      uint16_t spMinor, uint16_t arch, std::u16string localeName,
                                      std::u16string queueModel, uint32_t jobValue1, uint32_t jobValue2,
                                      uint32_t jobValue3, std::string jobText, std::u16string machineName,
                                      std::u16string notifyName, std::string& replyText, uint16_t& resultCode) {
    PrintRequestRecord f = QVL_BASE_FIELDS;
    setJobFields(f, std::move(queueModel), jobValue1, jobValue2, jobValue3, std::move(jobText));
    f.machineName = std::move(machineName);
    f.notifyName = std::move(notifyName);
    return sendPrintRequestRecord(f, 5, replyText, resultCode);
}

// Shares the code of sendPrintRequestV7 and passes 6 as the version. The 0 given for requestKind
// stays in the record but is not sent, because the writer stops before that field at version 6.
int CQVLCommClass::sendPrintRequestV6(std::u16string userName, std::u16string domain, std::u16string documentName,
                                      std::string clientIdentifier, std::string queueName, std::string driverPackageId,
                                      std::string configurationId, std::string spareText1, std::string spareText2,
                                      uint16_t clientMode, uint32_t osMajor, uint32_t osMinor, uint16_t spMajor,
                                      uint16_t spMinor, uint16_t arch, uint8_t osProductType,
                                      std::u16string localeName, std::u16string queueModel, uint32_t jobValue1,
                                      uint32_t jobValue2, uint32_t jobValue3, std::string jobText,
                                      std::u16string machineName, std::u16string notifyName, std::string& replyText,
                                      uint16_t& resultCode) {
    return sendPrintRequestV7(std::move(userName), std::move(domain), std::move(documentName),
                              std::move(clientIdentifier), std::move(queueName), std::move(driverPackageId),
                              std::move(configurationId), std::move(spareText1), std::move(spareText2), clientMode,
                              osMajor, osMinor, spMajor, spMinor, arch, osProductType, std::move(localeName),
                              std::move(queueModel), jobValue1, jobValue2, jobValue3, std::move(jobText),
                              std::move(machineName), std::move(notifyName), 0, replyText, resultCode, 6);
}

// Fills the record the same way for every version; the version argument alone decides how many of
// the fields are written. With 6, as sendPrintRequestV6 passes it, osProductType is the last one.
int CQVLCommClass::sendPrintRequestV7(std::u16string userName, std::u16string domain, std::u16string documentName,
                                      std::string clientIdentifier, std::string queueName, std::string driverPackageId,
                                      std::string configurationId, std::string spareText1, std::string spareText2,
                                      uint16_t clientMode, uint32_t osMajor, uint32_t osMinor, uint16_t spMajor,
                                      uint16_t spMinor, uint16_t arch, uint8_t osProductType,
                                      std::u16string localeName, std::u16string queueModel, uint32_t jobValue1,
                                      uint32_t jobValue2, uint32_t jobValue3, std::string jobText,
                                      std::u16string machineName, std::u16string notifyName, uint8_t requestKind,
                                      std::string& replyText, uint16_t& resultCode, uint16_t version) {
    PrintRequestRecord f = QVL_BASE_FIELDS;
    setJobFields(f, std::move(queueModel), jobValue1, jobValue2, jobValue3, std::move(jobText));
    f.osProductType = osProductType;
    f.machineName = std::move(machineName);
    f.notifyName = std::move(notifyName);
    f.requestKind = requestKind;
    return sendPrintRequestRecord(f, version, replyText, resultCode);
}

// Sends version 10, the first that passes the caller's log on to the transport.
// guestPrintRequested is not part of this layout and keeps the record's default.
int CQVLCommClass::sendPrintRequest(std::u16string userName, std::u16string domain, std::u16string documentName,
                                    std::string clientIdentifier, std::string queueName, std::string driverPackageId,
                                    std::string configurationId, std::string spareText1, std::string spareText2,
                                    uint16_t clientMode, uint32_t osMajor, uint32_t osMinor, uint16_t spMajor,
                                    uint16_t spMinor, uint16_t arch, uint8_t osProductType, std::u16string localeName,
                                    std::u16string queueModel, uint32_t jobValue1, uint32_t jobValue2,
                                    uint32_t jobValue3, std::string jobText, std::u16string machineName,
                                    std::u16string notifyName, uint8_t requestKind, std::string& replyText,
                                    uint16_t& resultCode, std::string extraText, bool flag, uint32_t extraNumber,
                                    std::u16string extraWideText, int16_t extraValue1, int16_t extraValue2,
                                    int16_t extraValue3, TransLogCallback log) {
    PrintRequestRecord f = QVL_BASE_FIELDS;
    setJobFields(f, std::move(queueModel), jobValue1, jobValue2, jobValue3, std::move(jobText));
    f.osProductType = osProductType;
    f.machineName = std::move(machineName);
    f.notifyName = std::move(notifyName);
    f.requestKind = requestKind;
    setExtraFields(f, std::move(extraText), flag, extraNumber, std::move(extraWideText), extraValue1, extraValue2,
                   extraValue3);
    return sendPrintRequestRecord(f, 10, replyText, resultCode, std::move(log));
}

// Differs from the overload above by guestPrintRequested, which version 11 writes as the last
// field of the payload. A new common argument has to be added to both overloads.
int CQVLCommClass::sendPrintRequest(std::u16string userName, std::u16string domain, std::u16string documentName,
                                    std::string clientIdentifier, std::string queueName, std::string driverPackageId,
                                    std::string configurationId, std::string spareText1, std::string spareText2,
                                    uint16_t clientMode, uint32_t osMajor, uint32_t osMinor, uint16_t spMajor,
                                    uint16_t spMinor, uint16_t arch, uint8_t osProductType, std::u16string localeName,
                                    std::u16string queueModel, uint32_t jobValue1, uint32_t jobValue2,
                                    uint32_t jobValue3, std::string jobText, std::u16string machineName,
                                    std::u16string notifyName, uint8_t requestKind, std::string& replyText,
                                    uint16_t& resultCode, std::string extraText, bool flag, uint32_t extraNumber,
                                    std::u16string extraWideText, int16_t extraValue1, int16_t extraValue2,
                                    int16_t extraValue3, bool guestPrintRequested, TransLogCallback log) {
    PrintRequestRecord f = QVL_BASE_FIELDS;
    setJobFields(f, std::move(queueModel), jobValue1, jobValue2, jobValue3, std::move(jobText));
    f.osProductType = osProductType;
    f.machineName = std::move(machineName);
    f.notifyName = std::move(notifyName);
    f.requestKind = requestKind;
    setExtraFields(f, std::move(extraText), flag, extraNumber, std::move(extraWideText), extraValue1, extraValue2,
                   extraValue3);
    f.guestPrintRequested = guestPrintRequested;
    return sendPrintRequestRecord(f, 11, replyText, resultCode, std::move(log));
}

#undef QVL_BASE_FIELDS

// ---- spool done ------------------------------------------------------------------

void readSpoolDoneReply(CQVLMessage& m, SpoolDoneReply& r) {
    // Takes the nine reply fields in the same order as sendPrintSpoolDone reads them into its
    // output parameters. A change in the reply layout has to be made in both places.
    r.resultCode = m.readUInt16();
    r.replyText1 = m.readString();
    r.number1 = m.readUInt32();
    r.replyText2 = m.readString();
    r.wideText1 = m.readWString();
    r.number2 = m.readUInt32();
    r.number3 = m.readUInt32();
    r.number4 = m.readUInt32();
    r.wideText2 = m.readWString();
}

// Reports a finished spool file with version 6 of command 2 and returns the server's answer
// through the output parameters. Note that text2 is an input although it stands among the outputs;
// it is sent as the last field. Returns 0 when the answer was read, 2 without a connection or
// reply, and the result of failed after an exception.
int CQVLCommClass::sendPrintSpoolDone(std::string jobReference, uint16_t totalPages, uint32_t jobSize,
                                      uint16_t paperSize, uint8_t duplex, uint8_t colour, int8_t handOverPreference,
                                      int16_t copies, std::string text1, uint16_t& resultCode,
                                      std::string& replyText1, uint32_t& number1, std::string& replyText2,
                                      std::u16string& wideText1, uint32_t& number2, const std::string& text2,
                                      uint32_t& number3, uint32_t& number4, std::u16string& wideText2,
                                      TransLogCallback log) {
    try {
        MessagePtr header = createRequestHeader(2, 6);
        std::unique_ptr<CTrans> t = newTransport(false);
        t->storeMessage(header);
        auto m = std::make_unique<CQVLMessage>();
        // The numbers and the three text lengths take 19 bytes, which the 24 covers.
        m->reset(24 + jobReference.size() + text1.size() + text2.size());
        m->index = 1;
        m->writeString(jobReference);
        m->writeUInt16(totalPages);
        m->writeUInt32(jobSize);
        m->writeUInt16(paperSize);
        m->writeUInt8(duplex);
        m->writeUInt8(colour);
        m->writeInt8(handOverPreference);
        m->writeInt16(copies);
        m->writeString(text1);
        m->writeString(text2);
        m->finalize();
        t->storeMessage(m);
        // One attempt only; the second try after a pause belongs to sendPrintSpoolDoneV1. The
        // output parameters stay untouched on this exit.
        if (!t->openConnection(connectTimeout, log)) {
            logIf(log, "CQVLCommClass::sendPrintSpoolDone openConnection failed", 2);
            return 2;
        }
        // As in runPrintRequest, failures of these two steps are logged and the method goes on,
        // leaving the decision to the check for message 1.
        if (!t->sendMessages(log)) logIf(log, "CQVLCommClass::sendPrintSpoolDone sendMessages failed", 2);
        if (!t->getMessages(log, "sendPrintSpoolDone", 15))
            logIf(log, "CQVLCommClass::sendPrintSpoolDone getMessages failed", 2);
        MessagePtr reply = t->getMessageIX(1);
        if (!reply) {
            logIf(log, "CQVLCommClass::sendPrintSpoolDone getMessageIX failed", 2);
            return 2;
        }
        // The outputs are filled one by one in wire order. If a read throws partway, those already
        // set keep their new values, so they count only after a return of 0.
        resultCode = reply->readUInt16();
        replyText1 = reply->readString();
        number1 = reply->readUInt32();
        replyText2 = reply->readString();
        wideText1 = reply->readWString();
        number2 = reply->readUInt32();
        number3 = reply->readUInt32();
        number4 = reply->readUInt32();
        wideText2 = reply->readWString();
        t->closeConnection();
        return 0;
    } catch (const std::exception& e) {
        logIf(log, std::string("CQVLCommClass::sendPrintSpoolDone exception: ") + e.what(), 2);
        return failed(e);
    }
}

// The short form for version 1: it stops after colour, takes no log and reads only the result code
// from the reply.
int CQVLCommClass::sendPrintSpoolDoneV1(std::string jobReference, uint16_t totalPages, uint32_t jobSize,
                                        uint16_t paperSize, uint8_t duplex, uint8_t colour, uint16_t& resultCode) {
    try {
        MessagePtr header = createRequestHeader(2, 1);
        std::unique_ptr<CTrans> t = newTransport(true);
        t->storeMessage(header);
        auto m = std::make_unique<CQVLMessage>();
        // Exact size: 2 bytes for the text's length plus 2 + 4 + 2 + 1 + 1 for the numbers.
        m->reset(12 + jobReference.size());
        m->index = 1;
        m->writeString(jobReference);
        m->writeUInt16(totalPages);
        m->writeUInt32(jobSize);
        m->writeUInt16(paperSize);
        m->writeUInt8(duplex);
        m->writeUInt8(colour);
        m->finalize();
        t->storeMessage(m);
        if (!t->openConnection(connectTimeout, TransLogCallback())) {
            // The same pause and single retry that runPrintRequest gives version 1.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!t->openConnection(connectTimeout, TransLogCallback())) return 2;
        }
        t->sendMessages(TransLogCallback());
        t->getMessages(TransLogCallback(), nullptr, 15);
        MessagePtr reply = t->getMessageIX(1);
        // The results of sending and receiving are not looked at above, so a missing message 1 is
        // what reports a failure of either.
        if (!reply) return 2;
        resultCode = reply->readUInt16();
        t->closeConnection();
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// The status byte goes before the text here, whereas sendCommand5 puts the text first. The size is
// 1 byte for the status and 2 for the text's length, plus the text.
int CQVLCommClass::sendCommand4(std::string jobText, int8_t status) {
    try {
        auto m = std::make_unique<CQVLMessage>();
        m->reset(3 + jobText.size());
        m->index = 1;
        m->writeInt8(status);
        m->writeString(jobText);
        m->finalize();
        return exchange(4, 1, std::move(m), nullptr, true);
    } catch (const std::exception& e) {
        return failed(e);
    }
}

// The text leads, followed by the page count and the outcome. The 5 is made up of 2 bytes for the
// text's length, 2 for the count and 1 for the outcome. exchange gets the same closing arguments
// as in sendCommand4, and its result is returned unchanged.
int CQVLCommClass::sendCommand5(std::string jobText, uint16_t pageCount, int8_t outcome) {
    try {
        auto m = std::make_unique<CQVLMessage>();
        m->reset(5 + jobText.size());
        m->index = 1;
        m->writeString(jobText);
        m->writeUInt16(pageCount);
        m->writeInt8(outcome);
        m->finalize();
        return exchange(5, 1, std::move(m), nullptr, true);
    } catch (const std::exception& e) {
        return failed(e);
    }
}

}  // namespace trans
