#pragma once
// Background tasks of the tray program: the per-user device modes of the
// product queues, the job monitor for the user's printer connections, and
// the guest-print watcher that follows the stored Short ID.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/core/TrayUi.h"
#include "libs/jobmonitor/JobMonitor.h"

namespace platform::spooler {
struct DevMode;
}

namespace quorvel::tray {

// The printer takes the device mode as the user's own settings (level 9).
bool applyUserDevmode(const std::u16string& printer, platform::spooler::DevMode& devMode);
// Every product queue with "ApplyPerUserDevmode" 1 and a "devmode" value;
// the number of printers that took theirs.
int applyPerUserDevmodes();

struct UncMonitorOptions {
    std::string serverHost;  // defaultServerHost
    uint16_t serverPort = 0;
    std::chrono::milliseconds delay{10000};
    // Starts one watcher; false stops the loop. Default: a detached thread
    // running printerChangeWatcherThread.
    std::function<bool(JobMonitorTarget)> startWatcher;
};
// The watch records of the user's printer connections.
std::vector<JobMonitorTarget> uncPrinterTargets(const std::string& host, uint16_t port);
// Waits, then starts one watcher per printer connection; the number started.
int monitorJobsUnc(const UncMonitorOptions& options);

struct GuestPrintOptions {
    const std::atomic<bool>* running = nullptr;  // clientRunning
    // Readable once the program stops: the watcher then sleeps until a
    // change or the stop. -1: it looks at `running` every 200 ms.
    int stopFd = -1;
    TrayUi* ui = nullptr;
    // The Short ID went from a code to empty: sessions anew, then the open
    // box dismissed.
    std::function<void()> recreateSessions;
    std::function<void()> closeOpenMessageBox;
};
// Runs until `running` is false. On an error: "monitorRequestGuestPrint
// failed" and the watcher ends.
void monitorRequestGuestPrint(const GuestPrintOptions& options);

}  // namespace quorvel::tray
