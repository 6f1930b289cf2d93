#include "monitors/common/JobCapture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "monitors/common/JobRecordPacking.h"
#include "monitors/common/MonitorMessages.h"
#include "monitors/common/MonitorPipes.h"
#include "platform/crashpoint/CrashPoint.h"
#include "platform/files/Durable.h"
#include "platform/registry/Registry.h"
#include "foundation/src/pipe/CaptureTicket.h"
#include "foundation/src/pipe/ServicePipeMessages.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"

namespace quorvel::monitors {

namespace sp = platform::spooler;

namespace {

constexpr size_t kAnsweredKept = 256;
// A pre-spool check whose reply a stop of the service cut off is asked this
// many times in all (each waits for the service as the first did).
constexpr int kPreSpoolCheckAttempts = 3;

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
    return readLevel2(
        [&](uint32_t room, uint32_t* needed) { return sp::getJob(printer, jobId, 2, &out, room, needed); });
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


// The status text of a job kept paused for the service: what the user sees
// in the queue, and the mark by which the job is found again, also after a
// restart of the spooler.
constexpr char16_t kWaitingForService[] = u"Waiting for the Quorvel client service";

// Resumes the jobs kept for the service once its pipe is there again; the
// spooler then sends them to the monitor again. One thread looks while
// there may be such jobs. Jobs kept for the job store are resumed as well
// when the service has stored a job again (all of them), or when the
// monitor starts (those an earlier run kept: the store may have room now;
// a job this run kept waits for the next stored job).
class ServiceWatch {
public:
    enum class Store { none, earlierRuns, all };

    void start(Store store = Store::none) {
        std::lock_guard lock(mu_);
        store_ = std::max(store_, store);
        if (running_) {
            again_ = true;
            return;
        }
        try {
            std::thread([this] { run(); }).detach();
            running_ = true;
        } catch (const std::system_error&) {
            // Without a thread the job is resumed by hand, as after a failed write.
        }
    }
    void keptForStore(const std::u16string& printer, uint32_t jobId) {
        std::lock_guard lock(mu_);
        keptHere_.emplace(printer, jobId);
    }

private:
    using JobKey = std::pair<std::u16string, uint32_t>;  // printer, spooler job
    static constexpr auto kLook = std::chrono::seconds(1);

    void run() {
        for (;;) {
            std::this_thread::sleep_for(kLook);
            if (!serviceIsThere()) continue;
            Store store = Store::none;
            {
                std::lock_guard lock(mu_);
                store = store_;
                store_ = Store::none;
                if (store == Store::all) keptHere_.clear();
            }
            resumeMarked(store);
            std::lock_guard lock(mu_);
            if (!again_ && store_ == Store::none) {
                running_ = false;
                return;
            }
            again_ = false;
        }
    }
    static bool serviceIsThere() {
        platform::ipc::ClientPipe pipe;
        return openServicePipeAhead(pipe);
    }
    // Only jobs still paused with a mark: a user may have resumed or
    // cancelled one meanwhile.
    void resumeMarked(Store store) {
        resumePausedJobs([&](const std::u16string& printer, uint32_t jobId, const std::u16string& status) {
            if (status == kWaitingForService) return true;
            return status == client::kKeptForJobStoreStatus &&
                   (store == Store::all || (store == Store::earlierRuns && !keptHere({printer, jobId})));
        });
    }

    // Entered before the job is paused with its mark, so a pass never
    // takes a job of this run for one of an earlier run.
    bool keptHere(const JobKey& key) {
        std::lock_guard lock(mu_);
        return keptHere_.count(key) != 0;
    }

