// The running service: the start-up that needs the spooler, the threads in
// their order, the wait loop with the reaper, and the stop sequence.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <system_error>
#include <thread>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/logging/Logging.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/printers/PrinterInventory.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/security/SecurityHelpers.h"
#include "foundation/src/system/OsUtils.h"
#include "libs/jobmonitor/JobMonitor.h"
#include "platform/paths/Paths.h"
#include "platform/service/Service.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/common/FileHelpers.h"
#include "service/core/base/CQVLService.h"
#include "service/core/base/ServiceControl.h"

namespace client {

namespace {

constexpr const char* kRunFunction = "client::CQVLService::startListenerThreadsAndWaitForShutdown";

// Writes one event log entry under the run's function name while holding the event log lock.
// Exceptions from the logging call are swallowed, so a failed entry cannot end the start or the
// stop.
void runLog(int32_t level, const std::string& text) {
    std::lock_guard lock(CQVLService::eventLogLock());
    try {
        quorvel::logging::logToEventLog(level, "CQVLService", kRunFunction, 1, text);
    } catch (...) {
    }
}

std::u16string regText(std::u16string_view name) { return regReadString(HKEY_LOCAL_MACHINE, keys::kProduct, name); }
void regSetText(std::u16string_view name, const std::u16string& value) {
    regWriteString(HKEY_LOCAL_MACHINE, keys::kProduct, name, value);
}

// A random (version 4) UUID in lower-case text form.
std::u16string newUuid() {
    std::random_device rd;
    uint8_t b[16];
    for (int i = 0; i < 16; i += 4) {
        uint32_t r = rd();
        // Each random number fills four bytes, lowest byte first: 0x11223344 gives 44, 33, 22, 11.
        for (int j = 0; j < 4; ++j) b[i + j] = static_cast<uint8_t>(r >> (8 * j));
    }
    // The high half of byte 6 becomes the version, 4, so 0xAB turns into 0x4B. The top two bits of
    // byte 8 become the variant, binary 10, so 0xFF turns into 0xBF.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    // 32 hex digits, 4 hyphens and the terminating null make 37.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return platform::text::toUtf16(text, platform::text::substitute);
}

// The spooler counts as responding when a handle can be opened with an empty printer name; the
// handle is closed at once.
bool spoolerResponds() {
    platform::spooler::PrinterDefaults defaults;
    defaults.DesiredAccess = 0x20002;
    platform::spooler::PrinterHandle h = nullptr;
    if (platform::spooler::openPrinter(std::u16string_view(), &h, &defaults) != 0 || !h) return false;
    platform::spooler::closePrinter(h);
    return true;
}

// Used at the first start when no addProductPort hook is set. The port's name is the queue's UUID,
// which is also the name setPrinterPort is given afterwards.
bool defaultAddProductPort(const std::u16string& queueUuid) {
    platform::spooler::PortInfo info;
    info.pName = queueUuid;
    return platform::spooler::addPortEx(std::u16string_view(), 1, info, u"Quorvel") == 0;
}

// Used by stopThreads when no purgePrinter hook is set. The purge drops the jobs waiting on the
// printer, and the handle is closed whether or not it worked.
bool defaultPurgePrinter(const std::u16string& printerName) {
    platform::spooler::PrinterDefaults defaults;
    defaults.DesiredAccess = platform::spooler::PRINTER_ALL_ACCESS;
    platform::spooler::PrinterHandle h = nullptr;
    if (platform::spooler::openPrinter(printerName, &h, &defaults) != 0 || !h) return false;
    bool ok = platform::spooler::setPrinter(h, 0, nullptr, platform::spooler::PRINTER_CONTROL_PURGE) == 0;
    platform::spooler::closePrinter(h);
    return ok;
}

// The monitor uses the service object until it has ended: its entry stays in
// the list, so that the stop sequence waits for it like for every thread.
void defaultStopPrinterMonitor(CQVLService& service, const std::u16string& printerName) {
    // The lock keeps entries from being erased while the list is walked. Only the first live
    // monitor of the printer is told to stop.
    std::lock_guard lock(CQVLService::threadListLock());
    for (auto& entry : service.threadList()) {
        // A monitor already told to stop may still be listed: skip it.
        if (entry.kind == kThreadJobMonitor && entry.key == printerName && entry.thread &&
            !entry.thread->stopRequested() && !entry.thread->ended()) {
            entry.thread->requestStop();
            return;
        }
    }
}

void startPrinterChangeWatchers(CQVLService& service) {
    CPrinterInventoryList inventory;
    enumeratePrinterInventory(inventory, platform::spooler::PRINTER_ENUM_LOCAL | platform::spooler::PRINTER_ENUM_CONNECTIONS,
                              1, 1, 1, 0, 0, 0);
    for (const auto& item : inventory) {
        const std::u16string name = item->getPrinterName();
        if (CregistryClient::regPrinterHasQueue(name)) continue;
        // A hook takes the place of the thread altogether: the target below is then not built.
        if (auto& hook = service.parts().hooks.startPrinterChangeWatcher) {
            hook(service, name);
            continue;
        }
        JobMonitorTarget target;
        target.printerName = name;
        target.serverAddress = service.getServerIp();
        target.serverPort = service.getServerPort();
        target.shareName = item->getShareName();
        target.serverName = item->getServerName();
        target.location = item->getLocation();
        target.comment = item->getComment();
        target.portMonitor = item->getPortMonitor();
        target.portName = item->getPortName();
        target.lprQueue = item->getLprQueue();
        target.snmpCommunity = item->getSnmpCommunity();
        target.portNumber = static_cast<uint16_t>(item->getPortNumber());
        target.snmpIndex = static_cast<uint8_t>(item->getSnmpIndex());
        // The IP address wins; the host name is used only when the inventory has no address.
        target.address = item->getIpAddress().empty() ? item->getHostName() : item->getIpAddress();
        try {
            // The target is captured by value because the thread outlives this loop. Being
            // detached, it is not entered in the thread list here, so the stop sequence does not
            // wait for it. If a thread cannot be made, that printer goes without a watcher and the
            // loop carries on.
            std::thread([target]() { printerChangeWatcherThread(target); }).detach();
        } catch (...) {
        }
    }
}

}  // namespace

// The id of one item of ClientUniqueIdList; empty when it yields none.
static std::u16string clientIdOfItem(CQVLService& service, const std::u16string& item, std::u16string& valueName) {
    // For each known item valueName comes back set, even when no id is found. A SID or GUID that
    // could be read is also stored under that name, and when a later lookup fails the stored value
    // is used in its place.
    if (item == u"CDASID" || item == u"ComputerDomainAccountSID") {
        valueName = u"ComputerDomainAccountSID";
        const std::u16string domain = service.getPrimaryDomain();
        if (domain.empty()) {
            // Without a domain the stored SID is blanked and not read back, so a SID from an
            // earlier membership does not live on as this machine's id.
            regSetText(valueName, u"");
            return {};
        }
        // A computer's domain account ends in a dollar sign: domain CORP and computer PC7 give
        // CORP\PC7$.
        const std::u16string account = domain + u"\\" + service.getComputerName() + u"$";
        std::u16string sid;
        uint32_t error = 0;
        // Up to four tries in a row without a pause, ending at the first SID. The error left by
        // the last try goes into the log entry below.
        for (int attempt = 0; attempt < 4 && sid.empty(); ++attempt) sid = getAccountSidString(account, error);
        if (!sid.empty()) {
            regSetText(valueName, sid);
            return sid;
        }
        runLog(1, quorvel::os::formatErrorMessage("Unable get ComputerDomainAccountSID", error));
        return regText(valueName);
    }
    if (item == u"MSID" || item == u"MachineSID") {
        valueName = u"MachineSID";
        uint32_t error = 0;
        std::u16string sid = getAccountSidString(u"\\" + service.getComputerName(), error);
        if (!sid.empty()) {
            regSetText(valueName, sid);
            return sid;
        }
        runLog(1, quorvel::os::formatErrorMessage("Unable get MachineSID", error));
        return regText(valueName);
    }
    if (item == u"MGUID" || item == u"MachineGUID") {
        valueName = u"MachineGUID";
        std::u16string guid = CregistryClient::regReadMachineGuid();
        if (!guid.empty()) {
            regSetText(valueName, guid);
            return guid;
        }
        runLog(1, quorvel::os::formatErrorMessage("Unable get MachineGUID", 0));
        return regText(valueName);
    }
    if (item == u"CREATED" || item == u"CreatedUUID") {
        valueName = u"CreatedUUID";
        // The stored UUID wins, so the id stays the same over restarts; a new one is made only
        // when the value is empty.
        std::u16string created = regText(valueName);
        if (created.empty()) {
            created = newUuid();
            regSetText(valueName, created);
        }
        return created;
    }
    // An unknown item leaves valueName empty and the caller moves on to the next one.
    return {};
}

// Takes the items of ClientUniqueIdList in order and stops at the first that yields an id: with
// "MSID;CREATED", a machine SID that can be had wins and no UUID is made. ClientUniqueId records
// the name of the value used, not the id itself, or NONE when no item gave one.
std::string CQVLService::resolveClientUniqueId() {
    for (const auto& item : splitSemicolonList(regText(u"ClientUniqueIdList"))) {
        std::u16string valueName;
        std::u16string id = clientIdOfItem(*this, item, valueName);
        if (!id.empty()) {
            regSetText(u"ClientUniqueId", valueName);
            return platform::text::toUtf8(id, platform::text::substitute);
        }
    }
    regSetText(u"ClientUniqueId", u"NONE");
    return {};
}

bool CQVLService::startRunThread(RunThread which, bool consoleOutput) {
    ServiceThread::Body body = parts_.runThread(which).body;
    if (!body) return true;  // not part of this service
    const bool reports = parts_.runThread(which).reportsReady;
    // Announced before the thread is made: afterwards would be too late for a thread that reports
    // ready at once.
    if (reports) awaitRunThreadReady();
    try {
        std::lock_guard lock(threadListLock());
        startServiceThread(runThreadKind(which), u"", runThreadName(which), std::move(body));
        // Raised only after the thread was made and under the same lock, so a failed start is not
        // counted.
        ++runThreadCount_;
        return true;
    } catch (...) {
        // EAGAIN and the like: the service cannot run as configured.
        const std::string text = "_beginthreadex " + std::string(runThreadName(which)) + " failed";
        std::string why = "unknown error";
        try {
            // Throws the current exception again only to sort it by type. system_error derives
            // from exception, so its handler must come first; it gives the system's text for the
            // code. Anything that is no std::exception keeps "unknown error".
            throw;
        } catch (const std::system_error& e) {
            why = e.code().message();
        } catch (const std::exception& e) {
            why = e.what();
        } catch (...) {
        }
        // A thread that was never made cannot report for itself, so its announcement is settled
        // here before the failure is recorded.
        if (reports) reportRunThreadReady();
        failServiceStart(text + ": " + why);
        QUORVEL_LOG(2, quorvel::logging::LOG_TIMESTAMP, text + ": " + why);
        runLog(2, text + "\n" + why);
        if (consoleOutput) std::cout << text << "\n" << why << std::endl;
        return false;
    }
}

// Runs the service on the calling thread, from start to stop. Failures of the spool folder or the
// service pipe return endProcess(1); a thread that cannot be made, a failed start and an ordinary
// stop go through stopThreads and return a default result.
RunResult CQVLService::startListenerThreadsAndWaitForShutdown(ServiceSemaphore* shutdown, bool consoleOutput) {
    const ServiceTimings& t = timings();
    const ServiceHooks& hooks = parts_.hooks;

    // 1.
    stoppingFlag().store(0);
    // Must come before the first startRunThread, which announces threads and may record a failure
    // in this state.
    resetServiceStart();
    QUORVEL_LOG(0, quorvel::logging::LOG_TIMESTAMP, "service starting");

    // 2. Server UUID replacement, applied once per request.
    const std::u16string replace = regText(u"ReplaceServerUUID");
    if (!replace.empty() && replace != regText(u"ReplacedServerUUID")) {
        bool replaced = hooks.replaceServerUuidOnQueues ? hooks.replaceServerUuidOnQueues(*this, replace) : false;
        if (replaced)
            writeEventLog("ReplaceServerUUID succeeded. At least one printer queue had its serverUUID replaced.", 0, 1);
        else
            writeEventLog(
                "ReplaceServerUUID failed to replace any serverUUIDs on any queues (this can be ok if there were no "
                "serverUUIDs that needed replacing)",
                0, 2);
        // Recorded after a failed replacement too, so the same UUID is not tried again at the next
        // start; a different one is.
        regSetText(u"ReplacedServerUUID", replace);
    }

    // 3. Client unique id.
    setClientUniqueId(resolveClientUniqueId());

    // 4. Spool folder.
    if (getSpoolPath().empty()) {
        // Pauses between attempts but not after the last: three attempts make two pauses.
        for (uint32_t attempt = 0; attempt < t.runSpoolPathAttempts; ++attempt) {
            std::u16string path = CregistryClient::regReadMonitorSpoolPath();
            if (!path.empty()) {
                setSpoolPath(path);
                break;
            }
            if (attempt + 1 < t.runSpoolPathAttempts) std::this_thread::sleep_for(t.retryInterval);
        }
        if (getSpoolPath().empty()) {
            QUORVEL_LOG(2, quorvel::logging::LOG_TIMESTAMP, "Unable to read spoolpath, terminating.");
            runLog(2, "Unable to read spoolpath, terminating.");
            // For whoever started the program: the fixed text and the cause.
            std::cerr << "Unable to read spoolpath, terminating.\nSpoolPath of "
                         "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Quorvel is "
                         "missing or empty"
                      << (platform::spooler::spoolerRunning() ? "" : "; " + platform::spooler::spoolerNotRunningText())
                      << std::endl;
            return RunResult::endProcess(1);
        }
    }

    // 5. Spool folder write test. Job data is the service's alone.
    if (const auto spool = platform::paths::toNative(getSpoolPath()); spool && !platform::paths::makePrivate(*spool))
        runLog(1, "The spool folder " + platform::text::toUtf8(getSpoolPath(), platform::text::substitute) + " could not be closed to other users.");
    if (!testFolderWrite(getSpoolPath())) {
        // Saved at once, because the logging and path calls that follow may change errno.
        const int err = errno;
        const std::string text = "Unable to perform test write to spoolpath (" + platform::text::toUtf8(getSpoolPath(), platform::text::substitute) + "), terminating.";
        QUORVEL_LOG(2, quorvel::logging::LOG_TIMESTAMP, "Unable to perform test write to spoolpath, terminating.");
        runLog(2, text);
        const auto native = platform::paths::toNative(getSpoolPath());
        std::cerr << text << "\n"
                  << (native ? native->string() : platform::text::toUtf8(getSpoolPath(), platform::text::substitute)) << ": " << std::strerror(err) << std::endl;
        return RunResult::endProcess(1);
    }

    // 6. Spooler.
    uint32_t failedChecks = 0;
    bool spoolerUp = false;
    // A silent spooler delays the start but does not prevent it. Each failed check costs one retry
    // interval, the last one included.
    while (failedChecks < t.spoolerChecks) {
        if (spoolerResponds()) {
            spoolerUp = true;
            break;
        }
        ++failedChecks;
        std::this_thread::sleep_for(t.retryInterval);
    }
    // A spooler that came up after four failed checks or fewer is not mentioned in the event log;
    // from the fifth on, the delay is logged as a warning.
    if (!spoolerUp)
        runLog(2, "Spooler is not responding after 30 seconds, will still start, but functionality will be impaired!");
    else if (failedChecks > 4)
        runLog(1, "Spooler was not responding, delayed startup completion " + std::to_string(failedChecks) + " seconds");

    // 7. Port migration on a detached thread.
    if (hooks.migratePrinters) {
        // One bit for each log level that is on: informational and error without warning give 2 +
        // 8 = 10.
        const uint8_t logFlags = static_cast<uint8_t>((getLogInformational() ? 2 : 0) | (getLogWarning() ? 4 : 0) |
                                                      (getLogError() ? 8 : 0));
        // std::thread copies the hook and the settings, so the detached thread does not depend on
        // this object's parts, which the stop may outrun. If it cannot be made, the migration is
        // left out and the start goes on.
        try {
            std::thread(migratePrinterPortsThread, hooks.migratePrinters, logFlags, getBidiPort(),
                        getRevertToUuidPorts(), getBidiPortOnFollowPrint())
                .detach();
        } catch (...) {
        }
    }

    // 8. - 15. The long-lived threads, in this order. One that cannot be
    // made fails the start: the threads already running stop as on any stop
    // before the service object goes.
    const auto abandonStart = [this] {
        // Takes the same stop sequence as a normal end. The cause has already been recorded and
        // logged by startRunThread.
        QUORVEL_LOG(0, quorvel::logging::LOG_TIMESTAMP, "service stopping");
        stopThreads();
        QUORVEL_LOG(0, quorvel::logging::LOG_TIMESTAMP, "service stopped");
        return RunResult{};
    };
    const auto start = [&](RunThread which) { return startRunThread(which, consoleOutput); };
    if (!start(RunThread::NamedPipeListener)) return abandonStart();
    // The pipe listener has to be running before its pipe can be waited for. An empty text means
    // that the pipe is there; any other text is the cause and ends the start before a client port
    // is opened.
    if (hooks.waitServicePipe) {
        if (const std::string why = hooks.waitServicePipe(); !why.empty()) {
            const std::string text = "Unable to create the service pipe, terminating.";
            QUORVEL_LOG(2, quorvel::logging::LOG_TIMESTAMP, text + " " + why);
            runLog(2, text + "\n" + why);
            // Also for systemd's journal: a second copy ends here.
            std::cerr << text << "\n" << why << std::endl;
            return RunResult::endProcess(1);
        }
    }
    // Placed after the pipe check, so that a second copy has ended before it could scan spool
    // files the running service is using, and called before the client listeners start.
    if (hooks.scanLeftoverSpoolFiles) hooks.scanLeftoverSpoolFiles(*this);
    if (!start(RunThread::ClientListenSocket)) return abandonStart();
    // A port or interval of 0 means that this thread is not wanted: the start is skipped and the
    // run goes on.
    if (getRAWListenPort() != 0 && !start(RunThread::ClientListenSocketRAW)) return abandonStart();
    // Two listeners would otherwise want the same port. With both set to 5000 the hand-off port
    // becomes 0, no hand-off listener starts, and the recovery actions set further down see 0 as
    // well.
    if (getHandoffPort() == getClientPort()) handoffPort_.store(0);
    if (getHandoffPort() != 0 && !start(RunThread::ClientListenSocketHandoffOnly)) return abandonStart();
    if (getTestPrintIntervalms() != 0 && !start(RunThread::TestPrint)) return abandonStart();
    if (!start(RunThread::MonitorServerContactTimeout)) return abandonStart();
    if (!start(RunThread::JobExistOnServerCheck)) return abandonStart();

    // 16. Job monitors of the local-printer queues.
    {
        std::vector<std::u16string> names;
        for (uint32_t attempt = 0; attempt < t.queueListAttempts; ++attempt) {
            RegKey key;
            // Opened only to see whether the queues key can be read. A key without queues ends the
            // loop at once; if the key never opens, names stays empty and no job monitor is
            // started.
            if (regOpenKey(HKEY_LOCAL_MACHINE, keys::kQueues, platform::registry::KEY_READ, key) == 0) {
                CregistryClient::regListLocalPrinterNames(names);
                break;
            }
            if (attempt + 1 < t.queueListAttempts) std::this_thread::sleep_for(t.retryInterval);
        }
        if (hooks.startJobMonitor)
            for (const auto& name : names) hooks.startJobMonitor(*this, name);
    }

    // 17. UNC job watchers of the printers that are no product queues.
    if (regReadDword(HKEY_LOCAL_MACHINE, keys::kProduct, u"MonitorJobs") != 0) startPrinterChangeWatchers(*this);

    // 18. First start.
    if (!CregistryClient::regReadServiceConfigured()) {
        // This block runs until the configured mark at its end has been written; a start that
        // breaks off earlier goes through it again next time.
        setServiceRecoveryActions(kServiceName, getHandoffPort() != 0);
        auto addPort = hooks.addProductPort ? hooks.addProductPort : defaultAddProductPort;
        std::vector<std::u16string> queues;
        CregistryClient::regListMachineQueues(queues);
        for (const auto& queue : queues) {
            // Queues of local printers get no product port, and neither do queues whose printer
            // has no name or does not exist.
            if (CregistryClient::regReadQueueLocalPrinter(queue)) continue;
            const std::u16string printer = CregistryClient::regReadQueueLocalName(queue);
            if (printer.empty() || !printerExists(printer)) continue;
            if (!addPort(queue)) continue;
            // The port is added before the printer is moved to it. If the move fails, the new port
            // is deleted again, so that none is left without its printer.
            if (!setPrinterPort(printer, queue))
                (void)platform::spooler::deletePort(std::u16string_view(), nullptr, queue);
        }
        // Written even when single queues were skipped or failed, so they are not tried again at
        // the next start.
        CregistryClient::regWriteServiceConfigured();
    }

    // 19. Only once the threads that must be ready are (ClientPort bound).
    const std::optional<std::string> startFailure = waitForServiceStart(std::chrono::seconds(60));
    // A failure does not return here. It skips the success message, the redundancy sync and the
    // wait loop, and then goes through the stop sequence, so that threads already running are
    // waited for.
    if (startFailure) {
        QUORVEL_LOG(2, quorvel::logging::LOG_TIMESTAMP, "service start failed: " + *startFailure);
        std::cerr << "quorvelsrv: the service could not start: " << *startFailure << std::endl;
    }
    if (consoleOutput && !startFailure)
        std::cout << "Quorvel startup successful\n\nNote: if we are not running as the LOCAL SYSTEM user (as we do "
                     "when running as a service) config preferences(DEVMODE) will not be applied to \"Printing "
                     "Defaults\""
                  << std::endl;

    // 20.
    if (!startFailure && hooks.redundancySync) hooks.redundancySync(*this);

    QUORVEL_LOG(0, quorvel::logging::LOG_TIMESTAMP, "service running, threads: " + std::to_string(runThreadCount_));

    // Wait loop; a failed start stops at once. Ended threads are reaped when
    // one ends, not on a timer: the loop sleeps until a thread ends or the
    // shutdown semaphore is released.
    {
        // Set up before the first reap: a thread that ended earlier is caught by that reap, and
        // one that ends later interrupts the wait. The block closes before stopThreads, which sets
        // up a callback of its own.
        OnServiceThreadEnd onEnd([shutdown] { shutdown->interrupt(); });
        uint64_t interrupts = 0;
        reapEndedThreads();
        while (!startFailure && !shutdown->acquireUnlessInterrupted(interrupts)) reapEndedThreads();
    }

    QUORVEL_LOG(0, quorvel::logging::LOG_TIMESTAMP, "service stopping");
    stopThreads();
    // Threads that outlasted the stop time limit are still listed; their number is added to the
    // log line only when it is not 0.
    size_t left = 0;
    {
        std::lock_guard lock(threadListLock());
        left = threads_.size();
    }
    QUORVEL_LOG(0, quorvel::logging::LOG_TIMESTAMP,
                "service stopped" + (left ? ", threads still running: " + std::to_string(left) : std::string()));
    return {};
}

// Stops whatever has been started, whether the run was complete or abandonStart called it after
// only some threads. The stopping flag is set first, so that threads can see it before they are
// waited for.
void CQVLService::stopThreads() {
    const ServiceTimings& t = timings();
    const ServiceHooks& hooks = parts_.hooks;

    // 1.
    setStopping(true);

    // 2. Job monitors of the local-printer queues.
    std::vector<std::u16string> queues;
    CregistryClient::regListInstalledLocalPrinters(queues);
    auto stopMonitor = hooks.stopPrinterMonitor ? hooks.stopPrinterMonitor : defaultStopPrinterMonitor;
    auto purge = hooks.purgePrinter ? hooks.purgePrinter : defaultPurgePrinter;
    for (const auto& queue : queues) {
        const std::u16string printer = CregistryClient::regReadQueueLocalName(queue);
        stopMonitor(*this, printer);
        // Only the printer of a queue with restore data is purged, and its monitor is told to stop
        // first.
        if (CregistryClient::regQueueRestoreDataExists(queue)) purge(printer);
    }

    // 3. The follow-print lists (their destructor saves them).
    {
        // The swap under the lock takes the service's reference away. The list itself goes only at
        // the end of the outer block, so the saving does not hold stateMutex_. If another holder
        // still has the list, it is saved when that one lets go.
        std::shared_ptr<CredundancyList> list;
        {
            std::lock_guard lock(stateMutex_);
            list.swap(redundancyList_);
        }
    }

    // 4. Wait for the threads, at most the stop time limit; nothing is
    // terminated. Every thread is waited for, the run's own included: the
    // object they use is destroyed once this returns. The list is looked at
    // again whenever a thread ends (not in timed passes).
    {
        std::mutex endedMutex;
        std::condition_variable endedCv;
        uint64_t ends = 0;
        // The count is raised under endedMutex, so that an end cannot slip in between the check
        // and the wait. Declared after the mutex and the condition variable, the callback object
        // is destroyed before them.
        OnServiceThreadEnd onEnd([&] {
            {
                std::lock_guard lock(endedMutex);
                ++ends;
            }
            endedCv.notify_all();
        });
        // One deadline for all threads together, on a clock that changes to the system time do not
        // move.
        const auto until = std::chrono::steady_clock::now() + t.stopTimeLimit;
        for (;;) {
            uint64_t seen;
            {
                std::lock_guard lock(endedMutex);
                // Read before the list is checked. If seen is 3 and a thread ends after the check,
                // ends becomes 4 and the wait returns at once; read after the check, that end
                // would be missed. The lock is released before the list lock is taken, so the two
                // are not held together here.
                seen = ends;
            }
            {
                std::lock_guard lock(threadListLock());
                std::erase_if(threads_, [](const ThreadListEntry& e) { return !e.thread || e.thread->ended(); });
                if (threads_.empty()) break;
            }
            std::unique_lock lock(endedMutex);
            // False only when the deadline passes without a further end. Threads still running
            // then stay in the list, where the caller counts them.
            if (!endedCv.wait_until(lock, until, [&] { return ends != seen; })) break;
        }
    }

    // 5. Remove the default driver folder and its parents when they are empty.
    const std::u16string marker = u"Quorvel Technologies\\Quorvel Client\\driverpackages";
    std::u16string folder = getDriverDirectory();
    // Only a folder whose path contains the product's own marker is touched; a driver folder set
    // elsewhere stays.
    if (folder.find(marker) != std::u16string::npos) {
        // With a trailing separator left on, parent_path of /a/b/ would give /a/b and not /a.
        if (!folder.empty() && folder.back() == u'\\') folder.pop_back();
        auto native = platform::paths::toNative(folder);
        // rmdir removes only empty directories, so a folder that still holds driver packages
        // stays. The first failure ends the chain and leaves the parents above it alone.
        if (native && ::rmdir(native->c_str()) == 0 && ::rmdir(native->parent_path().c_str()) == 0)
            ::rmdir(native->parent_path().parent_path().c_str());
    }
}

// Sets what the service manager does after the first, second and third failure. The first two
// restart the service. With restartOnThirdFailure the third does too, with a reset period of 0;
// otherwise the third does nothing and the period is 86400 seconds, one day. Returns false when
// the service does not exist or the actions cannot be set.
bool setServiceRecoveryActions(const std::string& serviceName, bool restartOnThirdFailure) {
    if (!platform::service::serviceExists(serviceName)) return false;
    platform::service::FailureActions actions;
    actions.actions.push_back({platform::service::SC_ACTION_RESTART, 500});
    actions.actions.push_back({platform::service::SC_ACTION_RESTART, 500});
    if (restartOnThirdFailure) {
        actions.actions.push_back({platform::service::SC_ACTION_RESTART, 500});
        actions.resetPeriodSeconds = 0;
    } else {
        actions.actions.push_back({platform::service::SC_ACTION_NONE, 0});
        actions.resetPeriodSeconds = 86400;
    }
    return platform::service::setFailureActions(serviceName, actions) == 0;
}

}  // namespace client
