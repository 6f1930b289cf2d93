#pragma once
// A print server for tests: listens on loopback, answers the workstation's
// requests with scripted results, records every request it receives, and
// sends the server's commands to a workstation's listener.
//
// In-process use:
//   quorvel::testing::FakePrintServer server;      // 127.0.0.1, port 0
//   server.start();                                 // server.port() is bound
//   server.queuePrintAnswer({0, "job-1"});
//   ... the code under test talks to 127.0.0.1:server.port() ...
//   server.waitForRequests(1, std::chrono::seconds(10));
//   auto requests = server.requests();              // RecordedRequest list
//
// Commands are handled by a table of handlers keyed by command number;
// setHandler adds or replaces one.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "foundation/src/config/CredundancyListEntry.h"
#include "trans/src/CQVLCommClass.h"
#include "trans/src/CQVLListener.h"
#include "trans/src/Records.h"
#include "trans/src/TypedMessages.h"

namespace quorvel::testing {

// One field value of a recorded request: a number, a UTF-8 text or a flag.
using FieldValue = std::variant<int64_t, std::string, bool>;

struct RecordedRequest {
    uint64_t sequence = 0;  // arrival order of the request header
    uint16_t command = 0;
    uint16_t version = 0;
    std::string peer;
    std::vector<std::pair<std::string, FieldValue>> fields;

    void add(const std::string& name, FieldValue value) { fields.emplace_back(name, std::move(value)); }
    const FieldValue* find(const std::string& name) const;
    // The text of a field ("" when absent or not a text).
    std::string text(const std::string& name) const;
    // The number of a field (0 when absent; flags give 0 or 1).
    int64_t number(const std::string& name) const;
    // {"command":1,"version":11,"peer":"127.0.0.1","fields":{...}}
    std::string toJson() const;
};

// Answer to a print request (command 1).
struct PrintAnswer {
    uint16_t resultCode = 0;
    // Empty: a fresh job UUID.
    std::string replyText;
    // Close the connection without answering.
    bool noAnswer = false;
};

// Answer to a spool-done notice (command 2): the code and the printer
// settings of the queue.
struct SpoolDoneAnswer {
    uint16_t resultCode = 0;
    std::string printerAddress;
    uint32_t printerPort = 0;
    std::string lprQueue;
    std::u16string snmpCommunity;
    uint32_t snmpIndex = 0;
    uint32_t networkPrintProtocol = 0;
    uint32_t secureMethod = 0;
    std::u16string uri;
    bool noAnswer = false;
};

// A fault the server plays instead of answering a command.
enum class ReplyFault {
    none,
    close,       // close the connection without an answer
    wrongIndex,  // answer with a batch holding only a message of index 2
    emptyReply,  // answer with a message of index 1 without payload
};

// The installation conversation after command 8.
struct InstallationScript {
    uint8_t answer = 1;  // 0: the server declines and closes
    trans::PrinterInstallInfo info;
    trans::PrinterDriverDescription driver;
    // Path of the driver file sent; empty: none. Default: a small INF file
    // in the server's file folder.
    std::string driverFile;
    std::vector<uint8_t> rawBlock;
    // Read the workstation's installation status after the driver.
    bool readStatus = true;
};

// Scripted answers to the workstation's requests. Change them with
// FakePrintServer::configure; every answer has a usable default.
struct FakeServerScript {
    std::map<int, ReplyFault> faults;  // by command
    // List replies (16, 17, 30, 49, 62) announce every row but send only
    // this many (by command).
    std::map<int, size_t> rowLimit;

    // Session: 27, 64, 30, 57, 42.
    std::string sessionToken = "session-token-1";
    uint8_t sessionValid = 1;
    std::vector<trans::ClientRequestAction> actions;
    uint8_t logoutAnswer = 1;
    std::string command42First = "first";
    std::string command42Second = "second";

    // Credentials: 56, 61 (58 sends the server's public key).
    uint16_t authenticationCode = 0;
    std::u16string authenticationText = u"authenticated";
    uint8_t pinAnswer = 1;
    std::u16string pinText = u"PIN accepted";

    // Billing: 46, 47, 49, 50.
    trans::Command46Reply billingTexts;
    trans::Command47Reply billingCheck;
    std::vector<trans::BillingCodeEntry> billingCodes;
    // A browse (49, mode 0) for a node id found here answers its children;
    // every other request answers billingCodes.
    std::map<uint32_t, std::vector<trans::BillingCodeEntry>> billingTree;
    uint8_t billingState = 1;
    std::u16string billingStateText = u"billing";
    uint8_t billingFlag = 1;

