// The spooler's printing requests: a document spooled page by page, and
// the jobs of a printer listed, read and controlled.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/crashpoint/CrashPoint.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/cups/CupsNames.h"
#include "platform/spooler/daemon/RequestSupport.h"

namespace platform::spooler::daemon {

using wire::Reader;
using wire::Writer;

namespace {

SystemTime nowUtc() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    ::gmtime_r(&ts.tv_sec, &tm);
    SystemTime t;
    t.wYear = uint16_t(tm.tm_year + 1900);
    t.wMonth = uint16_t(tm.tm_mon + 1);
    t.wDayOfWeek = uint16_t(tm.tm_wday);
    t.wDay = uint16_t(tm.tm_mday);
    t.wHour = uint16_t(tm.tm_hour);
    t.wMinute = uint16_t(tm.tm_min);
    t.wSecond = uint16_t(tm.tm_sec);
    t.wMilliseconds = uint16_t(ts.tv_nsec / 1000000);
    return t;
}

// The disk starts on a job's data once a slice of it waits, while more
// comes, so that the sync of the spool file at EndDoc has little left.
// `end`: the bytes in the file; called by the job's writer only.
void startWriteback(Job& job, uint64_t end) {
    constexpr uint64_t kSlice = 8u << 20;
    if (end - job.writtenBack < kSlice) return;
    ::sync_file_range(job.spool.fd(), off_t(job.writtenBack), off_t(end - job.writtenBack), SYNC_FILE_RANGE_WRITE);
    job.writtenBack = end;
}

}  // namespace

