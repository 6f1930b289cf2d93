#pragma once
// What both monitors do with a captured job: the spool file, the pre-spool
// check and its outcome, the writes, and the hand-over to the service at the
// end with the spool-done message.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "monitors/common/MonitorPipes.h"
#include "monitors/common/PortLog.h"
#include "monitors/common/SpoolFile.h"
#include "platform/ipc/Pipe.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/SpoolerTypes.h"
#include "platform/sync/KeptThreads.h"

namespace quorvel::monitors {

struct CaptureSettings {
    std::u16string spoolPath;
    uint32_t deleteOnNoContact = 0;     // 1: delete the spooler job when the service cannot be reached
    uint32_t clearDevMode = 0;          // 1: drop the owner's per-printer device mode after a job
    uint32_t preSpoolCheck = 0;         // 1: ask the service before spooling; spool-done type 18
    uint32_t redundancyMode = 0;        // 2+: a pre-check -1 fails StartDocPort (without deletion)
    uint32_t deleteJobOnSpoolDone = 0;  // non-zero: delete the spooler job after the hand-over
    // How long a service whose pipe does not exist (yet) is waited for before
    // the job takes the no-contact path.
    std::chrono::milliseconds serviceStartWait{std::chrono::seconds(30)};
};

// One job between StartDocPort and EndDocPort.
struct CaptureJob {
    SpoolFile spool;
    std::u16string spoolPath;  // "nofile" when no name could be had, empty once released
    std::u16string printerName;
    uint32_t jobId = 0;
    uint32_t pageCount = 0;
    std::u16string userDomain;
    std::string preCheckText;
    uint32_t preCheckCode = 0;
    bool preChecked = false;  // this job was asked about (the reply above is its own)
    bool failed = false;      // its spool file could not be written: it is not handed over
    platform::spooler::SystemTime submitted;  // with the id, tells the spooler job from later ones
    // The job's printer, opened at StartDocPort and kept until EndDocPort;
    // then kept for the owner's next job (opening one costs the spooler a
    // connection).
    platform::spooler::PrinterHandle printer = nullptr;
    bool printerKept = false;  // it served an earlier job

    CaptureJob() = default;
    ~CaptureJob() { dropPrinter(); }
    CaptureJob(const CaptureJob&) = delete;
    CaptureJob& operator=(const CaptureJob&) = delete;
    void dropPrinter() {
        if (printer) platform::spooler::closePrinter(printer);
        printer = nullptr;
        printerKept = false;
    }
};

class JobCapture {
public:
    JobCapture(const CaptureSettings& settings, PortLog& log) : s_(settings), log_(log) {}

    // A job entry of the port log for the job.
    void entry(const CaptureJob& job, const std::string& function, const std::string& text) const;
    void entry(const std::u16string& printer, uint32_t jobId, const std::u16string& domain,
               const std::string& function, const std::string& text) const;

    // StartDocPort from the spool file on (the record exists and holds the
    // user domain). `unreadableJobFails`: an unreadable printer or job makes
    // the call fail (wrapping monitor) rather than spool without a check.
    // On failure the spool file is closed (and removed) and the path released.
    bool startDoc(CaptureJob& job, const std::u16string& printerName, uint32_t jobId, bool unreadableJobFails);

    // Whether a printer on a port of the own monitor is a queue of the
    // product: a queue record names it (QuorvelUUID, or a queue whose
    // currentLocalName it is). The service drops the jobs of any other
    // printer, so such a job is not spooled: the spooler keeps it paused
    // with its data, its status saying why, and the event log names it; a
    // resume once the queue has its record captures it. False then.
    bool isProductQueue(const std::u16string& printerName, uint32_t jobId, const std::u16string& domain);

