#pragma once
// The user's sessions with the print servers: one session and one thread
// per configured server, created at start, refreshed after address changes
// and resume, ended at log-out, retried on the "SessionCreationRetries"
// schedule while a server cannot be reached.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/core/SessionSettings.h"

namespace quorvel::tray {

enum ClientSessionState : uint32_t { Idle = 0, Create = 1, Refresh = 2, Logout = 3, Stop = 4 };

class ClientSessionCommInterface {
public:
    virtual ~ClientSessionCommInterface() = default;
    virtual bool createSession(const std::string& address, uint16_t port, std::string& token) = 0;
    // The server knows the token: true. It does not: a new session, whose
    // token replaces `token`. No answer: false.
    virtual bool checkSession(const std::string& address, uint16_t port, std::string& token) = 0;
    virtual bool logout(const std::string& address, uint16_t port, const std::string& token) = 0;
};

// The protocol's commands 27, 64 and 31 with the table's settings.
class ClientSessionComm : public ClientSessionCommInterface {
public:
    explicit ClientSessionComm(const ClientSessionSettings& settings) : settings_(settings) {}
    bool createSession(const std::string& address, uint16_t port, std::string& token) override;
    bool checkSession(const std::string& address, uint16_t port, std::string& token) override;
    bool logout(const std::string& address, uint16_t port, const std::string& token) override;

private:
    const ClientSessionSettings& settings_;
};

class ClientSessionRetryPolicyInterface {
public:
    virtual ~ClientSessionRetryPolicyInterface() = default;
    // Seconds to wait after failed attempt n (from 1); -1: give up.
    virtual int64_t delayForAttempt(uint32_t attempt) const = 0;
};

// Four steps "count,delay" separated by ";".
class ClientSessionRetryPolicy : public ClientSessionRetryPolicyInterface {
public:
    static constexpr const char* kDefaultSchedule = "10,5;10,10;10,60;999999,300";
    // Reads HKLM "SessionCreationRetries".
    ClientSessionRetryPolicy();
    explicit ClientSessionRetryPolicy(const std::string& schedule);
    int64_t delayForAttempt(uint32_t attempt) const override;

    uint32_t count(int step) const { return counts_[step]; }
    uint32_t delay(int step) const { return delays_[step]; }

private:
    void parse(const std::string& schedule);
    uint32_t counts_[4] = {10, 10, 10, 999999};
    uint32_t delays_[4] = {5, 10, 60, 300};
    uint32_t limits_[4] = {};
};

// How a session waits between attempts. The steady clock waits on the
// condition variable; tests use one that only records.
class ClientSessionClock {
public:
    virtual ~ClientSessionClock() = default;
    // Waits (lock held on entry and return) until `delay` has passed or
    // `woken` holds.
    virtual void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         std::chrono::seconds delay, const std::function<bool()>& woken) = 0;
};
class SteadySessionClock : public ClientSessionClock {
public:
    void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::seconds delay,
                 const std::function<bool()>& woken) override;
};

// One server's session and its thread.
class ClientSession {
public:
    ClientSession(ClientSessionCommInterface& comm, ClientSessionRetryPolicyInterface& policy,
                  ClientSessionClock& clock, std::u16string server, std::function<void()> callback);
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    void requestCreate();
    void requestRefresh();
    void requestLogout();
    // Stop and join the thread.
    void stop();

    std::string getToken() const;
    const std::u16string& server() const { return server_; }
    uint32_t state() const;
    uint32_t attempt() const;
    // Waits until the session is Idle or Stop (tests); false on time-out.
    bool waitIdle(std::chrono::milliseconds timeout) const;

private:
    void run();
    bool create();
    bool refresh(std::string token);
    void logout(const std::string& token);
    void request(uint32_t (*next)(uint32_t), bool clearTokenFromRefresh);

    ClientSessionCommInterface& comm_;
    ClientSessionRetryPolicyInterface& policy_;
    ClientSessionClock& clock_;
    const std::u16string server_;
    std::function<void()> callback_;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    mutable std::condition_variable idle_;
    std::string token_;
    uint32_t attempt_ = 0;
    uint32_t state_ = Idle;
    uint64_t requests_ = 0;
    std::thread thread_;
};

class ClientSessionTable {
public:
    // Collects the settings (ClientSessionSettingsException without a
    // product version) and makes one session per server of HKLM
    // "SOFTWARE\Quorvel\Servers".
    ClientSessionTable();
    ClientSessionTable(ClientSessionSettings settings, std::unique_ptr<ClientSessionCommInterface> comm,
                       std::unique_ptr<ClientSessionRetryPolicyInterface> policy,
                       std::unique_ptr<ClientSessionClock> clock, const std::vector<std::u16string>& servers);
    ~ClientSessionTable();
    ClientSessionTable(const ClientSessionTable&) = delete;
    ClientSessionTable& operator=(const ClientSessionTable&) = delete;

    // Nothing happens with an empty clientUniqueId.
    void createAll();
    void refreshAll();
    void logoutAll();
    void stopAll();

    std::string getSessionToken(const std::u16string& server) const;
    // Called on the session's thread after a successful create or refresh.
    void setSessionChangedCallback(std::function<void()> callback);
    void notifySessionChanged();

    const ClientSessionSettings& settings() const { return settings_; }
    const std::vector<std::unique_ptr<ClientSession>>& sessions() const { return sessions_; }

private:
    void createSessions(const std::vector<std::u16string>& servers);

    ClientSessionSettings settings_;
    std::mutex callbackMutex_;
    std::function<void()> sessionCallback_;
    std::unique_ptr<ClientSessionCommInterface> comm_;
    std::unique_ptr<ClientSessionRetryPolicyInterface> retryPolicy_;
    std::unique_ptr<ClientSessionClock> clock_;
    std::vector<std::unique_ptr<ClientSession>> sessions_;
};

// The program's one table and default server (set at start-up).
void setProgramSessionTable(ClientSessionTable* table, std::u16string defaultServer);
// The token of the default server's session; empty without session.
std::string getSessionToken();
std::string getSessionTokenForServer(const std::u16string& server);

}  // namespace quorvel::tray
