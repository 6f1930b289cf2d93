#pragma once
// The request object of the protocol: one per print server (host and port),
// one member operation per command; also the object that the listener hands
// out for an accepted connection (the session connection), with the
// receiving and answering operations of that side.
//
// Results of request operations: 0 completed, 2 failed (no connection, no
// reply message, caught exception), 1 command-specific.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "foundation/src/config/CredundancyListEntry.h"
#include "foundation/src/network/IPAddress.h"
#include "trans/src/CQVLMessage.h"
#include "trans/src/CTrans.h"
#include "trans/src/Records.h"

namespace trans {

class IClientMessageMetadataParser {
public:
    virtual ~IClientMessageMetadataParser() = default;
    virtual std::string getPeerAddress() = 0;
    virtual int getRequestCommand() = 0;
};

class IPrintRequestParser {
public:
    virtual ~IPrintRequestParser() = default;
    virtual int parsePrintRequest(PrintRequestRecord& record) = 0;
    virtual int sendPrintRequestReply(PrintRequestReply reply) = 0;
    virtual void endPrintRequest() = 0;
};

class IClientSessionComm {
public:
    virtual ~IClientSessionComm() = default;
    virtual int parseSessionRequest(SessionRequestRecord& record) = 0;
    virtual int sendSessionReply(std::string text) = 0;
    virtual int readClientAddress(quorvel::network::IPAddress& address, std::string& text) = 0;
    virtual int sendSessionResult(int result) = 0;
};

class CQVLCommClass : public IClientMessageMetadataParser, public IPrintRequestParser, public IClientSessionComm {
public:
    // The print order of PRINT_COMMENCE with UUIDs (command 65), in wire order.
    struct PrintCommenceExArguments {
        std::string jobUuid;           // uuid 1
        std::string secondUuid;        // uuid 2
        std::string printerHost;       // text 1
        uint16_t printerPort = 0;      // number 1
        uint32_t secureMethod = 0;     // number 2
        uint32_t protocol = 0;         // number 3
        std::u16string queueText;      // wide text 1
        int32_t lprJobNumber = 0;      // number 4
        std::u16string userName;       // wide text 2
        std::u16string documentName;   // wide text 3
    };

    CQVLCommClass(const std::string& server, uint16_t port);
    CQVLCommClass(const std::string& server, uint16_t port, const std::string& localAddress);
    CQVLCommClass(const std::string& server, uint16_t port, int connectTimeoutSeconds);
    CQVLCommClass();
    ~CQVLCommClass() override;

    CQVLCommClass(const CQVLCommClass&) = delete;
    CQVLCommClass& operator=(const CQVLCommClass&) = delete;

    // ---- the request object ---------------------------------------------------
    // Reads a reply (wide text, flag byte) from the session connection and
    // drops the connection.
    int readErrorReply(std::u16string& text, bool& flag);
    uint32_t bytesTransferred() const;
    int getSessionRequestText(std::string& text) const;

    // The usual exchange: a new transport to server/port (bound to
    // localAddress when `bind`), the header and the payload (may be null),
    // connect, send, and when `reply` is given receive and take message 1.
    // Returns 0, 2 when no connection was made, no reply message arrived or
    // (mended for one-way commands) the batch could not be sent. Exceptions
    // pass to the caller.
    int exchange(uint16_t command, uint16_t version, MessagePtr payload, MessagePtr* reply, bool bind = false);

    // ---- listener side --------------------------------------------------------
    int getRequestCommand() override;
    bool readRequestHeader();
    uint16_t getRequestVersion() const { return requestVersion; }
    int readCommand44(std::string& lastText, std::string& peerAddress, uint16_t& value, std::string& firstText,
                      std::string& secondText, uint32_t& number1, uint32_t& number2, uint32_t& number3,
                      uint32_t& number4);

    // ---- receiving print and session requests ---------------------------------
    std::string getPeerAddress() override;
    int parsePrintRequest(PrintRequestRecord& record) override;
    int sendPrintRequestReply(PrintRequestReply reply) override;
    void endPrintRequest() override;
    int parseSessionRequest(SessionRequestRecord& record) override;
    int sendSessionReply(std::string text) override;
    int readClientAddress(quorvel::network::IPAddress& address, std::string& text) override;
    int sendSessionResult(int result) override;

