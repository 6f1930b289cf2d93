// quorvel: the CUPS backend that hands each job of a CUPS queue to the print
// spooler's printer named by the queue's device URI (quorvel:/<printer name,
// percent-encoded>), as the user CUPS names, with the job's title as the
// document name and its bytes unchanged.
//
// CUPS runs it as "quorvel job-id user title copies options [file]" (the
// data on standard input when no file is named), as root when it is
// installed with mode 0700; with no arguments it lists its scheme. The
// system root is QUORVEL_ROOT (cupsd passes it when cupsd.conf says
// "SetEnv QUORVEL_ROOT DIR"), else /var/lib/quorvel.
#include <cups/backend.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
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
        say("ERROR", what + ": the spool folder is full; CUPS tries the job again");
        return CUPS_BACKEND_RETRY;
    }
    say("ERROR", what + " failed: " + platform::win::describeError(rc));
    return CUPS_BACKEND_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc == 1) return listScheme();
    if (argc < 6 || argc > 7) return usage();
    // SIGTERM goes to the signal thread only.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(signalThread).detach();

    const char* uriEnv = std::getenv("DEVICE_URI");
    const std::string uri = uriEnv && *uriEnv ? uriEnv : argv[0];
    const auto printerName = sp::cups::printerOfUri(uri);
    if (!printerName) {
        say("ERROR", "The device URI \"" + uri +
                         "\" names no print queue (it must be quorvel:/NAME, NAME percent-encoded UTF-8)");
        return CUPS_BACKEND_STOP;
    }
    const std::u16string printer = text::toUtf16(*printerName, text::substitute);
    const std::string user = argv[2];
    const std::string title = argv[3];
    // CUPS's job id, named in the spooler job (0: not a number, not named).
    char* end = nullptr;
    const unsigned long cupsJob = std::strtoul(argv[1], &end, 10);
    const uint32_t cupsJobId = end && *end == '\0' && cupsJob <= 0xFFFFFFFFul ? uint32_t(cupsJob) : 0;
    end = nullptr;
    long copies = std::strtol(argv[4], &end, 10);
    if (!end || *end != '\0' || copies < 1) copies = 1;

    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> pwBuf(16384);
    if (::getpwnam_r(user.c_str(), &pw, pwBuf.data(), pwBuf.size(), &found) != 0 || !found) {
        say("ERROR", "The user \"" + user + "\" has no account on this machine; the job is held");
        return CUPS_BACKEND_HOLD;
    }
    const uint32_t uid = found->pw_uid;

    int fd = 0;
    const bool fromFile = argc == 7;
    if (fromFile) {
        fd = ::open(argv[6], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            say("ERROR", std::string("Cannot open the job's file: ") + std::strerror(errno));
            return CUPS_BACKEND_FAILED;
        }
    }
    // With a file CUPS leaves the copies to the backend; data on standard
    // input has them already.
    if (!fromFile) copies = 1;
    if (copies > kMaxCopies) {
        say("INFO",
            "At most " + std::to_string(kMaxCopies) + " copies are made; " + std::to_string(copies) + " were asked");
        copies = kMaxCopies;
    }
    // An empty job is not given to the spooler.
    std::vector<char> first(64 * 1024);
    size_t firstSize = 0;
    if (fromFile) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
            say("INFO", "The job is empty: nothing was sent to \"" + *printerName + "\"");
            return CUPS_BACKEND_OK;
        }
    } else {
        for (;;) {
            const ssize_t k = ::read(0, first.data(), first.size());
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) {
                say("ERROR", std::string("Cannot read the job's data: ") + std::strerror(errno));
                return CUPS_BACKEND_FAILED;
            }
            firstSize = size_t(k);
            break;
        }
        if (firstSize == 0) {
            say("INFO", "The job is empty: nothing was sent to \"" + *printerName + "\"");
            return CUPS_BACKEND_OK;
        }
    }

    bool titleChanged = false;
    sp::DocInfo doc;
    doc.pDocName = documentName(title, &titleChanged);
    if (titleChanged)
        say("INFO", "The title was made printable for the spooler: \"" +
                        text::toUtf8(doc.pDocName.view(), text::substitute) + "\"");

    sp::CallerIdentity who;
    who.uid = uid;
    sp::CallerScope scope(who);

    // The spooler may be away (stopped, restarting): the job waits here.
    sp::ScopedPrinter h;
    auto delay = std::chrono::milliseconds(250);
    bool waiting = false;
    for (;;) {
        const uint32_t rc = sp::openPrinter(printer, h.put());
        if (rc == sp::ERROR_SUCCESS) break;
        if (rc == platform::win::ERROR_INVALID_PRINTER_NAME) {
            say("ERROR", "The print spooler has no printer \"" + *printerName +
                             "\" (spoolctl printers lists them); the queue is stopped, the job kept");
            return CUPS_BACKEND_STOP;
        }
        if (rc != sp::RPC_S_SERVER_UNAVAILABLE) return statusFor(rc, "Opening \"" + *printerName + "\"");
        if (!waiting) {
            say("STATE", "+connecting-to-device");
            say("INFO", "Waiting for the print spooler (spoolerd) to run");
            waiting = true;
        }
        if (!pause(delay)) return CUPS_BACKEND_OK;
        delay = std::min(delay * 2, std::chrono::milliseconds(5000));
    }
    if (waiting) say("STATE", "-connecting-to-device");

    uint32_t jobId = 0;
    uint32_t rc = sp::startDocPrinter(h.get(), 1, doc, &jobId);
    if (rc != sp::ERROR_SUCCESS) return statusFor(rc, "Starting the document");
    {
        std::lock_guard lock(gShared.mu);
        gShared.jobId = jobId;
        gShared.printer = printer;
    }
    if (cupsJobId != 0) {
        // The capture line of the service names the CUPS job by these
        // parameters; a job without them is printed all the same.
        sp::JobInfo named;
        named.pParameters = sp::cups::jobParameters(cupsJobId);
        (void)sp::setJob(h.get(), jobId, 2, &named, 0);
    }
    say("INFO", "Spooling to \"" + *printerName + "\" as spooler job " + std::to_string(jobId));
    uint64_t sent = 0;
    if (firstSize > 0) {
        uint32_t written = 0;
        rc = sp::writePrinter(h.get(), first.data(), uint32_t(firstSize), &written);
        sent += firstSize;
    }
    for (long copy = 0; copy < copies && rc == sp::ERROR_SUCCESS && !cancelled(); ++copy) {
        if (copy > 0 && ::lseek(fd, 0, SEEK_SET) != 0) {
            rc = kReadFault;
            break;
        }
        rc = sendRest(h.get(), fd, &sent);
    }
    if (rc == sp::ERROR_SUCCESS && cancelled()) rc = sp::ERROR_PRINT_CANCELLED;
    if (rc != sp::ERROR_SUCCESS) {
        sp::abortPrinter(h.get());
        return statusFor(rc, "Spooling");
    }
    rc = sp::endDocPrinter(h.get());
    if (rc != sp::ERROR_SUCCESS) return statusFor(rc, "Ending the document");
    {
        std::lock_guard lock(gShared.mu);
        gShared.jobId = 0;
    }
    say("INFO", "Spooled " + std::to_string(sent) + " bytes" +
                    (copies > 1 ? " (" + std::to_string(copies) + " copies)" : "") + " to \"" + *printerName +
                    "\" as spooler job " + std::to_string(jobId));
    return CUPS_BACKEND_OK;
}
