// Device output through the whole service: a job held by quorvelsrv (captured
// through spoolerd and the own port monitor, announced to the fake print
// server) is released with PRINT_COMMENCE and timed until its last byte is at
// a real printer program on 127.0.0.1. Next to it, the plain tool that sends
// the same file to the same printer program. Ours and the tool alternate;
// the medians and their ratio are printed.
//
//   output_bench [PATH...] [--size-mb N] [--pairs N] [--held N]
//
// Paths (default: all, in this order):
//   raw    raw TCP to a socat sink        anchor: socat -u -b 1048576 OPEN:FILE TCP:...;
//          also the sink's floor: the bench's own sendfile to it
//   lpr    LPR to LPRng lpd               anchor: lpr -P raw@127.0.0.1%PORT FILE, from a
//          shell that waits in the mount namespace lpr needs (see LprLauncher);
//          both sides' time is also split at the first data seen at lpd
//   ipp    IPP to ippeveprinter           anchor: ipptool -f FILE ipp://... (Print-Job)
//   ipps   IPP over TLS to ippeveprinter  anchor: ipptool -f FILE ipps://localhost:...
//   held   PRINT_COMMENCE to the first byte at a socat sink, with 2 held jobs
//          and with N + 1 held jobs (no anchor: the two are compared)
//   stall  DELETE_JOB while the printer has stopped reading: the time until
//          the transfer has ended (command 5 at the server); deletes the job
//   check  the held-file check alone, per GiB: the checksum of a file of the
//          document's size from the page cache, with the threads a check
//          takes and with one, next to the SHA-256 that records of earlier
//          programs hold (no service is started for it alone)
//
// The printer programs keep their files in RAM (/dev/shm) unless
// --printers-on-disk: a printer stores a job on its own storage, not on the
// workstation's disk. On this disk their 200 MiB or more per run (the sink's
// file, lpd's and ippeveprinter's spool, its copy) made the flush of ours'
// durable mark before the first byte wait 0.1-0.8 s for the device in a
// third of the runs; the tools flush nothing.
//
// The end at the printer: socat's file has every byte; lpd has renamed its
// temporary file of every byte to the job's data file (after the byte that
// closes it, for ours and lpr alike); ippeveprinter's spool file has every
// byte. Before each LPR run lpd has finished printing the last job (its
// filter copies every byte once more). Needs root (lpd runs in a private
// mount namespace) and the peers' Debian packages.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "platform/checksum/DataSum.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "testing/ChildProcess.h"
#include "testing/service/ServiceTestSupport.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"
#include "testing/peers/NetPeers.h"
#include "testing/peers/Peers.h"
#include "testing/spooler/SpoolerFixture.h"

namespace {

namespace fs = std::filesystem;
namespace sp = platform::spooler;
namespace peers = quorvel::testing::peers;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Args = trans::CQVLCommClass::PrintCommenceExArguments;

const std::u16string kQueue = u"6f1c0e52-0000-4000-8000-0000000000b1";
const std::u16string kPrinter = u"Bench Printer";

// Set by every failure that is reported: the exit code says so.
bool failed = false;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double loadAverage() {
    double one = 0;
    std::ifstream in("/proc/loadavg");
    in >> one;
    return one;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Polls `done` every `interval` (100 microseconds: a tenth of a millisecond
// of the end is missed at most); false when `limit` passed first.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s,
               std::chrono::microseconds interval = 100us) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

// True when a socket listens on the port on any local address (IPv4 or IPv6).
bool listening(uint16_t port) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) {
            char local[64] = "", remote[64] = "", state[8] = "";
            if (std::sscanf(line.c_str(), "%*s %63s %63s %7s", local, remote, state) != 3) continue;
            const std::string l = local;
            if (std::strcmp(state, "0A") == 0 && l.size() > 5 && l.compare(l.size() - 5, 5, suffix) == 0) return true;
        }
    }
    return false;
}

uint64_t sizeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A document the IPP printer takes (it types octet-stream by the first
// bytes) and that does not compress.
std::string documentBytes(size_t size) {
    std::string data(size, '\0');
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&data[i], &x, 8);
    }
    const std::string head = "%PDF-1.4\n";
    data.replace(0, std::min(head.size(), size), head, 0, std::min(head.size(), size));
    return data;
}

