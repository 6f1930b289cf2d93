/*
 * Accepts connections on the client, RAW and handoff ports and carries out the commands that
 * arrive on them. Each listener thread binds its port, then loops: accept a connection, decide
 * whether it gets a place among the open ones, and give it to a worker thread. The worker reads
 * one command number, checks that the port and the sender allow it, and calls the handler found in
 * the command table. Listener and workers share the list of open connections, guarded by its own
 * mutex; a worker frees its place there when it ends.
 */
#include "service/core/listeners/ServerListeners.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/src/config/CredundancyList.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/logging/Logging.h"
#include "foundation/src/network/IPAddress.h"
#include "platform/service/Service.h"
#include "platform/text/Text.h"
#include "service/core/base/ServiceControl.h"
#include "service/core/install/QueueInstall.h"
#include "service/core/jobs/Announcing.h"
#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobIntake.h"
#include "service/core/jobs/JobList.h"
#include "service/core/jobs/JobSupervision.h"
#include "service/core/listeners/PrintCommence.h"
#include "service/core/pipe/PipeModule.h"
#include "service/core/pipe/TrayNotify.h"
#include "trans/src/CQVLCommClass.h"
#include "trans/src/CQVLListener.h"
#include "trans/src/CQVLMessage.h"
#include "trans/src/CTrans.h"