    // Search: 17, 62 (entries by parent location), 16, 33.
    std::vector<trans::SearchPrinterRecord> printers;
    std::map<uint32_t, std::vector<trans::PrinterLocationEntry>> locations;
    std::vector<uint32_t> locationIds;
    std::vector<trans::Command16Row> command16Rows;
    std::string command33Text3 = "text3";
    uint16_t command33Value1 = 1;
    std::string command33Text4 = "text4";
    uint16_t command33Value2 = 2;

    // Job existence (59): the answer byte by job id, else the default.
    std::map<std::string, uint8_t> jobExists;
    uint8_t jobExistsDefault = 1;

    // Installation (8), hook (13), migration (20).
    InstallationScript installation;
    uint16_t hookResult = 0;
    std::string hookText = "hooked";
    uint16_t migrationResult = 0;
    std::string migrationText1 = "migrated";
    std::string migrationText2 = "";

    // Test document (6): the bytes sent back.
    std::string testDocument = "test document";
};

class FakePrintServer {
public:
    // Handles one accepted request; the record already holds command,
    // version and peer; the handler adds the fields it read and answers.
    using Handler = std::function<void(trans::CQVLCommClass& connection, RecordedRequest& record)>;

    struct Options {
        std::string address = "127.0.0.1";
        uint16_t port = 0;  // 0: a free port
        size_t workers = 4;  // connections served at the same time
        std::string fileFolder;  // empty: a temporary folder
    };

    FakePrintServer();
    explicit FakePrintServer(Options options);
    ~FakePrintServer();
    FakePrintServer(const FakePrintServer&) = delete;
    FakePrintServer& operator=(const FakePrintServer&) = delete;

    // Binds and starts serving; false when the port cannot be bound. A
    // server started again after stop() binds the port it had.
    bool start();
    // Stops accepting, ends open connections and joins every thread.
    void stop();
    uint16_t port() const { return port_; }
    const std::string& address() const { return options_.address; }

    // Scripted answers: queued answers are used first, in order; then the default.
    void setPrintAnswer(const PrintAnswer& answer);
    void queuePrintAnswer(const PrintAnswer& answer);
    void setSpoolDoneAnswer(const SpoolDoneAnswer& answer);
    void queueSpoolDoneAnswer(const SpoolDoneAnswer& answer);
    // The printer of a queue (by its UUID, any case), as the server keeps it:
    // the spool-done answer for a job of that queue names it unless the
    // answer itself names a printer address. A queue this server installs is
    // kept with the printer of its installation data. A queue it knows no
    // printer of gets an answer without one (the workstation keeps its own).
    void setQueuePrinter(const std::string& queue, const SpoolDoneAnswer& printer);

    void setHandler(int command, Handler handler);

    // Changes the scripted answers (under the server's lock).
    void configure(const std::function<void(FakeServerScript&)>& change);
    FakeServerScript script() const;
    // Folder that received files (driver packages, test documents) go to:
    // Options::fileFolder, or a temporary folder removed with the server.
    const std::string& fileFolder() const { return fileFolder_; }
    // The server's RSA key pair (2048 bits, DER), made once per process.
    static const std::string& publicKey();
    static const std::string& privateKey();