// Files of a folder that are new since the snapshot or have changed size.
class FolderWatch {
public:
    explicit FolderWatch(fs::path dir) : dir_(std::move(dir)) { snapshot(); }
    void snapshot() {
        before_.clear();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_, ec)) before_.insert(e.path().filename().string());
    }
    const fs::path& dir() const { return dir_; }
    bool known(const std::string& name) const { return before_.count(name) != 0; }
    // True once a file (whose name starts with `prefix`) not in the snapshot
    // has `size` bytes (with `atLeast`, `size` or more).
    bool arrived(uint64_t size, const std::string& prefix = "", bool atLeast = false) const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_, ec)) {
            const std::string name = e.path().filename().string();
            if (before_.count(name) || name.rfind(prefix, 0) != 0) continue;
            const uint64_t n = sizeOf(e.path());
            if (n == size || (atLeast && n > size)) return true;
        }
        return false;
    }

private:
    fs::path dir_;
    std::set<std::string> before_;
};

struct Timing {
    std::vector<double> ours;
    std::vector<double> anchor;
};

void printLine(const char* name, const char* anchorName, const Timing& t, uint64_t bytes) {
    const double o = median(t.ours), a = median(t.anchor);
    if (o <= 0 || a <= 0) {
        failed = true;
        std::printf("%-5s failed (%zu of ours, %zu of the anchor measured)\n", name, t.ours.size(), t.anchor.size());
        return;
    }
    std::printf("%-5s ours %.3f s (%.0f MB/s)   %s %.3f s (%.0f MB/s)   ratio %.2f   [%zu pairs, load %.1f]\n", name,
                o, bytes / o / 1e6, anchorName, a, bytes / a / 1e6, o / a, t.ours.size(), loadAverage());
    std::fflush(stdout);
}

// The service with one product queue, spoolerd and the fake print server.
class Rig {
public:
    bool start() {
        if (!server.start()) return fail("the fake print server did not start");
        client::testing::ServiceTestConfig config;
        config.serverPort = server.port();
        config.logAll = false;
        client::testing::writeServiceConfig(config);
        regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ServerReplyTimeout", 60);
        regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"PreSpoolCheck", 0);

        spooler = std::make_unique<quorvel::testing::SpoolerDaemon>();
        if (!spooler->running()) return fail("spoolerd did not start: " + spooler->log());
        sp::MonitorInfo monitor;
        monitor.pName = std::u16string(u"Quorvel");
        monitor.pEnvironment = std::u16string(sp::kEnvironment);
        monitor.pDLLName = platform::text::toUtf16(QUORVELPORT_LIBRARY, platform::text::substitute);
        if (sp::addMonitor(u"", 2, monitor) != 0) return fail("AddMonitor failed");
        sp::PortInfo port;
        port.pName = kQueue;
        if (sp::addPortEx(u"", 1, port, u"Quorvel") != 0) return fail("AddPortEx failed");
        if (quorvel::testing::addPrinter(kPrinter, kQueue) != 0) return fail("AddPrinter failed");

        client::QueueSettings queue;
        queue.printerName = kPrinter;
        queue.serverUuid = config.defaultServer;
        queue.ip = u"127.0.0.1";
        queue.port = 9100;
        queue.lprName = u"";
        queue.followPrint = 0;
        queue.localPrinter = false;
        queue.networkPrintProtocol = 0;
        queue.model = u"Generic / Text Only";
        if (!client::CregistryClient::regWriteQueue(kQueue, queue)) return fail("the queue was not written");
        spoolFolder = *platform::paths::toNative(config.spoolPath);