    // WritePort on a captured job; always true. A write that fails fails
    // the job: its spool file goes, the event log says why, and the spooler
    // job is restarted and paused, so that it keeps its data and can be
    // printed again. *written is the byte count in every case.
    bool writeDoc(CaptureJob& job, const uint8_t* data, uint32_t size, uint32_t* written);
    // The same for bytes offered as a file (copied in the kernel).
    bool writeDocFromFile(CaptureJob& job, int fd, uint64_t offset, uint32_t size, uint32_t* written);
    // The job's bytes are those of the spooler's file `fd` (PFN_TakeSpoolFile):
    // the spool file becomes a second name of it at EndDocPort rather than a
    // copy. False when the job is not taken that way.
    bool takeSpoolFile(CaptureJob& job, int fd);

    // EndDocPort on a captured job; `closed` runs right after the spool file
    // was closed. The file is handed over only when it is durable and holds
    // the whole job. False when the job could not be captured (its spool
    // file could not be made durable, or lacks bytes): the spooler keeps it.
    template <typename F>
    bool endDoc(CaptureJob& job, F&& closed) {
        entry(job, "EndDocPort", "start");
        bool result = true;
        if (job.failed) {
            entry(job, "EndDocPort", "ERROR: spool file write error, the job is not handed over");
            closed();
        } else if (!job.spool.isOpen()) {
            entry(job, "EndDocPort", "ERROR: no file");
        } else {
            // The service pipe is opened and the printer and the job are read
            // while the disk makes the file durable; nothing is sent or done
            // with what was read before it is.
            job.spool.startClose();
            // The pipe's server answers the connection on a helper thread
            // meanwhile (the reads use this thread's caller identity).
            auto opening = platform::sync::Pending<platform::ipc::ClientPipe>::start(
                platform::sync::helperThreads(), [] {
                    platform::ipc::ClientPipe pipe;
                    (void)openServicePipeAhead(pipe);
                    return pipe;
                });
            EndReads reads = readAtEnd(job);
            platform::ipc::ClientPipe service;
            if (opening.started())
                service = opening.take();
            else
                (void)openServicePipeAhead(service);
            const bool durable = job.spool.finishClose();
            closed();
            result = durable ? handOver(job, reads, service) : failAtEnd(job, "could not be made durable");
        }
        job.spoolPath.clear();
        job.spool.release();
        keepPrinter(job);
        if (s_.clearDevMode == 1) clearDeviceMode(job.printerName);
        return result;
    }

    // SetJob with a command on a new handle of the printer; false when the
    // printer does not open or the command fails.
    static bool controlJob(const std::u16string& printerName, uint32_t jobId, uint32_t command);
    // Deletes the owner's per-printer device mode (HKCU
    // "Printers\DevModePerUser"); false when there was none.
    static bool clearDeviceMode(const std::u16string& printerName);

    const CaptureSettings& settings() const { return s_; }

    // Jobs kept paused for the service or for its job store (marked so in
    // the spooler, also by an earlier run) are resumed once the service is
    // there; called at start. A job the store still cannot take is kept
    // again, until the next job stored. Jobs kept for room in the spool
    // folder `spoolPath` are resumed once it has room for them.
    static void resumeKeptJobs(const std::u16string& spoolPath);

