// quorvel: the CUPS backend that hands each job of a CUPS queue to the print
// spooler's printer named by the queue's device URI (quorvel:/<printer name,
// percent-encoded>), as the user CUPS names, with the job's title as the
// document name and its bytes unchanged.
//
// CUPS runs it as "quorvel job-id user title copies options [file]" (the
// data on standard input when no file is named), as root when it is
// installed with mode 0700; with no arguments it lists its scheme. The
// system root is QUORVEL_ROOT (cupsd passes it when cups-files.conf says
// "SetEnv QUORVEL_ROOT DIR"), else /var/lib/quorvel.
//
// The job is the user's, in the user's session (platform/session). The
// transfer runs in a child process that outlives the one CUPS watches; it
// ends the document only when that one, which takes CUPS's cancel, says so,
// and the spooler holds the whole job until CUPS counts it done. A stopped
// spooler and a full spool folder are waited out, the queue's state saying
// so (lpstat -l -p).
#include <cups/backend.h>
#include <cups/ipp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths/Paths.h"
#include "platform/session/Session.h"
#include "platform/spooler/PrintDocument.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/cups/CupsMirror.h"
#include "platform/text/Text.h"

namespace sp = platform::spooler;
namespace text = platform::text;

namespace {

// Longest document name given to the spooler, in UTF-16 units.
constexpr size_t kMaxDocumentName = 255;
// Most copies made of a job printed from a file.
constexpr long kMaxCopies = 999;
// ERROR_READ_FAULT: the job's data could not be read.
constexpr uint32_t kReadFault = 30;
// Room kept beside a job's data for the spooler's records.
constexpr uint64_t kRecordRoom = 1 << 20;
// While the spool folder is full: how often its room is looked at, and the
// longest wait before the job is tried again anyway.
constexpr std::chrono::seconds kRoomCheck{5};
constexpr std::chrono::seconds kRetryFull{60};

// What the signal thread and the job share.
struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    uint32_t jobId = 0;      // the spooler's job while it is being spooled
    std::u16string printer;  // and its printer
    bool whole = false;    // the spooler has the job whole
    bool settled = false;  // and CUPS counts it done (or no scheduler says otherwise)
};
Shared gShared;

void say(const char* prefix, const std::string& line) {
    std::fprintf(stderr, "%s: %s\n", prefix, line.c_str());
    std::fflush(stderr);
}

// The document name from the job's title: invalid UTF-8 becomes U+FFFD,
// control characters become spaces, and it is cut to kMaxDocumentName.
std::u16string documentName(const std::string& title, bool* changed) {
    std::u16string name = text::toUtf16(title, text::substitute);
    *changed = text::toUtf8(name, text::substitute) != title;
    for (char16_t& c : name)
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
            c = u' ';
            *changed = true;
        }
    if (name.size() > kMaxDocumentName) {
        size_t cut = kMaxDocumentName;
        if (cut > 0 && name[cut - 1] >= 0xd800 && name[cut - 1] <= 0xdbff) --cut;  // keep pairs whole
        name.resize(cut);
        *changed = true;
    }
    if (name.empty()) name = u"Untitled";
    return name;
}

// Deletes a job of the spooler's: one still being spooled is never ended, a
// whole one goes the way of any cancelled job. False when it was not there.
bool deleteSpoolerJob(const std::u16string& printer, uint32_t job) {
    sp::ScopedPrinter h;
    return sp::openPrinter(printer, h.put()) == sp::ERROR_SUCCESS &&
           sp::setJob(h.get(), job, 0, nullptr, sp::JOB_CONTROL_DELETE) == sp::ERROR_SUCCESS;
}

// The spooler's job `job` (level 1) into `out`.
uint32_t jobInfo(sp::PrinterHandle h, uint32_t job, sp::JobInfo& out) {
    uint32_t needed = 0;
    const uint32_t rc = sp::getJob(h, job, 1, nullptr, 0, &needed);
    return rc == sp::ERROR_INSUFFICIENT_BUFFER ? sp::getJob(h, job, 1, &out, needed, &needed) : rc;
}