    // ---- server-to-client commands: receiving side ----------------------------
    int parseCommand3(std::string& printerHost, std::string& lprQueueName, uint16_t& printerPort,
                      std::string& jobUuid, std::string& secondUuid, std::u16string& userName,
                      std::u16string& documentName, int32_t& lprJobNumber);
    int parseCommand65(PrintCommenceExArguments& arguments);
    int getPrintCommenceSendResult(int code);
    int getDeleteJob(std::string& jobUuid, client::CredundancyListEntry* entry);
    int sendCommand12Reply(int answer);
    int parseCommand18(std::string& text1, int& action);
    int parseCommand19(std::u16string& wideText1, std::u16string& wideText2, uint32_t& number1);
    int parseCommand26(uint32_t& value);
    int parseCommand34(uint32_t a, uint32_t b, std::string& text, uint32_t& number1, uint16_t& number2);
    int parseCommand37(std::string& text1);
    int getCommand39Data(uint32_t a, uint32_t b, std::string& text1, std::string& text2, uint16_t& number3,
                         std::vector<std::pair<std::string, uint16_t>>* list, std::string& text0, uint32_t& number1,
                         uint32_t& number2, bool& flag);
    int sendCommand44(int16_t code, const std::string& text1, const std::string& text2, int32_t value1,
                      int32_t value2, int32_t value3, int32_t value4);
    int getTicketTimeEstimate(std::string& text, uint16_t& number1, uint32_t& number2, TransLogCallback log);
    int parseCommand54(std::string& text1, uint16_t& number1, std::unique_ptr<uint8_t[]>& data, uint32_t& length,
                       std::u16string& wideText1, std::u16string& wideText2, std::u16string& wideText3);
    int parseCommand60(client::CredundancyListEntry* entry);

    // ---- server-to-client commands: sending side ------------------------------
    int sendCommand3(const std::string& host, uint16_t port, const std::string& printerHost,
                     const std::string& secondUuid, const std::string& lprQueueName, const std::string& jobUuid,
                     uint16_t printerPort, const std::u16string& userName, int32_t lprJobNumber,
                     const std::u16string& documentName, int16_t& code, uint32_t& systemError);
    int sendCommand65(const std::string& host, uint16_t port, const PrintCommenceExArguments& arguments,
                      int16_t& code, uint32_t& systemError);
    // Command 3 for protocols 1 and 2 (queue text upper-cased, then lower-cased
    // once more when the answer is 9), command 65 otherwise.
    int sendPrintCommence(const std::string& host, uint16_t port, const PrintCommenceExArguments& arguments,
                          int16_t& code, uint32_t& systemError);
    int sendCommand12(const std::string& host, uint16_t port, const std::string& jobUuid,
                      const client::CredundancyListEntry& entry, int8_t& answer);
    void sendCommand18(const std::string& host, uint16_t port, const std::string& text1, int16_t action);
    void sendCommand19(const std::string& host, uint16_t port, const std::u16string& wideText1,
                       const std::u16string& wideText2, uint32_t number1);
    int sendCommand23(const std::string& host, uint16_t port, const std::string& text1, const std::string& text2,
                      uint16_t number1, uint16_t number2, int8_t flag1);
    int sendCommand26(const std::string& host, uint16_t port, int32_t number1);
    int sendCommand34(const std::string& host, uint16_t port, uint32_t& a, uint32_t& b);
    int sendCommand34Data(const std::string& text, int32_t number1, int16_t number2, const std::string& newHost,
                          uint16_t newPort);
    int sendCommand37(const std::string& host, uint16_t port, const std::string& text1, const std::string& newHost,
                      uint16_t newPort);
    int sendCommand39(const std::string& host, uint16_t port, uint32_t& a, uint32_t& b);
    int sendCommand39Data(const std::string& text0, int32_t number1, int32_t number2, const std::string& text1,
                          const std::string& text2, int16_t number3, const std::string& newHost, uint16_t newPort,
                          const std::vector<std::pair<std::string, uint16_t>>& list, int8_t flag);
    int sendCommand43(const std::string& host, uint16_t port, uint16_t callbackPort, const std::string& text1);
    int sendCommand45(const std::string& host, uint16_t port, const std::string& text1, int16_t number1,
                      uint32_t number2, uint32_t& systemError);
    int sendCommand54(const std::string& host, uint16_t port, const std::string& text1, int16_t number1,
                      const std::u16string& wideText1, const std::u16string& wideText2,
                      const std::u16string& wideText3, const std::string& replyHost, uint16_t replyPort,
                      const uint8_t* data, uint32_t length);
    int sendCommand60(const std::string& host, uint16_t port, const client::CredundancyListEntry& entry);

    // ---- typed records --------------------------------------------------------
    int addInventoryPrinter(InventoryPrinterEntry entry);
    int addSyncJobRecord(SyncJobRecord record);
    int sendTextPairReply(const std::string& first, const std::string& second);

