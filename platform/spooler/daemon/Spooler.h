#pragma once
// The spooler daemon's state and logic: printers (in the registry store),
// jobs (in memory, persisted as .SHD/.SPL pairs in the spool folder), the
// monitor hosts, the scheduler and the job runners, change notifications.
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/files/Durable.h"
#include "platform/spooler/SpoolerTypes.h"
#include "platform/spooler/Wire.h"
#include "platform/spooler/daemon/CupsQueues.h"
#include "platform/spooler/daemon/MonitorHost.h"
#include "platform/spooler/daemon/Store.h"
#include "platform/sync/Event.h"

namespace platform::spooler::cups {
class Scheduler;
}

namespace platform::spooler::daemon {

// What a spool write that failed gives the caller.
using platform::win::ERROR_DISK_FULL;
using platform::win::ERROR_WRITE_FAULT;

// Who is on the other end of a connection.
struct Caller {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;
    int32_t pid = 0;
    uint32_t sessionId = 0;
    uint32_t logonLow = 0;
    uint32_t logonHigh = 0;
    bool root() const { return uid == 0; }
};

struct Job {
    uint32_t id = 0;
    std::u16string printer;  // stored printer name
    JobInfo info;            // document, names, devmode, priority, pages ...
    uint32_t ownerGid = 0;
    uint32_t status = 0;     // JOB_STATUS_* as shown
    uint64_t size = 0;       // bytes spooled
    uint64_t writtenBack = 0;  // the disk was asked to write the data up to here
    bool spooling = true;    // still being written
    bool paused = false;
    // Held for release (its printer holds every job): paused from its first
    // moment, its status text the reason, resumed only by an administrator.
    bool held = false;
    bool deleting = false;
    bool restart = false;
    bool printing = false;
    bool error = false;
    bool sentToPrinter = false;
    bool printed = false;
    int64_t order = 0;       // queue order (position)
    uint64_t bytesPrinted = 0;
    std::chrono::steady_clock::time_point retryAt{};
    std::chrono::steady_clock::time_point printStart{};
    platform::files::DurableFile spool;  // open while spooling
    // The record last queued for the disk and its ticket (Spooler::persist).
    std::vector<uint8_t> record;
    uint64_t recordTicket = 0;
    // Its first record's ticket: no port gets the job before that record is
    // on disk (after a power cut the spooler knows every job a port had).
    uint64_t firstTicket = 0;
    // Its last record did not reach the disk (shown as an error until one does).
    bool recordFailed = false;
    // Why a write of its data failed: it is not whole and is never printed.
    uint32_t dataError = 0;
    // A cancel of it was answered with a disk error: its outcome may not be
    // on disk, so it stays (stopped) until a cancel gets it there.
    bool cancelNotOnDisk = false;
    // Closes the spool file if it is open.
    // Released either way; the data is synced by name with its record.
    void closeSpoolFile() { (void)spool.close(); }
};

struct Subscription {
    std::u16string printer;  // empty: every printer (server handle)
    uint32_t filter = 0;
    std::optional<PrinterNotifyOptions> options;
    uint32_t change = 0;
    uint32_t flags = 0;  // PRINTER_NOTIFY_INFO_DISCARDED
    std::deque<PrinterNotifyInfoData> data;
    // Set while there is something to take (under the spooler's notifyMu_);
    // the event is set with it, so that a wait can poll it beside its client.
    bool signalled = false;
    platform::sync::Event event;
    void signal() {
        signalled = true;
        event.set();
    }
    void clearSignal() {
        signalled = false;
        event.reset();
    }
};

enum class HandleKind { Server, Printer, XcvMonitor, XcvPort };

struct Handle {
    HandleKind kind = HandleKind::Printer;
    std::u16string printer;  // stored name (printer handles)
    uint32_t granted = 0;
    std::optional<DevMode> devMode;  // from the OpenPrinter defaults
    WStr datatype;
    // Xcv handles.
    std::shared_ptr<MonitorHost> host;
    uint64_t xcv = 0;
    uint64_t xcvGeneration = 0;
    // The document being spooled on this handle.
    std::shared_ptr<Job> doc;
};

// The state of one client connection.
struct Connection {
    Caller caller;
    int fd = -1;
    uint32_t nextId = 1;
    std::map<uint32_t, Handle> handles;
    std::map<uint32_t, std::shared_ptr<Subscription>> subs;
};

class RequestChecks;

class Spooler {
public:
    Spooler();
    ~Spooler();

