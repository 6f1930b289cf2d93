// Start-up, shut-down, monitors and ports, and small helpers of the daemon.
#include "platform/spooler/daemon/Spooler.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/WinError.h"
#include "platform/paths/Paths.h"
#include "platform/security/Identity.h"
#include "platform/system/System.h"
#include "platform/session/Session.h"
#include "platform/text/Text.h"

namespace platform::spooler::daemon {

namespace fs = std::filesystem;

// --- helpers ----------------------------------------------------------------------------

std::u16string upperKey(std::u16string_view s) { return text::upper(s); }

std::u16string computerName() { return system::computerName(); }

// Falls back to the number in decimal when the lookup fails, so uid 1234 without an account gives
// "1234" and the result is never empty for lack of an entry.
std::u16string userNameOf(uint32_t uid) {
    passwd pw{};
    passwd* res = nullptr;
    std::vector<char> buf(16384);
    // getpwuid_r also returns 0 when there is no such user and then leaves res null, so both have
    // to be tested.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name)
        return text::toUtf16(res->pw_name, text::substitute);
    return text::toUtf16(std::to_string(uid), text::substitute);
}

// Without an account entry the uid itself serves as the group number.
uint32_t primaryGidOf(uint32_t uid) {
    passwd pw{};
    passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) return res->pw_gid;
    return uid;
}

// If no session is found for the process, root gets session 0 and other users get session 1.
// logonHigh is always 0 here.
void sessionOfProcess(int32_t pid, uint32_t uid, uint32_t& session, uint32_t& logonLow, uint32_t& logonHigh) {
    // Of its own sessions only, whatever its environment names.
    session = platform::session::sessionIdOfCaller(pid, uid).value_or(uid == 0 ? 0 : 1);
    logonLow = 0;
    logonHigh = 0;
    // Without a real process id there is no /proc entry to read, and the logon stays 0.
    if (pid <= 0) return;
    // The logon: the kernel's audit session of the process.
    std::ifstream sid("/proc/" + std::to_string(pid) + "/sessionid");
    uint64_t audit = 0;
    // 0xFFFFFFFF is the kernel's mark for a process with no audit session, so it counts as no
    // logon and leaves 0.
    if (sid >> audit && audit != 0xFFFFFFFFu) logonLow = uint32_t(audit);
}

std::u16string driverDirectoryWindows() {
    return paths::knownFolderWindowsPath(paths::KnownFolder::System) + u"\\spool\\drivers\\x64";
}
std::u16string printProcessorDirectoryWindows() {
    return paths::knownFolderWindowsPath(paths::KnownFolder::System) + u"\\spool\\prtprocs\\x64";
}

// --- start and stop ---------------------------------------------------------------------------

Spooler::Spooler() = default;

Spooler::~Spooler() { stop(); }

// Only marks the stop and wakes what waits for it. Joining the threads and saving the jobs is left
// to stop().
void Spooler::requestStop() {
    {
        std::lock_guard lock(mu_);
        stopRequested_ = true;
    }
    stopEvent_.set();
    wake();
}

namespace {

// A file already at that path is left untouched, so a real one put there isn't overwritten.
void placeholder(const fs::path& file, std::string_view what) {
    std::error_code ec;
    if (fs::exists(file, ec)) return;
    fs::create_directories(file.parent_path(), ec);
    // A placeholder system file, made again at each start when missing.
    std::ofstream out(file, std::ios::binary);
    out << what << "\n";
}

// Points <system folder>\<file> at a monitor library built beside spoolerd.
bool installMonitorLibrary(const fs::path& built, const std::string& file) {
    std::error_code ec;
    // With no library built, nothing is linked, and seedDefaults() then leaves the monitor out of
    // the records too.
    if (!fs::exists(built, ec)) return false;
    const fs::path target = paths::knownFolder(paths::KnownFolder::System) / file;
    fs::create_directories(target.parent_path(), ec);
    // The link is made under a temporary name and renamed over the target, so the target is never
    // missing in between. A leftover from an earlier run goes first, because create_symlink fails
    // on an existing name.
    const fs::path tmp = target.string() + ".new";
    // A link to an installed library, made again at each start.
    fs::remove(tmp, ec);
    // The path is made absolute because a relative link target would be looked up from the system
    // folder, where the link lies.
    fs::create_symlink(fs::absolute(built), tmp, ec);
    if (ec) return false;
    fs::rename(tmp, target, ec);
    return !ec;
}

}  // namespace

