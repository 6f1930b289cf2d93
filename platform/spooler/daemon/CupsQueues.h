#pragma once
// The spooler's printers offered to applications as queues of a CUPS
// scheduler (platform/spooler/cups/CupsMirror.h): every printer added,
// changed, renamed or deleted is brought in line there by a thread of its
// own, and at start every printer is. A printer an administrator withdrew
// (its value "CupsQueue" 0) is not offered until offered again.
//
// Settings (HKLM "SYSTEM\CurrentControlSet\Control\Print", read at start):
//   CupsQueues            DWORD  1 offer the printers, 0 not (default 1 with
//                                the system root /var/lib/quorvel, else 0)
//   CupsServer            REG_SZ the scheduler (domain socket path, HOST or
//                                HOST:PORT; default libcups's: CUPS_SERVER,
//                                client.conf, /run/cups/cups.sock)
//   CupsClaimedUserNames  DWORD  1 offer the printers also to a scheduler
//                                that takes the user name a client claims
//                                (one that does not make clients prove who
//                                they are for job creation); 0 not (default)
// A queue takes jobs only where the scheduler refuses them to a client that
// proves nothing (cups::Scheduler::requiresProof); the log and the
// administrator's command say why a printer is not offered. The thread keeps
// an idle connection to the scheduler, which the scheduler ends when it
// reloads its configuration or restarts: everything is checked again then.
// Where no scheduler answers, nothing fails: one log line says the printers
// are not offered to applications, and everything is brought in line once
// one answers again: its domain socket's folder is watched for it (a
// scheduler reached over TCP is tried every minute). A printer on a port of
// the product's monitor is offered only once a queue record names it
// (ProductPrinters.h), and is then offered by itself.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/spooler/daemon/ProductPrinters.h"
#include "platform/sync/Event.h"

namespace platform::spooler::daemon {

class CupsQueues {
public:
    CupsQueues() = default;
    ~CupsQueues() { stop(); }
    CupsQueues(const CupsQueues&) = delete;
    CupsQueues& operator=(const CupsQueues&) = delete;

    // Reads the settings; when on, starts the thread, which first brings
    // every printer in line. `productPort(ports)`: a printer's ports include
    // one of the product's monitor.
    void start(std::function<bool(const std::u16string& ports)> productPort);
    void stop();
    // A printer was added, changed or deleted under this name.
    void changed(const std::u16string& printer);

    // The administrator's commands, done at once: offer the printer (every
    // printer not withdrawn when `printer` is empty) or withdraw it. The
    // text says what was done or why not; false when something was not done,
    // and then a printer's setting is left as it was.
    bool offer(const std::u16string& printer, std::string* report);
    bool withdraw(const std::u16string& printer, std::string* report);

    // Deletes every CUPS queue of this spooler's printers at the configured
    // scheduler, leaving the printers' settings as they are (a later start
    // offers them again): what removing the package does. False when
    // something was not done; `report` says what was.
    static bool withdrawAll(std::string* report);

    // What became of the printer as last found (the outcome logged for it,
    // without its name): the CUPS queue it is offered as, or why it has
    // none.
    std::string state(const std::u16string& printer);

    // The scheduler as configured (empty: libcups's default); set by start().
    const std::string& server() const { return server_; }

private:
    void loop();
    // Waits until the scheduler may answer again (its socket made), a
    // change or the stop.
    void waitForScheduler();
    // Waits for a change, the stop, or the end of the connection the
    // scheduler ends when its configuration changes (then true). Where that
    // connection cannot be made the scheduler counts as away (false at once).
    bool waitForChange();
    // Logs a printer's outcome unless it is the one logged last for it.
    void logOutcome(const std::u16string& printer, int priority, const std::string& line);
    // Brings one printer in line; false when the scheduler did not answer.
    bool bringInLine(const std::u16string& printer, std::string* report);
    bool bringAllInLine(std::string* report);
    // Offers or withdraws one printer, all of it or none.
    bool choose(const std::u16string& printer, bool offer, std::string* report);
    void logUnreachable(const std::string& why);
    // On a port of the product's monitor, and no queue record names it yet.
    bool waitsForRecord(const std::u16string& printer);
    bool schedulerAway();

    std::string server_;  // as configured; empty: libcups's default
    bool claimedNames_ = false;
    std::mutex mu_;
    platform::sync::Event wake_;
    std::set<std::u16string> pending_;
    bool all_ = false;
    bool stopping_ = false;
    bool enabled_ = false;
    bool unreachableLogged_ = false;
    bool unreachable_ = false;     // the last attempt found no scheduler
    bool claimedLogged_ = false;
    std::map<std::u16string, std::string> lastLogged_;  // per printer
    std::string unreachableWhy_;  // why no scheduler answered, while none does
    int watch_ = -1;  // the idle connection to the scheduler
    int startingTries_ = 0;        // a socket there that did not answer yet
    std::thread thread_;
    std::function<bool(const std::u16string&)> productPort_;
    RecordWatch records_{[this](const std::u16string& p) { return waitsForRecord(p); },
                         [this](const std::u16string& p) { changed(p); }};
};

}  // namespace platform::spooler::daemon