    // Prepares folders and defaults, loads the monitors and the jobs, starts
    // the scheduler.
    [[nodiscard]] uint32_t start();
    // Stops printing (jobs in progress stay queued), writes every job and
    // ends the monitor hosts. A monitor call that runs on (one waiting for
    // its peer) is given kStopGrace, then its host is ended.
    void stop();
    static constexpr std::chrono::seconds kStopGrace{2};
    bool stopRequested() const { return stopRequested_; }
    // Readable once a stop was requested (never read it).
    int stopFd() const { return stopEvent_.fd(); }
    void requestStop();

    // One request of a connection: reads it from `r`, writes the reply
    // (result code first) to `w`. `fds` are descriptors passed with it.
    void handle(Connection& c, wire::Reader& r, wire::Writer& w, std::vector<int>& fds);
    // A connection ended: aborts its documents, closes its handles.
    void disconnect(Connection& c);

private:
    using Reader = wire::Reader;
    using Writer = wire::Writer;

    // --- requests (Requests.cpp) ---
    uint32_t opOpenPrinter(Connection& c, Reader& r, Writer& w);
    uint32_t opClosePrinter(Connection& c, uint32_t id);
    uint32_t opGetPrinter(Connection& c, Handle& h, Reader& r, Writer& w);
    uint32_t opSetPrinter(Connection& c, Handle& h, Reader& r);
    uint32_t opAddPrinter(Connection& c, Reader& r);
    uint32_t opDeletePrinter(Connection& c, Handle& h);
    uint32_t opEnumPrinters(Connection& c, Reader& r, Writer& w);
    uint32_t opSetPrinterDataEx(Handle& h, Reader& r);
    uint32_t opGetPrinterDataEx(Handle& h, Reader& r, Writer& w);
    uint32_t opDeletePrinterDataEx(Handle& h, Reader& r);
    uint32_t opDeletePrinterKey(Handle& h, Reader& r);
    uint32_t opEnumPrinterKey(Handle& h, Reader& r, Writer& w);
    uint32_t opDocumentProperties(Connection& c, Handle& h, Reader& r, Writer& w);
    uint32_t opGetPrinterSecurity(Connection& c, Reader& r, Writer& w);
    uint32_t opSetPrinterSecurity(Connection& c, Reader& r);
    uint32_t opGetDefaultPrinter(Connection& c, Writer& w);
    uint32_t opSetDefaultPrinter(Connection& c, Reader& r);
    uint32_t opAddConnection(Connection& c, Reader& r);
    uint32_t opDeleteConnection(Connection& c, Reader& r);
    uint32_t opEnumPorts(Reader& r, Writer& w);
    uint32_t opAddPortEx(Connection& c, Reader& r);
    uint32_t opDeletePort(Connection& c, Reader& r);
    uint32_t opXcvData(Handle& h, Reader& r, Writer& w);
    uint32_t opAddMonitor(Connection& c, Reader& r);
    uint32_t opDeleteMonitor(Connection& c, Reader& r);
    uint32_t opEnumMonitors(Reader& r, Writer& w);
    uint32_t opAddDriver(Connection& c, Reader& r);
    uint32_t opEnumDrivers(Reader& r, Writer& w);
    uint32_t opGetDriver(Handle& h, Reader& r, Writer& w);
    uint32_t opDeleteDriver(Connection& c, Reader& r);
    uint32_t opGetDriverDirectory(Reader& r, Writer& w);
    uint32_t opGetPrintProcessorDirectory(Reader& r, Writer& w);
    uint32_t opAddPrintProcessor(Connection& c, Reader& r);
    uint32_t opDeletePrintProcessor(Connection& c, Reader& r);
    uint32_t opEnumPrintProcessors(Reader& r, Writer& w);
    uint32_t opEnumDatatypes(Reader& r, Writer& w);
    uint32_t opStartDoc(Connection& c, Handle& h, Reader& r, Writer& w);
    uint32_t opStartPage(Handle& h);
    uint32_t opWrite(Handle& h, Reader& r);
    uint32_t opWriteFromFd(Handle& h, int fd, Writer& w);
    uint32_t opEndDoc(Handle& h);
    uint32_t opAbortDoc(Handle& h);
    uint32_t opEnumJobs(Handle& h, Reader& r, Writer& w);
    uint32_t opGetJob(Handle& h, Reader& r, Writer& w);
    uint32_t opSetJob(Connection& c, Handle& h, Reader& r);
    uint32_t opFindFirstChange(Connection& c, Handle& h, Reader& r, Writer& w);
    uint32_t opWaitChange(Connection& c, Reader& r, Writer& w);
    uint32_t opFindNextChange(Connection& c, Reader& r, Writer& w);
    uint32_t opFindCloseChange(Connection& c, Reader& r);
    uint32_t opShutdown(Connection& c);
    uint32_t opJobOutcome(Reader& r, Writer& w);
    uint32_t opJobState(Connection& c, Reader& r, Writer& w);
    uint32_t opCupsQueue(Connection& c, Reader& r, Writer& w);
    uint32_t opCupsState(Reader& r, Writer& w);

