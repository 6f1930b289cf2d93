#pragma once
// The request object of the protocol: one per print server (host and port),
// one member operation per command; also the object that the listener hands
// out for an accepted connection (the session connection), with the
// receiving and answering operations of that side.
//
// Results of request operations: 0 completed, 2 failed (no connection, no
// reply message, caught exception), 1 command-specific. What the operations
// throw is in TransErrors.h; the text of the last exception an operation
// caught stays readable in lastFailure().
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/src/config/CredundancyListEntry.h"
#include "foundation/src/network/IPAddress.h"
#include "trans/src/CQVLMessage.h"
#include "trans/src/CTrans.h"
#include "trans/src/HandOverWaits.h"
#include "trans/src/Records.h"
#include "trans/src/TypedMessages.h"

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

// The hand-over fields of a connection (commands 23, 24 and 25).
struct HandOverFields {
    std::string jobUuid;
    std::string handOverPointAddress;  // holding workstation
    uint16_t handOverPointPort = 0;
    std::string serverAddress;         // where command 25 goes / the job's server
    uint16_t serverPort = 0;
    bool compress = false;
    uint32_t fileSize = 0;
    std::u16string userName;           // hand-over point
    std::u16string documentName;
    // The checksum of the job's data (32 hexadecimal digits), carried behind
    // the compressed flag of command 24 version 2; empty: none (a job that has
    // none, or an earlier holding workstation).
    std::string dataSum;
    int8_t retryCount = 0;             // holding workstation: low byte of Retries
    uint8_t acknowledge = 0;           // low byte of HandoverGetAck
    int connectTimeout = 8;            // seconds
};

// The hand-over point's answer to a ticket.
enum class HandOverAnswer { ConnectFailed, None, Refused, Accepted };

// True for "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" with hex digits.
bool isJobUuid(std::string_view text);
// Payload of command 24 (version 1: six fields; 2: and the compressed flag,
// then the data's checksum where there is one: a reader that does not know
// it leaves it unread, and one that finds none, or no whole text, has none).
void writeHandoverTicket(CQVLMessage& message, const HandOverFields& fields);
// False for another version or a job UUID that is not a UUID; throws the
// message's reading error for a short message.
bool readHandoverTicket(CQVLMessage& message, uint16_t version, HandOverFields& fields);

class CQVLCommClass : public IClientMessageMetadataParser, public IPrintRequestParser, public IClientSessionComm {
public:
    // The print order of PRINT_COMMENCE with UUIDs (command 65), in wire order.
    struct PrintCommenceExArguments {
        std::string jobUuid;           // uuid 1
        std::string secondUuid;        // uuid 2
        std::string printerHost;       // text 1
        uint16_t printerPort = 0;      // number 1
        uint32_t secureMethod = 0;     // number 2
        uint32_t protocol = 0;         // number 3: a PrintProtocol (PrintProtocol.h)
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
    // The text of the last exception a request operation caught and turned
    // into its failure result; empty when none was caught.
    const std::string& lastFailure() const { return lastFailure_; }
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