        for (int attempt = 0; attempt < 5; ++attempt) {
            clientPort = peers::freeLoopbackPort();
            regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ClientPort", clientPort);
            service = client::testing::startChild({QUORVELSRV_PATH, "--root", root.path().string(), "-z"}, output());
            if (!service.valid()) return fail("quorvelsrv did not start");
            pollUntil([&] { return !service.running() || listening(clientPort); }, 60s, 20ms);
            if (service.running() && listening(clientPort)) return true;
            (void)service.terminate(9);
        }
        return fail("quorvelsrv did not listen:\n" + client::testing::readText(output()));
    }

    void stop() {
        if (service.valid() && service.running()) {
            ::kill(service.id(), SIGTERM);
            if (service.wait(60s) != 0) (void)service.terminate(9);
        }
        spooler.reset();
        server.stop();
    }

    // Prints `data` to the product queue and waits until the service holds
    // it; the job's UUID and its held file.
    bool hold(const std::string& data, std::string& jobUuid, fs::path& file) {
        const size_t before = count(2);
        uint32_t job = 0;
        sp::CallerScope caller({static_cast<uint32_t>(::geteuid()), 0, 0, 0});
        if (const uint32_t e = print(data, job); e != 0)
            return fail("print failed: " + std::to_string(e) + "\n" + spooler->log());
        if (!pollUntil([&] { return count(2) > before; }, 300s)) return fail("no spool-done at the server");
        jobUuid.clear();
        for (const auto& r : server.requests())
            if (r.command == 2) jobUuid = r.text("jobReference");
        // The service renames the monitor's file after the job's UUID.
        const bool held = pollUntil(
            [&] {
                std::error_code ec;
                for (const auto& e : fs::directory_iterator(spoolFolder, ec))
                    if (e.path().filename().string().rfind(jobUuid, 0) == 0 && sizeOf(e.path()) == data.size()) {
                        file = e.path();
                        return true;
                    }
                return false;
            },
            300s);
        return held || fail("the job was not held");
    }

    // As an application prints: one page, the data in pieces of 1 MiB.
    static uint32_t print(const std::string& data, uint32_t& job) {
        sp::ScopedPrinter h;
        uint32_t rc = sp::openPrinter(kPrinter, h.put());
        if (rc != sp::ERROR_SUCCESS) return rc;
        sp::DocInfo doc;
        doc.pDocName = std::u16string(u"bench.pdf");
        if ((rc = sp::startDocPrinter(h.get(), 1, doc, &job)) != sp::ERROR_SUCCESS) return rc;
        rc = sp::startPagePrinter(h.get());
        if (rc == sp::ERROR_SUCCESS) rc = sp::endPagePrinter(h.get());
        for (size_t at = 0; rc == sp::ERROR_SUCCESS && at < data.size(); at += 1u << 20) {
            uint32_t written = 0;
            rc = sp::writePrinter(h.get(), data.data() + at, uint32_t(std::min<size_t>(1u << 20, data.size() - at)),
                                  &written);
        }
        if (rc != sp::ERROR_SUCCESS) {
            sp::abortPrinter(h.get());
            return rc;
        }
        return sp::endDocPrinter(h.get());
    }

    int16_t commence(const Args& a) {
        int16_t code = -1;
        uint32_t error = 0;
        const int r = server.commence("127.0.0.1", clientPort, a, code, error, a.protocol <= 2 ? 3 : 65);
        return r == 0 ? code : int16_t(-100 - r);
    }

    size_t count(uint16_t command) const {
        size_t n = 0;
        for (const auto& r : server.requests()) n += r.command == command;
        return n;
    }
    // The outcome of the last command 5.
    int64_t lastOutcome() const {
        int64_t outcome = -1;
        for (const auto& r : server.requests())
            if (r.command == 5) outcome = r.number("outcome");
        return outcome;
    }

    bool fail(const std::string& why) {
        failed = true;
        std::fprintf(stderr, "output_bench: %s\n", why.c_str());
        return false;
    }
    fs::path output() const { return root.path() / "quorvelsrv.out"; }

    quorvel::testing::TempRoot root;
    quorvel::testing::FakePrintServer server;
    std::unique_ptr<quorvel::testing::SpoolerDaemon> spooler;
    platform::process::Process service;
    uint16_t clientPort = 0;
    fs::path spoolFolder;
};

Args order(const std::string& job, uint32_t protocol, const std::string& host, uint16_t port) {
    Args a;
    a.jobUuid = job;
    a.secondUuid = "00000000-0000-4000-8000-000000000002";
    a.printerHost = host;
    a.printerPort = port;
    a.protocol = protocol;
    a.lprJobNumber = -1;
    return a;
}

// One of ours: PRINT_COMMENCE, then `arrived` polled; the worker's result
// report is awaited (untimed) before the next run. The worker frees the job
// just after its result report, so a release that follows at once may find
// it still busy (answer 9): it is asked again, and timed from the release
// that is taken.
double runOurs(Rig& rig, const Args& a, const std::function<bool()>& arrived) {
    const size_t results = rig.count(5);
    auto t0 = Clock::now();
    int16_t code = rig.commence(a);
    for (int again = 0; code == 9 && again < 200; ++again) {
        std::this_thread::sleep_for(5ms);
        t0 = Clock::now();
        code = rig.commence(a);
    }
    if (code != 7) {
        rig.fail("PRINT_COMMENCE answered " + std::to_string(code));
        return -1;
    }
    if (!pollUntil(arrived)) {
        rig.fail("the printer did not get every byte");
        return -1;
    }
    const double t = seconds(Clock::now() - t0);
    if (!pollUntil([&] { return rig.count(5) > results; }) || rig.lastOutcome() != 4) {
        rig.fail("the worker did not report the job printed");
        return -1;
    }
    return t;
}

