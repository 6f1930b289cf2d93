/*
 * Supplies the base for the test peers: file and loopback socket helpers, PeerProcess for child
 * processes, and several receiving printers. RawSink and LpdServer each run an external program in
 * a PeerProcess and read its output files from a temporary folder, while SlowSink reads a socket
 * on a thread of its own. PeerProcess puts each child in its own process group, and running() and
 * stop() reap it and clear pid_, so both change state. The servers choose a port, launch and check
 * for a listener, with up to five attempts.
 */
#include "testing/peers/Peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorvel::testing::peers {

namespace {

// Only the presence of the variable counts; even an empty value keeps the folders.
bool keepFolders() { return std::getenv("QUORVEL_KEEP_TEST_ROOT") != nullptr; }

}  // namespace

void removeDir(const fs::path& dir) {
    // An empty path means the folder was never made.
    if (dir.empty() || keepFolders()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void writeFile(const fs::path& p, const std::string& text, bool executable) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Replaces the mode with 0744: the owner may run the file, others may only read it.
    if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A missing or unreadable file gives an empty string, so callers can't tell it from an empty file.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {
sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}
}  // namespace

// Binding to port 0 lets the kernel choose a free port, which getsockname() then reads back. The
// caller's port is written only on success, and the caller owns the returned descriptor; -1 means
// failure.
int listenOnLoopback(uint16_t& port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopbackAddress(0);
    socklen_t length = sizeof a;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, backlog) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
        port = ntohs(a.sin_port);
        return fd;
    }
    if (fd >= 0) ::close(fd);
    return -1;
}

int connectToLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopbackAddress(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Makes a real connection, which the server sees and may count as a client. Use isListening() for
// peers that serve just one connection.
bool waitForListener(uint16_t port, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // A new socket for each try, since one whose connect failed can't be relied on for
        // another.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool isListening(uint16_t port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char local[32];
    std::snprintf(local, sizeof(local), "0100007F:%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, addr, remote, state;
        fields >> slot >> addr >> remote >> state;
        if (addr == local && state == "0A") return true;
    }
    return false;
}

int connectFromLoopback(const char* source, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

fs::path makeTempDir(const std::string& prefix) {
    // mkdtemp() replaces the six X characters in place, so the string afterwards holds the real
    // path.
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return {};
    return tmpl;
}

// --- PeerProcess ------------------------------------------------------------------------

PeerProcess::PeerProcess(PeerProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
    // Its own child is stopped before the pid is overwritten, or nothing could stop it later. The
    // self-assignment test keeps an object from stopping the child it should retain.
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

// Returns true once the fork succeeded, which says nothing about the program itself: one that
// can't be executed exits with 127, seen later through running(). Callers therefore wait for a
// listener as well.
bool PeerProcess::start(const std::vector<std::string>& argv, const fs::path& log,
                        const std::vector<std::string>& env) {
    stop();
    if (argv.empty()) return false;
    // Arguments and environment are copied before the fork. cargv points into args, and putenv()
    // keeps the pointers it is given, so these strings must live until exec.
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    // Close-on-exec applies to this descriptor but not to its dup2() copies, so the program gets
    // the log only as its standard output and error.
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    if (pid < 0) {
        if (logFd >= 0) ::close(logFd);
        return false;
    }
    // Both child and parent call setpgid(), because either may run first. The group thus exists
    // before start() returns, and a stop() right after it can signal the negative pid.
    if (pid == 0) {
        ::setpgid(0, 0);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        if (logFd >= 0) {
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
        }
        for (auto& e : envCopy) ::putenv(e.data());
        ::execvp(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    if (logFd >= 0) ::close(logFd);
    pid_ = pid;
    return true;
}

bool PeerProcess::running() {
    if (pid_ <= 0) return false;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    // The leader has ended and is now reaped. Children it left behind are killed through the
    // group, and pid_ is cleared so that a number the system may reuse is not signalled later.
    if (r == pid_) {
        ::kill(-pid_, SIGKILL);
        pid_ = -1;
        return false;
    }
    return true;
}

// Asks the whole group to end with SIGTERM, polls for the leader until the grace period is over,
// then sends SIGKILL to whatever remains. Without a child it does nothing, so repeated calls are
// fine.
void PeerProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + grace;
    int st = 0;
    bool reaped = false;
    while (std::chrono::steady_clock::now() < until) {
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as reaped too.
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            reaped = true;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // The rest of the group (children the peer started) goes too.
    ::kill(-pid_, SIGKILL);
    // This wait blocks, but only after SIGKILL, so it isn't left to the program's goodwill.
    if (!reaped) ::waitpid(pid_, &st, 0);
    pid_ = -1;
}

// --- RawSink -------------------------------------------------------------------------------

RawSink::~RawSink() {
    stop();
    removeDir(dir_);
}

bool RawSink::start(bool manyConnections) {
    if (dir_.empty()) dir_ = makeTempDir("quorvel-rawsink");
    if (dir_.empty()) return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeLoopbackPort();
        // Without "fork" socat serves one connection and then exits, which waitForExit() relies
        // on. With it, each connection gets a child process and the listener stays.
        const std::string listen = "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr" +
                                   (manyConnections ? ",fork" : "");
        // Appending lets the connections of several children follow one another in one file, where
        // CREATE would empty it each time.
        const std::string target = manyConnections ? "OPEN:" + outputFile().string() + ",creat,append"
                                                   : "CREATE:" + outputFile().string();
        if (!process_.start({"socat", "-u", "-b", "1048576", listen, target}, dir_ / "socat.log")) return false;
        // A probing connection would be taken as the one job of a
        // single-connection sink, so the listening socket is looked up instead.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until && process_.running()) {
            // Another sink that took the port a moment earlier listens
            // there too: ours then ends at once, unable to bind it.
            if (isListening(port_)) {
                // The table shows that someone listens, not who. After 50 ms a socat that failed
                // to bind has had time to exit, so being alive now tells that the listener is
                // ours; otherwise the next attempt takes another port.
                std::this_thread::sleep_for(50ms);
                if (process_.running()) return true;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        process_.stop();
    }
    return false;
}

void RawSink::stop() { process_.stop(); }

std::string RawSink::received() const { return readFile(outputFile()); }

bool RawSink::waitForBytes(uint64_t bytes, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::error_code ec;
        const auto size = fs::file_size(outputFile(), ec);
        if (!ec && size >= bytes) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// running() reaps the process, so after true there is nothing left to stop. Meant for a
// single-connection sink, since a forking one keeps listening.
bool RawSink::waitForExit(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (process_.running()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// --- LpdServer --------------------------------------------------------------------------------

LpdServer::~LpdServer() {
    stop();
    removeDir(dir_);
}

bool LpdServer::start() {
    if (::geteuid() != 0) {
        reason_ = "lpd needs root (a private mount namespace)";
        return false;
    }
    if (!fs::exists("/usr/sbin/lpd") || !fs::exists("/etc/lprng")) {
        reason_ = "LPRng's lpd is not installed";
        return false;
    }
    if (dir_.empty()) dir_ = makeTempDir("quorvel-lpd");
    if (dir_.empty()) {
        reason_ = "no temporary folder";
        return false;
    }
    const fs::path d = dir_;
    std::error_code ec;
    fs::create_directories(d / "spool" / "raw", ec);
    fs::create_directories(d / "out", ec);
    // The filter saves each job's bytes and its hold file as lpd gives it
    // (HF: "X=value" lines): the fields first, the bytes last, so that a
    // job.N.bin always has its job.N.ctl.
    const std::string out = (d / "out").string();
    // For process 4711 the script writes tmp.4711.ctl and tmp.4711, then renames them to
    // job.4711.ctl and job.4711.bin. waitForJobs() looks for the .bin extension only, so an
    // unfinished job stays invisible to it.
    writeFile(d / "save.sh",
              "#!/bin/sh\no='" + out + "'\n"
              "printf '%s\\n' \"$HF\" > \"$o/tmp.$$.ctl\" &&\n"
              "cat > \"$o/tmp.$$\" &&\n"
              "mv \"$o/tmp.$$.ctl\" \"$o/job.$$.ctl\" && mv \"$o/tmp.$$\" \"$o/job.$$.bin\"\n",
              true);
    // The "lp=|" entry pipes each job into save.sh. save_when_done keeps finished jobs in the
    // spool folder, where settled() counts them.
    writeFile(d / "printcap", "raw:sd=" + (d / "spool" / "raw").string() + ":lp=|" + (d / "save.sh").string() +
                                  ":sh:sf:mx=0:save_when_done\n");
    writeFile(d / "lpd.perms", "DEFAULT ACCEPT\n");
    // lpd leaves at once when its log file does not exist yet.
    writeFile(d / "lpd.log", "");
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeLoopbackPort();
        const std::string p = std::to_string(port_);
        writeFile(d / "lpd.conf", "lpd_listen_port=127.0.0.1%" + p + "\nlpd_port=127.0.0.1%" + p +
                                      "\nprintcap_path=" + (d / "printcap").string() +
                                      "\nlpd_printcap_path=" + (d / "printcap").string() +
                                      "\nperms_path=" + (d / "lpd.perms").string() +
                                      "\nlockfile=" + (d / "lpd.lock").string() +
                                      "\nunix_socket_path=off\nuser=0\ngroup=0\n");
        // lpd.conf is bind-mounted over the system's file inside the private mount namespace from
        // "unshare -m", so the host doesn't see the change. exec and -F keep lpd under the pid
        // that process_ holds.
        const std::string script = "mount --bind '" + (d / "lpd.conf").string() +
                                   "' /etc/lprng/lpd.conf && exec /usr/sbin/lpd -F -L '" +
                                   (d / "lpd.log").string() + "'";
        if (!process_.start({"unshare", "-m", "sh", "-c", script}, d / "lpd.stdout")) {
            reason_ = "cannot start unshare";
            return false;
        }
        if (waitForListener(port_, 10s)) return true;
        process_.stop();
    }
    reason_ = "lpd did not listen (see " + (d / "lpd.log").string() + ")";
    return false;
}

void LpdServer::stop() { process_.stop(); }

// Returns all finished jobs once there are at least count of them, or what is there at the
// timeout. A count of 0 returns the present state without waiting.
std::vector<LpdServer::Job> LpdServer::waitForJobs(size_t count, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::vector<Job> jobs;
    for (;;) {
        std::error_code ec;
        std::vector<fs::path> outputs;
        for (const auto& e : fs::directory_iterator(dir_ / "out", ec))
            if (e.path().extension() == ".bin") outputs.push_back(e.path());
        if (outputs.size() >= count || std::chrono::steady_clock::now() >= until) {
            // In the order they were printed.
            std::sort(outputs.begin(), outputs.end(), [](const fs::path& a, const fs::path& b) {
                std::error_code e1, e2;
                // Renaming keeps the modification time, so this is when the job's last bytes were
                // written.
                return fs::last_write_time(a, e1) < fs::last_write_time(b, e2);
            });
            jobs.clear();
            for (const fs::path& output : outputs) {
                Job j;
                j.data = readFile(output);
                fs::path fields = output;
                fields.replace_extension(".ctl");
                std::istringstream in(readFile(fields));
                std::string line;
                // The line "J=report" sets controlFields['J'] to "report". Lines of another form
                // are skipped, and a repeated letter keeps its last value.
                while (std::getline(in, line))
                    if (line.size() >= 2 && line[1] == '=') j.controlFields[line[0]] = line.substr(2);
                jobs.push_back(std::move(j));
            }
            return jobs;
        }
        std::this_thread::sleep_for(50ms);
    }
}

bool LpdServer::connectionOpen() const {
    char local[16];
    // Port 515 gives ":0203 ". Only the local address column is compared, so the client's end of
    // the same connection is not counted.
    std::snprintf(local, sizeof local, ":%04X ", port_);
    std::istringstream table(readFile("/proc/net/tcp"));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, self, peer, state;
        fields >> slot >> self >> peer >> state;
        // 01 is ESTABLISHED and 08 is CLOSE_WAIT, where the client has closed but lpd has not.
        if ((self + " ").ends_with(local) && (state == "01" || state == "08")) return true;
    }
    return false;
}

bool LpdServer::settled() const {
    // Open connections are ruled out first, as one could still bring in a job that the spool count
    // below would miss.
    if (connectionOpen()) return false;
    size_t takenIn = 0;
    std::error_code ec;
    // One file starting with "hf" stands for one job taken in. With three of them and two .bin
    // files the result is false until the third job is saved.
    for (const auto& e : fs::directory_iterator(dir_ / "spool" / "raw", ec))
        takenIn += e.path().filename().string().starts_with("hf");
    return waitForJobs(0, std::chrono::milliseconds(0)).size() >= takenIn;
}

int listenAsAPrinter(uint16_t& port, int receiveBuffer) {
    // The receive buffer is set before listen(), because accepted connections inherit it from the
    // listener; a small one makes the sender feel a slow reader early.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    return listener;
}

SlowSink::SlowSink(size_t bytesPerSecond, bool stallsAfterFirstPiece)
    : rate_(bytesPerSecond), stalls_(stallsAfterFirstPiece) {
    // The listener must exist before the thread starts, since run() polls it at once. port_ is set
    // by then too, so clients can connect right after construction.
    listener_ = listenAsAPrinter(port_);
    thread_ = std::thread([this] { run(); });
}

SlowSink::~SlowSink() {
    stop_ = true;
    // Joined before the listener is closed, so run() never works on a closed or reused descriptor.
    thread_.join();
    ::close(listener_);
}

void SlowSink::run() {
    pollfd p{listener_, POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + 180s;  // a bound of its own
    // poll() returns 0 on each 100 ms timeout, which is when stop_ and the time limit are looked
    // at; another result ends the wait.
    while (!stop_ && ::poll(&p, 1, 100) == 0 && std::chrono::steady_clock::now() < end) {
    }
    if (stop_ || !(p.revents & POLLIN)) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // One piece is read about every 20 ms, 50 a second: a rate of 100000 gives pieces of 2000
    // bytes. Rates below 50 still read one byte at a time, because an empty buffer would make
    // recv() return 0 and look like the end.
    std::vector<char> piece(std::max<size_t>(rate_ / 50, 1));
    bool took = false;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
        // After the first piece the connection stays open but unread, so the sender's data fills
        // the buffers and its writes stall.
        if (stalls_ && took) {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        const ssize_t n = ::recv(fd, piece.data(), piece.size(), 0);
        // 0 is the sender's orderly close and a negative value an error; both end the reading and
        // lead to ended_.
        if (n <= 0) break;
        received_ += uint64_t(n);
        took = true;
        std::this_thread::sleep_for(20ms);
    }
    ended_ = true;
    ::close(fd);
}

}  // namespace quorvel::testing::peers
