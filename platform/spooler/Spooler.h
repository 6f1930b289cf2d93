#pragma once
// The print spooler's client API: the winspool subset the system uses, with
// the Windows levels, the two-call size protocol and the Windows result codes.
//
// Every call talks to the spooler daemon (spoolerd) over its socket
// <root>/run/spooler.sock; without a running spooler calls fail with
// RPC_S_SERVER_UNAVAILABLE (1722). Every function returns ERROR_SUCCESS (0)
// or a Windows result code; documentProperties returns what
// DocumentProperties returns.
//
// The size protocol: calls that give records take a byte count cbBuf and
// report the bytes needed in *pcbNeeded (recordSize() of the records, the
// Windows 64-bit record sizes plus their texts). When cbBuf is smaller than
// that they fail with ERROR_INSUFFICIENT_BUFFER (122) and give nothing; with
// cbBuf >= *pcbNeeded they fill the output (which may then not be null).
// getPrinterDataEx fails with ERROR_MORE_DATA (234) instead, as Windows does.
//
// Names: an empty server name is the local machine ("\\NAME" of this machine
// is accepted too). Printer names are compared without regard to case.
// OpenPrinter accepts "printer", "\\server\printer", ",XcvMonitor <monitor>",
// ",XcvPort <port>" (optionally after "\\server\") and the empty name (the
// print server). The caller is the Unix user of the process; a root process
// may act for another user with CallerScope (or platform/security's
// impersonation).
//
// Handles are not shared between threads without the caller's own locking
// (one call at a time per handle).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ScopedHandle.h"
#include "platform/spooler/SpoolerTypes.h"

