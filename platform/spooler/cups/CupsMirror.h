#pragma once
// The spooler's printers as queues of a CUPS scheduler, so that applications
// (print dialogs, lp, lpr) print to them: each CUPS queue sends its jobs to
// the `quorvel` backend (quorvel:/<printer name, percent-encoded>), which
// hands them to the spooler's printer of that name.
//
// The CUPS queues are raw: the bytes an application sends reach the printer
// unchanged, as a job printed to the spooler directly does (the device that
// prints a held job is only known when it is released, so no driver could be
// picked for it here).
//
// Every call opens its own connection to the scheduler (libcups IPP:
// CUPS-Add-Modify-Printer, CUPS-Delete-Printer, CUPS-Get-Printers); a call
// that fails says why in `why`. libcups (libcups.so.2) is loaded by the
// first Scheduler, not at the program's start; without it every call fails,
// saying so.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/spooler/cups/CupsNames.h"

struct _http_s;  // libcups's http_t

namespace platform::spooler::cups {

// The CUPS operation policy of the queues where the scheduler has it (the
// policy Debian's cupsd.conf defines under this name). Its name proves
// nothing: what the scheduler enforces is asked (Scheduler::requiresProof).
inline constexpr char kOwnerPolicy[] = "authenticated";
// Words of every reason that says a scheduler takes a claimed user name.
inline constexpr char kNoProof[] = "does not make clients prove who they are";
// Words of every reason that says the scheduler ended a request's
// connection without an answer (as it does while it reloads or stops).
inline constexpr char kConnectionEnded[] = "the scheduler ended the connection before it answered";
// Where libcups looks for the scheduler by default (Debian's cupsd listens
// there; systemd's cups.socket holds it).
inline constexpr char kDefaultSocket[] = "/run/cups/cups.sock";

struct Queue {
    std::string printer;   // the spooler's name (printer-info, and the device URI)
    std::string location;  // printer-location
};

class Scheduler {
public:
    // `server`: a domain socket path, HOST or HOST:PORT; empty: libcups's
    // default (CUPS_SERVER, client.conf, kDefaultSocket where it exists,
    // else localhost).
    explicit Scheduler(std::string server = "");

    // The scheduler's address as given or found.
    const std::string& server() const { return server_; }
    // True when a scheduler answers there.
    bool reachable(std::string* why) const;
    // Adds or updates the raw, enabled, not shared queue queueName(printer),
    // with the policy kOwnerPolicy where the scheduler has one of that name.
    // The queue takes jobs only once requiresProof says the scheduler makes
    // clients prove who they are for job creation; where it does not, the
    // job's owner would be any name a client claims: the queue is offered
    // only when `claimedNames` accepts that (`why` then says so), else one
    // of ours of that name is deleted (false, with the reason, which holds
    // kNoProof). A CUPS queue of that name with another device URI is left
    // alone (false).
    bool offer(const Queue& queue, bool claimedNames, std::string* why) const;
    // Whether job creation on the CUPS queue `queue` needs proof of who the
    // client is: asked as a client that proves nothing, claiming the user
    // names "root" and "daemon", with Print-Job and Create-Job (copies 0 and
    // held, so that no job is made). True when every request was refused for
    // want of proof; false when one got through (`why` says which, with
    // kNoProof); nullopt when the scheduler could not be asked (`why`).
    std::optional<bool> requiresProof(const std::string& queue, std::string* why) const;
    // A connection that the scheduler ends when it reloads its configuration,
    // restarts or stops (or finds it idle too long): readable then. -1 when
    // none could be made (`why`). The caller closes it.
    int watch(std::string* why) const;
    // Deletes the queue of this printer if it is ours (its device URI is the
    // printer's); true when no such queue is left.
    bool withdraw(std::string_view printer, std::string* why) const;
    // The scheduler's queues with a device URI of ours: CUPS name -> printer.
    std::optional<std::map<std::string, std::string>> mirrors(std::string* why) const;
    // The state of a CUPS job (IPP job-state: 3 pending, 4 held, 5
    // processing, 6 stopped, 7 canceled, 8 aborted, 9 completed); nullopt
    // when the scheduler does not say.
    std::optional<int> jobState(int jobId) const;
    // Runs a job again (IPP Restart-Job): one CUPS counts done while its
    // document is kept (PreserveJobFiles). False with the reason.
    bool restartJob(int jobId, std::string* why) const;

private:
    // Adds or modifies the queue, taking jobs or not.
    bool put(_http_s* http, const Queue& queue, bool accepting, std::string* why) const;
    // Cancels and purges a job.
    void cancelJob(int jobId) const;

    std::string server_;
    bool byDefault_ = false;  // libcups's default, no scheduler named
};

}  // namespace platform::spooler::cups
