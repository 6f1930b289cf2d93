/*
 * Starts printer-side servers as child processes and collects what clients send them.
 * makeTestCertificates() drives openssl through runProgram(), which blocks, while TlsServer and
 * IppPrinter keep their long-running programs in PeerProcess members. Both servers pick a port,
 * launch, and try again with another port if nothing listens. Received data travels through files
 * in dir_, which the waiting methods poll; stop() leaves those files readable and the destructors
 * remove them.
 */
#include "testing/peers/NetPeers.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quorvel::testing::peers {

namespace {

// For paths going into shell text; the path must not contain a single quote, which would end the
// quoting early.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Looks the port up with isListening() instead of connecting, because a probe would use up the one
// connection s_server accepts. It gives up as soon as the process ends, so the caller can soon try
// another port.
bool waitListening(PeerProcess& process, uint16_t port) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until && process.running()) {
        if (isListening(port)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

bool runProgram(const std::vector<std::string>& argv, const fs::path& log) {
    if (argv.empty()) return false;
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    // The pointers refer to the strings in args, which must therefore stay unchanged until the
    // spawn.
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Append mode lets several runs share one log. Descriptor 2 is duplicated from 1 afterwards,
    // so the order of these actions matters.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp() returns the error number itself and does not report through errno.
    if (rc != 0) return false;
    int status = 0;
    // A signal can interrupt the wait; without the retry the child would stay unreaped and status
    // would be meaningless.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool makeTestCertificates(const fs::path& dir, const std::vector<std::string>& names, TestCertificates& out,
                          const std::string& commonName) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path log = dir / "openssl.log";
    // The paths are filled in before openssl runs, so they are set even when the result is false.
    out.caCert = dir / "ca.crt";
    out.caKey = dir / "ca.key";
    out.serverCert = dir / "server.crt";
    out.serverKey = dir / "server.key";
    const fs::path csr = dir / "server.csr";
    const fs::path ext = dir / "server.ext";
    std::string san;
    for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
    // The extensions are given at signing time through a file, since "openssl x509 -req" does not
    // carry them over from the request by default.
    writeFile(ext, "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\nsubjectAltName=" + san + "\n");
    // Three steps, each needing files from the one before: the self-signed CA, the server key with
    // its request, then the certificate signed by the CA. The chain stops at the first failure.
    return runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-keyout", out.caKey.string(), "-out", out.caCert.string(), "-days", "2", "-subj",
                       "/CN=quorvel test ca"},
                      log) &&
           runProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                       out.serverKey.string(), "-out", csr.string(), "-subj", "/CN=" + commonName},
                      log) &&
           runProgram({"openssl", "x509", "-req", "-in", csr.string(), "-CA", out.caCert.string(), "-CAkey",
                       out.caKey.string(), "-CAcreateserial", "-out", out.serverCert.string(), "-days", "2",
                       "-extfile", ext.string()},
                      log);
}

// --- TlsServer ----------------------------------------------------------------------------

TlsServer::~TlsServer() {
    stop();
    removeDir(dir_);
}

bool TlsServer::start(const TestCertificates& certs, const std::vector<std::string>& extra) {
    if (dir_.empty()) dir_ = makeTempDir("quorvel-tlsserver");
    if (dir_.empty()) return false;
    // A port found free can be taken by someone else before the server binds it, hence several
    // attempts with a new port each time.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeLoopbackPort();
        // s_server ends when its input ends: a long sleep keeps it open.
        std::string cmd = "sleep 600 | exec openssl s_server -accept 127.0.0.1:" + std::to_string(port_) +
                          " -cert " + quoted(certs.serverCert) + " -key " + quoted(certs.serverKey) +
                          " -naccept 1 -quiet";
        for (const auto& e : extra) cmd += " " + e;
        // The redirection belongs to openssl, the last command of the pipeline, so out.bin holds
        // its standard output while errors go to s_server.log. Each launch empties the file.
        cmd += " > " + quoted(dir_ / "out.bin");
        if (!process_.start({"sh", "-c", cmd}, dir_ / "s_server.log")) return false;
        if (waitListening(process_, port_)) return true;
        process_.stop();
    }
    return false;
}

