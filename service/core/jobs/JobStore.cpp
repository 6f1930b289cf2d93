#include "service/core/jobs/JobStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <system_error>

#include "platform/bytes/ByteCursor.h"
#include "platform/files/Durable.h"
#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobFiles.h"

namespace client {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJobFileSuffix = ".job";

// Each record in the store follows its u32 byte length.
uint32_t readLength(const uint8_t* p) { return platform::bytes::ByteReader(p, 4).u32(); }
void appendLength(std::vector<uint8_t>& out, uint32_t length) { platform::bytes::ByteWriter(out).u32(length); }

void addMessage(JobStoreResult& result, const std::string& text) {
    if (!result.message.empty()) result.message += "; ";
    result.message += text;
}

// Reads the records; `take` gets each job with the record's place (0 for the
// first record). Returns the number of places seen (length-framed records,
// readable or not) in `places`.
JobStoreResult readRecords(const uint8_t* data, size_t length,
                           const std::function<void(uint64_t, std::shared_ptr<CPrintJob>)>& take,
                           uint64_t* places = nullptr) {
    JobStoreResult result;
    size_t pos = 0;
    uint64_t index = 0;
    auto damaged = [&](const std::string& what) {
        result.ok = false;
        addMessage(result, "record " + std::to_string(index + 1) + " at offset " + std::to_string(pos) + ": " + what);
    };
    bool stopped = false;
    while (pos < length && !stopped) {
        if (length - pos < 4) {
            damaged("truncated record length, " + std::to_string(length - pos) + " bytes dropped");
            break;
        }
        const uint32_t recordLength = readLength(data + pos);
        if (recordLength > length - pos - 4) {
            damaged("record length " + std::to_string(recordLength) + " runs past the end of the store, " +
                    std::to_string(length - pos) + " bytes dropped");
            break;
        }
        const uint8_t* record = data + pos + 4;
        auto job = std::make_shared<CPrintJob>();
        try {
            if (job->readRecord(record, recordLength)) {
                take(index, std::move(job));
                ++result.jobs;
            } else {
                damaged("not a record of version 9, the rest of the store is dropped");
                stopped = true;
            }
        } catch (const std::exception& e) {
            damaged(std::string(e.what()) + ", record skipped");
        }
        pos += 4 + size_t(recordLength);
        ++index;
    }
    // Places behind a record of another version still count, so that a
    // key never names two records.
    while (pos + 4 <= length) {
        const uint32_t recordLength = readLength(data + pos);
        if (recordLength > length - pos - 4) break;
        pos += 4 + size_t(recordLength);
        ++index;
    }
    if (places) *places = index;
    return result;
}

// Bounds of what a store file can be: a store of many jobs, and one job.
constexpr uint64_t kMaxStoreBytes = 256ull << 20;
constexpr uint64_t kMaxJobFileBytes = 16ull << 20;

constexpr const char* kStoreLost =
    "The held jobs recorded in it are not known to the service: files of jobs the server accepted "
    "(*.quorvel.x, *.quorvel.h) are taken in again by the start-up scan; other jobs recorded there are lost.";
constexpr const char* kJobFileLost =
    "A job the store held at the last start keeps what it held of it then; a job taken in since is not known "
    "to the service (the start-up scan takes in its file again when the server had accepted it).";

// A store file read whole: false with the cause when it cannot be used.
bool readWholeFile(const fs::path& path, uint64_t maxBytes, std::vector<uint8_t>& bytes, std::string& error,
                   std::string* cause = nullptr) {
    StateFileRead read = readStateFile(path, maxBytes);
    if (read.result == StateFileRead::ok) {
        bytes = std::move(read.bytes);
        return true;
    }
    const std::string why = read.result == StateFileRead::missing ? "it is gone" : read.cause;
    error = path.string() + " cannot be used: " + why;
    if (cause) *cause = why;
    return false;
}

struct KeyedJob {
    uint64_t key;
    std::shared_ptr<CPrintJob> job;
};

struct Loaded {
    std::vector<KeyedJob> jobs;  // in store order
    uint64_t baseKeys = 0;
    uint64_t largestKey = 0;
    JobStoreResult result;
};

// A store file: every record keyed by its place + 1.
Loaded readStoreFile(const fs::path& file) {
    Loaded l;
    std::vector<uint8_t> bytes;
    std::string error;
    if (!readWholeFile(file, kMaxStoreBytes, bytes, error)) {
        l.result.ok = false;
        l.result.message = error;
    }
    const JobStoreResult read = readRecords(
        bytes.data(), bytes.size(),
        [&](uint64_t place, std::shared_ptr<CPrintJob> job) { l.jobs.push_back({place + 1, std::move(job)}); },
        &l.baseKeys);
    l.result.jobs = read.jobs;
    if (!read.ok) {
        l.result.ok = false;
        addMessage(l.result, "job store " + file.string() + " damaged: " + read.message);
    }
    l.largestKey = l.baseKeys;
    return l;
}

// The number of a job file's name ("<key>.job"); 0 when it is not one.
uint64_t keyOfName(const std::string& name) {
    const std::string suffix = kJobFileSuffix;
    if (name.size() <= suffix.size() || name.size() > suffix.size() + 19) return 0;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return 0;
    uint64_t key = 0;
    for (size_t i = 0; i < name.size() - suffix.size(); ++i) {
        const char c = name[i];
        if (c < '0' || c > '9') return 0;
        key = key * 10 + uint64_t(c - '0');
    }
    return key;
}

// A store file that cannot be used is set aside (when `aside`, into the job
// data folder) and reported; true when it was.
bool setAsideUnusable(const fs::path& file, uint64_t maxBytes, const char* lost, const fs::path* aside) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return false;
    const StateFileRead read = readStateFile(file, maxBytes);
    if (read.result != StateFileRead::unusable) return false;
    setStateFileAside(file, read.cause, lost, aside ? *aside : fs::path());
    return true;
}