    // ---- hand-over between workstations (23, 24, 25) ----------------------------
    // Holding workstation: command 23 of the session into `fields`, with the
    // session's peer as the server address. 0 read; 1 no payload message; 2
    // a request version below 1, a read error or a job UUID that is not a
    // UUID. Closes the session.
    int parseCommand23(HandOverFields& fields);
    // Command 24 version 2 to this object's server and port (the hand-over
    // point) on a new session, opened with its connect time-out, and the
    // answer to it. The session stays open only when the ticket is accepted.
    HandOverAnswer sendHandOverTicket(const HandOverFields& ticket, int answerSeconds, const TransLogCallback& log);
    // After an accepted ticket: the file (closed here) with an empty name,
    // then `afterSent`, then answer 2 (nullopt when none came). Closes the
    // session.
    std::optional<bool> sendHandOverFile(std::FILE* file, const std::function<void()>& afterSent, int answerSeconds,
                                         const TransLogCallback& log);
    // One command 25 to the fields' server address and port: 0 sent (and
    // acknowledged when the fields ask for it), 2 failed.
    static int sendHandOverRequestResultFunc(const HandOverFields& fields, uint16_t result, const HandOverWaits& waits,
                                             const TransLogCallback& log);
    // Command 25 with the retry schedule (retryCount + 1 attempts, none when
    // negative; the waits between them double).
    static void sendHandOverRequestResult(const HandOverFields& fields, uint16_t result, const HandOverWaits& waits,
                                          const TransLogCallback& log);
    // Hand-over point: command 24 of the session into `fields`. 0 read; 1 no
    // payload message; 2 refused (version, read error, job UUID). Keeps the
    // session open.
    int parseCommand24(HandOverFields& fields);
    // Answer 1 or 2 on the session; false when there is none or it could not
    // be sent.
    bool sendHandOverAnswer(bool value);
    struct HandOverReceipt {
        bool whole = false;   // the file arrived whole
        bool cutOff = false;  // ended by `deadline`
        uint32_t bytes = 0;   // what came
    };
    // The file of an accepted ticket into `folder` (`name` as
    // CTrans::receiveFile): exactly `size` bytes, cut off at `deadline` when
    // one is given.
    HandOverReceipt receiveHandOverFile(std::u16string& name, const std::string& folder, uint32_t size,
                                        std::optional<std::chrono::steady_clock::time_point> deadline,
                                        const TransLogCallback& log);
    // The progress of the session's transfer (null without a session).
    std::shared_ptr<ConnectionWatch> sessionWatch() const;
    bool hasSession() const { return sessionConnection != nullptr; }
    void closeSession() { dropSession(); }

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
    // `beforeSending`, when given, runs once the connection is open and
    // before the request's first byte is sent; false sends nothing (the
    // call fails as an unanswered one, 2).
    int sendPrintRequestRecord(const PrintRequestRecord& fields, uint16_t version, std::string& replyText,
                               uint16_t& resultCode, TransLogCallback log = {},
                               const std::function<bool()>& beforeSending = {});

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

    // ---- driver-package upload and job information (commands 7, 53) -----------
    // One-way report of a printed job: 0 sent, 2 no connection or exception.
    int sendPrintJobInfo(const PrintJobData& data);
    // Uploads the stored package description, its file pairs and the package
    // file on the session connection: 0 sent, 2 no connection, the package
    // file cannot be read or its transfer failed (nothing is sent when the
    // file cannot be opened). Exceptions pass to the caller.
    int sendCommand7();
    // Stores the description and sends it; a failure throws TransException
    // "Failed to upload driver package".
    void uploadDriverPackage(const DriverPackageUpload& upload);
    int setDriverPackageInfo(std::u16string packageFile, std::u16string text1, std::u16string text2,
                             std::u16string text3, std::u16string text4, uint32_t value1, uint16_t value2,
                             uint16_t value3);
    int addDriverFile(const std::u16string& first, const std::u16string& second);
    // The last pair, removed from the lists; two empty texts when there is none.
    int takeDriverFile(std::u16string& first, std::u16string& second);

