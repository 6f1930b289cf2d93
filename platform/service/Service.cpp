/*
 * Runs a process as a Windows-style service under systemd and registers such services as unit
 * files. In a running service, signals and wake-ups reach the dispatcher loop through pipes, the
 * loop hands controls to the registered handler, and each reported status goes to a status file
 * and to systemd. One Dispatcher object, guarded by its mutex, is shared by the loop, the
 * service's main thread and callers of requestStop(). Other processes read the status file and
 * stop the service with SIGTERM. Registration turns a ServiceConfig into a unit file and reads it
 * back from there, so the unit file is the only store for the configuration.
 */
#include "platform/service/Service.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/WinError.h"
#include "platform/eventlog/Journal.h"
#include "platform/files/Durable.h"
#include "platform/paths/Paths.h"

namespace platform::service {

using namespace platform::win;
namespace fs = std::filesystem;

namespace {

// --- signals: a self-pipe written by the handler ---

int gSignalWrite = -1;

// Does no more than a signal handler may: write() is async-signal-safe, while locks and allocation
// are not. The pipe does not block, so a full pipe drops the byte instead of hanging the
// interrupted thread.
void onSignal(int sig) {
    const int saved = errno;
    const uint8_t byte = uint8_t(sig);
    [[maybe_unused]] const ssize_t n = ::write(gSignalWrite, &byte, 1);
    // The handler may interrupt code between a failed call and its look at errno, so the old value
    // is put back.
    errno = saved;
}

// Turns SIGTERM, SIGINT and SIGHUP into bytes on a pipe for as long as the object lives, then
// restores the former handlers. The write end is one global, so a process should have one instance
// at a time.
class SignalPipe {
public:
    SignalPipe() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        // The write end is published before the handlers are installed, because a signal can
        // arrive as soon as the first one is.
        gSignalWrite = fds_[1];
        struct sigaction sa{};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        // Interrupted system calls elsewhere in the process resume by themselves. poll() does not,
        // so the loops below expect EINTR.
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, &oldTerm_);
        ::sigaction(SIGINT, &sa, &oldInt_);
        ::sigaction(SIGHUP, &sa, &oldHup_);
    }
    ~SignalPipe() {
        // Without a pipe no handler was installed, so there is nothing to restore.
        if (fds_[0] < 0) return;
        ::sigaction(SIGTERM, &oldTerm_, nullptr);
        ::sigaction(SIGINT, &oldInt_, nullptr);
        ::sigaction(SIGHUP, &oldHup_, nullptr);
        // The handlers are already the old ones here; clearing the descriptor before the close
        // keeps a stale number from being written to.
        gSignalWrite = -1;
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // Is -1 when the pipe could not be made; poll() skips negative descriptors.
    int fd() const { return fds_[0]; }
    // The signals received since the last call.
    std::vector<int> take() const {
        // Reads until the pipe is empty, which ends with EAGAIN because the pipe is non-blocking.
        // On a blocking pipe the last read would wait for the next signal.
        std::vector<int> out;
        uint8_t buf[64];
        ssize_t n;
        while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
        return out;
    }

private:
    int fds_[2] = {-1, -1};
    struct sigaction oldTerm_{};
    struct sigaction oldInt_{};
    struct sigaction oldHup_{};
};

// SIGHUP asks daemons to read their settings again; this one reads them at
// start. The line reaches the journal as a notice.
void noteHangUp() {
    platform::eventlog::writeStderrLine(platform::eventlog::kJournalNotice, std::string(program_invocation_short_name) +
                                                        ": SIGHUP ignored: the settings are read at start; restart "
                                                        "the service to apply changed settings");
}

// --- systemd notifications ---

void notifySystemd(const std::string& message) {
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    // Outside systemd the variable is not set, and the notification is skipped without an error.
    if (!socketPath || !*socketPath) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address length passed to sendto() covers just these bytes. Abstract names are compared
    // over their full length, so a counted trailing NUL would name another socket.
    const size_t len = std::strlen(socketPath);
    if (len >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, socketPath, len);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
             socklen_t(offsetof(sockaddr_un, sun_path) + len));
    ::close(fd);
}

