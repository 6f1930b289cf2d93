#pragma once
// How the service fails: an operation reports failure in its result (false,
// a result code, an empty value) and writes why to the service's log or the
// event log where it has one. What is thrown derives from std::exception
// (never a bare text) and is caught as std::exception with its what()
// logged; catch (...) stays only at thread entries. A start that fails says
// why and ends the program non-zero.
//
// The service object: the service's configuration (read once by the
// constructor), its process-wide locks, the server list, the spool folder,
// the job list, the thread list and the stopping flag. The run that uses it
// is service/core/program/ServiceRun.h.
//
// There is one object per process; the program hands it to the run, and
// the run to the threads (ServiceThreadContext::service()) and the service
// pipe's handlers. The settings are written only by the constructor and
// read without a lock.
//
// Locks: the ten process-wide locks of service/common/ServiceLocks.h (their
// order is written there), reached here by name.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/common/OsFacts.h"
#include "service/common/ServiceLocks.h"
#include "service/common/ServiceLog.h"
#include "service/core/base/ServiceParts.h"
#include "service/core/base/ServiceSemaphore.h"
#include "service/core/base/ServiceThreads.h"
#include "service/core/base/StartWork.h"

namespace platform::service {
class StatusHandle;
struct ServiceStatus;
}  // namespace platform::service

class DriverPackageInfo;  // the parsed inbox INF (service/queues/drivers)

namespace client {

class CPrintJob;         // the held job (service/core/jobs)
class JobStore;          // the job store kept while the service runs (service/core/jobs)
class CredundancyList;   // the follow-print lists of the machine's queues

using JobList = std::list<std::shared_ptr<CPrintJob>>;

// How a run (service/core/program/ServiceRun.h) ended. Normally it
// returns after its stop sequence (a start that failed has said why, see
// serviceStartFailure). When the spool folder cannot be read or written, or
// the service pipe cannot be made, the process must end at once with
// `exitCode`: the run returns at once, its threads and the service object
// are left as they are, and the program entry ends the process.
struct RunResult {
    std::optional<int> exitCode;  // set: end the process now with it
    static RunResult endProcess(int code) { return RunResult{code}; }
};

class CQVLService final : public ServiceLog {
public:
    static constexpr const char* kServiceName = "Quorvel";
    static constexpr const char* kDisplayName = "Quorvel Client";
    static constexpr const char* kEventLogSource = "QuorvelClientService";
    // Size of the spooler job marks (job ids 0 .. 999; larger ids are never marked).
    static constexpr size_t kSpoolerJobMarks = 1000;

    // The service's initialisation, steps 1 - 14 (the program reads the job
    // store into it: service/core/program/ServiceRun.h makeService). Throws
    // std::runtime_error with the texts
    // "regReadConfig error", "failed to create dacl for named pipe",
    // "failed to create dacl for named pipe saPsParser", "InitializeCritical
    // error" or the locale text (in console mode printed first).
    // `statusHandle` and `status` may be null (console mode, tests). The
    // object keeps `parts` (what it runs with) for its lifetime.
    CQVLService(ServiceParts parts, bool consoleOutput, const platform::service::StatusHandle* statusHandle,
                platform::service::ServiceStatus* status);
    // The program writes the job store before (destroyService).
    ~CQVLService();
    CQVLService(const CQVLService&) = delete;
    CQVLService& operator=(const CQVLService&) = delete;

    // Event log gated by LogInformational (1), LogWarning (2), LogError (3);
    // other levels are written as information. `errorCode` is not used.
    void writeEventLog(const std::string& text, uint32_t errorCode, uint32_t level) override;

    // The modules' tables the service runs with (ServiceParts.h). Entered
    // before the run; read by the modules.
    ServiceParts& parts() { return parts_; }
    const ServiceParts& parts() const { return parts_; }