    // ---- session commands (27, 64, 30, 31, 57, 29, 42) -------------------------
    // Command 27 version 2; the token of the reply replaces `token` (emptied
    // when no connection was made): 0 / 2.
    int createSession(const std::u16string& userName, const std::u16string& domain, const std::u16string& localeName,
                      const std::u16string& localeSetting, const std::string& localeNameNarrow, uint32_t sessionId,
                      uint32_t logonIdLow, uint32_t logonIdHigh, const std::string& lastBootTime,
                      uint8_t kerberosCheck, uint32_t displayWidth, uint32_t displayHeight,
                      const std::string& clientVersion, const std::string& clientUniqueId, std::string& token);
    int createSessionV1(const std::u16string& userName, const std::u16string& domain,
                        const std::u16string& localeName, const std::u16string& localeSetting,
                        const std::string& localeNameNarrow, uint32_t sessionId, uint32_t logonIdLow,
                        uint32_t logonIdHigh, const std::string& lastBootTime, uint8_t kerberosCheck,
                        uint32_t displayWidth, uint32_t displayHeight, const std::string& clientVersion,
                        const std::string& clientUniqueId, std::string& token);
    int createSessionV3(const std::u16string& userName, const std::u16string& domain,
                        const std::u16string& localeName, const std::u16string& localeSetting,
                        const std::string& localeNameNarrow, uint32_t sessionId, uint32_t logonIdLow,
                        uint32_t logonIdHigh, const std::string& lastBootTime, uint8_t kerberosCheck,
                        uint32_t displayWidth, uint32_t displayHeight, const std::string& clientVersion,
                        const std::string& clientUniqueId, const std::string& extraText, std::string& token);
    // 0 valid, 1 not valid or no reply message, 2 no connection or a standard exception.
    int sendCommand64(const std::string& token);
    // The pending actions; `result` 0, or 2 when the exchange failed (the
    // actions read before stay in the list). Exceptions pass to the caller.
    std::vector<ClientRequestAction> sendCommand30(const std::string& token, int& result);
    int sendClientCommand(const std::string& token, const std::string& commandText, int32_t value);
    int sendCommand57(const std::string& token, bool& answer);
    int sendCommand29(uint32_t value, const std::string& text);
    // 0, 1 no connection, 2 no reply message. Exceptions pass to the caller.
    int sendCommand42(std::string& first, std::string& second);

    // ---- credential commands (36, 58, 56, 61) ---------------------------------
    // 0 sent, 1 empty token or no connection, 2 exception or the ticket was
    // not received.
    int sendCommand36(const std::string& token, const uint8_t* ticket, uint32_t ticketLength, int8_t status);
    // Fetches the server's public key (DER). The key is checked against
    // `pinnedServerKeyFingerprint` and `serverKeyVerifier` when set and its
    // fingerprint is logged to `serverKeyLog`: 0, 2 failed or refused (key
    // unchanged).
    int sendCommand58(std::string& key);
    int sendPlainTextAuthentication(int8_t status, const std::string& token, const std::u16string& userName,
                                    const std::u16string& domain, const std::u16string& password,
                                    const std::string& key, std::u16string& text, int& code);
    int sendPinCode(const std::string& token, const std::string& reference, const std::u16string& userName,
                    const std::u16string& domain, const std::u16string& pin, const std::string& key, int8_t status,
                    uint8_t& answer, std::u16string& text);

    // ---- billing commands (46 to 50) ------------------------------------------
    int sendCommand46(const std::string& token, Command46Reply& reply);
    int sendCommand47(const Command47Request& request, Command47Reply& reply);
    int sendCommand48(const std::string& token, const std::string& code, int8_t confirmed);
    // Rows are appended; 1 when `list` is null, 2 failed (rows read so far stay).
    int sendCommand49(const std::string& token, int8_t mode, const std::u16string& text, uint32_t number,
                      std::vector<BillingCodeEntry>* list);
    int sendCommand50(const std::string& token, uint8_t& first, std::u16string& text, bool& flag);

    // ---- printer search, locations, job existence (17, 62, 59, 16, 33) --------
    // 0 done, 1 a reply message missing, 2 no connection. The rows stay in
    // searchResults for getCurrentListItem.
    int searchPrinters(int& count, const std::u16string& textA, const std::u16string& textB, int32_t valueC,
                       uint32_t locationId, const std::u16string& nameFilter, const std::u16string& locationFilter,
                       const std::u16string& commentFilter, const std::u16string& modelFilter, int16_t number,
                       uint8_t duplex, uint8_t colour, uint8_t thirdFlag, uint8_t fifthFlag);
    // Appends to `entries` and `ids`; on failure only what this call appended
    // is taken away again: 0 / 2.
    int getPrinterLocations(uint32_t parentId, uint16_t valueB, const std::u16string& text,
                            std::vector<PrinterLocationEntry>& entries, std::vector<uint32_t>& ids);
    // `exists` stays true unless the server answered 0: 0 answered, 2 failed.
    int jobExistOnServer(const std::string& jobId, bool& exists);
    int sendCommand16(int16_t& count, uint32_t value1, int16_t value2);
    int sendCommand33(std::string text1, std::string text2, std::string& text3, uint16_t& value1,
                      std::string& text4, uint16_t& value2);
    // Cursors over the last rows, last received first: false once the count
    // is 0; a count beyond the rows received (a short reply) or below 0
    // throws std::out_of_range "invalid vector<T> subscript".
    bool getCurrentCommand16Row(uint32_t& number1, uint32_t& number2, std::u16string& text);
    bool getCurrentListItem(uint32_t& position, uint32_t& locationId, std::string& printerUuid, std::u16string& name,
                            std::u16string& location, std::u16string& comment, std::u16string& model,
                            uint16_t& number, int& flag1, int& flag2, int& flag3, int& flag4, bool& flag5,
                            uint16_t& flag6);

