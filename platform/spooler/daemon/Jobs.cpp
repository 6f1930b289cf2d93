// Jobs: their records, persistence, the scheduler, the job runners and the
// change notifications they raise.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/files/Durable.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/daemon/Spooler.h"
#include "platform/text/Text.h"

namespace platform::spooler::daemon {

using wire::Reader;
using wire::Writer;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kShdMagic = 0x44485351;  // "QSHD"
constexpr uint32_t kShdVersion = 1;
constexpr uint64_t kChunk = 4u << 20;
constexpr size_t kMaxQueuedNotifications = 10000;

fs::path splPath(uint32_t id) {
    char name[32];
    std::snprintf(name, sizeof(name), "%05u.SPL", id);
    return paths::spoolDir() / name;
}
fs::path shdPath(uint32_t id) {
    char name[32];
    std::snprintf(name, sizeof(name), "%05u.SHD", id);
    return paths::spoolDir() / name;
}

bool isProgressField(uint16_t type, uint16_t field) {
    return type == JOB_NOTIFY_TYPE &&
           (field == JOB_NOTIFY_FIELD_TOTAL_BYTES || field == JOB_NOTIFY_FIELD_BYTES_PRINTED ||
            field == JOB_NOTIFY_FIELD_TOTAL_PAGES || field == JOB_NOTIFY_FIELD_PAGES_PRINTED ||
            field == JOB_NOTIFY_FIELD_TIME || field == JOB_NOTIFY_FIELD_POSITION);
}

bool wants(const Subscription& s, uint16_t type, uint16_t field) {
    if (!s.options) return false;
    for (const auto& t : s.options->Types)
        if (t.Type == type && std::find(t.Fields.begin(), t.Fields.end(), field) != t.Fields.end()) return true;
    return false;
}

void pushData(Subscription& s, PrinterNotifyInfoData d) {
    if (isProgressField(d.Type, d.Field) && !s.data.empty()) {
        auto& last = s.data.back();
        if (last.Type == d.Type && last.Field == d.Field && last.Id == d.Id) {
            last = std::move(d);
            return;
        }
    }
    if (s.data.size() >= kMaxQueuedNotifications) {
        s.data.clear();
        s.flags |= PRINTER_NOTIFY_INFO_DISCARDED;
    }
    s.data.push_back(std::move(d));
}

PrinterNotifyInfoData numberData(uint16_t type, uint16_t field, uint32_t id, uint32_t v) {
    PrinterNotifyInfoData d;
    d.Type = type;
    d.Field = field;
    d.Id = id;
    d.adwData[0] = v;
    return d;
}
PrinterNotifyInfoData textData(uint16_t type, uint16_t field, uint32_t id, const std::u16string& s) {
    PrinterNotifyInfoData d;
    d.Type = type;
    d.Field = field;
    d.Id = id;
    d.isText = true;
    d.text = s;
    return d;
}

}  // namespace

// --- records ---------------------------------------------------------------------------

std::shared_ptr<Job> Spooler::findJob(uint32_t id) {
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : it->second;
}

uint32_t Spooler::jobCountLocked(const std::u16string& printer) {
    const auto it = jobCounts_.find(upperKey(printer));
    return it == jobCounts_.end() ? 0 : it->second;
}

void Spooler::addJobLocked(const std::shared_ptr<Job>& j) {
    if (jobs_.emplace(j->id, j).second) ++jobCounts_[upperKey(j->printer)];
}

JobInfo Spooler::jobInfo(const Job& j) {
    JobInfo i = j.info;
    i.JobId = j.id;
    i.pPrinterName = j.printer;
    i.Status = j.status;
    i.Size = uint32_t(std::min<uint64_t>(j.size, 0xFFFFFFFFu));
    uint32_t pos = 1;
    for (const auto& [id, other] : jobs_)
        if (other.get() != &j && other->order < j.order && text::equalsIgnoreCase(other->printer, j.printer)) ++pos;
    i.Position = pos;
    if (j.printing && j.printStart != std::chrono::steady_clock::time_point{})
        i.Time = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                           j.printStart)
                              .count());
    return i;
}

void Spooler::updateStatus(Job& j) {
    uint32_t s = 0;
    if (j.paused) s |= JOB_STATUS_PAUSED;
    if (j.error || j.recordFailed) s |= JOB_STATUS_ERROR;
    if (j.deleting) s |= JOB_STATUS_DELETING;
    if (j.spooling) s |= JOB_STATUS_SPOOLING;
    if (j.printing) s |= JOB_STATUS_PRINTING;
    if (j.printed) s |= JOB_STATUS_PRINTED;
    if (j.sentToPrinter) s |= JOB_STATUS_COMPLETE;
    if (j.restart) s |= JOB_STATUS_RESTART;
    if (s == j.status) return;
    j.status = s;
    emitJob(j, PRINTER_CHANGE_SET_JOB, {JOB_NOTIFY_FIELD_STATUS});
}

uint64_t Spooler::persist(Job& j) {
    Writer w;
    w.u32(kShdMagic);
    w.u32(kShdVersion);
    JobInfo i = j.info;
    i.JobId = j.id;
    i.pPrinterName = j.printer;
    wire::put(w, i);
    w.u32(j.ownerGid);
    w.u64(j.size);
    w.boolean(!j.spooling);
    w.boolean(j.paused);
    w.u64(uint64_t(j.order));
    w.boolean(j.printed);
    // The same record again needs no second write.
    if (w.bytes() == j.record && j.recordTicket != 0) return j.recordTicket;
    j.record = w.bytes();
    std::lock_guard lock(recordsMu_);
    pendingRecords_[j.id] = PendingRecord{j.record, false};
    j.recordTicket = ++recordsQueued_;
    if (j.firstTicket == 0) j.firstTicket = j.recordTicket;
    recordsCv_.notify_all();
    return j.recordTicket;
}