    // --- printers ---
    PrinterInfo printerInfo(const PrinterRecord& rec, const Caller* caller);
    DevMode driverDefaultDevMode(std::u16string_view printer) const;
    std::optional<DevMode> userDevMode(uint32_t uid, std::u16string_view printer);
    DevMode effectiveDevMode(const Caller& c, const PrinterRecord& rec);
    [[nodiscard]] uint32_t validatePorts(std::u16string_view ports);
    // Its key goes, then the change is told; the key's result.
    [[nodiscard]] uint32_t deletePrinterNow(const std::u16string& name, bool jobsLocked);
    [[nodiscard]] uint32_t renamePrinter(const std::u16string& from, const std::u16string& to);

    // --- monitors and ports ---
    [[nodiscard]] uint32_t loadMonitor(const MonitorRecord& rec, std::shared_ptr<MonitorHost>* out);
    std::shared_ptr<MonitorHost> monitorNamed(std::u16string_view name);
    std::vector<PortInfo> allPorts(std::map<std::u16string, std::u16string>* portToMonitor = nullptr);
    std::shared_ptr<MonitorHost> monitorForPort(std::u16string_view port);
    void refreshPorts();
    void seedDefaults();

    // --- jobs (JobRecords.cpp, JobScheduler.cpp) ---
    std::shared_ptr<Job> findJob(uint32_t id);
    JobInfo jobInfo(const Job& j);
    void updateStatus(Job& j);
    // Queues the job's record (.SHD) for the record writer; call with mu_
    // held. The ticket to wait for with waitPersisted (without mu_).
    uint64_t persist(Job& j);
    // Waits for the ticket; then ERROR_SUCCESS when the job's record is on
    // disk, else why not (ERROR_DISK_FULL, ERROR_WRITE_FAULT). A record that
    // failed is tried again by the writer until it is written or replaced.
    uint32_t waitPersisted(uint64_t ticket, uint32_t jobId);
    // Without waiting: why the job's last record written did not reach the
    // disk, or ERROR_SUCCESS (recordsMu_ held for the Locked form).
    uint32_t recordError(uint32_t jobId);
    uint32_t recordErrorLocked(uint32_t jobId);
    // EndDoc's answer: waits for the job's record. A job whose record the
    // disk does not take keeps its data and its place in the queue, paused
    // unless it is being printed already, so that it prints only when
    // someone resumes it; once the writer gets its record on disk a restart
    // finds it paused. Without mu_.
    uint32_t holdUnlessPersisted(const std::shared_ptr<Job>& job, uint64_t ticket);
    // A write of the job's data failed with `err`: the job refuses more data
    // and EndDoc removes it. The Windows code for the caller. Without mu_.
    uint32_t failSpooling(Job& j, int err);
    // Queues the removal of the job's data (.SPL) and record (.SHD) for the
    // record writer. The data goes first: a record left without it by a
    // crash is dropped at the next start, so a job that printed or was
    // deleted never comes back.
    void removeJobFiles(uint32_t id);
    void removeJobLocked(const std::shared_ptr<Job>& j);
    // A cancel of the job (mu_ held): it stops and its DELETED outcome is
    // made durable. 0, else the errno of the write or flush that failed;
    // then the job stays with its files (a restart would load it again).
    int cancelJobLocked(Job& j);
    // A job being deleted whose port or spooling ended leaves (mu_ held),
    // unless its cancel is still not on disk and is not now either: then it
    // stays, stopped, for a cancel again, and its files go once the outcome
    // can be written (its data at once).
    void removeDeletedLocked(const std::shared_ptr<Job>& j);
    void loadJobs();
    // --- jobs held for CUPS's verdict (CupsVerdicts.cpp) ---
    // A job the backend holds whole with cups::kHeldForVerdict as its status
    // is settled here by CUPS's state of its CUPS job, in case the backend
    // is gone before it acts on it: completed (or no answer from CUPS five
    // times) lets it go on, cancelled or aborted deletes it. A thread looks
    // every second while such jobs are held; this starts it (without mu_).
    void watchVerdicts();
    void verdictLoop();
    // One job's verdict (mu_ held): the CUPS job's state, nullopt when
    // CUPS did not say; `unanswered` counts such passes.
    void settleVerdict(const std::shared_ptr<Job>& j, std::optional<int> state, int unanswered);
    // The spooler job of a CUPS job was dropped with its backend's
    // connection (the backend killed while it spooled; without mu_). CUPS
    // counts a job whose backend was killed as done: once it does, and no
    // later run of the job reached the spooler, the thread above has CUPS
    // run the job again (its document is kept), so that a job the spooler
    // lost is never left "completed".
    void lostCupsJob(uint32_t cupsJob);
    // A run of the CUPS job reached the spooler whole (without mu_).
    void cupsJobTaken(uint32_t cupsJob);
    // One pass over the lost CUPS jobs; false when none is left.
    bool settleLostCupsJobs(const cups::Scheduler& scheduler);
    // The lost CUPS jobs are kept on disk as well (a restart follows them on):
    // read at the start, written whole at each change (verdictMu_ held).
    void loadLostCupsJobs();
    void saveLostCupsJobsLocked();
    uint32_t allocateJobId();
    void schedulerLoop();
    // One pass of the scheduler (mu_ held; released meanwhile): hands the
    // jobs that may go to the runners offering their port or to new ones.
    // Returns when a job it put off may go (else kIdlePass from now, or
    // time_point::max() when no job waits).
    std::chrono::steady_clock::time_point schedulePass(std::unique_lock<std::mutex>& lock);
    static constexpr std::chrono::seconds kIdlePass{30};
    // A port's runner: prints the job, then every job the scheduler hands
    // it while jobs wait for the same port, on one OpenPort..ClosePort.
    void runJob(std::shared_ptr<Job> job, std::u16string port, std::shared_ptr<MonitorHost> host);
    enum class Outcome { Done, Aborted, Failed };
    Outcome printOnPort(const std::shared_ptr<Job>& job, MonitorHost& host, uint64_t hPort, uint64_t generation);
    // Settles a job its runner ended (lock holds mu_; released meanwhile).
    void endJob(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Job>& job, Outcome outcome);
    // The runner of `key` offers its open port to a pass of the scheduler;
    // the job it hands over, or null (mu_ held).
    std::shared_ptr<Job> nextJobForPort(std::unique_lock<std::mutex>& lock, const std::u16string& key,
                                        const std::shared_ptr<MonitorHost>& host);
    void wake();
    uint32_t jobCountLocked(const std::u16string& printer);
    // Takes a job into jobs_ (mu_ held).
    void addJobLocked(const std::shared_ptr<Job>& j);
    // The record writer: takes every record queued while it wrote the last
    // ones and makes them durable together (one flush of the folder).
    struct PendingRecord {
        std::vector<uint8_t> bytes;
        bool remove = false;  // the job is gone: its data and its record go
        bool whole = false;   // the record says the job is whole: its data is made durable first
    };
    void recordWriterLoop();
    // Writes what is queued; with recordsMu_ held, one writer at a time.
    // The jobs whose record failed or got through after failing are added
    // to `changed`.
    void writeQueuedRecords(std::unique_lock<std::mutex>& lock, std::vector<uint32_t>* changed);
    // Writes the batch; the errno of each record that did not reach the disk.
    std::map<uint32_t, int> writeRecords(const std::map<uint32_t, PendingRecord>& batch);
    // Failed records go to the queue again unless a newer one is there.
    void requeueFailedRecords();
    // Shows the jobs' record state (Job::recordFailed); without either lock.
    void showRecordState(const std::vector<uint32_t>& ids);
    void stopRecordWriter();
    // Ends every monitor host; calls in flight fail.
    void stopMonitorHosts();