    // ---- job synchronisation, inventory, test documents (14, 15, 6, 10) -------
    // Sends the stored job records; a record leaves the list only once its
    // batch was sent: 0 done or nothing to send, 2 failure.
    int sendRedundancySync();
    int setInventoryRecord(const std::u16string& userName, const std::u16string& domain, uint16_t clientMode,
                           const std::u16string& localeName, const std::u16string& computerName, uint32_t osMajor,
                           uint32_t osMinor, uint16_t servicePackMajor, uint16_t servicePackMinor,
                           uint16_t processorArchitecture, uint8_t osProductType);
    // 0 done, 1 a printer entry of the list is missing, 2 failure.
    int sendCommand15();
    // Sends the file and writes "DATA: " + the returned bytes + "\n" to `out`
    // (standard output by default): 0, 2 no connection, the file cannot be
    // read, or a transfer failed.
    int getTestDocument(const std::u16string& filePath, const std::u16string& text2, const std::u16string& text3,
                        FILE* out = nullptr);
    int sendCommand10(const uint8_t* data, int32_t number1, int32_t number2, int32_t dataLength,
                      const std::u16string& text1, const std::u16string& text2, const std::u16string& text3,
                      const std::u16string& text4, const std::string& text5, const std::u16string& text6,
                      int32_t number3, int32_t number4, uint16_t number5, const std::u16string& text7,
                      int16_t number6);

    // ---- queue installation, hook and migration (8, 9, 13, 20, 21, 22) --------
    // 0 answer read, 1 no connection or no answer, 2 exception. An answer
    // other than 0 leaves the connection open for the installation data.
    int sendCommand8(const std::u16string& text, const std::string& queueIdentifier, int16_t clientMode,
                     uint32_t osMajor, uint32_t osMinor, uint16_t servicePackMajor, uint16_t servicePackMinor,
                     uint16_t processorArchitecture, const std::u16string& localeName, uint8_t osProductType,
                     const std::string& text2, int16_t value1, int16_t value2, int16_t value3, int& answer);
    int sendInstallStatus(int16_t code, int8_t status, const std::string& text);
    int sendCommand9(const std::string& text, int8_t value);
    int sendCommand13(const std::string& text1, const std::u16string& computerName, const std::u16string& text3,
                      const std::u16string& text4, const std::u16string& text5, const std::u16string& text6,
                      const std::string& text7, const std::u16string& text8, const std::string& text9,
                      std::string& replyText, int& result, int8_t value);
    int sendCommand20(const std::u16string& computerName, const std::u16string& userName,
                      const std::u16string& domain, int16_t clientMode, uint32_t osMajor, uint32_t osMinor,
                      uint16_t servicePackMajor, uint16_t servicePackMinor, uint16_t processorArchitecture,
                      const std::u16string& localeName, uint8_t osProductType, const InventoryPrinterEntry& printer,
                      int& result, std::string& text1, std::string& text2);
    int sendCommand21(const std::string& reference, int16_t outcome);
    int sendCommand22(const std::string& text1, int16_t value, const std::string& text2, const std::u16string& text3,
                      const std::u16string& text4, const std::u16string& text5);

