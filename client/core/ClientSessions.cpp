/*
 * Keeps a session token for each configured server, with one worker thread per server. The table
 * owns the settings, protocol object, retry policy and clock, and its sessions share the last
 * three by reference. A request sets a session's state and wakes its thread, which contacts the
 * server without holding the lock, stores the token and runs the table's callback. Failed attempts
 * are spaced by the policy, and a new request cuts a wait short. The free functions at the end
 * find tokens only after a table has been registered.
 */
#include "client/core/ClientSessions.h"

#include <boost/lexical_cast.hpp>
#include <iostream>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/text/StringUtils.h"
#include "platform/text/Text.h"
#include "trans/src/CQVLCommClass.h"

namespace quorvel::tray {

using namespace quorvel::text;

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return pieces;
        start = at + 1;
    }
}

}  // namespace

// ---- protocol ------------------------------------------------------------------

bool ClientSessionComm::createSession(const std::string& address, uint16_t port, std::string& token) {
    trans::CQVLCommClass comm(address, port);
    const ClientSessionSettings& s = settings_;
    return comm.createSession(s.userName, s.logonDomain, s.localeSetting, s.localeName, s.uiLocaleName,
                              s.sessionId, s.logonIdLow, s.logonIdHigh, s.lastBootTime,
                              s.kerberosHklmCheck ? 1 : 0, s.displayWidth, s.displayHeight, s.productVersion,
                              s.clientUniqueId, token) == 0;
}

bool ClientSessionComm::checkSession(const std::string& address, uint16_t port, std::string& token) {
    int result = 2;
    {
        trans::CQVLCommClass comm(address, port);
        result = comm.sendCommand64(token);
    }
    if (result == 0) return true;
    // Result 1 leads straight to a new session, whose token replaces the caller's. Other non-zero
    // results return false and leave the retry to refresh().
    if (result == 1) return createSession(address, port, token);
    return false;
}

bool ClientSessionComm::logout(const std::string& address, uint16_t port, const std::string& token) {
    trans::CQVLCommClass comm(address, port);
    return comm.sendClientCommand(token, "LOGOUT", 0) == 0;
}

// ---- retry schedule ------------------------------------------------------------

ClientSessionRetryPolicy::ClientSessionRetryPolicy()
    : ClientSessionRetryPolicy(
          client::settings::read(client::settings::row(client::settings::id(u"SessionCreationRetries"))).utf8) {}

// Turns the per-step counts into running totals for delayForAttempt to compare with the attempt
// number. The default schedule gives 10, 20, 30 and 1000029.
ClientSessionRetryPolicy::ClientSessionRetryPolicy(const std::string& schedule) {
    parse(schedule.empty() ? std::string(kDefaultSchedule) : schedule);
    limits_[0] = counts_[0];
    for (int i = 1; i < 4; ++i) limits_[i] = limits_[i - 1] + counts_[i];
}

// Works on top of the defaults in the class, so a skipped step keeps its own. Anything but four
// steps changes nothing. "3,1;;;" splits into four, three of them empty, and gives limits 3, 13,
// 23 and 1000022.
void ClientSessionRetryPolicy::parse(const std::string& schedule) {
    const std::vector<std::string> steps = split(schedule, ';');
    if (steps.size() != 4) return;
    try {
        for (int i = 0; i < 4; ++i) {
            if (steps[i].empty()) continue;
            const std::vector<std::string> items = split(steps[i], ',');
            if (items.size() != 2) continue;
            counts_[i] = boost::lexical_cast<uint32_t>(items[0]);
            delays_[i] = boost::lexical_cast<uint32_t>(items[1]);
        }
    } catch (const boost::bad_lexical_cast&) {
        // The steps read so far stay; the rest keep their defaults.
    }
}

// Picks the first step whose limit is not yet passed. With the default schedule attempts 1 to 10
// give 5 seconds, attempt 11 gives 10, attempt 21 gives 60, attempt 31 gives 300 and attempt
// 1000030 gives -1.
int64_t ClientSessionRetryPolicy::delayForAttempt(uint32_t n) const {
    for (int i = 0; i < 4; ++i) {
        if (n <= limits_[i]) return delays_[i];
    }
    return -1;
}

void SteadySessionClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                 std::chrono::seconds delay, const std::function<bool()>& woken) {
    // The lock is released during the sleep, which lets request() in. The predicate is tested
    // again after each wake-up, so a spurious one does not shorten the delay.
    cv.wait_for(lock, delay, woken);
}

// ---- one session ---------------------------------------------------------------

ClientSession::ClientSession(ClientSessionCommInterface& comm, ClientSessionRetryPolicyInterface& policy,
                             ClientSessionClock& clock, std::u16string server, std::function<void()> callback)
    : comm_(comm), policy_(policy), clock_(clock), server_(std::move(server)), callback_(std::move(callback)) {
    if (!callback_) callback_ = [] {};
    thread_ = std::thread([this] { run(); });
}