    // --- notifications (JobNotifications.cpp) ---
    void emitJob(const Job& j, uint32_t change, std::initializer_list<uint16_t> fields);
    // jobsLocked: the caller holds mu_.
    void emitPrinter(const std::u16string& printer, uint32_t change, std::initializer_list<uint16_t> fields,
                     bool jobsLocked = false);
    void emitServer(uint32_t change);
    PrinterNotifyInfoData jobField(const Job& j, uint16_t field);
    PrinterNotifyInfoData printerField(const PrinterRecord& rec, uint16_t field, uint32_t cJobs, bool pending);

    // Access checks (Access.cpp).
    [[nodiscard]] uint32_t checkPrinterAccess(const Caller& c, const std::u16string& sddl, uint32_t desired,
                                              uint32_t* granted);
    [[nodiscard]] uint32_t checkServerAccess(const Caller& c, uint32_t desired, uint32_t* granted);
    bool mayAdministerJob(const Caller& c, const Handle& h, const Job& j);
    bool mayAdministerServer(const Caller& c);
    // The preamble of a request that changes printers, drivers, monitors or
    // ports (RequestSupport.cpp): the request's own `checks` of what it
    // names, then the caller's right to administer the server (else access
    // denied). When `rc` is ERROR_SUCCESS, `lock` makes such changes one at
    // a time.
    struct ServerChange {
        uint32_t rc;
        std::unique_lock<std::mutex> lock;
    };
    ServerChange administerServer(const Caller& c, const RequestChecks& checks);