namespace client {

namespace {


constexpr int kCommandHandOverTicket = 24;
// DELETE_JOB's answer when the job had been sent whole before the delete
// came: removed, but printed (1: removed before it printed, 0: nothing).
constexpr int kDeletedAfterPrinting = 2;

// The address of a server setting as text; throws when it cannot be resolved.
std::string resolveServerAddress(std::string_view address) {
    return quorvel::network::resolveHostAddress(address).toString();
}

// Stores the entry under the wide form of its narrowText12, stamped with the job clock. The tray
// is told even when the service has no redundancy list to store it in.
void addToFollowPrintList(CQVLService& service, CredundancyListEntry entry) {
    const int64_t now = int64_t(jobClockNow());
    if (auto list = service.getRedundancyList())
        list->add(platform::text::toUtf16(entry.narrowText12, platform::text::substitute), entry, now, false);
    listenerSeams(service).sendFollowPrintEntry(entry);
}

}  // namespace

// The defaults reach the real tray and the real service control handler. They are plain function
// members, so whoever holds the writable seams can put others in their place.
ListenerSeams::ListenerSeams()
    : sendMessageRequest([](uint32_t to, const std::u16string& server) {
          sendTrayMessage(to, TRAY_CLIENT_MESSAGE_REQUEST, server);
      }),
      sendFollowPrintEntry([](const CredundancyListEntry& entry) { sendTrayFollowPrintEntry(entry); }),
      stopService([] { serviceControlHandler(platform::service::SERVICE_CONTROL_STOP); }) {}

ListenerSeams& listenerSeams(ServiceParts& parts) { return enterPart(parts.listeners); }

const ListenerSeams& listenerSeams(const CQVLService& service) { return partOrEmpty(service.parts().listeners); }

// Enters a single handler, which wins over the rows of the tables and replaces one entered earlier
// for the same command. An empty handler also wins: the lookup returns it, and the command is then
// ignored.
void setServerCommandHandler(ServiceParts& parts, int command, ServerCommandHandler handler) {
    enterPart(parts.serverCommands).entered[command] = std::move(handler);
}

// The newest table wins: it goes in front of the older ones, and single handlers for the commands
// it names are dropped. If tables A and then B both name command 24, B's handler runs; a later
// setServerCommandHandler for 24 overrides both. The rows are kept as a span, not copied, so the
// table has to outlive these parts.
void setServerCommands(ServiceParts& parts, std::span<const ServerCommand> table) {
    ServerCommandTable& commands = enterPart(parts.serverCommands);
    for (const ServerCommand& row : table) commands.entered.erase(row.command);
    commands.rows.insert(commands.rows.begin(), table);
}

ServerCommandHandler serverCommandHandler(const ServiceParts& parts, int command) {
    const ServerCommandTable& commands = partOrEmpty(parts.serverCommands);
    if (const auto it = commands.entered.find(command); it != commands.entered.end()) return it->second;
    for (const std::span<const ServerCommand> table : commands.rows)
        for (const ServerCommand& row : table)
            if (row.command == command) return row.handler;
    // An empty function means an unknown command; the caller has to test it before the call.
    return {};
}

// Resolves the main server's setting first, then the hosts of the server list, in order.
// Duplicates stay in. A name that does not resolve is left out without a word, so one bad setting
// does not hide the other servers. Names are resolved anew on each call, which can take time.
std::vector<std::string> configuredServerAddresses(CQVLService& service) {
    std::vector<std::string> settings;
    settings.push_back(service.getServerIp());
    for (const std::u16string& server : service.getServerList()) settings.push_back(readServerEndpoint(server).host);
    std::vector<std::string> addresses;
    for (const std::string& setting : settings) {
        if (setting.empty()) continue;
        try {
            addresses.push_back(resolveServerAddress(setting));
        } catch (const std::exception&) {
        }
    }
    return addresses;
}

// Compares address texts, so the peer must be written the way resolveServerAddress writes it. An
// empty peer or the text "error" stands for no address and matches nothing.
bool isConfiguredServerAddress(CQVLService& service, const std::string& peerAddress) {
    if (peerAddress.empty() || peerAddress == "error") return false;
    const auto addresses = configuredServerAddresses(service);
    return std::find(addresses.begin(), addresses.end(), peerAddress) != addresses.end();
}

// ---- commands --------------------------------------------------------------------

void handleDeleteJob(CQVLService& service, trans::CQVLCommClass& connection) {
    std::string jobUuid;
    CredundancyListEntry entry;
    // A request that cannot be read gets no reply; a readable one with an empty id is answered
    // with 0.
    if (connection.getDeleteJob(jobUuid, &entry) != 0) return;
    if (jobUuid.empty()) {
        connection.sendCommand12Reply(0);
        service.writeEventLog("DELETE_JOB - getDeleteJob recieved empty jobUUID string from server", 0, 3);
        return;
    }
    // A job not known yet may be one whose announcement's answer is not
    // applied yet: the server may delete a job as soon as it answered.
    awaitAnnouncedJob(service, jobUuid);
    int answer = 0;
    bool deleting = false;
    bool printedFirst = false;
    std::string notDeleted;
    JobPtr deleted;
    bool known = false;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        known = findJobByUuid(service, jobUuid) != nullptr;
    }
    // A job its pre-spool check announced that still spools: dropped when
    // its capture comes.
    PreSpoolAnswers::ServerDelete beforeSpooled = PreSpoolAnswers::ServerDelete::none;
    std::string notKeptWhy;
    // Tried only for a job missing from the list. When this gives deleted or failed, the job list
    // below is left alone; none means the normal path decides.
    if (!known) beforeSpooled = deleteCheckedCapture(service, jobUuid, &notKeptWhy);
    if (beforeSpooled == PreSpoolAnswers::ServerDelete::deleted) answer = 1;
    if (beforeSpooled == PreSpoolAnswers::ServerDelete::failed)
        notDeleted = "the job still spools, and its delete could not be kept (" + notKeptWhy + ")";
    if (beforeSpooled == PreSpoolAnswers::ServerDelete::none) {
        std::lock_guard lock(CQVLService::jobListLock());
        if (ensureJobForUuid(service, jobUuid)) {
            const JobPtr job = findJobByUuid(service, jobUuid);
            // Read before the delete is tried, since afterwards it could no longer tell an earlier
            // delete from this one. It only selects the log text.
            deleting = job && job->deletePending != 0;
            if (deleteJobForServer(service, job, "threadClientListenSocketWorker DELETE_JOB", &printedFirst,
                                   &notDeleted)) {
                answer = printedFirst ? kDeletedAfterPrinting : 1;
                deleted = job;
            }
        }
    }
    // Leaving the lock wrote the delete's mark and removed the data: the
    // answer says the job is deleted only when that holds across a restart.
    bool notKept = false;
    if (deleted) {
        std::lock_guard lock(CQVLService::jobListLock());
        notKept = deleted->dataRemoval == CPrintJob::DataRemoval::undone;
    }
    if (notKept) answer = 0;
    connection.sendCommand12Reply(answer);
    if (beforeSpooled == PreSpoolAnswers::ServerDelete::deleted)
        service.writeEventLog("DELETE_JOB - the job was deleted by the print server before it finished spooling; it "
                              "is neither held nor printed (" + jobUuid + ")",
                              0, 2);
    if (printedFirst && !notKept)
        service.writeEventLog("DELETE_JOB - the job had gone to the printer whole before the delete came; it is "
                              "removed, and reported as printed (" + jobUuid + ")",
                              0, 2);
    if (answer == 0) {
        // What was asked, as it came (no control characters, cut short).
        std::string asked = jobUuid.substr(0, 100);
        // The cast matters where char is signed: bytes from 0x80 up would be negative there, hence
        // below 0x20, and every non-ASCII character would turn into question marks. With it, a tab
        // (0x09) is replaced and 0xC3 stays.
        for (char& c : asked)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        uint8_t binary[16];
        // From the most specific reason to the least: the last text is right only because the
        // branches above have ruled out every other cause known here.
        if (notKept)
            service.writeEventLog("DELETE_JOB - the job's data could not be removed, nor the delete kept in the job "
                                  "store; the job stays held, answered as not deleted (" + asked + ")",
                                  0, 3);
        else if (!notDeleted.empty())
            service.writeEventLog("DELETE_JOB - " + notDeleted + "; the job stays held, answered as not deleted (" +
                                      asked + ")",
                                  0, 3);
        else if (!trans::parseUuidText(jobUuid, binary))
            service.writeEventLog("DELETE_JOB - the job id from the server is not a UUID (" + asked + ")", 0, 3);
        else if (deleting)
            service.writeEventLog("DELETE_JOB - the job is being deleted already (" + asked + ")", 0, 2);
        else
            service.writeEventLog("DELETE_JOB - Print job does not exist on client (" + asked + ")", 0, 2);
    }
    // Independent of the answer: a follow-print entry sent along is kept even when the delete was
    // refused.
    if (!entry.printerId.empty()) addToFollowPrintList(service, entry);
    service.followPrintOffline().store(0);
}

