#pragma once
// The job monitor for printer connections: one watcher per printer follows
// the spooler's job status notifications and reports every job that the
// spooler marks printed or complete to the print server (command 53); a
// short thread per report does the sending. A diagnostic log in the spool
// folder and message boxes can be switched on per printer.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/spooler/SpoolerTypes.h"
#include "trans/src/Records.h"

// One watched printer, as the tray program fills it from the inventory.
struct JobMonitorTarget {
    std::u16string printerName;
    std::u16string userName;  // only this user's jobs are reported; empty: any user
    std::string serverAddress;
    uint16_t serverPort = 0;
    uint8_t reportFlag = 0;  // 1: the record's reportFlag is 1
    std::u16string shareName;
    std::u16string serverName;
    std::u16string location;
    std::u16string comment;
    std::u16string portMonitor;
    std::u16string portName;
    std::u16string lprQueue;
    std::u16string snmpCommunity;
    std::u16string fixedMachineName;
    uint16_t portNumber = 0;
    uint8_t snmpIndex = 0;
    std::u16string address;  // IP address, or host name when there is none
    uint8_t verbose = 0;     // 1: diagnostic log and message boxes
    uint8_t useFixedMachineName = 0;  // 1: report fixedMachineName as the machine
};

// The argument of one jobDetectedThread; the thread owns it.
struct JobReportTask {
    std::string serverAddress;
    uint16_t serverPort = 0;
    std::unique_ptr<PrintJobData> data;
    uint8_t verbose = 0;
    // With verbose: 0 on a server operating system (product type 3), else 1.
    uint8_t showMessages = 1;
};

// What a watcher learns once about where it runs.
struct JobMonitorContext {
    std::u16string domain;  // of the account the monitor runs under
    uint32_t osMajor = 0;
    uint32_t osMinor = 0;
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint16_t processorArchitecture = 0;
    uint8_t productType = 0;
    std::u16string resolvedAddress;  // the target's address in text form, host names resolved
};

// Starts one jobDetectedThread for a report. The default starts a detached
// thread.
using JobReportLauncher = std::function<void(std::unique_ptr<JobReportTask>)>;

struct JobWatcherHooks {
    // Empty: a detached thread per report.
    JobReportLauncher launch;
    // Called each time the watcher starts receiving the printer's
    // notifications: at start, and after it had to make them anew.
    std::function<void()> watching;
};

// The watcher of one printer. Returns 0 at once when the printer cannot be
// opened; otherwise runs until the process ends (first form) or until
// `stop` is requested.
int printerChangeWatcherThread(JobMonitorTarget target);
int printerChangeWatcherThread(JobMonitorTarget target, std::stop_token stop, JobWatcherHooks hooks = {});

// Sends one report with command 53. 1 when no server connection object can
// be made, else 0 (whether or not the send succeeded).
int jobDetectedThread(std::unique_ptr<JobReportTask> task);

// Appends "<local time> first second\n" (at most 503 bytes) to
// "quorvelinventorylog.txt" in the spooler's default spool folder. One
// process-wide lock; each line is one append, so lines never mix.
void writeInventoryLog(const std::string& first, const std::string& second);

// The names of the set JOB_STATUS_ bits, each followed by one space.
std::string jobStatusText(uint32_t status);

// The job monitor's message boxes (UTF-8 text and caption, one OK button).
// The tray program sets a dialog; the default writes the text to the log and
// to stderr and answers OK at once. An empty hook restores the default.
constexpr int kMessageBoxOk = 1;
using JobMonitorMessageBox = std::function<int(const std::string& text, const std::string& caption)>;
void setJobMonitorMessageBox(JobMonitorMessageBox hook);

// The report of a job: the job's values, the target's and the context's.
PrintJobData makePrintJobData(const JobMonitorTarget& target, const JobMonitorContext& context,
                              const platform::spooler::JobInfo& job);

// What a watcher remembers between notifications: the jobs it has read,
// by job id, and the ids it has reported lately.
class JobWatchState {
public:
    // Reads a job's level-2 record; nullopt when it cannot be read.
    using JobReader = std::function<std::optional<platform::spooler::JobInfo>(uint32_t jobId)>;

    static constexpr size_t kMaxHeldJobs = 64;
    static constexpr size_t kRememberedReports = 64;

    explicit JobWatchState(std::u16string userName) : userName_(std::move(userName)) {}

    // One status notification of a job. Returns the job to report: the job
    // that completed, read at its completion when the spooler still has it,
    // else as last read before.
    std::optional<platform::spooler::JobInfo> onStatus(uint32_t jobId, uint32_t status, const JobReader& read);

    size_t heldCount() const { return held_.size(); }
    bool isHeld(uint32_t jobId) const { return held_.count(jobId) != 0; }

private:
    struct Held {
        platform::spooler::JobInfo job;
        uint64_t order = 0;
    };
    bool reported(uint32_t jobId) const;
    void hold(uint32_t jobId, platform::spooler::JobInfo job);

    std::u16string userName_;
    std::map<uint32_t, Held> held_;
    uint64_t nextOrder_ = 0;
    std::deque<uint32_t> reported_;  // newest last
};