uint32_t Spooler::waitPersisted(uint64_t ticket, uint32_t jobId) {
    if (ticket == 0) return ERROR_SUCCESS;
    std::unique_lock lock(recordsMu_);
    while (recordsWritten_ < ticket) {
        if (recordWriterGone_)
            writeQueuedRecords(lock, nullptr);  // the spooler stops: written here
        else
            recordsCv_.wait(lock);
    }
    return recordErrorLocked(jobId);
}

uint32_t Spooler::recordError(uint32_t jobId) {
    std::lock_guard lock(recordsMu_);
    return recordErrorLocked(jobId);
}

uint32_t Spooler::recordErrorLocked(uint32_t jobId) {
    const auto failed = recordErrors_.find(jobId);
    if (failed == recordErrors_.end()) return ERROR_SUCCESS;
    return failed->second == ENOSPC || failed->second == EDQUOT ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
}

uint32_t Spooler::holdUnlessPersisted(const std::shared_ptr<Job>& job, uint64_t ticket) {
    const uint32_t rc = waitPersisted(ticket, job->id);
    if (rc == ERROR_SUCCESS) return rc;
    std::lock_guard lock(mu_);
    if (jobs_.count(job->id) && !job->printing && !job->deleting && !job->printed && !job->paused) {
        job->paused = true;
        job->recordFailed = true;
        updateStatus(*job);
        persist(*job);
        std::fprintf(stderr, "spoolerd: job %u is kept paused with its data (%s)\n", job->id,
                     win::describeError(rc).c_str());
    }
    return rc;
}

uint32_t Spooler::failSpooling(Job& j, int err) {
    uint32_t rc = win::fromErrno(err);
    if (rc == ERROR_SUCCESS || rc == win::ERROR_INVALID_FUNCTION) rc = ERROR_WRITE_FAULT;
    std::lock_guard lock(mu_);
    if (j.dataError == 0)
        std::fprintf(stderr, "spoolerd: job %u is not whole (%s); it will not be printed\n", j.id,
                     std::strerror(err));
    j.dataError = rc;
    return rc;
}

void Spooler::writeQueuedRecords(std::unique_lock<std::mutex>& lock, std::vector<uint32_t>* changed) {
    recordsCv_.wait(lock, [&] { return !writingRecords_; });
    if (pendingRecords_.empty()) return;
    writingRecords_ = true;
    const auto batch = std::move(pendingRecords_);
    pendingRecords_.clear();
    const uint64_t upTo = recordsQueued_;
    lock.unlock();
    const auto failures = writeRecords(batch);
    lock.lock();
    // Each change of a job's record state is logged once, not each retry.
    for (const auto& [id, rec] : batch) {
        const auto failed = failures.find(id);
        const auto known = recordErrors_.find(id);
        if (failed == failures.end()) {
            failedRecords_.erase(id);  // older than this one
            if (known != recordErrors_.end()) {
                if (!rec.remove)
                    std::fprintf(stderr, "spoolerd: job record %s written after all\n", shdPath(id).c_str());
                recordErrors_.erase(known);
                if (changed) changed->push_back(id);
            }
            continue;
        }
        if (known == recordErrors_.end() || known->second != failed->second) {
            std::fprintf(stderr, "spoolerd: job record %s not written: %s (tried again every %d s)\n",
                         shdPath(id).c_str(), std::strerror(failed->second), int(kRecordRetry.count()));
            if (changed && known == recordErrors_.end()) changed->push_back(id);
        }
        recordErrors_[id] = failed->second;
        failedRecords_[id] = rec;
    }
    writingRecords_ = false;
    recordsWritten_ = std::max(recordsWritten_, upTo);
    recordsCv_.notify_all();
}

void Spooler::requeueFailedRecords() {
    // A newer record of the same job replaces the failed one.
    for (auto& [id, rec] : failedRecords_) pendingRecords_.emplace(id, std::move(rec));
    failedRecords_.clear();
}

void Spooler::showRecordState(const std::vector<uint32_t>& ids) {
    std::lock_guard jobsLock(mu_);
    for (const uint32_t id : ids) {
        const auto j = findJob(id);
        if (!j) continue;
        bool failed = false;
        {
            std::lock_guard lock(recordsMu_);
            failed = recordErrors_.count(id) > 0;
        }
        if (j->recordFailed == failed) continue;
        j->recordFailed = failed;
        updateStatus(*j);
    }
}

void Spooler::recordWriterLoop() {
    std::unique_lock lock(recordsMu_);
    bool lastTry = false;
    for (;;) {
        const auto ready = [&] { return recordWriterStopping_ || !pendingRecords_.empty(); };
        if (failedRecords_.empty())
            recordsCv_.wait(lock, ready);
        else
            recordsCv_.wait_for(lock, kRecordRetry, ready);
        if (recordWriterStopping_ && pendingRecords_.empty()) {
            // Records that failed get one more try before the spooler ends.
            if (lastTry || failedRecords_.empty()) break;
            lastTry = true;
        }
        requeueFailedRecords();
        std::vector<uint32_t> changed;
        writeQueuedRecords(lock, &changed);
        lock.unlock();
        if (!changed.empty()) showRecordState(changed);
        {
            // A job whose first record is on disk now may go to its port.
            std::lock_guard jobsLock(mu_);
            wake();
        }
        lock.lock();
    }
    for (const auto& [id, err] : recordErrors_)
        std::fprintf(stderr, "spoolerd: job record %s is not on disk: %s\n", shdPath(id).c_str(), std::strerror(err));
    recordWriterGone_ = true;
    recordsCv_.notify_all();
}