// Installs or updates a queue for action 0 and removes it for action 1; other values do nothing.
// The queue lock is held for the whole operation, so commands arriving on different worker threads
// change the queues one after another.
void handleQueueChange(CQVLService& service, trans::CQVLCommClass& connection) {
    std::string queue;
    int action = -1;
    if (connection.parseCommand18(queue, action) != 0) return;
    const std::u16string queueUuid = platform::text::toUtf16(queue, platform::text::substitute);
    if (action == 0) {
        std::lock_guard lock(CQVLService::queueLock());
        // A copy, because the install call takes the id as a variable while queueUuid is const.
        std::u16string queueId = queueUuid;
        std::u16string printerName;
        installSeams(service).installOrUpdatePrinter(service, queueId, printerName, false, nullptr, std::u16string());
    } else if (action == 1) {
        std::lock_guard lock(CQVLService::queueLock());
        jobSeams(service).removePrinterQueue(queueUuid);
    }
}

// Passes a message request on to the tray of the given session, naming the server that asked. The
// peer is matched against the server list only; when no entry resolves to its address, the request
// is sent once for each server in the list. An entry that cannot be resolved is logged and
// skipped.
void handleClientMessageRequest(CQVLService& service, trans::CQVLCommClass& connection) {
    const std::string peer = connection.getPeerAddress();
    uint32_t session = 0;
    if (connection.parseCommand26(session) != 0) return;
    const std::vector<std::u16string> servers = service.getServerList();
    // Points into the local copy of the list above, which therefore has to live until the send.
    const std::u16string* asking = nullptr;
    for (const std::u16string& server : servers) {
        const std::string address = readServerEndpoint(server).host;
        try {
            if (resolveServerAddress(address) == peer) {
                asking = &server;
                break;
            }
        } catch (const std::exception& e) {
            service.writeEventLog(
                "QUORVEL_CLIENT_MESSAGEREQUEST - unable to resolve serverip: " + address + " error was: " + e.what(), 0,
                3);
        }
    }
    const auto& send = listenerSeams(service).sendMessageRequest;
    if (asking) {
        send(session, *asking);
        return;
    }
    for (const std::u16string& server : servers) send(session, server);
}