// The running store's folder: the base store, then the job files over it.
// `strays` gets the temporary files of writes a crash interrupted. With
// `asideInto`, files that cannot be used are set aside into that folder.
Loaded readLiveFolder(const fs::path& live, std::vector<fs::path>* strays, const fs::path* asideInto = nullptr) {
    const fs::path base = live / kJobStoreName;
    std::error_code ec;
    Loaded l;
    if (asideInto) setAsideUnusable(base, kMaxStoreBytes, kStoreLost, asideInto);
    if (fs::exists(base, ec)) l = readStoreFile(base);
    // key -> the job of its file; null: the job is gone.
    std::map<uint64_t, std::shared_ptr<CPrintJob>> changed;
    fs::directory_iterator it(live, ec);
    if (ec) {
        l.result.ok = false;
        addMessage(l.result, "cannot list " + live.string() + ": " + ec.message());
    }
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (name == kJobStoreName) continue;
        const uint64_t key = keyOfName(name);
        if (key == 0) {
            if (strays) strays->push_back(path);
            continue;
        }
        std::vector<uint8_t> bytes;
        std::string error, cause;
        if (!readWholeFile(path, kMaxJobFileBytes, bytes, error, &cause)) {
            l.result.ok = false;
            addMessage(l.result, error);
            if (asideInto) setStateFileAside(path, cause, kJobFileLost, *asideInto);
            continue;
        }
        std::shared_ptr<CPrintJob> job;
        const JobStoreResult read = readRecords(bytes.data(), bytes.size(),
                                                [&](uint64_t, std::shared_ptr<CPrintJob> j) { job = std::move(j); });
        if (!read.ok || read.jobs > 1) {
            // Written whole or not at all, so this is damage from outside:
            // the job keeps what the store had of it before.
            l.result.ok = false;
            const std::string why = read.ok ? std::string("more than one record") : read.message;
            addMessage(l.result, "job file " + path.string() + " damaged, not used: " + why);
            if (asideInto) setStateFileAside(path, "damaged: " + why, kJobFileLost, *asideInto);
            continue;
        }
        changed[key] = job;
        l.largestKey = std::max(l.largestKey, key);
    }
    std::vector<KeyedJob> jobs;
    for (KeyedJob& k : l.jobs) {
        auto found = changed.find(k.key);
        if (found == changed.end()) {
            jobs.push_back(std::move(k));
        } else {
            if (found->second) jobs.push_back({k.key, found->second});
            changed.erase(found);
        }
    }
    for (auto& [key, job] : changed)
        if (job) jobs.push_back({key, job});
    l.jobs = std::move(jobs);
    l.result.jobs = l.jobs.size();
    return l;
}