    // ---- installation data on the command 8 connection ------------------------
    int getPrinterInstallInfo(std::u16string& wide1, std::u16string& wide2, std::u16string& wide3, std::string& text4,
                              std::u16string& wide5, std::string& text6, std::string& text7, std::string& text8,
                              std::string& text9, uint32_t& number10, int& value11, std::u16string& wide12,
                              uint32_t& number13, uint32_t& number14, uint32_t& number15, std::u16string& wide16);
    int getPrinterInstallInfo(PrinterInstallInfo& info);
    // Receives the driver description, the driver file into `folder` (its
    // name must be a single path element) and, when `rawBlock` is given, the
    // raw block: 0 done, 2 no message, a refused or failed file or block.
    int receivePrinterDriver(std::string& text1, std::u16string folder, std::u16string& fileName, std::string& text4,
                             std::unique_ptr<uint8_t[]>* rawBlock, uint32_t& rawBlockLength, uint16_t& value7,
                             uint16_t& value8, uint16_t& value9, uint16_t& value10, uint16_t& value11,
                             uint16_t& value12);
    int discardInput();

    // ---- reports and answers (35, 40, 41, 11, 55, 38) --------------------------
    // Lists longer than 32767 entries are refused (2) before anything is sent.
    int sendCommand35V3(const std::string& text, int8_t kind, int16_t value1, int16_t value2, int16_t value3,
                        int32_t value4);
    int sendCommand35V1(const std::string& text, int16_t value1, int16_t value2, int8_t kind);
    int sendCommand40(const std::string& text, int8_t kind, const std::vector<CounterEntry>* list);
    int sendCommand41V1(const std::string& text, const std::vector<CounterEntry>* list, int8_t kind);
    int sendCommand41V2(const std::string& text, const std::vector<CounterEntry>* list1,
                        const std::vector<CounterEntry>* list2, int8_t kind);
    // Sends on the session connection and ends it; 2 without one.
    int sendCommand39Reply(const std::string& text, int8_t kind, const std::vector<CounterEntry>* list);
    // 0, 1 no connection, 2 exception.
    int sendCommand11(const std::string& text, uint32_t number, int16_t value);
    int sendCommand55(const std::string& text, int16_t value);
    int sendCommand38(const std::string& text1, const std::string& text2, int8_t value);
    int setHandOverTarget(const std::string& text1, const std::string& text2, uint16_t value1, uint16_t value2);

