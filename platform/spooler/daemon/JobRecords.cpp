// Jobs' records: each job's record (.SHD) and its durable writer, the
// outcomes kept of ended jobs, job ids, and loading the jobs at start.
#include "platform/spooler/daemon/JobRecords.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "platform/files/Durable.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/Wire.h"
#include "platform/spooler/daemon/JobPaths.h"
#include "platform/spooler/daemon/Store.h"

namespace platform::spooler::daemon {

using wire::Reader;
using wire::Writer;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kShdMagic = 0x44485351;  // "QSHD"
constexpr uint32_t kShdVersion = 1;

// A job's record (.SHD), as readRecord reads it.
std::vector<uint8_t> recordOf(const Job& j) {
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
    w.boolean(j.held);       // a record written before it has none
    w.boolean(j.sentWhole);  // last: nor this one
    return std::move(w.bytes());
}

// Reads a record into `job`; `complete`: it says the job was spooled whole.
// Throws wire::Error when it is not a job record.
void readRecord(const std::vector<uint8_t>& bytes, Job& job, bool& complete) {
    Reader r(bytes);
    if (r.u32() != kShdMagic || r.u32() != kShdVersion) throw wire::Error("not a job record");
    wire::get(r, job.info);
    job.ownerGid = r.u32();
    job.size = r.u64();
    complete = r.boolean();
    job.paused = r.boolean();
    job.order = int64_t(r.u64());
    job.printed = r.boolean();
    if (r.remaining() > 0) job.held = r.boolean();
    if (r.remaining() > 0) job.sentWhole = r.boolean();
}

}  // namespace

uint64_t JobRecords::persist(Job& j) {
    std::vector<uint8_t> record = recordOf(j);
    // The same record again needs no second write.
    if (record == j.record && j.recordTicket != 0) return j.recordTicket;
    j.record = std::move(record);
    std::lock_guard lock(recordsMu_);
    pendingRecords_[j.id] = PendingRecord{j.record, false, !j.spooling};
    j.recordTicket = ++recordsQueued_;
    if (j.firstTicket == 0) j.firstTicket = j.recordTicket;
    recordsCv_.notify_all();
    return j.recordTicket;
}