uint32_t Spooler::opStartDoc(Connection& c, Handle& h, Reader& r, Writer& w) {
    DocInfo doc;
    wire::get(r, doc);
    if (const uint32_t rc = checkPrinterHandle(h, PRINTER_ACCESS_USE); rc != ERROR_SUCCESS) return rc;
    if (h.doc) return win::ERROR_INVALID_PRINTER_STATE;
    if (!doc.pOutputFile.empty()) return ERROR_NOT_SUPPORTED;
    PrinterRecord rec;
    uint32_t rc = loadPrinter(h.printer, rec);
    if (rc != ERROR_SUCCESS) return rc;
    std::u16string datatype = !doc.pDatatype.empty() ? doc.pDatatype.str()
                              : !h.datatype.empty()  ? h.datatype.str()
                              : !rec.datatype.empty() ? rec.datatype
                                                      : std::u16string(u"RAW");
    if (!datatypeSupported(rec.printProcessor, datatype)) return win::ERROR_INVALID_DATATYPE;
    auto job = std::make_shared<Job>();
    job->printer = rec.name;
    JobInfo& i = job->info;
    i.pMachineName = u"\\\\" + computerName();
    i.pUserName = userNameOf(c.caller.uid);
    i.pNotifyName = i.pUserName;
    i.pDocument = doc.pDocName.isNull() ? WStr(std::u16string()) : doc.pDocName;
    i.pDatatype = datatype;
    i.pPrintProcessor = rec.printProcessor;
    i.pParameters = rec.parameters;
    i.pDriverName = rec.driverName;
    i.pDevMode = h.devMode ? *h.devMode : effectiveDevMode(c.caller, rec);
    i.Priority = rec.defaultPriority ? rec.defaultPriority : DEF_PRIORITY;
    i.StartTime = rec.startTime;
    i.UntilTime = rec.untilTime;
    i.Submitted = nowUtc();
    i.ownerUid = c.caller.uid;
    i.sessionId = c.caller.sessionId;
    i.logonIdLow = c.caller.logonLow;
    i.logonIdHigh = c.caller.logonHigh;
    job->ownerGid = c.caller.gid;
    if (rec.attributes & PRINTER_ATTRIBUTE_HOLD_FOR_RELEASE) {
        // Held from its first record on: no port sees it before its release.
        job->held = true;
        job->paused = true;
        i.pStatus = kHeldForReleaseText;
    }
    std::unique_lock lock(mu_);
    auto refused = [&]() -> uint32_t {
        if (pendingDelete_.count(upperKey(rec.name))) return ERROR_PRINTER_DELETED;
        return stopRequested_ ? RPC_S_SERVER_UNAVAILABLE : ERROR_SUCCESS;
    };
    if ((rc = refused()) != ERROR_SUCCESS) return rc;
    job->id = records_.allocateJobId(jobs_);
    // The file is made without mu_ (a new name in the spool folder waits for
    // the record writer's renames there); its number is taken already.
    lock.unlock();
    char spl[32];
    std::snprintf(spl, sizeof(spl), "%05u.SPL", job->id);
    const std::string splFile = (paths::spoolDir() / spl).string();
    if (const int code = job->spool.open(splFile, O_TRUNC, 0600)) return win::fromErrno(code);
    lock.lock();
    if ((rc = refused()) != ERROR_SUCCESS) {
        job->closeSpoolFile();
        // Data without a record, which the next start removes.
        (void)platform::files::removeFile(splFile, false);
        return rc;
    }
    job->order = nextOrder_++;
    job->spooling = true;
    updateStatus(*job);
    addJobLocked(job);
    records_.persist(*job);
    emitJob(*job, PRINTER_CHANGE_ADD_JOB,
            {JOB_NOTIFY_FIELD_PRINTER_NAME, JOB_NOTIFY_FIELD_MACHINE_NAME, JOB_NOTIFY_FIELD_USER_NAME,
             JOB_NOTIFY_FIELD_NOTIFY_NAME, JOB_NOTIFY_FIELD_DATATYPE, JOB_NOTIFY_FIELD_PRINT_PROCESSOR,
             JOB_NOTIFY_FIELD_DRIVER_NAME, JOB_NOTIFY_FIELD_STATUS, JOB_NOTIFY_FIELD_DOCUMENT,
             JOB_NOTIFY_FIELD_PRIORITY, JOB_NOTIFY_FIELD_POSITION, JOB_NOTIFY_FIELD_SUBMITTED,
             JOB_NOTIFY_FIELD_TOTAL_PAGES, JOB_NOTIFY_FIELD_TOTAL_BYTES});
    emitPrinter(job->printer, 0, {PRINTER_NOTIFY_FIELD_CJOBS}, true);
    h.doc = job;
    w.u32(job->id);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opStartPage(Handle& h) {
    if (!h.doc) return ERROR_SPL_NO_STARTDOC;
    std::lock_guard lock(mu_);
    ++h.doc->info.TotalPages;
    emitJob(*h.doc, PRINTER_CHANGE_WRITE_JOB, {JOB_NOTIFY_FIELD_TOTAL_PAGES});
    return ERROR_SUCCESS;
}

uint32_t Spooler::opWrite(Handle& h, Reader& r) {
    const std::vector<uint8_t> data = r.blob();
    if (!h.doc) return ERROR_SPL_NO_STARTDOC;
    auto job = h.doc;
    {
        std::lock_guard lock(mu_);
        if (job->deleting) return ERROR_PRINT_CANCELLED;
        if (job->dataError) return job->dataError;
    }
    if (const int code = job->spool.write(data.data(), data.size())) return failSpooling(*job, code);
    const size_t done = data.size();
    startWriteback(*job, job->size + done);  // the size changes on this thread only
    std::lock_guard lock(mu_);
    const bool first = job->size == 0 && done > 0;
    job->size += done;
    emitJob(*job, PRINTER_CHANGE_WRITE_JOB, {JOB_NOTIFY_FIELD_TOTAL_BYTES});
    // A runner follows the data; the scheduler only needs the first bytes
    // (its wait ends on a wake count, not on a bare notify).
    if (first)
        wake();
    else
        dataCv_.notify_all();
    return ERROR_SUCCESS;
}

uint32_t Spooler::opWriteFromFd(Handle& h, int fd, Writer& w) {
    if (!h.doc) return ERROR_SPL_NO_STARTDOC;
    auto job = h.doc;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        return ERROR_INVALID_HANDLE;
    // Only what the caller opened for reading: a path-only descriptor needs
    // no right to the file's data.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY || (flags & O_PATH)) return ERROR_ACCESS_DENIED;
    uint64_t total = 0;
    std::vector<uint8_t> buf;
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (job->deleting) return ERROR_PRINT_CANCELLED;
            if (job->dataError) return job->dataError;
            if (stopRequested_) return RPC_S_SERVER_UNAVAILABLE;
        }
        ssize_t k = -1;
        if (S_ISREG(st.st_mode)) {
            // Into the spool file opened through platform/files/Durable.h,
            // which keeps its account of what is not synced yet.
            platform::crashpoint::step("write", job->spool.path().c_str());
            k = ::copy_file_range(fd, nullptr, job->spool.fd(), nullptr, 8u << 20, 0);
            if (k < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                st.st_mode = S_IFIFO;  // fall back to plain reads
                continue;
            }
        } else {
            buf.resize(1u << 20);
            k = ::read(fd, buf.data(), buf.size());
            if (k > 0)
                if (const int code = job->spool.write(buf.data(), size_t(k))) return failSpooling(*job, code);
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return failSpooling(*job, errno);
        if (k == 0) break;
        total += uint64_t(k);
        startWriteback(*job, job->size + uint64_t(k));
        std::lock_guard lock(mu_);
        const bool first = job->size == 0;
        job->size += uint64_t(k);
        emitJob(*job, PRINTER_CHANGE_WRITE_JOB, {JOB_NOTIFY_FIELD_TOTAL_BYTES});
        if (first)
            wake();
        else
            dataCv_.notify_all();
    }
    w.u64(total);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opEndDoc(Handle& h) {
    if (!h.doc) return ERROR_SPL_NO_STARTDOC;
    auto job = h.doc;
    h.doc.reset();
    std::unique_lock lock(mu_);
    job->closeSpoolFile();
    job->spooling = false;
    if (job->deleting || job->dataError) {
        // A job whose data could not all be written is never printed.
        job->deleting = true;
        updateStatus(*job);
        if (!job->printing) removeDeletedLocked(job);
        wake();
        return job->dataError;
    }
    updateStatus(*job);
    const uint64_t ticket = records_.persist(*job);
    wake();
    const auto cupsJob = cups::cupsJobOf(job->info.pParameters.view());
    lock.unlock();
    if (cupsJob) cupsJobTaken(*cupsJob);
    // The application is told the job is in once its record is on disk.
    const uint32_t rc = holdUnlessPersisted(job, ticket);
    platform::crashpoint::step("answer", "EndDoc");
    return rc;
}

uint32_t Spooler::opAbortDoc(Handle& h) {
    if (!h.doc) return ERROR_SPL_NO_STARTDOC;
    auto job = h.doc;
    h.doc.reset();
    std::lock_guard lock(mu_);
    job->closeSpoolFile();
    job->spooling = false;
    job->deleting = true;
    updateStatus(*job);
    if (!job->printing) removeDeletedLocked(job);
    wake();
    return ERROR_SUCCESS;
}

uint32_t Spooler::opEnumJobs(Handle& h, Reader& r, Writer& w) {
    const uint32_t first = r.u32();
    const uint32_t count = r.u32();
    const uint32_t level = r.u32();
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    if (jobRecordFixedSize(level) == 0) return ERROR_INVALID_LEVEL;
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Job>> list;
    for (const auto& [id, j] : jobs_)
        if (text::equalsIgnoreCase(j->printer, h.printer)) list.push_back(j);
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->order < b->order; });
    std::vector<JobInfo> out;
    for (size_t i = first; i < list.size() && out.size() < count; ++i) {
        JobInfo info = jobInfo(*list[i]);
        info.Position = uint32_t(i + 1);
        info.NextJobId = i + 1 < list.size() ? list[i + 1]->id : 0;
        out.push_back(std::move(info));
    }
    wire::putList(w, out);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opGetJob(Handle& h, Reader& r, Writer& w) {
    const uint32_t id = r.u32();
    const uint32_t level = r.u32();
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    if (jobRecordFixedSize(level) == 0) return ERROR_INVALID_LEVEL;
    std::lock_guard lock(mu_);
    auto j = findJob(id);
    if (!j || !text::equalsIgnoreCase(j->printer, h.printer)) return ERROR_INVALID_PARAMETER;
    wire::put(w, jobInfo(*j));
    return ERROR_SUCCESS;
}