    // SpoolPath of the HKLM key; empty or "UseDefaultSpoolDirectory" give
    // the spooler's DefaultSpoolDirectory. Empty when neither names a folder.
    static std::u16string readSpoolPath(const std::u16string& keyPath);
    // The settings of HKLM "SOFTWARE\Quorvel" that both monitors read, by
    // their rows of the settings table (client::settings): all but
    // deleteOnNoContact, which each monitor reads from its own value.
    static CaptureSettings readSettings(std::u16string spoolPath);

private:
    // Step of startDoc: TRUE or FALSE by the table of outcomes.
    bool preSpoolCheck(CaptureJob& job, const platform::spooler::JobInfo& info);
    // What EndDocPort reads of the printer and the job for the hand-over.
    struct EndReads {
        bool printerOpened = false;
        bool read = false;  // both the printer and the job
        platform::spooler::PrinterInfo printer;
        platform::spooler::JobInfo job;
    };
    static EndReads readAtEnd(CaptureJob& job);
    // `service`: the service pipe if it could be opened ahead.
    bool handOver(CaptureJob& job, EndReads& reads, platform::ipc::ClientPipe& service);
    // Whether the spooler is deleting the job (a cancel) or sends it again:
    // it is not handed over then.
    bool cancelled(CaptureJob& job);
    // Ends such a capture: its spool file goes. True (EndDocPort's result).
    bool dropCancelled(CaptureJob& job, const std::string& when);
    // The job's printer handle: the one it has, else one kept from an
    // earlier job of its owner, else a new one; null when it does not open.
    static platform::spooler::PrinterHandle printerOf(CaptureJob& job);
    // Runs `read` on the job's printer; when a handle kept from an earlier
    // job fails (the spooler restarted meanwhile), again on a new one.
    template <typename F>
    static bool readOn(CaptureJob& job, F&& read) {
        const auto printer = printerOf(job);
        if (!printer) return false;
        if (read(printer)) return true;
        if (!job.printerKept) return false;
        job.dropPrinter();
        const auto fresh = printerOf(job);
        return fresh && read(fresh);
    }
    // Gives the job's printer handle back for the owner's next job.
    static void keepPrinter(CaptureJob& job);
    void dropSpoolFile(CaptureJob& job);
    // A write into the spool file failed: see writeDoc.
    void writeFailed(CaptureJob& job);
    // EndDocPort found the spool file unfit (`why`): it goes, the event log
    // says so and the spooler job is paused with its data. Always false.
    // `error`: the cause, when not the spool file's own.
    bool failAtEnd(CaptureJob& job, const std::string& why, int error = 0);
    // `forRoom`: the job waits for room in the spool folder, and is
    // resumed by itself once there is.
    void reportFailure(const CaptureJob& job, const std::string& what, bool forRoom = false) const;
    // Pauses a job whose capture failed: marked as waiting for room in the
    // spool folder (and watched for it) when that is why.
    void pauseJob(CaptureJob& job, platform::spooler::PrinterHandle printer, bool forRoom, const char* function);
    // Pauses the job with `mark` as its status, both at once; false (logged)
    // when the spooler refused.
    bool pauseMarked(const CaptureJob& job, platform::spooler::PrinterHandle printer,
                     const platform::spooler::JobInfo& info, const char16_t* mark, const char* function);
    // The service could not be reached for the hand-over: the spooler keeps
    // the job paused with its data, the event log and the owner are told, and
    // the job is resumed once the service is back. Always false.
    bool keepForService(CaptureJob& job, const platform::spooler::JobInfo& info, uint32_t session);
    // The service could not store the job (`why`): kept as above, with its
    // own mark; resumed once the service stores a job again. Always false.
    bool keepForJobStore(CaptureJob& job, const platform::spooler::JobInfo& info, const std::string& why);
    // Both: the spool file goes, the event log says why the job was not
    // handed over, and the spooler job is paused with `mark` as its status.
    // False when its printer could not be opened.
    bool keepPaused(CaptureJob& job, const platform::spooler::JobInfo& info, const char16_t* mark,
                    const std::string& why);
    // The server has the job's print request (its pre-spool check was
    // answered with a job UUID).
    bool answeredByCheck(const CaptureJob& job) const;

    // The pre-spool check answer of a job whose capture failed: the server
    // knows the job already, so the spooler's next attempt uses it instead of
    // announcing the job again.
    struct Answered {
        std::u16string printer;
        uint32_t jobId = 0;
        platform::spooler::SystemTime submitted;
        std::string text;
        uint32_t code = 0;
    };
    void keepAnswer(const CaptureJob& job);
    bool takeAnswer(CaptureJob& job);

    const CaptureSettings& s_;
    PortLog& log_;
    std::mutex answeredMu_;
    std::deque<Answered> answered_;
};

}  // namespace quorvel::monitors