// One anchor run: the tool started, `arrived` polled, the tool awaited.
double runAnchor(const std::vector<std::string>& argv, const fs::path& log, const std::function<bool()>& arrived) {
    peers::PeerProcess tool;
    const auto t0 = Clock::now();
    if (!tool.start(argv, log)) return -1;
    if (!pollUntil(arrived)) {
        failed = true;
        std::fprintf(stderr, "output_bench: %s did not deliver every byte (see %s)\n", argv[0].c_str(), log.c_str());
        return -1;
    }
    const double t = seconds(Clock::now() - t0);
    pollUntil([&] { return !tool.running(); });
    return t;
}

struct Options {
    size_t sizeMb = 200;
    int pairs = 7;
    size_t held = 1000;
    std::vector<std::string> paths;
    bool printersOnDisk = false;
};

// The sink's own limit: the bench sends the file itself, with sendfile from
// the page cache, no process started and nothing checked. No sender that
// goes through this sink can be faster; -1 when it failed.
double runSinkFloor(const fs::path& file, uint16_t port, const std::function<bool()>& arrived) {
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    double t = -1;
    const auto t0 = Clock::now();
    if (in >= 0 && out >= 0 && ::connect(out, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        bool sent = true;
        for (ssize_t n = 1; n > 0;) {
            n = ::sendfile(out, in, nullptr, 1 << 20);
            if (n < 0 && errno == EINTR) n = 1;
            sent = n >= 0;
        }
        ::shutdown(out, SHUT_WR);
        if (sent && pollUntil(arrived)) t = seconds(Clock::now() - t0);
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return t;
}

void benchRaw(Rig& rig, const Options& o, const std::string& job, const fs::path& file, uint64_t size) {
    Timing t;
    std::vector<double> floor;
    for (int i = 0; i < o.pairs; ++i) {
        // Ours and socat alternate; the floor takes each place in turn, so
        // that none of the three always follows the others' writes to disk.
        std::vector<int> sides = {i % 2 == 0 ? 0 : 1, i % 2 == 0 ? 1 : 0};
        sides.insert(sides.begin() + i % 3, 2);
        for (int side : sides) {
            peers::RawSink sink;
            if (!sink.start()) return void(rig.fail("socat sink did not start"));
            const auto arrived = [&] { return sizeOf(sink.outputFile()) == size; };
            const double s =
                side == 0   ? runOurs(rig, order(job, 1, "127.0.0.1", sink.port()), arrived)
                : side == 1 ? runAnchor({"socat", "-u", "-b", "1048576", "OPEN:" + file.string(),
                                         "TCP:127.0.0.1:" + std::to_string(sink.port())},
                                        sink.dir() / "sender.log", arrived)
                            : runSinkFloor(file, sink.port(), arrived);
            if (s < 0 && side == 2) return void(rig.fail("the bench's own send to the sink failed"));
            if (s < 0) return printLine("raw", "socat", t, size);
            (side == 0 ? t.ours : side == 1 ? t.anchor : floor).push_back(s);
            sink.waitForExit(60s);
        }
    }
    printLine("raw", "socat", t, size);
    std::printf("      the sink's floor (the bench's own sendfile) %.3f s: ours %.2f of it, socat %.2f\n",
                median(floor), median(t.ours) / median(floor), median(t.anchor) / median(floor));
    std::fflush(stdout);
}

// Removes the files of lpd's finished jobs so that job numbers can repeat.
void clearLpd(const peers::LpdServer& lpd) {
    pollUntil(
        [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(lpd.dir() / "spool" / "raw", ec)) {
                const std::string name = e.path().filename().string();
                if (name.rfind("hfA", 0) == 0 && peers::readFile(e.path()).find("done_time=") == std::string::npos)
                    return false;
            }
            return true;
        },
        120s);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(lpd.dir() / "spool" / "raw", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("hfA", 0) == 0 || name.rfind("dfA", 0) == 0 || name.rfind("cfA", 0) == 0)
            fs::remove(e.path(), ec);
    }
    for (const auto& e : fs::directory_iterator(lpd.dir() / "out", ec)) fs::remove(e.path(), ec);
}