std::string errnoText(const char* step, const fs::path& path, int code) {
    return std::string(step) + " " + path.string() + ": " + std::strerror(code);
}

}  // namespace

JobStoreResult readJobStore(const uint8_t* data, size_t length, JobList& jobs) {
    return readRecords(data, length, [&](uint64_t, std::shared_ptr<CPrintJob> job) { jobs.push_back(std::move(job)); });
}

JobStoreResult saveJobs(const std::string& jobDataDir, const JobList& jobs) {
    JobStoreResult result;
    const auto folder = nativeJobPath(jobDataDir);
    if (!folder) {
        result.ok = false;
        result.message = "job data folder \"" + jobDataDir + "\" cannot be used";
        return result;
    }
    const fs::path store = *folder / kJobStoreName;
    if (jobs.empty()) {
        if (const int code = platform::files::removeFile(store, false); code != 0 && code != ENOENT) {
            result.ok = false;
            result.message = errnoText("cannot delete", store, code);
        } else if (platform::files::syncFolder(*folder, &result.message) != 0) {
            result.ok = false;
        }
        return result;
    }
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> record;
    for (const auto& job : jobs) {
        if (!job) continue;
        record.clear();
        job->writeRecord(record);
        appendLength(bytes, uint32_t(record.size()));
        bytes.insert(bytes.end(), record.begin(), record.end());
        ++result.jobs;
    }
    std::string error;
    if (platform::files::writeWhole(store, bytesOf(bytes), &error) != 0) {
        result.ok = false;
        result.jobs = 0;
        result.message = "cannot write " + store.string() + ": " + error;
    }
    return result;
}

JobStoreResult loadJobs(const std::string& jobDataDir, JobList& jobs) {
    JobStoreResult result;
    const auto folder = nativeJobPath(jobDataDir);
    if (!folder) return result;
    std::error_code ec;
    Loaded l;
    const fs::path live = *folder / kJobStoreFolderName;
    if (fs::is_directory(live, ec))
        l = readLiveFolder(live, nullptr);
    else if (fs::exists(*folder / kJobStoreName, ec))
        l = readStoreFile(*folder / kJobStoreName);
    else if (fs::exists(*folder / kJobStoreReadingName, ec))
        l = readStoreFile(*folder / kJobStoreReadingName);
    for (KeyedJob& k : l.jobs) jobs.push_back(std::move(k.job));
    return l.result;
}

// ---- the running store ------------------------------------------------------

JobStore::JobStore(std::string jobDataDir) : jobDataDir_(std::move(jobDataDir)) {}

bool JobStore::Outcome::ok() const {
    for (const auto& e : writeErrors)
        if (!e.empty()) return false;
    for (const auto& e : erasureErrors)
        if (!e.empty()) return false;
    return true;
}