    std::mutex mu_;  // jobs, ports in use, pending deletions
    std::condition_variable cv_;      // the scheduler's events
    std::condition_variable dataCv_;  // job runners: new data, control changes
    std::condition_variable jobStateCv_;  // a job's status changed or it left
    std::map<uint32_t, std::shared_ptr<Job>> jobs_;
    // Jobs in jobs_ per printer (upper-cased name), kept with jobs_.
    std::map<std::u16string, uint32_t> jobCounts_;
    std::set<std::u16string> busyPorts_;  // upper-cased
    std::set<std::u16string> pendingDelete_;
    std::map<uint32_t, uint32_t> history_;  // job id -> JOB_OUTCOME_*
    std::deque<uint32_t> historyOrder_;
    // The outcomes of the latest jobs on disk ("OUTCOMES" in the spool
    // folder: u32 job id, u32 outcome each), so that a cancel holds across
    // restarts: a job cancelled is never loaded again, and its outcome is
    // still known. Appended under mu_ and outcomesMu_; closed when it cannot
    // be written. The record writer flushes it before ended jobs' records go.
    platform::files::DurableFile outcomes_;
    static constexpr size_t kOutcomesKept = 4096;
    // Reads the outcomes kept and rewrites the file with the latest.
    void loadOutcomes();
    // Remembers the job's end; `durable`: on disk before this returns.
    // Returns 0, else the errno of the write or flush that failed. An
    // outcome not known to be on disk is written and flushed again by the
    // next durable call for it.
    int recordOutcome(uint32_t id, uint32_t outcome, bool durable);
    std::set<uint32_t> outcomesUnsure_;  // ids whose outcome may not be on disk
    // Appends to OUTCOMES and outcomesMissing_; taken under mu_ or without it
    // (the record writer), never the other way round.
    std::mutex outcomesMu_;
    // Outcomes whose append failed (id -> outcome): an ended job's record
    // stays until the writer gets its outcome into the file.
    std::map<uint32_t, uint32_t> outcomesMissing_;
    // outcomesMu_ held: the record, cut back to whole records on failure.
    int appendOutcome(uint32_t id, uint32_t outcome);
    // The record writer, before ended jobs' records go: the missing outcomes
    // appended again, then the file flushed. The ids of `ids` whose outcome
    // is not on disk, with why (all of them when the flush failed).
    std::map<uint32_t, int> outcomesOnDisk(const std::vector<uint32_t>& ids);
    // ERROR_DISK_FULL for a full disk or quota, else ERROR_WRITE_FAULT.
    static uint32_t diskError(int err);
    uint32_t nextJobId_ = 1;
    // Ids handed out before NEXTJOB is written again (0: at the next job).
    static constexpr uint32_t kJobIdBlock = 64;
    uint32_t idsReserved_ = 0;
    int64_t nextOrder_ = 1;
    int runners_ = 0;
    // Runners with an open port asking a pass of the scheduler for a job
    // (upper-cased port); `next` is set by the pass.
    struct PortOffer {
        std::shared_ptr<MonitorHost> host;
        std::shared_ptr<Job> next;
    };
    std::map<std::u16string, PortOffer> portOffers_;
    std::atomic<uint64_t> wakes_{0};  // wake() calls, so none is lost between passes
    std::atomic<bool> stopRequested_{false};
    platform::sync::Event stopEvent_;  // set with stopRequested_, for waits on descriptors
    bool stopped_ = false;
    std::thread scheduler_;
    // The printers as CUPS queues for applications.
    CupsQueues cupsQueues_;