ClientSession::~ClientSession() { stop(); }

// The function next maps the old state to the new one under the lock, so no other thread can
// change the state in between. Resetting the attempt count restarts the retry schedule.
void ClientSession::request(uint32_t (*next)(uint32_t), bool clearTokenFromRefresh) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        attempt_ = 0;
        const uint32_t before = state_;
        state_ = next(before);
        // A create that overtakes a refresh drops the old token now, so getToken returns an empty
        // string meanwhile. From Idle the old token stays until create() succeeds or fails.
        if (clearTokenFromRefresh && before == Refresh && state_ == Create) token_.clear();
        // Counts even when the state stays the same. A second create during a retry wait leaves
        // the state at Create, but the changed count still ends the wait.
        ++requests_;
    }
    cv_.notify_all();
}

void ClientSession::requestCreate() {
    request([](uint32_t s) -> uint32_t { return s == Stop ? Stop : Create; }, true);
}

void ClientSession::requestRefresh() {
    // A pending create wins, because it brings a new token and leaves nothing to check.
    request([](uint32_t s) -> uint32_t { return (s == Stop || s == Create) ? s : Refresh; }, false);
}

void ClientSession::requestLogout() {
    request([](uint32_t s) -> uint32_t { return s == Stop ? Stop : Logout; }, false);
}

void ClientSession::stop() {
    request([](uint32_t) -> uint32_t { return Stop; }, false);
    // A thread cannot join itself, so a stop from the session's own callback only sets the state,
    // and run() ends once the callback has returned.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::string ClientSession::getToken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return token_;
}

uint32_t ClientSession::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

uint32_t ClientSession::attempt() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempt_;
}

bool ClientSession::waitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return state_ == Idle || state_ == Stop; });
}

// Sleeps while the state is Idle and otherwise does the work it names. Each worker method goes
// back to Idle only if the state is still its own, so a request made meanwhile is handled on the
// next pass.
void ClientSession::run() {
    try {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (state_ == Idle) {
                idle_.notify_all();
                cv_.wait(lock);
            }
            const uint32_t state = state_;
            const std::string token = token_;
            // Released before the work, so that requests and getToken do not block while a server
            // is slow to answer.
            lock.unlock();
            switch (state) {
                case Create:
                    if (create()) callback_();
                    break;
                case Refresh:
                    if (refresh(token)) callback_();
                    break;
                case Logout:
                    logout(token);
                    break;
                case Stop:
                    idle_.notify_all();
                    return;
                default:
                    break;
            }
        }
    } catch (const std::exception& e) {
        std::cout << "Exception caught in client session action thread: " << e.what() << std::endl;
    } catch (...) {
        // Thread entry: a library's own exception type ends here too.
        std::cout << "Unknown exception caught in client session action thread. " << std::endl;
    }
    idle_.notify_all();
}

bool ClientSession::create() {
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Taken before the server is contacted, so a request that arrives during the call also
            // skips the wait below.
            seen = requests_;
        }
        const ServerEndpoint endpoint = readServerEndpoint(server_);
        std::string fresh;
        const bool ok = endpoint.usable() && comm_.createSession(endpoint.host, endpoint.port, fresh);
        std::unique_lock<std::mutex> lock(mutex_);
        if (ok) {
            token_ = fresh;
            // If a logout came in during the call, the state stays Logout, and run() then picks up
            // the fresh token and ends that session.
            if (state_ == Create) state_ = Idle;
            return true;
        }
        token_.clear();
        ++attempt_;
        const int64_t delay = policy_.delayForAttempt(attempt_);
        if (delay < 0) {
            if (state_ == Create) state_ = Idle;
            return false;
        }
        if (delay > 0 && requests_ == seen) {
            clock_.waitFor(lock, cv_, std::chrono::seconds(delay), [&] { return requests_ != seen; });
        }
        if (state_ != Create) return false;
    }
}

// The same loop as create(), except that a failure keeps the stored token. The parameter is a
// private copy that checkSession may replace, and only success writes it back to token_.
bool ClientSession::refresh(std::string token) {
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen = requests_;
        }
        const ServerEndpoint endpoint = readServerEndpoint(server_);
        const bool ok = endpoint.usable() && comm_.checkSession(endpoint.host, endpoint.port, token);
        std::unique_lock<std::mutex> lock(mutex_);
        if (ok) {
            token_ = token;
            if (state_ == Refresh) state_ = Idle;
            return true;
        }
        ++attempt_;
        const int64_t delay = policy_.delayForAttempt(attempt_);
        if (delay < 0) {
            if (state_ == Refresh) state_ = Idle;
            return false;
        }
        if (delay > 0 && requests_ == seen) {
            clock_.waitFor(lock, cv_, std::chrono::seconds(delay), [&] { return requests_ != seen; });
        }
        if (state_ != Refresh) return false;
    }
}

