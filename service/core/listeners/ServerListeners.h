#pragma once
// The three TCP listeners of the service (ClientPort, RAWListenPort,
// HandoffPort), their per-connection workers and the dispatch of the print
// server's commands.
//
// Every accepted connection gets a worker thread (kind 3 in the thread
// list) that carries out one command and closes the connection. ClientPort
// takes connections only from the address of a configured server (the
// DefaultServer's and every server under "SOFTWARE\Quorvel\Servers"),
// checked when the connection is accepted; HandoffPort takes only command 24
// (from any peer); RAWListenPort throws away whatever arrives.
//
// A connection that waits for its peer gives its place up: each wait (the
// request's header as a whole, each piece of a body, an answer that cannot
// go out) lasts at most ListenerReceiveTimeout seconds, and each byte that
// comes extends it by its share at MinListenerDataRate, so a slow peer that
// keeps sending is served to the end. A listener serves
// MaxListenerConnections connections at once; when it is full, a new
// connection takes the place of the one with the least progress (bytes per
// second since accepted) among those that wait for their peer and fall
// behind MinListenerDataRate, which is cut off. One that keeps up is never
// given up: while every one does, the new one is taken over the limit, up
// to twice it, and closed at once beyond. HandoffPort serves at most MaxHandoffConnectionsPerAddress
// connections from one address; more from it are closed at once. Refusals
// and replacements are written to the event log once per burst.
// ClientPort must be bound for the service to start; RAWListenPort and
// HandoffPort are tried again every half second until they are bound, with
// an event-log entry when binding fails (again only when the reason changes)
// and one when it succeeds after failing.
//
// The worker looks each command up in the service's server command table
// (filled by the service assembly from its one literal table, see
// service/core/program/ServiceAssembly.cpp); a command without an entry is
// closed unanswered.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/src/config/CredundancyListEntry.h"
#include "service/core/base/CQVLService.h"

namespace trans {
class CQVLCommClass;
class CQVLListener;
}  // namespace trans

namespace client {

// The handler of one server command; runs on the connection's worker
// thread. The connection is closed when it returns.
using ServerCommandHandler = std::function<void(CQVLService&, trans::CQVLCommClass&)>;

// One row of a literal command table: the command, its name and the
// function that carries it out.
struct ServerCommand {
    int command;
    const char* name;
    void (*handler)(CQVLService&, trans::CQVLCommClass&);
};

// The server command table of a service's parts: the tables of rows entered
// (kept, not copied: they are literal tables), the latest first, and over
// them the handlers entered one by one (an empty one: no handler).
struct ServerCommandTable {
    std::vector<std::span<const ServerCommand>> rows;
    std::map<int, ServerCommandHandler> entered;
};
// Adds or replaces (an empty handler removes) the table entry of a command.
// Set by the service assembly (or a test) before the listeners start.
void setServerCommandHandler(ServiceParts& parts, int command, ServerCommandHandler handler);
// Enters every row of `table`, which must outlive the parts.
void setServerCommands(ServiceParts& parts, std::span<const ServerCommand> table);
ServerCommandHandler serverCommandHandler(const ServiceParts& parts, int command);

// Where a connection came in.
enum class ListenPort { Client, Raw, Handoff };

// Carries out the command of one accepted connection (the worker's body):
// reads the request header, checks the sender, dispatches. Never throws.
void handleServerConnection(CQVLService& service, trans::CQVLCommClass& connection, ListenPort port);

// True when `peerAddress` (dotted IPv4 text) is the resolved address of the
// DefaultServer's address setting or of a server of the server list.
bool isConfiguredServerAddress(CQVLService& service, const std::string& peerAddress);
// Those resolved addresses (settings that do not resolve are left out).
std::vector<std::string> configuredServerAddresses(CQVLService& service);

// The commands that this module carries out itself.
void handleDeleteJob(CQVLService& service, trans::CQVLCommClass& connection);             // 12
void handleQueueChange(CQVLService& service, trans::CQVLCommClass& connection);           // 18
void handleClientMessageRequest(CQVLService& service, trans::CQVLCommClass& connection);  // 26
void handleTicketTimeEstimate(CQVLService& service, trans::CQVLCommClass& connection);    // 45
void handleFollowPrintEntry(CQVLService& service, trans::CQVLCommClass& connection);      // 60

// The listeners' calls into the modules below them that tests stand in for;
// each member is the real function unless a test sets another. (Command
// 18's queue removal is the job paths' seam removePrinterQueue.)
struct ListenerSeams {
    ListenerSeams();
    // Tray message 0 with a server UUID to a session (the tray pipe).
    std::function<void(uint32_t session, const std::u16string& serverUuid)> sendMessageRequest;
    // sendTrayFollowPrintEntry: tray message 9 with a follow-print entry.
    std::function<void(const CredundancyListEntry& entry)> sendFollowPrintEntry;
    // Called when ClientPort cannot be bound, after the console text and the
    // event entry: serviceControlHandler(SERVICE_CONTROL_STOP).
    std::function<void()> stopService;
};
// The seams in a service's parts (entered when first asked for) and those of
// the service the listeners run in.
ListenerSeams& listenerSeams(ServiceParts& parts);
const ListenerSeams& listenerSeams(const CQVLService& service);

// One listening port and its accept loop.
// One open connection as the choice of the one to cut sees it.
struct OpenConnectionProgress {
    bool waiting = false;  // waits for its peer now
    uint64_t bytes = 0;    // received since it was accepted
    double seconds = 0;    // since it was accepted
};
struct ConnectionToCut {
    size_t index = 0;  // in the list given
    double rate = 0;   // its bytes per second since it was accepted
};
// The connection a new one takes the place of when a listener is full:
// among those that wait for their peer and fall behind `minimumRate` bytes
// per second (their first `graceSeconds` free, whatever came in them), the
// one with the least bytes per second since it was accepted, the first of
// equals; none when every one keeps up.
std::optional<ConnectionToCut> connectionToCut(std::span<const OpenConnectionProgress> open, double minimumRate,
                                               double graceSeconds = 1.0);

// Whether a listener takes a new connection from `peer`, given those open
// (`cutOff` ones were given up and are still ending): more than
// `perAddress` from one address (when set) are refused; at `total` open,
// the new one takes the place of one that falls behind (connectionToCut),
// else it is taken over the limit while all keep up, up to twice it.
struct OpenConnection {
    std::string_view peer;
    bool cutOff = false;
    OpenConnectionProgress progress;
};
struct AdmissionLimits {
    std::optional<uint32_t> perAddress;
    uint32_t total = 0;
    double minimumRate = 0;  // bytes per second
};
struct Admission {
    enum Kind { Taken, RefusedFromAddress, RefusedTwiceTheLimit, TakenOverTheLimit, TakenInPlace } kind = Taken;
    size_t cut = 0;   // TakenInPlace: the one given up, in the list given
    double rate = 0;  // its bytes per second since it was accepted
};
Admission admission(std::string_view peer, std::span<const OpenConnection> open, const AdmissionLimits& limits);

class ServerListener {
public:
    // `port` 0 takes a free port (tests).
    ServerListener(CQVLService& service, ListenPort kind, uint16_t port);
    ~ServerListener();
    ServerListener(const ServerListener&) = delete;
    ServerListener& operator=(const ServerListener&) = delete;