std::string systemdMessage(const ServiceStatus& s) {
    // The hint is in milliseconds, systemd wants microseconds, and five seconds are added as a
    // margin: 3000 ms becomes 8000000. The 64-bit cast is needed because hints above about 4295
    // seconds would overflow 32 bits.
    const std::string extend =
        s.waitHint ? "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t(s.waitHint) * 1000 + 5000000) : "";
    switch (s.currentState) {
        case SERVICE_START_PENDING: return "STATUS=Starting" + extend;
        // For a unit of Type=notify this is what completes the start; until READY=1 arrives,
        // systemd regards the service as still starting.
        case SERVICE_RUNNING: return "READY=1\nSTATUS=Running";
        case SERVICE_STOP_PENDING: return "STOPPING=1\nSTATUS=Stopping" + extend;
        case SERVICE_STOPPED: return "STATUS=Stopped";
        default: return {};
    }
}

// --- names and files ---

std::string lower(std::string_view s) {
    // Only ASCII letters are changed, whatever the locale is, so bytes of UTF-8 characters pass
    // through untouched.
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    return out;
}

// Accepts 1 to 256 bytes without slashes, backslashes or control characters. The cast to uint8_t
// matters where char is signed: UTF-8 bytes would be negative there and count as control
// characters.
bool validName(std::string_view name) {
    return !name.empty() && name.size() <= 256 && name.find_first_of("/\\") == std::string_view::npos &&
           std::none_of(name.begin(), name.end(), [](char c) { return uint8_t(c) < 0x20 || c == 0x7F; });
}

// The unit name: lower case, characters systemd does not take as \xNN.
std::string unitStem(std::string_view name) {
    // "My Svc" becomes "my\x20svc". A leading dot is escaped so that no hidden file results. As
    // the name is lowered first, names that differ only in ASCII case share one unit file and one
    // status file.
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (const char c : lower(name)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || (c == '.' && !out.empty())) {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(hex[uint8_t(c) >> 4]);
            out.push_back(hex[uint8_t(c) & 0xF]);
        }
    }
    return out;
}

fs::path statusFileFor(std::string_view name) {
    return platform::paths::runDir() / "service" / (unitStem(name) + ".status");
}

// Writes a small file whole through platform::files, for unit files and status files alike. With
// exclusive set, an existing file is left alone and reported as ERROR_SERVICE_EXISTS.
bool writeUnitFile(const fs::path& path, const std::string& content, bool exclusive, uint32_t& error,
                   std::string* why) {
    // The result of making the directory is not looked at; if it is missing, the write below fails
    // and supplies the error.
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // Made only when no unit of that name exists, even with two at once.
    std::vector<platform::files::WholeFile> file(1);
    file[0].target = path;
    file[0].bytes = content;
    // The process id keeps two processes that write the same target from sharing one temporary
    // file.
    file[0].temp = path.string() + ".tmp" + std::to_string(::getpid());
    file[0].mode = 0644;
    file[0].replace = !exclusive;
    if (platform::files::writeWhole(file) == 0) return true;
    const int code = file[0].error;
    error = exclusive && code == EEXIST ? ERROR_SERVICE_EXISTS : fromErrno(code);
    if (why) *why = file[0].why;
    return false;
}

// One key=value pair per line, as queryServiceStatus() and stopService() read them. The keys must
// stay the same in all three places. The pid is that of the reporting process, which lets a reader
// find out whether it still lives.
std::string statusText(std::string_view name, const ServiceStatus& s) {
    std::ostringstream out;
    out << "name=" << name << "\npid=" << ::getpid() << "\nserviceType=" << s.serviceType
        << "\ncurrentState=" << s.currentState << "\ncontrolsAccepted=" << s.controlsAccepted
        << "\nwin32ExitCode=" << s.win32ExitCode << "\nserviceSpecificExitCode=" << s.serviceSpecificExitCode
        << "\ncheckPoint=" << s.checkPoint << "\nwaitHint=" << s.waitHint << "\n";
    return out.str();
}

// --- the dispatcher of this process ---

struct Dispatcher {
    // Guards the state that the loop, the service thread and other callers share. It is released
    // while the control handler runs, since a handler normally calls setServiceStatus(), which
    // takes it again.
    std::mutex mutex;
    // Wakes the callers of requestStop(); the dispatcher loop itself sleeps in poll() and is woken
    // through the pipe.
    std::condition_variable changed;
    bool running = false;
    std::string name;
    std::thread::id thread;
    ControlHandler handler;
    ServiceStatus status;
    // Tells a status the service has reported from the default one, so that the default is never
    // taken for a finished stop.
    bool reported = false;
    bool mainReturned = false;
    // Controls wait here until a handler is registered and the reported status accepts them.
    std::deque<uint32_t> pending;
    // A pipe whose read end is polled by the loop together with the signals; poke() writes to it
    // after a change the loop must look at.
    int wake[2] = {-1, -1};