    // ---- Settings (regReadConfig; rules and defaults: SettingsTable.h) ----
    const std::string& getServerIp() const { return serverIp_; }  // the default server's address
    uint16_t getServerPort() const { return serverPort_; }
    uint16_t getClientPort() const { return clientPort_; }
    const std::string& getJobDataDir() const { return jobDataDir_; }
    const std::u16string& getDriverDirectory() const { return driverDirectory_; }
    const std::u16string& getTempDir() const { return tempDir_; }
    const std::u16string& getLocaleName() const { return localeName_; }
    uint16_t getClientMode() const { return clientMode_; }
    const std::u16string& getDefaultServer() const { return defaultServer_; }
    uint32_t getRedundancyMode() const { return redundancyMode_; }
    uint16_t getHandoffPort() const { return handoffPort_; }  // 0 when equal to ClientPort
    const std::u16string& getPipeSDDL() const { return pipeSddl_; }
    const std::u16string& getProductVersion() const { return productVersion_; }
    uint32_t getServerReplyTimeout() const { return serverReplyTimeout_; }
    uint16_t getRAWListenPort() const { return rawListenPort_; }
    bool getPreInstallExec() const { return preInstallExec_; }
    bool getPostInstallExec() const { return postInstallExec_; }
    uint32_t getPreInstallExecTimeout() const { return preInstallExecTimeout_; }
    uint32_t getPostInstallExecTimeout() const { return postInstallExecTimeout_; }
    uint32_t getTestPrintIntervalms() const { return testPrintIntervalMs_; }
    const std::u16string& getTestPrintQueueUUID() const { return testPrintQueueUuid_; }
    const std::u16string& getPrintDivertTargetDirectory() const { return printDivertTargetDirectory_; }
    uint8_t getHandOverPreference() const { return handOverPreference_; }
    uint32_t getRemoveLocalPrinterRights() const { return removeLocalPrinterRights_; }
    const std::string& getAlwaysSendDriverID() const { return alwaysSendDriverId_; }
    const std::string& getAlwaysSendConfigID() const { return alwaysSendConfigId_; }
    uint32_t getPrintSendTimeout() const { return printSendTimeout_; }  // seconds
    uint32_t getPrintLPRProtocolSendTimeout() const { return printLprSendTimeout_; }
    uint32_t getPrintLPRProtocolReceiveTimeout() const { return printLprReceiveTimeout_; }
    uint32_t getPrintCloseSocketTimeout() const { return printCloseSocketTimeout_; }
    bool getLogError() const { return logError_; }
    bool getLogWarning() const { return logWarning_; }
    bool getLogInformational() const { return logInformational_; }
    uint32_t getRetries() const { return retries_; }
    uint32_t getHandoverGetAck() const { return handoverGetAck_; }
    uint32_t getMdumpType() const { return mdumpType_; }  // 0xFFFFFFFF: no crash-dump writer
    bool getCrashTest() const { return crashTest_; }
    bool getRequestGuestPrint() const { return requestGuestPrint_; }
    bool getBidiPort() const { return bidiPort_; }
    bool getBidiPortLoopback() const { return bidiPortLoopback_; }
    bool getRevertToUuidPorts() const { return revertToUuidPorts_; }
    bool getBidiPortOnFollowPrint() const { return bidiPortOnFollowPrint_; }
    bool getRestrictNetworkPrinterRights() const { return restrictNetworkPrinterRights_; }
    bool getPrinterAttributeQueued() const { return printerAttributeQueued_; }
    bool getShowRedundancyFollowPrintSuccessBalloon() const { return showFollowPrintSuccessBalloon_ != 0; }
    bool getShowRedundancyFollowPrintFailureBalloon() const { return showFollowPrintFailureBalloon_ != 0; }
    // Bounds of what the network may make the service hold (their ranges and
    // defaults are the settings table's): connections at once per listener
    // (MaxListenerConnections), the largest hand-over file
    // (MaxHandoverFileMB) and all handed-over files together
    // (MaxHandoverTotalMB).
    uint32_t getMaxListenerConnections() const { return maxListenerConnections_; }
    uint64_t getMaxHandoverFileBytes() const { return uint64_t(maxHandoverFileMB_) << 20; }
    uint64_t getMaxHandoverTotalBytes() const { return uint64_t(maxHandoverTotalMB_) << 20; }
    // Seconds that a listener's connection may keep one wait for its peer
    // (the request's header, each piece of a body, an answer that cannot go
    // out): ListenerReceiveTimeout.
    uint32_t getListenerReceiveTimeout() const { return listenerReceiveTimeout_; }
    // Connections at once from one address to HandoffPort
    // (MaxHandoffConnectionsPerAddress).
    uint32_t getMaxHandoffConnectionsPerAddress() const { return maxHandoffConnectionsPerAddress_; }
    // The least a hand-over transfer must average, in bytes per second
    // (MinHandoverDataRateKB, in KB/s): a transfer
    // gets ListenerReceiveTimeout seconds plus its announced size at that
    // rate, and is cut off (its reservation released) when that has passed.
    uint64_t getMinHandoverBytesPerSecond() const { return uint64_t(minHandoverDataRateKB_) << 10; }
    // The least a message on a listener must average, in bytes per second
    // (MinListenerDataRate): each byte extends the
    // wait for the rest by its share, and a connection at this rate or
    // above is never the one a full listener gives up.
    uint32_t getMinListenerDataRate() const { return minListenerDataRate_; }
    // Handed-over jobs held and being received at once (MaxHandoverJobs),
    // whatever their size.
    uint32_t getMaxHandoverJobs() const { return maxHandoverJobs_; }