// Applies the server's time estimate to the job's reply timer: 0 stops the timer, while 90
// restarts it with 90 seconds. An unreadable message changes nothing. With an empty job id no
// timer is touched, but followPrintOffline is still set to 0.
void handleTicketTimeEstimate(CQVLService& service, trans::CQVLCommClass& connection) {
    std::string jobUuid;
    uint16_t unused = 0;
    uint32_t seconds = 0;
    auto log = [&service](const std::string& text, int code, int level) {
        service.writeEventLog(text, uint32_t(code), uint32_t(level));
    };
    if (connection.getTicketTimeEstimate(jobUuid, unused, seconds, log) != 0) {
        service.writeEventLog("getTicketTimeEstimate failed", 0, 2);
        return;
    }
    if (!jobUuid.empty()) {
        std::lock_guard lock(CQVLService::jobListLock());
        if (ensureJobForUuid(service, jobUuid)) {
            if (const JobPtr job = findJobByUuid(service, jobUuid)) {
                if (seconds == 0)
                    job->stopReplyTimer();
                else
                    job->restartReplyTimer(seconds);
            }
        }
    }
    service.followPrintOffline().store(0);
}

// The entry takes the same way as one that comes along with a DELETE_JOB.
void handleFollowPrintEntry(CQVLService& service, trans::CQVLCommClass& connection) {
    CredundancyListEntry entry;
    if (connection.parseCommand60(&entry) != 0) return;
    addToFollowPrintList(service, entry);
}

// ---- the worker ---------------------------------------------------------------------

void handleServerConnection(CQVLService& service, trans::CQVLCommClass& connection, ListenPort port) {
    try {
        if (port == ListenPort::Raw) {
            connection.discardInput();
            return;
        }
        const int command = connection.getRequestCommand();
        if (command < 0) return;
        if (port == ListenPort::Handoff && command != kCommandHandOverTicket) return;
        if (port == ListenPort::Client && command != kCommandHandOverTicket) {
            const std::string peer = connection.getPeerAddress();
            if (!isConfiguredServerAddress(service, peer)) {
                service.writeEventLog("Server command " + std::to_string(command) + " from " + peer +
                                          " refused: not the address of a configured server",
                                      0, 2);
                return;
            }
        }
        if (ServerCommandHandler handler = serverCommandHandler(service.parts(), command)) handler(service, connection);
    } catch (const std::exception& e) {
        service.writeEventLog(std::string("Exception in threadClientListenSocketWorker: ") + e.what(), 0, 3);
    } catch (...) {
        // The worker's thread entry: a module's own exception type ends here too.
        service.writeEventLog("Unknown exception in threadClientListenSocketWorker", 0, 3);
    }
}

// ---- listeners ----------------------------------------------------------------------

namespace {

const char* listenerName(ListenPort kind) {
    switch (kind) {
        case ListenPort::Client: return "Quorvel Client";
        case ListenPort::Raw: return "Quorvel Client - RAW listen port";
        case ListenPort::Handoff: return "Quorvel Client - Handoff port";
    }
    return "";
}

}  // namespace

// The connections that hold a place on one port. It is shared by the listener and its workers and
// lives until the last of them lets go, so a worker can still remove its entry after the listener
// is destroyed. The mutex guards both the entries and lastId. Ids are not reused, so removing one
// that is already gone does nothing.
struct ServerListener::OpenConnections {
    struct Entry {
        uint64_t id = 0;
        std::string peer;
        std::shared_ptr<trans::ConnectionWatch> watch;
        bool cutOff = false;  // given up for a newer one; still ending
    };
    std::mutex mutex;
    std::list<Entry> entries;
    uint64_t lastId = 0;

    void remove(uint64_t id) {
        std::lock_guard lock(mutex);
        entries.remove_if([id](const Entry& e) { return e.id == id; });
    }
};