    void poke() {
        // Before and after a run there is no pipe, and the call does nothing.
        if (wake[1] >= 0) {
            const uint8_t b = 1;
            [[maybe_unused]] const ssize_t n = ::write(wake[1], &b, 1);
        }
    }
    // Follows the mask of the last reported status. A service that is still starting can leave
    // STOP out, and the control then stays queued. Controls without a bit of their own are
    // accepted.
    bool accepts(uint32_t control) const {
        switch (control) {
            case SERVICE_CONTROL_STOP: return status.controlsAccepted & SERVICE_ACCEPT_STOP;
            case SERVICE_CONTROL_SHUTDOWN: return status.controlsAccepted & SERVICE_ACCEPT_SHUTDOWN;
            case SERVICE_CONTROL_PAUSE:
            case SERVICE_CONTROL_CONTINUE: return status.controlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE;
            default: return true;
        }
    }
    // The caller holds the mutex. A control that is already waiting is not queued twice, so two
    // quick SIGTERMs cause one STOP.
    void queue(uint32_t control) {
        if (std::find(pending.begin(), pending.end(), control) == pending.end()) pending.push_back(control);
    }
};

Dispatcher& dispatcher() {
    static Dispatcher d;
    return d;
}

std::mutex gUnitDirMutex;
std::optional<fs::path> gUnitDir;

// --- unit files ---

bool hasControlCharacters(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return uint8_t(c) < 0x20 || c == 0x7F; });
}

// A value for a unit line, with systemd's specifiers and variables kept literal.
std::string literal(std::string_view s) {
    // "50% of $X" becomes "50%% of $$X"; unliteral() turns it back.
    std::string out;
    for (const char c : s) {
        if (c == '%') out += "%%";
        else if (c == '$') out += "$$";
        else out.push_back(c);
    }
    return out;
}

// Specifiers are doubled first and quotes escaped afterwards: a"b% becomes "a\"b%%" with the outer
// quotes. unquoteWords() undoes the two steps in reverse.
std::string unitQuoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : literal(s)) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

std::string unliteral(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        out.push_back(s[i]);
        // Skips the second character of a pair, so %% gives one percent sign while a lone one
        // stays as it is.
        if ((s[i] == '%' || s[i] == '$') && i + 1 < s.size() && s[i + 1] == s[i]) ++i;
    }
    return out;
}

// The words of an ExecStart= line as unitQuoted() wrote them.
std::vector<std::string> unquoteWords(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::string word;
        if (line[i] == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the word.
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                word.push_back(line[i]);
            }
            // Steps over the closing quote. If there was none, the word took the rest of the line
            // and the index simply passes the end.
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ') word.push_back(line[i++]);
        }
        words.push_back(unliteral(word));
    }
    return words;
}

// Reset period, semicolon, then type/delay pairs: 86400 seconds with the actions 1 after 5000 ms
// and 0 after 0 ms gives "86400;1/5000,0/0".
std::string actionsText(const FailureActions& f) {
    std::string out = std::to_string(f.resetPeriodSeconds) + ";";
    for (size_t i = 0; i < f.actions.size(); ++i) {
        if (i) out += ",";
        out += std::to_string(f.actions[i].type) + "/" + std::to_string(f.actions[i].delayMs);
    }
    return out;
}

FailureActions parseActions(std::string_view text) {
    FailureActions f;
    const size_t semi = text.find(';');
    // Text without a semicolon yields the default value, that is, no actions are read from it.
    if (semi == std::string_view::npos) return f;
    f.resetPeriodSeconds = uint32_t(std::strtoul(std::string(text.substr(0, semi)).c_str(), nullptr, 10));
    std::string rest(text.substr(semi + 1));
    std::istringstream in(rest);
    std::string item;
    while (std::getline(in, item, ',')) {
        const size_t slash = item.find('/');
        // An entry without a slash is dropped and the remaining ones are still read.
        if (slash == std::string::npos) continue;
        f.actions.push_back({uint32_t(std::strtoul(item.substr(0, slash).c_str(), nullptr, 10)),
                             uint32_t(std::strtoul(item.substr(slash + 1).c_str(), nullptr, 10))});
    }
    return f;
}