    // Every request answered so far, in the order the requests arrived.
    std::vector<RecordedRequest> requests() const;
    // Waits until at least n requests were recorded.
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
    // Waits until at least n requests of `command` were recorded; counts
    // them without copying any (a benchmark waits so for hundreds).
    bool waitForCommand(uint16_t command, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    void clearRequests();
    // Called with the JSON line of every request as it is recorded.
    void setRecordSink(std::function<void(const std::string& jsonLine)> sink);

    // Server commands to a workstation's listener.
    // PRINT_COMMENCE: command 3 for protocols 1 and 2, command 65 otherwise
    // (command 0); or the given command 3 or 65.
    int commence(const std::string& host, uint16_t port,
                 const trans::CQVLCommClass::PrintCommenceExArguments& arguments, int16_t& code,
                 uint32_t& systemError, int command = 0);
    // DELETE_JOB (command 12).
    int deleteJob(const std::string& host, uint16_t port, const std::string& jobUuid,
                  const client::CredundancyListEntry& entry, int8_t& answer);
    // The other server commands; results as the protocol library's senders.
    // Queue install (action 0) or removal (1), command 18.
    void queueChange(const std::string& host, uint16_t port, const std::string& queue, int16_t action);
    void command19(const std::string& host, uint16_t port, const std::u16string& text1, const std::u16string& text2,
                   uint32_t number);
    int handOver(const std::string& host, uint16_t port, const std::string& text1, const std::string& text2,
                 uint16_t number1, uint16_t number2, int8_t flag);
    int clientMessageRequest(const std::string& host, uint16_t port, int32_t value);
    // Command 34: the header, the two values of the answer, then the data.
    int exchangeNewAddress(const std::string& host, uint16_t port, const std::string& text, int32_t number1,
                           int16_t number2, const std::string& newHost, uint16_t newPort, uint32_t& a, uint32_t& b);
    int newServerAddress(const std::string& host, uint16_t port, const std::string& text,
                         const std::string& newHost, uint16_t newPort);
    // Command 39 with its pairs.
    int deviceCheck(const std::string& host, uint16_t port, const std::string& text0, int32_t number1,
                    int32_t number2, const std::string& text1, const std::string& text2, int16_t number3,
                    const std::string& newHost, uint16_t newPort,
                    const std::vector<std::pair<std::string, uint16_t>>& pairs, int8_t flag, uint32_t& a,
                    uint32_t& b);
    // Command 43 asking for the call-back (command 44) on this server's port.
    int callBack(const std::string& host, uint16_t port, const std::string& text);
    int ticketTimeEstimate(const std::string& host, uint16_t port, const std::string& job, int16_t number1,
                           uint32_t number2, uint32_t& systemError);
    int jobData(const std::string& host, uint16_t port, const std::string& text1, int16_t number1,
                const std::u16string& wide1, const std::u16string& wide2, const std::u16string& wide3,
                const std::string& replyHost, uint16_t replyPort, const std::vector<uint8_t>& data);
    int followPrintEntry(const std::string& host, uint16_t port, const client::CredundancyListEntry& entry);

    // The handlers the server starts with (exposed for handlers that extend them).
    static void handlePrintRequest(FakePrintServer& self, trans::CQVLCommClass& c, RecordedRequest& r);
    static void handleSpoolDone(FakePrintServer& self, trans::CQVLCommClass& c, RecordedRequest& r);
    static void handlePrintStatus(trans::CQVLCommClass& c, RecordedRequest& r);
    static void handlePrintResult(trans::CQVLCommClass& c, RecordedRequest& r);
    // Sends `message` (index 1) as the answer and ends the connection.
    static void answer(trans::CQVLCommClass& c, trans::MessagePtr message);

private:
    void installWorkstationHandlers();
    bool playFault(trans::CQVLCommClass& c, RecordedRequest& r);
    void workerLoop();
    void serve(std::unique_ptr<trans::CQVLCommClass> connection);
    void record(RecordedRequest r);
    PrintAnswer nextPrintAnswer();
    // The next scripted answer, for a spool done of `job`: with the printer
    // of the job's queue where the answer names no printer address.
    SpoolDoneAnswer nextSpoolDoneAnswer(const std::string& job);
    void rememberJobQueue(const std::string& job, const std::string& queue);

    Options options_;
    uint16_t port_ = 0;
    std::unique_ptr<trans::CQVLListener> listener_;
    std::vector<std::thread> workers_;  // each accepts and serves connections
    bool running_ = false;

    std::mutex leadMutex_;  // who waits in accept
    std::condition_variable leadCv_;
    bool stopRequested_ = false;
    bool accepting_ = false;
    bool leaderBusy_ = false;
    std::chrono::steady_clock::time_point leaderBusySince_;
    uint64_t leaderTicket_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;  // a request was recorded
    std::vector<int> openSockets_;  // duplicates of the sockets being served
    bool stopping_ = false;
    std::map<int, Handler> handlers_;
    std::vector<RecordedRequest> requests_;  // by arrival
    size_t handling_ = 0;                    // requests read but not yet recorded
    uint64_t nextSequence_ = 0;
    std::function<void(const std::string&)> sink_;
    PrintAnswer printAnswer_;
    std::deque<PrintAnswer> printQueue_;
    SpoolDoneAnswer spoolDoneAnswer_;
    std::deque<SpoolDoneAnswer> spoolDoneQueue_;
    std::map<std::string, SpoolDoneAnswer> queuePrinters_;  // by queue UUID, lower case
    std::map<std::string, std::string> jobQueues_;            // the queue of each job announced
    std::deque<std::string> jobOrder_;                        // jobQueues_'s keys, oldest first
    FakeServerScript script_;
    std::string fileFolder_;
    bool ownFolder_ = false;
};

// JSON text of a UTF-8 string, quoted and escaped.
std::string jsonQuote(const std::string& text);

}  // namespace quorvel::testing
