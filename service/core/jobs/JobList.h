#pragma once
// Operations of the service on its job list (CQVLService::jobList()) and
// its job store, and the seams of the job paths' calls into the modules
// below them.
//
// Unless said otherwise the caller holds CQVLService::jobListLock().
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/src/printers/PrinterHelpers.h"
#include "platform/spooler/Spooler.h"
#include "service/core/base/CQVLService.h"
#include "service/core/jobs/CPrintJob.h"
#include "trans/src/PrintProtocol.h"

namespace client {

using JobPtr = std::shared_ptr<CPrintJob>;

// Appends a job (takes the job list lock itself) and writes it to the job
// store. False when the store could not be written: the job is in the list
// then, but not on disk (the event log says why; later writes retry it).
// `movedFile`: the job's file, renamed and not yet flushed (jobFileMoved).
bool addJobToList(CQVLService& service, const JobPtr& job,
                  const std::optional<std::filesystem::path>& movedFile = std::nullopt);
// Takes a job out of the list without touching its spool file or spooler
// job (a job that could not be entered). Takes the lock itself.
void forgetJob(CQVLService& service, const JobPtr& job);

// ---- job store -------------------------------------------------------------------
// The job's stored fields changed: they reach the job store before this
// thread goes on (when it leaves the job list lock; at once when it does not
// hold it). Jobs that are not in the store are left alone.
void jobChanged(CQVLService& service, CPrintJob& job);
// A job's file was renamed under the lock (its native path now): the rename
// reaches the disk before the job's next record does, with the store's next
// batch (so that the lock is not held for the flush), or at once when there
// is no store.
void jobFileMoved(CQVLService& service, const std::filesystem::path& target);
// The job's stored fields changed, and maybe its file was renamed under the
// lock: both go with the store's next batch (any thread's write), not
// before this thread goes on. Only for a change a crash may lose because
// the start finds it again (a file named after the job's server id).
void jobChangedLater(CQVLService& service, CPrintJob& job, const std::optional<std::filesystem::path>& movedFile);
// Writes every change that waits for the job store, or waits for the batch
// of another thread that took them (group commit): on return what waited
// when it was called is on disk. Called without the job list lock (or with
// it, at start and stop when nothing else runs). False when something could
// not be written; each job that newly failed is named in the event log with
// the reason.
bool flushJobStore(CQVLService& service);
// Why the job's last write to the store failed; empty when it did not.
std::string jobStoreError(const CPrintJob& job);
// The start-up step of the service object: reads the job store, keeps it
// for the writes of the run (CQVLService::jobStore) and settles jobs that
// were left in printing without the server.
void loadJobStore(CQVLService& service);
// The destructor's step: writes the job list to Quorveljobs.dat and ends
// the running store.
void saveJobStore(CQVLService& service);
// Writes again what the job store could not take before (once a second from
// the timer watch), so a disk that was full catches up without waiting for
// the next change.
void retryJobStore(CQVLService& service);
// A job for the logs: its server id (or that it has none yet), document and
// user.
std::string describeJob(const CPrintJob& job);
// A capture for the logs: its spooler job id, document, user and printer.
std::string describeCapture(const CPrintJob& job);
// ---- a job's life in the event log (and so in the journal) --------------------
// Take the job list lock themselves.
// One information entry per step of a job's life (captured, announced, held,
// released, printed, deleted), written when LogInformational is on:
// "Job <step>: document "D", user U, queue Q, server job J, printer "P"" and
// "; <outcome>" when there is one.
void logJobStep(CQVLService& service, const CPrintJob& job, const std::string& step,
                const std::string& outcome = std::string());
// A job that cannot be announced, is dropped, is printed without the server
// or fails to print: an entry whatever the log settings say (level 1
// warning, 2 error): "Job <what>: document "D", user U, queue Q, server
// S:port, ...; <cause>".
void logJobTrouble(int32_t level, const CPrintJob& job, const std::string& what, const std::string& cause);
// The same for a job known by its fields alone (before it has a job object).
void logJobTrouble(int32_t level, const std::u16string& document, const std::u16string& user,
                   const std::u16string& queueUuid, const std::string& server, const std::string& what,
                   const std::string& cause);
// The first job whose jobUuid equals the text; null when none.
JobPtr findJobByUuid(CQVLService& service, const std::string& jobUuid);
// Position of the job in the list; -1 when it is not there.
int findJobIndex(CQVLService& service, const CPrintJob* job);
// The job at a position; null outside the list.
JobPtr jobAt(CQVLService& service, int index);
// Whether a job holds that spooler job.
bool hasSpoolerJob(CQVLService& service, int32_t spoolerJobId);

// Ends a job: a held file whose printing without the server has not ended
// loses its spool file; a spooler-held job is deleted in the spooler and its
// mark cleared; the job leaves the list and the job store. `reason` names
// the cause (for the file log). No effect for a null job.
void removeJob(CQVLService& service, const JobPtr& job, const char* reason);
void removeJobByUuid(CQVLService& service, const std::string& jobUuid, const char* reason);
void removeJobAt(CQVLService& service, int index, const char* reason);

// The server no longer wants the job (lock held). A held file is marked
// deleted (deletePending, and deletedByServer in its record), which stops
// its sender and keeps every path from printing it; once the lock is left
// the mark reaches the job store and then the data is removed
// (removeDeletedJobData), so a crash or data that cannot be removed never
// brings the job back. An idle job then leaves the list, a busy one when
// its sender ends. A spooler-held job (or one without a store record) is
// removed as before. False when it is being deleted already.
// `printedFirst` (when given) tells whether a whole copy had gone to a
// printer before the delete came: it then counts as printed. A job held in
// the spooler stays when the spooler does not delete it: false, and
// `notDeleted` (when given) says why.
bool deleteJobForServer(CQVLService& service, const JobPtr& job, const char* reason, bool* printedFirst = nullptr,
                        std::string* notDeleted = nullptr);
// The data removal of a deleted job (no lock; run by deleteJobForServer's
// thread once it leaves the lock). Data that cannot be removed is named in
// the event log; the job then stays in the list and the store as a mark.
// When the mark could not be written either, the delete is undone: the job
// is held again with `before` (DataRemoval::undone).
struct HeldTimers {
    uint8_t timeoutExempt = 0;
    uint64_t replyTimerStart = 0;
    uint64_t printTimerStart = 0;
};
void removeDeletedJobData(CQVLService& service, const JobPtr& job, const HeldTimers& before);
// Lock held: whether the server's delete of the job holds across a restart
// (its data is gone, or its marked record is on disk).
bool deletedJobKept(const CPrintJob& job);

// Deletes the job's spooler job (no lock needed): true once the spooler no
// longer holds it, deleted now or gone already; else `why` (when given)
// says what the spooler answered.
bool deleteSpoolerJob(const CPrintJob& job, std::string* why);
// Sends `command` (JOB_CONTROL_*) to a spooler job: the spooler's code.
uint32_t controlSpoolerJob(platform::spooler::PrinterHandle printer, uint32_t spoolerJobId, uint32_t command);
// The same for the job's spooler job, on its printer opened for it: the
// code of the open when that fails.
uint32_t controlSpoolerJob(const CPrintJob& job, uint32_t command);
// Whether a spooler's code for a job says the job is gone: the spooler no
// longer knows it, or its printer.
bool spoolerJobGone(uint32_t rc);
// How the job's spooler job ended, as the spooler keeps it (printed or
// deleted) or remembers it; unknown while it is queued or when the spooler
// does not know.
enum class SpoolerJobEnd { printed, unprinted, unknown };
SpoolerJobEnd spoolerJobEnd(const CPrintJob& job);
// Whether the spooler still has the job's spooler job: 1 queued (not
// printed, deleted or complete), 0 not, -1 unknown (its printer could not
// be opened or its jobs read: a spooler that went away has not dropped it).
int findSpoolerJob(const CPrintJob& job);

// Network print protocol of a held job: its own when not 0, else raw TCP
// without an LPR queue name and LPR with one.
trans::PrintProtocol getJobPrintProtocol(const CPrintJob* job);

// The job paths' calls into the modules below them that tests stand in
// for; each member is the real function unless a test sets another. (The
// installation's is its InstallSeams; the call upward, to the print worker,
// is the parts' UpwardCalls.)
struct JobSeams {
    JobSeams();
    // removePrinterQueue: removes a queue's printer and keys.
    std::function<bool(const std::u16string& queueUuid)> removePrinterQueue;
    // sendTrayMessage: tray message without text (1 no contact, 2 no reply
    // in time) to a session of the job's user.
    std::function<void(uint32_t sessionId, const std::u16string& user, uint8_t type)> sendTrayMessage;
    // sendTrayFollowPrintRequest: tray message 6, asks the job's user in the
    // session for a follow-print printer; true when the tray program of a
    // session of that user took it.
    std::function<bool(uint32_t sessionId, const std::u16string& user, const std::u16string& queueUuid,
                       const std::u16string& document, const std::string& jobUuid)>
        sendTrayFollowPrintRequest;
    // Saves the service's follow-print lists to the registry.
    std::function<void(CQVLService&)> saveFollowPrintLists;
    // printerPresence: what the spooler says of a printer.
    std::function<PrinterPresence(const std::u16string& printerName)> printerPresence;
};
// The job paths' seams in a service's parts (entered when first asked for)
// and those of the service the job paths run in.
JobSeams& jobSeams(ServiceParts& parts);
const JobSeams& jobSeams(const CQVLService& service);

}  // namespace client
