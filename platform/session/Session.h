#pragma once
// Sessions: the session number a process belongs to, who is logged on in a
// session, where a remote session's client sits, and address changes.
//
// The session number of a process, first that applies:
//  1. QUORVEL_SESSION_ID in its environment (decimal), set for programs
//     started on behalf of a session;
//  2. its logind session: XDG_SESSION_ID, else the audit session id
//     (/proc/<pid>/sessionid, which logind names its sessions after). A
//     number is taken as it is; "c<n>" (sessions without an audit id) becomes
//     0x8000 + n; any other name 0x10000 + a 15-bit hash of it;
//  3. the configured HKLM "SOFTWARE\Quorvel\Platform" DWORD "SessionId";
//  4. 0 for root (services) and 1 for every other user (the console).
// Of another user's process (sessionIdOfCaller) only what it cannot forge
// counts: its environment picks one of the sessions logind gives its user,
// never another; then the kernel's audit session when logind gives it to
// that user, then the user's session (sessionOfUser), then the audit session
// or 3 and 4 where logind gives that number to no other user, else 0.
//
// logind's session records are read from /run/systemd/sessions (or
// QUORVEL_LOGIND_SESSIONS_DIR).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/sync/Event.h"

namespace platform::session {

// The session number of the calling process.
uint32_t currentSessionId();
// The session number of another process; nullopt when it cannot be read
// (the process has gone, or its environment is not readable to the caller:
// then only its audit session counts).
std::optional<uint32_t> sessionIdOfProcess(pid_t pid);
// The session number of a process of user `uid` (its credentials as the
// kernel gives them): for root the rules of the header, for another user only
// a session of that user's (see above); nullopt when the process has gone.
std::optional<uint32_t> sessionIdOfCaller(pid_t pid, uint32_t uid);
// The session number of a logind session name ("3", "c2").
uint32_t sessionIdFromName(std::string_view logindName);

struct SessionInfo {
    uint32_t id = 0;          // the session number
    std::string name;         // logind's name
    uint32_t uid = 0;
    std::string user;
    bool active = false;
    bool remote = false;
    std::string remoteHost;   // REMOTE_HOST of a remote session
    std::string type;         // tty, x11, wayland ...
    std::string seat;         // SEAT ("seat0"), empty off any seat
    std::string state;        // STATE: online, active, closing
};

// The logind sessions of the machine (empty without logind).
std::vector<SessionInfo> enumerateSessions();
std::optional<SessionInfo> findSession(uint32_t sessionId);

// The session a job of this user belongs to when no process of the user
// says (a job handed over by a print scheduler): the user's active session
// on a seat, else the user's only session; nullopt when the user has none
// or several without one active on a seat (closing sessions do not count).
std::optional<uint32_t> sessionOfUser(uint32_t uid);

// The user logged on in a session: its logind record; for the caller's own
// session the logged-on user of the process (platform::security).
std::optional<uint32_t> sessionUser(uint32_t sessionId);

// The address of a remote session's client: the session's REMOTE_HOST, and
// for the caller's own session SSH_CLIENT's address; empty for a local
// session.
std::string remoteClientAddress(uint32_t sessionId);

// NotifyAddrChange: a blocking wait for a change of the machine's IPv4
// addresses (netlink RTMGRP_IPV4_IFADDR).
class AddressChangeWatcher {
public:
    AddressChangeWatcher();
    ~AddressChangeWatcher();
    AddressChangeWatcher(const AddressChangeWatcher&) = delete;
    AddressChangeWatcher& operator=(const AddressChangeWatcher&) = delete;

    // ERROR_SUCCESS, or why the watcher could not be set up (then every
    // wait returns it).
    uint32_t error() const { return error_; }
    // ERROR_SUCCESS after an address was added or removed (changes that came
    // since the last wait count too), WAIT_TIMEOUT, or ERROR_OPERATION_ABORTED
    // once cancel() was called. A negative timeout waits without limit.
    [[nodiscard]] uint32_t wait(std::chrono::milliseconds timeout);
    // Ends the current and every later wait; safe from any thread.
    void cancel();

private:
    int netlink_ = -1;
    platform::sync::Event cancel_;
    uint32_t error_ = 0;
};

}  // namespace platform::session