uint32_t JobRecords::waitPersisted(uint64_t ticket, uint32_t jobId) {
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

uint32_t JobRecords::recordError(uint32_t jobId) {
    std::lock_guard lock(recordsMu_);
    return recordErrorLocked(jobId);
}

uint64_t JobRecords::writtenUpTo() {
    std::lock_guard lock(recordsMu_);
    return recordsWritten_;
}

uint32_t JobRecords::recordErrorLocked(uint32_t jobId) {
    const auto failed = recordErrors_.find(jobId);
    if (failed == recordErrors_.end()) return ERROR_SUCCESS;
    return diskError(failed->second);
}

uint32_t JobRecords::diskError(int err) { return err == ENOSPC || err == EDQUOT ? ERROR_DISK_FULL : ERROR_WRITE_FAULT; }

void JobRecords::writeQueuedRecords(std::unique_lock<std::mutex>& lock, std::vector<uint32_t>* changed) {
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
            if (rec.remove)
                std::fprintf(stderr,
                             "spoolerd: job %u's outcome is not on disk: %s; its record stays until it is (tried "
                             "again every %d s)\n",
                             id, std::strerror(failed->second), int(kRecordRetry.count()));
            else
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

void JobRecords::requeueFailedRecords() {
    // A newer record of the same job replaces the failed one.
    for (auto& [id, rec] : failedRecords_) pendingRecords_.emplace(id, std::move(rec));
    failedRecords_.clear();
}

void JobRecords::writerLoop() {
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
        written_(changed);
        lock.lock();
    }
    for (const auto& [id, err] : recordErrors_) {
        if (const auto rec = failedRecords_.find(id); rec != failedRecords_.end() && rec->second.remove)
            std::fprintf(stderr, "spoolerd: job %u's outcome is not on disk: %s; its record stays\n", id,
                         std::strerror(err));
        else
            std::fprintf(stderr, "spoolerd: job record %s is not on disk: %s\n", shdPath(id).c_str(),
                         std::strerror(err));
    }
    recordWriterGone_ = true;
    recordsCv_.notify_all();
}

void JobRecords::startWriter(Written written) {
    written_ = std::move(written);
    recordWriter_ = std::thread(&JobRecords::writerLoop, this);
}

void JobRecords::stopWriter() {
    {
        std::lock_guard lock(recordsMu_);
        recordWriterStopping_ = true;
        recordsCv_.notify_all();
    }
    if (recordWriter_.joinable()) recordWriter_.join();
}

std::map<uint32_t, int> JobRecords::writeRecords(const std::map<uint32_t, PendingRecord>& batch) {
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
    // An ended job's outcome reaches the disk before its record leaves it:
    // a spooler that lost both after a power cut could not tell a printed
    // job from a cancelled one.
    std::vector<uint32_t> removals;
    for (const auto& [id, rec] : batch)
        if (rec.remove) removals.push_back(id);
    std::map<uint32_t, int> unsure;
    if (!removals.empty()) unsure = outcomesOnDisk(removals);
    if (!unsure.empty()) {
        // Their data goes all the same (the jobs never print again, and the
        // room it leaves may take the outcomes); a record kept without its
        // data is dropped at a start as a job that never prints.
        for (const auto& [id, err] : unsure)
            if (files::removeFile(splPath(id), false) == 0) changed = true;
        unsure = outcomesOnDisk(removals);
    }
    for (const auto& [id, rec] : batch) {
        const fs::path path = shdPath(id);
        if (rec.remove) {
            // Tried again with the next batch, its outcome first.
            if (const auto u = unsure.find(id); u != unsure.end()) {
                failures[id] = u->second;
                continue;
            }
            // The data first: a record left without it by a crash is dropped
            // at the next start.
            // Data left without its record is removed at the next start.
            (void)files::removeFile(splPath(id), false);
            if (files::removeFile(path, false) == 0) changed = true;
            continue;
        }
        files::WholeFile record;
        record.target = path;
        record.bytes = std::string_view(reinterpret_cast<const char*>(rec.bytes.data()), rec.bytes.size());
        records.push_back(std::move(record));
        ids.push_back(id);
        // A job still spooling is dropped at a start: its data is not
        // flushed while it is being written.
        if (rec.whole) data.push_back(splPath(id));
    }
    // Each failure is in its record's entry.
    (void)files::writeWhole(records, data, false);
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

void JobRecords::removeJobFiles(uint32_t id) {
    std::lock_guard lock(recordsMu_);
    pendingRecords_[id] = PendingRecord{{}, true};
    recordsCv_.notify_all();
}

int JobRecords::recordOutcome(uint32_t id, uint32_t outcome, bool durable) {
    const auto known = history_.find(id);
    if (known == history_.end()) {
        historyOrder_.push_back(id);
        if (historyOrder_.size() > kOutcomesKept) {
            history_.erase(historyOrder_.front());
            outcomesUnsure_.erase(historyOrder_.front());
            historyOrder_.pop_front();
        }
    } else if (known->second == outcome && (!durable || !outcomesUnsure_.count(id))) {
        return 0;
    }
    history_[id] = outcome;
    // Written again rather than only flushed: after a failed flush the
    // earlier copy may never reach the disk. A repeat is harmless to the load.
    outcomesUnsure_.insert(id);
    std::lock_guard lock(outcomesMu_);
    if (const int err = openOutcomes()) return err;
    if (const int err = appendOutcome(id, outcome)) return err;
    if (!durable) return 0;
    if (const int err = outcomes_.sync()) return err;
    outcomesUnsure_.erase(id);
    return 0;
}

std::optional<uint32_t> JobRecords::outcome(uint32_t id) const {
    const auto ended = history_.find(id);
    if (ended == history_.end()) return std::nullopt;
    return ended->second;
}

int JobRecords::openOutcomes() {
    if (outcomes_.isOpen()) return 0;
    const fs::path file = paths::spoolDir() / "OUTCOMES";
    std::string why;
    if (const int err = outcomes_.open(file, O_APPEND, 0600, &why)) return err;
    // A file made now is durable with its folder.
    if (const int err = files::syncFolder(paths::spoolDir())) {
        (void)outcomes_.close();
        return err;
    }
    std::fprintf(stderr, "spoolerd: %s is written again: cancels are kept across a restart\n", file.c_str());
    return 0;
}

int JobRecords::appendOutcome(uint32_t id, uint32_t outcome) {
    uint8_t record[8];
    std::memcpy(record, &id, 4);
    std::memcpy(record + 4, &outcome, 4);
    if (const int err = outcomes_.write(record, sizeof record)) {
        // A part of a record would shift every later one: back to whole records.
        struct stat st {};
        if (::fstat(outcomes_.fd(), &st) == 0 && st.st_size % sizeof record != 0)
            (void)!::ftruncate(outcomes_.fd(), st.st_size - st.st_size % off_t(sizeof record));
        outcomesMissing_[id] = outcome;
        return err;
    }
    outcomesMissing_.erase(id);
    return 0;
}

std::map<uint32_t, int> JobRecords::outcomesOnDisk(const std::vector<uint32_t>& ids) {
    std::map<uint32_t, int> notOnDisk;
    int fd = -1;
    {
        std::lock_guard lock(outcomesMu_);
        // Without the file (said) there is nothing to wait for.
        if (openOutcomes() != 0) return notOnDisk;
        fd = outcomes_.fd();
        std::map<uint32_t, int> failed;
        const auto missing = outcomesMissing_;
        for (const auto& [id, outcome] : missing)
            if (const int err = appendOutcome(id, outcome)) failed[id] = err;
        for (const uint32_t id : ids)
            if (const auto f = failed.find(id); f != failed.end()) notOnDisk[id] = f->second;
    }
    // Flushed without the lock: jobs end and are cancelled meanwhile. The
    // file is open for the spooler's life.
    if (const int err = files::syncFd(fd, false, "OUTCOMES"))
        for (const uint32_t id : ids) notOnDisk[id] = err;
    return notOnDisk;
}

void JobRecords::loadOutcomes() {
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
    std::lock_guard lock(outcomesMu_);
    if (files::writeWhole(file, bytes, &why) != 0 || outcomes_.open(file, O_APPEND, 0600, &why) != 0) {
        std::fprintf(stderr,
                     "spoolerd: %s cannot be written (%s): a cancel is refused until it can be (each cancel tries "
                     "it again)\n",
                     file.c_str(), why.c_str());
        return;
    }
}

uint32_t JobRecords::allocateJobId(const std::map<uint32_t, std::shared_ptr<Job>>& jobs) {
    for (;;) {
        uint32_t id = nextJobId_++;
        if (nextJobId_ > 0x7FFFFFFF) nextJobId_ = 1;
        bool queued;
        {
            std::lock_guard lock(recordsMu_);
            queued = pendingRecords_.count(id) > 0;
        }
        if (!jobs.count(id) && !queued && !fs::exists(shdPath(id)) && !fs::exists(splPath(id))) {
            // Where to go on after a restart: past a block of ids, so that
            // the file is written once a block rather than once a job.
            if (idsReserved_ == 0) {
                const uint32_t after = id < 0x7FFFFFFF - kJobIdBlock ? id + kJobIdBlock : kJobIdBlock;
                const fs::path p = paths::spoolDir() / "NEXTJOB";
                const std::string v = std::to_string(after);
                // On disk before an id of the block is given: an id given
                // again after a power cut could meet its old job's outcome.
                // Where it cannot be, the next id tries again.
                std::string why;
                if (files::writeWhole(p, v, &why) == 0)
                    idsReserved_ = kJobIdBlock;
                else
                    std::fprintf(stderr, "spoolerd: %s\n", why.c_str());
            }
            if (idsReserved_ > 0) --idsReserved_;
            return id;
        }
    }
}

std::vector<std::shared_ptr<Job>> JobRecords::loadJobs() {
    std::vector<std::shared_ptr<Job>> jobs;
    std::set<uint32_t> loaded;
    std::error_code ec;
    // Versions a stop cut short before their rename: the files stand as before.
    // Mostly none is there; one that stays is written over by the next version.
    for (const char* name : {"OUTCOMES.tmp", "NEXTJOB.tmp"}) (void)files::removeFile(paths::spoolDir() / name, false);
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
            // Never read; the next start tries again.
            (void)files::removeFile(entry.path(), false);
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
            readRecord(bytes, *job, complete);
        } catch (const wire::Error&) {
            std::fprintf(stderr, "spoolerd: dropping unreadable job record %s\n", name.c_str());
            // Dropped whether it goes or not; the next start tries again.
            (void)files::removeFile(entry.path(), false);
            continue;
        }
        job->id = job->info.JobId;
        job->printer = job->info.pPrinterName.str();
        const auto stored = findPrinter(job->printer);
        struct stat st {};
        const bool dataOk = ::stat(splPath(job->id).c_str(), &st) == 0 && uint64_t(st.st_size) >= job->size;
        if (job->id != fileId || loaded.count(job->id)) {
            std::fprintf(stderr, "spoolerd: dropping job record %s (it names job %u)\n", name.c_str(), job->id);
            // Dropped whether it goes or not; the next start tries again.
            (void)files::removeFile(entry.path(), false);
            continue;
        }
        // A job whose end is on record left the queue before the spooler
        // stopped, its files not yet gone: it is not printed (again).
        const auto ended = history_.find(job->id);
        const bool cancelled = ended != history_.end() && ended->second == JOB_OUTCOME_DELETED;
        const bool printed = ended != history_.end() && ended->second == JOB_OUTCOME_PRINTED;
        if (!complete || !stored || !dataOk || job->id == 0 || cancelled || printed) {
            std::fprintf(stderr, "spoolerd: dropping job %u (%s)\n", job->id,
                         cancelled   ? "cancelled before the spooler stopped"
                         : printed   ? "printed before the spooler stopped"
                         : !complete ? "never finished spooling"
                         : !stored   ? "printer gone"
                                     : "spool data missing");
            removeJobFiles(fileId);
            // Its end is known: a copy a port monitor made of it is not
            // printed, and whoever asks hears that it was dropped.
            if (!cancelled && !printed && job->id != 0) (void)recordOutcome(job->id, JOB_OUTCOME_DROPPED, true);
            continue;
        }
        job->printer = *stored;
        // Its last byte may have reached the printer before the spooler
        // stopped: printed, unconfirmed, and never printed again unasked.
        bool keepPrinted = false;
        if (job->sentWhole && !job->printed) {
            PrinterRecord rec;
            keepPrinted =
                loadPrinter(job->printer, rec) == ERROR_SUCCESS && (rec.attributes & PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS);
            std::fprintf(stderr,
                         "spoolerd: job %u is printed, unconfirmed (its last byte may have reached its port before "
                         "the spooler stopped); it is not printed again\n",
                         job->id);
            if (!keepPrinted) {
                (void)recordOutcome(job->id, JOB_OUTCOME_PRINTED, true);
                removeJobFiles(fileId);
                continue;
            }
            job->printed = true;
        }
        job->spooling = false;
        job->status = 0;
        if (job->id >= nextJobId_ && job->id < 0x7FFFFFFF) nextJobId_ = job->id + 1;
        if (keepPrinted) persist(*job);
        loaded.insert(job->id);
        jobs.push_back(std::move(job));
    }
    // Spooled data without a record (a job that had only begun) goes.
    for (const auto& entry : fs::directory_iterator(paths::spoolDir(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 5 || name.substr(name.size() - 4) != ".SPL") continue;
        const std::string stem = name.substr(0, name.size() - 4);
        if (stem.empty() || stem.size() > 10 || stem.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!loaded.count(uint32_t(std::stoull(stem))))
            (void)files::removeFile(entry.path(), false);  // never read; the next start tries again
    }
    return jobs;
}

}  // namespace platform::spooler::daemon