    // ---- print request (command 1) ---------------------------------------------
    int sendPrintRequestV1(std::u16string userName, std::u16string domain, std::u16string documentName,
                           std::string clientIdentifier, std::string queueName, std::string driverPackageId,
                           std::string configurationId, std::string spareText1, std::string spareText2,
                           uint16_t clientMode, uint32_t osMajor, uint32_t osMinor, uint16_t servicePackMajor,
                           uint16_t servicePackMinor, uint16_t processorArchitecture, std::u16string localeName,
                           std::string& replyText, uint16_t& resultCode);
    int sendPrintRequestV3(std::u16string userName, std::u16string domain, std::u16string documentName,
                           std::string clientIdentifier, std::string queueName, std::string driverPackageId,
                           std::string configurationId, std::string spareText1, std::string spareText2,
                           uint16_t clientMode, uint32_t osMajor, uint32_t osMinor, uint16_t servicePackMajor,
                           uint16_t servicePackMinor, uint16_t processorArchitecture, std::u16string localeName,
                           std::u16string queueModel, uint32_t jobValue1, uint32_t jobValue2, uint32_t jobValue3,
                           std::string jobText, std::string& replyText, uint16_t& resultCode);
    int sendPrintRequestV5(std::u16string userName, std::u16string domain, std::u16string documentName,
                           std::string clientIdentifier, std::string queueName, std::string driverPackageId,
                           std::string configurationId, std::string spareText1, std::string spareText2,
                           uint16_t clientMode, uint32_t osMajor, uint32_t osMinor, uint16_t servicePackMajor,
                           uint16_t servicePackMinor, uint16_t processorArchitecture, std::u16string localeName,
                           std::u16string queueModel, uint32_t jobValue1, uint32_t jobValue2, uint32_t jobValue3,
                           std::string jobText, std::u16string machineName, std::u16string notifyName,
                           std::string& replyText, uint16_t& resultCode);
    int sendPrintRequestV6(std::u16string userName, std::u16string domain, std::u16string documentName,
                           std::string clientIdentifier, std::string queueName, std::string driverPackageId,
                           std::string configurationId, std::string spareText1, std::string spareText2,
                           uint16_t clientMode, uint32_t osMajor, uint32_t osMinor, uint16_t servicePackMajor,
                           uint16_t servicePackMinor, uint16_t processorArchitecture, uint8_t osProductType,
                           std::u16string localeName, std::u16string queueModel, uint32_t jobValue1,
                           uint32_t jobValue2, uint32_t jobValue3, std::string jobText, std::u16string machineName,
                           std::u16string notifyName, std::string& replyText, uint16_t& resultCode);
    // `version` 6 sends the fields of version 6 (without the request kind);
    // sendPrintRequestV6 calls it so.
    int sendPrintRequestV7(std::u16string userName, std::u16string domain, std::u16string documentName,
                           std::string clientIdentifier, std::string queueName, std::string driverPackageId,
                           std::string configurationId, std::string spareText1, std::string spareText2,
                           uint16_t clientMode, uint32_t osMajor, uint32_t osMinor, uint16_t servicePackMajor,
                           uint16_t servicePackMinor, uint16_t processorArchitecture, uint8_t osProductType,
                           std::u16string localeName, std::u16string queueModel, uint32_t jobValue1,
                           uint32_t jobValue2, uint32_t jobValue3, std::string jobText, std::u16string machineName,
                           std::u16string notifyName, uint8_t requestKind, std::string& replyText,
                           uint16_t& resultCode, uint16_t version = 7);
    // Version 10.
    int sendPrintRequest(std::u16string userName, std::u16string domain, std::u16string documentName,
                         std::string clientIdentifier, std::string queueName, std::string driverPackageId,
                         std::string configurationId, std::string spareText1, std::string spareText2,
                         uint16_t clientMode, uint32_t osMajor, uint32_t osMinor, uint16_t servicePackMajor,
                         uint16_t servicePackMinor, uint16_t processorArchitecture, uint8_t osProductType,
                         std::u16string localeName, std::u16string queueModel, uint32_t jobValue1,
                         uint32_t jobValue2, uint32_t jobValue3, std::string jobText, std::u16string machineName,
                         std::u16string notifyName, uint8_t requestKind, std::string& replyText,
                         uint16_t& resultCode, std::string extraText, bool flag, uint32_t extraNumber,
                         std::u16string extraWideText, int16_t extraValue1, int16_t extraValue2,
                         int16_t extraValue3, TransLogCallback log);
    // Version 11, the one the client service sends.
    int sendPrintRequest(std::u16string userName, std::u16string domain, std::u16string documentName,
                         std::string clientIdentifier, std::string queueName, std::string driverPackageId,
                         std::string configurationId, std::string spareText1, std::string spareText2,
                         uint16_t clientMode, uint32_t osMajor, uint32_t osMinor, uint16_t servicePackMajor,
                         uint16_t servicePackMinor, uint16_t processorArchitecture, uint8_t osProductType,
                         std::u16string localeName, std::u16string queueModel, uint32_t jobValue1,
                         uint32_t jobValue2, uint32_t jobValue3, std::string jobText, std::u16string machineName,
                         std::u16string notifyName, uint8_t requestKind, std::string& replyText,
                         uint16_t& resultCode, std::string extraText, bool flag, uint32_t extraNumber,
                         std::u16string extraWideText, int16_t extraValue1, int16_t extraValue2,
                         int16_t extraValue3, bool guestPrintRequested, TransLogCallback log);
    // The same from a record (fields as numbered on the wire); `version` is
    // one of 1, 3, 5, 6, 7, 10, 11 and selects that version's behaviour.
    int sendPrintRequestRecord(const PrintRequestRecord& fields, uint16_t version, std::string& replyText,
                               uint16_t& resultCode, TransLogCallback log = {});

