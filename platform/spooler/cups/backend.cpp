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
// transfer runs in a child process that outlives the one CUPS watches; a
// stopped spooler and a full spool folder are waited out, the queue's state
// saying so (lpstat -l -p).
#include <cups/backend.h>
#include <cups/ipp.h>
#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Takes SIGTERM (CUPS cancels a job so): the job being spooled is deleted in
// the spooler, so it is never announced or printed.
void signalThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    uint32_t job = 0;
    std::u16string printer;
    {
        std::lock_guard lock(gShared.mu);
        gShared.cancelled = true;
        job = gShared.jobId;
        printer = gShared.printer;
    }
    gShared.cv.notify_all();
    if (job != 0) {
        sp::ScopedPrinter h;
        if (sp::openPrinter(printer, h.put()) == sp::ERROR_SUCCESS &&
            sp::setJob(h.get(), job, 0, nullptr, sp::JOB_CONTROL_DELETE) == sp::ERROR_SUCCESS)
            say("INFO", "Cancelled: spooler job " + std::to_string(job) + " deleted");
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
    int report = -1;          // lines to the watching process
    int watcher = -1;         // readable (hung up) once the watching process is gone
};

void tell(int fd, const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(fd, l.data(), l.size());
}

bool watcherGone(const Job& job) {
    pollfd p{job.watcher, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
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
// the queue's state) until the folder has room for it, looked at every
// kRoomCheck, or kRetryFull has passed; false when the job is cancelled.
bool waitForRoom(const Job& job, bool* shown) {
    if (!*shown) {
        say("STATE", "+spool-area-full");
        say("INFO", "The print spooler's spool folder is full: the job waits until there is room for it");
        *shown = true;
    }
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
        std::vector<sp::JobInfo> info;
        uint32_t needed = 0;
        uint32_t rc = sp::getJob(h.get(), jobId, 1, nullptr, 0, &needed);
        if (rc == sp::ERROR_INSUFFICIENT_BUFFER) {
            info.resize(1);
            rc = sp::getJob(h.get(), jobId, 1, info.data(), needed, &needed);
        }
        if (rc == platform::win::ERROR_INVALID_PARAMETER || rc == platform::win::ERROR_NOT_FOUND)
            return sp::ERROR_PRINT_CANCELLED;  // deleted meanwhile
        if (rc != sp::ERROR_SUCCESS) return rc;
        if (!(info[0].Status & sp::JOB_STATUS_ERROR))
            return sp::setJob(h.get(), jobId, 0, nullptr, sp::JOB_CONTROL_RESUME);
        if (!waitForRoom(job, shown)) {
            (void)sp::setJob(h.get(), jobId, 0, nullptr, sp::JOB_CONTROL_DELETE);
            return sp::ERROR_PRINT_CANCELLED;
        }
    }
}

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
        uint32_t jobId = 0;
        uint32_t rc = sp::startDocPrinter(h.get(), 1, job.doc, &jobId);
        if (rc == platform::win::ERROR_DISK_FULL) {
            if (!waitForRoom(job, &full)) return CUPS_BACKEND_OK;
            continue;
        }
        if (rc != sp::ERROR_SUCCESS) return statusFor(rc, "Starting the document");
        {
            std::lock_guard lock(gShared.mu);
            gShared.jobId = jobId;
            gShared.printer = job.printer;
        }
        tell(job.report, "job " + std::to_string(jobId));
        say("INFO", "Spooling to \"" + job.printerName + "\" as spooler job " + std::to_string(jobId));
        uint64_t sent = 0;
        bool consumed = false;  // standard input read past what is held
        if (!job.first.empty()) {
            uint32_t written = 0;
            rc = sp::writePrinter(h.get(), job.first.data(), uint32_t(job.first.size()), &written);
            sent += job.first.size();
        }
        for (long copy = 0; copy < job.copies && rc == sp::ERROR_SUCCESS && !cancelled(); ++copy) {
            if (copy > 0 && ::lseek(job.fd, 0, SEEK_SET) != 0) {
                rc = kReadFault;
                break;
            }
            consumed = true;
            rc = sendRest(h.get(), job.fd, &sent);
        }
        if (rc == sp::ERROR_SUCCESS && cancelled()) rc = sp::ERROR_PRINT_CANCELLED;
        // Data through a pipe ends early when its writer is ended with the
        // process CUPS watches: its end counts only while that one runs.
        if (rc == sp::ERROR_SUCCESS && !job.fromFile && watcherGone(job)) {
            say("ERROR", "CUPS stopped watching the job before its data ended: not printed, as it may be cut short");
            rc = kReadFault;
        }
        if (rc != sp::ERROR_SUCCESS) {
            sp::abortPrinter(h.get());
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
        rc = sp::endDocPrinter(h.get());
        if (rc == platform::win::ERROR_DISK_FULL) rc = waitForRecord(job, jobId, &full);
        if (rc != sp::ERROR_SUCCESS) return statusFor(rc, "Ending the document");
        tell(job.report, "done");
        {
            std::lock_guard lock(gShared.mu);
            gShared.jobId = 0;
        }
        if (full) say("STATE", "-spool-area-full");
        say("INFO", "Spooled " + std::to_string(sent) + " bytes" +
                        (job.copies > 1 ? " (" + std::to_string(job.copies) + " copies)" : "") + " to \"" +
                        job.printerName + "\" as spooler job " + std::to_string(jobId));
        return CUPS_BACKEND_OK;
    }
}