// Runs at each start and fills in only what is missing, so settings, monitors and drivers changed
// since then keep their values.
void Spooler::seedDefaults() {
    using namespace registry;
    std::error_code ec;
    // What is not entered is said; the spooler runs without it.
    const auto entered = [](const std::u16string& what, uint32_t rc) {
        if (rc != ERROR_SUCCESS)
            std::fprintf(stderr, "spoolerd: %s not entered: error %u\n", text::toUtf8(what, text::substitute).c_str(),
                         rc);
    };
    // The default spool folder of the machine, for the programs that read it.
    Key printers;
    if (createKey(Root::localMachine(), kPrintersKey, KEY_ALL_ACCESS, printers) == ERROR_SUCCESS) {
        if (readString(printers, u"DefaultSpoolDirectory").empty())
            entered(u"DefaultSpoolDirectory",
                    writeString(printers, u"DefaultSpoolDirectory",
                                paths::knownFolderWindowsPath(paths::KnownFolder::System) + u"\\spool\\PRINTERS"));
        // Read back rather than reused, so the folder created is the one the registry names, even
        // if it was set to something else.
        if (auto dir = paths::toNative(readString(printers, u"DefaultSpoolDirectory")))
            fs::create_directories(*dir, ec);
    }
    // The monitors that come with the spooler, from beside spoolerd.
    const fs::path exeDir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    const struct {
        const char16_t* name;
        const char* built;
        const char* file;
    } builtIn[] = {
        {u"Local Port", "liblocalmon.so", "localmon.dll"},
        {u"Standard TCP/IP Port", "libtcpmon.so", "tcpmon.dll"},
    };
    const auto known = listMonitors();
    for (const auto& m : builtIn) {
        // The link is renewed even for a monitor already on record; only the record is skipped
        // further down.
        if (!installMonitorLibrary(exeDir / m.built, m.file)) continue;
        bool have = false;
        for (const auto& k : known) have = have || text::equalsIgnoreCase(k.name, m.name);
        if (!have) entered(m.name, saveMonitor({m.name, text::toUtf16(m.file, text::substitute)}));
    }
    // The print processor and driver every Windows machine has.
    const fs::path procDir = *paths::toNative(printProcessorDirectoryWindows());
    const fs::path drvDir = *paths::toNative(driverDirectoryWindows());
    fs::create_directories(procDir, ec);
    fs::create_directories(drvDir / "3", ec);
    // One registered print processor of whatever name is enough to leave winprint out.
    if (listPrintProcessors().empty()) {
        placeholder(procDir / "winprint.dll", "print processor");
        entered(u"winprint", savePrintProcessor({u"winprint", u"winprint.dll"}));
    }
    if (!findDriver(u"Generic / Text Only")) {
        DriverInfo d;
        d.cVersion = 3;
        d.pName = u"Generic / Text Only";
        d.pEnvironment = kEnvironment;
        // Gives the Windows form of the folder drvDir / "3", where the placeholders are put, so
        // the paths in the record and the files on disk have to change together.
        const auto inDir = [&](const char16_t* f) { return driverDirectoryWindows() + u"\\3\\" + f; };
        for (const char* f : {"UNIDRV.DLL", "TTY.GPD", "UNIDRVUI.DLL", "UNIDRV.HLP", "TTYRES.DLL", "UNIRES.DLL",
                              "STDNAMES.GPD"})
            placeholder(drvDir / "3" / f, "printer driver file");
        d.pDriverPath = inDir(u"UNIDRV.DLL");
        d.pDataFile = inDir(u"TTY.GPD");
        d.pConfigFile = inDir(u"UNIDRVUI.DLL");
        d.pHelpFile = inDir(u"UNIDRV.HLP");
        d.pDependentFiles = {inDir(u"TTYRES.DLL"), inDir(u"UNIRES.DLL"), inDir(u"STDNAMES.GPD")};
        d.pDefaultDataType = u"RAW";
        d.pszMfgName = u"Generic";
        d.pszProvider = u"Generic";
        entered(d.pName, saveDriver(d));
    }
}