JobStoreResult JobStore::open(JobList& jobs) {
    JobStoreResult result;
    const auto folder = nativeJobPath(jobDataDir_);
    if (!folder) {
        result.ok = false;
        result.message = "job data folder \"" + jobDataDir_ + "\" cannot be used; held jobs are not kept";
        return result;
    }
    folder_ = *folder;
    live_ = folder_ / kJobStoreFolderName;
    const fs::path store = folder_ / kJobStoreName;
    const fs::path reading = folder_ / kJobStoreReadingName;
    fs::path fresh = live_;
    fresh += ".new";
    fs::path retired = live_;
    retired += ".old";
    fs::path storeTemp = store;
    storeTemp += ".tmp";
    std::error_code ec;
    // Leftovers of a start or a stop that did not finish; each is either
    // incomplete or already replaced by what the rules below read.
    // What stays is taken for such a leftover again at the next start.
    (void)platform::files::removeTree(fresh);
    (void)platform::files::removeTree(retired);
    (void)platform::files::removeFile(storeTemp, false);
    // What stands where a store is read and cannot be one is set aside; the
    // service starts with the rest.
    setAsideUnusable(store, kMaxStoreBytes, kStoreLost, nullptr);
    setAsideUnusable(reading, kMaxStoreBytes, kStoreLost, nullptr);
    if (fs::exists(fs::symlink_status(live_, ec)) && !fs::is_directory(fs::symlink_status(live_, ec)))
        setStateFileAside(live_, "it is not a folder", kStoreLost);

    if (!fs::is_directory(live_, ec)) {
        if (!fs::exists(store, ec) && fs::exists(reading, ec)) {
            // An earlier program renamed the store while reading it and did
            // not finish: it is still the only store there is.
            std::string why;
            const int code = platform::files::renameFile(reading, store, true, &why);
            addMessage(result, "an earlier start did not finish reading the job store; " + reading.string() +
                                   (code ? " could not be taken back: " + why : " read again"));
        } else if (fs::exists(reading, ec)) {
            // Never read while the store is there; the next start tries again.
            (void)platform::files::removeFile(reading, true);
            addMessage(result, "a stale " + reading.string() + " beside the job store deleted");
        }
        std::string error;
        const int mkdirError = platform::files::makeFolder(fresh);
        bool made = mkdirError == 0;
        if (!made) error = errnoText("cannot create", fresh, mkdirError);
        if (made && fs::exists(store, ec)) {
            // A second name for the store: the running store starts from it
            // without copying it and without touching Quorveljobs.dat.
            const fs::path base = fresh / kJobStoreName;
            if (platform::files::linkFile(store, base, false) != 0) {
                std::vector<uint8_t> bytes;
                made = readWholeFile(store, kMaxStoreBytes, bytes, error);
                // The folder is synced below, once.
                std::vector<platform::files::WholeFile> copy{{base, bytesOf(bytes)}};
                if (made && platform::files::writeWhole(copy, {}, false) != 0) {
                    made = false;
                    error = copy[0].why;
                }
            }
        }
        if (made) made = platform::files::syncFolder(fresh, &error) == 0;
        if (made) made = platform::files::renameFile(fresh, live_, true, &error) == 0;
        if (!made) {
            (void)platform::files::removeTree(fresh);  // a leftover the next start removes
            // The jobs are still held; only their changes are not kept.
            Loaded l = fs::exists(store, ec) ? readStoreFile(store) : Loaded();
            for (KeyedJob& k : l.jobs) jobs.push_back(std::move(k.job));
            result.ok = false;
            result.jobs = l.jobs.size();
            addMessage(result, "the job store cannot be kept in " + folder_.string() + ": " + error);
            if (!l.result.message.empty()) addMessage(result, l.result.message);
            return result;
        }
    } else if (fs::exists(reading, ec)) {
        // Never read while the store is there; the next start tries again.
        (void)platform::files::removeFile(reading, true);
        addMessage(result, "a stale " + reading.string() + " beside the job store deleted");
    }

    std::vector<fs::path> strays;
    Loaded l = readLiveFolder(live_, &strays, &folder_);
    // Never read; the next start tries again.
    for (const fs::path& stray : strays) (void)platform::files::removeTree(stray);
    for (KeyedJob& k : l.jobs) {
        k.job->store.key = k.key;
        jobs.push_back(std::move(k.job));
    }
    result.jobs = l.jobs.size();
    if (!l.result.ok) result.ok = false;
    if (!l.result.message.empty()) addMessage(result, l.result.message);
    baseKeys_ = l.baseKeys;
    nextKey_ = std::max(l.baseKeys, l.largestKey) + 1;
    pending_.clear();
    erasures_.clear();
    moved_.clear();
    open_ = true;
    std::string keysError;
    if (!keys_.open(folder_, &keysError)) addMessage(result, keysError);
    std::string answersError;
    if (!answers_.open(folder_, &answersError)) addMessage(result, answersError);
    return result;
}