// LPRng's lpr reads lpd's configuration, which only a private mount
// namespace can put at /etc/lprng/lpd.conf. Making or entering one costs
// tens of milliseconds here, which are not lpr's: a shell is started in one
// once and starts lpr for each file named on its input, as a tool started
// by hand from a prepared shell. It answers each with lpr's exit status.
class LprLauncher {
public:
    ~LprLauncher() { stop(); }
    bool start(const peers::LpdServer& lpd) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return false;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        const std::string loop = "while read -r f; do lpr -P raw@127.0.0.1%" + std::to_string(lpd.port()) +
                                 " \"$f\" </dev/null; echo $?; done";
        const std::string script = "mount --bind '" + (lpd.dir() / "lpd.conf").string() +
                                   "' /etc/lprng/lpd.conf && exec sh -c '" + loop + "'";
        const std::string log = (lpd.dir() / "lpr.log").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (err >= 0) ::dup2(err, 2);
            ::execlp("unshare", "unshare", "-m", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = ::fdopen(out[0], "r");
        return pid_ > 0 && from_;
    }
    // Starts lpr for `file`; the answer comes with finish().
    bool print(const fs::path& file) {
        const std::string line = file.string() + "\n";
        return ::write(to_, line.data(), line.size()) == ssize_t(line.size());
    }
    // lpr's exit status, -1 when the shell has gone.
    int finish() {
        char line[32];
        return from_ && std::fgets(line, sizeof line, from_) ? std::atoi(line) : -1;
    }
    void stop() {
        if (to_ >= 0) ::close(to_);
        if (from_) std::fclose(from_);
        to_ = -1;
        from_ = nullptr;
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
};

// lpd's spool folder during one job, polled: lpd takes the data file into a
// temporary file and renames it to the job's data file (dfA...) once the
// byte that ends it has come. The points are the first poll that saw each.
class LpdSpoolWatch {
public:
    LpdSpoolWatch(fs::path dir, uint64_t size) : folder_(std::move(dir)), size_(size) {}
    void reset() {
        folder_.snapshot();
        data_ = full_ = end_ = {};
    }
    // True once the data file holds every byte.
    bool arrived() {
        const auto now = Clock::now();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder_.dir(), ec)) {
            const std::string name = e.path().filename().string();
            if (folder_.known(name)) continue;
            const uint64_t n = sizeOf(e.path());
            const bool dataFile = name.rfind("dfA", 0) == 0;
            if (!dataFile && name.rfind("hfA", 0) != 0 && n >= kDataSeen && data_ == Clock::time_point{}) data_ = now;
            if (n == size_ && full_ == Clock::time_point{}) full_ = now;
            if (dataFile && n == size_) end_ = now;
        }
        return end_ != Clock::time_point{};
    }
    // Seconds from the first data at lpd to the end, and from every byte at
    // lpd to the end (the closing byte, its acknowledgement, the rename).
    double dataPhase() const { return seconds(end_ - (data_ == Clock::time_point{} ? end_ : data_)); }
    double tail() const { return seconds(end_ - (full_ == Clock::time_point{} ? end_ : full_)); }

private:
    static constexpr uint64_t kDataSeen = 64 << 10;
    FolderWatch folder_;
    uint64_t size_;
    Clock::time_point data_, full_, end_;
};

void benchLpr(Rig& rig, const Options& o, const std::string& job, const fs::path& file, uint64_t size) {
    peers::LpdServer lpd;
    if (!lpd.start()) return void(rig.fail("lpd did not start: " + lpd.reason()));
    LprLauncher lpr;
    if (!lpr.start(lpd)) return void(rig.fail("the shell that starts lpr did not start"));
    Timing t;
    struct Phases {
        std::vector<double> before, data, tail;
    } phases[2];  // ours, lpr
    LpdSpoolWatch spool(lpd.dir() / "spool" / "raw", size);
    for (int i = 0; i < o.pairs; ++i) {
        for (bool ours : {i % 2 == 0, i % 2 != 0}) {
            clearLpd(lpd);
            spool.reset();
            const auto arrived = [&] { return spool.arrived(); };
            double s = -1;
            if (ours) {
                Args a = order(job, 2, "127.0.0.1", lpd.port());
                a.queueText = u"raw";
                s = runOurs(rig, a, arrived);
            } else {
                const auto t0 = Clock::now();
                if (!lpr.print(file) || !pollUntil(arrived)) {
                    rig.fail("lpr did not deliver every byte (see " + (lpd.dir() / "lpr.log").string() + ")");
                } else {
                    s = seconds(Clock::now() - t0);
                    if (const int rc = lpr.finish(); rc != 0) {
                        rig.fail("lpr ended with " + std::to_string(rc));
                        s = -1;
                    }
                }
            }
            if (s < 0) return printLine("lpr", "lpr", t, size);
            (ours ? t.ours : t.anchor).push_back(s);
            Phases& p = phases[ours ? 0 : 1];
            p.before.push_back(s - spool.dataPhase());
            p.data.push_back(spool.dataPhase());
            p.tail.push_back(spool.tail());
        }
    }
    clearLpd(lpd);
    printLine("lpr", "lpr", t, size);
    // Where the time goes, as lpd's spool folder shows it.
    for (int side = 0; side < 2; ++side)
        std::printf("      %-4s before the data at lpd %.4f s   data at lpd %.4f s   (of it, all bytes at lpd to "
                    "the data file %.4f s)\n",
                    side == 0 ? "ours" : "lpr", median(phases[side].before), median(phases[side].data),
                    median(phases[side].tail));
    std::fflush(stdout);
}