// The sandbox of a service (Service.h).
std::string sandbox() {
    const fs::path where = platform::paths::root();
    // A root below the temporary folders or the homes (tests, trials) stays
    // visible to the service.
    const auto below = [&](std::initializer_list<const char*> dirs) {
        return std::any_of(dirs.begin(), dirs.end(), [&](const char* dir) {
            // The test works on the path text alone. For "/tmp", a root of "/tmp/q" gives "q" and
            // is below, while "/var/lib/q" gives "../var/lib/q" and is not. "/tmp" itself gives
            // "." and counts as below.
            const fs::path rel = where.lexically_relative(dir);
            return !rel.empty() && *rel.begin() != "..";
        });
    };
    // The root is quoted for the unit line by hand: backslash and quote are escaped and the
    // percent sign is doubled, but unlike in literal() a dollar sign stays single.
    std::string root = "\"";
    for (const char c : where.string()) {
        if (c == '\\' || c == '"') root.push_back('\\');
        if (c == '%') root.push_back('%');
        root.push_back(c);
    }
    root += "\"";
    // ProtectSystem=strict makes the file system read-only for the service, so the root has to be
    // listed as writable. PrivateTmp and ProtectHome would hide a root that lies below those
    // directories, and are therefore left out in that case. A system call outside the filter fails
    // with EPERM instead of killing the process.
    return "NoNewPrivileges=yes\n"
           "ProtectSystem=strict\n"
           "ReadWritePaths=" + root + "\n"
           + (below({"/tmp", "/var/tmp"}) ? "" : "PrivateTmp=yes\n") +
           "PrivateDevices=yes\n"
           + (below({"/home", "/root", "/run/user"}) ? "" : "ProtectHome=yes\n") +
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\n"
           "ProtectClock=yes\n"
           "ProtectHostname=yes\n"
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
           "RestrictNamespaces=yes\n"
           "RestrictRealtime=yes\n"
           "RestrictSUIDSGID=yes\n"
           "LockPersonality=yes\n"
           "MemoryDenyWriteExecute=yes\n"
           "SystemCallArchitectures=native\n"
           "SystemCallFilter=@system-service\n"
           "SystemCallErrorNumber=EPERM\n"
           "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_SETUID CAP_SETGID "
           "CAP_NET_BIND_SERVICE\n";
}

// Starts systemd allows within the start limit's interval, at least: an
// administrator's ten restarts in a row by hand, the start before them and
// one more.
constexpr size_t kStartLimitBurst = 12;
// The longest a failed run takes, start to end, on the slowest machine (a
// loaded one with two cores) and far above: the interval holds a whole loop
// of such runs, so the limit ends a loop however slow each failed run is.
constexpr uint64_t kSlowFailedRunSeconds = 120;