// PeerProcess signals the whole process group, which takes the shell, the sleep and openssl
// together.
void TlsServer::stop() { process_.stop(); }

std::string TlsServer::received() const { return readFile(dir_ / "out.bin"); }

bool TlsServer::waitForBytes(uint64_t bytes, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::error_code ec;
        // A file that does not exist yet sets ec and simply counts as not enough. The size is
        // checked before the clock, so even a zero timeout looks once.
        const auto size = fs::file_size(dir_ / "out.bin", ec);
        if (!ec && size >= bytes) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// --- IppPrinter -----------------------------------------------------------------------------

IppPrinter::~IppPrinter() {
    stop();
    removeDir(dir_);
}

bool IppPrinter::start(const TestCertificates* certs) {
    if (dir_.empty()) dir_ = makeTempDir("quorvel-ipp");
    if (dir_.empty()) return false;
    std::error_code ec;
    fs::create_directories(dir_ / "spool", ec);
    fs::create_directories(dir_ / "ssl", ec);
    fs::create_directories(dir_ / "jobs", ec);
    // The file names match the host name passed with -n below, by which the printer finds its
    // certificate.
    if (certs) {
        fs::copy_file(certs->serverCert, dir_ / "ssl" / "localhost.crt", fs::copy_options::overwrite_existing, ec);
        fs::copy_file(certs->serverKey, dir_ / "ssl" / "localhost.key", fs::copy_options::overwrite_existing, ec);
    }
    // Documents are numbered in the order they arrive.
    writeFile(dir_ / "save.sh",
              "#!/bin/sh\nn=$(ls " + quoted(dir_ / "jobs") + " | wc -l)\ncp \"$1\" " + quoted(dir_ / "jobs") +
                  "/.tmp && mv " + quoted(dir_ / "jobs") + "/.tmp " + quoted(dir_ / "jobs") +
                  "/$(printf %06d $n)\n",
              true);
    const fs::path socket = dir_ / "dbus.sock";
    // --nofork keeps the bus as the very process that dbus_ tracks and can stop.
    if (!dbus_.start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()},
                     dir_ / "dbus.log"))
        return false;
    // The printer is launched only once the bus socket exists, because it is told to connect
    // there.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(socket) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    if (!fs::exists(socket)) return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeLoopbackPort();
        // The private session bus is handed to the printer as its system bus, through the child's
        // environment only, so no system-wide D-Bus is needed.
        if (!process_.start(
                {"ippeveprinter", "-r", "off", "-n", "localhost", "-p", std::to_string(port_), "-K",
                 (dir_ / "ssl").string(), "-d", (dir_ / "spool").string(), "-c", (dir_ / "save.sh").string(), "-f",
                 "application/pdf,application/postscript,application/vnd.hp-pcl,application/octet-stream",
                 "QuorvelTest"},
                dir_ / "ippeveprinter.log", {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + socket.string()}))
            return false;
        if (waitListening(process_, port_)) return true;
        process_.stop();
    }
    return false;
}

void IppPrinter::stop() {
    // The printer goes first, while its bus is still there.
    process_.stop();
    dbus_.stop();
}

std::string IppPrinter::uri() const { return "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print"; }

// On timeout this returns whatever has arrived, which may be fewer documents than count; it may
// also be more. save.sh copies to a dot file and renames it, and dot files are skipped here, so a
// half-copied document is not returned.
std::vector<std::string> IppPrinter::waitForDocuments(size_t count, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::vector<fs::path> files;
    for (;;) {
        files.clear();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_ / "jobs", ec))
            if (e.path().filename().string()[0] != '.') files.push_back(e.path());
        if (files.size() >= count || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(20ms);
    }
    // The names are padded to six digits, so sorting by name gives arrival order: 000002 comes
    // before 000010.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(readFile(f));
    return out;
}

std::string IppPrinter::log() const { return readFile(dir_ / "ippeveprinter.log"); }

}  // namespace quorvel::testing::peers
