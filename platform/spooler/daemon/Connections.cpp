// spoolerd's connections: every client on a thread of its own (kept for the
// next client when it ends), which takes its hello (who the caller is) and
// then hands each request to the spooler.
#include "platform/spooler/daemon/Connections.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/Wire.h"
#include "platform/sync/KeptThreads.h"

namespace platform::spooler::daemon {

namespace {

constexpr int kMaxConnections = 512;
// One user (other than root) holds at most this many connections.
constexpr int kMaxConnectionsPerUser = 64;
std::atomic<int> gConnections{0};
std::mutex gUsersMu;
std::map<uint32_t, int> gUserConnections;

bool admitUser(uint32_t uid) {
    std::lock_guard lock(gUsersMu);
    if (uid != 0 && gUserConnections[uid] >= kMaxConnectionsPerUser) return false;
    ++gUserConnections[uid];
    return true;
}

void releaseUser(uint32_t uid) {
    std::lock_guard lock(gUsersMu);
    if (--gUserConnections[uid] <= 0) gUserConnections.erase(uid);
}

// A thread serves the next client only when it speaks for spoolerd again.
platform::sync::KeptThreads& connectionThreads() {
    static auto* kept = new platform::sync::KeptThreads([] {  // never destroyed: waiting threads use it
        return !security::isImpersonating() && registry::currentUserUid() == ::geteuid() && !currentCaller() &&
               !currentJobOwner();
    });
    return *kept;
}

void serveConnection(Spooler& spooler, int fd) {
    Connection c;
    c.fd = fd;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !admitUser(cred.uid)) {
        ::close(fd);
        --gConnections;
        return;
    }
    // A user's first contact makes its places below the root (the folders
    // of its registry hive, its pipes and its logs), which only root may make.
    if (!platform::paths::makeUserPlaces(cred.uid))
        std::fprintf(stderr, "spoolerd: the places of user %u could not be made: %s\n", cred.uid, std::strerror(errno));
    // A client has a while to say who it is; then it may wait as it likes.
    timeval helloTimeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &helloTimeout, sizeof(helloTimeout));
    c.caller.uid = cred.uid;
    c.caller.gid = cred.gid;
    c.caller.pid = cred.pid;

    std::vector<uint8_t> body;
    bool hello = false;
    for (;;) {
        std::vector<int> fds;
        if (!wire::recvMessage(fd, body, &fds)) break;
        wire::Writer reply;
        try {
            wire::Reader r(body);
            if (!hello) {
                if (wire::Op(r.u32()) != wire::Op::Hello || r.u32() != wire::kProtocolVersion) break;
                bool claimed = false;
                if (r.boolean()) {
                    CallerIdentity claim;
                    claim.uid = r.u32();
                    claim.sessionId = r.u32();
                    claim.logonIdLow = r.u32();
                    claim.logonIdHigh = r.u32();
                    // Only root speaks for others.
                    if (cred.uid == 0) {
                        claimed = true;
                        c.caller.uid = claim.uid;
                        c.caller.gid = primaryGidOf(claim.uid);
                        c.caller.sessionId = claim.sessionId;
                        c.caller.logonLow = claim.logonIdLow;
                        c.caller.logonHigh = claim.logonIdHigh;
                    }
                }
                // The session of the process, unless root spoke for another.
                if (!claimed)
                    sessionOfProcess(cred.pid, cred.uid, c.caller.sessionId, c.caller.logonLow, c.caller.logonHigh);
                hello = true;
                timeval none{0, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
                reply.u32(ERROR_SUCCESS);
            } else {
                spooler.handle(c, r, reply, fds);
            }
        } catch (const wire::Error&) {
            reply = wire::Writer();
            reply.u32(ERROR_INVALID_PARAMETER);
        }
        for (int x : fds) ::close(x);
        if (!wire::sendMessage(fd, reply.bytes())) break;
    }
    spooler.disconnect(c);
    ::close(fd);
    releaseUser(cred.uid);
    --gConnections;
}

}  // namespace

void serveConnections(Spooler& spooler, int listener) {
    while (!spooler.stopRequested()) {
        // A client or the stop, whichever comes first.
        pollfd p[2] = {{listener, POLLIN, 0}, {spooler.stopFd(), POLLIN, 0}};
        const int pr = ::poll(p, 2, -1);
        if (pr <= 0 || !(p[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (gConnections >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        ++gConnections;
        try {
            connectionThreads().run([&spooler, fd] { serveConnection(spooler, fd); });
        } catch (const std::system_error&) {
            ::close(fd);
            --gConnections;
        }
    }
}

}  // namespace platform::spooler::daemon
