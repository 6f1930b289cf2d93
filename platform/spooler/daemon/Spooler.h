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
#include "platform/spooler/daemon/Job.h"
#include "platform/spooler/daemon/JobRecords.h"
#include "platform/spooler/daemon/MonitorHost.h"
#include "platform/spooler/daemon/Store.h"
#include "platform/sync/Event.h"

namespace platform::spooler::cups {
class Scheduler;
}

namespace platform::spooler::daemon {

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

    // --- jobs (Jobs.cpp, JobScheduler.cpp); their records through records_ ---
    std::shared_ptr<Job> findJob(uint32_t id);
    JobInfo jobInfo(const Job& j);
    void updateStatus(Job& j);
    // EndDoc's answer: waits for the job's record. A job whose record the
    // disk does not take keeps its data and its place in the queue, paused
    // unless it is being printed already, so that it prints only when
    // someone resumes it; once the writer gets its record on disk a restart
    // finds it paused. Without mu_.
    uint32_t holdUnlessPersisted(const std::shared_ptr<Job>& job, uint64_t ticket);
    // A write of the job's data failed with `err`: the job refuses more data
    // and EndDoc removes it. The Windows code for the caller. Without mu_.
    uint32_t failSpooling(Job& j, int err);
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
    // The jobs the records hold at the start, taken into jobs_ (mu_ held).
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
    // Its steps: StartDoc with the first write behind it (false: the port
    // did not start the document); the data as it is there (Failed, Aborted,
    // or Done once the job is whole at the port); one write's answer, the
    // data the port refused offered again; EndDoc (false: it failed).
    struct PortPrint;
    bool startDocument(PortPrint& p, std::optional<MonitorHost::Call>& firstWrite, uint64_t& first);
    Outcome sendData(PortPrint& p, std::optional<MonitorHost::Call> firstWrite, uint64_t first);
    Outcome awaitWritten(PortPrint& p, MonitorHost::Call call, uint64_t offset);
    bool endDocument(PortPrint& p, Outcome outcome);
    // Before the bytes that make the job whole at its port: its record says
    // they may have gone, on disk (mu_ not held). False when it cannot be:
    // they do not go (on a full disk they go, and the log says so).
    bool markSentWhole(const std::shared_ptr<Job>& job);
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
    // Shows the jobs' record state (Job::recordFailed); without mu_ and the
    // records' locks (the record writer's callback).
    void showRecordState(const std::vector<uint32_t>& ids);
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
    // The jobs' records, their outcomes and ids; its locks come after mu_.
    JobRecords records_;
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