    std::mutex mu_;
    bool running_ = false;
    bool again_ = false;         // a job was kept while the thread looked
    Store store_ = Store::none;  // which jobs kept for the job store the next pass resumes
    std::set<JobKey> keptHere_;  // kept for the job store by this run, since the last stored job
};

// The status text of a job kept paused because the spool folder had no
// room for it: what `spoolctl jobs` shows, and the mark by which the job is
// found again, also after a restart.
constexpr char16_t kWaitingForRoom[] = u"Waiting for room in the Quorvel spool folder";

// The status text of a job of a printer on a product port that no queue
// record names.
constexpr char16_t kNotAProductQueue[] =
    u"Not a Quorvel printer: no queue record names it; resume the job once the queue has its record";

// A write that failed for want of room (the job goes on once there is).
bool noRoom(int error) { return error == ENOSPC || error == EDQUOT; }

// Resumes the jobs kept for room in the spool folder once it has room for
// the smallest of them; the spooler then sends them again. One thread looks
// every second while there may be such jobs (an earlier run's too: it is
// started with the monitor), and ends once it has resumed them (a job kept
// again starts it anew) or none is left.
class RoomWatch {
public:
    // A job of `size` bytes was kept (0: look for jobs an earlier run kept).
    void kept(const std::u16string& spoolPath, uint64_t size) {
        std::lock_guard lock(mu_);
        folder_ = spoolPath;
        needed_ = std::min(needed_, size == 0 ? 0 : size + kMargin);
        again_ = true;
        if (running_) return;
        try {
            std::thread([this] { run(); }).detach();
            running_ = true;
        } catch (const std::system_error&) {
            // Without a thread the job is resumed by hand.
        }
    }

private:
    // Beside the job's bytes: its ticket and the service's records.
    static constexpr uint64_t kMargin = 64 * 1024;
    static constexpr int kLooksPerCount = 30;

    static bool keptForRoom(const std::u16string&, uint32_t, const std::u16string& status) {
        return status == kWaitingForRoom;
    }
    static std::optional<uint64_t> freeBytes(const std::u16string& spoolPath) {
        const auto folder = nativePathOf(spoolPath);
        struct statvfs st {};
        if (!folder || ::statvfs(folder->c_str(), &st) != 0) return std::nullopt;
        return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
    }

    void run() {
        for (int look = 1;; ++look) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::u16string folder;
            uint64_t needed = 0;
            {
                std::lock_guard lock(mu_);
                folder = folder_;
                needed = needed_;
            }
            const std::optional<uint64_t> room = freeBytes(folder);
            if (room && *room >= needed) {
                {
                    // A job kept again from here on says what it needs.
                    std::lock_guard lock(mu_);
                    needed_ = UINT64_MAX;
                    again_ = false;
                }
                if (const size_t resumed = resumePausedJobs(keptForRoom); resumed > 0)
                    quorvel::logging::logToEventLog(
                        0, "JobCapture.cpp", "captureJob", __LINE__,
                        std::to_string(resumed) + " spooler job(s) kept paused for room in the spool folder " +
                            "resumed: it has room again (" + std::to_string(*room / 1024) +
                            " KiB free); the spooler sends them again and they are captured again");
                // Until a job is kept again there is nothing to wait for.
                std::lock_guard lock(mu_);
                if (needed_ == UINT64_MAX) {
                    running_ = false;
                    return;
                }
            }
            if (look % kLooksPerCount != 0) continue;
            {
                std::lock_guard lock(mu_);
                again_ = false;
            }
            const size_t kept = countPausedJobs(keptForRoom);
            std::lock_guard lock(mu_);
            if (kept == 0 && !again_) {
                running_ = false;
                return;
            }
        }
    }

    std::mutex mu_;
    bool running_ = false;
    bool again_ = false;  // a job was kept since the last count
    std::u16string folder_;
    uint64_t needed_ = UINT64_MAX;  // the room the smallest kept job needs
};

RoomWatch& roomWatch() {
    static RoomWatch* watch = new RoomWatch;  // lives until the process exits
    return *watch;
}

// Jobs may be paused for the job store (set at start: an earlier run may
// have left some).
std::atomic<bool> keptForJobStore{true};

ServiceWatch& serviceWatch() {
    static ServiceWatch* watch = new ServiceWatch;  // lives until the process exits
    return *watch;
}

// The spooler deletes the job (a cancel) or will send it again.
constexpr uint32_t kNotToHandOver = sp::JOB_STATUS_DELETING | sp::JOB_STATUS_DELETED | sp::JOB_STATUS_RESTART;

// The capture ticket beside a spool file (client::kCaptureTicketSuffix):
// written whole and durable, locked while the job is handed over.
class CaptureTicket {
public:
    CaptureTicket() = default;
    ~CaptureTicket() { close(); }
    CaptureTicket(const CaptureTicket&) = delete;
    CaptureTicket& operator=(const CaptureTicket&) = delete;

