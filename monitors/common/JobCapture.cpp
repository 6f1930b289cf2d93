#include "monitors/common/JobCapture.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "monitors/common/JobRecordPacking.h"
#include "monitors/common/MonitorMessages.h"
#include "monitors/common/MonitorPipes.h"
#include "platform/registry/Registry.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"

namespace quorvel::monitors {

namespace sp = platform::spooler;

namespace {

constexpr size_t kAnsweredKept = 256;

// Level 2 records: one call with room for any usual record, a second with
// the size asked for when the record is larger.
template <typename Get>
bool readLevel2(Get get) {
    constexpr uint32_t kRoom = 64 * 1024;
    uint32_t needed = 0;
    uint32_t rc = get(kRoom, &needed);
    if (rc == sp::ERROR_INSUFFICIENT_BUFFER) rc = get(needed, &needed);
    return rc == sp::ERROR_SUCCESS;
}

bool readJob(sp::PrinterHandle printer, uint32_t jobId, sp::JobInfo& out) {
    return readLevel2([&](uint32_t room, uint32_t* needed) { return sp::getJob(printer, jobId, 2, &out, room, needed); });
}

bool readPrinter(sp::PrinterHandle printer, sp::PrinterInfo& out) {
    return readLevel2([&](uint32_t room, uint32_t* needed) { return sp::getPrinter(printer, 2, &out, room, needed); });
}

// Printer handles of job owners between their jobs, the least recently used
// going first; one unused for a minute is closed.
class KeptPrinters {
public:
    sp::PrinterHandle take(const std::u16string& printer, uint32_t uid) {
        std::vector<sp::PrinterHandle> stale;
        sp::PrinterHandle found = nullptr;
        {
            std::lock_guard lock(mu_);
            stale = takeStale();
            for (auto it = kept_.begin(); it != kept_.end(); ++it) {
                if (it->uid != uid || it->printer != printer) continue;
                found = it->handle;
                kept_.erase(it);
                break;
            }
        }
        for (auto h : stale) sp::closePrinter(h);  // outside the lock: each asks the spooler
        return found;
    }
    void give(const std::u16string& printer, uint32_t uid, sp::PrinterHandle h) {
        std::vector<sp::PrinterHandle> stale;
        {
            std::lock_guard lock(mu_);
            kept_.push_back({printer, uid, h, std::chrono::steady_clock::now()});
            stale = takeStale();
        }
        for (auto old : stale) sp::closePrinter(old);
    }

private:
    static constexpr size_t kMost = 16;
    struct Entry {
        std::u16string printer;
        uint32_t uid;
        sp::PrinterHandle handle;
        std::chrono::steady_clock::time_point since;
    };
    // The handles beyond the most kept and those unused for a minute.
    std::vector<sp::PrinterHandle> takeStale() {
        std::vector<sp::PrinterHandle> out;
        const auto old = std::chrono::steady_clock::now() - std::chrono::minutes(1);
        while (!kept_.empty() && (kept_.size() > kMost || kept_.front().since < old)) {
            out.push_back(kept_.front().handle);
            kept_.pop_front();
        }
        return out;
    }
    std::mutex mu_;
    std::deque<Entry> kept_;
};

KeptPrinters& keptPrinters() {
    static KeptPrinters* kept = new KeptPrinters;  // lives until the process exits
    return *kept;
}

// Sends `command` to the spooler job; a refusal goes into the port log.
void controlOrLog(const JobCapture& capture, const CaptureJob& job, sp::PrinterHandle printer, uint32_t command,
                  const char* function) {
    if (const uint32_t rc = sp::setJob(printer, job.jobId, 0, nullptr, command); rc != sp::ERROR_SUCCESS)
        capture.entry(job, function,
                      "ERROR: job command " + std::to_string(command) + " refused (" + std::to_string(rc) + ")");
}

}  // namespace

void JobCapture::entry(const CaptureJob& job, const std::string& function, const std::string& text) const {
    entry(job.printerName, job.jobId, job.userDomain, function, text);
}

void JobCapture::entry(const std::u16string& printer, uint32_t jobId, const std::u16string& domain,
                       const std::string& function, const std::string& text) const {
    log_.writeJobInfo(printer, jobId, domain, function, text);
}

bool JobCapture::controlJob(const std::u16string& printerName, uint32_t jobId, uint32_t command) {
    sp::ScopedPrinter printer;
    if (sp::openPrinter(printerName, printer.put()) != sp::ERROR_SUCCESS) return false;
    return sp::setJob(printer.get(), jobId, 0, nullptr, command) == sp::ERROR_SUCCESS;
}

std::u16string JobCapture::readSpoolPath(const std::u16string& keyPath) {
    std::u16string path = client::CregistryClient::regReadSpoolPath(keyPath);
    if (path.empty())
        path = regReadString(HKEY_LOCAL_MACHINE, client::keys::kPrinters, u"DefaultSpoolDirectory");
    return path;
}

std::chrono::milliseconds JobCapture::readServiceStartWait() {
    const std::u16string key(client::keys::kProduct);
    uint32_t needed = 0;
    if (!regReadBinary(HKEY_LOCAL_MACHINE, key, u"ServicePipeWaitSeconds", nullptr, 0, &needed) && needed == 0)
        return std::chrono::seconds(30);
    return std::chrono::seconds(std::min<uint32_t>(regReadDword(HKEY_LOCAL_MACHINE, key, u"ServicePipeWaitSeconds"),
                                                   3600));
}

bool JobCapture::clearDeviceMode(const std::u16string& printerName) {
    // There are no top-level windows to tell (WM_DEVMODECHANGE): the
    // spooler reads the value anew for each caller.
    return regDeleteValue(HKEY_CURRENT_USER, u"Printers\\DevModePerUser", printerName);
}

void JobCapture::dropSpoolFile(CaptureJob& job) {
    // The file holds nothing yet (no WritePort came) and no job owns it: it
    // goes, so a retried job does not leave empty files behind.
    job.spool.remove();
    job.spool.release();
    job.spoolPath.clear();
}

bool JobCapture::startDoc(CaptureJob& job, const std::u16string& printerName, uint32_t jobId,
                          bool unreadableJobFails) {
    entry(printerName, jobId, job.userDomain, "StartDocPort", "start");
    job.preCheckText.clear();
    job.preCheckCode = 0;
    job.preChecked = false;
    job.failed = false;
    if (!job.spool.create(s_.spoolPath)) {
        job.spoolPath = job.spool.path().empty() ? u"nofile" : job.spool.path();
        if (job.spool.path().empty())
            entry(printerName, jobId, job.userDomain, "StartDocPort", "ERROR: GetTempFileName() failed");
        entry(printerName, jobId, job.userDomain, "StartDocPort", "ERROR: Unable to open spool file for writing");
        if (s_.deleteOnNoContact == 1) controlJob(printerName, jobId, sp::JOB_CONTROL_DELETE);
        dropSpoolFile(job);
        return false;
    }
    job.spoolPath = job.spool.path();
    job.printerName = printerName;
    job.jobId = jobId;
    job.pageCount = 0;

    bool result = true;
    {
        sp::JobInfo info;
        job.dropPrinter();
        if (!printerOf(job)) {
            entry(job, "StartDocPort", "ERROR: OpenPrinter() failed");
            result = !unreadableJobFails;
        } else if (!readOn(job, [&](sp::PrinterHandle h) { return readJob(h, jobId, info); })) {
            entry(job, "StartDocPort", "ERROR: GetJob() failed");
            result = !unreadableJobFails;
        } else {
            job.pageCount = info.TotalPages;
            job.submitted = info.Submitted;
            if (s_.preSpoolCheck == 1 && !takeAnswer(job)) result = preSpoolCheck(job, info);
        }
    }
    entry(job, "StartDocPort end", platform::text::toUtf8(job.spoolPath, platform::text::substitute));
    if (!result && job.spool.isOpen()) dropSpoolFile(job);
    if (!result) {
        job.spoolPath.clear();
        keepPrinter(job);
    }
    return result;
}

bool JobCapture::preSpoolCheck(CaptureJob& job, const sp::JobInfo& info) {
    PreSpoolCheckRequest request;
    request.printer = info.pPrinterName.str();
    request.jobUser = info.pUserName.str();
    request.tokenUser = job.userDomain;
    request.document = info.pDocument.str();
    request.machine = info.pMachineName.str();
    request.notifyName = info.pNotifyName.str();
    getTokenSessionAndLogonId(true, request.sessionId, request.logonIdLow, request.logonIdHigh);
    const std::vector<uint8_t> bytes = buildPreSpoolCheckRequest(request);
    std::string text;
    uint32_t code = 0;
    if (!requestServicePipe(bytes.data(), bytes.size(), text, code, s_.serviceStartWait)) {
        entry(job, "StartDocPort", "ERROR: no service contact");
        if (s_.deleteOnNoContact == 1) {
            controlJob(job.printerName, job.jobId, sp::JOB_CONTROL_DELETE);
            sendTrayCommand(request.sessionId, TRAY_SERVICE_UNREACHABLE);
        }
        dropSpoolFile(job);
        return false;
    }
    job.preCheckText = text;
    job.preCheckCode = code;
    job.preChecked = true;
    if (code == 0 || code == 2) return true;
    if (code == kPreCheckUnreachable) return !(s_.redundancyMode >= 2 && s_.deleteOnNoContact == 0);
    controlJob(job.printerName, job.jobId, sp::JOB_CONTROL_DELETE);
    return false;
}

bool JobCapture::writeDoc(CaptureJob& job, const uint8_t* data, uint32_t size, uint32_t* written) {
    if (written) *written = size;
    if (!job.spool.isOpen()) return true;
    if (!job.spool.write(data, size)) writeFailed(job);
    return true;
}

bool JobCapture::writeDocFromFile(CaptureJob& job, int fd, uint64_t offset, uint32_t size, uint32_t* written) {
    if (written) *written = size;
    if (!job.spool.isOpen()) return true;
    if (!job.spool.copyFrom(fd, offset, size)) writeFailed(job);
    return true;
}

void JobCapture::reportFailure(const CaptureJob& job, const std::string& what) const {
    quorvel::logging::logToEventLog(
        2, "JobCapture.cpp", "captureJob", __LINE__,
        "Job " + std::to_string(job.jobId) + " of printer \"" + platform::text::toUtf8(job.printerName, platform::text::substitute) + "\" was not captured: " +
            what + " The job is not handed over to the service; the spooler keeps it paused with its data, to be "
                   "printed again once the cause is removed.");
}

void JobCapture::keepAnswer(const CaptureJob& job) {
    if (!job.preChecked) return;
    std::lock_guard lock(answeredMu_);
    answered_.push_back({job.printerName, job.jobId, job.submitted, job.preCheckText, job.preCheckCode});
    if (answered_.size() > kAnsweredKept) answered_.pop_front();
}

bool JobCapture::takeAnswer(CaptureJob& job) {
    std::lock_guard lock(answeredMu_);
    for (auto it = answered_.begin(); it != answered_.end(); ++it) {
        if (it->jobId != job.jobId || !(it->submitted == job.submitted) || it->printer != job.printerName) continue;
        job.preCheckText = it->text;
        job.preCheckCode = it->code;
        job.preChecked = true;
        answered_.erase(it);
        entry(job, "StartDocPort", "pre-spool check answered at an earlier attempt: " + job.preCheckText);
        return true;
    }
    return false;
}

void JobCapture::writeFailed(CaptureJob& job) {
    const int error = job.spool.error();
    entry(job, "WritePort", "ERROR: spool file write error");
    entry(job, "WritePort", std::string("ERROR: ") + std::strerror(error));
    reportFailure(job, "writing its spool file " + platform::text::toUtf8(job.spoolPath, platform::text::substitute) + " failed: " + std::strerror(error) + ".");
    // What the file holds is not the job: it goes at once (also making room).
    job.failed = true;
    keepAnswer(job);
    job.spool.remove();
    if (const sp::PrinterHandle printer = printerOf(job)) {
        controlOrLog(*this, job, printer, sp::JOB_CONTROL_RESTART, "WritePort");
        controlOrLog(*this, job, printer, sp::JOB_CONTROL_PAUSE, "WritePort");
    }
}

sp::PrinterHandle JobCapture::printerOf(CaptureJob& job) {
    if (job.printer) return job.printer;
    job.printer = keptPrinters().take(job.printerName, platform::registry::currentUserUid());
    job.printerKept = job.printer != nullptr;
    if (!job.printer && sp::openPrinter(job.printerName, &job.printer) != sp::ERROR_SUCCESS) job.printer = nullptr;
    return job.printer;
}

void JobCapture::keepPrinter(CaptureJob& job) {
    if (!job.printer) return;
    keptPrinters().give(job.printerName, platform::registry::currentUserUid(), job.printer);
    job.printer = nullptr;
    job.printerKept = false;
}

bool JobCapture::failAtEnd(CaptureJob& job, const std::string& why) {
    const int error = job.spool.error();
    std::string what = "its spool file " + platform::text::toUtf8(job.spoolPath, platform::text::substitute) + " " + why;
    if (error) what += std::string(": ") + std::strerror(error);
    entry(job, "EndDocPort", "ERROR: spool file " + why + ", the job is not handed over");
    reportFailure(job, what + ".");
    job.spool.remove();
    keepAnswer(job);
    if (const sp::PrinterHandle printer = printerOf(job))
        controlOrLog(*this, job, printer, sp::JOB_CONTROL_PAUSE, "EndDocPort");
    return false;
}

JobCapture::EndReads JobCapture::readAtEnd(CaptureJob& job) {
    EndReads reads;
    reads.printerOpened = printerOf(job) != nullptr;
    if (reads.printerOpened)
        reads.read = readOn(job, [&](sp::PrinterHandle h) {
            return readPrinter(h, reads.printer) && readJob(h, job.jobId, reads.job);
        });
    return reads;
}

bool JobCapture::handOver(CaptureJob& job, EndReads& reads, platform::ipc::ClientPipe& service) {
    if (!reads.printerOpened) {
        entry(job, "EndDocPort", "ERROR: OpenPrinter() failed");
        return true;
    }
    sp::PrinterInfo& printerInfo = reads.printer;
    sp::JobInfo& jobInfo = reads.job;
    if (!reads.read) {
        entry(job, "EndDocPort", "ERROR: GetPrinter() or GetJob() failed");
    } else if (jobInfo.Status & (sp::JOB_STATUS_DELETING | sp::JOB_STATUS_DELETED | sp::JOB_STATUS_RESTART)) {
        // The spooler stopped sending the job part way: what the file holds
        // is not the job.
        entry(job, "EndDocPort", "ERROR: job deleted or restarted while spooling, the job is not handed over");
        job.spool.remove();
        return true;
    } else if (jobInfo.Size != 0xFFFFFFFFu && job.spool.size() < jobInfo.Size) {
        return failAtEnd(job, "holds " + std::to_string(job.spool.size()) + " of the job's " +
                                  std::to_string(jobInfo.Size) + " bytes");
    } else {
        if (jobInfo.TotalPages < job.pageCount) jobInfo.TotalPages = job.pageCount;
        printerInfo.pDevMode = jobInfo.pDevMode;
        SpoolDoneMessage message;
        message.packedJobInfo = packJobRecord(printerInfo, jobInfo);
        getTokenSessionAndLogonId(true, message.sessionId, message.logonIdLow, message.logonIdHigh);
        uint32_t value = 0;
        std::u16string address;
        if (!requestTray(message.sessionId, TRAY_REMOTE_CLIENT_ADDRESS, value, address, jobOwnerUid())) {
            entry(job, "EndDocPort", "Could not communicate with tray icon");
            address.clear();
        }
        entry(job, "EndDocPort", "Getting thin client IP");
        message.thinClientAddress = platform::text::toUtf8(address, platform::text::substitute);
        entry(job, "EndDocPort", message.thinClientAddress);
        // A job that was not asked about (its printer or job could not be
        // read at StartDocPort) is handed over as unchecked, never with
        // another job's answer.
        message.afterCheck = s_.preSpoolCheck == 1 && job.preChecked;
        message.preCheckText = job.preCheckText;
        message.preCheckCode = job.preCheckCode;
        message.jobId = job.jobId;
        message.userDomain = job.userDomain;
        message.spoolFile = job.spoolPath;
        const std::vector<uint8_t> bytes = buildSpoolDoneMessage(message);
        if (sendToServicePipe(bytes.data(), bytes.size(), s_.serviceStartWait, &service)) {
            entry(job, "EndDocPort", "end");
        } else {
            entry(job, "EndDocPort", "ERROR: no service contact");
            sendTrayCommand(message.sessionId, TRAY_SERVICE_UNREACHABLE);
            if (fileExists(job.spoolPath)) job.spool.remove();
        }
    }
    controlOrLog(*this, job, job.printer,
                 s_.deleteJobOnSpoolDone != 0 ? sp::JOB_CONTROL_DELETE : sp::JOB_CONTROL_SENT_TO_PRINTER, "EndDocPort");
    return true;
}

}  // namespace quorvel::monitors