namespace platform::spooler {

struct PrinterHandleImpl;
using PrinterHandle = PrinterHandleImpl*;
struct ChangeHandleImpl;
using ChangeHandle = ChangeHandleImpl*;

// --- who calls ---------------------------------------------------------------

// The user a call is made for, with the session and logon ids that jobs
// record (JOB_INFO: ownerUid, sessionId, logonIdLow/High).
struct CallerIdentity {
    uint32_t uid = 0;
    uint32_t sessionId = 0;
    uint32_t logonIdLow = 0;
    uint32_t logonIdHigh = 0;
};

// Makes the calls of this thread (handles opened while it lasts) speak for
// `who`. The spooler honours it only from root; others always speak for
// themselves. Scopes nest.
class CallerScope {
public:
    explicit CallerScope(const CallerIdentity& who);
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

private:
    std::optional<CallerIdentity> previous_;
};

// Whom this thread's calls speak for (the innermost CallerScope); nullopt
// outside any.
std::optional<CallerIdentity> currentCaller();

// The owner of the job whose port-monitor entry runs on this thread (set by
// the monitor host around StartDocPort, WritePort, EndDocPort, ClosePort);
// nullopt elsewhere.
std::optional<CallerIdentity> currentJobOwner();
void setCurrentJobOwner(std::optional<CallerIdentity> owner);

// --- printers ------------------------------------------------------------------

[[nodiscard]] uint32_t openPrinter(std::u16string_view name, PrinterHandle* out,
                                   const PrinterDefaults* defaults = nullptr);
uint32_t closePrinter(PrinterHandle h);
// Levels 1, 2, 3, 4, 5, 7, 8 (global DEVMODE), 9 (the caller's DEVMODE).
[[nodiscard]] uint32_t getPrinter(PrinterHandle h, uint32_t level, PrinterInfo* out, uint32_t cbBuf,
                                  uint32_t* pcbNeeded);
// Level 0 with a command (PRINTER_CONTROL_PAUSE, RESUME, PURGE, SET_STATUS
// with info->Status); levels 2, 3, 4 (attributes), 5, 7, 8, 9. At level 2 a
// null pSecurityDescriptor keeps the printer's security, a null pDevMode its
// device mode.
[[nodiscard]] uint32_t setPrinter(PrinterHandle h, uint32_t level, const PrinterInfo* info, uint32_t command);
// Level 2: pPrinterName, pPortName, pDriverName, pPrintProcessor are needed.
[[nodiscard]] uint32_t addPrinter(std::u16string_view serverName, uint32_t level, const PrinterInfo& info,
                                  PrinterHandle* out);
[[nodiscard]] uint32_t deletePrinter(PrinterHandle h);
// Levels 1, 2, 4, 5. PRINTER_ENUM_LOCAL lists the local printers,
// PRINTER_ENUM_CONNECTIONS the caller's printer connections,
// PRINTER_ENUM_DEFAULT the caller's default printer, PRINTER_ENUM_NAME with
// an empty name or this machine's name the local printers.
[[nodiscard]] uint32_t enumPrinters(uint32_t flags, std::u16string_view name, uint32_t level,
                                    std::vector<PrinterInfo>* out, uint32_t cbBuf, uint32_t* pcbNeeded,
                                    uint32_t* pcReturned);

// Printer data under the printer's registry key ("PrinterDriverData",
// "DsDriver", ... as key names).
[[nodiscard]] uint32_t setPrinterDataEx(PrinterHandle h, std::u16string_view keyName, std::u16string_view valueName,
                                        uint32_t type, const uint8_t* data, uint32_t cbData);
[[nodiscard]] uint32_t getPrinterDataEx(PrinterHandle h, std::u16string_view keyName, std::u16string_view valueName,
                                        uint32_t* type, uint8_t* data, uint32_t cbData, uint32_t* pcbNeeded);
[[nodiscard]] uint32_t deletePrinterDataEx(PrinterHandle h, std::u16string_view keyName, std::u16string_view valueName);
[[nodiscard]] uint32_t deletePrinterKey(PrinterHandle h, std::u16string_view keyName);
// The sub-key names of a key ("" for the printer's own key).
[[nodiscard]] uint32_t enumPrinterKey(PrinterHandle h, std::u16string_view keyName, std::vector<std::u16string>* out);
// SetPrinterData / GetPrinterData: key "PrinterDriverData".
[[nodiscard]] uint32_t setPrinterData(PrinterHandle h, std::u16string_view valueName, uint32_t type,
                                      const uint8_t* data, uint32_t cbData);
[[nodiscard]] uint32_t getPrinterData(PrinterHandle h, std::u16string_view valueName, uint32_t* type, uint8_t* data,
                                      uint32_t cbData, uint32_t* pcbNeeded);

// DocumentProperties: mode 0 gives the size of the printer's DEVMODE; with
// DM_OUT_BUFFER the caller's default DEVMODE (per-user, else the printer's),
// with DM_IN_BUFFER merged with the fields that `in` selects, goes to *out;
// the result is IDOK, or a negative number (with *error set) on failure.
// A null handle opens `deviceName`.
int32_t documentProperties(void* hWnd, PrinterHandle h, std::u16string_view deviceName, DevMode* out,
                           const DevMode* in, uint32_t mode, uint32_t* error = nullptr);

// The printer's security descriptor as SDDL (GetNamedSecurityInfo with
// SE_PRINTER and the *_SECURITY_INFORMATION flags) and its replacement
// (SetNamedSecurityInfo: the parts the flags name are taken from `sddl`).
[[nodiscard]] uint32_t getPrinterSecurity(std::u16string_view printerName, uint32_t securityInformation,
                                          std::u16string* sddl);
[[nodiscard]] uint32_t setPrinterSecurity(std::u16string_view printerName, uint32_t securityInformation,
                                          std::u16string_view sddl);

// --- default printer and connections (per user) ---------------------------------

// GetDefaultPrinter: *pcchBuffer in characters with the NUL;
// ERROR_INSUFFICIENT_BUFFER with the needed count when cchBuffer is too
// small; ERROR_FILE_NOT_FOUND when the caller has no default printer.
[[nodiscard]] uint32_t getDefaultPrinter(std::u16string* out, uint32_t cchBuffer, uint32_t* pcchNeeded);
// SetDefaultPrinter: an empty name picks the first printer when there is no
// default yet and otherwise changes nothing.
[[nodiscard]] uint32_t setDefaultPrinter(std::u16string_view name);
[[nodiscard]] uint32_t addPrinterConnection(std::u16string_view name);
[[nodiscard]] uint32_t deletePrinterConnection(std::u16string_view name);

// --- ports and monitors -----------------------------------------------------------

[[nodiscard]] uint32_t enumPorts(std::u16string_view serverName, uint32_t level, std::vector<PortInfo>* out,
                                 uint32_t cbBuf, uint32_t* pcbNeeded, uint32_t* pcReturned);
// Level 1 (pName) hands the port to the monitor's AddPortEx.
[[nodiscard]] uint32_t addPortEx(std::u16string_view serverName, uint32_t level, const PortInfo& info,
                                 std::u16string_view monitorName);
[[nodiscard]] uint32_t deletePort(std::u16string_view serverName, void* hWnd, std::u16string_view portName);
// XcvData on a ",XcvMonitor" or ",XcvPort" handle: ERROR_SUCCESS when the
// monitor was asked; *status is the monitor's answer (0 success).
[[nodiscard]] uint32_t xcvData(PrinterHandle h, std::u16string_view dataName, const uint8_t* input, uint32_t cbInput,
                               uint8_t* output, uint32_t cbOutput, uint32_t* pcbOutputNeeded, uint32_t* status);
// Level 2: pName, pEnvironment, pDLLName (an absolute path, a Windows path,
// or a file name in the system folder).
[[nodiscard]] uint32_t addMonitor(std::u16string_view serverName, uint32_t level, const MonitorInfo& info);
[[nodiscard]] uint32_t deleteMonitor(std::u16string_view serverName, std::u16string_view environment,
                                     std::u16string_view monitorName);
[[nodiscard]] uint32_t enumMonitors(std::u16string_view serverName, uint32_t level, std::vector<MonitorInfo>* out,
                                    uint32_t cbBuf, uint32_t* pcbNeeded, uint32_t* pcReturned);

// --- drivers and print processors ---------------------------------------------------

// Levels 2, 3, 4, 6, 8. File names without a folder are taken from the
// driver directory (getPrinterDriverDirectory); with APD_COPY_* flags the
// files are copied into its version folder ("3"). Missing files:
// ERROR_FILE_NOT_FOUND.
[[nodiscard]] uint32_t addPrinterDriver(std::u16string_view serverName, uint32_t level, const DriverInfo& info);
[[nodiscard]] uint32_t addPrinterDriverEx(std::u16string_view serverName, uint32_t level, const DriverInfo& info,
                                          uint32_t fileCopyFlags);
// An empty environment is this machine's (kEnvironment).
[[nodiscard]] uint32_t enumPrinterDrivers(std::u16string_view serverName, std::u16string_view environment,
                                          uint32_t level, std::vector<DriverInfo>* out, uint32_t cbBuf,
                                          uint32_t* pcbNeeded, uint32_t* pcReturned);
[[nodiscard]] uint32_t getPrinterDriver(PrinterHandle h, std::u16string_view environment, uint32_t level,
                                        DriverInfo* out, uint32_t cbBuf, uint32_t* pcbNeeded);
[[nodiscard]] uint32_t deletePrinterDriver(std::u16string_view serverName, std::u16string_view environment,
                                           std::u16string_view driverName);
[[nodiscard]] uint32_t deletePrinterDriverEx(std::u16string_view serverName, std::u16string_view environment,
                                             std::u16string_view driverName, uint32_t deleteFlags,
                                             uint32_t versionFlag);
// The Windows path of the driver directory
// ("C:\Windows\System32\spool\drivers\x64"); cbBuf and *pcbNeeded in bytes (characters x 2 + 2).
[[nodiscard]] uint32_t getPrinterDriverDirectory(std::u16string_view serverName, std::u16string_view environment,
                                                 uint32_t level, std::u16string* out, uint32_t cbBuf,
                                                 uint32_t* pcbNeeded);
[[nodiscard]] uint32_t getPrintProcessorDirectory(std::u16string_view serverName, std::u16string_view environment,
                                                  uint32_t level, std::u16string* out, uint32_t cbBuf,
                                                  uint32_t* pcbNeeded);
// The file must be in the print processor directory.
[[nodiscard]] uint32_t addPrintProcessor(std::u16string_view serverName, std::u16string_view environment,
                                         std::u16string_view pathName, std::u16string_view printProcessorName);
[[nodiscard]] uint32_t deletePrintProcessor(std::u16string_view serverName, std::u16string_view environment,
                                            std::u16string_view printProcessorName);
[[nodiscard]] uint32_t enumPrintProcessors(std::u16string_view serverName, std::u16string_view environment,
                                           uint32_t level, std::vector<NameInfo>* out, uint32_t cbBuf,
                                           uint32_t* pcbNeeded, uint32_t* pcReturned);
[[nodiscard]] uint32_t enumPrintProcessorDatatypes(std::u16string_view serverName,
                                                   std::u16string_view printProcessorName, uint32_t level,
                                                   std::vector<NameInfo>* out, uint32_t cbBuf, uint32_t* pcbNeeded,
                                                   uint32_t* pcReturned);

// --- printing and jobs -------------------------------------------------------------

// StartDocPrinter (level 1): the job belongs to the caller; its DEVMODE is
// the handle's (OpenPrinter defaults), else the caller's default.
[[nodiscard]] uint32_t startDocPrinter(PrinterHandle h, uint32_t level, const DocInfo& doc, uint32_t* jobId);
[[nodiscard]] uint32_t startPagePrinter(PrinterHandle h);
[[nodiscard]] uint32_t endPagePrinter(PrinterHandle h);
[[nodiscard]] uint32_t writePrinter(PrinterHandle h, const void* data, uint32_t cbBuf, uint32_t* pcWritten);
// Spools the rest of an open file (read from its current offset to its end)
// into the job; the file is read by the spooler through the descriptor, so
// the caller needs no access to the spool folder.
[[nodiscard]] uint32_t writePrinterFromFile(PrinterHandle h, int fd, uint64_t* written);
[[nodiscard]] uint32_t endDocPrinter(PrinterHandle h);
uint32_t abortPrinter(PrinterHandle h);

// Levels 1, 2, 3. firstJob is a position (0 = first), noJobs the most to give.
[[nodiscard]] uint32_t enumJobs(PrinterHandle h, uint32_t firstJob, uint32_t noJobs, uint32_t level,
                                std::vector<JobInfo>* out, uint32_t cbBuf, uint32_t* pcbNeeded, uint32_t* pcReturned);
[[nodiscard]] uint32_t getJob(PrinterHandle h, uint32_t jobId, uint32_t level, JobInfo* out, uint32_t cbBuf,
                              uint32_t* pcbNeeded);
// A command (JOB_CONTROL_*) with level 0, or new values at level 1 or 2
// (pDocument, pNotifyName, pStatus, Priority, Position, TotalPages; command
// may be given too).
[[nodiscard]] uint32_t setJob(PrinterHandle h, uint32_t jobId, uint32_t level, const JobInfo* info, uint32_t command);

// --- change notifications -----------------------------------------------------------

// FindFirstPrinterChangeNotification on a printer or server handle.
[[nodiscard]] uint32_t findFirstPrinterChangeNotification(PrinterHandle h, uint32_t filter, uint32_t options,
                                                          const PrinterNotifyOptions* notifyOptions, ChangeHandle* out);
// Waits until the notification is signalled: WAIT_OBJECT_0 (0) or
// WAIT_TIMEOUT (258); another code on failure. A negative timeout waits for
// ever. With `cancelFd` (e.g. platform::sync::Event::fd()) the wait also
// ends, with ERROR_OPERATION_ABORTED, once that descriptor is readable (as a
// wait on the change and a stop event together); the handle is of no more
// use then but to be closed.
[[nodiscard]] uint32_t waitForPrinterChange(ChangeHandle h, int32_t timeoutMs, int cancelFd = -1);
// FindNextPrinterChangeNotification: the change flags collected since the
// last call and, when the notification was made with options, the changed
// fields in order (with PRINTER_NOTIFY_OPTIONS_REFRESH in `options`: the
// current values of every field). Resets the signal.
[[nodiscard]] uint32_t findNextPrinterChangeNotification(ChangeHandle h, uint32_t* pdwChange,
                                                         const PrinterNotifyOptions* options, PrinterNotifyInfo* info);
uint32_t findClosePrinterChangeNotification(ChangeHandle h);

// --- the spooler itself ---------------------------------------------------------------

// How a job that has left the spooler ended (this spooler's own record of
// the last 4096 jobs since it started): 1 printed, 2 deleted, 3 dropped
// unprinted at a start of the spooler because it never finished spooling
// (its submitter was not told it was taken), its printer was gone or its
// spool data was missing or short; ERROR_NOT_FOUND when the job is unknown
// or still queued.
constexpr uint32_t JOB_OUTCOME_PRINTED = 1;
constexpr uint32_t JOB_OUTCOME_DELETED = 2;
constexpr uint32_t JOB_OUTCOME_DROPPED = 3;
[[nodiscard]] uint32_t jobOutcome(uint32_t jobId, uint32_t* outcome);

// What the spooler knows of job `jobId` of `printer` at once, in one
// request: whether it holds the job, and then the job's Submitted time and
// Status; else whether it knows how the job ended (jobOutcome). A job whose
// port has it (printing, neither sent, printed nor being deleted) and whose
// Submitted is `submitted` is waited for, at most `settle`, until its port
// is done with it or it is deleted. Needs the right to use the printer.
// Spoolers that do not know the request answer ERROR_INVALID_FUNCTION.
struct JobState {
    bool held = false;
    SystemTime submitted;  // held: the job's
    uint32_t status = 0;   // held: JOB_STATUS_*
    bool ended = false;    // not held: the outcome is known
    uint32_t outcome = 0;  // JOB_OUTCOME_*
};
[[nodiscard]] uint32_t jobState(std::u16string_view printer, uint32_t jobId, const SystemTime& submitted,
                                std::chrono::milliseconds settle, JobState* out);

// True when the spooler answers.
bool spoolerRunning();
// For messages when the spooler does not answer (RPC_S_SERVER_UNAVAILABLE):
// that spoolerd is not running for this root and how to start it.
std::string spoolerNotRunningText();
// Offers the printer (every printer the administrator did not withdraw when
// `printer` is empty) to applications as a queue of the CUPS scheduler, or
// withdraws it (root only). *done tells whether all of it was done, *report
// what was done or why not (the scheduler may not run).
[[nodiscard]] uint32_t cupsQueue(std::u16string_view printer, bool offer, bool* done, std::string* report);
// What became of the printer in CUPS as the spooler last found it: the CUPS
// queue it is offered as, or why it has none (offering off, withdrawn, no
// scheduler, refused, not brought in line yet).
[[nodiscard]] uint32_t cupsState(std::u16string_view printer, std::string* state);
// Asks the spooler to stop (root only); it finishes what it is writing,
// keeps every spooled job and exits.
[[nodiscard]] uint32_t shutdownSpooler();

// A printer handle, closed on destruction.
using ScopedPrinter = platform::ScopedHandle<PrinterHandle, closePrinter>;
// A change notification, closed on destruction.
using ScopedChange = platform::ScopedHandle<ChangeHandle, findClosePrinterChangeNotification>;

}  // namespace platform::spooler