void JobStore::add(const std::shared_ptr<CPrintJob>& job) {
    if (!open_ || !job) return;
    if (job->store.key == 0) job->store.key = nextKey_++;
    changed(job);
}

void JobStore::changed(const std::shared_ptr<CPrintJob>& job) {
    if (!open_ || !job || job->store.key == 0 || job->store.queued) return;
    job->store.queued = true;
    pending_.push_back(job);
}

void JobStore::fileMoved(const fs::path& target) {
    if (open_) moved_.push_back(target);
}

void JobStore::removed(CPrintJob& job) {
    if (job.store.key == 0) return;
    if (open_) erasures_.push_back(job.store.key);
    job.store.key = 0;
    job.store.queued = false;
    job.store.error.clear();
}

JobStore::Batch JobStore::takePending() {
    Batch batch;
    for (std::shared_ptr<CPrintJob>& job : pending_) {
        if (job->store.key == 0 || !job->store.queued) continue;  // gone meanwhile
        job->store.queued = false;
        Write w;
        w.job = job;
        w.key = job->store.key;
        job->writeRecord(w.record);
        batch.writes.push_back(std::move(w));
    }
    pending_.clear();
    batch.erasures = std::move(erasures_);
    erasures_.clear();
    batch.moved = std::move(moved_);
    moved_.clear();
    batch.number = ++taken_;
    return batch;
}

bool JobStore::beginWrite(uint64_t batch, bool& ok) {
    std::unique_lock lock(turnMutex_);
    turnChanged_.wait(lock, [&] { return settled_ >= batch || !writing_; });
    if (settled_ >= batch) {
        ok = lastFailed_ < batch;
        return false;
    }
    writing_ = true;
    return true;
}

void JobStore::endWrite(uint64_t batch, bool ok) {
    {
        std::lock_guard lock(turnMutex_);
        writing_ = false;
        if (batch > settled_) settled_ = batch;
        if (!ok) lastFailed_ = std::max(lastFailed_, batch);
    }
    turnChanged_.notify_all();
}

