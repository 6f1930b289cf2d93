// The running service, step by step: the start-up that needs the spooler,
// the threads in their order, the wait loop with the reaper, and the stop
// sequence. startListenerThreadsAndWaitForShutdown (at the end) lists the
// steps; the step numbers are the run's own; the seams (ServiceRun.h) name
// the module function of each step.
#include "service/core/program/ServiceRun.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "foundation/src/config/ConfigCheck.h"
#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/logging/Logging.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/printers/PrinterInventory.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/security/SecurityHelpers.h"
#include "foundation/src/system/OsUtils.h"
#include "libs/jobmonitor/JobMonitor.h"
#include "platform/WinError.h"
#include "platform/eventlog/Journal.h"
#include "platform/paths/Paths.h"
#include "platform/service/Service.h"
#include "platform/text/Text.h"
#include "service/common/FileHelpers.h"
#include "service/core/base/ServiceControl.h"
#include "service/core/base/ServiceTimings.h"
#include "service/core/print/PrintWorker.h"
#include "service/queues/printers/PortKinds.h"

namespace client {

namespace {

// What a stop gives the prints under way to report that they did not print.
constexpr std::chrono::milliseconds kPrintStopWait{20000};

constexpr const char* kRunFunction = "client::CQVLService::startListenerThreadsAndWaitForShutdown";

// Entries of the run that the level switches of the event log do not gate.
void runLog(int32_t level, const std::string& text) {
    std::lock_guard lock(CQVLService::eventLogLock());
    try {
        quorvel::logging::logToEventLog(level, "CQVLService", kRunFunction, 1, text);
    } catch (const std::exception&) {
        // No event source to write to: the file log has the entry.
        QUORVEL_LOG(level, quorvel::logging::LOG_TIMESTAMP, "event log not written: " + text);
    }
}

std::u16string regText(std::u16string_view name) { return regReadString(HKEY_LOCAL_MACHINE, keys::kProduct, name); }
void regSetText(std::u16string_view name, const std::u16string& value) {
    regWriteString(HKEY_LOCAL_MACHINE, keys::kProduct, name, value);
}

// A found id is stored under `valueName`; else the failure is logged and the
// stored one stands.
std::u16string storeOrKeep(const std::u16string& valueName, const std::u16string& id, const char* what,
                           uint32_t error) {
    if (!id.empty()) {
        regSetText(valueName, id);
        return id;
    }
    runLog(1, quorvel::os::formatErrorMessage(std::string("Unable get ") + what, error));
    return regText(valueName);
}

// The id of one item of ClientUniqueIdList; empty when it yields none.
std::u16string clientIdOfItem(CQVLService& service, const std::u16string& item, std::u16string& valueName) {
    if (item == u"CDASID" || item == u"ComputerDomainAccountSID") {
        valueName = u"ComputerDomainAccountSID";
        const std::u16string domain = service.getPrimaryDomain();
        if (domain.empty()) {
            regSetText(valueName, u"");
            return {};
        }
        const std::u16string account = domain + u"\\" + service.getComputerName() + u"$";
        std::u16string sid;
        uint32_t error = 0;
        for (int attempt = 0; attempt < 4 && sid.empty(); ++attempt) sid = getAccountSidString(account, error);
        return storeOrKeep(valueName, sid, "ComputerDomainAccountSID", error);
    }
    if (item == u"MSID" || item == u"MachineSID") {
        valueName = u"MachineSID";
        uint32_t error = 0;
        const std::u16string sid = getAccountSidString(u"\\" + service.getComputerName(), error);
        return storeOrKeep(valueName, sid, "MachineSID", error);
    }
    if (item == u"MGUID" || item == u"MachineGUID") {
        valueName = u"MachineGUID";
        return storeOrKeep(valueName, CregistryClient::regReadMachineGuid(), "MachineGUID", 0);
    }
    if (item == u"CREATED" || item == u"CreatedUUID") {
        valueName = u"CreatedUUID";
        std::u16string created = regText(valueName);
        if (created.empty()) {
            created = createUuidTextW();
            regSetText(valueName, created);
        }
        return created;
    }
    return {};
}

// The first item of ClientUniqueIdList that yields an id; ClientUniqueId
// names the value that holds it ("NONE" when none does).
std::string resolveClientUniqueId(CQVLService& service) {
    for (const auto& item : splitSemicolonList(settings::text(settings::id(u"ClientUniqueIdList")))) {
        std::u16string valueName;
        std::u16string id = clientIdOfItem(service, item, valueName);
        if (!id.empty()) {
            regSetText(u"ClientUniqueId", valueName);
            return platform::text::toUtf8(id, platform::text::substitute);
        }
    }
    regSetText(u"ClientUniqueId", u"NONE");
    return {};
}

bool spoolerResponds() {
    platform::spooler::PrinterDefaults defaults;
    defaults.DesiredAccess = 0x20002;
    platform::spooler::PrinterHandle h = nullptr;
    if (platform::spooler::openPrinter(std::u16string_view(), &h, &defaults) != 0 || !h) return false;
    platform::spooler::closePrinter(h);
    return true;
}

// Step 7's thread: the ordinary printers with bidiPort, then the
// follow-print printers with bidiPortOnFollowPrint.
void migratePrinterPortsThread(const ServiceSeams& seams, uint8_t logFlags, bool bidiPort, bool revertToUuidPorts,
                               bool bidiPortOnFollowPrint) {
    const PortMigration ordinary = portMigrationFor(bidiPort, revertToUuidPorts);
    const PortMigration followPrint = portMigrationFor(bidiPortOnFollowPrint, revertToUuidPorts);
    try {
        seams.migratePrinters(logFlags, 0, ordinary.from, ordinary.to);
        seams.migratePrinters(logFlags, 1, followPrint.from, followPrint.to);
    } catch (const std::exception& e) {
        // The migration is tried again on the next start.
        QUORVEL_LOG(2, quorvel::logging::LOG_TIMESTAMP, std::string("port migration failed: ") + e.what());
    }
}

// Step 18: the UNC job watchers of the printers that are no product queues.
void startPrinterChangeWatchers(CQVLService& service) {
    CPrinterInventoryList inventory;
    enumeratePrinterInventory(inventory,
                              platform::spooler::PRINTER_ENUM_LOCAL | platform::spooler::PRINTER_ENUM_CONNECTIONS, 1, 1,
                              1, 0, 0, 0);
    for (const auto& item : inventory) {
        const std::u16string name = item->getPrinterName();
        if (CregistryClient::regPrinterHasQueue(name)) continue;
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
        target.address = item->getIpAddress().empty() ? item->getHostName() : item->getIpAddress();
        try {
            std::thread([target]() { printerChangeWatcherThread(target); }).detach();
        } catch (const std::system_error& e) {
            QUORVEL_LOG(2, quorvel::logging::LOG_TIMESTAMP,
                        "the job watcher of a printer could not start: " + std::string(e.what()));
        }
    }
}

// A long-lived thread of the run (steps 8 - 16), in the thread list with its
// kind and counted as the run's. One that reports (ClientPort) is waited
// for at step 20. False when it cannot be made: the start has failed then.
bool startRunThread(CQVLService& service, const char* name, uint32_t kind, ServiceThread::Body body,
                    bool consoleOutput, bool reportsReady = false) {
    if (reportsReady) awaitRunThreadReady();
    std::string why;
    try {
        service.startRunThread(kind, name, std::move(body));
        return true;
    } catch (const std::system_error& e) {
        // EAGAIN and the like: the service cannot run as configured.
        why = e.code().message();
    } catch (const std::exception& e) {
        why = e.what();
    }
    const std::string text = "_beginthreadex " + std::string(name) + " failed";
    if (reportsReady) reportRunThreadReady();
    failServiceStart(text + ": " + why);
    QUORVEL_LOG(2, quorvel::logging::LOG_TIMESTAMP, text + ": " + why);
    runLog(2, text + "\n" + why);
    if (consoleOutput) std::cout << text << "\n" << why << std::endl;
    return false;
}

// The body of a run thread from its seam: handed the service it runs for.
ServiceThread::Body runThreadBody(const RunThreadBody& body) {
    return [body](ServiceThreadContext& context) {
        if (CQVLService* service = context.service()) body(*service, context);
    };
}

// ---- the steps of the run, in their order ----------------------------------------

// 1.
void beginRun() {
    CQVLService::stoppingFlag().store(0);
    resetServiceStart();
    QUORVEL_LOG(0, quorvel::logging::LOG_TIMESTAMP, "service starting");
}

// 2. Server UUID replacement, applied once per request.
void replaceServerUuidOnRequest(CQVLService& service, const ServiceSeams& seams) {
    const std::u16string replace = settings::text(settings::id(u"ReplaceServerUUID"));
    if (replace.empty() || replace == settings::text(settings::id(u"ReplacedServerUUID"))) return;
    if (seams.replaceServerUuidOnQueues(replace))
        service.writeEventLog("ReplaceServerUUID succeeded. At least one printer queue had its serverUUID replaced.", 0,
                              1);
    else
        service.writeEventLog(
            "ReplaceServerUUID failed to replace any serverUUIDs on any queues (this can be ok if there were no "
            "serverUUIDs that needed replacing)",
            0, 2);
    regSetText(u"ReplacedServerUUID", replace);
}

// 4. The spool folder, read again while it is empty; false (said why) when
// it stays empty.
bool findSpoolFolder(CQVLService& service, const ServiceTimings& t) {
    if (!service.getSpoolPath().empty()) return true;
    for (uint32_t attempt = 0; attempt < t.runSpoolPathAttempts; ++attempt) {
        std::u16string path = CregistryClient::regReadMonitorSpoolPath();
        if (!path.empty()) {
            service.setSpoolPath(path);
            return true;
        }
        if (attempt + 1 < t.runSpoolPathAttempts) std::this_thread::sleep_for(t.retryInterval);
    }
    QUORVEL_LOG(2, quorvel::logging::LOG_TIMESTAMP, "Unable to read spoolpath, terminating.");
    runLog(2, "Unable to read spoolpath, terminating.");
    // For whoever started the program: the fixed text and the cause.
    platform::eventlog::writeStderrLine(
        platform::eventlog::kJournalError, "Unable to read spoolpath, terminating: " + spoolPathProblem() +
                     (platform::spooler::spoolerRunning() ? std::string()
                                                          : "; " + platform::spooler::spoolerNotRunningText()));
    return false;
}

// 5. Spool folder write test; false (said why) when it fails. Job data is
// the service's alone.
bool spoolFolderWritable(CQVLService& service) {
    const std::u16string spoolPath = service.getSpoolPath();
    const std::string spoolText = platform::text::toUtf8(spoolPath, platform::text::substitute);
    if (const auto spool = platform::paths::toNative(spoolPath); spool && !platform::paths::makePrivate(*spool))
        runLog(1, "The spool folder " + spoolText + " could not be closed to other users.");
    if (testFolderWrite(spoolPath)) return true;
    const int err = errno;
    const std::string text = "Unable to perform test write to spoolpath (" + spoolText + "), terminating.";
    QUORVEL_LOG(2, quorvel::logging::LOG_TIMESTAMP, "Unable to perform test write to spoolpath, terminating.");
    runLog(2, text);
    const auto native = platform::paths::toNative(spoolPath);
    const std::string where = native ? native->string() : spoolText;
    std::string line = "Unable to perform test write to the spool folder " + where + ", terminating: " +
                       std::strerror(err);
    if ((err == EACCES || err == EPERM) && ::geteuid() != 0)
        line += "; quorvelsrv needs root: the spool folder and the spooler's files are root's (run it as root)";
    platform::eventlog::writeStderrLine(platform::eventlog::kJournalError, line);
    return false;
}

// 6. The spooler: the start goes on without it, impaired.
void waitForSpooler(const ServiceTimings& t) {
    uint32_t failedChecks = 0;
    bool spoolerUp = false;
    while (failedChecks < t.spoolerChecks) {
        if (spoolerResponds()) {
            spoolerUp = true;
            break;
        }
        ++failedChecks;
        std::this_thread::sleep_for(t.retryInterval);
    }
    if (!spoolerUp)
        runLog(2, "Spooler is not responding after 30 seconds, will still start, but functionality will be impaired!");
    else if (failedChecks > 4)
        runLog(1,
               "Spooler was not responding, delayed startup completion " + std::to_string(failedChecks) + " seconds");
}

// 7. Port migration on a detached thread.
void startPortMigration(CQVLService& service, const ServiceSeams& seams) {
    const uint8_t logFlags = static_cast<uint8_t>((service.getLogInformational() ? 2 : 0) |
                                                  (service.getLogWarning() ? 4 : 0) | (service.getLogError() ? 8 : 0));
    try {
        std::thread(migratePrinterPortsThread, seams, logFlags, service.getBidiPort(), service.getRevertToUuidPorts(),
                    service.getBidiPortOnFollowPrint())
            .detach();
    } catch (const std::system_error& e) {
        // The migration is tried again on the next start.
        QUORVEL_LOG(2, quorvel::logging::LOG_TIMESTAMP, std::string("port migration not started: ") + e.what());
    }
}

// How steps 8 - 16 ended.
enum class ThreadsStart {
    Started,
    ThreadFailed,  // a thread could not be made: the run stops what runs
    NoPipe,        // the service pipe was not made: the process ends
};

// 8. - 16. The long-lived threads, in this order; steps 9 and 10 between them.
ThreadsStart startRunThreads(CQVLService& service, bool consoleOutput, const ServiceSeams& seams) {
    const auto start = [&](const char* name, uint32_t kind, ServiceThread::Body body, bool reportsReady = false) {
        return startRunThread(service, name, kind, std::move(body), consoleOutput, reportsReady);
    };

    // 8. The service pipe; the start goes on only once the pipe exists.
    auto pipeMade = std::make_shared<ServicePipeStart>();
    if (!start("threadNamedPipeListener", kThreadPipeListener,
               [listen = seams.namedPipeListener, pipeMade](ServiceThreadContext& context) {
                   if (CQVLService* s = context.service()) listen(*s, context, *pipeMade);
               }))
        return ThreadsStart::ThreadFailed;
    if (const std::string why = pipeMade->wait(std::chrono::seconds(30)); !why.empty()) {
        const std::string text = "Unable to create the service pipe, terminating.";
        QUORVEL_LOG(2, quorvel::logging::LOG_TIMESTAMP, text + " " + why);
        runLog(2, text + "\n" + why);
        platform::eventlog::writeStderrCopy(platform::eventlog::kJournalError, text + " " + why);
        return ThreadsStart::NoPipe;
    }

    // 9. Leftovers of a killed run, on this thread; what it and step 10
    // leave to threads of their own ends in a log line of its own.
    service.startWork().open();
    seams.scanLeftoverSpoolFiles(service);
    // 10. What the server is owed (announcements, spool dones and print
    // results a stop cut off, the spooler's end of releases it cut off), sent
    // on threads of their own.
    seams.sendWhatTheServerIsOwed(service);

    // 11. ClientPort; the start counts as done once it is bound.
    if (!start("threadClientListenSocket", kThreadListener, runThreadBody(seams.clientListenSocket), true))
        return ThreadsStart::ThreadFailed;
    // 12.
    if (service.getRAWListenPort() != 0 &&
        !start("threadClientListenSocketRAW", kThreadListener, runThreadBody(seams.clientListenSocketRAW)))
        return ThreadsStart::ThreadFailed;
    // 13. (A HandoffPort equal to ClientPort reads as 0.)
    if (service.getHandoffPort() != 0 && !start("threadClientListenSocketHandoffOnly", kThreadHandoffListener,
                                                runThreadBody(seams.clientListenSocketHandoffOnly)))
        return ThreadsStart::ThreadFailed;
    // 14.
    if (service.getTestPrintIntervalms() != 0 &&
        !start("threadTestPrint", kThreadListener, runThreadBody(seams.testPrint)))
        return ThreadsStart::ThreadFailed;
    // 15.
    if (!start("threadMonitorServerContactTimeout", kThreadServerContact,
               runThreadBody(seams.monitorServerContactTimeout)))
        return ThreadsStart::ThreadFailed;
    // 16.
    if (!start("threadJobExistOnServerCheck", kThreadPipeListener, runThreadBody(seams.jobExistOnServerCheck)))
        return ThreadsStart::ThreadFailed;
    // Cancels in the spooler of captures the service holds, while it runs.
    if (!start("threadWatchCancels", kThreadPipeListener, runThreadBody(seams.watchCancels)))
        return ThreadsStart::ThreadFailed;
    return ThreadsStart::Started;
}

// 17. Job monitors of the local-printer queues.
void startLocalPrinterJobMonitors(CQVLService& service, const ServiceSeams& seams, const ServiceTimings& t) {
    std::vector<std::u16string> names;
    for (uint32_t attempt = 0; attempt < t.queueListAttempts; ++attempt) {
        RegKey key;
        if (regOpenKey(HKEY_LOCAL_MACHINE, keys::kQueues, platform::registry::KEY_READ, key) == 0) {
            CregistryClient::regListLocalPrinterNames(names);
            break;
        }
        if (attempt + 1 < t.queueListAttempts) std::this_thread::sleep_for(t.retryInterval);
    }
    for (const auto& name : names)
        if (!seams.startJobMonitor(service, name))
            QUORVEL_LOG(1, quorvel::logging::LOG_TIMESTAMP,
                        "the job monitor of printer " + platform::text::toUtf8(name, platform::text::substitute) +
                            " did not start");
}

// 19. First start: recovery actions and the product ports of the queues.
void setUpFirstStart(CQVLService& service, const ServiceSeams& seams) {
    if (CregistryClient::regReadServiceConfigured()) return;
    setServiceRecoveryActions(CQVLService::kServiceName, service.getHandoffPort() != 0);
    std::vector<std::u16string> queues;
    CregistryClient::regListMachineQueues(queues);
    for (const auto& queue : queues) {
        if (CregistryClient::regReadQueueLocalPrinter(queue)) continue;
        const std::u16string printer = CregistryClient::regReadQueueLocalName(queue);
        if (printer.empty() || !printerExists(printer)) continue;
        if (!seams.addProductPort(queue)) continue;
        if (!setPrinterPort(printer, queue))
            (void)platform::spooler::deletePort(std::u16string_view(), nullptr, queue);
    }
    CregistryClient::regWriteServiceConfigured();
}

// 20. Only once the threads that must be ready are (ClientPort bound); why
// the start failed, when it did.
std::optional<std::string> awaitServiceStart(bool consoleOutput) {
    std::optional<std::string> startFailure = waitForServiceStart(std::chrono::seconds(60));
    if (startFailure) {
        QUORVEL_LOG(2, quorvel::logging::LOG_TIMESTAMP, "service start failed: " + *startFailure);
        platform::eventlog::writeStderrLine(platform::eventlog::kJournalError,
                                            "quorvelsrv: the service could not start: " + *startFailure);
    } else if (consoleOutput) {
        std::cout << "Quorvel startup successful\n\nNote: if we are not running as the LOCAL SYSTEM user (as we do "
                     "when running as a service) config preferences(DEVMODE) will not be applied to \"Printing "
                     "Defaults\""
                  << std::endl;
    }
    return startFailure;
}

// The wait: ended threads are reaped when one ends, not on a timer; the
// loop sleeps until a thread ends or the shutdown semaphore is released. A
// failed start reaps once and stops at once.
void reapUntilShutdown(CQVLService& service, ServiceSemaphore& shutdown, bool failedStart) {
    OnServiceThreadEnd onEnd([&shutdown] { shutdown.interrupt(); });
    uint64_t interrupts = 0;
    service.reapEndedThreads();
    while (!failedStart && !shutdown.acquireUnlessInterrupted(interrupts)) service.reapEndedThreads();
}

// ---- the stop sequence -----------------------------------------------------------

// Stop 2. Job monitors of the local-printer queues: asked to stop (their
// entry stays until they have ended, so that stop 4 waits for them). The
// jobs of a hooked printer stay held by the spooler for the next start.
void stopLocalPrinterJobMonitors(CQVLService& service) {
    std::vector<std::u16string> queues;
    CregistryClient::regListInstalledLocalPrinters(queues);
    for (const auto& queue : queues)
        (void)service.requestThreadStop(kThreadJobMonitor, CregistryClient::regReadQueueLocalName(queue));
}

// Stop 4. Waits for the threads until `until`; nothing is terminated. Every
// thread is waited for, the run's own included: the object they use is
// destroyed once the run returns. The list is looked at again whenever the
// thread waited for ends.
void waitForThreadsToEnd(CQVLService& service, std::chrono::steady_clock::time_point until) {
    for (;;) {
        std::shared_ptr<ServiceThread> next;
        {
            std::lock_guard lock(CQVLService::threadListLock());
            std::erase_if(service.threadList(),
                          [](const ThreadListEntry& e) { return !e.thread || e.thread->ended(); });
            if (service.threadList().empty()) return;
            next = service.threadList().front().thread;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !next->waitEnded(left)) return;
    }
}

// Stop 5. The default driver folder and its parents, when they are empty.
void removeEmptyDriverFolder(CQVLService& service) {
    const std::u16string marker = u"Quorvel Technologies\\Quorvel Client\\driverpackages";
    std::u16string folder = service.getDriverDirectory();
    if (folder.find(marker) == std::u16string::npos) return;
    if (!folder.empty() && folder.back() == u'\\') folder.pop_back();
    auto native = platform::paths::toNative(folder);
    if (native && ::rmdir(native->c_str()) == 0 && ::rmdir(native->parent_path().c_str()) == 0)
        ::rmdir(native->parent_path().parent_path().c_str());
}

// The stop sequence.
void stopThreads(CQVLService& service) {
    const ServiceTimings& t = serviceTimings();
    // 1.
    CQVLService::setStopping(true);
    // Prints under way stop, each reported to its server as not printed; the
    // jobs stay held.
    if (const int stopped =
            stopPrintsUnderWay(service, std::chrono::steady_clock::now() + std::min(t.stopTimeLimit, kPrintStopWait)))
        QUORVEL_LOG(1, quorvel::logging::LOG_TIMESTAMP,
                    "the stop ended " + std::to_string(stopped) + " print(s) under way");
    // 2.
    stopLocalPrinterJobMonitors(service);
    // 3. The follow-print lists (their destructor saves them).
    service.takeRedundancyList().reset();
    // 4.
    waitForThreadsToEnd(service, std::chrono::steady_clock::now() + t.stopTimeLimit);
    // 5.
    removeEmptyDriverFolder(service);
}

// The stop, logged; how many threads did not end.
size_t stopRun(CQVLService& service) {
    QUORVEL_LOG(0, quorvel::logging::LOG_TIMESTAMP, "service stopping");
    stopThreads(service);
    std::lock_guard lock(CQVLService::threadListLock());
    return service.threadList().size();
}

}  // namespace

PortMigration portMigrationFor(bool bidiPort, bool revertToUuidPorts) {
    if (bidiPort) return {{7, 1}, {4, 2}};
    if (revertToUuidPorts) return {{4, 2}, {2, 1}};
    return {{1, 1}, {2, 1}};
}

void migratePrinterPorts(uint8_t logFlags, uint8_t followPrint, PortKindSelector from, PortKindSelector to) {
    PortKind fromKind;
    fromKind.type = from.type;
    fromKind.filter = from.filter;
    PortKind toKind;
    toKind.type = to.type;
    toKind.filter = to.filter;
    CPrinterMigrator(logFlags, followPrint).Migrate(fromKind, toKind);
}

std::unique_ptr<CQVLService> makeService(ServiceParts parts, bool consoleOutput,
                                         const platform::service::StatusHandle* statusHandle,
                                         platform::service::ServiceStatus* status, const ServiceSeams& seams) {
    // A service that cannot reach a module above one of its modules does not start.
    if (const char* missing = missingUpwardCall(parts.upward))
        throw std::runtime_error(std::string("the service is built without its ") + missing);
    auto service = std::make_unique<CQVLService>(std::move(parts), consoleOutput, statusHandle, status);
    // The job store; jobs left in redundancy printing are revisited.
    seams.loadJobs(*service);
    return service;
}

void destroyService(std::unique_ptr<CQVLService> service, const ServiceSeams& seams) {
    if (!service) return;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        try {
            seams.saveJobs(*service);
        } catch (const std::exception& e) {
            // The store keeps what it had.
            QUORVEL_LOG(2, quorvel::logging::LOG_TIMESTAMP, std::string("the job store was not written: ") + e.what());
        }
    }
    service.reset();
}