    // ---- server side of the workstation requests --------------------------------
    // Receiving operations: 0 read, 1 no message of index 1 (or as noted).
    // TransException "Protocol not supported" and CQVLMessageParserException
    // pass to the caller.
    int parseCommand53(PrintJobData& data);
    // Reads the description and every file pair, then the package file into
    // `folder` under `fileName` (in/out, as CTrans::receiveFile); 2 when a
    // pair batch is missing, 1 when the transfer failed. Closes.
    int parseCommand7(DriverPackageUpload& upload, const std::string& folder, std::u16string& fileName);
    int parseCommand2(std::string& jobReference, uint16_t& totalPages, uint32_t& jobSize, uint16_t& paperSize,
                      uint8_t& duplex, uint8_t& colour, uint8_t& handOverPreference, uint16_t& copies,
                      std::string& text1, std::string& text2, uint8_t& version);
    int parseCommand4(uint8_t& status, std::string& jobText);
    int parseCommand5(std::string& jobText, uint16_t& pageCount, uint8_t& outcome);
    // Reads the texts, receives the file into `folder` (stored name out) and
    // sends `reply` back as a zero-terminated raw block. Closes.
    int parseCommand6(std::u16string& text2, std::u16string& text3, const std::string& folder,
                      std::u16string& storedName, const std::string& reply);
    int parseCommand8(QueueInstallRequest& request);
    int parseCommand10(Command10Request& request, std::unique_ptr<uint8_t[]>& data, uint32_t& length);
    int parseCommand11(std::string& text, uint32_t& number, uint16_t& value);
    int parseCommand13(HookedQueueRequest& request, std::string& peerAddress);
    // Reads the count and every job record that follows.
    int parseCommand14(uint16_t& count, std::vector<SyncJobRecord>& records);
    // True when the exchange completed (each batch answered from version 3).
    bool parseCommand15(InventoryRecord& record, std::vector<InventoryPrinterEntry>& printers, uint8_t& version);
    int parseCommand16(uint32_t& value1, int16_t& value2);
    int parseCommand17(SearchPrinterRequest& request);
    int parseCommand20(MigrationRequest& request);
    int parseCommand22(RemovedQueueRequest& request);
    int parseCommand29(uint32_t& value, std::string& text);
    int parseCommand31(quorvel::network::IPAddress& address, int32_t& value, std::string& commandText,
                       std::string& token);
    int parseCommand33(std::string& text1, std::string& text2, std::string& peerAddress);
    // False when a message was read, true when none; `layout` 1 or 2.
    bool parseCommand35(std::string& text, uint16_t& value1, uint16_t& value2, uint16_t& value3, uint32_t& value4,
                        uint8_t& kind, int& layout);
    // Reads the token and status; status 0 brings the ticket as a raw block.
    int parseCommand36(std::string& token, int8_t& status, std::vector<uint8_t>& ticket);
    // The entry count is read signed: 0x8000 and above read no batches.
    int parseCommand40(std::string& text, uint8_t& kind, std::vector<CounterEntry>* list);
    // The two counts are read unsigned; a missing batch gives 1.
    int parseCommand41(std::string& text, uint8_t& kind, std::string& peerAddress, int& version,
                       std::vector<CounterEntry>* list1, std::vector<CounterEntry>* list2);
    int parseCommand47(Command47Request& request);
    int parseCommand49(std::string& token, int8_t& mode, std::u16string& text, uint32_t& number);
    // The three raw blocks decrypted with `privateKey`, in wire order.
    int parseCommand56(int8_t& status, std::string& token, std::u16string& first, std::u16string& second,
                       std::u16string& third, const std::string& privateKey);
    int parseCommand61(int8_t& status, std::string& token, std::string& reference, std::u16string& first,
                       std::u16string& second, std::u16string& third, const std::string& privateKey);
    int parseCommand62(uint32_t& parentId, uint16_t& valueB, std::u16string& text);
    int parseTextRequest(std::string& text);
    int parseTextRequestV2(std::string& text);
    int parseTextRequestStrict(std::string& text);
    int parseTextRequestStrict2(std::string& text);
    int parseTextRequestUpToV2(std::string& text);
    bool parseTextAndValue(std::string& text, uint16_t& value);
    int parseTextAndValueOnce(std::string& text, uint16_t& value);
    int parseTextAndByte(std::string& text, uint8_t& value);
    int parseTwoTextsAndFlag(std::string& text1, std::string& text2, bool& flag);
    bool parseTwoTextsAndFlagOnce(std::string& text1, std::string& text2, bool& flag);
    int parseValueAndTwoTexts(std::string& peerAddress, uint16_t& value, std::string& text1, std::string& text2);
    int parseThreeWideTextsAndText(std::u16string& wide1, std::u16string& wide2, std::u16string& wide3,
                                   std::string& text);
    int parseWideTextStatusAndBlock(std::string& text, uint8_t& status, std::vector<uint8_t>* block);
    int parseListStart(std::string& text, uint8_t& kind, std::vector<CounterEntry>* list);
    // The installation status after the driver (also any u8, u16, text batch).
    int parseByteValueText(uint8_t& status, bool& flag, std::string& text);