JobStore::Outcome JobStore::write(const Batch& batch) {
    Outcome outcome;
    outcome.writeErrors.resize(batch.writes.size());
    outcome.erasureErrors.resize(batch.erasures.size());
    if (!open_) {
        std::string error;
        if (!batch.moved.empty() && syncMovedJobFiles(batch.moved, &error) != 0)
            for (auto& e : outcome.writeErrors) e = error;
        return outcome;
    }
    auto pathOf = [this](uint64_t key) { return live_ / (std::to_string(key) + kJobFileSuffix); };
    // A job leaves the store only once the key of its capture is on disk:
    // while the keys cannot be written, its erasure waits (and is tried
    // again with the next batch).
    bool keysOnDisk = true;
    std::string keysError;
    if (!batch.erasures.empty() && !keys_.sync(&keysError)) {
        keysOnDisk = false;
        for (auto& e : outcome.erasureErrors) e = "the capture keys are not on disk: " + keysError;
    }
    // Every record and every hiding empty file of the batch made durable
    // together.
    std::vector<std::vector<uint8_t>> framed(batch.writes.size());
    std::vector<platform::files::WholeFile> files;
    std::vector<std::string*> errors;  // of each file
    for (size_t i = 0; i < batch.writes.size(); ++i) {
        const Write& w = batch.writes[i];
        appendLength(framed[i], uint32_t(w.record.size()));
        framed[i].insert(framed[i].end(), w.record.begin(), w.record.end());
        files.push_back({pathOf(w.key), bytesOf(framed[i])});
        errors.push_back(&outcome.writeErrors[i]);
    }
    for (size_t i = 0; i < batch.erasures.size() && keysOnDisk; ++i) {
        const uint64_t key = batch.erasures[i];
        const fs::path path = pathOf(key);
        if (key <= baseKeys_) {
            // A job of the base store is hidden by an empty job file.
            files.push_back({path, {}});
            errors.push_back(&outcome.erasureErrors[i]);
        } else if (const int code = platform::files::removeFile(path, false); code != 0 && code != ENOENT) {
            outcome.erasureErrors[i] = errnoText("cannot delete", path, code);
        }
    }
    // Renamed job files are flushed with the records, before any record is
    // renamed into place: a record naming one reaches the disk after the
    // name does.
    // Each failure is in its file's entry.
    (void)platform::files::writeWhole(files, batch.moved, false);
    for (size_t i = 0; i < files.size(); ++i)
        if (files[i].error) *errors[i] = files[i].why;
    std::string error;
    if (platform::files::syncFolder(live_, &error) != 0) {
        // Nothing of the batch is known to be on disk.
        for (auto& e : outcome.writeErrors)
            if (e.empty()) e = error;
        for (auto& e : outcome.erasureErrors)
            if (e.empty()) e = error;
    }
    return outcome;
}

std::vector<std::shared_ptr<CPrintJob>> JobStore::settle(const Batch& batch, const Outcome& outcome) {
    std::vector<std::shared_ptr<CPrintJob>> newlyFailed;
    for (size_t i = 0; i < batch.writes.size(); ++i) {
        const Write& w = batch.writes[i];
        CPrintJob& job = *w.job;
        if (job.store.key != w.key) continue;  // removed meanwhile
        const std::string& error = i < outcome.writeErrors.size() ? outcome.writeErrors[i] : std::string();
        if (error.empty()) {
            job.store.error.clear();
            continue;
        }
        if (job.store.error != error) newlyFailed.push_back(w.job);
        job.store.error = error;
        if (open_ && !job.store.queued) {
            job.store.queued = true;
            pending_.push_back(w.job);
        }
    }
    for (size_t i = 0; i < batch.erasures.size(); ++i)
        if (open_ && i < outcome.erasureErrors.size() && !outcome.erasureErrors[i].empty())
            erasures_.push_back(batch.erasures[i]);
    return newlyFailed;
}

JobStoreResult JobStore::close(const JobList& jobs) {
    if (!open_) return saveJobs(jobDataDir_, jobs);
    open_ = false;
    pending_.clear();
    erasures_.clear();
    // A record names a moved file only once its move is on disk.
    JobStoreResult result;
    if (std::string error; !moved_.empty() && syncMovedJobFiles(moved_, &error) != 0) {
        result.ok = false;
        result.message = "a moved job file is not on disk: " + error;
    }
    moved_.clear();
    if (result.ok) result = saveJobs(jobDataDir_, jobs);
    if (!result.ok) {
        addMessage(result, "the store stays in " + live_.string() + " for the next start");
        return result;
    }
    fs::path retired = live_;
    retired += ".old";
    std::string error;
    if (platform::files::renameFile(live_, retired, true, &error) != 0) {
        // Both say the same; the folder is read at the next start.
        result.message = error;
        return result;
    }
    (void)platform::files::removeTree(retired);  // a leftover the next start removes
    return result;
}

}  // namespace client