RunResult startListenerThreadsAndWaitForShutdown(CQVLService& service, ServiceSemaphore& shutdown, bool consoleOutput,
                                                 const ServiceSeams& seams) {
    const ServiceTimings& t = serviceTimings();
    beginRun();                                                  // 1.
    replaceServerUuidOnRequest(service, seams);                  // 2.
    service.setClientUniqueId(resolveClientUniqueId(service));   // 3.
    if (!findSpoolFolder(service, t)) return RunResult::endProcess(1);      // 4.
    if (!spoolFolderWritable(service)) return RunResult::endProcess(1);     // 5.
    waitForSpooler(t);                                           // 6.
    startPortMigration(service, seams);                          // 7.
    switch (startRunThreads(service, consoleOutput, seams)) {    // 8. - 16.
    case ThreadsStart::Started: break;
    case ThreadsStart::NoPipe: return RunResult::endProcess(1);
    case ThreadsStart::ThreadFailed:
        // The threads already running stop as on any stop.
        stopRun(service);
        QUORVEL_LOG(0, quorvel::logging::LOG_TIMESTAMP, "service stopped");
        return {};
    }
    startLocalPrinterJobMonitors(service, seams, t);             // 17.
    if (settings::on(settings::id(u"MonitorJobs")))
        startPrinterChangeWatchers(service);                     // 18.
    setUpFirstStart(service, seams);                             // 19.
    const std::optional<std::string> startFailure = awaitServiceStart(consoleOutput);  // 20.
    if (!startFailure) seams.redundancySync(service);           // 21.

    QUORVEL_LOG(0, quorvel::logging::LOG_TIMESTAMP,
                "service running, threads: " + std::to_string(service.runThreadCount()));
    if (!startFailure) service.startWork().close();
    reapUntilShutdown(service, shutdown, startFailure.has_value());
    const size_t left = stopRun(service);
    QUORVEL_LOG(0, quorvel::logging::LOG_TIMESTAMP,
                "service stopped" + (left ? ", threads still running: " + std::to_string(left) : std::string()));
    return {};
}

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
    std::string why;
    const uint32_t rc = platform::service::setFailureActions(serviceName, actions, &why);
    if (rc == 0) return true;
    QUORVEL_LOG(1, quorvel::logging::LOG_TIMESTAMP,
                "the service's recovery actions could not be written to its unit: " +
                    (why.empty() ? platform::win::describeError(rc) : why));
    return false;
}

}  // namespace client