    // Binds now; false when the port cannot be bound.
    bool listenNow();
    uint16_t boundPort() const;
    // Accepts connections until `shouldStop` is true after a wait or stop()
    // was called, starting a worker thread for each.
    void run(const std::function<bool()>& shouldStop);
    // Ends a waiting accept; run returns.
    void stop();
    // How many times run has tried to bind RAWListenPort or HandoffPort.
    uint32_t bindAttempts() const { return bindAttempts_; }

private:
    // A burst of refusals is logged once: the first refusal after a quiet
    // spell opens a burst.
    struct RefusalLog {
        static constexpr std::chrono::seconds kQuietBetweenBursts{10};
        bool any = false;
        std::chrono::steady_clock::time_point last;
        bool firstOfBurst();
    };
    static constexpr std::chrono::seconds kServersFresh{60};
    static constexpr std::chrono::seconds kServersRecheck{5};

    // Whether a connection just accepted is served (on the accepting
    // thread); one that is gets its entry in the table (`id`).
    bool admit(trans::CQVLCommClass& connection, uint64_t& id);
    // "ClientPort 4711" and so on, for the event log.
    std::string portName() const;
    bool isServerAddress(const std::string& peer);
    void startWorker(std::unique_ptr<trans::CQVLCommClass> connection, uint64_t id);
    // ClientPort cannot be bound: says so (the port and why on the line
    // after the fixed text), fails the start and stops the service.
    void bindFailed();
    // RAWListenPort and HandoffPort: binds, trying again every 500 ms until
    // it is bound (true) or the listener stops (false).
    bool bindRetrying(const std::function<bool()>& shouldStop);

    CQVLService& service_;
    ListenPort kind_;
    std::unique_ptr<trans::CQVLListener> listener_;
    uint16_t port_;
    std::atomic<bool> stopped_{false};
    std::mutex stopMutex_;
    std::condition_variable stopCv_;  // ends a wait between two binds
    std::atomic<uint32_t> bindAttempts_{0};
    // Connections being served; shared with the workers, which may outlive the listener.
    struct OpenConnections;
    std::shared_ptr<OpenConnections> open_;
    std::vector<std::string> servers_;  // resolved addresses of the configured servers
    std::chrono::steady_clock::time_point serversRead_;
    RefusalLog foreignPeers_;
    RefusalLog overLimit_;
    RefusalLog overAdmitted_;
    RefusalLog replaced_;
    RefusalLog perAddress_;
};

// The run's three listener threads (bodies for the thread list).
void threadClientListenSocket(CQVLService& service, ServiceThreadContext& context);
void threadClientListenSocketRAW(CQVLService& service, ServiceThreadContext& context);
void threadClientListenSocketHandoffOnly(CQVLService& service, ServiceThreadContext& context);

}  // namespace client
