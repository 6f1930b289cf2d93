#pragma once
// Job intake and the print request: captured jobs (service pipe messages 1
// and 18), spooler jobs held by the job monitors, jobs the service makes
// itself; the print request to the queue's server with its retry schedule;
// the reaction to the server's answer (PrintResultCode). One file each:
// JobIntake.cpp (intake, messages 1 and 18), JobPrintRequest.cpp (the print
// request, message 17), JobPrintResult.cpp (the server's answer),
// JobSpoolerCancels.cpp (a user's cancel in the spooler).
//
// Retry schedule (print request and spool done): at most Retries + 1
// attempts, 500 ms before the first retry, the delay doubled after each.
#include <cstdint>
#include <functional>
#include <string>

#include "service/core/base/CQVLService.h"
#include "service/core/jobs/CaptureKeys.h"
#include "service/core/jobs/JobList.h"
#include "service/core/pipe/ServicePipeProtocol.h"

namespace client {

// The server's answer to a print request; -1 is the service's own value
// for no answer.
enum PrintResultCode : int {
    PRINT_RES_NO_CONTACT = -1,
    PRINT_RES_OK = 0,
    PRINT_RES_WRONG_DRIVER_HARD = 1,
    PRINT_RES_OK_QUEUE_UPDATE = 2,
    PRINT_RES_ACCESS_DENIED = 3,
    PRINT_RES_PRINTER_STOPPED = 4,
    PRINT_RES_PRINTER_FAILED = 5,
    PRINT_RES_NO_PRINTER_NO_ACTION = 6,
    PRINT_RES_NO_PRINTER_ERASE_QUEUE = 7,
};

// The job kind that changes the service's own handling (longer connect
// time-out, no client details, no timers, dropped without server contact).
inline constexpr uint8_t kJobKindNoRedundancy = 3;

// Takes over a captured job: unpacks its printer and job data, renames the
// spool file into the spool folder, fills the job from its queue's registry
// data and adds it to the job list. Null when the job was dropped (file
// cannot be renamed, printer not a product printer, packed data damaged).
// A job the store cannot take yet waits until it can (its file and ticket
// kept); null when the service stops meanwhile. With `notStored` (a sender
// that keeps the job itself when told so) such a job is given back instead:
// its file and ticket go, *notStored is the cause, null.
// A second capture of a job taken in before is dropped (null); its held
// copy is deleted when the spooler job was cancelled, which is waited for
// here, or, with `dropped`, left to the caller: *dropped is that capture.
JobPtr jobQueueJobClient(CQVLService& service, const SpoolDoneMessage& message, std::string* notStored = nullptr,
                         JobPtr* dropped = nullptr);

// DELETE_JOB of `jobUuid`, which no held job carries: a job accepted by its
// pre-spool check whose capture is not taken in yet is marked deleted (its
// capture is dropped when it comes): `deleted`; see
// PreSpoolAnswers::serverDeletes.
PreSpoolAnswers::ServerDelete deleteCheckedCapture(CQVLService& service, const std::string& jobUuid,
                                                   std::string* error);

// Removes the capture ticket of a spool file (CaptureTicket.h); `durable`:
// the folder is synced after.
void removeCaptureTicket(const std::u16string& spoolFile, bool durable = false);

// A job for a spooler job paused by a job monitor; null when the printer is
// not a product printer.
JobPtr createSpoolerJob(CQVLService& service, const platform::spooler::PrinterInfo& printer,
                        const platform::spooler::JobInfo& job, uint32_t spoolerJobId);

// A job made by the service (test print, hand-over, re-adopted file). An
// empty or "0.0.0.0" address or port 0 means the default server. With
// `data`, the size and checksum of its file as it arrived. Null when the
// job store cannot be written (logged); the file is left to the caller.
JobPtr addJob(CQVLService& service, const std::u16string& userName, const std::u16string& documentName,
              const std::string& serverAddress, uint16_t serverPort, const std::u16string& spoolFilePath,
              const std::string& jobUuid, bool exempt, const SpoolDoneMessage::DataFacts* data = nullptr);

// What the service says about a job in its print request; the extra fields
// (flag, number, wideText, narrowInput) are empty unless a caller has them.
struct PrintRequestArguments {
    std::u16string queueUuid;
    std::u16string userName;
    std::u16string owner;
    std::u16string documentName;
    std::u16string machineName;
    std::u16string notifyName;
    uint32_t sessionId = 0;
    uint32_t logonIdLow = 0;
    uint32_t logonIdHigh = 0;
    std::string narrowText;
    uint8_t jobKind = 0;
    bool flag = false;
    uint32_t number = 0;
    std::u16string wideText;
    std::string narrowInput;
};

// Protocol command 1 with the retry schedule; the PrintResultCode, or -1
// when every attempt failed. `beforeSending` runs in each attempt once the
// connection is open, before the request is sent; false fails the attempt.
// When the last attempt reached the server (the request went out) but
// brought no answer, `reached` (when given) says what happened in words;
// else it is left empty.
int sendPrintRequestWithRetries(CQVLService& service, const PrintRequestArguments& arguments, std::string& jobUuid,
                                const std::function<bool()>& beforeSending = {}, std::string* reached = nullptr);

// A job that prints without a release (it had started before it could be
// held): announced with `arguments`, then told printed (command 5, outcome
// 4, `pages`); the event log gets `what` and whether the server heard it.
void reportPrintedUnheld(CQVLService& service, const PrintRequestArguments& arguments, uint32_t pages,
                         const std::string& what);

// Announces a held capture (message 1's road, or one a stop cut off before
// its announcement began): the print request with the values kept with the
// job, its pending mark cleared on disk before the request is sent, and the
// reaction to the answer.
void announceCapture(CQVLService& service, const JobPtr& job);

// The reaction to the server's answer. Returns the spool-done reply code for
// accepted jobs, -1 when the spool done found no server, otherwise `code`.
int handlePrintResult(CQVLService& service, const std::string& jobUuid, const std::u16string& queueUuid,
                      const JobPtr& job, uint8_t jobKind, int code, const std::string& spoolDoneText,
                      const std::string& thinClientAddress);

// A held job whose spool done a stop cut off (spoolDoneOwed): the server is
// told now, with the retry schedule (without the thin-client address, which
// is not kept). True when it has been told, or nothing was owed; the mark is
// then cleared on disk.
bool sendOwedSpoolDone(CQVLService& service, const JobPtr& job);

// Print request for a job in the list and the reaction to its answer.
int requestPrint(CQVLService& service, const JobPtr& job, uint32_t sessionId, uint32_t logonIdLow,
                 uint32_t logonIdHigh, const std::string& narrowText, uint8_t jobKind,
                 const std::string& thinClientAddress, bool flag, uint32_t number, const std::u16string& wideText,
                 const std::string& narrowInput);
// The same without a session, logon, text or kind (a test print).
int requestPrintSimple(CQVLService& service, const JobPtr& job, uint32_t sessionId = 0, uint32_t logonIdLow = 0,
                       uint32_t logonIdHigh = 0, const std::string& narrowText = {}, uint8_t jobKind = 0);

// The pipe messages of the print path: 1 (spool done), 18 (spool done after
// a pre-spool check) and 17 (pre-spool check). Returns the job of 1 and 18
// (null when dropped); 17 gives the job UUID and the code of the reply.
// `answer` (the sender waits for it) is given the status of the spool done's
// reply (kSpoolDoneTaken, kSpoolDoneNotStored) and its text, before the job
// is announced.
void handleSpoolDone(CQVLService& service, const SpoolDoneMessage& message,
                     const std::function<void(uint8_t status, const std::string& text)>& answer = {});
// `repeated`: the check was asked before for the same spooler job and is
// answered as it was then (nothing was asked of the server).
void handlePreSpoolCheck(CQVLService& service, const PreSpoolCheckRequest& request, std::string& jobUuid,
                         int& code, bool* repeated = nullptr);

// The user cancelled a copy of the capture `cancelled` in the spooler (the
// spooler printed the job again after a crash, and that print was
// cancelled): every held job of the same capture key goes too, and the
// server, which has the print request of one announced, is told it was
// deleted before it printed. A job that is printing just now is left to its
// release.
void cancelHeldCopies(CQVLService& service, const CPrintJob& cancelled);
// At start: each of these held captures whose spooler job the user
// cancelled meanwhile (the spooler remembers its end as a deletion) goes
// the same way; the spooler's record of it outlives both programs'
// restarts.
void cancelHeldCopiesCancelledInSpooler(CQVLService& service, const std::vector<JobPtr>& held);
// A job held in the spooler of a hooked printer left it unprinted (its user
// cancelled it) before any release: unless a release or a delete took it
// meanwhile, it goes from the job list and its server is told it was
// deleted before it printed (command 5, outcome 13); the event log says so.
void cancelHeldSpoolerJob(CQVLService& service, const JobPtr& job);

}  // namespace client