// Builds the whole unit from the configuration. What systemd's own keys cannot hold exactly is
// repeated in X-Quorvel- lines, which systemd ignores and readUnit() reads.
std::string unitText(const ServiceConfig& c) {
    const FailureActions& f = c.failureActions;
    // Counts the restarts before the first other action: restart, restart, none gives 2.
    const auto restarts = [&] {
        size_t n = 0;
        while (n < f.actions.size() && f.actions[n].type == SC_ACTION_RESTART) ++n;
        return n;
    }();
    const bool anyRestart = std::any_of(f.actions.begin(), f.actions.end(),
                                        [](const FailureAction& a) { return a.type == SC_ACTION_RESTART; });
    // The last action stands for all later failures too, so a list that ends in a restart never
    // gives up.
    const bool restartForever = !f.actions.empty() && f.actions.back().type == SC_ACTION_RESTART;
    const bool reboot = std::any_of(f.actions.begin(), f.actions.end(),
                                    [](const FailureAction& a) { return a.type == SC_ACTION_REBOOT; });

    std::ostringstream u;
    u << "# The service \"" << c.name << "\"; written when the service was registered.\n";
    u << "[Unit]\n";
    u << "Description=" << literal(c.displayName.empty() ? c.name : c.displayName) << "\n";
    u << "Documentation=" << literal("man:" + fs::path(c.command.empty() ? c.name : c.command[0]).filename().string())
      << "(8)\n";
    u << "After=network-online.target\nWants=network-online.target\n";
    if (anyRestart) {
        if (restartForever) {
            // An interval of zero switches systemd's start limit off.
            u << "StartLimitIntervalSec=0\n";
        } else {
            // systemd counts every start against the limit, an administrator's
            // too, and cannot count failures alone. So the limit ends a loop of
            // failed runs whatever each takes (restarts at the first delay,
            // each run up to kSlowFailedRunSeconds) and leaves room for ten
            // restarts in a row by hand.
            const FailureAction& first = *std::find_if(
                f.actions.begin(), f.actions.end(), [](const FailureAction& a) { return a.type == SC_ACTION_RESTART; });
            // Two restarts after 5000 ms and then no action: restarts + 1 is 3, so the minimum of
            // 12 applies, and the interval is 12 * (5 + 120) = 1500 seconds. The division rounds
            // up, so a delay of 5500 ms counts as 6 seconds.
            const size_t burst = std::max<size_t>(restarts + 1, kStartLimitBurst);
            u << "StartLimitIntervalSec=" << burst * ((uint64_t(first.delayMs) + 999) / 1000 + kSlowFailedRunSeconds)
              << "\n";
            u << "StartLimitBurst=" << burst << "\n";
        }
    }
    u << "\n[Service]\n";
    // The service must report SERVICE_RUNNING through setServiceStatus(), or systemd waits for the
    // start until it times out. Messages are taken from the main process alone.
    u << "Type=notify\nNotifyAccess=main\n";
    u << "ExecStart=";
    for (size_t i = 0; i < c.command.size(); ++i) u << (i ? " " : "") << unitQuoted(c.command[i]);
    u << "\n";
    // The first variable is what startedAsService() looks for; without it the dispatcher refuses
    // to run.
    u << "Environment=" << unitQuoted("QUORVEL_SERVICE_NAME=" + c.name) << " "
      << unitQuoted("QUORVEL_ROOT=" + platform::paths::root().string()) << "\n";
    if (!c.user.empty()) u << "User=" << literal(c.user) << "\n";
    u << "TimeoutStopSec=60\n";
    u << sandbox();
    if (anyRestart) {
        const auto first = std::find_if(f.actions.begin(), f.actions.end(),
                                        [](const FailureAction& a) { return a.type == SC_ACTION_RESTART; });
        // systemd gets a single delay, that of the first restart. Differing later delays survive
        // only in the X-Quorvel-FailureActions line.
        u << "Restart=on-failure\nRestartSec=" << first->delayMs << "ms\n";
        // A process that ends with this status is not started again, since a refused configuration
        // would be refused again.
        u << "RestartPreventExitStatus=" << kExitConfigurationRefused << "\n";
    } else {
        u << "Restart=no\n";
    }
    if (reboot) u << "FailureAction=reboot\n";
    u << "X-Quorvel-Name=" << literal(c.name) << "\n";
    u << "X-Quorvel-ServiceType=" << c.serviceType << "\n";
    u << "X-Quorvel-StartType=" << c.startType << "\n";
    u << "X-Quorvel-FailureActions=" << actionsText(f) << "\n";
    // Without an [Install] section the unit cannot be enabled to start at boot.
    if (c.startType == SERVICE_AUTO_START) u << "\n[Install]\nWantedBy=multi-user.target\n";
    return u.str();
}

// Reads the keys unitText() writes, whatever section they stand in, and passes over the rest. If
// the file cannot be opened, the caller's object is left as it was; otherwise it is reset first,
// so absent keys keep their defaults.
bool readUnit(std::string_view name, ServiceConfig& c) {
    std::ifstream in(unitFileFor(name));
    if (!in) return false;
    c = ServiceConfig{};
    std::string line;
    while (std::getline(in, line)) {
        // Splitting at the first equals sign leaves later ones in the value, as in a command
        // argument such as --port=80.
        const size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "X-Quorvel-Name") c.name = unliteral(value);
        else if (key == "Description") c.displayName = unliteral(value);
        else if (key == "X-Quorvel-ServiceType") c.serviceType = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "X-Quorvel-StartType") c.startType = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "X-Quorvel-FailureActions") c.failureActions = parseActions(value);
        else if (key == "ExecStart") c.command = unquoteWords(value);
        else if (key == "User") c.user = unliteral(value);
    }
    if (c.name.empty()) c.name = std::string(name);
    return true;
}

}  // namespace

// --- dispatcher ---

bool startedAsService(std::string_view name) {
    // The variable comes from the unit's Environment line, so a start from a shell normally gives
    // false and the program can choose console mode.
    const char* env = std::getenv("QUORVEL_SERVICE_NAME");
    return env && lower(env) == lower(name);
}