// Holds the spooler's job until CUPS's verdict (`hold`), paused with
// cups::kHeldForVerdict as its status, so that the spooler settles it by
// CUPS's state should this process be gone first; or lets it go on.
uint32_t holdForVerdict(sp::PrinterHandle h, uint32_t job, bool hold) {
    sp::JobInfo info;
    if (const uint32_t rc = jobInfo(h, job, info); rc != sp::ERROR_SUCCESS) return rc;
    sp::JobInfo status;
    status.TotalPages = info.TotalPages;
    const bool marked = info.pStatus.view() == sp::cups::kHeldForVerdict;
    if (hold || marked) status.pStatus = std::u16string(hold ? sp::cups::kHeldForVerdict : u"");
    return sp::setJob(h, job, status.pStatus.isNull() ? 0 : 1, status.pStatus.isNull() ? nullptr : &status,
                      hold ? sp::JOB_CONTROL_PAUSE : sp::JOB_CONTROL_RESUME);
}

// The spooler's job, held whole until CUPS counted it done, goes on to print;
// asked again once a spooler that went away is back (its record may still
// say held).
void releaseSpoolerJob(const std::u16string& printer, uint32_t job) {
    auto delay = std::chrono::milliseconds(250);
    for (;;) {
        sp::ScopedPrinter h;
        uint32_t rc = sp::openPrinter(printer, h.put());
        if (rc == sp::ERROR_SUCCESS) rc = holdForVerdict(h.get(), job, false);
        if (rc != sp::RPC_S_SERVER_UNAVAILABLE) return;
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(5000));
    }
}

// CUPS cancelled the job: the spooler's job goes.
void cancelSpoolerJob(const std::u16string& printer, uint32_t job) {
    if (deleteSpoolerJob(printer, job)) say("INFO", "Cancelled: spooler job " + std::to_string(job) + " deleted");
}

// Takes SIGTERM (the watching process passes CUPS's cancel on so): the job
// being spooled is deleted in the spooler, so it is never printed. One the
// spooler has whole is left held: the watching process deletes it on
// CUPS's cancel, and the spooler settles it by CUPS's verdict, as CUPS may
// count it done already (a SIGTERM meant for this process alone).
void signalThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    uint32_t job = 0;
    std::u16string printer;
    bool whole = false;
    {
        std::lock_guard lock(gShared.mu);
        gShared.cancelled = true;
        job = gShared.jobId;
        printer = gShared.printer;
        whole = gShared.whole;
    }
    gShared.cv.notify_all();
    if (whole) std::_Exit(CUPS_BACKEND_OK);
    if (job != 0) {
        cancelSpoolerJob(printer, job);
        // Leaving drops the connection: a document still being written is
        // aborted by the spooler.
        std::_Exit(CUPS_BACKEND_OK);
    }
}

bool cancelled() {
    std::lock_guard lock(gShared.mu);
    return gShared.cancelled;
}

// Waits `delay` unless the job is cancelled first; false when cancelled.
bool pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(gShared.mu);
    return !gShared.cv.wait_for(lock, delay, [] { return gShared.cancelled; });
}

// A test seam, read only when QUORVEL_CUPS_TRANSFER_PAUSE names a folder:
// at each point P ("end": all data sent, before the transfer asks whether to
// end the document; "go": told to end it; "ended": the spooler has the whole
// document; "exit": the watching process, the spooler having the job whole;
// "verdict": the transfer, its watching process let go, waiting for CUPS's
// verdict)
// for which a file P is in the folder, the process writes its id to P.pid
// there and waits until P is gone, so that a test cancels or kills exactly
// there.
void pauseAt(const char* point) {
    static const char* const folder = std::getenv("QUORVEL_CUPS_TRANSFER_PAUSE");
    if (!folder || !*folder) return;
    const std::string at = std::string(folder) + "/" + point;
    if (::access(at.c_str(), F_OK) != 0) return;
    const std::string pid = std::to_string(::getpid()) + "\n";
    const std::string temp = at + ".pid.tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, pid.data(), pid.size());
        ::close(fd);
        (void)::rename(temp.c_str(), (at + ".pid").c_str());
    }
    while (::access(at.c_str(), F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// CUPS's job number from its argument: a whole number from 1 to INT_MAX, else 0.
int cupsJobOf(const char* arg) {
    if (*arg < '0' || *arg > '9') return 0;
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(arg, &end, 10);
    return errno == 0 && *end == '\0' && n > 0 && n <= INT_MAX ? int(n) : 0;
}

int listScheme() {
    std::printf("direct %s \"Unknown\" \"Quorvel print queue (the print spooler's printer of that name)\"\n",
                sp::cups::kScheme);
    return CUPS_BACKEND_OK;
}

int usage() {
    say("ERROR", "usage: quorvel job-id user title copies options [file] (run by CUPS)");
    return CUPS_BACKEND_FAILED;
}

// Sends what is left of `fd` into the job: through the descriptor where the
// spooler can read it itself, else in writes.
uint32_t sendRest(sp::PrinterHandle h, int fd, uint64_t* sent) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        uint64_t n = 0;
        const uint32_t rc = sp::writePrinterFromFile(h, fd, &n);
        *sent += n;
        return rc;
    }
    std::vector<char> buf(256 * 1024);
    for (;;) {
        const ssize_t k = ::read(fd, buf.data(), buf.size());
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return kReadFault;
        if (k == 0) return sp::ERROR_SUCCESS;
        if (cancelled()) return sp::ERROR_PRINT_CANCELLED;
        uint32_t written = 0;
        const uint32_t rc = sp::writePrinter(h, buf.data(), uint32_t(k), &written);
        if (rc != sp::ERROR_SUCCESS) return rc;
        *sent += uint64_t(k);
    }
}