ServerListener::ServerListener(CQVLService& service, ListenPort kind, uint16_t port)
    : service_(service),
      kind_(kind),
      listener_(std::make_unique<trans::CQVLListener>("0.0.0.0", port, listenerName(kind))),
      port_(port),
      open_(std::make_shared<OpenConnections>()) {}

ServerListener::~ServerListener() { stop(); }

bool ServerListener::listenNow() { return listener_->listenNow(); }

uint16_t ServerListener::boundPort() const { return listener_->boundPort(); }

// May be called more than once and from another thread. The flag is set under the mutex so that
// bindRetrying cannot test it, miss the notification and then sleep its full interval. Stopping
// the listener afterwards ends an accept that is still waiting.
void ServerListener::stop() {
    {
        std::lock_guard lock(stopMutex_);
        stopped_ = true;
    }
    stopCv_.notify_all();
    listener_->stop();
}

// Tells whether this event should be logged. Every call moves the time on, so a steady stream
// stays one burst however long it lasts, and only a gap longer than kQuietBetweenBursts starts a
// new one.
bool ServerListener::RefusalLog::firstOfBurst() {
    const auto now = std::chrono::steady_clock::now();
    const bool first = !any || now - last > kQuietBetweenBursts;
    any = true;
    last = now;
    return first;
}

std::string ServerListener::portName() const {
    const char* setting = kind_ == ListenPort::Client ? "ClientPort" : kind_ == ListenPort::Raw ? "RAWListenPort"
                                                                                              : "HandoffPort";
    return std::string(setting) + " " + std::to_string(boundPort());
}

// Picks the slowest of the waiting connections that fall behind the minimum rate, or none. With a
// rate of 100 and a grace of 10 seconds, a connection open for 30 seconds needs 100 * (30 - 10) =
// 2000 bytes; with 1500 it may be cut, at a rate of 50. Within the grace time the bound is zero or
// less, so even a connection without a byte stays. A minimum rate of 0 cuts nothing.
std::optional<ConnectionToCut> connectionToCut(std::span<const OpenConnectionProgress> open, double minimumRate,
                                               double graceSeconds) {
    std::optional<ConnectionToCut> slowest;
    for (size_t i = 0; i < open.size(); ++i) {
        const OpenConnectionProgress& c = open[i];
        if (!c.waiting) continue;
        if (double(c.bytes) >= minimumRate * (c.seconds - graceSeconds)) continue;
        // The rate covers the whole time, grace included; the lower bound keeps the division away
        // from zero. On a tie the earlier connection is chosen.
        const double rate = double(c.bytes) / std::max(c.seconds, 0.001);
        if (!slowest || rate < slowest->rate) slowest = ConnectionToCut{i, rate};
    }
    return slowest;
}

// Decides on a new connection from a snapshot alone, changing nothing. The limit per address comes
// first, so a peer at its limit cannot push out a slow connection. With a total of 10: 9 served
// means taken; 10 served with a slow one among them means taken in its place; 10 that all keep up
// means taken over the limit, until 20 are open. Connections already cut off do not count as
// served.
Admission admission(std::string_view peer, std::span<const OpenConnection> open, const AdmissionLimits& limits) {
    const auto served = [&](auto&& also) {
        return uint64_t(
            std::count_if(open.begin(), open.end(), [&](const OpenConnection& c) { return !c.cutOff && also(c); }));
    };
    if (limits.perAddress && served([&](const OpenConnection& c) { return c.peer == peer; }) >= *limits.perAddress)
        return {Admission::RefusedFromAddress};
    if (served([](const OpenConnection&) { return true; }) < limits.total) return {Admission::Taken};
    // Maps positions in the shortened progress list back to positions in open. If open[0] is cut
    // off, progress[0] belongs to open[1], and places[0] is 1.
    std::vector<size_t> places;
    std::vector<OpenConnectionProgress> progress;
    for (size_t i = 0; i < open.size(); ++i) {
        if (open[i].cutOff) continue;
        places.push_back(i);
        progress.push_back(open[i].progress);
    }
    if (const std::optional<ConnectionToCut> cut = connectionToCut(progress, limits.minimumRate))
        return {Admission::TakenInPlace, places[cut->index], cut->rate};
    // Counts all entries, including those cut off but still ending. Doubling in 64 bits keeps a
    // large limit from wrapping round. With a total of 0 and nothing open, 0 >= 0 refuses the
    // connection.
    if (open.size() >= 2 * uint64_t(limits.total)) return {Admission::RefusedTwiceTheLimit};
    return {Admission::TakenOverTheLimit};
}

