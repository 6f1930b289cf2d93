// spoolerd: the print spooler daemon, in the foreground until SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/Wire.h"
#include "platform/spooler/daemon/Spooler.h"
#include "platform/text/Text.h"

using namespace platform::spooler;
using namespace platform::spooler::daemon;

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

const char* kUsage =
    "usage: spoolerd [--root DIR]\n"
    "\n"
    "The print spooler: printers, drivers, ports, port monitors and jobs, served to\n"
    "the spooler API over <root>/run/spooler.sock. Runs in the foreground until\n"
    "SIGTERM or SIGINT (or `spoolctl stop`); jobs spooled so far are kept.\n"
    "\n"
    "  --root DIR   the system root (default: QUORVEL_ROOT, then /var/lib/quorvel)\n"
    "  --help       this text\n"
    "\n"
    "Settings (HKLM \"SYSTEM\\CurrentControlSet\\Control\\Print\", DWORD, read at start):\n"
    "  MonitorCallTimeout  ms a port monitor call may take before its host is ended (600000)\n"
    "  JobRetryDelay       ms before a job whose port failed is tried again (10000)\n";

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
    // A user's first contact makes its places below the root (its registry
    // hive's and its pipes' folders), which only root may make.
    platform::paths::makeUserPlaces(cred.uid);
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

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "--monitor-host")
        return runMonitorHost(platform::text::toUtf16(args[1]), args[2]);
    std::string error;
    if (!platform::paths::takeRootOption(args, &error)) {
        std::fprintf(stderr, "spoolerd: %s\n", error.c_str());
        return 2;
    }
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "spoolerd: unknown argument \"%s\"\n%s", a.c_str(), kUsage);
        return 2;
    }

    // SIGTERM and SIGINT are taken by a thread of their own.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // The printers, ports and drivers live in the machine's registry store:
    // one that exists but cannot be read is refused, never taken for empty.
    {
        namespace reg = platform::registry;
        reg::Key machine;
        const uint32_t rc = reg::openKey(reg::HKEY_LOCAL_MACHINE, u"", reg::KEY_READ, machine);
        if (rc != ERROR_SUCCESS) {
            std::fprintf(stderr, "spoolerd: cannot start: %s (%s)\n", reg::lastErrorText().c_str(),
                         platform::win::describeError(rc).c_str());
            return 1;
        }
    }
    if (!platform::paths::ensureDir(platform::paths::runDir())) {
        std::fprintf(stderr, "spoolerd: cannot start: cannot make the folder %s: %s\n",
                     platform::paths::runDir().c_str(), std::strerror(errno));
        return 1;
    }
    const std::string sockPath = (platform::paths::runDir() / "spooler.sock").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sockPath.size() >= sizeof(addr.sun_path)) {
        std::fprintf(stderr, "spoolerd: socket path too long: %s\n", sockPath.c_str());
        return 1;
    }
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    if (platform::spooler::spoolerRunning()) {
        std::fprintf(stderr, "spoolerd: a spooler already serves %s\n", sockPath.c_str());
        return 1;
    }
    ::unlink(sockPath.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 64) != 0) {
        std::fprintf(stderr, "spoolerd: cannot listen on %s: %s\n", sockPath.c_str(), std::strerror(errno));
        return 1;
    }
    // Anyone may connect; every request is checked against its caller.
    ::chmod(sockPath.c_str(), 0666);

    Spooler spooler;
    if (const uint32_t rc = spooler.start(); rc != ERROR_SUCCESS) {
        std::fprintf(stderr, "spoolerd: start failed (%s)\n", platform::win::describeError(rc).c_str());
        return 1;
    }
    std::thread([&spooler, stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        spooler.requestStop();
    }).detach();

    while (!spooler.stopRequested()) {
        pollfd p{listener, POLLIN, 0};
        const int pr = ::poll(&p, 1, 200);
        if (pr <= 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (gConnections >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        ++gConnections;
        std::thread(serveConnection, std::ref(spooler), fd).detach();
    }
    ::close(listener);
    ::unlink(sockPath.c_str());
    spooler.stop();
    std::fflush(nullptr);
    // Connection threads may still sit in their reads; end without unwinding them.
    ::_exit(0);
}