    // ---- Start-up state ---------------------------------------------------
    const OsVersionFacts& getOsVersion() const { return os_; }
    bool getUnattendedInstallation() const { return unattendedInstallation_; }
    const std::u16string& getComputerName() const { return computerName_; }
    const std::u16string& getPrimaryDomain() const { return primaryDomain_; }
    // The Windows folder + "\inf\ntprint.inf"; empty when not known.
    const std::u16string& getNtPrintInfPath() const { return ntPrintInfPath_; }
    // The parsed inbox INF; null when none was parsed.
    std::shared_ptr<::DriverPackageInfo> getInboxDriverPackage() const { return inboxDriverPackage_; }
    // SDDL of the service pipe (pipeSDDL or the built-in default) and of the
    // second, SYSTEM-only descriptor; both were checked by the constructor.
    const std::u16string& getPipeSecurityDescriptor() const { return pipeSecurity_; }
    const std::u16string& getPsParserSecurityDescriptor() const { return psParserSecurity_; }
    // The follow-print list object; null after the stop sequence.
    std::shared_ptr<CredundancyList> getRedundancyList() const;
    // Takes the follow-print list object out (the stop sequence lets it go).
    std::shared_ptr<CredundancyList> takeRedundancyList();

    // A copy of the server list (server UUIDs), taken under its mutex.
    std::vector<std::u16string> getServerList() const;

    // The spool folder (a Windows path, the monitor's SpoolPath).
    std::u16string getSpoolPath() const;
    void setSpoolPath(const std::u16string& path);
    // Set by the run before the threads start.
    std::string getClientUniqueId() const;
    void setClientUniqueId(const std::string& id);

    std::atomic<uint8_t>& followPrintOffline() { return followPrintOffline_; }

    // Spooler job marks: true when a job monitor took the spooler job.
    bool isSpoolerJobMarked(uint32_t jobId) const;
    void setSpoolerJobMark(uint32_t jobId, bool marked);

    // Under the LPR job number lock: 1 -> 2 -> ... -> 999 -> 0 -> 1 ...
    uint32_t nextLprJobNumber();

    // ---- Stopping flag (lives as long as the process) ---------------------
    // Read it here; set it with setStopping, which wakes the threads that
    // wait for it.
    static std::atomic<uint8_t>& stoppingFlag();
    static void setStopping(bool stopping);
    bool isStopping() const { return stoppingFlag().load() != 0; }

    // ---- The ten locks (service/common/ServiceLocks.h) ---------------------
    static std::recursive_mutex& lprJobNumberLock() { return serviceLocks().lprJobNumber; }      // 1
    static JobListMutex& jobListLock() { return serviceLocks().jobList; }                        // 2
    static std::recursive_mutex& queueLock() { return serviceLocks().queue; }                    // 3
    static std::recursive_mutex& printThreadLock() { return serviceLocks().printThread; }        // 4
    static std::recursive_mutex& threadListLock() { return serviceLocks().threadList; }          // 5
    static std::recursive_mutex& installationLock() { return serviceLocks().installation; }      // 6
    static std::recursive_mutex& queueUpdateLock() { return serviceLocks().queueUpdate; }        // 7
    static std::recursive_mutex& serviceLogLock() { return serviceLocks().serviceLog; }          // 8
    static std::recursive_mutex& eventLogLock() { return serviceLocks().eventLog; }              // 10
    static std::recursive_mutex& redundancySyncLock() { return serviceLocks().redundancySync; }  // 11

    // ---- Job list (under jobListLock) -------------------------------------
    JobList& jobList() { return jobs_; }
    // The job store the job list is written through to; null when the
    // store is not kept (no job data folder, or tests without one).
    std::shared_ptr<JobStore> jobStore() const;
    void setJobStore(std::shared_ptr<JobStore> store);

    // ---- Thread list (under threadListLock) --------------------------------
    ThreadList& threadList() { return threads_; }
    uint32_t runThreadCount() const { return runThreadCount_; }
    // Starts `body` on a new thread of this service (its context's
    // service()) and enters it in the thread list with `kind` and `key`
    // (under the thread list lock). Throws std::system_error when the thread
    // cannot be created (nothing is entered then).
    std::shared_ptr<ServiceThread> startServiceThread(uint32_t kind, std::u16string key, std::string name,
                                                       ServiceThread::Body body);
    // The same for a long-lived thread of the run itself (no key), counted
    // in runThreadCount.
    std::shared_ptr<ServiceThread> startRunThread(uint32_t kind, std::string name, ServiceThread::Body body);
    // One pass of the reaper: removes ended entries, kinds 7 and 8 excepted.
    void reapEndedThreads();
    // The first entry of `kind` whose key equals `key`; null when none.
    std::shared_ptr<ServiceThread> findThread(uint32_t kind, const std::u16string& key);
    // Waits up to `timeout` until every listed thread of that kind and key
    // has ended; true when they have.
    bool waitThreadsEnded(uint32_t kind, const std::u16string& key, std::chrono::milliseconds timeout);
    // Asks the first thread of `kind` keyed `key` that runs and was not asked
    // yet to stop (a job monitor: kind 0, the printer's name). Its entry
    // stays until it has ended, so that a stop of the service waits for it.
    // The thread; null when none was asked.
    std::shared_ptr<ServiceThread> requestThreadStop(uint32_t kind, const std::u16string& key);