    std::mutex recordsMu_;  // the record writer's queue
    std::condition_variable recordsCv_;
    std::map<uint32_t, PendingRecord> pendingRecords_;
    uint64_t recordsQueued_ = 0;   // last ticket given
    uint64_t recordsWritten_ = 0;  // tickets up to here are on disk
    bool recordWriterStopping_ = false;
    bool recordWriterGone_ = false;
    bool writingRecords_ = false;
    // Job id -> errno of its record that did not reach the disk, and that
    // record, to be tried again after kRecordRetry (or with the next batch).
    std::map<uint32_t, int> recordErrors_;
    std::map<uint32_t, PendingRecord> failedRecords_;
    static constexpr std::chrono::seconds kRecordRetry{2};
    std::thread recordWriter_;
    std::mutex verdictMu_;
    std::thread verdictThread_;
    bool verdictRunning_ = false;
    bool verdictAgain_ = false;  // a job was held since the thread's last look
    std::map<uint32_t, std::chrono::steady_clock::time_point> lostCupsJobs_;  // CUPS job -> when lost

    std::mutex adminMu_;  // printer, driver, monitor and port changes

    std::mutex monitorsMu_;
    std::map<std::u16string, std::shared_ptr<MonitorHost>> monitors_;  // upper-cased name
    std::map<std::u16string, std::u16string> portMonitor_;            // upper-cased port -> monitor key

    std::mutex notifyMu_;
    std::vector<std::weak_ptr<Subscription>> subs_;

    std::chrono::milliseconds callTimeout_{600000};
    std::chrono::milliseconds retryDelay_{10000};
};

// Texts of this machine and its users.
std::u16string computerName();
std::u16string userNameOf(uint32_t uid);
uint32_t primaryGidOf(uint32_t uid);
// The session (platform/session's number) and logon (the audit session) of a
// process.
void sessionOfProcess(int32_t pid, uint32_t uid, uint32_t& session, uint32_t& logonLow, uint32_t& logonHigh);
// Upper-cased key for case-insensitive maps.
std::u16string upperKey(std::u16string_view s);
// Native folders of the spooler's Windows paths.
std::u16string driverDirectoryWindows();
std::u16string printProcessorDirectoryWindows();

}  // namespace platform::spooler::daemon