    // ---- spool done and print status (commands 2, 4, 5) -----------------------
    int sendPrintSpoolDone(std::string jobReference, uint16_t totalPages, uint32_t jobSize, uint16_t paperSize,
                           uint8_t duplex, uint8_t colour, int8_t handOverPreference, int16_t copies,
                           std::string text1, uint16_t& resultCode, std::string& replyText1, uint32_t& number1,
                           std::string& replyText2, std::u16string& wideText1, uint32_t& number2,
                           const std::string& text2, uint32_t& number3, uint32_t& number4, std::u16string& wideText2,
                           TransLogCallback log);
    int sendPrintSpoolDoneV1(std::string jobReference, uint16_t totalPages, uint32_t jobSize, uint16_t paperSize,
                             uint8_t duplex, uint8_t colour, uint16_t& resultCode);
    int sendCommand4(std::string jobText, int8_t status);
    int sendCommand5(std::string jobText, uint16_t pageCount, int8_t outcome);

    // ---- fields -----------------------------------------------------------------
    bool skipHeader = false;
    int connectTimeout = 8;
    uint8_t installationFlag = 0;
    bool serverFlag1 = false;
    bool serverFlag2 = false;
    std::string localAddress;
    std::string server;
    uint16_t port = 0;
    std::unique_ptr<CTrans> sessionConnection;
    std::string requestPeerAddress;
    uint16_t requestCommand = 0;
    uint16_t requestVersion = 0;
    PrintRequestRecord printRequest;  // the last sent or received print request
    bool headerRead = true;
    uint8_t reservedPrintByte = 0;
    std::list<std::unique_ptr<SyncJobRecord>> syncJobRecords;
    InventoryRecord inventoryRecord;
    std::vector<std::unique_ptr<InventoryPrinterEntry>> inventoryPrinters;
    int8_t retryCount = 0;
    uint8_t acknowledge = 0;

private:
    MessagePtr takeMessage1();
    void dropSession();
    int answerOnSession(MessagePtr message);
    std::unique_ptr<CTrans> newTransport(bool bind) const;
    int runPrintRequest(const PrintRequestRecord& fields, uint16_t version, std::string& replyText,
                        uint16_t& resultCode, const TransLogCallback& log);
};

// Follow-print entry on the wire (kind byte, then the members of the kind).
void writeRedundancyEntry(CQVLMessage& message, const client::CredundancyListEntry& entry, int8_t kind);
// Reads the kind and the entry; kind 0 leaves the entry untouched.
void readRedundancyEntry(CQVLMessage& message, client::CredundancyListEntry& entry);

// Payload writers of the commands, shared by senders, tests and fuzzing.
void writePrintRequestFields(CQVLMessage& message, const PrintRequestRecord& fields, uint16_t version,
                             uint8_t reservedByte = 0);
void readPrintRequestFields(CQVLMessage& message, PrintRequestRecord& record, uint16_t version);
void readSpoolDoneReply(CQVLMessage& message, SpoolDoneReply& reply);
void readPrintCommenceEx(CQVLMessage& message, CQVLCommClass::PrintCommenceExArguments& arguments);
void writePrintCommenceEx(CQVLMessage& message, const CQVLCommClass::PrintCommenceExArguments& arguments);

}  // namespace trans