    // The start's work on threads of its own: the line that says it is done.
    StartWork& startWork() { return startWork_; }

    // ---- Queue update set (under queueUpdateLock) ---------------------------
    bool markQueueUpdating(const std::u16string& queue);
    void unmarkQueueUpdating(const std::u16string& queue);

private:
    void readSettings(bool consoleOutput);
    void readServiceSettings();
    void waitForSpoolPath(bool consoleOutput, const platform::service::StatusHandle* statusHandle,
                          platform::service::ServiceStatus* status);

    ServiceParts parts_;

    // settings
    std::string serverIp_;
    uint16_t serverPort_ = 0;
    uint16_t clientPort_ = 0;
    std::string jobDataDir_;
    std::u16string driverDirectory_;
    std::u16string tempDir_;
    std::u16string localeName_;
    uint16_t clientMode_ = 0;
    std::u16string defaultServer_;
    uint32_t redundancyMode_ = 0;
    uint32_t unattended_ = 0;
    uint16_t handoffPort_ = 0;
    std::u16string pipeSddl_;
    std::u16string productVersion_;
    uint32_t serverReplyTimeout_ = 0;
    uint16_t rawListenPort_ = 0;
    bool preInstallExec_ = false;
    bool postInstallExec_ = false;
    uint32_t preInstallExecTimeout_ = 0;
    uint32_t postInstallExecTimeout_ = 0;
    uint32_t testPrintIntervalMs_ = 0;
    std::u16string testPrintQueueUuid_;
    std::u16string printDivertTargetDirectory_;
    uint8_t handOverPreference_ = 0;
    uint32_t removeLocalPrinterRights_ = 0;
    std::string alwaysSendDriverId_;
    std::string alwaysSendConfigId_;
    uint32_t printSendTimeout_ = 0;
    uint32_t printLprSendTimeout_ = 0;
    uint32_t printLprReceiveTimeout_ = 0;
    uint32_t printCloseSocketTimeout_ = 0;
    bool logError_ = false;
    bool logWarning_ = false;
    bool logInformational_ = false;
    uint32_t retries_ = 0;
    uint32_t handoverGetAck_ = 0;
    uint32_t mdumpType_ = 0;
    bool crashTest_ = false;
    bool requestGuestPrint_ = false;
    bool bidiPort_ = false;
    bool bidiPortLoopback_ = false;
    bool revertToUuidPorts_ = false;
    bool bidiPortOnFollowPrint_ = false;
    bool restrictNetworkPrinterRights_ = false;
    bool printerAttributeQueued_ = false;
    // read by readServiceSettings, one row of the settings table each
    uint32_t showFollowPrintSuccessBalloon_ = 0;
    uint32_t showFollowPrintFailureBalloon_ = 0;
    uint32_t maxListenerConnections_ = 0;
    uint32_t maxHandoverFileMB_ = 0;
    uint32_t maxHandoverTotalMB_ = 0;
    uint32_t listenerReceiveTimeout_ = 0;
    uint32_t maxHandoffConnectionsPerAddress_ = 0;
    uint32_t minHandoverDataRateKB_ = 0;
    uint32_t minListenerDataRate_ = 0;
    uint32_t maxHandoverJobs_ = 0;

    // start-up state
    OsVersionFacts os_;
    bool unattendedInstallation_ = false;
    std::u16string computerName_;
    std::u16string primaryDomain_;
    std::u16string ntPrintInfPath_;
    std::shared_ptr<::DriverPackageInfo> inboxDriverPackage_;
    std::u16string pipeSecurity_;
    std::u16string psParserSecurity_;
    mutable std::mutex stateMutex_;  // spool folder, client unique id, follow-print list, job store
    std::shared_ptr<CredundancyList> redundancyList_;
    std::u16string spoolPath_;
    std::string clientUniqueId_;
    std::atomic<uint8_t> followPrintOffline_{0};
    std::array<std::atomic<uint8_t>, kSpoolerJobMarks> spoolerJobMarks_{};
    uint32_t lprJobNumber_ = 1;

    mutable std::mutex serverListMutex_;
    std::vector<std::u16string> servers_;

    JobList jobs_;
    std::shared_ptr<JobStore> jobStore_;  // under stateMutex_
    ThreadList threads_;
    uint32_t runThreadCount_ = 0;
    std::vector<std::u16string> queueUpdateSet_;
    StartWork startWork_;
};

}  // namespace client