void Spooler::stopRecordWriter() {
    {
        std::lock_guard lock(recordsMu_);
        recordWriterStopping_ = true;
        recordsCv_.notify_all();
    }
    if (recordWriter_.joinable()) recordWriter_.join();
}

std::map<uint32_t, int> Spooler::writeRecords(const std::map<uint32_t, PendingRecord>& batch) {
    // Each record goes to a temporary file first; all of them are made
    // durable together (one flush of the disk for the batch), with their
    // jobs' data: a record that says a job is whole is on disk only after
    // its data. One flush of the folder then makes the renames durable.
    std::vector<files::WholeFile> records;
    std::vector<uint32_t> ids;
    std::vector<fs::path> data;
    std::map<uint32_t, int> failures;
    // A removal is durable only with the folder's flush too.
    bool changed = false;
    for (const auto& [id, rec] : batch) {
        const fs::path path = shdPath(id);
        if (rec.remove) {
            // The data first: a record left without it by a crash is dropped
            // at the next start.
            files::removeFile(splPath(id), false);
            if (files::removeFile(path, false) == 0) changed = true;
            continue;
        }
        files::WholeFile record;
        record.target = path;
        record.bytes = std::string_view(reinterpret_cast<const char*>(rec.bytes.data()), rec.bytes.size());
        records.push_back(std::move(record));
        ids.push_back(id);
        data.push_back(splPath(id));
    }
    files::writeWhole(records, data, false);
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].error == 0)
            changed = true;
        else
            failures[ids[i]] = records[i].error;
    }
    if (!changed) return failures;
    // Without the folder's flush no rename of this batch is durable.
    if (const int err = files::syncFolder(paths::spoolDir()))
        for (size_t i = 0; i < records.size(); ++i)
            if (!failures.count(ids[i])) failures[ids[i]] = err;
    return failures;
}

void Spooler::removeJobFiles(uint32_t id) {
    std::lock_guard lock(recordsMu_);
    pendingRecords_[id] = PendingRecord{{}, true};
    recordsCv_.notify_all();
}

void Spooler::removeJobLocked(const std::shared_ptr<Job>& j) {
    if (jobs_.erase(j->id) == 0) return;
    if (const auto count = jobCounts_.find(upperKey(j->printer)); count != jobCounts_.end() && --count->second == 0)
        jobCounts_.erase(count);
    j->closeSpoolFile();
    removeJobFiles(j->id);
    (void)recordOutcome(j->id, j->printed ? JOB_OUTCOME_PRINTED : JOB_OUTCOME_DELETED, false);
    j->status |= JOB_STATUS_DELETED;
    emitJob(*j, PRINTER_CHANGE_DELETE_JOB, {JOB_NOTIFY_FIELD_STATUS});
    emitPrinter(j->printer, 0, {PRINTER_NOTIFY_FIELD_CJOBS}, true);
    if (pendingDelete_.count(upperKey(j->printer)) && jobCountLocked(j->printer) == 0) {
        pendingDelete_.erase(upperKey(j->printer));
        const std::u16string name = j->printer;
        if (const uint32_t rc = deletePrinterNow(name, true); rc != ERROR_SUCCESS)
            std::fprintf(stderr, "spoolerd: printer \"%s\" to be deleted stays: error %u\n",
                         text::toUtf8(name, text::substitute).c_str(), rc);
    }
    wake();
}

bool Spooler::recordOutcome(uint32_t id, uint32_t outcome, bool durable) {
    const auto known = history_.find(id);
    if (known == history_.end()) {
        historyOrder_.push_back(id);
        if (historyOrder_.size() > kOutcomesKept) {
            history_.erase(historyOrder_.front());
            historyOrder_.pop_front();
        }
    } else if (known->second == outcome) {
        return !durable || outcomes_.isOpen();
    }
    history_[id] = outcome;
    if (!outcomes_.isOpen()) return false;
    uint8_t record[8];
    std::memcpy(record, &id, 4);
    std::memcpy(record + 4, &outcome, 4);
    if (outcomes_.write(record, sizeof record) != 0) return false;
    return !durable || outcomes_.sync() == 0;
}

void Spooler::loadOutcomes() {
    const fs::path file = paths::spoolDir() / "OUTCOMES";
    std::vector<std::pair<uint32_t, uint32_t>> latest;
    {
        std::ifstream in(file, std::ios::binary);
        uint8_t record[8];
        while (in.read(reinterpret_cast<char*>(record), sizeof record)) {
            uint32_t id, outcome;
            std::memcpy(&id, record, 4);
            std::memcpy(&outcome, record + 4, 4);
            if (outcome != JOB_OUTCOME_PRINTED && outcome != JOB_OUTCOME_DELETED && outcome != JOB_OUTCOME_DROPPED)
                continue;
            if (!history_.count(id)) historyOrder_.push_back(id);
            history_[id] = outcome;
        }
    }
    while (historyOrder_.size() > kOutcomesKept) {
        history_.erase(historyOrder_.front());
        historyOrder_.pop_front();
    }
    // Rewritten with what is kept, then appended to.
    std::string bytes;
    for (const uint32_t id : historyOrder_) {
        const uint32_t outcome = history_[id];
        bytes.append(reinterpret_cast<const char*>(&id), 4);
        bytes.append(reinterpret_cast<const char*>(&outcome), 4);
    }
    std::string why;
    if (files::writeWhole(file, bytes, &why) != 0 || outcomes_.open(file, O_APPEND, 0600, &why) != 0) {
        std::fprintf(stderr, "spoolerd: %s cannot be written (%s): cancels hold only while the spooler runs\n",
                     file.c_str(), why.c_str());
        return;
    }
}