// The transfer process ended by a signal (kill -9, the out-of-memory
// killer): what became of its job decides. A job the spooler has whole
// stays; one still spooling is deleted and CUPS runs the job again.
int afterKilledTransfer(int signal, const std::string& report, const Job& job) {
    const std::string why = "The transfer to the print spooler ended by signal " + std::to_string(signal);
    if (report.find("done\n") != std::string::npos) {
        say("INFO", why + " after the spooler had the job");
        return CUPS_BACKEND_OK;
    }
    const size_t at = report.rfind("job ");
    const uint32_t jobId = at == std::string::npos ? 0 : uint32_t(std::strtoul(report.c_str() + at + 4, nullptr, 10));
    if (jobId != 0) {
        sp::ScopedPrinter h;
        if (sp::openPrinter(job.printer, h.put()) == sp::ERROR_SUCCESS) {
            std::vector<sp::JobInfo> info(1);
            uint32_t needed = 0;
            uint32_t rc = sp::getJob(h.get(), jobId, 1, nullptr, 0, &needed);
            if (rc == sp::ERROR_INSUFFICIENT_BUFFER) rc = sp::getJob(h.get(), jobId, 1, info.data(), needed, &needed);
            if (rc == sp::ERROR_SUCCESS && !(info[0].Status & sp::JOB_STATUS_SPOOLING)) {
                say("INFO", why + " after the spooler had the job");
                return CUPS_BACKEND_OK;
            }
            if (rc == sp::ERROR_SUCCESS) (void)sp::setJob(h.get(), jobId, 0, nullptr, sp::JOB_CONTROL_DELETE);
            uint32_t outcome = 0;
            if (rc != sp::ERROR_SUCCESS && sp::jobOutcome(jobId, &outcome) == sp::ERROR_SUCCESS &&
                outcome == sp::JOB_OUTCOME_PRINTED) {
                say("INFO", why + " after the spooler had the job");
                return CUPS_BACKEND_OK;
            }
        }
    }
    say("ERROR", why + " before the spooler had the whole job; CUPS runs the job again");
    return CUPS_BACKEND_RETRY;
}

// Once the process CUPS watches is gone, CUPS either counts the job done
// when the transfer ends (it waits for it: kill -9 of the backend), or has
// taken the job back to run it again (a queue modified, a cancel, the
// scheduler itself gone): then the transfer is cancelled as by SIGTERM. CUPS_SERVER, which cupsd sets for
// its backends, names the scheduler to ask.
void watchTheWatcher(const Job& job, int cupsJob) {
    pollfd p{job.watcher, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    const sp::cups::Scheduler scheduler;
    std::optional<int> state = scheduler.jobState(cupsJob);
    for (int i = 0; i < 5 && (!state || state == IPP_JSTATE_PROCESSING); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(!state ? 1000 : 200));
        state = scheduler.jobState(cupsJob);
    }
    // A scheduler that is gone runs the job again when it starts.
    if (!state || (*state != IPP_JSTATE_PROCESSING && *state != IPP_JSTATE_COMPLETED)) ::kill(::getpid(), SIGTERM);
}

// The process CUPS watches: passes a cancel (SIGTERM) on to the transfer
// process and reports how it ended.
int watch(pid_t child, const sigset_t& signals, int report, const Job& job) {
    int status = 0;
    for (;;) {
        siginfo_t info{};
        if (::sigwaitinfo(&signals, &info) < 0) continue;
        if (info.si_signo == SIGTERM) {
            ::kill(child, SIGTERM);
            continue;
        }
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        if (ended < 0 && errno != EINTR) return CUPS_BACKEND_FAILED;
    }
    std::string lines;
    char buf[256];
    for (ssize_t k; (k = ::read(report, buf, sizeof buf)) != 0;) {
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) break;
        lines.append(buf, size_t(k));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return afterKilledTransfer(WIFSIGNALED(status) ? WTERMSIG(status) : 0, lines, job);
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
    job.printerName = *printerName;
    job.printer = text::toUtf16(*printerName, text::substitute);
    const std::string user = argv[2];
    const std::string title = argv[3];
    char* end = nullptr;
    job.copies = std::strtol(argv[4], &end, 10);
    if (!end || *end != '\0' || job.copies < 1) job.copies = 1;

    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> pwBuf(16384);
    if (::getpwnam_r(user.c_str(), &pw, pwBuf.data(), pwBuf.size(), &found) != 0 || !found) {
        say("ERROR", "The user \"" + user + "\" has no account on this machine; the job is held");
        return CUPS_BACKEND_HOLD;
    }
    // The job belongs to the user's session, as a job the user prints
    // directly does (the service addresses the user's tray program by it).
    job.owner.uid = found->pw_uid;
    if (const auto session = platform::session::sessionOfUser(found->pw_uid)) {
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
    int report[2], watcher[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(watcher, O_CLOEXEC) != 0) {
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
        ::close(report[0]);
        ::close(watcher[1]);
        job.report = report[1];
        job.watcher = watcher[0];
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
        // SIGTERM goes to the signal thread only.
        std::thread(signalThread).detach();
        std::thread(watchTheWatcher, std::cref(job), std::atoi(argv[1])).detach();
        say("DEBUG", "The transfer runs in process " + std::to_string(::getpid()));
        sp::CallerScope scope(job.owner);
        const int status = transfer(job);
        std::fflush(stderr);
        std::_Exit(status);
    }
    ::close(report[1]);
    ::close(watcher[0]);
    return watch(child, signals, report[0], job);
}
