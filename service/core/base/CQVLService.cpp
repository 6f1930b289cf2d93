/*
 * Builds the service object in a fixed order of steps and then gives the service's threads guarded
 * access to its state. The constructor reads the settings first, derives the start-up facts from
 * them, and ends by waiting for the spool folder; a step that must not fail throws through fail().
 * Afterwards stateMutex_ and serverListMutex_ guard the values that can still change, while the
 * thread list, the queue update set and the LPR number use the process-wide locks. Threads are
 * entered in the list when started, asked to stop by kind and key, and dropped from it by a
 * separate pass once ended.
 */
#include "service/core/base/CQVLService.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "foundation/src/config/ConfigCheck.h"
#include "foundation/src/config/CredundancyList.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/logging/Logging.h"
#include "foundation/src/security/SecurityHelpers.h"
#include "foundation/src/system/OsUtils.h"
#include "platform/paths/Paths.h"
#include "platform/service/Service.h"
#include "platform/spooler/Spooler.h"
#include "platform/system/System.h"
#include "service/common/OsFacts.h"
#include "service/core/base/ServiceTimings.h"
#include "service/queues/drivers/DriverPackageInfo.h"

namespace client {

namespace {

constexpr const char* kLocaleError =
    "the service will not start if Microsoft National Language Support Downlevel APIs 1.0 (nlsdl.dll) is not "
    "installed on XP sp2 when LocaleName registry setting is set to \"auto\"";

// A single allow entry: generic read, write and execute for Local System (SY). Accounts that no
// entry names are granted nothing.
constexpr std::u16string_view kPsParserSddl = u"D:(A;OICI;GRGWGX;;;SY)";

// `consoleText` replaces only what is printed; the exception carries `text` in either case.
// Printing comes first because nothing after the throw would run.
[[noreturn]] void fail(bool consoleOutput, const std::string& text, const std::string& consoleText = {}) {
    if (consoleOutput) std::cout << (consoleText.empty() ? text : consoleText) << std::endl;
    throw std::runtime_error(text);
}

}  // namespace

// A function-local static is made on first use and belongs to no service object, so it can be read
// before one exists and after it is gone. Its value also outlives an object, which is why the
// constructor clears it.
std::atomic<uint8_t>& CQVLService::stoppingFlag() {
    static std::atomic<uint8_t> flag{0};
    return flag;
}

void CQVLService::setStopping(bool stopping) {
    stoppingFlag().store(stopping ? 1 : 0);
    // The flag is stored before the wake, so a woken thread that checks it sees the stop. Clearing
    // the flag wakes no one.
    if (stopping) wakeServiceThreads();
}

std::shared_ptr<JobStore> CQVLService::jobStore() const {
    std::lock_guard lock(stateMutex_);
    // The caller gets its own reference, so the store stays alive for it even if setJobStore
    // replaces it meanwhile.
    return jobStore_;
}

void CQVLService::setJobStore(std::shared_ptr<JobStore> store) {
    std::lock_guard lock(stateMutex_);
    jobStore_ = std::move(store);
}

namespace {

// The one set of timings of the process: serviceTimings() shows it as const, and
// ServiceTimingsChange::writable() gives the same object for changing.
ServiceTimings& processTimings() {
    static ServiceTimings t;
    return t;
}

}  // namespace

const ServiceTimings& serviceTimings() { return processTimings(); }

ServiceTimings& ServiceTimingsChange::writable() { return processTimings(); }

// The steps depend on each other: the locale, the unattended rule and the pipe descriptor use
// settings, and the unattended rule also needs the OS version. From major version 6 on, any
// unattended value but 2 means true; below 6, any but 0. So 0 gives true on version 6 and false on
// version 5. If a step throws, the destructor does not run.
CQVLService::CQVLService(ServiceParts parts, bool consoleOutput, const platform::service::StatusHandle* statusHandle,
                         platform::service::ServiceStatus* status)
    : parts_(std::move(parts)) {
    // 1. Empty state.
    stoppingFlag().store(0);
    for (auto& mark : spoolerJobMarks_) mark.store(0);

    // 2., 3. Configuration.
    CregistryClient::regDetectMultipleServers();
    // Must stay ahead of the steps below, which read localeName_, unattended_ and pipeSddl_.
    readSettings(consoleOutput);

    // 4. Servers.
    {
        std::lock_guard lock(serverListMutex_);
        CregistryClient::regListServers(servers_);
    }

    // 5. Balloon switches; bounds of network load.
    readServiceSettings();

    // 6. Locale name and the OS facts.
    if (!quorvel::os::resolveLocaleName(&os_.major, &os_.minor, &os_.servicePackMajor, &os_.servicePackMinor,
                                        &os_.processorArchitecture, &os_.productType, &localeName_, false))
        fail(consoleOutput, kLocaleError);
    readOsVersionFacts(os_);

    // 7. Unattended installation.
    unattendedInstallation_ = os_.major >= 6 ? unattended_ != 2 : unattended_ != 0;

    // 8. Pipe security: both descriptors must parse. The service pipe keeps
    // its configured SDDL (or the built-in default).
    {
        platform::security::SecurityDescriptor pipe;
        // The parsed descriptor is only a test and is dropped at the end of the block; what is
        // kept is the SDDL text. A text that does not parse thus ends the start here.
        if (!createPipeSecurityDescriptor(&pipe, pipeSddl_))
            fail(consoleOutput, "failed to create dacl for named pipe");
        pipeSecurity_ = pipeSddl_.empty() ? std::u16string(kDefaultPipeSddl) : pipeSddl_;
        platform::security::SecurityDescriptor psParser;
        if (!createPipeSecurityDescriptor(&psParser, kPsParserSddl))
            fail(consoleOutput, "failed to create dacl for named pipe saPsParser");
        psParserSecurity_ = std::u16string(kPsParserSddl);
    }

    // 9. Locks: process-wide, created on first use; the LPR job number starts at 1.
    lprJobNumber_ = 1;

    // 10., 11. Computer name and primary domain.
    computerName_ = platform::system::computerName();
    primaryDomain_ = getPrimaryDomain();

    // 12. Inbox INF; a failed parse leaves the package empty.
    std::u16string windows = platform::paths::knownFolderWindowsPath(platform::paths::KnownFolder::Windows);
    // Without a known Windows folder both the path and the package stay empty, and the start goes
    // on.
    if (!windows.empty()) {
        ntPrintInfPath_ = windows + u"\\inf\\ntprint.inf";
        try {
            inboxDriverPackage_ = parseInboxDriverPackage(ntPrintInfPath_);
        } catch (const std::exception& e) {
            // The inbox package is optional: the failure is logged, getInboxDriverPackage()
            // returns null, and the start continues.
            inboxDriverPackage_.reset();
            QUORVEL_LOG(1, 0, std::string("the inbox INF was not read: ") + e.what());
        }
    }

    // 13. Follow-print lists of the machine's queues.
    redundancyList_ = std::make_shared<CredundancyList>(false);

    // 14. Spool folder.
    waitForSpoolPath(consoleOutput, statusHandle, status);
}

// The members are filled by position. Many neighbours have the same type, so two swapped arguments
// would compile and silently exchange two settings; keep the order equal to the declaration of
// regReadConfig.
void CQVLService::readSettings(bool consoleOutput) {
    // Held in a local first, because it becomes a member only after the comparison with
    // clientPort_: 9100 against a client port of 9100 gives 0, against 9101 it stays 9100.
    uint16_t handoffPort = 0;
    bool ok = CregistryClient::regReadConfig(
        serverIp_, serverPort_, clientPort_, jobDataDir_, driverDirectory_, tempDir_, localeName_, clientMode_,
        defaultServer_, &redundancyMode_, unattended_, handoffPort, pipeSddl_,
        productVersion_, serverReplyTimeout_, rawListenPort_, preInstallExec_, postInstallExec_,
        preInstallExecTimeout_, postInstallExecTimeout_, testPrintIntervalMs_, testPrintQueueUuid_,
        printDivertTargetDirectory_, handOverPreference_, removeLocalPrinterRights_, alwaysSendDriverId_,
        alwaysSendConfigId_, printSendTimeout_, printLprSendTimeout_, printLprReceiveTimeout_,
        printCloseSocketTimeout_, logError_, logWarning_, logInformational_, retries_, handoverGetAck_, mdumpType_,
        crashTest_, requestGuestPrint_, bidiPort_, bidiPortLoopback_, revertToUuidPorts_, bidiPortOnFollowPrint_,
        restrictNetworkPrinterRights_, printerAttributeQueued_);
    if (!ok) fail(consoleOutput, "regReadConfig error");
    // No hand-over listener on ClientPort itself.
    handoffPort_ = handoffPort == clientPort_ ? 0 : handoffPort;
    // 0xFFFFFFFF means that there is no crash-dump writer, so the crash test is switched off
    // whatever its own setting says.
    if (mdumpType_ == 0xFFFFFFFFu) crashTest_ = false;
}

// Pairs rows of the settings table with fields through an array that has the same indexes as the
// table. A new row with Reader::Service needs a line here, or the constructor throws; rows of
// other readers are skipped and may stay without a field.
void CQVLService::readServiceSettings() {
    using settings::id;
    // The braces set every pointer to null, which the check for a missing field relies on.
    std::array<uint32_t*, settings::kTable.size()> out{};
    out[id(u"ShowRedundancyFollowPrintSuccessBalloon")] = &showFollowPrintSuccessBalloon_;
    out[id(u"ShowRedundancyFollowPrintFailureBalloon")] = &showFollowPrintFailureBalloon_;
    out[id(u"MaxListenerConnections")] = &maxListenerConnections_;
    out[id(u"MaxHandoverFileMB")] = &maxHandoverFileMB_;
    out[id(u"MaxHandoverTotalMB")] = &maxHandoverTotalMB_;
    out[id(u"ListenerReceiveTimeout")] = &listenerReceiveTimeout_;
    out[id(u"MaxHandoffConnectionsPerAddress")] = &maxHandoffConnectionsPerAddress_;
    out[id(u"MinHandoverDataRateKB")] = &minHandoverDataRateKB_;
    out[id(u"MinListenerDataRate")] = &minListenerDataRate_;
    out[id(u"MaxHandoverJobs")] = &maxHandoverJobs_;
    for (std::size_t i = 0; i < settings::kTable.size(); ++i) {
        if (settings::kTable[i].reader != settings::Reader::Service) continue;
        // A row of the service's without its field is a fault of this list.
        if (!out[i]) throw std::logic_error("a setting of the service object has no field");
        *out[i] = settings::read(settings::kTable[i]).number;
    }
}

// Reads the path until it is not empty and sleeps after each failed read. With 3 attempts there
// are up to 3 reads and 3 sleeps. Running out of attempts does not throw: the function returns and
// the spool path stays empty.
void CQVLService::waitForSpoolPath(bool consoleOutput, const platform::service::StatusHandle* statusHandle,
                                   platform::service::ServiceStatus* status) {
    const uint32_t attempts = serviceTimings().spoolPathAttempts;
    for (uint32_t attempt = 1; attempt <= attempts; ++attempt) {
        std::u16string path = CregistryClient::regReadMonitorSpoolPath();
        if (!path.empty()) {
            setSpoolPath(path);
            return;
        }
        // The cause, in words, once.
        if (consoleOutput && attempt == 1) {
            std::cout << "Reading of spoolPath failed! - " << spoolPathProblem() << "; it is read again each second, "
                      << attempts - 1 << " times more" << std::endl;
            if (!platform::spooler::spoolerRunning())
                std::cout << platform::spooler::spoolerNotRunningText() << std::endl;
        }
        std::this_thread::sleep_for(serviceTimings().retryInterval);
        if (statusHandle && status) {
            // The service control manager expects a rising checkpoint from a service that is still
            // starting. In console mode the pointers are null and nothing is reported; a failed
            // report does not end the wait.
            ++status->checkPoint;
            (void)platform::service::setServiceStatus(*statusHandle, *status);
        }
    }
}

CQVLService::~CQVLService() {
    // Its threads reach it through their context: none may outlive it. The
    // run stops them first; what is left (a test's service) is stopped here.
    std::vector<std::shared_ptr<ServiceThread>> running;
    {
        std::lock_guard lock(threadListLock());
        for (auto& entry : threads_)
            if (entry.thread && !entry.thread->ended()) {
                // All threads are asked before the first is waited for, so they wind down side by
                // side. The waits come after the lock is released, as a thread that is ending may
                // need the thread list itself.
                entry.thread->requestStop();
                running.push_back(entry.thread);
            }
    }
    for (const auto& thread : running) (void)thread->waitEnded(std::chrono::minutes(5));
}

// Maps the levels 1, 2 and 3 to the event types 0, 1 and 2, each behind its own setting: level 3
// with LogError off returns without writing.
void CQVLService::writeEventLog(const std::string& text, uint32_t /*errorCode*/, uint32_t level) {
    int32_t mapped = 0;
    switch (level) {
    case 1:
        if (!logInformational_) return;
        mapped = 0;
        break;
    case 2:
        if (!logWarning_) return;
        mapped = 1;
        break;
    case 3:
        if (!logError_) return;
        mapped = 2;
        break;
    default:
        // Other levels have no setting of their own, so they are written even when
        // LogInformational is off.
        mapped = 0;
        break;
    }
    std::lock_guard lock(eventLogLock());
    try {
        quorvel::logging::logToEventLog(mapped, "CQVLService", "client::CQVLService::writeEventLog", 1, text);
    } catch (const std::exception&) {
        // No event source: nothing to write to.
    }
}

std::shared_ptr<CredundancyList> CQVLService::getRedundancyList() const {
    std::lock_guard lock(stateMutex_);
    return redundancyList_;
}

std::shared_ptr<CredundancyList> CQVLService::takeRedundancyList() {
    std::lock_guard lock(stateMutex_);
    // Moving from a shared_ptr leaves it null, so getRedundancyList() returns null from here on.
    // Copies handed out earlier keep the object alive until they are released.
    return std::move(redundancyList_);
}

std::vector<std::u16string> CQVLService::getServerList() const {
    std::lock_guard lock(serverListMutex_);
    return servers_;
}

std::u16string CQVLService::getSpoolPath() const {
    std::lock_guard lock(stateMutex_);
    return spoolPath_;
}

void CQVLService::setSpoolPath(const std::u16string& path) {
    std::lock_guard lock(stateMutex_);
    spoolPath_ = path;
}

std::string CQVLService::getClientUniqueId() const {
    std::lock_guard lock(stateMutex_);
    return clientUniqueId_;
}

void CQVLService::setClientUniqueId(const std::string& id) {
    std::lock_guard lock(stateMutex_);
    clientUniqueId_ = id;
}

bool CQVLService::isSpoolerJobMarked(uint32_t jobId) const {
    // The range test comes first and short-circuits, so an id of 1000 or more does not index past
    // the array.
    return jobId < kSpoolerJobMarks && spoolerJobMarks_[jobId].load() != 0;
}

void CQVLService::setSpoolerJobMark(uint32_t jobId, bool marked) {
    // A larger id is ignored without a sign to the caller; isSpoolerJobMarked() then still answers
    // false for it.
    if (jobId < kSpoolerJobMarks) spoolerJobMarks_[jobId].store(marked ? 1 : 0);
}

// Steps first and returns the new value: with the start value 1 the first call gives 2. After 999
// comes 0, so the number never needs more than three digits.
uint32_t CQVLService::nextLprJobNumber() {
    std::lock_guard lock(lprJobNumberLock());
    lprJobNumber_ = lprJobNumber_ >= 999 ? 0 : lprJobNumber_ + 1;
    return lprJobNumber_;
}

std::shared_ptr<ServiceThread> CQVLService::startServiceThread(uint32_t kind, std::u16string key, std::string name,
                                                              ServiceThread::Body body) {
    // Held over both the start and the entry, so no one who takes this lock can see the thread
    // running but not listed. If the start throws, the entry is not reached.
    std::lock_guard lock(threadListLock());
    auto thread = ServiceThread::start(std::move(name), std::move(body), this);
    threads_.push_back({thread, kind, std::move(key)});
    return thread;
}

std::shared_ptr<ServiceThread> CQVLService::startRunThread(uint32_t kind, std::string name, ServiceThread::Body body) {
    // startServiceThread takes the same lock again, which works because it is recursive. Holding
    // it here makes the entry and the count change together.
    std::lock_guard lock(threadListLock());
    auto thread = startServiceThread(kind, u"", std::move(name), std::move(body));
    // Reached only when the thread was started. Reaping does not lower the count, so it tells how
    // many were started, not how many still run.
    ++runThreadCount_;
    return thread;
}

void CQVLService::reapEndedThreads() {
    std::lock_guard lock(threadListLock());
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->kind != kThreadRedundancyPrint && it->kind != kThreadRedundancyPrintOther &&
            (!it->thread || it->thread->ended()))
            it = threads_.erase(it);
        else
            ++it;
    }
}