uint32_t Spooler::allocateJobId() {
    for (;;) {
        uint32_t id = nextJobId_++;
        if (nextJobId_ > 0x7FFFFFFF) nextJobId_ = 1;
        bool queued;
        {
            std::lock_guard lock(recordsMu_);
            queued = pendingRecords_.count(id) > 0;
        }
        if (!jobs_.count(id) && !queued && !fs::exists(shdPath(id)) && !fs::exists(splPath(id))) {
            // Where to go on after a restart: past a block of ids, so that
            // the file is written once a block rather than once a job.
            if (idsReserved_ == 0) {
                const uint32_t after = id < 0x7FFFFFFF - kJobIdBlock ? id + kJobIdBlock : kJobIdBlock;
                const fs::path p = paths::spoolDir() / "NEXTJOB";
                const std::string v = std::to_string(after);
                // On disk before an id of the block is given: an id given
                // again after a power cut could meet its old job's outcome.
                (void)files::writeWhole(p, v);
                idsReserved_ = kJobIdBlock;
            }
            --idsReserved_;
            return id;
        }
    }
}

void Spooler::loadJobs() {
    std::error_code ec;
    // Versions a stop cut short before their rename: the files stand as before.
    for (const char* name : {"OUTCOMES.tmp", "NEXTJOB.tmp"}) files::removeFile(paths::spoolDir() / name, false);
    loadOutcomes();
    {
        std::ifstream in((paths::spoolDir() / "NEXTJOB").string());
        uint64_t v = 0;
        if (in >> v && v > 0 && v <= 0x7FFFFFFF) nextJobId_ = uint32_t(v);
    }
    for (const auto& entry : fs::directory_iterator(paths::spoolDir(), ec)) {
        const std::string name = entry.path().filename().string();
        // A record version the writer had not renamed into place yet.
        if (name.ends_with(".SHD.tmp")) {
            files::removeFile(entry.path(), false);
            continue;
        }
        if (name.size() < 5 || name.substr(name.size() - 4) != ".SHD") continue;
        // The file's own number names the files to drop; a record that claims
        // another job's id must never remove that job's files.
        uint32_t fileId = 0;
        const std::string stem = name.substr(0, name.size() - 4);
        if (stem.empty() || stem.size() > 10 || stem.find_first_not_of("0123456789") != std::string::npos ||
            std::stoull(stem) > 0x7FFFFFFF) {
            std::fprintf(stderr, "spoolerd: ignoring %s (not a job record name)\n", name.c_str());
            continue;
        }
        fileId = uint32_t(std::stoul(stem));
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto job = std::make_shared<Job>();
        bool complete = false;
        try {
            Reader r(bytes);
            if (r.u32() != kShdMagic || r.u32() != kShdVersion) throw wire::Error("not a job record");
            wire::get(r, job->info);
            job->ownerGid = r.u32();
            job->size = r.u64();
            complete = r.boolean();
            job->paused = r.boolean();
            job->order = int64_t(r.u64());
            job->printed = r.boolean();
        } catch (const wire::Error&) {
            std::fprintf(stderr, "spoolerd: dropping unreadable job record %s\n", name.c_str());
            files::removeFile(entry.path(), false);
            continue;
        }
        job->id = job->info.JobId;
        job->printer = job->info.pPrinterName.str();
        const auto stored = findPrinter(job->printer);
        struct stat st{};
        const bool dataOk = ::stat(splPath(job->id).c_str(), &st) == 0 && uint64_t(st.st_size) >= job->size;
        if (job->id != fileId || jobs_.count(job->id)) {
            std::fprintf(stderr, "spoolerd: dropping job record %s (it names job %u)\n", name.c_str(), job->id);
            files::removeFile(entry.path(), false);
            continue;
        }
        const auto ended = history_.find(job->id);
        const bool cancelled = ended != history_.end() && ended->second == JOB_OUTCOME_DELETED;
        if (!complete || !stored || !dataOk || job->id == 0 || cancelled) {
            std::fprintf(stderr, "spoolerd: dropping job %u (%s)\n", job->id,
                         cancelled   ? "cancelled before the spooler stopped"
                         : !complete ? "never finished spooling"
                         : !stored   ? "printer gone"
                                     : "spool data missing");
            removeJobFiles(fileId);
            // Its end is known: a copy a port monitor made of it is not printed.
            if (!cancelled && !complete && job->id != 0) (void)recordOutcome(job->id, JOB_OUTCOME_DROPPED, true);
            continue;
        }
        job->printer = *stored;
        job->spooling = false;
        job->status = 0;
        updateStatus(*job);
        nextOrder_ = std::max(nextOrder_, job->order + 1);
        if (job->id >= nextJobId_ && job->id < 0x7FFFFFFF) nextJobId_ = job->id + 1;
        addJobLocked(job);
    }
    // Spooled data without a record (a job that had only begun) goes.
    for (const auto& entry : fs::directory_iterator(paths::spoolDir(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 5 || name.substr(name.size() - 4) != ".SPL") continue;
        const std::string stem = name.substr(0, name.size() - 4);
        if (stem.empty() || stem.size() > 10 || stem.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!jobs_.count(uint32_t(std::stoull(stem)))) files::removeFile(entry.path(), false);
    }
}

// --- notifications ------------------------------------------------------------------------

PrinterNotifyInfoData Spooler::jobField(const Job& j, uint16_t field) {
    const JobInfo i = jobInfo(j);
    const uint16_t T = JOB_NOTIFY_TYPE;
    switch (field) {
        case JOB_NOTIFY_FIELD_PRINTER_NAME: return textData(T, field, j.id, i.pPrinterName.str());
        case JOB_NOTIFY_FIELD_MACHINE_NAME: return textData(T, field, j.id, i.pMachineName.str());
        case JOB_NOTIFY_FIELD_PORT_NAME: return textData(T, field, j.id, {});
        case JOB_NOTIFY_FIELD_USER_NAME: return textData(T, field, j.id, i.pUserName.str());
        case JOB_NOTIFY_FIELD_NOTIFY_NAME: return textData(T, field, j.id, i.pNotifyName.str());
        case JOB_NOTIFY_FIELD_DATATYPE: return textData(T, field, j.id, i.pDatatype.str());
        case JOB_NOTIFY_FIELD_PRINT_PROCESSOR: return textData(T, field, j.id, i.pPrintProcessor.str());
        case JOB_NOTIFY_FIELD_PARAMETERS: return textData(T, field, j.id, i.pParameters.str());
        case JOB_NOTIFY_FIELD_DRIVER_NAME: return textData(T, field, j.id, i.pDriverName.str());
        case JOB_NOTIFY_FIELD_STATUS: return numberData(T, field, j.id, j.status);
        case JOB_NOTIFY_FIELD_STATUS_STRING: return textData(T, field, j.id, i.pStatus.str());
        case JOB_NOTIFY_FIELD_DOCUMENT: return textData(T, field, j.id, i.pDocument.str());
        case JOB_NOTIFY_FIELD_PRIORITY: return numberData(T, field, j.id, i.Priority);
        case JOB_NOTIFY_FIELD_POSITION: return numberData(T, field, j.id, i.Position);
        case JOB_NOTIFY_FIELD_START_TIME: return numberData(T, field, j.id, i.StartTime);
        case JOB_NOTIFY_FIELD_UNTIL_TIME: return numberData(T, field, j.id, i.UntilTime);
        case JOB_NOTIFY_FIELD_TIME: return numberData(T, field, j.id, i.Time);
        case JOB_NOTIFY_FIELD_TOTAL_PAGES: return numberData(T, field, j.id, i.TotalPages);
        case JOB_NOTIFY_FIELD_PAGES_PRINTED: return numberData(T, field, j.id, i.PagesPrinted);
        case JOB_NOTIFY_FIELD_TOTAL_BYTES: return numberData(T, field, j.id, i.Size);
        case JOB_NOTIFY_FIELD_BYTES_PRINTED:
            return numberData(T, field, j.id, uint32_t(std::min<uint64_t>(j.bytesPrinted, 0xFFFFFFFFu)));
        default: return numberData(T, field, j.id, 0);
    }
}

PrinterNotifyInfoData Spooler::printerField(const PrinterRecord& rec, uint16_t field, uint32_t cJobs, bool pending) {
    const uint16_t T = PRINTER_NOTIFY_TYPE;
    switch (field) {
        case PRINTER_NOTIFY_FIELD_PRINTER_NAME: return textData(T, field, 0, rec.name);
        case PRINTER_NOTIFY_FIELD_SHARE_NAME: return textData(T, field, 0, rec.shareName);
        case PRINTER_NOTIFY_FIELD_PORT_NAME: return textData(T, field, 0, rec.portName);
        case PRINTER_NOTIFY_FIELD_DRIVER_NAME: return textData(T, field, 0, rec.driverName);
        case PRINTER_NOTIFY_FIELD_COMMENT: return textData(T, field, 0, rec.comment);
        case PRINTER_NOTIFY_FIELD_LOCATION: return textData(T, field, 0, rec.location);
        case PRINTER_NOTIFY_FIELD_ATTRIBUTES: return numberData(T, field, 0, rec.attributes);
        case PRINTER_NOTIFY_FIELD_PRIORITY: return numberData(T, field, 0, rec.priority);
        case PRINTER_NOTIFY_FIELD_STATUS:
            return numberData(T, field, 0, rec.status | (pending ? PRINTER_STATUS_PENDING_DELETION : 0));
        case PRINTER_NOTIFY_FIELD_CJOBS: return numberData(T, field, 0, cJobs);
        default: return numberData(T, field, 0, 0);
    }
}

void Spooler::emitJob(const Job& j, uint32_t change, std::initializer_list<uint16_t> fields) {
    std::lock_guard lock(notifyMu_);
    for (auto it = subs_.begin(); it != subs_.end();) {
        auto s = it->lock();
        if (!s) {
            it = subs_.erase(it);
            continue;
        }
        ++it;
        if (!s->printer.empty() && !text::equalsIgnoreCase(s->printer, j.printer)) continue;
        bool signal = false;
        if (s->filter & change) {
            s->change |= s->filter & change;
            signal = true;
        }
        for (uint16_t f : fields) {
            if (wants(*s, JOB_NOTIFY_TYPE, f)) {
                pushData(*s, jobField(j, f));
                signal = true;
            }
        }
        if (signal) {
            s->signal();
        }
    }
}

void Spooler::emitPrinter(const std::u16string& printer, uint32_t change, std::initializer_list<uint16_t> fields,
                          bool jobsLocked) {
    // Its CUPS queue follows what it shows: the name and the location.
    if ((change & (PRINTER_CHANGE_ADD_PRINTER | PRINTER_CHANGE_DELETE_PRINTER)) ||
        ((change & PRINTER_CHANGE_SET_PRINTER) &&
         std::find(fields.begin(), fields.end(), PRINTER_NOTIFY_FIELD_LOCATION) != fields.end()))
        cupsQueues_.changed(printer);
    std::optional<PrinterRecord> rec;
    uint32_t cJobs = 0;
    bool pending = false;
    {
        std::unique_lock jobsLock(mu_, std::defer_lock);
        if (!jobsLocked) jobsLock.lock();
        cJobs = jobCountLocked(printer);
        pending = pendingDelete_.count(upperKey(printer)) > 0;
    }
    std::lock_guard lock(notifyMu_);
    for (auto it = subs_.begin(); it != subs_.end();) {
        auto s = it->lock();
        if (!s) {
            it = subs_.erase(it);
            continue;
        }
        ++it;
        if (!s->printer.empty() && !text::equalsIgnoreCase(s->printer, printer)) continue;
        bool signal = false;
        if (s->filter & change) {
            s->change |= s->filter & change;
            signal = true;
        }
        for (uint16_t f : fields) {
            if (!wants(*s, PRINTER_NOTIFY_TYPE, f)) continue;
            if (!rec) {
                PrinterRecord r;
                if (loadPrinter(printer, r) != ERROR_SUCCESS) r.name = printer;
                rec = std::move(r);
            }
            pushData(*s, printerField(*rec, f, cJobs, pending));
            signal = true;
        }
        if (signal) {
            s->signal();
        }
    }
}

void Spooler::emitServer(uint32_t change) {
    std::lock_guard lock(notifyMu_);
    for (auto& w : subs_) {
        auto s = w.lock();
        if (!s || !(s->filter & change)) continue;
        s->change |= s->filter & change;
        s->signal();
    }
}

// --- scheduling and printing ------------------------------------------------------------------

void Spooler::wake() {
    ++wakes_;
    cv_.notify_all();
    dataCv_.notify_all();
}

void Spooler::schedulerLoop() {
    std::unique_lock lock(mu_);
    while (!stopRequested_) {
        const uint64_t wakesSeen = wakes_;
        const auto nextWake = schedulePass(lock);
        if (stopRequested_) break;
        const auto woken = [&] { return stopRequested_ || wakes_ != wakesSeen; };
        if (nextWake == std::chrono::steady_clock::time_point::max())
            cv_.wait(lock, woken);
        else
            cv_.wait_until(lock, nextWake, woken);
    }
}

std::chrono::steady_clock::time_point Spooler::schedulePass(std::unique_lock<std::mutex>& lock) {
    // Printers with work (the jobs of one printer mostly follow each other).
    std::set<std::u16string> printers;
    const std::u16string* last = nullptr;
    for (const auto& [id, j] : jobs_)
        if (!j->printing && !j->deleting && !j->printed && !(last && *last == j->printer))
            last = &*printers.insert(j->printer).first;
    // No job waits: nothing to look at until something wakes the scheduler.
    if (printers.empty()) return std::chrono::steady_clock::time_point::max();
    lock.unlock();
    struct Candidate {
        PrinterRecord rec;
        std::vector<std::pair<std::u16string, std::shared_ptr<MonitorHost>>> ports;
    };
    std::vector<Candidate> ready;
    for (const auto& p : printers) {
        Candidate c;
        if (loadPrinter(p, c.rec) != ERROR_SUCCESS) continue;
        if ((c.rec.status & (PRINTER_STATUS_PAUSED | PRINTER_STATUS_OFFLINE)) ||
            (c.rec.attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE))
            continue;
        if (c.rec.startTime != c.rec.untilTime) {
            const std::time_t now = std::time(nullptr);
            std::tm tm{};
            ::gmtime_r(&now, &tm);
            const uint32_t minute = uint32_t(tm.tm_hour * 60 + tm.tm_min);
            const bool inside = c.rec.startTime < c.rec.untilTime
                                    ? (minute >= c.rec.startTime && minute < c.rec.untilTime)
                                    : (minute >= c.rec.startTime || minute < c.rec.untilTime);
            if (!inside) continue;
        }
        for (const auto& port : splitPorts(c.rec.portName)) c.ports.emplace_back(port, monitorForPort(port));
        ready.push_back(std::move(c));
    }
    lock.lock();
    const auto now = std::chrono::steady_clock::now();
    auto nextWake = now + kIdlePass;
    if (stopRequested_) return nextWake;
    uint64_t onDisk = 0;
    {
        std::lock_guard records(recordsMu_);
        onDisk = recordsWritten_;
    }
    for (auto& c : ready) {
        const bool queued = c.rec.attributes & (PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST);
        // The jobs that may go, taken in queue order (priority, then
        // place) from a heap: the ports are usually taken after a few.
        std::vector<std::shared_ptr<Job>> list;
        for (const auto& [id, j] : jobs_)
            if (!j->printing && !j->paused && !j->deleting && !j->printed && j->firstTicket <= onDisk &&
                !(j->spooling && (queued || j->size == 0)) && text::equalsIgnoreCase(j->printer, c.rec.name))
                list.push_back(j);
        const auto after = [](const std::shared_ptr<Job>& a, const std::shared_ptr<Job>& b) {
            if (a->info.Priority != b->info.Priority) return a->info.Priority < b->info.Priority;
            return a->order > b->order;
        };
        std::make_heap(list.begin(), list.end(), after);
        for (auto end = list.end(); end != list.begin(); --end) {
            std::pop_heap(list.begin(), end, after);
            const std::shared_ptr<Job>& j = *(end - 1);
            if (j->error && j->retryAt > now) {
                nextWake = std::min(nextWake, j->retryAt);
                continue;
            }
            std::u16string port;
            std::shared_ptr<MonitorHost> host;
            PortOffer* offer = nullptr;
            bool anyFree = false;
            for (const auto& [name, h] : c.ports) {
                const std::u16string key = upperKey(name);
                if (busyPorts_.count(key)) {
                    // A runner that just ended a job keeps the port open for this one.
                    auto it = portOffers_.find(key);
                    if (h && it != portOffers_.end() && !it->second.next && it->second.host == h) {
                        anyFree = true;
                        offer = &it->second;
                        port = name;
                        host = h;
                        break;
                    }
                    continue;
                }
                anyFree = true;
                if (h) {
                    port = name;
                    host = h;
                    break;
                }
            }
            if (!anyFree) break;
            if (!host) {
                // No monitor serves the port (yet): try again later.
                j->error = true;
                j->retryAt = now + retryDelay_;
                updateStatus(*j);
                nextWake = std::min(nextWake, j->retryAt);
                continue;
            }
            j->printing = true;
            j->error = false;
            j->bytesPrinted = 0;
            j->printStart = now;
            updateStatus(*j);
            if (offer) {
                offer->next = j;
                continue;
            }
            busyPorts_.insert(upperKey(port));
            ++runners_;
            std::thread(&Spooler::runJob, this, j, port, host).detach();
        }
    }
    return nextWake;
}

void Spooler::runJob(std::shared_ptr<Job> job, std::u16string port, std::shared_ptr<MonitorHost> host) {
    const std::u16string key = upperKey(port);
    const auto timeout = callTimeout_;
    std::vector<uint8_t> reply;
    size_t off = 0;
    bool open = false;
    uint64_t hPort = 0;
    // Port handles belong to the host that made them.
    uint64_t generation = 0;
    HostOwner lastOwner;
    while (job) {
        if (open && host->generation() != generation) open = false;
        if (!open) {
            Writer o;
            o.text(port);
            if (host->call(HostOp::OpenPort, o, timeout, reply, &off) == ERROR_SUCCESS) {
                Reader r(reply.data() + off, reply.size() - off);
                hPort = r.u64();
                generation = host->generation();
                open = true;
            }
        }
        Outcome outcome = Outcome::Failed;
        if (open) {
            {
                std::lock_guard lock(mu_);
                lastOwner = {job->info.ownerUid, job->ownerGid, job->info.sessionId, job->info.logonIdLow,
                             job->info.logonIdHigh};
            }
            outcome = printOnPort(job, *host, hPort, generation);
        }
        std::unique_lock lock(mu_);
        endJob(lock, job, outcome);
        job = nullptr;
        // A port that failed a job is closed and opened again for the next.
        if (open && outcome == Outcome::Done && host->generation() == generation && !stopRequested_)
            job = nextJobForPort(lock, key, host);
    }
    if (open && host->generation() == generation) {
        Writer c = portRequest(hPort, lastOwner);
        (void)host->call(HostOp::ClosePort, c, timeout, reply, &off);
    }
    std::unique_lock lock(mu_);
    busyPorts_.erase(key);
    --runners_;
    wake();
}

std::shared_ptr<Job> Spooler::nextJobForPort(std::unique_lock<std::mutex>& lock, const std::u16string& key,
                                             const std::shared_ptr<MonitorHost>& host) {
    PortOffer& offer = portOffers_[key];
    offer.host = host;
    offer.next = nullptr;
    // The runner makes the pass itself rather than wake the scheduler and
    // wait for it: the offer is filled by this pass or by one the scheduler
    // runs meanwhile.
    const auto nextWake = schedulePass(lock);
    std::shared_ptr<Job> next = std::move(portOffers_[key].next);
    portOffers_.erase(key);
    // A job this pass put off (a retry) is the scheduler's to wake for.
    if (nextWake < std::chrono::steady_clock::now() + kIdlePass) wake();
    return next;
}

Spooler::Outcome Spooler::printOnPort(const std::shared_ptr<Job>& job, MonitorHost& host, uint64_t hPort,
                                      uint64_t generation) {
    Outcome outcome = Outcome::Failed;
    HostOwner owner;
    std::u16string printer;
    DocInfo doc;
    {
        std::lock_guard lock(mu_);
        owner = {job->info.ownerUid, job->ownerGid, job->info.sessionId, job->info.logonIdLow,
                 job->info.logonIdHigh};
        printer = job->printer;
        doc.pDocName = job->info.pDocument;
        doc.pDatatype = job->info.pDatatype;
    }
    const auto timeout = callTimeout_;
    std::vector<uint8_t> reply;
    size_t off = 0;
    auto sameHost = [&] { return host.generation() == generation; };
    // A write of `n` bytes from `offset` of the spool file (0: the rest
    // offered again).
    auto writeRequest = [&](uint64_t offset, uint32_t n) {
        Writer w = portRequest(hPort, owner);
        w.u64(offset);
        w.u32(n);
        return w;
    };
    // The host reads the job's data from the spool file itself, as far
    // as the spooler tells it the data is there.
    const int dataFd = ::open(splPath(job->id).c_str(), O_RDONLY | O_CLOEXEC);
    bool started = false;
    // The first bytes there are go right behind StartDoc instead of after its
    // reply: the host takes a channel's calls in order and refuses a write to
    // a port whose document did not start.
    uint64_t first = 0;
    std::optional<MonitorHost::Call> firstWrite;
    if (dataFd >= 0) {
        Writer s = portRequest(hPort, owner);
        s.text(printer);
        s.u32(job->id);
        wire::put(s, doc);
        auto call = host.send(HostOp::StartDoc, s, timeout, dataFd);
        ::close(dataFd);
        {
            std::lock_guard lock(mu_);
            if (!stopRequested_ && !job->deleting && !job->restart && !job->paused)
                first = std::min(job->size, kChunk);
        }
        if (first > 0) firstWrite = host.send(HostOp::Write, writeRequest(0, uint32_t(first)), timeout);
        if (call.wait(reply) == ERROR_SUCCESS && reply.size() >= 20) {
            Reader sr(reply);
            sr.u64();
            started = sr.u32() == ERROR_SUCCESS && sr.u32() == 1;
        }
    }
    if (!started) {
        if (firstWrite) (void)firstWrite->wait(reply);  // refused by the host
        return Outcome::Failed;
    }
    uint64_t offset = 0;
    bool failed = false;
    while (!failed) {
        MonitorHost::Call call;
        if (firstWrite) {
            call = std::move(*firstWrite);
            firstWrite.reset();
            offset = first;
        } else {
            uint64_t n = 0;
            {
                std::unique_lock lock(mu_);
                dataCv_.wait(lock, [&] {
                    return stopRequested_ || job->deleting || job->restart ||
                           (!job->paused && (job->size > offset || !job->spooling));
                });
                if (stopRequested_ || job->deleting || job->restart) {
                    outcome = Outcome::Aborted;
                    break;
                }
                if (offset >= job->size && !job->spooling) {
                    outcome = Outcome::Done;
                    break;
                }
                n = std::min(job->size - offset, kChunk);
            }
            if (!sameHost()) {
                failed = true;
                break;
            }
            call = host.send(HostOp::Write, writeRequest(offset, uint32_t(n)), timeout);
            offset += n;
        }
        bool ok = false;
        uint64_t written = 0;
        for (;;) {
            if (call.wait(reply) != ERROR_SUCCESS || reply.size() < 12) {
                failed = true;
                break;
            }
            Reader wr(reply);
            wr.u64();
            if (wr.u32() != ERROR_SUCCESS) {
                failed = true;
                break;
            }
            ok = wr.u32() == 1;
            wr.u32();
            written = wr.u64();
            std::unique_lock lock(mu_);
            job->bytesPrinted += written;
            emitJob(*job, PRINTER_CHANGE_SET_JOB, {JOB_NOTIFY_FIELD_BYTES_PRINTED});
            if (ok) {
                if (job->error) {
                    job->error = false;
                    updateStatus(*job);
                }
                break;
            }
            // The port refused the data: show the error, offer the rest again later.
            job->error = true;
            updateStatus(*job);
            dataCv_.wait_for(lock, retryDelay_,
                         [&] { return stopRequested_ || job->deleting || job->restart; });
            if (stopRequested_ || job->deleting || job->restart) {
                outcome = Outcome::Aborted;
                break;
            }
            lock.unlock();
            if (!sameHost()) {
                failed = true;
                break;
            }
            call = host.send(HostOp::Write, writeRequest(offset, 0), timeout);
        }
        if (failed || outcome == Outcome::Aborted) break;
    }
    if (sameHost()) {
        Writer e = portRequest(hPort, owner);
        // A port that could not finish the job fails it.
        if (host.call(HostOp::EndDoc, e, timeout, reply, &off) != ERROR_SUCCESS || reply.size() < 16 ||
            Reader(reply.data() + off, reply.size() - off).u32() != 1)
            failed = true;
    } else {
        failed = true;
    }
    if (failed) outcome = Outcome::Failed;
    return outcome;
}

void Spooler::endJob(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Job>& job, Outcome outcome) {
    job->printing = false;
    job->printStart = {};
    if (jobs_.count(job->id)) {
        if (job->deleting) {
            removeJobLocked(job);
        } else if (outcome == Outcome::Done) {
            job->printed = true;
            job->error = false;
            job->info.PagesPrinted = job->info.TotalPages;
            updateStatus(*job);
            emitJob(*job, PRINTER_CHANGE_SET_JOB, {JOB_NOTIFY_FIELD_PAGES_PRINTED});
            PrinterRecord rec;
            lock.unlock();
            const bool keep = loadPrinter(job->printer, rec) == ERROR_SUCCESS &&
                              (rec.attributes & PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS);
            lock.lock();
            // A printed job's files go with the record writer's next batch,
            // off the port's path (an unlink waits for the spool folder and
            // for the disk to drop the blocks).
            if (keep)
                persist(*job);
            else
                removeJobLocked(job);
        } else if (outcome == Outcome::Aborted) {
            if (job->restart) {
                job->restart = false;
                job->error = false;
            }
            job->bytesPrinted = 0;
            updateStatus(*job);
        } else {
            job->error = true;
            job->retryAt = std::chrono::steady_clock::now() + retryDelay_;
            job->bytesPrinted = 0;
            updateStatus(*job);
        }
    }
    wake();
}

}  // namespace platform::spooler::daemon