// What a failure of the spooler means for the CUPS job.
int statusFor(uint32_t rc, const std::string& what) {
    if (rc == sp::RPC_S_SERVER_UNAVAILABLE) {
        say("ERROR", what + ": the print spooler (spoolerd) went away; CUPS tries the job again");
        return CUPS_BACKEND_RETRY;
    }
    if (rc == sp::ERROR_PRINT_CANCELLED) {
        say("INFO", "The job was cancelled");
        return CUPS_BACKEND_CANCEL;
    }
    if (rc == sp::ERROR_ACCESS_DENIED) {
        say("ERROR", what + ": the user may not print to this queue; the job is held");
        return CUPS_BACKEND_HOLD;
    }
    if (rc == platform::win::ERROR_DISK_FULL) {
        say("ERROR", what + ": the spool folder filled up while the job's data was read from a pipe; "
                            "CUPS runs the job again");
        return CUPS_BACKEND_RETRY;
    }
    say("ERROR", what + " failed: " + platform::win::describeError(rc));
    return CUPS_BACKEND_FAILED;
}

// The job as the transfer process has it.
struct Job {
    std::string printerName;  // UTF-8, for messages
    std::u16string printer;
    sp::CallerIdentity owner;
    sp::DocInfo doc;
    int fd = 0;               // the job's file, else standard input
    bool fromFile = false;
    long copies = 1;
    std::vector<char> first;  // standard input: what was read before the spooler was asked
    uint64_t bytes = 0;       // what the spooler gets, where known (a file's size times the copies)
    int cupsJob = 0;          // CUPS's number of the job (0: not a number CUPS gives)
    int report = -1;          // lines to the watching process
    int answers = -1;         // its answers; hung up once it is gone
};

void tell(int fd, const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(fd, l.data(), l.size());
}

// Whether CUPS still runs the job, for a transfer whose watching process is
// gone: the scheduler's state of it; a scheduler that does not answer has
// let it go (it runs the job again when it starts).
bool cupsRunsTheJob(const Job& job) {
    const std::optional<int> state = sp::cups::Scheduler().jobState(job.cupsJob);
    return state == IPP_JSTATE_PROCESSING;
}

// Asks the watching process whether the document may be ended: yes unless
// CUPS told it to stop (it answers knowing of every stop sent before the
// question). nullopt when it is gone.
std::optional<bool> mayEnd(const Job& job) {
    tell(job.report, "end?");
    std::string answer;
    char c = 0;
    for (ssize_t k; (k = ::read(job.answers, &c, 1)) != 0;) {
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 || c == '\n') break;
        answer += c;
    }
    if (answer.empty()) return std::nullopt;
    return answer == "go";
}

// Opens the printer, waiting while the spooler is away (stopped,
// restarting); CUPS_BACKEND_OK with `h` open, else the job's status.
int openWaiting(const Job& job, sp::ScopedPrinter& h) {
    auto delay = std::chrono::milliseconds(250);
    bool waiting = false;
    for (;;) {
        const uint32_t rc = sp::openPrinter(job.printer, h.put());
        if (rc == sp::ERROR_SUCCESS) break;
        if (rc == platform::win::ERROR_INVALID_PRINTER_NAME) {
            say("ERROR", "The print spooler has no printer \"" + job.printerName +
                             "\" (spoolctl printers lists them); the queue is stopped, the job kept");
            return CUPS_BACKEND_STOP;
        }
        if (rc != sp::RPC_S_SERVER_UNAVAILABLE) return statusFor(rc, "Opening \"" + job.printerName + "\"");
        if (!waiting) {
            say("STATE", "+connecting-to-device");
            say("INFO", "Waiting for the print spooler (spoolerd) to run");
            waiting = true;
        }
        if (!pause(delay)) return CUPS_BACKEND_OK;
        delay = std::min(delay * 2, std::chrono::milliseconds(5000));
    }
    if (waiting) say("STATE", "-connecting-to-device");
    return CUPS_BACKEND_OK;
}