// Blocks the calling thread until the service has stopped, and delivers controls on it while the
// service's main function runs on a second thread. A process can run one dispatcher at a time, but
// may start another after this one has returned.
uint32_t runServiceDispatcher(std::string_view name, const ServiceMain& main, const std::vector<std::string>& args) {
    if (!startedAsService(name)) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    Dispatcher& d = dispatcher();
    {
        std::lock_guard lock(d.mutex);
        if (d.running) return ERROR_SERVICE_ALREADY_RUNNING;
        if (::pipe2(d.wake, O_CLOEXEC | O_NONBLOCK) != 0) return fromErrno(errno);
        d.running = true;
        d.name = std::string(name);
        d.thread = std::this_thread::get_id();
        // The Dispatcher outlives a run, so whatever an earlier run left behind is cleared here.
        d.handler = nullptr;
        d.status = ServiceStatus{};
        d.reported = false;
        d.mainReturned = false;
        d.pending.clear();
    }
    // Set up before the service thread starts, so a SIGTERM during start-up is queued instead of
    // ending the process.
    SignalPipe signals;
    std::vector<std::string> mainArgs{std::string(name)};
    mainArgs.insert(mainArgs.end(), args.begin(), args.end());
    // Holding main by reference is enough because the thread is joined before this function
    // returns.
    std::thread serviceThread([&d, &main, mainArgs] {
        main(mainArgs);
        std::lock_guard lock(d.mutex);
        // Ends the loop even if the service returns without ever reporting SERVICE_STOPPED.
        d.mainReturned = true;
        d.changed.notify_all();
        d.poke();
    });

    while (true) {
        ControlHandler handler;
        uint32_t control = 0;
        {
            std::lock_guard lock(d.mutex);
            if ((d.reported && d.status.currentState == SERVICE_STOPPED) || d.mainReturned) break;
            if (d.handler) {
                // Takes the first control the service accepts now. One that is not accepted yet
                // stays queued and does not hold up those behind it.
                const auto it = std::find_if(d.pending.begin(), d.pending.end(),
                                             [&](uint32_t c) { return d.accepts(c); });
                if (it != d.pending.end()) {
                    control = *it;
                    d.pending.erase(it);
                    handler = d.handler;
                }
            }
        }
        if (handler) {
            // The mutex is free at this point, so the handler can report a status or read the
            // current one without a deadlock.
            handler(control);  // on this thread, as the service manager calls it
            continue;
        }
        pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {d.wake[0], POLLIN, 0}};
        // After EINTR the code below still runs; it finds the signal's byte in the pipe or
        // nothing. Other errors end the loop.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        uint8_t buf[64];
        // The pipe is emptied before the state is looked at again. A poke that comes later leaves
        // a new byte and ends the next poll(), so no change is missed.
        while (::read(d.wake[0], buf, sizeof buf) > 0) {
        }
        for (const int sig : signals.take()) {
            if (sig == SIGTERM || sig == SIGINT) {
                std::lock_guard lock(d.mutex);
                d.queue(SERVICE_CONTROL_STOP);
            } else if (sig == SIGHUP) {
                noteHangUp();
            }
        }
    }
    // Waits for main to return even after it has reported SERVICE_STOPPED. The mutex must be free
    // here, since the thread takes it at its end, and the pipe must stay open until then because
    // the thread pokes it.
    serviceThread.join();
    std::lock_guard lock(d.mutex);
    d.running = false;
    d.handler = nullptr;
    // Corrects the state in memory only. The status file keeps what was last reported, and
    // queryServiceStatus() recognises a vanished process by its pid.
    if (!d.reported || d.status.currentState != SERVICE_STOPPED) d.status.currentState = SERVICE_STOPPED;
    // Releases callers of requestStop(), for whom a dispatcher that no longer runs counts as
    // stopped.
    d.changed.notify_all();
    ::close(d.wake[0]);
    ::close(d.wake[1]);
    d.wake[0] = d.wake[1] = -1;
    return ERROR_SUCCESS;
}

uint32_t registerControlHandler(std::string_view name, ControlHandler handler, StatusHandle& out) {
    Dispatcher& d = dispatcher();
    std::lock_guard lock(d.mutex);
    // Works only during a run and for the service being run; letter case is ignored.
    if (!d.running || lower(d.name) != lower(name)) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    d.handler = std::move(handler);
    out.name_ = d.name;
    // Controls may have been waiting for a handler, so the loop has to look at the queue again.
    d.poke();
    return ERROR_SUCCESS;
}

