#pragma once
// Real peers on 127.0.0.1 for tests (label "peer"): each starts in a
// temporary folder of its own on a free port and is stopped by the process
// id it was started with (its whole process group).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/Ports.h"

namespace quorvel::testing::peers {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quorvel::testing::freeLoopbackPort;  // testing/Ports.h
// A TCP socket listening on 127.0.0.1 at a free port (written to `port`);
// -1 when none can be made.
int listenOnLoopback(uint16_t& port, int backlog = 8);
// A TCP socket connected to 127.0.0.1:port; -1 when the connect fails.
int connectToLoopback(uint16_t port);
// True once something accepts TCP connections on 127.0.0.1:port.
bool waitForListener(uint16_t port, std::chrono::milliseconds timeout);
// True when a socket listens on 127.0.0.1:port (read from /proc/net/tcp,
// without connecting).
bool isListening(uint16_t port);
// A blocking TCP connection from `source` (an address of the loopback range,
// port 0) to 127.0.0.1:port; -1 when it cannot be made.
int connectFromLoopback(const char* source, uint16_t port);
// A fresh folder below the temporary directory; removed by the peers that
// made it unless QUORVEL_KEEP_TEST_ROOT is set.
fs::path makeTempDir(const std::string& prefix);
// Removes a peer's folder unless QUORVEL_KEEP_TEST_ROOT is set.
void removeDir(const fs::path& dir);
// Whole-file helpers for peers' configuration and output files.
void writeFile(const fs::path& p, const std::string& text, bool executable = false);
std::string readFile(const fs::path& p);

// A started program in its own process group; stopping it ends the group.
class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess() { stop(); }
    PeerProcess(PeerProcess&& other) noexcept;
    PeerProcess& operator=(PeerProcess&& other) noexcept;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Starts argv (argv[0] a path or a name in PATH) with stdout and stderr
    // appended to `log`; extra environment as "NAME=value".
    bool start(const std::vector<std::string>& argv, const fs::path& log,
               const std::vector<std::string>& env = {});
    // SIGTERM to the group, SIGKILL after `grace`; reaps the process.
    void stop(std::chrono::milliseconds grace = 5000ms);
    bool running();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// socat as a raw TCP sink: every byte received goes to outputFile().
// With `manyConnections`, each connection is appended to the same file.
class RawSink {
public:
    RawSink() = default;
    ~RawSink();
    bool start(bool manyConnections = false);
    void stop();
    uint16_t port() const { return port_; }
    const fs::path& dir() const { return dir_; }
    fs::path outputFile() const { return dir_ / "out.bin"; }
    // The bytes received so far.
    std::string received() const;
    // Waits until at least `bytes` arrived.
    bool waitForBytes(uint64_t bytes, std::chrono::milliseconds timeout) const;
    // Waits until the single-connection sink has ended (its sender closed).
    bool waitForExit(std::chrono::milliseconds timeout);

private:
    PeerProcess process_;
    fs::path dir_;
    uint16_t port_ = 0;
};

// A listening socket on 127.0.0.1 with a small receive buffer (of
// `receiveBuffer` bytes), as a printer's is; its port in `port` (0 when it
// could not be made).
int listenAsAPrinter(uint16_t& port, int receiveBuffer = 64 * 1024);

// A printer of the test's own on 127.0.0.1 that takes one connection at
// about `bytesPerSecond` through a small receive buffer (as a printer's
// is), counting what arrives; with `stallsAfterFirstPiece` it takes one
// piece and then nothing more. It gives up on its own after three minutes.
class SlowSink {
public:
    explicit SlowSink(size_t bytesPerSecond, bool stallsAfterFirstPiece = false);
    ~SlowSink();
    SlowSink(const SlowSink&) = delete;
    SlowSink& operator=(const SlowSink&) = delete;
    uint16_t port() const { return port_; }
    uint64_t received() const { return received_.load(); }
    // The connection has ended (or the sink gave up).
    bool ended() const { return ended_.load(); }

private:
    void run();