// Free bytes of the spool folder's disk; nullopt when it cannot be told.
std::optional<uint64_t> spoolRoom() {
    struct statvfs st {};
    if (::statvfs(platform::paths::spoolDir().c_str(), &st) != 0) return std::nullopt;
    return uint64_t(st.f_bavail) * st.f_frsize;
}

// The spool folder is full: the job waits (the administrator sees why in
// the queue's state, said again after each attempt that found it still
// full) until the folder has room for it, looked at every kRoomCheck, or
// kRetryFull has passed; false when the job is cancelled.
bool waitForRoom(const Job& job, bool* shown) {
    if (!*shown) say("STATE", "+spool-area-full");
    say("INFO", std::string("The print spooler's spool folder is ") + (*shown ? "still " : "") +
                    "full: the job waits until there is room for it");
    *shown = true;
    const uint64_t needed = job.bytes + kRecordRoom;
    const auto until = std::chrono::steady_clock::now() + kRetryFull;
    while (std::chrono::steady_clock::now() < until) {
        if (!pause(kRoomCheck)) return false;
        if (const auto room = spoolRoom(); room && *room >= needed) return true;
    }
    return true;
}

// The job is whole in the spooler, which keeps it paused until it could
// write its record: waited for, then resumed. ERROR_SUCCESS once it runs.
uint32_t waitForRecord(const Job& job, uint32_t jobId, bool* shown) {
    // As root: the spooler's own answers about the job whoever owns it.
    sp::CallerScope asRoot(sp::CallerIdentity{});
    sp::ScopedPrinter h;
    if (const uint32_t rc = sp::openPrinter(job.printer, h.put()); rc != sp::ERROR_SUCCESS) return rc;
    for (;;) {
        sp::JobInfo info;
        const uint32_t rc = jobInfo(h.get(), jobId, info);
        if (rc == platform::win::ERROR_INVALID_PARAMETER || rc == platform::win::ERROR_NOT_FOUND)
            return sp::ERROR_PRINT_CANCELLED;  // deleted meanwhile
        if (rc != sp::ERROR_SUCCESS) return rc;
        if (!(info.Status & sp::JOB_STATUS_ERROR))
            return sp::setJob(h.get(), jobId, 0, nullptr, sp::JOB_CONTROL_RESUME);
        if (!waitForRoom(job, shown)) {
            (void)sp::setJob(h.get(), jobId, 0, nullptr, sp::JOB_CONTROL_DELETE);
            return sp::ERROR_PRINT_CANCELLED;
        }
    }
}

// Longest wait for CUPS's verdict on a job the spooler has whole.
constexpr std::chrono::seconds kVerdictWait{60};

// The spooler has the job whole, held. CUPS counts it done once the
// watching process has ended and nothing holds the status pipe (standard
// error) any more, and takes a cancel till then: the transfer lets go of the
// pipe and of the watching process and waits for CUPS's verdict
// (watchTheWatcher): a job CUPS cancelled meanwhile is deleted in the
// spooler (and the process ends), one it counts done goes on to print.
void awaitVerdict(Job& job) {
    std::fflush(stderr);
    if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    ::close(job.report);  // the watching process may end now
    job.report = -1;
    pauseAt("verdict");
    std::unique_lock lock(gShared.mu);
    gShared.cv.wait_for(lock, kVerdictWait, [] { return gShared.settled; });
}

// The job's data into the started document (the part of standard input
// held, then the file once per copy), and whether it may end: ERROR_SUCCESS
// when CUPS still runs the job.
uint32_t spoolData(const Job& job, sp::PrinterHandle h, uint64_t* sent, bool* consumed) {
    uint32_t rc = sp::ERROR_SUCCESS;
    if (!job.first.empty()) {
        uint32_t written = 0;
        rc = sp::writePrinter(h, job.first.data(), uint32_t(job.first.size()), &written);
        *sent += job.first.size();
    }
    for (long copy = 0; copy < job.copies && rc == sp::ERROR_SUCCESS && !cancelled(); ++copy) {
        if (copy > 0 && ::lseek(job.fd, 0, SEEK_SET) != 0) return kReadFault;
        *consumed = true;
        rc = sendRest(h, job.fd, sent);
    }
    if (rc == sp::ERROR_SUCCESS && cancelled()) return sp::ERROR_PRINT_CANCELLED;
    if (rc != sp::ERROR_SUCCESS) return rc;
    pauseAt("end");
    const std::optional<bool> go = mayEnd(job);
    // Data through a pipe ends early when its writer is ended with the
    // process CUPS watches: its end counts only while that one runs.
    if (!go && !job.fromFile) {
        say("ERROR", "CUPS stopped watching the job before its data ended: not printed, as it may be cut short");
        return kReadFault;
    }
    if (go ? !*go : !cupsRunsTheJob(job)) return sp::ERROR_PRINT_CANCELLED;
    return sp::ERROR_SUCCESS;
}