    // Reply operations: message 1 sent on the session connection, which then
    // ends. Lists take the count announced first (default: the rows given).
    int sendCommand2Reply(int16_t code, const std::string& text1, int32_t number1, const std::string& text2,
                          const std::u16string& wide1, int32_t number2, int32_t number3, int32_t number4,
                          const std::u16string& wide2);
    int sendCommand13Reply(int16_t result, const std::string& text);
    int sendCommand16Reply(const std::vector<Command16Row>& rows, int announced = -1);
    int sendCommand17Reply(const std::vector<SearchPrinterRecord>& rows, int announced = -1);
    int sendCommand20Reply(int16_t result, const std::string& text1, const std::string& text2);
    int sendCommand30Reply(std::vector<ClientRequestAction>& actions, int announced = -1);
    int sendCommand30SingleReply(const ClientRequestAction& action);
    int sendCommand33Reply(const std::string& text3, uint16_t value1, const std::string& text4, uint16_t value2);
    int sendCommand46Reply(const Command46Reply& reply);
    int sendCommand47Reply(const Command47Reply& reply);
    int sendCommand49Reply(const std::vector<BillingCodeEntry>& rows, int64_t announced = -1);
    int sendCommand50Reply(int8_t first, const std::u16string& text, int8_t flag);
    int sendCommand56Reply(int16_t code, const std::u16string& text);
    int sendCommand61Reply(int8_t answer, const std::u16string& text);
    int sendCommand62Reply(const std::vector<PrinterLocationEntry>& entries, const std::vector<uint32_t>& ids,
                           int announcedEntries = -1, int announcedIds = -1);
    int sendServerKey(const std::string& key);
    int sendByteReply(int8_t value);
    int sendByteReplyV1(int8_t value);
    int sendShortReply(int16_t value);
    int sendWideTextAndByteReply(const std::u16string& text, int8_t value);

