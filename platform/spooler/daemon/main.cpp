// spoolerd: the print spooler daemon, in the foreground until SIGTERM.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Version.h"
#include "platform/eventlog/Journal.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/daemon/Connections.h"
#include "platform/spooler/daemon/Spooler.h"
#include "platform/text/Text.h"

using namespace platform::spooler;
using namespace platform::spooler::daemon;

namespace {

// Runs the spooler as one foreground process: it settles the command line, checks the registry,
// claims the socket under the run folder, starts the Spooler and hands the listening socket to
// serveConnections. The order matters: signals are blocked before a thread starts, and a running
// spooler is looked for before its socket name is removed. A detached thread turns a stop signal
// into requestStop(), and the shutdown follows in main once serveConnections returns. With
// --monitor-host the same program becomes a monitor host instead.
const char* kUsage =
    "usage: spoolerd [--root DIR] [--cups-withdraw-all]\n"
    "\n"
    "The print spooler: printers, drivers, ports, port monitors and jobs, served to\n"
    "the spooler API over <root>/run/spooler.sock. Runs in the foreground until\n"
    "SIGTERM or SIGINT (or `spoolctl stop`); jobs spooled so far are kept.\n"
    "\n"
    "  --root DIR           the system root (default: QUORVEL_ROOT, then /var/lib/quorvel)\n"
    "  --cups-withdraw-all  delete every CUPS queue of this spooler's printers at the\n"
    "                       CUPS scheduler (CupsServer) and exit, the printers' settings\n"
    "                       left as they are: a later start offers them again (what\n"
    "                       removing the package does)\n"
    "  --help               this text\n"
    "  --version            the program's version\n"
    "\n"
    "Settings (HKLM \"SYSTEM\\CurrentControlSet\\Control\\Print\", read at start):\n"
    "  MonitorCallTimeout    DWORD   ms a port monitor call may take before its host is ended (600000)\n"
    "  JobRetryDelay         DWORD   ms before a job whose port failed is tried again (10000)\n"
    "  CupsQueues            DWORD   1: offer the printers as CUPS queues (default 1 with the root\n"
    "                                /var/lib/quorvel, else 0)\n"
    "  CupsServer            REG_SZ  the CUPS scheduler: socket path, HOST or HOST:PORT (default\n"
    "                                libcups's, /run/cups/cups.sock)\n"
    "  CupsClaimedUserNames  DWORD   1: offer them also where CUPS takes the user name a client\n"
    "                                claims (it does not make clients prove who they are for\n"
    "                                job creation); default 0\n";

// Why the spooler cannot run: at error priority in the journal.
void startFailure(const std::string& why) {
    platform::eventlog::writeStderrLine(platform::eventlog::kJournalError, "spoolerd: " + why);
}

}  // namespace