uint32_t Spooler::opSetJob(Connection& c, Handle& h, Reader& r) {
    const uint32_t id = r.u32();
    const uint32_t level = r.u32();
    const uint32_t command = r.u32();
    JobInfo info;
    const bool hasInfo = getOptional(r, info);
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    if (level > 3 || (level != 0 && !hasInfo)) return ERROR_INVALID_LEVEL;
    std::shared_ptr<Job> j;
    bool held = false;
    {
        std::lock_guard lock(mu_);
        j = findJob(id);
        if (!j || !text::equalsIgnoreCase(j->printer, h.printer)) return ERROR_INVALID_PARAMETER;
        held = j->held;
    }
    if (!mayAdministerJob(c.caller, h, *j)) return ERROR_ACCESS_DENIED;
    if (command == JOB_CONTROL_RESUME && held) {
        // A job held for release goes only when the printer's administrator
        // (the service) says so, not when its owner does.
        PrinterRecord rec;
        if (loadPrinter(h.printer, rec) != ERROR_SUCCESS ||
            checkPrinterAccess(c.caller, rec.security, PRINTER_ACCESS_ADMINISTER, nullptr) != ERROR_SUCCESS)
            return ERROR_ACCESS_DENIED;
    }
    std::unique_lock lock(mu_);
    if (!jobs_.count(id)) return ERROR_INVALID_PARAMETER;
    // The answer to a change the job's record holds waits for the record
    // that holds it, also when an earlier request queued that record and
    // the writer has not made it durable yet. A change the record does not
    // hold, such as "sent to the printer", has nothing to wait for.
    const bool recordHeld = (hasInfo && (level == 1 || level == 2)) || command == JOB_CONTROL_PAUSE ||
                            command == JOB_CONTROL_RESUME || command == JOB_CONTROL_RESTART;
    uint64_t ticket = 0;
    auto persistChange = [&](Job& x) {
        const uint64_t before = x.recordTicket;
        const uint64_t t = records_.persist(x);
        if (t != before || recordHeld) ticket = std::max(ticket, t);
    };
    if (hasInfo && (level == 1 || level == 2)) {
        if (info.Priority != 0 && (info.Priority < MIN_PRIORITY || info.Priority > MAX_PRIORITY))
            return ERROR_INVALID_PRIORITY;
        if (!info.pDocument.isNull()) j->info.pDocument = info.pDocument;
        if (!info.pStatus.isNull()) j->info.pStatus = info.pStatus.empty() ? WStr() : info.pStatus;
        if (level == 2 && !info.pNotifyName.isNull()) j->info.pNotifyName = info.pNotifyName;
        if (level == 2 && !info.pParameters.isNull()) j->info.pParameters = info.pParameters;
        if (info.Priority != 0) j->info.Priority = info.Priority;
        j->info.TotalPages = info.TotalPages;
        if (info.Position != 0) {
            // Move the job to that place in its printer's queue.
            std::vector<std::shared_ptr<Job>> list;
            for (const auto& [jid, other] : jobs_)
                if (other != j && text::equalsIgnoreCase(other->printer, j->printer)) list.push_back(other);
            std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->order < b->order; });
            const size_t at = std::min<size_t>(info.Position - 1, list.size());
            list.insert(list.begin() + ptrdiff_t(at), j);
            int64_t order = 0;
            for (auto& x : list) {
                x->order = ++order;
                if (!x->spooling) persistChange(*x);
            }
            nextOrder_ = std::max(nextOrder_, order + 1);
        }
        emitJob(*j, PRINTER_CHANGE_SET_JOB,
                {JOB_NOTIFY_FIELD_DOCUMENT, JOB_NOTIFY_FIELD_STATUS_STRING, JOB_NOTIFY_FIELD_NOTIFY_NAME,
                 JOB_NOTIFY_FIELD_PARAMETERS, JOB_NOTIFY_FIELD_PRIORITY, JOB_NOTIFY_FIELD_TOTAL_PAGES,
                 JOB_NOTIFY_FIELD_POSITION});
    }
    switch (command) {
        case 0: break;
        case JOB_CONTROL_PAUSE: j->paused = true; break;
        case JOB_CONTROL_RESUME:
            j->paused = false;
            if (j->held) {
                j->held = false;
                if (j->info.pStatus.view() == kHeldForReleaseText) j->info.pStatus = WStr();
                emitJob(*j, PRINTER_CHANGE_SET_JOB, {JOB_NOTIFY_FIELD_STATUS_STRING});
            }
            break;
        case JOB_CONTROL_CANCEL:
        case JOB_CONTROL_DELETE:
            // The cancel holds once it is answered: the job is not loaded
            // again after a crash, and its outcome stays known. Until its
            // outcome is on disk the job stays, stopped, and the caller
            // hears why; a cancel again tries the disk again.
            if (const int err = cancelJobLocked(*j)) {
                wake();
                return JobRecords::diskError(err);
            }
            if (!j->printing && !j->spooling) removeJobLocked(j);
            wake();
            return ERROR_SUCCESS;
        case JOB_CONTROL_RESTART:
            if (j->printing) {
                j->restart = true;
            } else {
                j->printed = false;
                j->sentWhole = false;
                j->error = false;
                j->sentToPrinter = false;
                j->retryAt = {};
            }
            break;
        case JOB_CONTROL_SENT_TO_PRINTER:
        case JOB_CONTROL_LAST_PAGE_EJECTED: j->sentToPrinter = true; break;
        default: return win::ERROR_INVALID_PRINTER_COMMAND;
    }
    updateStatus(*j);
    if (!j->spooling) persistChange(*j);
    wake();
    const bool heldForVerdict = j->paused && j->info.pStatus.view() == cups::kHeldForVerdict;
    lock.unlock();
    if (heldForVerdict) watchVerdicts();
    // Without a record of its own it answers with what is known of the job's record.
    return ticket == 0 ? records_.recordError(id) : records_.waitPersisted(ticket, id);
}