    // Installation conversation, server side (request version as received).
    int sendCommand8Reply(int answer);
    void sendPrinterInstallInfo(const PrinterInstallInfo& info);
    // Sends the description, the driver file (when `driverFile` is given)
    // and the raw block; closes the connection unless `keepOpen`.
    void sendPrinterDriver(const PrinterDriverDescription& description, const std::string& driverFile,
                           const std::vector<uint8_t>& rawBlock, bool keepOpen = false);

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
    // The driver-package upload (command 7).
    std::u16string driverPackageFile;
    std::u16string driverPackageText1;
    std::u16string driverPackageText2;
    std::u16string driverPackageText3;
    std::u16string driverPackageText4;
    uint32_t driverPackageValue1 = 0;
    uint16_t driverPackageValue2 = 0;
    uint16_t driverPackageValue3 = 0;
    std::list<std::u16string> driverFileFirsts;
    std::list<std::u16string> driverFileSeconds;
    // The last printer search (command 17) and the rows of command 16.
    std::vector<SearchPrinterRecord> searchResults;
    int16_t searchResultCount = 0;
    std::vector<Command16Row> command16Rows;
    int16_t command16Count = 0;
    // The hand-over target.
    std::string handOverText1;
    std::string handOverText2;
    uint16_t handOverValue1 = 0;
    uint16_t handOverValue2 = 0;
    std::string handOverName;
    std::string handOverReplyText;
    // The server key of command 58: a hex SHA-256 fingerprint to insist on
    // (empty: any key), a verifier that may refuse a key, and a sink told the
    // fingerprint of the key fetched and of the key used to encrypt.
    std::string pinnedServerKeyFingerprint;
    std::function<bool(const std::string& key, const std::string& fingerprint)> serverKeyVerifier;
    TransLogCallback serverKeyLog;

private:
    std::string lastFailure_;
    // Keeps the text of a caught exception and returns the failure result 2.
    int failed(const std::exception& e);
    MessagePtr takeMessage1();
    // Reads message 1 of the request being served with `read` when the
    // request's version lies in [minVersion, maxVersion]: 0 when read; 2 when
    // there is no message, the version is refused or a read throws. With
    // `dropAfter` the session is dropped when there is no message and after
    // a good read.
    int parseMessage1(uint16_t minVersion, uint16_t maxVersion, const std::function<void(CQVLMessage&)>& read,
                      bool dropAfter = false);
    // Answers on the session with message 1 as `write` fills it (about `hint`
    // bytes): 0 when answered; 2 without a session or when `write` throws.
    int answerMessage1(size_t hint, const std::function<void(CQVLMessage&)>& write);
    // The server address and port a server command names for what follows.
    void readServerRedirect(CQVLMessage& m);
    MessagePtr acknowledgeAndReceive(uint32_t a, uint32_t b);
    void dropSession();
    int answerOnSession(MessagePtr message);
    std::unique_ptr<CTrans> newTransport(bool bind) const;
    // A new transport with the header and `payload` (may be null), connected
    // and the batch sent; null when no connection was made.
    std::unique_ptr<CTrans> startRequest(uint16_t command, uint16_t version, MessagePtr payload,
                                         bool* sent = nullptr);
    // Sends a one-way request: 0 sent, `noConnection` when no connection was
    // made, 2 when the batch could not be sent.
    int oneWay(uint16_t command, uint16_t version, MessagePtr payload, int noConnection = 2);
    int createSessionVersion(uint16_t version, const std::u16string& userName, const std::u16string& domain,
                             const std::u16string& localeName, const std::u16string& localeSetting,
                             const std::string& localeNameNarrow, uint32_t sessionId, uint32_t logonIdLow,
                             uint32_t logonIdHigh, const std::string& lastBootTime, uint8_t kerberosCheck,
                             uint32_t displayWidth, uint32_t displayHeight, const std::string& clientVersion,
                             const std::string& clientUniqueId, const std::string* extraText, std::string& token);
    bool acceptServerKey(const std::string& key, const char* operation);
    MessagePtr takeRequestMessage(bool closeWhenMissing);
    int sendCounterList(CTrans& t, const std::vector<CounterEntry>* list, int16_t count, bool withName);
    int sendCounterReport(uint16_t command, uint16_t version, const std::string& text, int8_t kind,
                          const std::vector<const std::vector<CounterEntry>*>& lists, bool withName);
    int runPrintRequest(const PrintRequestRecord& fields, uint16_t version, std::string& replyText,
                        uint16_t& resultCode, const TransLogCallback& log,
                        const std::function<bool()>& beforeSending);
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
// Field writers and readers shared by both sides, tests and fuzzing.
void writePrintJobData(CQVLMessage& message, const PrintJobData& data);
void readPrintJobData(CQVLMessage& message, PrintJobData& data);
void writeSyncJobRecord(CQVLMessage& message, const SyncJobRecord& record);
void readSyncJobRecord(CQVLMessage& message, SyncJobRecord& record, uint16_t version);
void writeInventoryPrinter(CQVLMessage& message, const InventoryPrinterEntry& entry);
void readInventoryPrinter(CQVLMessage& message, InventoryPrinterEntry& entry);
void writeSearchRow(CQVLMessage& message, const SearchPrinterRecord& row);
void readSearchRow(CQVLMessage& message, SearchPrinterRecord& row);
void writeBillingCodeEntry(CQVLMessage& message, const BillingCodeEntry& entry);
void readBillingCodeEntry(CQVLMessage& message, BillingCodeEntry& entry);
void readPrinterInstallInfo(CQVLMessage& message, PrinterInstallInfo& info);
void readPrinterDriverDescription(CQVLMessage& message, PrinterDriverDescription& description);
// The description as a server writes it for a request of `version`.
void writePrinterDriverDescription(CQVLMessage& message, const PrinterDriverDescription& description,
                                   uint16_t version);

// Receives the next batch on `t` and takes its message of `index`.
MessagePtr receiveMessage(CTrans& t, uint8_t index = 1);
// A new empty message of `index` with a size hint.
MessagePtr newMessage(size_t sizeHint, uint8_t index = 1);

// A request whose only payload is one narrow text; the reply record is read
// from message 1. `result` 0, or 2 no connection, no reply or an exception.
void sendStringRequest(const std::string& server, uint16_t port, int timeoutSeconds, uint16_t command,
                       uint16_t version, const std::string& payload, Command46Reply& reply, int& result);

// Hex SHA-256 of a key's bytes (lower case).
std::string serverKeyFingerprint(const std::string& key);
void writePrintCommenceEx(CQVLMessage& message, const CQVLCommClass::PrintCommenceExArguments& arguments);

}  // namespace trans