// Stores the status, then passes it to the status file and systemd under the same lock, so that
// reports from different threads arrive outside in the order in which they were stored.
uint32_t setServiceStatus(const StatusHandle& handle, const ServiceStatus& status) {
    if (!handle.valid()) return ERROR_INVALID_HANDLE;
    Dispatcher& d = dispatcher();
    std::lock_guard lock(d.mutex);
    d.status = status;
    d.reported = true;
    uint32_t error = ERROR_SUCCESS;
    // A failed write is not reported: the service goes on and the error value is dropped.
    writeUnitFile(statusFileFor(handle.name()), statusText(handle.name(), status), false, error, nullptr);
    notifySystemd(systemdMessage(status));
    d.changed.notify_all();
    // The new status may accept a control that was refused so far, or may be the final one that
    // ends the loop.
    d.poke();
    return ERROR_SUCCESS;
}

ServiceStatus currentStatus() {
    Dispatcher& d = dispatcher();
    std::lock_guard lock(d.mutex);
    return d.status;
}

// Queues a STOP and waits for its effect. A negative timeout waits without limit, and zero checks
// the state once.
uint32_t requestStop(std::chrono::milliseconds timeout) {
    Dispatcher& d = dispatcher();
    std::unique_lock lock(d.mutex);
    if (!d.running) return ERROR_SERVICE_NOT_ACTIVE;
    // The dispatcher's own thread delivers the STOP; if it waited here, for instance from inside a
    // handler, the control would never be handed over.
    if (std::this_thread::get_id() == d.thread) return ERROR_INVALID_FUNCTION;
    const auto stopped = [&] { return !d.running || (d.reported && d.status.currentState == SERVICE_STOPPED); };
    if (!stopped()) {
        d.queue(SERVICE_CONTROL_STOP);
        d.poke();
    }
    if (timeout.count() < 0) {
        d.changed.wait(lock, stopped);
        return ERROR_SUCCESS;
    }
    return d.changed.wait_for(lock, timeout, stopped) ? ERROR_SUCCESS : ERROR_SERVICE_REQUEST_TIMEOUT;
}

// Reads the last report of any process, and gives no value if the status file cannot be opened.
// Lines without an equals sign and unknown keys are passed over.
std::optional<ServiceStatus> queryServiceStatus(std::string_view name) {
    std::ifstream in(statusFileFor(name));
    if (!in) return std::nullopt;
    ServiceStatus s;
    long pid = 0;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const unsigned long v = std::strtoul(line.c_str() + eq + 1, nullptr, 10);
        if (key == "pid") pid = long(v);
        else if (key == "serviceType") s.serviceType = uint32_t(v);
        else if (key == "currentState") s.currentState = uint32_t(v);
        else if (key == "controlsAccepted") s.controlsAccepted = uint32_t(v);
        else if (key == "win32ExitCode") s.win32ExitCode = uint32_t(v);
        else if (key == "serviceSpecificExitCode") s.serviceSpecificExitCode = uint32_t(v);
        else if (key == "checkPoint") s.checkPoint = uint32_t(v);
        else if (key == "waitHint") s.waitHint = uint32_t(v);
    }
    // Signal 0 sends nothing and merely tests whether the process exists. Only ESRCH means it is
    // gone; EPERM means it runs under another user, so its reported state stands.
    if (s.currentState != SERVICE_STOPPED && (pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH))) {
        s.currentState = SERVICE_STOPPED;  // the process has gone without saying so
        s.controlsAccepted = 0;
    }
    return s;
}

// Success means that SIGTERM was sent, not that the service has stopped; a caller who needs that
// must poll queryServiceStatus(). In the service the signal becomes a SERVICE_CONTROL_STOP.
uint32_t stopService(std::string_view name) {
    std::ifstream in(statusFileFor(name));
    long pid = 0;
    std::string line;
    while (std::getline(in, line)) {
        // ServiceStatus has no pid, so the file is read here once more. If it cannot be opened,
        // the pid stays 0 and the call ends as not active.
        if (line.rfind("pid=", 0) == 0) pid = std::strtol(line.c_str() + 4, nullptr, 10);
    }
    const auto status = queryServiceStatus(name);
    if (!status || status->currentState == SERVICE_STOPPED || pid <= 0) return ERROR_SERVICE_NOT_ACTIVE;
    // The process can end between the query and the signal, and that is reported as not active
    // too.
    if (::kill(pid_t(pid), SIGTERM) != 0) return errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_SERVICE_NOT_ACTIVE;
    return ERROR_SUCCESS;
}

// --- console mode ---

struct StopSignalWatcher::Impl {
    SignalPipe signals;
    int stop[2] = {-1, -1};
    std::thread thread;
};