// Bytes at the printer that show its data has begun to arrive.
constexpr uint64_t kFirstData = 64 << 10;

void benchIpp(Rig& rig, const Options& o, const std::string& job, const fs::path& file, uint64_t size, bool tls) {
    const char* name = tls ? "ipps" : "ipp";
    const auto dir = peers::makeTempDir("quorvel-benchipp");
    peers::TestCertificates certs;
    if (tls && !peers::makeTestCertificates(dir / "certs", {"DNS:localhost", "IP:127.0.0.1"}, certs))
        return void(rig.fail("no test certificates"));
    peers::IppPrinter printer;
    if (!printer.start(tls ? &certs : nullptr)) return void(rig.fail("ippeveprinter did not start"));
    const std::string host = tls ? "localhost" : "127.0.0.1";
    const std::string uri = std::string(tls ? "ipps://" : "ipp://") + host + ":" + std::to_string(printer.port()) +
                            "/ipp/print";
    peers::writeFile(dir / "print-job.test",
                     "{\n NAME \"Print file\"\n OPERATION Print-Job\n GROUP operation-attributes-tag\n"
                     " ATTR charset attributes-charset utf-8\n ATTR naturalLanguage attributes-natural-language en\n"
                     " ATTR uri printer-uri $uri\n ATTR name requesting-user-name bench\n"
                     " ATTR mimeMediaType document-format application/octet-stream\n FILE $filename\n"
                     " STATUS successful-ok\n}\n");
    Timing t;
    FolderWatch spool(printer.dir() / "spool");
    // Ours and ipptool: until the first data at the printer, and from it to the end.
    std::vector<double> before[2], data[2];
    size_t documents = 0;
    for (int i = 0; i < o.pairs; ++i) {
        for (bool ours : {i % 2 == 0, i % 2 != 0}) {
            spool.snapshot();
            Clock::time_point firstData{}, end{};
            const auto arrived = [&] {
                const auto now = Clock::now();
                if (firstData == Clock::time_point{} && spool.arrived(kFirstData, "", true)) firstData = now;
                if (!spool.arrived(size)) return false;
                end = now;
                return true;
            };
            Args a = order(job, tls ? 4 : 3, host, printer.port());
            a.secureMethod = tls ? 16 : 0;
            a.queueText = platform::text::toUtf16(uri, platform::text::substitute);
            const double s = ours ? runOurs(rig, a, arrived)
                                  : runAnchor({"ipptool", "-f", file.string(), uri, (dir / "print-job.test").string()},
                                              dir / "ipptool.log", arrived);
            if (s < 0) {
                std::fprintf(
                    stderr, "%s\n",
                    printer.log().substr(printer.log().size() > 3000 ? printer.log().size() - 3000 : 0).c_str());
                return printLine(name, "ipptool", t, size);
            }
            (ours ? t.ours : t.anchor).push_back(s);
            const double d = seconds(end - (firstData == Clock::time_point{} ? end : firstData));
            before[ours ? 0 : 1].push_back(s - d);
            data[ours ? 0 : 1].push_back(d);
            // The printer takes one job at a time: wait for its copy, then drop it.
            ++documents;
            pollUntil([&] {
                size_t n = 0;
                std::error_code ec;
                for (const auto& e : fs::directory_iterator(printer.dir() / "jobs", ec))
                    n += e.path().filename().string()[0] != '.';
                return n >= 1;
            });
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(printer.dir() / "jobs", ec)) fs::remove(e.path(), ec);
        }
    }
    (void)documents;
    peers::removeDir(dir);
    printLine(name, "ipptool", t, size);
    for (int side = 0; side < 2; ++side)
        std::printf("      %-7s before the data at the printer %.4f s   data at the printer %.4f s\n",
                    side == 0 ? "ours" : "ipptool", median(before[side]), median(data[side]));
    std::fflush(stdout);
}