// Gives the connection a place and sets id, or returns false and leaves id as it was; the caller
// then lets the connection go. The address check comes first, so a foreign peer on the client port
// neither takes a place nor displaces another connection.
bool ServerListener::admit(trans::CQVLCommClass& connection, uint64_t& id) {
    const std::string peer = connection.getPeerAddress();
    if (kind_ == ListenPort::Client && !isServerAddress(peer)) {
        if (foreignPeers_.firstOfBurst())
            service_.writeEventLog(
                "Connection from " + peer + " to " + portName() + " refused: not the address of a configured server", 0,
                2);
        return false;
    }
    trans::CTrans* transport = connection.sessionConnection.get();
    if (!transport) return false;
    // One watch shared by the transport and the list entry: through it later admissions read this
    // connection's progress and can cut it off from the listener thread.
    auto watch = std::make_shared<trans::ConnectionWatch>(transport->socket());
    transport->watch = watch;
    transport->peerWaitLimit = service_.getListenerReceiveTimeout();
    transport->minimumRate = service_.getMinListenerDataRate();

    AdmissionLimits limits;
    // The other ports leave this limit unset, and admission then skips the check.
    if (kind_ == ListenPort::Handoff) limits.perAddress = service_.getMaxHandoffConnectionsPerAddress();
    limits.total = service_.getMaxListenerConnections();
    limits.minimumRate = service_.getMinListenerDataRate();
    const std::string limit = std::to_string(limits.total);

    // Held from the snapshot to the new entry. Without it a worker could remove an entry that
    // places still points to, or the counts could change before the verdict is carried out.
    std::lock_guard lock(open_->mutex);
    auto& entries = open_->entries;
    const auto now = std::chrono::steady_clock::now();
    std::vector<OpenConnections::Entry*> places;
    std::vector<OpenConnection> open;
    for (OpenConnections::Entry& e : entries) {
        const auto p = e.watch->progress();
        places.push_back(&e);
        open.push_back(
            {e.peer, e.cutOff, {p.waiting, p.bytes, std::chrono::duration<double>(now - p.accepted).count()}});
    }
    const Admission verdict = admission(peer, open, limits);
    switch (verdict.kind) {
        case Admission::Taken:
            break;
        case Admission::RefusedFromAddress:
            if (perAddress_.firstOfBurst())
                service_.writeEventLog("Connections from " + peer + " to " + portName() +
                                           " refused: " + std::to_string(*limits.perAddress) +
                                           " are open from that address (MaxHandoffConnectionsPerAddress)",
                                       0, 2);
            return false;
        case Admission::RefusedTwiceTheLimit:
            if (overLimit_.firstOfBurst())
                service_.writeEventLog("Connections to port " + std::to_string(boundPort()) +
                                           " refused: " + std::to_string(entries.size()) +
                                           " are open at once, twice MaxListenerConnections (" + limit +
                                           "), and every one keeps up",
                                       0, 2);
            return false;
        case Admission::TakenOverTheLimit:
            if (overAdmitted_.firstOfBurst())
                service_.writeEventLog("Connection from " + peer + " to " + portName() + " taken over the limit: " +
                                           limit + " are open at once (MaxListenerConnections) and every one keeps up",
                                       0, 2);
            break;
        case Admission::TakenInPlace: {
            OpenConnections::Entry* slowest = places[verdict.cut];
            // The entry stays in the list until its own worker removes it. The flag keeps it from
            // being counted as served, or chosen again, in the meantime.
            slowest->cutOff = true;
            slowest->watch->cutOff();
            if (replaced_.firstOfBurst()) {
                char rate[32];
                std::snprintf(rate, sizeof rate, "%.1f", verdict.rate);
                service_.writeEventLog("Connection from " + peer + " to " + portName() +
                                           " took the place of the one from " + slowest->peer + ", which got " + rate +
                                           " bytes per second since it was accepted (less than MinListenerDataRate): " +
                                           limit + " are open at once (MaxListenerConnections)",
                                       0, 2);
            }
            break;
        }
    }
    id = ++open_->lastId;
    entries.push_back(OpenConnections::Entry{id, peer, std::move(watch), false});
    return true;
}