// The local token is dropped whether or not the server could be told. Without a token there is no
// call at all.
void ClientSession::logout(const std::string& token) {
    if (!token.empty()) {
        const ServerEndpoint endpoint = readServerEndpoint(server_);
        if (endpoint.usable()) comm_.logout(endpoint.host, endpoint.port, token);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    token_.clear();
    if (state_ == Logout) state_ = Idle;
}

// ---- the table -----------------------------------------------------------------

namespace {
std::vector<std::u16string> configuredServers() {
    std::vector<std::u16string> servers;
    client::CregistryClient::regListServers(servers);
    return servers;
}
}  // namespace

ClientSessionTable::ClientSessionTable() : settings_(collectSessionSettings()) {
    // The protocol object keeps a reference to settings_, which is declared first and therefore
    // destroyed after it.
    comm_ = std::make_unique<ClientSessionComm>(settings_);
    retryPolicy_ = std::make_unique<ClientSessionRetryPolicy>();
    clock_ = std::make_unique<SteadySessionClock>();
    createSessions(configuredServers());
}

ClientSessionTable::ClientSessionTable(ClientSessionSettings settings,
                                       std::unique_ptr<ClientSessionCommInterface> comm,
                                       std::unique_ptr<ClientSessionRetryPolicyInterface> policy,
                                       std::unique_ptr<ClientSessionClock> clock,
                                       const std::vector<std::u16string>& servers)
    : settings_(std::move(settings)), comm_(std::move(comm)), retryPolicy_(std::move(policy)),
      clock_(std::move(clock)) {
    if (!comm_) comm_ = std::make_unique<ClientSessionComm>(settings_);
    if (!retryPolicy_) retryPolicy_ = std::make_unique<ClientSessionRetryPolicy>();
    if (!clock_) clock_ = std::make_unique<SteadySessionClock>();
    createSessions(servers);
}

// Destroying a session joins its thread, which must happen while the objects and the callback
// mutex it uses still exist.
ClientSessionTable::~ClientSessionTable() { sessions_.clear(); }

void ClientSessionTable::createSessions(const std::vector<std::u16string>& servers) {
    for (const std::u16string& server : servers) {
        sessions_.push_back(std::make_unique<ClientSession>(*comm_, *retryPolicy_, *clock_, server,
                                                            [this] { notifySessionChanged(); }));
    }
}

void ClientSessionTable::createAll() {
    if (settings_.clientUniqueId.empty()) return;
    for (auto& s : sessions_) s->requestCreate();
}

void ClientSessionTable::refreshAll() {
    if (settings_.clientUniqueId.empty()) return;
    for (auto& s : sessions_) s->requestRefresh();
}

void ClientSessionTable::logoutAll() {
    if (settings_.clientUniqueId.empty()) return;
    for (auto& s : sessions_) s->requestLogout();
}

// Does not look at clientUniqueId, because the threads run even when it is empty. Sessions are
// joined one after another.
void ClientSessionTable::stopAll() {
    for (auto& s : sessions_) s->stop();
}

// Takes no table lock: sessions_ changes only in construction and destruction, and each session
// guards its own token.
std::string ClientSessionTable::getSessionToken(const std::u16string& server) const {
    for (const auto& s : sessions_) {
        if (s->server() == server) return s->getToken();
    }
    return {};
}

void ClientSessionTable::setSessionChangedCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    sessionCallback_ = std::move(callback);
}

// Runs on the session threads. The callback is copied and called outside the lock, so it may
// itself set another callback without deadlock.
void ClientSessionTable::notifySessionChanged() {
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        callback = sessionCallback_;
    }
    if (callback) callback();
}

// ---- program-wide --------------------------------------------------------------

namespace {
std::mutex programMutex;
ClientSessionTable* programTable = nullptr;
std::u16string programDefaultServer;
}  // namespace

void setProgramSessionTable(ClientSessionTable* table, std::u16string defaultServer) {
    std::lock_guard<std::mutex> lock(programMutex);
    programTable = table;
    programDefaultServer = std::move(defaultServer);
}

// Holds the lock for the whole lookup, so setProgramSessionTable waits for it and the old table is
// out of use here once that returns.
std::string getSessionTokenForServer(const std::u16string& server) {
    std::lock_guard<std::mutex> lock(programMutex);
    return programTable ? programTable->getSessionToken(server) : std::string();
}

std::string getSessionToken() {
    std::u16string server;
    {
        // The scope releases the mutex before the call below, which locks it again; it is not
        // recursive.
        std::lock_guard<std::mutex> lock(programMutex);
        server = programDefaultServer;
    }
    return getSessionTokenForServer(server);
}

}  // namespace quorvel::tray