void benchHeld(Rig& rig, const Options& o) {
    const std::string small = documentBytes(4096);
    std::string job;
    fs::path file;
    if (!rig.hold(small, job, file)) return;
    auto firstByte = [&](std::vector<double>& out) {
        for (int i = 0; i < o.pairs; ++i) {
            peers::RawSink sink;
            if (!sink.start()) return false;
            const double s = runOurs(rig, order(job, 1, "127.0.0.1", sink.port()),
                                     [&] { return sizeOf(sink.outputFile()) > 0; });
            if (s < 0) return false;
            out.push_back(s);
            sink.waitForExit(60s);
        }
        return true;
    };
    Timing t;  // ours: many held, anchor: few held
    if (!firstByte(t.anchor)) return;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < o.held; ++i) {
        std::string other;
        fs::path otherFile;
        if (!rig.hold(small, other, otherFile)) return;
    }
    const double intake = seconds(Clock::now() - t0);
    if (!firstByte(t.ours)) return;
    std::printf("held  PRINT_COMMENCE to first byte: %zu held %.4f s   2 held %.4f s   ratio %.2f   "
                "[%d runs each; %zu jobs held in %.1f s]\n",
                o.held + 2, median(t.ours), median(t.anchor), median(t.ours) / median(t.anchor), o.pairs, o.held,
                intake);
    std::fflush(stdout);
}