// Answers from a cached list of server addresses. Reading it again resolves every configured name
// on the listener's thread, which accepts nothing meanwhile; the recheck interval keeps a run of
// unknown peers from causing that for each connection.
bool ServerListener::isServerAddress(const std::string& peer) {
    if (peer.empty() || peer == "error") return false;
    const auto now = std::chrono::steady_clock::now();
    auto known = [&] { return std::find(servers_.begin(), servers_.end(), peer) != servers_.end(); };
    // Names are resolved again now and then, and at once (at most every few
    // seconds) for an address not among them, so that a server added to
    // the configuration is known without a restart.
    if (serversRead_ == std::chrono::steady_clock::time_point{} || now - serversRead_ > kServersFresh ||
        (!known() && now - serversRead_ > kServersRecheck)) {
        servers_ = configuredServerAddresses(service_);
        serversRead_ = now;
    }
    return known();
}

// Hands the connection to a worker thread. The lambda captures no this, only shared ownership of
// the connection and the list, so the worker may outlive the listener; the service itself has to
// outlive the worker. A shared pointer also lets the lambda be copied, which a captured unique_ptr
// would not.
void ServerListener::startWorker(std::unique_ptr<trans::CQVLCommClass> connection, uint64_t id) {
    const char* name =
        kind_ == ListenPort::Raw ? "threadClientListenSocketRAWWorker" : "threadClientListenSocketWorker";
    std::shared_ptr<trans::CQVLCommClass> shared(std::move(connection));
    CQVLService* service = &service_;
    const ListenPort kind = kind_;
    std::shared_ptr<OpenConnections> open = open_;
    try {
        service_.startServiceThread(kThreadTcpWorker, u"", name,
                                    [service, shared, kind, open, id](ServiceThreadContext&) {
                                        // Frees the place on every way out of the worker, an
                                        // exception included.
                                        struct Entry {
                                            OpenConnections& open;
                                            uint64_t id;
                                            ~Entry() { open.remove(id); }
                                        } entry{*open, id};
                                        handleServerConnection(*service, *shared, kind);
                                        shared->sessionConnection.reset();  // closed before its place is free
                                    });
    } catch (const std::system_error&) {
        // No worker exists to free the place, so it is done here; otherwise the entry would count
        // as open for as long as the listener runs.
        open->remove(id);
        // The connection closes with the last reference.
    }
}

// Ends the service when the client port cannot be bound. The reason goes to the console, the event
// log and the report on the run thread's start, and only then is the stop requested.
void ServerListener::bindFailed() {
    // The fixed text, then the port and why on the line after.
    const std::string detail = "ClientPort " + std::to_string(service_.getClientPort()) + " (0.0.0.0): " +
                               listener_->listenErrorText();
    std::cout << "Unable to bind to client listen port, terminating.\n" << detail << std::endl;
    quorvel::logging::logToEventLog(2, "CQVLService", "client::CQVLService::threadClientListenSocket", __LINE__,
                                    "Unable to bind to client listen port, terminating.\n" + detail);
    reportRunThreadReady(detail);
    listenerSeams(service_).stopService();
}