bool spooledWhole(const Job& job, uint32_t jobId, bool* stopped);

// Hands the job to the spooler; the job's status for CUPS. A full spool
// folder is waited out: the job starts again from its file (or from the
// part of standard input still held), or, once whole in the spooler, waits
// there for its record.
int transfer(Job& job) {
    bool full = false;
    for (;;) {
        sp::ScopedPrinter h;
        if (const int status = openWaiting(job, h); status != CUPS_BACKEND_OK || !h) return status;
        if (job.fromFile && ::lseek(job.fd, 0, SEEK_SET) != 0) return statusFor(kReadFault, "Reading the job");
        uint64_t sent = 0;
        bool consumed = false;  // standard input read past what is held
        uint32_t jobId = 0;
        sp::DocumentSteps steps;
        steps.started = [&](uint32_t id) {
            jobId = id;
            {
                std::lock_guard lock(gShared.mu);
                gShared.jobId = jobId;
                gShared.printer = job.printer;
            }
            tell(job.report, "job " + std::to_string(jobId));
            if (job.cupsJob > 0) {
                // The service's capture line names the CUPS job by these
                // parameters; a job without them is printed all the same.
                sp::JobInfo named;
                named.pParameters = sp::cups::jobParameters(uint32_t(job.cupsJob));
                (void)sp::setJob(h.get(), jobId, 2, &named, 0);
            }
            say("INFO", std::string(full ? "Trying again, the spool folder was full: spooling to \""
                                         : "Spooling to \"") +
                            job.printerName + "\" as spooler job " + std::to_string(jobId));
            return sp::ERROR_SUCCESS;
        };
        steps.send = [&] { return spoolData(job, h.get(), &sent, &consumed); };
        // From here a cancel deletes the spooler's job (the signal thread
        // knows it until the process ends). The spooler keeps the job, whole,
        // from the printer until CUPS's verdict.
        steps.beforeEnd = [&] {
            const uint32_t held = holdForVerdict(h.get(), jobId, true);
            if (held == sp::ERROR_SUCCESS) pauseAt("go");
            return held;
        };
        const sp::DocumentResult spooled = sp::printDocument(h.get(), job.doc, steps);
        uint32_t rc = spooled.rc;
        switch (spooled.step) {
        case sp::DocumentStep::Start:
            if (rc == platform::win::ERROR_DISK_FULL) {
                if (!waitForRoom(job, &full)) return CUPS_BACKEND_OK;
                continue;
            }
            return statusFor(rc, "Starting the document");
        case sp::DocumentStep::Started:
        case sp::DocumentStep::Send: {
            // Aborted: a full spool folder is waited out and the job sent again.
            {
                std::lock_guard lock(gShared.mu);
                gShared.jobId = 0;
            }
            if (rc == platform::win::ERROR_DISK_FULL && (job.fromFile || !consumed)) {
                if (!waitForRoom(job, &full)) return CUPS_BACKEND_OK;
                continue;
            }
            return statusFor(rc, "Spooling");
        }
        case sp::DocumentStep::BeforeEnd:
            return statusFor(rc, "Holding the document");
        case sp::DocumentStep::End:
            break;
        }
        if (rc == platform::win::ERROR_DISK_FULL) {
            rc = waitForRecord(job, jobId, &full);
            if (rc == sp::ERROR_SUCCESS) rc = holdForVerdict(h.get(), jobId, true);
        }
        // The spooler went away while it ended the document: it may have the
        // job whole, its answer lost, and such a job must not run twice.
        bool reconnected = false;
        if (rc == sp::RPC_S_SERVER_UNAVAILABLE && jobId != 0) {
            bool stopped = false;
            const bool kept = spooledWhole(job, jobId, &stopped);
            if (stopped || cancelled()) {
                if (kept) cancelSpoolerJob(job.printer, jobId);
                return statusFor(sp::ERROR_PRINT_CANCELLED, "Ending the document");
            }
            if (kept) {
                say("INFO", "The print spooler came back with the job whole");
                rc = sp::ERROR_SUCCESS;
                reconnected = true;
            }
        }
        if (rc != sp::ERROR_SUCCESS) return statusFor(rc, "Ending the document");
        {
            std::lock_guard lock(gShared.mu);
            gShared.whole = true;
        }
        pauseAt("ended");
        tell(job.report, "done");
        if (full) say("STATE", "-spool-area-full");
        say("INFO", "Spooled " + std::to_string(sent) + " bytes" +
                        (job.copies > 1 ? " (" + std::to_string(job.copies) + " copies)" : "") + " to \"" +
                        job.printerName + "\" as spooler job " + std::to_string(jobId));
        awaitVerdict(job);
        if (reconnected || holdForVerdict(h.get(), jobId, false) != sp::ERROR_SUCCESS)
            releaseSpoolerJob(job.printer, jobId);
        return CUPS_BACKEND_OK;
    }
}

