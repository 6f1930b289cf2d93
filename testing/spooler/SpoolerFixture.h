#pragma once
// A running print spooler for tests: spoolerd started on the current system
// root (make a testing::TempRoot first) and stopped again, plus helpers that
// set up ports and printers and print through the spooler's client API.
//
//   quorvel::testing::TempRoot root;
//   quorvel::testing::SpoolerDaemon spooler;          // starts spoolerd
//   ASSERT_TRUE(spooler.running()) << spooler.log();
//   addTcpPort(u"P1", "127.0.0.1", sink.port());      // a Standard TCP/IP port
//   addPrinter(u"Office", u"P1");
//   uint32_t job = 0;
//   printBytes(u"Office", "data", u"doc", &job);
//   waitForJobEnd(job, 30s);
//
// Link quorvel_spooler_fixture; it makes the build produce spoolerd, spoolctl
// and the monitors the daemon loads.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spooler/Spooler.h"
#include "platform/spooler/XcvData.h"

namespace quorvel::testing {

using namespace std::chrono_literals;

class SpoolerDaemon {
public:
    struct Options {
        // JobRetryDelay: how soon a job whose port failed is tried again.
        std::chrono::milliseconds retryDelay = 300ms;
        // MonitorCallTimeout: how long a port monitor call may take.
        std::chrono::milliseconds monitorCallTimeout = 60000ms;
        bool startNow = true;
        // The spoolerd to run; empty: this build's.
        std::filesystem::path program;
        // Its standard error is taken for the journal's stream (JOURNAL_STREAM
        // names it, as systemd sets it): lines carry their priority ("<N>").
        bool journal = false;
        // "NAME=value" entries set in its environment (the test's otherwise).
        std::vector<std::string> environment;
    };

    SpoolerDaemon();
    explicit SpoolerDaemon(const Options& options);
    ~SpoolerDaemon();
    SpoolerDaemon(const SpoolerDaemon&) = delete;
    SpoolerDaemon& operator=(const SpoolerDaemon&) = delete;

    // Writes the settings and starts spoolerd; true once it answers.
    bool start();
    // SIGTERM, then waits for it to end (SIGKILL after `grace`).
    void stop(std::chrono::milliseconds grace = 30000ms);
    // Ends it at once, as a crash would.
    void kill();
    bool running() const;
    pid_t pid() const { return pid_; }
    // What spoolerd wrote to stdout and stderr.
    std::string log() const;

    static std::filesystem::path spoolerdPath();
    static std::filesystem::path spoolctlPath();
    // The test port monitor (testing/spooler/TestMonitor.cpp): the MONITOR2
    // and the MONITOREX build. Its calls go to <root>/testmon.log, job data
    // to <root>/testmon-<job id>.bin; the document name picks a behaviour.
    static std::filesystem::path testMonitorPath();
    static std::filesystem::path testMonitorExPath();

private:
    Options options_;
    mutable pid_t pid_ = -1;
    std::filesystem::path logFile_;
};

// A Standard TCP/IP port (raw TCP, or LPR when lprQueue is not empty) through
// XcvData "AddPort"; returns the monitor's status (0 success).
uint32_t addTcpPort(std::u16string_view name, const std::string& host, uint16_t port,
                    std::u16string_view lprQueue = u"");
// The Standard TCP/IP port's stored settings (XcvData "GetConfigInfo"), or
// nullopt when the port or its settings cannot be read.
std::optional<platform::spooler::PortData1> tcpPortConfig(std::u16string_view port);
// A local printer (driver "Generic / Text Only" unless given).
uint32_t addPrinter(std::u16string_view name, std::u16string_view port,
                    std::u16string_view driver = u"Generic / Text Only", uint32_t attributes = 0);
// Prints the bytes as an application would (StartDocPrinter, WritePrinter,
// EndDocPrinter), with `pages` page marks; the job id goes to *jobId.
uint32_t printBytes(std::u16string_view printer, std::string_view data, std::u16string_view document,
                    uint32_t* jobId, uint32_t pages = 0);
// Waits until the job has left the spooler (or was kept as printed);
// returns JOB_OUTCOME_PRINTED, JOB_OUTCOME_DELETED, or nullopt on time-out.
std::optional<uint32_t> waitForJobEnd(uint32_t jobId, std::chrono::milliseconds timeout);
// The job's level-2 record (from the printer it is on), or nullopt.
std::optional<platform::spooler::JobInfo> findJob(std::u16string_view printer, uint32_t jobId);
// Installs the test port monitor under `name` (AddMonitor); `reportedName`
// becomes the monitor name its EnumPorts gives (default "Test Monitor").
uint32_t addTestMonitor(std::u16string_view name, std::u16string_view reportedName = u"", bool monitorEx = false);
// The process that hosts the port monitor `monitor` for spoolerd `spoolerd`
// (its child "spoolerd --monitor-host MONITOR ..."); -1 when none runs.
pid_t monitorHostOf(pid_t spoolerd, const std::string& monitor);
// Waits until pred(job) holds for the job (true) or the time is up.
bool waitForJob(std::u16string_view printer, uint32_t jobId, std::chrono::milliseconds timeout,
                bool (*pred)(const platform::spooler::JobInfo&));

}  // namespace quorvel::testing