// The order matters: settings and record writer first, then defaults, monitors, the port map, the
// jobs, and last the threads that work on them. A monitor that doesn't load is reported and
// skipped, and the start still succeeds.
uint32_t Spooler::start() {
    std::error_code ec;
    fs::create_directories(paths::spoolDir(), ec);
    fs::create_directories(paths::runDir(), ec);
    ::chmod(paths::spoolDir().c_str(), 0700);
    // Both settings are in milliseconds; the defaults are ten minutes for a monitor call and ten
    // seconds between tries of a job.
    callTimeout_ = std::chrono::milliseconds(spoolerSetting(u"MonitorCallTimeout", 600000));
    retryDelay_ = std::chrono::milliseconds(spoolerSetting(u"JobRetryDelay", 10000));
    // A setting of 0 becomes 100 ms, so calls aren't given up before a monitor can answer.
    if (callTimeout_.count() < 100) callTimeout_ = std::chrono::milliseconds(100);
    // The callback takes mu_ only after showRecordState() has returned, so that call runs without
    // the lock.
    records_.startWriter([this](const std::vector<uint32_t>& changed) {
        if (!changed.empty()) showRecordState(changed);
        // A job whose first record is on disk now may go to its port.
        std::lock_guard jobsLock(mu_);
        wake();
    });
    // Has to come before listMonitors() below: on a first start this is what enters the built-in
    // monitors, and without it none would be loaded.
    seedDefaults();
    keepPrintersInMemory();
    for (const auto& m : listMonitors()) {
        std::shared_ptr<MonitorHost> host;
        const uint32_t rc = loadMonitor(m, &host);
        if (rc != ERROR_SUCCESS)
            std::fprintf(stderr, "spoolerd: monitor \"%s\" not loaded (%s): %s\n",
                         text::toUtf8(m.name, text::substitute).c_str(), platform::win::describeError(rc).c_str(),
                         text::toUtf8(m.driver, text::substitute).c_str());
    }
    // The port map is made by asking the loaded monitors, so it would be empty if built any
    // earlier.
    refreshPorts();
    // Once the monitors say which ports are theirs.
    cupsQueues_.start([this](const std::u16string& ports) {
        // One port that belongs to kProductMonitor is enough for a yes, whichever monitors have
        // the others.
        for (const auto& port : splitPorts(ports))
            if (const auto host = monitorForPort(port); host && text::equalsIgnoreCase(host->name(), kProductMonitor))
                return true;
        return false;
    });
    {
        // The jobs are in place before the scheduler thread exists, so its first pass already sees
        // the whole queue.
        std::lock_guard lock(mu_);
        loadJobs();
    }
    scheduler_ = std::thread(&Spooler::schedulerLoop, this);
    // Jobs a backend held when the spooler stopped, and CUPS jobs it lost.
    loadLostCupsJobs();
    watchVerdicts();
    return ERROR_SUCCESS;
}

// The destructor calls this as well; stopped_ makes a second call return at once. Running jobs get
// one grace period to finish, and a second one after their monitor hosts have been ended, so the
// two waits together last at most twice kStopGrace.
void Spooler::stop() {
    {
        std::unique_lock lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        stopRequested_ = true;
        stopEvent_.set();
        wake();
        // Jobs being printed give their port back; they stay queued.
        cv_.wait_for(lock, kStopGrace, [&] { return runners_ == 0; });
    }
    // A monitor call still running (a monitor waiting for its peer) does not
    // hold the stop: its host ends, and the call fails; the job stays queued.
    bool waiting;
    {
        // Counted again under the lock, since the wait above may have ended by timeout with jobs
        // still running.
        std::lock_guard lock(mu_);
        waiting = runners_ != 0;
    }
    if (waiting) {
        stopMonitorHosts();
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, kStopGrace, [&] { return runners_ == 0; });
    }
    // Joined before the jobs are saved below, so the scheduler no longer changes them meanwhile.
    if (scheduler_.joinable()) scheduler_.join();
    {
        std::thread verdicts;
        {
            // The thread is moved out under the lock and joined after it is released; joining with
            // verdictMu_ held would hang if the thread needed that lock to finish.
            std::lock_guard lock(verdictMu_);
            verdicts = std::move(verdictThread_);
        }
        if (verdicts.joinable()) verdicts.join();
    }
    {
        std::lock_guard lock(mu_);
        for (auto& [id, j] : jobs_) {
            j->closeSpoolFile();
            // One being deleted keeps the record it has: if it was cancelled
            // while it spooled, that record has it dropped at a start.
            if (!j->spooling && !j->deleting) records_.persist(*j);
        }
    }
    // Comes after the last persist() call above, so the writer is still running when the final
    // records are handed over.
    records_.stopWriter();
    stopMonitorHosts();
    cupsQueues_.stop();
    stopKeepingPrinters();
}

// The hosts are copied under the lock and stopped without it, each in its own thread, so the wait
// is that of the slowest host and not the sum. The map keeps its entries, so when stop() comes
// here twice, the hosts are told to stop twice.
void Spooler::stopMonitorHosts() {
    std::vector<std::shared_ptr<MonitorHost>> hosts;
    {
        std::lock_guard lock(monitorsMu_);
        for (auto& [name, h] : monitors_) hosts.push_back(h);
    }
    std::vector<std::thread> stoppers;
    for (auto& h : hosts) stoppers.emplace_back([h] { h->stop(); });
    for (auto& t : stoppers) t.join();
}

// --- monitors and ports --------------------------------------------------------------------------

