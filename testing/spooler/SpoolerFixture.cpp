/*
 * Runs a spoolerd process for a test and drives it through the spooler's client API. SpoolerDaemon
 * writes the registry settings, forks the daemon on the current system root and polls until it
 * answers; pid_ is the only record of the child and goes back to -1 once the child has been
 * reaped. The free functions don't use that object: they talk to whichever spooler answers, so a
 * daemon has to be up before ports, printers or jobs are made. The functions that wait for a job
 * poll with a deadline, and monitorHostOf reads /proc to find a child of the daemon.
 */
#include "testing/spooler/SpoolerFixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/bytes/ByteCursor.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/spooler/XcvData.h"
#include "platform/text/Text.h"

namespace quorvel::testing {

namespace sp = platform::spooler;
namespace fs = std::filesystem;

namespace {

// Creates the Print key first, because a fresh root may not have it, then stores the value as a
// four-byte REG_DWORD. False means that one of the two steps failed.
bool writeSetting(const char16_t* name, uint32_t value) {
    using namespace platform::registry;
    Key key;
    if (createKey(Root::localMachine(), u"SYSTEM\\CurrentControlSet\\Control\\Print", KEY_ALL_ACCESS, key) !=
        platform::win::ERROR_SUCCESS)
        return false;
    std::vector<uint8_t> b;
    platform::bytes::ByteWriter(b).u32(value);
    return key.setValue(name, REG_DWORD, b.data(), uint32_t(b.size())) == platform::win::ERROR_SUCCESS;
}

}  // namespace

fs::path SpoolerDaemon::spoolerdPath() { return QUORVEL_SPOOLERD; }
fs::path SpoolerDaemon::spoolctlPath() { return QUORVEL_SPOOLCTL; }
fs::path SpoolerDaemon::testMonitorPath() { return QUORVEL_TEST_MONITOR; }
fs::path SpoolerDaemon::testMonitorExPath() { return QUORVEL_TEST_MONITOR_EX; }

// Returns the first error code met, from the registry or from addMonitor. The test monitor reads
// MonitorName only in its initialisation function, so the value is written before the monitor is
// added.
uint32_t addTestMonitor(std::u16string_view name, std::u16string_view reportedName, bool monitorEx) {
    using namespace platform::registry;
    if (!reportedName.empty()) {
        Key key;
        const std::u16string path = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\" + std::u16string(name);
        uint32_t rc = createKey(Root::localMachine(), path, KEY_ALL_ACCESS, key);
        if (rc != platform::win::ERROR_SUCCESS) return rc;
        std::vector<uint8_t> b;
        // The terminating zero is written too and counts in the byte size: "AB" is stored as 6
        // bytes.
        platform::bytes::ByteWriter(b).units(reportedName).u16(0);
        if ((rc = key.setValue(u"MonitorName", REG_SZ, b.data(), uint32_t(b.size()))) != platform::win::ERROR_SUCCESS)
            return rc;
    }
    sp::MonitorInfo m;
    m.pName = std::u16string(name);
    m.pEnvironment = std::u16string(sp::kEnvironment);
    m.pDLLName = platform::text::toUtf16(
        (monitorEx ? SpoolerDaemon::testMonitorExPath() : SpoolerDaemon::testMonitorPath()).string(),
        platform::text::substitute);
    return sp::addMonitor(u"", 2, m);
}

SpoolerDaemon::SpoolerDaemon() : SpoolerDaemon(Options{}) {}

// The result of start() is dropped here, so a test checks running() afterwards. With startNow
// false the test calls start() itself.
SpoolerDaemon::SpoolerDaemon(const Options& options) : options_(options) {
    if (options_.startNow) start();
}

SpoolerDaemon::~SpoolerDaemon() { stop(); }

// A daemon that is already running is left alone, and its settings are not written again. True
// means the spooler answered, not merely that the process was created.
bool SpoolerDaemon::start() {
    if (running()) return true;
    // Written before the fork, so the daemon finds them when it comes up. Both are counts of
    // milliseconds: the default 300ms is stored as 300.
    if (!writeSetting(u"JobRetryDelay", uint32_t(options_.retryDelay.count())) ||
        !writeSetting(u"MonitorCallTimeout", uint32_t(options_.monitorCallTimeout.count())) ||
        !platform::paths::ensureDir(platform::paths::logDir()))
        return false;
    logFile_ = platform::paths::logDir() / "spoolerd.log";
    const std::string exe = (options_.program.empty() ? spoolerdPath() : options_.program).string();
    const std::string root = platform::paths::root().string();
    // O_APPEND keeps the output of an earlier start on the same root. O_CLOEXEC closes this
    // descriptor at exec, while the dup2 copies on 1 and 2 stay open. If the open fails, the
    // daemon still starts, with the test's own output streams.
    const int logFd = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // The environment, made before the fork: the child only calls exec.
    std::vector<std::string> env;
    // Drops the test's own JOURNAL_STREAM, which would describe another stream, and each variable
    // that the options set, so no name occurs twice. The comparison includes the "=": an option
    // "LANG=C" removes "LANG=en" but keeps "LANGUAGE=en".
    auto inherited = [&](std::string_view e) {
        if (e.rfind("JOURNAL_STREAM=", 0) == 0) return false;
        for (const auto& own : options_.environment)
            if (e.rfind(own.substr(0, own.find('=') + 1), 0) == 0) return false;
        return true;
    };
    for (char** e = environ; *e; ++e)
        if (inherited(*e)) env.emplace_back(*e);
    env.insert(env.end(), options_.environment.begin(), options_.environment.end());
    struct stat st {};
    // The value is the device and inode of the file behind standard error, here the log file:
    // device 8 and inode 1234 give "JOURNAL_STREAM=8:1234". It has to be the file that the child
    // gets as descriptor 2, or the two would not match.
    if (options_.journal && logFd >= 0 && ::fstat(logFd, &st) == 0)
        env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    // These pointers refer into the strings of env, so env must not change from here until the
    // exec. execve needs the closing null.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* const argv[] = {"spoolerd", "--root", root.c_str(), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    // The child of a process that may have threads can rely only on async-signal-safe calls, so
    // there is no allocation here. When exec fails, _exit leaves without running the test's exit
    // handlers or flushing its buffers, and the parent sees the child end.
    if (pid == 0) {
        if (logFd >= 0) {
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
        }
        ::execve(exe.c_str(), const_cast<char* const*>(argv), envp.data());
        ::_exit(127);
    }
    if (logFd >= 0) ::close(logFd);
    pid_ = pid;
    // Far above what a start takes on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + 120s;
    // Each round asks the spooler first, then looks whether the child has ended, so a failed exec
    // is noticed within about 20ms instead of after the full time limit.
    while (std::chrono::steady_clock::now() < until) {
        if (sp::spoolerRunning()) return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            // The child has been reaped and its number may be given to another process, so it must
            // not be signalled any more.
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    // On time-out the child may still be alive. pid_ is kept, so stop() or the destructor can end
    // it.
    return false;
}

void SpoolerDaemon::stop(std::chrono::milliseconds grace) {
    // Also guards the signal itself: kill() with -1 would go to every process the test may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // waitpid has no time limit of its own, hence the polling. After SIGKILL a blocking wait is
    // enough, and it leaves no zombie behind.
    const auto until = std::chrono::steady_clock::now() + grace;
    int st = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
}

// The daemon gets no SIGTERM and so no chance to tidy up. The child is reaped before this returns,
// so start() can follow at once on the same root.
void SpoolerDaemon::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
}

// Tells whether the process exists, not whether the spooler answers. A child that has ended is
// reaped here, which is why pid_ is mutable: later calls then neither wait for it nor signal it.
bool SpoolerDaemon::running() const {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Reads the whole file, including what earlier starts on the same root wrote; empty when there is
// no file.
std::string SpoolerDaemon::log() const {
    std::ifstream in(logFile_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

uint32_t addTcpPort(std::u16string_view name, const std::string& host, uint16_t port, std::u16string_view lprQueue) {
    sp::PortData1 d;
    d.sztPortName = std::u16string(name);
    d.sztHostAddress = platform::text::toUtf16(host, platform::text::substitute);
    d.sztIPAddress = d.sztHostAddress;
    // The queue name alone decides the protocol: "" makes a raw port, "lp" an LPR port with the
    // queue "lp".
    d.dwProtocol = lprQueue.empty() ? sp::PROTOCOL_RAWTCP_TYPE : sp::PROTOCOL_LPR_TYPE;
    d.sztQueue = std::u16string(lprQueue);
    d.dwPortNumber = port;
    d.sztSNMPCommunity = u"public";
    d.dwSNMPDevIndex = 1;
    sp::PrinterDefaults def;
    def.DesiredAccess = sp::SERVER_ACCESS_ADMINISTER;
    sp::ScopedPrinter xcv;
    // This form of name opens the monitor itself rather than a printer, as the port doesn't exist
    // yet. Adding a port needs administer access.
    uint32_t rc = sp::openPrinter(u",XcvMonitor Standard TCP/IP Port", xcv.put(), &def);
    if (rc != sp::ERROR_SUCCESS) return rc;
    const auto bytes = d.toBytes();
    uint32_t needed = 0, status = 0;
    rc = sp::xcvData(xcv.get(), u"AddPort", bytes.data(), uint32_t(bytes.size()), nullptr, 0, &needed, &status);
    // There are two results: rc tells whether the call got through, status is the monitor's own
    // answer. A failed call leaves status without meaning, so rc goes first.
    return rc != sp::ERROR_SUCCESS ? rc : status;
}

std::optional<sp::PortData1> tcpPortConfig(std::u16string_view port) {
    sp::PrinterDefaults d;
    d.DesiredAccess = sp::SERVER_ACCESS_ADMINISTER;
    sp::ScopedPrinter h;
    // Opens the existing port by name, such as ",XcvPort P1" for P1.
    if (sp::openPrinter(u",XcvPort " + std::u16string(port), h.put(), &d) != sp::ERROR_SUCCESS) return std::nullopt;
    const auto in = sp::ConfigInfoData1{}.toBytes();
    // The record has a fixed size, so one call is enough and no size has to be asked for first.
    std::vector<uint8_t> out(sp::PortData1::kSize);
    uint32_t needed = 0, status = 0;
    if (sp::xcvData(h.get(), u"GetConfigInfo", in.data(), uint32_t(in.size()), out.data(), uint32_t(out.size()),
                    &needed, &status) != sp::ERROR_SUCCESS ||
        status != 0)
        return std::nullopt;
    sp::PortData1 data;
    if (!sp::PortData1::fromBytes(out.data(), out.size(), data)) return std::nullopt;
    return data;
}

uint32_t addPrinter(std::u16string_view name, std::u16string_view port, std::u16string_view driver,
                    uint32_t attributes) {
    sp::PrinterInfo info;
    info.pPrinterName = std::u16string(name);
    info.pPortName = std::u16string(port);
    info.pDriverName = std::u16string(driver);
    info.pPrintProcessor = u"winprint";
    info.pDatatype = u"RAW";
    info.Attributes = attributes;
    return sp::addPrinter(u"", 2, info, nullptr);
}

// Returns the first error met. A job that fails after StartDocPrinter is aborted, and the abort's
// own result doesn't replace that error.
uint32_t printBytes(std::u16string_view printer, std::string_view data, std::u16string_view document,
                    uint32_t* jobId, uint32_t pages) {
    sp::ScopedPrinter h;
    uint32_t rc = sp::openPrinter(printer, h.put());
    if (rc != sp::ERROR_SUCCESS) return rc;
    sp::DocInfo doc;
    doc.pDocName = std::u16string(document);
    uint32_t id = 0;
    if ((rc = sp::startDocPrinter(h.get(), 1, doc, &id)) != sp::ERROR_SUCCESS) return rc;
    // Stored before any page or data, so the caller can follow the job even if a later step fails.
    if (jobId) *jobId = id;
    // Empty page pairs, all before the data: pages = 3 makes three start and end calls, then one
    // write.
    for (uint32_t i = 0; i < pages && rc == sp::ERROR_SUCCESS; ++i) {
        rc = sp::startPagePrinter(h.get());
        if (rc == sp::ERROR_SUCCESS) rc = sp::endPagePrinter(h.get());
    }
    uint32_t written = 0;
    if (rc == sp::ERROR_SUCCESS) rc = sp::writePrinter(h.get(), data.data(), uint32_t(data.size()), &written);
    if (rc != sp::ERROR_SUCCESS) {
        sp::abortPrinter(h.get());
        return rc;
    }
    return sp::endDocPrinter(h.get());
}

std::optional<sp::JobInfo> findJob(std::u16string_view printer, uint32_t jobId) {
    sp::ScopedPrinter h;
    if (sp::openPrinter(printer, h.put()) != sp::ERROR_SUCCESS) return std::nullopt;
    sp::JobInfo j;
    uint32_t needed = 0;
    // Asked without a buffer, an existing job must answer "insufficient buffer" and give the size
    // for the second call. Any other answer, or a job that goes away between the two calls, gives
    // nullopt.
    if (sp::getJob(h.get(), jobId, 2, nullptr, 0, &needed) != sp::ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    if (sp::getJob(h.get(), jobId, 2, &j, needed, &needed) != sp::ERROR_SUCCESS) return std::nullopt;
    return j;
}

bool waitForJob(std::u16string_view printer, uint32_t jobId, std::chrono::milliseconds timeout,
                bool (*pred)(const sp::JobInfo&)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The job is looked at before the clock, so a zero timeout still makes one check. A job that
    // can't be found counts as not there yet and is waited for until the deadline.
    for (;;) {
        if (auto j = findJob(printer, jobId); j && pred(*j)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::optional<uint32_t> waitForJobEnd(uint32_t jobId, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint32_t outcome = 0;
        // An error counts as "not ended yet", so an id that never gets an outcome comes back as
        // nullopt only after the whole timeout.
        if (sp::jobOutcome(jobId, &outcome) == sp::ERROR_SUCCESS) return outcome;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

namespace {

// A file of /proc/PID; empty when the process is gone (a read of one that
// ended meanwhile fails with ESRCH, which the stream throws).
std::string readProcFile(const fs::path& file) {
    try {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

pid_t monitorHostOf(pid_t spoolerd, const std::string& monitor) {
    std::error_code ec;
    // With ec, a /proc that can't be opened gives an empty loop and -1 instead of an exception.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readProcFile(entry.path() / "stat");
        // The command name stands in parentheses and may itself hold spaces or ")", so fields are
        // counted from the last one. "4242 (spoolerd) S 4200 ..." leaves "S 4200 ...": state S,
        // parent 4200.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent != spoolerd) continue;
        std::string cmdline = readProcFile(entry.path() / "cmdline");
        // Arguments in cmdline each end in a NUL. Turned into spaces, they can be searched as one
        // string, and the space after the name keeps "Mon" from matching "Mon2".
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find("--monitor-host " + monitor + " ") != std::string::npos) return pid_t(std::stoi(pid));
    }
    return -1;
}

}  // namespace quorvel::testing