// A printer that takes the connection and then stops reading.
void benchStall(Rig& rig, const std::string& job) {
    const auto dir = peers::makeTempDir("quorvel-benchstall");
    peers::writeFile(dir / "reader.sh", "#!/bin/sh\nexec sleep 600\n", true);
    peers::PeerProcess socat;
    const uint16_t port = peers::freeLoopbackPort();
    if (!socat.start({"socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                      "EXEC:" + (dir / "reader.sh").string()},
                     dir / "socat.log") ||
        !pollUntil([&] { return peers::isListening(port); }, 10s, 10ms))
        return void(rig.fail("the stalled printer did not start"));
    const size_t results = rig.count(5);
    if (rig.commence(order(job, 1, "127.0.0.1", port)) != 7) return void(rig.fail("PRINT_COMMENCE refused"));
    // Time for the socket buffers of both sides to fill.
    std::this_thread::sleep_for(3s);
    if (rig.count(5) > results) return void(rig.fail("the transfer ended before the delete"));
    const auto t0 = Clock::now();
    int8_t answer = -1;
    rig.server.deleteJob("127.0.0.1", rig.clientPort, job, {}, answer);
    const bool ended = pollUntil([&] { return rig.count(5) > results; }, 120s);
    failed = failed || !ended;
    std::printf("stall DELETE_JOB during a transfer to a printer that stopped reading: %s after %.3f s "
                "(command 5 outcome %lld)\n",
                ended ? "ended" : "not ended", seconds(Clock::now() - t0), static_cast<long long>(rig.lastOutcome()));
    std::fflush(stdout);
    socat.stop();
    peers::removeDir(dir);
}

// The held-file check alone: the checksum of a file from the page cache,
// as a raw or IPP print reads it before its first byte.
void benchCheck(const Options& o) {
    const auto dir = peers::makeTempDir("quorvel-benchcheck");
    const fs::path path = dir / "held.bin";
    const uint64_t size = uint64_t(o.sizeMb) << 20;
    peers::writeFile(path, documentBytes(size_t(size)));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failed = true;
        std::fprintf(stderr, "output_bench: %s cannot be opened\n", path.c_str());
        return;
    }
    namespace cs = platform::checksum;
    (void)cs::sumOfFile(fd, size, 1);  // in the page cache, as a held file that was just written
    auto timed = [&](const std::function<bool()>& run) {
        std::vector<double> t;
        for (int i = 0; i < o.pairs; ++i) {
            const auto t0 = Clock::now();
            if (!run()) return -1.0;
            t.push_back(seconds(Clock::now() - t0));
        }
        return median(t);
    };
    const unsigned threads = cs::threadsFor(size);
    const double many = timed([&] { return cs::sumOfFile(fd, size, threads).has_value(); });
    const double one = timed([&] { return cs::sumOfFile(fd, size, 1).has_value(); });
    const double sha = timed([&] {
        std::vector<uint8_t> chunk(1u << 20);
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
        for (uint64_t at = 0; at < size;) {
            const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), off_t(at));
            if (n <= 0) return false;
            EVP_DigestUpdate(ctx.get(), chunk.data(), size_t(n));
            at += uint64_t(n);
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        return EVP_DigestFinal_ex(ctx.get(), md, &length) == 1;
    });
    ::close(fd);
    peers::removeDir(dir);
    if (many < 0 || one < 0 || sha < 0) {
        failed = true;
        std::printf("check failed: the file could not be read\n");
        return;
    }
    const double perGiB = double(1u << 30) / double(size);
    std::printf("check per GiB from the page cache: %.3f s with %u threads (%.3f s for the document), %.3f s "
                "with one, SHA-256 %.3f s   [median of %d, load %.1f]\n",
                many * perGiB, threads, many, one * perGiB, sha * perGiB, o.pairs, loadAverage());
    std::fflush(stdout);
}

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: output_bench [raw|lpr|ipp|ipps|held|stall|check ...] [--size-mb N] [--pairs N] [--held N]\n"
                 "                    [--printers-on-disk]\n"
                 "Times device output from PRINT_COMMENCE to the last byte at a printer program on\n"
                 "127.0.0.1 (quorvelsrv, spoolerd and the fake print server are started here), next\n"
                 "to the plain tool sending the same file; prints the medians and the ratio.\n"
                 "check times the held-file check alone (per GiB, from the page cache).\n"
                 "  --size-mb N  document size (default 200)\n"
                 "  --pairs N    alternating runs of ours and the tool (default 7)\n"
                 "  --held N     further held jobs for the held path (default 1000)\n"
                 "  --printers-on-disk  the printer programs' folders on this machine's disk (default:\n"
                 "               in RAM, /dev/shm, where there is one)\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto number = [&](auto& out) {
            if (i + 1 >= argc) {
                usage(stderr);
                std::exit(2);
            }
            out = static_cast<std::remove_reference_t<decltype(out)>>(std::strtoull(argv[++i], nullptr, 10));
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--size-mb") {
            number(o.sizeMb);
        } else if (a == "--pairs") {
            number(o.pairs);
        } else if (a == "--held") {
            number(o.held);
        } else if (a == "--printers-on-disk") {
            o.printersOnDisk = true;
        } else if (a == "raw" || a == "lpr" || a == "ipp" || a == "ipps" || a == "held" || a == "stall" ||
                   a == "check") {
            o.paths.push_back(a);
        } else {
            std::fprintf(stderr, "output_bench: unknown argument %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (o.paths.empty()) o.paths = {"check", "raw", "lpr", "ipp", "ipps", "held", "stall"};
    if (o.pairs < 1) o.pairs = 1;
    std::printf("load average at start: %.2f on %u cores\n", loadAverage(), std::thread::hardware_concurrency());
    if (std::find(o.paths.begin(), o.paths.end(), "check") != o.paths.end()) benchCheck(o);
    if (std::all_of(o.paths.begin(), o.paths.end(), [](const std::string& p) { return p == "check"; }))
        return failed ? 1 : 0;
    if (::geteuid() != 0) std::fprintf(stderr, "output_bench: not root: lpd cannot run\n");
    ::signal(SIGPIPE, SIG_IGN);

    Rig rig;
    if (!rig.start()) return 1;
    const std::string data = documentBytes(o.sizeMb << 20);
    std::string job;
    fs::path file;
    if (!rig.hold(data, job, file)) {
        rig.stop();
        return 1;
    }
    // The service's own folders are made: what is made from here on (the
    // printer programs' folders) goes where the option says.
    const bool inRam = !o.printersOnDisk && fs::is_directory("/dev/shm") && ::setenv("TMPDIR", "/dev/shm", 1) == 0;
    std::printf("document %zu MiB, held as %s; %d pairs per path, ours and the anchor alternating; "
                "the printer programs' folders %s\n",
                o.sizeMb, file.filename().c_str(), o.pairs, inRam ? "in RAM (/dev/shm)" : "on this machine's disk");
    std::fflush(stdout);
    for (const auto& p : o.paths) {
        if (p == "raw") benchRaw(rig, o, job, file, data.size());
        if (p == "lpr") benchLpr(rig, o, job, file, data.size());
        if (p == "ipp") benchIpp(rig, o, job, file, data.size(), false);
        if (p == "ipps") benchIpp(rig, o, job, file, data.size(), true);
        if (p == "held") benchHeld(rig, o);
    }
    // Last: it deletes the held document.
    if (std::find(o.paths.begin(), o.paths.end(), "stall") != o.paths.end()) benchStall(rig, job);
    rig.stop();
    std::printf("load average at end: %.2f\n", loadAverage());
    return failed ? 1 : 0;
}