// What the watching process has heard from the transfer.
struct Progress {
    uint32_t jobId = 0;   // the spooler's job ("job N")
    bool ending = false;  // told to end the document
    bool done = false;    // the spooler has it whole ("done")
};

// Whether the spooler has the job whole, for a transfer killed after it was
// told to end the document (its request may have been taken): asked, and
// while the spooler is away waited for, since a job it has whole must not
// run twice. One still spooling is deleted (false). A cancel meanwhile
// (SIGTERM) sets *stopped.
bool spooledWhole(const Job& job, uint32_t jobId, bool* stopped) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    bool waiting = false;
    for (;;) {
        sp::ScopedPrinter h;
        const uint32_t opened = sp::openPrinter(job.printer, h.put());
        if (opened == sp::ERROR_SUCCESS) {
            sp::JobInfo info;
            const uint32_t rc = jobInfo(h.get(), jobId, info);
            if (rc == sp::ERROR_SUCCESS) {
                // A job dropped with the transfer's connection is being deleted.
                const bool whole = !(info.Status & (sp::JOB_STATUS_SPOOLING | sp::JOB_STATUS_DELETING));
                if (!whole) (void)sp::setJob(h.get(), jobId, 0, nullptr, sp::JOB_CONTROL_DELETE);
                return whole;
            }
            if (rc != sp::RPC_S_SERVER_UNAVAILABLE) {
                uint32_t outcome = 0;
                return sp::jobOutcome(jobId, &outcome) == sp::ERROR_SUCCESS && outcome == sp::JOB_OUTCOME_PRINTED;
            }
        } else if (opened != sp::RPC_S_SERVER_UNAVAILABLE) {
            return false;
        }
        if (!waiting) {
            say("INFO", "Waiting for the print spooler (spoolerd) to say whether it has the job");
            waiting = true;
        }
        const timespec second{1, 0};
        if (::sigtimedwait(&term, nullptr, &second) == SIGTERM) *stopped = true;
    }
}

// The transfer process ended by a signal (kill -9, the out-of-memory
// killer): what became of its job decides. A job the spooler has whole
// stays (unless CUPS cancelled it); one it does not have is deleted there
// and CUPS runs the job again.
int afterKilledTransfer(int signal, const Progress& progress, const Job& job, bool stopped) {
    const std::string why = "The transfer to the print spooler ended by signal " + std::to_string(signal);
    const bool whole = progress.done || (progress.ending && spooledWhole(job, progress.jobId, &stopped));
    if (stopped && progress.ending) cancelSpoolerJob(job.printer, progress.jobId);
    if (stopped) return CUPS_BACKEND_OK;
    if (whole) {
        say("INFO", why + " after the spooler had the job");
        releaseSpoolerJob(job.printer, progress.jobId);
        return CUPS_BACKEND_OK;
    }
    // Not told to end the document: the spooler drops it with the
    // transfer's connection (or here).
    if (progress.jobId != 0 && !progress.ending) (void)deleteSpoolerJob(job.printer, progress.jobId);
    say("ERROR", why + " before the spooler had the whole job; CUPS runs the job again");
    return CUPS_BACKEND_RETRY;
}

bool whole() {
    std::lock_guard lock(gShared.mu);
    return gShared.whole;
}

// CUPS's verdict is in (awaitVerdict).
void settle() {
    {
        std::lock_guard lock(gShared.mu);
        gShared.settled = true;
    }
    gShared.cv.notify_all();
}