    size_t rate_;
    bool stalls_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<uint64_t> received_{0};
    std::thread thread_;
};

// LPRng's lpd with one queue "raw" whose jobs are saved as files; started in
// a private mount namespace with its configuration bound over
// /etc/lprng/lpd.conf (needs root).
class LpdServer {
public:
    struct Job {
        std::string data;                           // the printed bytes
        std::map<char, std::string> controlFields;  // from lpd's hold file: 'H', 'P', 'J' ...
    };

    LpdServer() = default;
    ~LpdServer();
    // False (with reason()) when lpd cannot be started here.
    bool start();
    void stop();
    uint16_t port() const { return port_; }
    const fs::path& dir() const { return dir_; }
    std::string queue() const { return "raw"; }
    const std::string& reason() const { return reason_; }
    // Waits until `count` jobs have been saved; returns what has been saved.
    std::vector<Job> waitForJobs(size_t count, std::chrono::milliseconds timeout) const;
    // A connection to lpd is open on its side (established, or closed by
    // the sender and not by lpd yet): lpd has not decided on its job.
    bool connectionOpen() const;
    // Nothing under way: no connection open, and every job lpd took in (its
    // hold file stays in the queue's folder) saved.
    bool settled() const;

private:
    PeerProcess process_;
    fs::path dir_;
    uint16_t port_ = 0;
    std::string reason_;
};

// A CUPS scheduler of its own (Debian's cupsd) on 127.0.0.1 and a domain
// socket in its folder (by default with a policy "authenticated" under which
// clients prove who they are, PeerCred on the domain socket), with
// its own configuration, spool and backends (the
// stock ones plus the backends given, copied in with mode 0700 so that cupsd
// runs them as root). Needs root. cups-client's programs (lp, lpstat,
// lpadmin, cancel) are not installed beside LPRng: clientProgram() finds them
// where scripts/install-deps.sh unpacked them.
class CupsScheduler {
public:
    struct Options {
        std::vector<fs::path> backends;                           // named as their files
        std::vector<std::pair<std::string, std::string>> env;      // SetEnv for the backends
        unsigned jobRetrySeconds = 1;                              // JobRetryInterval
        // The scheduler's rules for job creation.
        enum class Policy {
            proof,                // a policy "authenticated" that wants proof (Basic, PeerCred)
            noOwnerPolicy,        // no policy "authenticated": any claimed name is taken
            debianWithoutAuth,    // Debian's policies with DefaultAuthType None
            ownerPolicyOfNothing  // a policy "authenticated" that asks for nothing
        };
        Policy policy = Policy::proof;
    };

    CupsScheduler() = default;
    ~CupsScheduler();
    // False (with reason()) when cupsd is missing or does not start.
    bool start(const Options& options);
    void stop();
    // Stops cupsd and starts it again later with its files (queues, jobs)
    // as they were; false (with reason()) when it does not listen again.
    void halt();
    bool resume();
    // Rewrites cupsd.conf with other rules and has cupsd reload it (SIGHUP).
    bool reconfigure(Options::Policy policy);
    uint16_t port() const { return port_; }
    // cupsd's process (SIGSTOP pauses it as a scheduler that does not answer yet).
    pid_t pid() const { return process_.pid(); }
    // "127.0.0.1:PORT", for -h of the client programs (socket() for what
    // needs the client's credentials).
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    fs::path socket() const { return dir_ / "run" / "cups.sock"; }
    const fs::path& dir() const { return dir_; }
    const std::string& reason() const { return reason_; }
    // cupsd's error log.
    std::string log() const;

    // A cups-client program ("lp", "lpstat", "lpadmin", "cancel"); empty when
    // it is not there. QUORVEL_CUPS_CLIENT names the folder it was unpacked
    // into (default /var/cache/quorvel/cups-client).
    static fs::path clientProgram(const std::string& name);

private:
    PeerProcess process_;
    void writeConfiguration(Options::Policy policy);

    fs::path dir_;
    uint16_t port_ = 0;
    unsigned jobRetrySeconds_ = 1;
    std::string reason_;
};

}  // namespace quorvel::testing::peers