uint32_t Spooler::opJobState(Connection& c, Reader& r, Writer& w) {
    const std::u16string printer = r.str();
    const uint32_t id = r.u32();
    SystemTime submitted;
    wire::get(r, submitted);
    const uint32_t settleMs = r.u32();
    // Whoever may open the printer may read its jobs.
    const auto stored = resolvePrinter(printer);
    if (!stored) return win::ERROR_INVALID_PRINTER_NAME;
    PrinterRecord rec;
    if (const uint32_t rc = loadPrinter(*stored, rec); rc != ERROR_SUCCESS) return rc;
    uint32_t granted = 0;
    if (const uint32_t rc = checkPrinterAccess(c.caller, rec.security, PRINTER_ACCESS_USE, &granted);
        rc != ERROR_SUCCESS)
        return rc;
    constexpr uint32_t kMostSettle = 30000;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(settleMs, kMostSettle));
    std::unique_lock lock(mu_);
    for (;;) {
        const auto j = findJob(id);
        if (!j || !text::equalsIgnoreCase(j->printer, *stored)) {
            // Not held (here): how it ended, when it left the spooler.
            const auto ended = j ? std::nullopt : records_.outcome(id);
            w.boolean(false);
            w.boolean(ended.has_value());
            w.u32(ended.value_or(0));
            return ERROR_SUCCESS;
        }
        // Its port has it and may still mark it sent, or see it deleted.
        const bool atPort = (j->status & JOB_STATUS_PRINTING) &&
                            !(j->status & (JOB_STATUS_DELETING | JOB_STATUS_DELETED | JOB_STATUS_COMPLETE |
                                           JOB_STATUS_PRINTED));
        if (!atPort || !(j->info.Submitted == submitted) || stopRequested_ ||
            std::chrono::steady_clock::now() >= until) {
            w.boolean(true);
            wire::put(w, j->info.Submitted);
            w.u32(j->status);
            return ERROR_SUCCESS;
        }
        jobStateCv_.wait_until(lock, until);
    }
}

uint32_t Spooler::opJobOutcome(Reader& r, Writer& w) {
    const uint32_t id = r.u32();
    std::lock_guard lock(mu_);
    const auto outcome = records_.outcome(id);
    if (!outcome || jobs_.count(id)) return ERROR_NOT_FOUND;
    w.u32(*outcome);
    return ERROR_SUCCESS;
}

}  // namespace platform::spooler::daemon