// The exit status is 2 for a bad command line and 1 when the spooler cannot start or the CUPS
// withdrawal fails. An ordered stop ends with 0, through the _exit at the bottom.
int main(int argc, char** argv) {
    // SIGHUP leaves the spooler and its monitor hosts running: the settings
    // are read at start, and a terminal's hang-up is no stop. (The spooler
    // itself says so when it gets one, below.)
    ::signal(SIGHUP, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    // This form is recognised by its exact count of three arguments and handled before the options
    // are parsed, so a host process runs none of the socket and signal set-up below.
    if (args.size() == 3 && args[0] == "--monitor-host")
        return runMonitorHost(platform::text::toUtf16(args[1], platform::text::substitute), args[2]);
    std::string error;
    if (!platform::paths::takeRootOption(args, &error)) {
        std::fprintf(stderr, "spoolerd: %s\n", error.c_str());
        return 2;
    }
    // Each pass returns, so the first argument left over decides, and the daemon itself starts
    // only when none is left.
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("spoolerd %s\n", platform::productVersion());
            return 0;
        }
        // Accepted only as the sole remaining argument; next to another one it falls through to
        // the "unknown argument" exit, and nothing is withdrawn.
        if (a == "--cups-withdraw-all" && args.size() == 1) {
            std::string report;
            const bool done = CupsQueues::withdrawAll(&report);
            std::fprintf(done ? stdout : stderr, "spoolerd: %s\n", report.c_str());
            return done ? 0 : 1;
        }
        std::fprintf(stderr, "spoolerd: unknown argument \"%s\"\n%s", a.c_str(), kUsage);
        return 2;
    }

    // SIGTERM and SIGINT are taken by a thread of their own, and SIGHUP, which
    // it only notes.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    // New threads inherit this mask, so it must be set before any are started. A thread with
    // SIGTERM unblocked could receive it and end the process by the default action, without the
    // stop sequence below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // The printers, ports and drivers live in the machine's registry store:
    // one that exists but cannot be read is refused, never taken for empty.
    {
        namespace reg = platform::registry;
        // The key is opened only as a test and is released at the end of the block. Failing here
        // leaves the socket untouched.
        reg::Key machine;
        const uint32_t rc = reg::openKey(reg::HKEY_LOCAL_MACHINE, u"", reg::KEY_READ, machine);
        if (rc != ERROR_SUCCESS) {
            startFailure("cannot start: " + reg::lastErrorText() + " (" + platform::win::describeError(rc) + ")");
            return 1;
        }
    }
    if (!platform::paths::ensureDir(platform::paths::runDir())) {
        startFailure("cannot start: cannot make the folder " + platform::paths::runDir().string() + ": " +
                     std::strerror(errno));
        return 1;
    }
    const std::string sockPath = (platform::paths::runDir() / "spooler.sock").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its NUL: sun_path holds 108 bytes on Linux, so 107 characters fit.
    // With the default root the path has 33 characters, and 34 bytes are copied.
    if (sockPath.size() >= sizeof(addr.sun_path)) {
        startFailure("socket path too long: " + sockPath);
        return 1;
    }
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    // Asked before the unlink below, which would otherwise take the name from a live spooler and
    // leave it unreachable for new clients. A name left over from an ended process has to go,
    // since bind fails on an existing one.
    if (platform::spooler::spoolerRunning()) {
        startFailure("a spooler already serves " + sockPath);
        return 1;
    }
    // The socket's name, not kept state.
    ::unlink(sockPath.c_str());
    // The chain stops at the first call that fails, so errno still belongs to that call when the
    // message is built. SOCK_CLOEXEC keeps the listener out of programs started later.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 64) != 0) {
        startFailure("cannot listen on " + sockPath + ": " + std::strerror(errno));
        return 1;
    }
    // Anyone may connect; every request is checked against its caller.
    ::chmod(sockPath.c_str(), 0666);

    // The socket already listens here, so clients that connect during start() wait in its backlog
    // until connections are served.
    Spooler spooler;
    if (const uint32_t rc = spooler.start(); rc != ERROR_SUCCESS) {
        startFailure("start failed (" + platform::win::describeError(rc) + ")");
        return 1;
    }
    // SIGHUP is noted and waited past; another signal, or a failing sigwait, leaves the loop and
    // requests the stop. The thread is detached and holds a reference to spooler, which stays
    // valid because main leaves by _exit after the stop, without destroying it.
    std::thread([&spooler, stopSignals] {
        int sig = 0;
        while (sigwait(&stopSignals, &sig) == 0 && sig == SIGHUP)
            platform::eventlog::writeStderrLine(platform::eventlog::kJournalNotice,
                                                "spoolerd: SIGHUP ignored: the settings are read at start; restart "
                                                "the spooler to apply changed settings");
        spooler.requestStop();
    }).detach();

    serveConnections(spooler, listener);
    ::close(listener);
    ::unlink(sockPath.c_str());
    // Runs after the socket is closed and its name removed, so no new client can connect while the
    // spooler stops.
    spooler.stop();
    // _exit does not flush stdio, so buffered output has to be written out here.
    std::fflush(nullptr);
    // Connection threads may still sit in their reads; end without unwinding them.
    ::_exit(0);
}