namespace {
// The forms are tried in order: a native absolute path is used as it stands, a Windows path is
// translated, and a bare file name such as localmon.dll is looked for in the system folder. An
// empty name, or a relative path with folders in it, gives nothing, and loadMonitor() then reports
// ERROR_MOD_NOT_FOUND.
std::optional<std::string> monitorLibraryPath(const std::u16string& driver) {
    if (driver.empty()) return std::nullopt;
    if (driver[0] == u'/') return text::toUtf8(driver, text::substitute);
    if (auto native = paths::toNative(driver)) return native->string();
    if (paths::isSinglePathElement(driver))
        return (paths::knownFolder(paths::KnownFolder::System) / text::toUtf8(driver, text::substitute)).string();
    return std::nullopt;
}
}  // namespace

// The host is started before it is entered in the map, so a monitor that fails to start is never
// found by other calls. An entry of the same name is replaced.
uint32_t Spooler::loadMonitor(const MonitorRecord& rec, std::shared_ptr<MonitorHost>* out) {
    const auto lib = monitorLibraryPath(rec.driver);
    if (!lib) return ERROR_MOD_NOT_FOUND;
    auto host = std::make_shared<MonitorHost>(rec.name, *lib);
    const uint32_t rc = host->start();
    if (rc != ERROR_SUCCESS) return rc;
    {
        std::lock_guard lock(monitorsMu_);
        // Keyed in upper case, so "Local Port" and "LOCAL PORT" are one monitor; monitorNamed()
        // has to build its key the same way.
        monitors_[upperKey(rec.name)] = host;
    }
    if (out) *out = host;
    return ERROR_SUCCESS;
}

// The shared pointer keeps the host alive for the caller even if its entry is replaced meanwhile.
std::shared_ptr<MonitorHost> Spooler::monitorNamed(std::u16string_view name) {
    std::lock_guard lock(monitorsMu_);
    auto it = monitors_.find(upperKey(name));
    return it == monitors_.end() ? nullptr : it->second;
}

// Asks each monitor in turn for its ports and, if a map is given, notes which monitor has which
// port. The hosts are copied first, because a call may take up to 30 seconds and monitorsMu_ must
// not be held that long.
std::vector<PortInfo> Spooler::allPorts(std::map<std::u16string, std::u16string>* portToMonitor) {
    std::vector<std::pair<std::u16string, std::shared_ptr<MonitorHost>>> hosts;
    {
        std::lock_guard lock(monitorsMu_);
        for (auto& [k, h] : monitors_) hosts.emplace_back(k, h);
    }
    std::vector<PortInfo> out;
    for (auto& [key, h] : hosts) {
        wire::Writer w;
        w.u32(2);
        std::vector<uint8_t> reply;
        size_t off = 0;
        // A monitor that fails or doesn't answer in time is passed over, and the ports of the
        // others are still returned.
        if (h->call(HostOp::EnumPorts, w, std::chrono::seconds(30), reply, &off) != ERROR_SUCCESS) continue;
        // A malformed reply drops that monitor's list and the loop goes on with the next host.
        try {
            wire::Reader r(reply.data() + off, reply.size() - off);
            for (auto& p : wire::getList<PortInfo>(r)) {
                if (p.pPortName.empty()) continue;
                // If two monitors name the same port, the later one gets it in the map, while the
                // list holds both. This has to come before the move below, which takes p's
                // contents.
                if (portToMonitor) (*portToMonitor)[upperKey(p.pPortName.view())] = key;
                out.push_back(std::move(p));
            }
        } catch (const wire::Error&) {
        }
    }
    return out;
}

// The new map is built without the lock, since allPorts() takes it itself, and then put in whole.
// Ports of a monitor that didn't answer are missing until a later refresh.
void Spooler::refreshPorts() {
    std::map<std::u16string, std::u16string> map;
    allPorts(&map);
    std::lock_guard lock(monitorsMu_);
    portMonitor_ = std::move(map);
}

// A port not in the map, or one whose monitor is no longer loaded, causes one refresh and a second
// look, so a port added since the last refresh is still found. An unknown name therefore costs a
// round of calls to all monitors.
std::shared_ptr<MonitorHost> Spooler::monitorForPort(std::u16string_view port) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::lock_guard lock(monitorsMu_);
            auto it = portMonitor_.find(upperKey(port));
            if (it != portMonitor_.end()) {
                auto m = monitors_.find(it->second);
                if (m != monitors_.end()) return m->second;
            }
        }
        // Called with monitorsMu_ released, because refreshPorts() locks it again.
        if (attempt == 0) refreshPorts();
    }
    return nullptr;
}

// One port without a monitor fails the whole list, and so does an empty list. May wait on the
// monitors, as each unknown port leads to a refresh.
uint32_t Spooler::validatePorts(std::u16string_view ports) {
    const auto list = splitPorts(ports);
    if (list.empty()) return win::ERROR_UNKNOWN_PORT;
    for (const auto& p : list)
        if (!monitorForPort(p)) return win::ERROR_UNKNOWN_PORT;
    return ERROR_SUCCESS;
}

}  // namespace platform::spooler::daemon