    bool write(const std::u16string& spoolPath, const std::vector<uint8_t>& bytes) {
        const auto spool = nativePathOf(spoolPath);
        if (!spool) return fail(EINVAL);
        path_ = *spool + std::string(client::kCaptureTicketSuffix);
        if (const int code = file_.open(path_, O_TRUNC, 0600)) return fail(code);
        ::flock(file_.fd(), LOCK_EX);
        if (const int code = file_.write(bytes.data(), bytes.size())) return fail(code);
        // The ticket's bytes and both names (the spool file's too) at once.
        const std::string folder = path_.substr(0, path_.find_last_of('/'));
        const int dir = ::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return fail(errno);
        const std::vector<int> synced = platform::files::syncAllOf({file_.fd(), dir}, {false, true});
        ::close(dir);
        for (const int e : synced)
            if (e != 0) return fail(e);
        return true;
    }
    // The service has the job: the ticket is its now.
    // Released either way: its bytes were synced in write().
    void close() { (void)file_.close(); }
    // One left is settled by the service's start-up scan.
    void remove() {
        if (!path_.empty()) (void)platform::files::removeFile(path_, false);
        close();
        path_.clear();
    }
    int error() const { return error_; }

private:
    bool fail(int error) {
        error_ = error ? error : EIO;
        remove();
        return false;
    }
    std::string path_;
    platform::files::DurableFile file_;
    int error_ = 0;
};

// A text cut to `keep` UTF-16 units (never inside a surrogate pair), its
// last unit an ellipsis when anything was cut.
std::u16string cutText(const std::u16string& text, size_t keep) {
    if (keep >= text.size()) return text;
    if (keep == 0) return {};
    std::u16string out = text.substr(0, keep - 1);
    if (!out.empty() && out.back() >= 0xD800 && out.back() <= 0xDBFF) out.pop_back();
    out += u'\u2026';
    return out;
}

// Cuts the longest of `texts` until `size(texts)` is at most the service
// pipe's limit; false when they are all cut and it is still larger.
const std::u16string& textOf(const sp::WStr& text) { return text.str(); }
const std::u16string& textOf(const std::u16string& text) { return text; }

template <typename Text, typename Size>
bool cutToFit(const std::vector<Text*>& texts, Size size) {
    for (size_t round = 0; round < 4 * texts.size() + 4; ++round) {
        const size_t now = size();
        if (fitsServicePipe(now)) return true;
        Text* longest = nullptr;
        for (Text* t : texts)
            if (!longest || t->size() > longest->size()) longest = t;
        if (!longest || longest->size() == 0) return false;
        const size_t excessUnits = (now - ::kServicePipeMaxRequest + 1) / 2;
        const size_t keep = longest->size() > excessUnits + 1 ? longest->size() - excessUnits - 1 : 0;
        *longest = cutText(textOf(*longest), keep);
    }
    return fitsServicePipe(size());
}

// The spool-done message in `bytes`; when it is longer than the service
// reads, the job's descriptive texts (its document name first, being the
// longest as a rule) are shortened until it fits. The names by which the
// service finds the queue and the owner stay whole. Returns the size the
// message had before.
size_t fitSpoolDone(SpoolDoneMessage& message, sp::PrinterInfo& printer, sp::JobInfo& job,
                    std::vector<uint8_t>& bytes) {
    auto build = [&] {
        message.packedJobInfo = packJobRecord(printer, job);
        bytes = buildSpoolDoneMessage(message);
        return bytes.size();
    };
    const size_t whole = build();
    if (fitsServicePipe(whole)) return whole;
    cutToFit<sp::WStr>(
        {&job.pDocument, &job.pNotifyName, &job.pParameters, &job.pStatus, &job.pMachineName, &printer.pComment,
         &printer.pLocation, &printer.pSepFile, &printer.pParameters, &printer.pShareName},
        build);
    return whole;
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

CaptureSettings JobCapture::readSettings(std::u16string spoolPath) {
    using client::settings::id;
    namespace settings = client::settings;
    CaptureSettings c;
    c.spoolPath = std::move(spoolPath);
    c.clearDevMode = settings::number(id(u"ClearDevMode"));
    c.preSpoolCheck = settings::number(id(u"PreSpoolCheck"));
    c.redundancyMode = settings::number(id(u"RedundancyMode"));
    c.deleteJobOnSpoolDone = settings::number(id(u"PortDeleteJobOnSpoolDone"));
    c.serviceStartWait = std::chrono::seconds(settings::number(id(u"ServicePipeWaitSeconds")));
    return c;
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
    job.spool.markJob(printerName, jobId);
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
            job.spool.markSubmitted(info.Submitted);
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
    // The job asked about: the service answers the same job asked again
    // (after a spooler restart) as it answered first.
    request.spoolerJobId = job.jobId;
    const sp::SystemTime& t = job.submitted;
    request.submitted = {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
    getTokenSessionAndLogonId(true, request.sessionId, request.logonIdLow, request.logonIdHigh);
    std::vector<uint8_t> bytes;
    const auto build = [&] {
        bytes = buildPreSpoolCheckRequest(request);
        return bytes.size();
    };
    const size_t whole = build();
    // A request longer than the service reads gets shorter descriptive texts.
    if (!fitsServicePipe(whole) &&
        !cutToFit<std::u16string>({&request.document, &request.notifyName, &request.machine}, build)) {
        // Not a missing service: the job is kept paused with its data.
        const std::string why = "its pre-spool check is " + std::to_string(bytes.size()) +
                                " bytes, more than the service reads (" +
                                std::to_string(::kServicePipeMaxRequest) + ")";
        entry(job, "StartDocPort", "ERROR: " + why);
        reportFailure(job, why + ".");
        controlJob(job.printerName, job.jobId, sp::JOB_CONTROL_PAUSE);
        dropSpoolFile(job);
        return false;
    }
    if (whole != bytes.size())
        entry(job, "StartDocPort",
              "texts of the job shortened to fit the pre-spool check (" + std::to_string(whole) + " -> " +
                  std::to_string(bytes.size()) + " bytes)");
    std::string text;
    uint32_t code = 0;
    // A cancel while the service is awaited ends the wait: the job is not
    // announced.
    auto stillWanted = [&] { return !cancelled(job); };
    // A service that stops while it checks (its reply cut off) is asked
    // again once it is back: it answers a check asked again as it answered
    // the first, or knows the first may have reached the server. Its missing
    // reply is no refusal, so the job is not deleted for it.
    bool contact = false, replied = false;
    for (int attempt = 1; attempt <= kPreSpoolCheckAttempts; ++attempt) {
        contact = requestServicePipe(bytes.data(), bytes.size(), text, code, s_.serviceStartWait, stillWanted,
                                     &replied);
        if (!contact || replied || !stillWanted()) break;
        entry(job, "StartDocPort", "ERROR: the service did not answer the pre-spool check, it is asked again");
    }
    if (contact && !replied) contact = false;
    if (!contact) {
        if (!stillWanted()) {
            entry(job, "StartDocPort",
                  "ERROR: job deleted or restarted while the service was awaited, it is not announced");
            dropSpoolFile(job);
            return false;
        }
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

bool JobCapture::isProductQueue(const std::u16string& printerName, uint32_t jobId, const std::u16string& domain) {
    if (!client::CregistryClient::regReadPrinterQueueUuid(printerName).empty()) return true;
    entry(printerName, jobId, domain, "StartDocPort",
          "ERROR: not a Quorvel printer (no queue record), the job is kept paused");
    CaptureJob job;
    job.printerName = printerName;
    job.jobId = jobId;
    job.userDomain = domain;
    sp::JobInfo info;
    const sp::PrinterHandle printer = printerOf(job);
    const bool read = printer && readJob(printer, jobId, info);
    const auto utf8 = [](const std::u16string& t) { return platform::text::toUtf8(t, platform::text::substitute); };
    quorvel::logging::logToEventLog(
        2, "JobCapture.cpp", "captureJob", __LINE__,
        "job " + std::to_string(jobId) + " \"" + (read ? utf8(info.pDocument.str()) : std::string()) + "\" of " +
            (read ? utf8(info.pUserName.str()) : std::string("its owner")) + " on \"" + utf8(printerName) +
            "\" was not captured: " + utf8(printerName) +
            " is not a Quorvel printer (no queue record below HKLM\\SOFTWARE\\Quorvel\\Queues names it), and the "
            "service would drop its jobs. The spooler keeps it paused with its data; resume it once the queue has "
            "its record.");
    if (printer && (!read || !pauseMarked(job, printer, info, kNotAProductQueue, "StartDocPort")))
        controlOrLog(*this, job, printer, sp::JOB_CONTROL_PAUSE, "StartDocPort");
    keepPrinter(job);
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

bool JobCapture::takeSpoolFile(CaptureJob& job, int fd) {
    if (!job.spool.isOpen() || job.failed || !job.spool.follow(fd)) return false;
    entry(job, "StartDocPort", "the spooler's file is taken as the spool file");
    return true;
}

void JobCapture::reportFailure(const CaptureJob& job, const std::string& what, bool forRoom) const {
    quorvel::logging::logToEventLog(
        2, "JobCapture.cpp", "captureJob", __LINE__,
        "Job " + std::to_string(job.jobId) + " of printer \"" +
            platform::text::toUtf8(job.printerName, platform::text::substitute) + "\" was not captured: " + what +
            " The job is not handed over to the service; the spooler keeps it paused with its data, " +
            (forRoom ? "marked \"" + platform::text::toUtf8(kWaitingForRoom, platform::text::substitute) +
                           "\", and resumes it by itself once the spool folder has room for it."
                     : std::string("to be printed again once the cause is removed.")));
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
    reportFailure(job,
                  "writing its spool file " + platform::text::toUtf8(job.spoolPath, platform::text::substitute) +
                      " failed: " + std::strerror(error) + ".",
                  noRoom(error));
    // What the file holds is not the job: it goes at once (also making room).
    job.failed = true;
    keepAnswer(job);
    job.spool.remove();
    if (const sp::PrinterHandle printer = printerOf(job)) {
        controlOrLog(*this, job, printer, sp::JOB_CONTROL_RESTART, "WritePort");
        pauseJob(job, printer, noRoom(error), "WritePort");
    }
}

void JobCapture::pauseJob(CaptureJob& job, sp::PrinterHandle printer, bool forRoom, const char* function) {
    if (!forRoom) {
        controlOrLog(*this, job, printer, sp::JOB_CONTROL_PAUSE, function);
        return;
    }
    sp::JobInfo info;
    if (!readJob(printer, job.jobId, info) || !pauseMarked(job, printer, info, kWaitingForRoom, function))
        controlOrLog(*this, job, printer, sp::JOB_CONTROL_PAUSE, function);
    // A job whose size cannot be read waits for some room, not none.
    roomWatch().kept(s_.spoolPath, std::max<uint64_t>(info.Size, 1));
}

bool JobCapture::pauseMarked(const CaptureJob& job, sp::PrinterHandle printer, const sp::JobInfo& info,
                             const char16_t* mark, const char* function) {
    // Paused and marked at once, so that the mark is on disk with the pause.
    sp::JobInfo marked = info;
    marked.pStatus = std::u16string(mark);
    marked.Position = 0;
    marked.Priority = 0;
    const uint32_t rc = sp::setJob(printer, job.jobId, 1, &marked, sp::JOB_CONTROL_PAUSE);
    if (rc != sp::ERROR_SUCCESS) entry(job, function, "ERROR: job could not be paused (" + std::to_string(rc) + ")");
    return rc == sp::ERROR_SUCCESS;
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

bool JobCapture::failAtEnd(CaptureJob& job, const std::string& why, int error) {
    if (error == 0) error = job.spool.error();
    std::string what =
        "its spool file " + platform::text::toUtf8(job.spoolPath, platform::text::substitute) + " " + why;
    if (error && why.find(std::strerror(error)) == std::string::npos) what += std::string(": ") + std::strerror(error);
    entry(job, "EndDocPort", "ERROR: spool file " + why + ", the job is not handed over");
    reportFailure(job, what + ".", noRoom(error));
    job.spool.remove();
    keepAnswer(job);
    if (const sp::PrinterHandle printer = printerOf(job)) pauseJob(job, printer, noRoom(error), "EndDocPort");
    return false;
}

void JobCapture::resumeKeptJobs(const std::u16string& spoolPath) {
    serviceWatch().start(ServiceWatch::Store::earlierRuns);
    roomWatch().kept(spoolPath, 0);
}

bool JobCapture::answeredByCheck(const CaptureJob& job) const {
    return s_.preSpoolCheck == 1 && job.preChecked && !job.preCheckText.empty() &&
           (job.preCheckCode == 0 || job.preCheckCode == 2);
}

bool JobCapture::keepForService(CaptureJob& job, const sp::JobInfo& info, uint32_t session) {
    entry(job, "EndDocPort", "ERROR: no service contact, the job is kept paused until the service is back");
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(s_.serviceStartWait).count();
    sendTrayCommand(session, TRAY_SERVICE_UNREACHABLE_JOB_KEPT);
    if (keepPaused(job, info, kWaitingForService,
                   "the client service could not be reached within " + std::to_string(waited) +
                       " seconds. The spooler keeps it paused with its data; it is printed again as soon as the "
                       "service is back."))
        serviceWatch().start();
    return false;
}

bool JobCapture::keepForJobStore(CaptureJob& job, const sp::JobInfo& info, const std::string& why) {
    entry(job, "EndDocPort", "ERROR: not stored by the service, the job is kept paused: " + why);
    keptForJobStore = true;
    serviceWatch().keptForStore(job.printerName, job.jobId);
    keepPaused(job, info, client::kKeptForJobStoreStatus,
               "the client service could not store it: " + why +
                   ". The spooler keeps it paused with its data; it is captured again once the service finds room "
                   "in its job store again, or when it is resumed, when the service stores the next job, or when "
                   "the spooler or the service starts again.");
    return false;
}

bool JobCapture::keepPaused(CaptureJob& job, const sp::JobInfo& info, const char16_t* mark, const std::string& why) {
    job.spool.remove();
    quorvel::logging::logToEventLog(
        2, "JobCapture.cpp", "captureJob", __LINE__,
        "job " + std::to_string(job.jobId) + " \"" +
            platform::text::toUtf8(info.pDocument.str(), platform::text::substitute) + "\" of " +
            platform::text::toUtf8(info.pUserName.str(), platform::text::substitute) + " on \"" +
            platform::text::toUtf8(job.printerName, platform::text::substitute) + "\" was not handed over: " + why);
    keepAnswer(job);
    const sp::PrinterHandle printer = printerOf(job);
    if (!printer) return false;
    if (!pauseMarked(job, printer, info, mark, "EndDocPort"))
        controlOrLog(*this, job, printer, sp::JOB_CONTROL_PAUSE, "EndDocPort");
    return true;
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

bool JobCapture::cancelled(CaptureJob& job) {
    sp::JobInfo info;
    if (!readOn(job, [&](sp::PrinterHandle h) { return readJob(h, job.jobId, info); })) return false;
    return (info.Status & kNotToHandOver) != 0;
}

bool JobCapture::dropCancelled(CaptureJob& job, const std::string& when) {
    // What the file holds is not to be printed: the user cancelled it, or
    // the spooler sends it again.
    entry(job, "EndDocPort", "ERROR: job deleted or restarted " + when + ", the job is not handed over");
    job.spool.remove();
    return true;
}

bool JobCapture::handOver(CaptureJob& job, EndReads& reads, platform::ipc::ClientPipe& service) {
    // Without its printer and job the job cannot be handed over: the
    // spooler keeps it with its data, as after a failed write.
    if (!reads.printerOpened) {
        entry(job, "EndDocPort", "ERROR: OpenPrinter() failed");
        return failAtEnd(job, "could not be handed over: its printer could not be opened");
    }
    sp::PrinterInfo& printerInfo = reads.printer;
    sp::JobInfo& jobInfo = reads.job;
    if (!reads.read) {
        entry(job, "EndDocPort", "ERROR: GetPrinter() or GetJob() failed");
        return failAtEnd(job, "could not be handed over: its printer or its job could not be read");
    }
    // A job the server has a print request for is handed over even when it
    // was deleted: the service tells the server so.
    const bool answered = answeredByCheck(job);
    const bool deleted = jobInfo.Status & (sp::JOB_STATUS_DELETING | sp::JOB_STATUS_DELETED);
    if ((jobInfo.Status & kNotToHandOver) && !(answered && deleted)) return dropCancelled(job, "while spooling");
    // A job the spooler still spools is not whole: its printing was broken
    // off (the spooler stops, or a write to the port failed). The spooler
    // sends it again once it is whole, or drops it at its next start and
    // tells whoever asks that it was not printed; this copy goes, its
    // pre-spool answer kept for the next.
    if (!deleted && (jobInfo.Status & sp::JOB_STATUS_SPOOLING)) {
        entry(job, "EndDocPort", "ERROR: job still spooling (its printing was broken off), the job is not handed over");
        job.spool.remove();
        keepAnswer(job);
        return false;
    }
    if (!deleted && jobInfo.Size != 0xFFFFFFFFu && job.spool.size() < jobInfo.Size)
        return failAtEnd(job, "holds " + std::to_string(job.spool.size()) + " of the job's " +
                                  std::to_string(jobInfo.Size) + " bytes");

    if (jobInfo.TotalPages < job.pageCount) jobInfo.TotalPages = job.pageCount;
    printerInfo.pDevMode = jobInfo.pDevMode;
    SpoolDoneMessage message;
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
    // The data's checksum goes with it: the service reads nothing of the file.
    if (const auto& sum = job.spool.sum()) message.data = client::SpoolDoneMessage::DataFacts{job.spool.size(), *sum};
    std::vector<uint8_t> bytes;
    const size_t whole = fitSpoolDone(message, printerInfo, jobInfo, bytes);
    if (!fitsServicePipe(bytes.size()))
        return failAtEnd(job, "could not be handed over: its spool-done message is " + std::to_string(bytes.size()) +
                                  " bytes, more than the service reads (" +
                                  std::to_string(::kServicePipeMaxRequest) + ")");
    if (whole != bytes.size())
        entry(job, "EndDocPort",
              "texts of the job shortened to fit the spool-done message (" + std::to_string(whole) + " -> " +
                  std::to_string(bytes.size()) + " bytes)");

    // The ticket is on disk before the service hears of the job.
    CaptureTicket ticket;
    if (!ticket.write(job.spoolPath, bytes))
        return failAtEnd(job,
                         std::string("could not be handed over: writing its spool file's ticket failed: ") +
                             std::strerror(ticket.error()),
                         ticket.error());
    // A cancel while the service is awaited (or just before it is told)
    // ends the capture, unless the server has the job's print request.
    auto stillWanted = [&] { return answered || !cancelled(job); };
    if (!stillWanted()) {
        ticket.remove();
        return dropCancelled(job, "before the hand-over");
    }
    ServiceAnswer answer;
    if (sendToServicePipe(bytes.data(), bytes.size(), s_.serviceStartWait, &service, stillWanted, &answer)) {
        if (answer.status == client::kSpoolDoneNotStored) {
            // The service kept nothing of it: the spooler keeps the job.
            ticket.remove();
            return keepForJobStore(job, jobInfo, answer.text);
        }
        ticket.close();
        entry(job, "EndDocPort", "end");
        // Room in the job store again: the jobs kept for it are resumed.
        if (answer.replied && keptForJobStore.exchange(false)) serviceWatch().start(ServiceWatch::Store::all);
    } else if (!stillWanted()) {
        ticket.remove();
        return dropCancelled(job, "while the service was awaited");
    } else if (answered && cancelled(job)) {
        // The service takes it from its ticket at its next start and tells
        // the server.
        ticket.close();
        entry(job, "EndDocPort", "ERROR: no service contact, the deleted job is left to the service's next start");
        return true;
    } else {
        ticket.remove();
        return keepForService(job, jobInfo, message.sessionId);
    }
    controlOrLog(*this, job, job.printer,
                 s_.deleteJobOnSpoolDone != 0 ? sp::JOB_CONTROL_DELETE : sp::JOB_CONTROL_SENT_TO_PRINTER, "EndDocPort");
    return true;
}

}  // namespace quorvel::monitors