// Once the process CUPS watches is gone (ended, or killed: then CUPS waits
// for the transfer), the scheduler is asked about the job until it has
// counted it done; one it took back (a cancel, a queue modified) is
// cancelled here as by SIGTERM. A scheduler that does not answer has let a
// job still spooling go (it runs the job again when it starts), while one
// the spooler has whole stays. CUPS_SERVER, which cupsd sets for its
// backends, names the scheduler.
void watchTheWatcher(const Job& job) {
    pollfd p{job.answers, 0, 0};  // hung up
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    // Run by hand, not by a scheduler: the watching process's end is all.
    if (!std::getenv("CUPS_SERVER") && whole()) return settle();
    const sp::cups::Scheduler scheduler;
    for (int asked = 0, unanswered = 0;; ++asked) {
        const std::optional<int> state = scheduler.jobState(job.cupsJob);
        unanswered = state ? 0 : unanswered + 1;
        if (state == IPP_JSTATE_COMPLETED) return settle();
        if (unanswered == 5 && whole()) return settle();
        if (unanswered == 5 || (state && *state != IPP_JSTATE_PROCESSING)) {
            ::kill(::getpid(), SIGTERM);
            return;
        }
        // CUPS has its verdict within moments of the watching process's end:
        // asked often at first, as the job's hand-over waits for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(!state ? 1000 : asked < 40 ? 5 : 200));
    }
}

