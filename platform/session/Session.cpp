/*
 * Works out which numeric session a process or user belongs to, and waits for IPv4 address
 * changes. An id comes from hints tried in order: an explicit variable, the logind session name,
 * the audit session and a configured value. The current process takes these hints as they are,
 * while those of another user's process are checked against the sessions read from logind's files.
 * Nothing is cached, so each lookup reads the files again. The address watcher is independent of
 * this: it polls a netlink socket together with a cancel event and keeps setup errors for wait()
 * to return.
 */
#include "platform/session/Session.h"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PollTime.h"
#include "platform/WinError.h"
#include "platform/bytes/ByteCursor.h"
#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"

namespace platform::session {

using namespace platform::win;
namespace fs = std::filesystem;

namespace {

// The kernel shows this value for a process without an audit session. It fits in 32 bits and would
// parse as a normal id, so the callers have to exclude it.
constexpr uint32_t kNoAuditSession = 0xFFFFFFFFu;

// Accepts only a complete decimal number that fits in 32 bits: "12" passes, while "12a", "-1", "
// 5" and "4294967296" give no value.
std::optional<uint32_t> parseNumber(std::string_view s) {
    uint32_t v = 0;
    if (s.empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// An unreadable file gives an empty line, which parseNumber refuses, so that source is simply
// passed over.
std::string readFirstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// One variable of a NUL-separated environment block.
std::optional<std::string> environmentValue(const std::string& block, std::string_view name) {
    size_t pos = 0;
    while (pos < block.size()) {
        const size_t end = block.find('\0', pos);
        const std::string_view entry(block.data() + pos, (end == std::string::npos ? block.size() : end) - pos);
        // The '=' must follow the name directly, so a search for XDG_SESSION_ID does not match
        // XDG_SESSION_ID_OLD=3. The size check comes first because the entry is indexed at
        // name.size().
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
            return std::string(entry.substr(name.size() + 1));
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return std::nullopt;
}

std::optional<uint32_t> configuredSessionId() {
    registry::Key key;
    if (registry::openKey(registry::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Platform",
                          registry::KEY_READ | registry::KEY_WOW64_64KEY, key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // The length is checked along with the type because four bytes are read from the data below.
    if (key.getValue(u"SessionId", &type, data) != ERROR_SUCCESS || type != registry::REG_DWORD || data.size() != 4) {
        return std::nullopt;
    }
    return platform::bytes::ByteReader(data).u32();
}

// The rules of the header, on what is known of a process.
uint32_t resolve(const std::optional<std::string>& explicitId, const std::optional<std::string>& xdgId,
                 const std::string& auditId, uid_t uid) {
    // An explicit id that is not a number is no error; the next source decides.
    if (explicitId) {
        if (const auto v = parseNumber(*explicitId)) return *v;
    }
    if (xdgId && !xdgId->empty()) return sessionIdFromName(*xdgId);
    if (const auto audit = parseNumber(auditId); audit && *audit != kNoAuditSession) return *audit;
    if (const auto configured = configuredSessionId()) return *configured;
    return uid == 0 ? 0 : 1;
}

// The session of user `uid` among `sessions` (sessionOfUser).
std::optional<uint32_t> sessionOfUserAmong(const std::vector<SessionInfo>& sessions, uint32_t uid) {
    // An active session with a seat wins at once. Otherwise a session counts only if it is the
    // user's single one: with two remote sessions, 3 and 5, there is no answer rather than a
    // guess.
    std::optional<uint32_t> first;
    size_t own = 0;
    for (const auto& info : sessions) {
        if (info.uid != uid || info.state == "closing") continue;
        if (info.active && !info.seat.empty()) return info.id;
        if (own++ == 0) first = info.id;
    }
    if (own == 1) return first;
    return std::nullopt;
}

// The rules for another user's process: what it names counts only among its
// user's own sessions.
uint32_t resolveForUser(const std::optional<std::string>& explicitId, const std::optional<std::string>& xdgId,
                        const std::string& auditId, uid_t uid) {
    const std::vector<SessionInfo> sessions = enumerateSessions();
    std::vector<uint32_t> own, others;
    for (const auto& info : sessions) {
        // Sessions of other users are listed even while closing, but the user's own closing ones
        // go into neither list.
        if (info.uid != uid)
            others.push_back(info.id);
        else if (info.state != "closing")
            own.push_back(info.id);
    }
    const auto in = [](const std::vector<uint32_t>& ids, uint32_t id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    if (explicitId)
        if (const auto v = parseNumber(*explicitId); v && in(own, *v)) return *v;
    if (xdgId && !xdgId->empty() && in(own, sessionIdFromName(*xdgId))) return sessionIdFromName(*xdgId);
    const auto audit = parseNumber(auditId);
    const bool hasAudit = audit && *audit != kNoAuditSession;
    if (hasAudit && in(own, *audit)) return *audit;
    if (const auto users = sessionOfUserAmong(sessions, uid)) return *users;
    // An audit session that logind does not list at all is still accepted; it is refused only when
    // it belongs to somebody else.
    if (hasAudit && !in(others, *audit)) return *audit;
    const uint32_t fallback = configuredSessionId().value_or(1);
    // The fallback must not place the process in another user's session. With nothing configured
    // it is 1, and if session 1 belongs to someone else the result is 0.
    return in(others, fallback) ? 0 : fallback;
}

fs::path logindSessionsDir() {
    const char* env = std::getenv("QUORVEL_LOGIND_SESSIONS_DIR");
    return (env && *env) ? fs::path(env) : fs::path("/run/systemd/sessions");
}

std::optional<SessionInfo> readSession(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    SessionInfo info;
    info.name = file.filename().string();
    info.id = sessionIdFromName(info.name);
    bool haveUid = false;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The split is at the first '=', so a value may contain further ones.
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "UID") {
            if (const auto v = parseNumber(value)) {
                info.uid = *v;
                haveUid = true;
            }
        } else if (key == "USER") {
            info.user = value;
        } else if (key == "ACTIVE") {
            info.active = value == "1";
        } else if (key == "REMOTE") {
            info.remote = value == "1";
        } else if (key == "REMOTE_HOST") {
            info.remoteHost = value;
        } else if (key == "TYPE") {
            info.type = value;
        } else if (key == "SEAT") {
            info.seat = value;
        } else if (key == "STATE") {
            info.state = value;
        }
    }
    // A file without a valid UID is dropped, because a session with an unknown owner could be
    // matched to the wrong user.
    if (!haveUid) return std::nullopt;
    return info;
}

}  // namespace

// Numeric names stand for themselves, and "c3" becomes 0x8003. Other names, including "c" with a
// number of 0x8000 or more, are hashed into 0x10000 to 0x17FFF. The result depends on the name
// alone, so it is the same in every process.
uint32_t sessionIdFromName(std::string_view name) {
    if (const auto v = parseNumber(name)) return *v;
    if (name.size() > 1 && name[0] == 'c') {
        if (const auto v = parseNumber(name.substr(1)); v && *v < 0x8000) return 0x8000 + *v;
    }
    uint32_t h = 2166136261u;
    for (const unsigned char c : name) h = (h ^ c) * 16777619u;
    return 0x10000 + (h & 0x7FFF);
}

uint32_t currentSessionId() {
    const char* explicitId = std::getenv("QUORVEL_SESSION_ID");
    const char* xdg = std::getenv("XDG_SESSION_ID");
    return resolve(explicitId ? std::optional<std::string>(explicitId) : std::nullopt,
                   xdg ? std::optional<std::string>(xdg) : std::nullopt, readFirstLine("/proc/self/sessionid"),
                   ::geteuid());
}

// The owner of the /proc entry, normally the effective user of the process, stands in for the
// caller's uid.
std::optional<uint32_t> sessionIdOfProcess(pid_t pid) {
    struct stat st{};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
    return sessionIdOfCaller(pid, st.st_uid);
}

std::optional<uint32_t> sessionIdOfCaller(pid_t pid, uint32_t uid) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    struct stat st{};
    // Only a missing process gives no value. If it exists but its environment cannot be read, the
    // block stays empty and the remaining sources decide.
    if (::stat(proc.c_str(), &st) != 0) return std::nullopt;
    std::ifstream envFile(proc / "environ", std::ios::binary);
    std::string block((std::istreambuf_iterator<char>(envFile)), std::istreambuf_iterator<char>());
    const auto explicitId = environmentValue(block, "QUORVEL_SESSION_ID");
    const auto xdgId = environmentValue(block, "XDG_SESSION_ID");
    const std::string auditId = readFirstLine(proc / "sessionid");
    // Root's processes follow the plain rules, without the check against the listed sessions.
    if (uid == 0) return resolve(explicitId, xdgId, auditId, uid);
    return resolveForUser(explicitId, xdgId, auditId, uid);
}

std::vector<SessionInfo> enumerateSessions() {
    std::vector<SessionInfo> out;
    std::error_code ec;
    // With the error code overload a missing directory gives an empty list instead of an
    // exception, as on a machine without logind.
    for (const auto& entry : fs::directory_iterator(logindSessionsDir(), ec)) {
        if (!entry.is_regular_file(ec)) continue;
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.' || name.find('.') != std::string::npos) continue;  // temporary files
        if (auto info = readSession(entry.path())) out.push_back(std::move(*info));
    }
    return out;
}

std::optional<SessionInfo> findSession(uint32_t sessionId) {
    for (auto& info : enumerateSessions()) {
        if (info.id == sessionId) return info;
    }
    return std::nullopt;
}

std::optional<uint32_t> sessionOfUser(uint32_t uid) { return sessionOfUserAmong(enumerateSessions(), uid); }

std::optional<uint32_t> sessionUser(uint32_t sessionId) {
    if (const auto info = findSession(sessionId)) return info->uid;
    // Only the current session may lack a logind entry and still have a user; an unlisted id of
    // another session gives no value.
    if (sessionId == currentSessionId()) return security::loggedOnUid();
    return std::nullopt;
}

std::string remoteClientAddress(uint32_t sessionId) {
    if (const auto info = findSession(sessionId); info && info->remote && !info->remoteHost.empty()) {
        return info->remoteHost;
    }
    if (sessionId == currentSessionId()) {
        if (const char* ssh = std::getenv("SSH_CLIENT"); ssh && *ssh) {
            const std::string s(ssh);
            // SSH_CLIENT holds the client's address followed by ports, separated by blanks, so the
            // text before the first blank is the address.
            return s.substr(0, s.find(' '));
        }
    }
    return {};
}

// --- address changes ---

AddressChangeWatcher::AddressChangeWatcher() {
    // A constructor has no return value, so the first failure is kept in error_, and wait()
    // returns it before it touches the socket.
    if (cancel_.error() != ERROR_SUCCESS) {
        error_ = cancel_.error();
        return;
    }
    netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (netlink_ < 0) {
        error_ = fromErrno(errno);
        return;
    }
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    // Only IPv4 address messages are subscribed, so IPv6 changes do not wake a waiter. From the
    // bind on, changes queue in the socket even while nobody waits.
    addr.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(netlink_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) error_ = fromErrno(errno);
}

AddressChangeWatcher::~AddressChangeWatcher() {
    if (netlink_ >= 0) ::close(netlink_);
}

void AddressChangeWatcher::cancel() { cancel_.set(); }

uint32_t AddressChangeWatcher::wait(std::chrono::milliseconds timeout) {
    if (error_ != ERROR_SUCCESS) return error_;
    // A negative timeout is clamped here only to keep the deadline valid; the poll time then stays
    // at -1, which waits without limit.
    const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    alignas(nlmsghdr) char buf[8192];
    while (true) {
        int wait = -1;
        // The remaining time is worked out anew in each round, so interruptions and unrelated
        // messages do not extend the wait.
        if (timeout.count() >= 0) wait = platform::pollMilliseconds(deadline);
        pollfd fds[2] = {{netlink_, POLLIN, 0}, {cancel_.fd(), POLLIN, 0}};
        const int rc = ::poll(fds, 2, wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return fromErrno(errno);
        }
        // Cancellation is looked at before the socket, so it wins when both are ready.
        if (fds[1].revents) return ERROR_OPERATION_ABORTED;
        if (rc == 0) return WAIT_TIMEOUT;
        bool changed = false;
        // The queue is emptied before returning, so a burst of address messages is reported as one
        // change.
        while (true) {
            const ssize_t got = ::recv(netlink_, buf, sizeof buf, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == ENOBUFS) {
                    // ENOBUFS means that the kernel dropped messages, so a change is assumed
                    // rather than missed, and reading goes on with what is left.
                    changed = true;  // messages were lost: something changed
                    continue;
                }
                break;
            }
            int len = int(got);
            // NLMSG_OK compares the message's unsigned length with len.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) changed = true;
            }
#pragma GCC diagnostic pop
        }
        // If only other message types were read, the loop goes back to polling with the time that
        // remains.
        if (changed) return ERROR_SUCCESS;
    }
}

}  // namespace platform::session
