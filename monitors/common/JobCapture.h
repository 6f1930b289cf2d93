#pragma once
// What both monitors do with a captured job: the spool file, the pre-spool
// check and its outcome, the writes, and the hand-over to the service at the
// end with the spool-done message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "monitors/common/PortLog.h"
#include "monitors/common/SpoolFile.h"
#include "platform/spooler/SpoolerTypes.h"

namespace quorvel::monitors {

struct CaptureSettings {
    std::u16string spoolPath;
    uint32_t deleteOnNoContact = 0;     // 1: delete the spooler job when the service cannot be reached
    uint32_t clearDevMode = 0;          // 1: drop the owner's per-printer device mode after a job
    uint32_t preSpoolCheck = 0;         // 1: ask the service before spooling; spool-done type 18
    uint32_t redundancyMode = 0;        // 2+: a pre-check -1 fails StartDocPort (without deletion)
    uint32_t deleteJobOnSpoolDone = 0;  // non-zero: delete the spooler job after the hand-over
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

    // WritePort on a captured job; always true (a failed write restarts and
    // pauses the spooler job). *written is the byte count in every case.
    bool writeDoc(CaptureJob& job, const uint8_t* data, uint32_t size, uint32_t* written);

    // EndDocPort on a captured job; `closed` runs right after the spool file
    // was closed. Always true.
    template <typename F>
    bool endDoc(CaptureJob& job, F&& closed) {
        entry(job, "EndDocPort", "start");
        if (!job.spool.isOpen()) {
            entry(job, "EndDocPort", "ERROR: no file");
        } else {
            job.spool.close();
            closed();
            handOver(job);
        }
        job.spoolPath.clear();
        job.spool.release();
        if (s_.clearDevMode == 1) clearDeviceMode(job.printerName);
        return true;
    }

    // SetJob with a command on a new handle of the printer; false when the
    // printer does not open or the command fails.
    static bool controlJob(const std::u16string& printerName, uint32_t jobId, uint32_t command);
    // Deletes the owner's per-printer device mode (HKCU
    // "Printers\DevModePerUser"); false when there was none.
    static bool clearDeviceMode(const std::u16string& printerName);

    const CaptureSettings& settings() const { return s_; }

    // SpoolPath of the HKLM key; empty or "UseDefaultSpoolDirectory" give
    // the spooler's DefaultSpoolDirectory. Empty when neither names a folder.
    static std::u16string readSpoolPath(const std::u16string& keyPath);

private:
    // Step of startDoc: TRUE or FALSE by the table of outcomes.
    bool preSpoolCheck(CaptureJob& job, const platform::spooler::JobInfo& info);
    void handOver(CaptureJob& job);
    void dropSpoolFile(CaptureJob& job);

    const CaptureSettings& s_;
    PortLog& log_;
};

}  // namespace quorvel::monitors