// The process CUPS watches: answers the transfer whether it may end the
// document, passes a cancel (SIGTERM) on to it and reports how it ended, or
// OK once the spooler has the job whole (the transfer then stays for
// CUPS's verdict). A cancel after the transfer was told to end the
// document deletes the spooler's job.
int watch(pid_t child, int signals, int report, int answers, const Job& job) {
    Progress progress;
    bool stopped = false, ended = false;
    int status = 0;
    auto takeSignals = [&] {
        signalfd_siginfo si{};
        while (::read(signals, &si, sizeof si) == ssize_t(sizeof si))
            if (si.ssi_signo == SIGTERM && !stopped) {
                stopped = true;
                if (!ended) ::kill(child, SIGTERM);
            }
    };
    std::string lines;
    auto takeLines = [&](const char* data, size_t size) {
        lines.append(data, size);
        for (size_t eol; (eol = lines.find('\n')) != std::string::npos; lines.erase(0, eol + 1)) {
            const std::string line = lines.substr(0, eol);
            if (line.rfind("job ", 0) == 0) progress.jobId = uint32_t(std::strtoul(line.c_str() + 4, nullptr, 10));
            if (line == "done") progress.done = true;
            if (line == "end?") {
                // Every stop sent before the question counts.
                takeSignals();
                progress.ending = !stopped;
                (void)!::write(answers, stopped ? "stop\n" : "go\n", stopped ? 5 : 3);
            }
        }
    };
    char buf[256];
    while (!ended && !(progress.done && report < 0)) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {report, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return CUPS_BACKEND_FAILED;
        takeSignals();
        if (fds[1].revents != 0) {
            const ssize_t k = ::read(report, buf, sizeof buf);
            if (k > 0) takeLines(buf, size_t(k));
            if (k == 0) report = -1;  // ignored by poll from now
        }
        const pid_t gone = ::waitpid(child, &status, WNOHANG);
        if (gone == child) ended = true;
        if (gone < 0 && errno != EINTR) return CUPS_BACKEND_FAILED;
    }
    for (ssize_t k; report >= 0 && (k = ::read(report, buf, sizeof buf)) != 0;) {
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) break;
        takeLines(buf, size_t(k));
    }
    pauseAt("exit");
    takeSignals();
    if (ended && !WIFEXITED(status))
        return afterKilledTransfer(WIFSIGNALED(status) ? WTERMSIG(status) : 0, progress, job, stopped);
    if (stopped && progress.ending && progress.jobId != 0) cancelSpoolerJob(job.printer, progress.jobId);
    return ended ? WEXITSTATUS(status) : CUPS_BACKEND_OK;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc == 1) return listScheme();
    if (argc < 6 || argc > 7) return usage();

    const char* uriEnv = std::getenv("DEVICE_URI");
    const std::string uri = uriEnv && *uriEnv ? uriEnv : argv[0];
    const auto printerName = sp::cups::printerOfUri(uri);
    if (!printerName) {
        say("ERROR", "The device URI \"" + uri +
                         "\" names no print queue (it must be quorvel:/NAME, NAME percent-encoded UTF-8)");
        return CUPS_BACKEND_STOP;
    }
    Job job;
    job.cupsJob = cupsJobOf(argv[1]);
    job.printerName = *printerName;
    job.printer = text::toUtf16(*printerName, text::substitute);
    const std::string user = argv[2];
    const std::string title = argv[3];
    char* end = nullptr;
    job.copies = std::strtol(argv[4], &end, 10);
    if (!end || *end != '\0' || job.copies < 1) job.copies = 1;

    const std::optional<uint32_t> uid = sp::accountUid(user);
    if (!uid) {
        say("ERROR", "The user \"" + user + "\" has no account on this machine; the job is held");
        return CUPS_BACKEND_HOLD;
    }
    // The job belongs to the user's session, as a job the user prints
    // directly does (the service addresses the user's tray program by it).
    job.owner.uid = *uid;
    if (const auto session = platform::session::sessionOfUser(*uid)) {
        job.owner.sessionId = *session;
        job.owner.logonIdLow = *session;
        say("DEBUG", "The job belongs to session " + std::to_string(*session) + " of " + user);
    }

    job.fromFile = argc == 7;
    if (job.fromFile) {
        job.fd = ::open(argv[6], O_RDONLY | O_CLOEXEC);
        if (job.fd < 0) {
            say("ERROR", std::string("Cannot open the job's file: ") + std::strerror(errno));
            return CUPS_BACKEND_FAILED;
        }
    }
    // With a file CUPS leaves the copies to the backend; data on standard
    // input has them already.
    if (!job.fromFile) job.copies = 1;
    if (job.copies > kMaxCopies) {
        say("ERROR", "The job asks for " + std::to_string(job.copies) + " copies; the queue makes at most " +
                         std::to_string(kMaxCopies) + ": the job is cancelled (print it with fewer copies)");
        return CUPS_BACKEND_CANCEL;
    }
    // An empty job is not given to the spooler.
    if (job.fromFile) {
        struct stat st {};
        if (::fstat(job.fd, &st) == 0 && S_ISREG(st.st_mode)) {
            if (st.st_size == 0) {
                say("INFO", "The job is empty: nothing was sent to \"" + *printerName + "\"");
                return CUPS_BACKEND_OK;
            }
            job.bytes = uint64_t(st.st_size) * uint64_t(job.copies);
        }
    } else {
        job.first.resize(64 * 1024);
        ssize_t k = 0;
        while ((k = ::read(0, job.first.data(), job.first.size())) < 0 && errno == EINTR) {
        }
        if (k < 0) {
            say("ERROR", std::string("Cannot read the job's data: ") + std::strerror(errno));
            return CUPS_BACKEND_FAILED;
        }
        job.first.resize(size_t(k));
        if (job.first.empty()) {
            say("INFO", "The job is empty: nothing was sent to \"" + *printerName + "\"");
            return CUPS_BACKEND_OK;
        }
    }

    bool titleChanged = false;
    job.doc.pDocName = documentName(title, &titleChanged);
    if (titleChanged)
        say("INFO", "The title was made printable for the spooler: \"" +
                        text::toUtf8(job.doc.pDocName.view(), text::substitute) + "\"");

    // CUPS counts a backend ended by a signal as a finished job: the
    // transfer runs in a process of its own (in its own process group),
    // which finishes the hand-over when the one CUPS watches is killed; a
    // killed transfer makes the watching one report a failure CUPS retries.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    int report[2], answers[2];
    if (signalFd < 0 || ::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
        say("ERROR", std::string("Cannot start the transfer: ") + std::strerror(errno));
        return CUPS_BACKEND_RETRY;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        say("ERROR", std::string("Cannot start the transfer: ") + std::strerror(errno));
        return CUPS_BACKEND_RETRY;
    }
    if (child == 0) {
        ::setpgid(0, 0);
        ::close(signalFd);
        ::close(report[0]);
        ::close(answers[1]);
        job.report = report[1];
        job.answers = answers[0];
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
        // SIGTERM goes to the signal thread only.
        std::thread(signalThread).detach();
        std::thread(watchTheWatcher, std::cref(job)).detach();
        say("DEBUG", "The transfer runs in process " + std::to_string(::getpid()));
        sp::CallerScope scope(job.owner);
        const int status = transfer(job);
        std::fflush(stderr);
        std::_Exit(status);
    }
    ::close(report[1]);
    ::close(answers[0]);
    const int status = watch(child, signalFd, report[0], answers[1], job);
    // CUPS counts the job done, and so lets the transfer go on, only once
    // this process is gone: it leaves at once, without the ordinary exit's
    // teardown (tens of milliseconds here).
    std::fflush(nullptr);
    std::_Exit(status);
}