// Tries until the port is bound (true) or a stop is asked for (false); unlike the client port,
// these two ports do not end the service. A failure is logged only when its reason differs from
// the last one, so an hour of the same error gives one line. Success is logged only after a
// failure.
bool ServerListener::bindRetrying(const std::function<bool()>& shouldStop) {
    const std::string setting = kind_ == ListenPort::Raw ? "RAWListenPort" : "HandoffPort";
    const std::string function = kind_ == ListenPort::Raw ? "client::CQVLService::threadClientListenSocketRAW"
                                                           : "client::CQVLService::threadClientListenSocketHandoffOnly";
    const std::string where = setting + " " + std::to_string(port_) + " (0.0.0.0)";
    std::string failure;  // why the last try failed, as logged
    while (!stopped_ && !(shouldStop && shouldStop())) {
        ++bindAttempts_;
        if (listener_->listenNow()) {
            if (!failure.empty())
                quorvel::logging::logToEventLog(0, "CQVLService", function, __LINE__,
                                                "Listening on " + where + " now.");
            return true;
        }
        const std::string why = listener_->listenErrorText();
        if (why != failure) {
            failure = why;
            quorvel::logging::logToEventLog(2, "CQVLService", function, __LINE__,
                                            "Unable to bind to " + where + ": " + why +
                                                "; trying again every 500 ms.");
        }
        // Waiting releases the mutex, so stop() can set the flag and wake this at once. A stop
        // seen only through shouldStop is noticed after at most 500 ms, plus the next check.
        std::unique_lock lock(stopMutex_);
        stopCv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stopped_.load(); });
    }
    return false;
}

// Binds the port, then accepts connections until a stop. It runs on the calling thread and returns
// early if the client port cannot be bound.
void ServerListener::run(const std::function<bool()>& shouldStop) {
    const std::string waitName =
        kind_ == ListenPort::Client
            ? "Quorvel Client " + platform::text::toUtf8(service_.getProductVersion(), platform::text::substitute)
            : std::string();
    if (kind_ == ListenPort::Client) {
        // Bound first: the run says the service started only once it is.
        if (!listener_->listenNow() && !stopped_) return bindFailed();
        // Also reached when the bind failed because of a stop: that is not reported as an error,
        // and the loop below ends at once.
        reportRunThreadReady();
    } else if (!bindRetrying(shouldStop)) {
        return;
    }
    while (!stopped_ && !(shouldStop && shouldStop())) {
        std::unique_ptr<trans::CQVLCommClass> connection;
        if (kind_ == ListenPort::Client) {
            bool bound = true;
            connection = listener_->getRawConnection(false, waitName, &bound);
            if (!bound && !stopped_) return bindFailed();
            if (connection) {
                // Only the low byte is kept: a setting of 0x101 gives 1.
                connection->acknowledge = uint8_t(service_.getHandoverGetAck() & 0xFF);
                // A signed byte, negative for no result at all: Retries above
                // 127 give 127, never fewer tries than asked for.
                connection->retryCount = int8_t(std::min<uint32_t>(service_.getRetries(), 127));
            }
        } else {
            connection = listener_->getRawConnection(kind_ == ListenPort::Raw, waitName, nullptr);
        }
        if (!connection) continue;
        // A stop may have come during the accept; the new connection is then closed without
        // getting a worker.
        if (stopped_ || (shouldStop && shouldStop())) break;
        // Refused at once: closed when the connection goes, no thread.
        uint64_t id = 0;
        if (!admit(*connection, id)) continue;
        startWorker(std::move(connection), id);
    }
}

namespace {

// Runs a listener until the service stops: a watcher ends the waiting accept
// once the stopping flag is set (or this thread is asked to stop).
void runListener(CQVLService& service, ServiceThreadContext& context, ListenPort kind, uint16_t port) {
    // The watcher uses the listener and the context by reference, so it has to be joined before
    // either goes away. The port number is fixed here; a changed setting needs a new listener.
    ServerListener listener(service, kind, port);
    std::thread watcher([&context, &listener] {
        context.waitForStop();
        listener.stop();
    });
    listener.run([&context] { return context.shouldStop(); });
    // A listener that returned on its own (ClientPort not bound) idles until the stop.
    watcher.join();
}

}  // namespace

void threadClientListenSocket(CQVLService& service, ServiceThreadContext& context) {
    runListener(service, context, ListenPort::Client, service.getClientPort());
}

void threadClientListenSocketRAW(CQVLService& service, ServiceThreadContext& context) {
    runListener(service, context, ListenPort::Raw, service.getRAWListenPort());
}

void threadClientListenSocketHandoffOnly(CQVLService& service, ServiceThreadContext& context) {
    runListener(service, context, ListenPort::Handoff, service.getHandoffPort());
}

}  // namespace client