std::shared_ptr<ServiceThread> CQVLService::findThread(uint32_t kind, const std::u16string& key) {
    std::lock_guard lock(threadListLock());
    // The match does not look at the thread's state, so one that has ended but was not yet reaped
    // can be returned.
    for (auto& entry : threads_)
        if (entry.kind == kind && entry.key == key) return entry.thread;
    return nullptr;
}

bool CQVLService::waitThreadsEnded(uint32_t kind, const std::u16string& key, std::chrono::milliseconds timeout) {
    // A snapshot: threads entered after it are not waited for, and with no match the result is
    // true at once. The lock is released before the waits so that others can use the list.
    std::vector<std::shared_ptr<ServiceThread>> running;
    {
        std::lock_guard lock(threadListLock());
        for (auto& entry : threads_)
            if (entry.kind == kind && entry.key == key && entry.thread && !entry.thread->ended())
                running.push_back(entry.thread);
    }
    // One deadline for all threads together: with a timeout of 1000 ms, if the first takes 700 ms,
    // the second gets the remaining 300 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& t : running) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed `left` is negative, so it is raised to 0. The first thread
        // that does not end in time settles the result.
        if (!t->waitEnded(std::max(left, std::chrono::milliseconds(0)))) return false;
    }
    return true;
}

std::shared_ptr<ServiceThread> CQVLService::requestThreadStop(uint32_t kind, const std::u16string& key) {
    std::lock_guard lock(threadListLock());
    for (auto& entry : threads_) {
        // One already asked may still be listed: skip it.
        if (entry.kind == kind && entry.key == key && entry.thread && !entry.thread->stopRequested() &&
            !entry.thread->ended()) {
            entry.thread->requestStop();
            // Returns without waiting; the caller can wait on the returned thread.
            return entry.thread;
        }
    }
    return nullptr;
}

bool CQVLService::markQueueUpdating(const std::u16string& queue) {
    // Search and insertion share one lock, so of two callers with the same queue exactly one gets
    // true. The one that gets false must not call unmarkQueueUpdating, which erases by name and
    // would remove the other's mark.
    std::lock_guard lock(queueUpdateLock());
    for (const auto& q : queueUpdateSet_)
        if (q == queue) return false;
    queueUpdateSet_.push_back(queue);
    return true;
}

void CQVLService::unmarkQueueUpdating(const std::u16string& queue) {
    std::lock_guard lock(queueUpdateLock());
    for (auto it = queueUpdateSet_.begin(); it != queueUpdateSet_.end(); ++it) {
        if (*it == queue) {
            queueUpdateSet_.erase(it);
            // markQueueUpdating admits no duplicates, so one removal is enough, and the erased
            // iterator must not be advanced. A name that is not in the set changes nothing.
            return;
        }
    }
}

}  // namespace client
