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

class FakePrintServer {
public:
    // Handles one accepted request; the record already holds command,
    // version and peer; the handler adds the fields it read and answers.
    using Handler = std::function<void(trans::CQVLCommClass& connection, RecordedRequest& record)>;

    struct Options {
        std::string address = "127.0.0.1";
        uint16_t port = 0;  // 0: a free port
        size_t workers = 4;  // connections served at the same time
    };

    FakePrintServer();
    explicit FakePrintServer(Options options);
    ~FakePrintServer();
    FakePrintServer(const FakePrintServer&) = delete;
    FakePrintServer& operator=(const FakePrintServer&) = delete;

    // Binds and starts serving; false when the port cannot be bound.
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

    void setHandler(int command, Handler handler);

    // Every request answered so far, in the order the requests arrived.
    std::vector<RecordedRequest> requests() const;
    // Waits until at least n requests were recorded.
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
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

    // The handlers the server starts with (exposed for handlers that extend them).
    static void handlePrintRequest(FakePrintServer& self, trans::CQVLCommClass& c, RecordedRequest& r);
    static void handleSpoolDone(FakePrintServer& self, trans::CQVLCommClass& c, RecordedRequest& r);
    static void handlePrintStatus(trans::CQVLCommClass& c, RecordedRequest& r);
    static void handlePrintResult(trans::CQVLCommClass& c, RecordedRequest& r);
    // Sends `message` (index 1) as the answer and ends the connection.
    static void answer(trans::CQVLCommClass& c, trans::MessagePtr message);

private:
    void workerLoop();
    void serve(std::unique_ptr<trans::CQVLCommClass> connection);
    void record(RecordedRequest r);
    PrintAnswer nextPrintAnswer();
    SpoolDoneAnswer nextSpoolDoneAnswer();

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
    uint64_t nextSequence_ = 0;
    std::function<void(const std::string&)> sink_;
    PrintAnswer printAnswer_;
    std::deque<PrintAnswer> printQueue_;
    SpoolDoneAnswer spoolDoneAnswer_;
    std::deque<SpoolDoneAnswer> spoolDoneQueue_;
};

// JSON text of a UTF-8 string, quoted and escaped.
std::string jsonQuote(const std::string& text);

}  // namespace quorvel::testing