// Calls onStop on a thread of its own, not in the signal handler, so it may lock and allocate. It
// is called once for each signal read, so a second Ctrl+C calls it again.
StopSignalWatcher::StopSignalWatcher(std::function<void(int)> onStop) : impl_(new Impl) {
    if (::pipe2(impl_->stop, O_CLOEXEC) != 0) return;
    impl_->thread = std::thread([impl = impl_, onStop = std::move(onStop)] {
        while (true) {
            pollfd fds[2] = {{impl->signals.fd(), POLLIN, 0}, {impl->stop[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            // The request to end is looked at before the signals, so no callback starts once the
            // destructor's byte has been seen.
            if (fds[1].revents) return;
            for (const int sig : impl->signals.take()) {
                if (sig == SIGHUP) noteHangUp(); else onStop(sig);
            }
        }
    });
}

StopSignalWatcher::~StopSignalWatcher() {
    if (impl_->stop[1] >= 0) {
        const uint8_t b = 1;
        [[maybe_unused]] const ssize_t n = ::write(impl_->stop[1], &b, 1);
    }
    // The thread uses impl_ and its descriptors, so it must have ended before they are closed and
    // freed. The destructor must therefore not run from inside onStop, where the thread would have
    // to join itself.
    if (impl_->thread.joinable()) impl_->thread.join();
    for (const int fd : impl_->stop) {
        if (fd >= 0) ::close(fd);
    }
    delete impl_;
}

// --- registration ---

fs::path unitDirectory() {
    {
        // A directory set by setUnitDirectory() comes first, then a non-empty environment
        // variable, then the runtime directory.
        std::lock_guard lock(gUnitDirMutex);
        if (gUnitDir) return *gUnitDir;
    }
    const char* env = std::getenv("QUORVEL_SYSTEMD_UNIT_DIR");
    if (env && *env) return env;
    return platform::paths::runDir() / "systemd";
}

void setUnitDirectory(const fs::path& dir) {
    std::lock_guard lock(gUnitDirMutex);
    // An empty path takes the override back instead of meaning the current directory.
    if (dir.empty()) gUnitDir.reset(); else gUnitDir = dir;
}

fs::path unitFileFor(std::string_view name) { return unitDirectory() / (unitStem(name) + ".service"); }

bool serviceExists(std::string_view name) {
    std::error_code ec;
    // An invalid name simply does not exist; errors while looking at the file also give false.
    return validName(name) && fs::exists(unitFileFor(name), ec);
}

// Registers a service by writing its unit file and does nothing else; neither a start nor a reload
// of systemd happens here. Two calls with the same name cannot both succeed, because the file is
// created exclusively.
uint32_t createService(const ServiceConfig& config, std::string* why) {
    if (!validName(config.name)) return ERROR_INVALID_NAME;
    // The program must be given by its absolute path; no search path is consulted.
    if (config.command.empty() || config.command[0].empty() || config.command[0][0] != '/') {
        return ERROR_INVALID_PARAMETER;
    }
    // Unit files are read line by line, so a newline inside a value would begin a setting of its
    // own. Such text is refused, not escaped.
    for (const std::string& text : config.command) {
        if (hasControlCharacters(text)) return ERROR_INVALID_PARAMETER;
    }
    if (hasControlCharacters(config.displayName) || hasControlCharacters(config.user)) return ERROR_INVALID_PARAMETER;
    uint32_t error = ERROR_SUCCESS;
    if (!writeUnitFile(unitFileFor(config.name), unitText(config), true, error, why)) return error;
    return ERROR_SUCCESS;
}

// Removes the unit file alone. A service that is running goes on, and its status file stays.
uint32_t deleteService(std::string_view name, std::string* why) {
    if (!validName(name)) return ERROR_INVALID_NAME;
    if (const int code = platform::files::removeFile(unitFileFor(name), true, why); code != 0)
        return code == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : fromErrno(code);
    return ERROR_SUCCESS;
}

uint32_t queryServiceConfig(std::string_view name, ServiceConfig& out) {
    if (!validName(name)) return ERROR_INVALID_NAME;
    return readUnit(name, out) ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST;
}

// Reads the configuration, replaces the actions and writes the whole unit anew. Changes made by
// hand to lines that ServiceConfig does not hold are lost.
uint32_t setFailureActions(std::string_view name, const FailureActions& actions, std::string* why) {
    ServiceConfig config;
    const uint32_t rc = queryServiceConfig(name, config);
    if (rc != ERROR_SUCCESS) return rc;
    config.failureActions = actions;
    uint32_t error = ERROR_SUCCESS;
    return writeUnitFile(unitFileFor(name), unitText(config), false, error, why) ? ERROR_SUCCESS : error;
}

}  // namespace platform::service
