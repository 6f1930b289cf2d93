/*
 * Derives a fixed 128-bit key for a captured job and keeps two append-only records under it: the
 * captures taken in, and the answers to pre-spool checks. Both classes load their file in open(),
 * work from memory under their own mutex, append new records, and rewrite the file once it holds
 * over twice what memory keeps. For keys the path is claim(), then taken() or release(), then
 * sync(), which writes and flushes. For answers it is begin(), asking(), then give() or abandon(),
 * while takeIn() and takenIn() bracket an intake so that serverDeletes() cannot cross it. Since
 * keys are stored and compared across runs, a change to the hashing would orphan the records on
 * disk.
 */
#include "service/core/jobs/CaptureKeys.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/bytes/ByteCursor.h"
#include "service/core/jobs/JobFiles.h"
#include "foundation/src/pipe/PrintJobInfo.h"

namespace client {

namespace fs = std::filesystem;

namespace {

// A key on disk is its high half, then its low half, with no header or separator. Records are
// found only by multiples of this size, so one stray byte would shift every key after it.
constexpr size_t kKeySize = 16;

// FNV-1a, 64 bits, from two different starts: 128 bits of key.
struct Fnv {
    // The caller supplies the start value; captureFileId() continues from a finished key instead
    // of a constant.
    uint64_t h;
    void add(uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    // Split by shifts, low byte first, so the hash doesn't depend on the machine's byte order:
    // 0x1234 goes in as 0x34, then 0x12.
    void add16(uint16_t v) {
        add(uint8_t(v));
        add(uint8_t(v >> 8));
    }
    void add32(uint32_t v) {
        add16(uint16_t(v));
        add16(uint16_t(v >> 16));
    }
};

// Most significant byte first, so the bytes read in the same order as captureKeyText(): a high
// half of 0x0102030405060708 gives out[0] = 1 and out[7] = 8. fromBytes() must stay its exact
// inverse.
void toBytes(const CaptureKey& key, uint8_t* out) {
    for (int i = 0; i < 8; ++i) {
        out[i] = uint8_t(key.high >> (56 - 8 * i));
        out[8 + i] = uint8_t(key.low >> (56 - 8 * i));
    }
}

CaptureKey fromBytes(const uint8_t* in) {
    CaptureKey key;
    for (int i = 0; i < 8; ++i) {
        key.high = (key.high << 8) | in[i];
        key.low = (key.low << 8) | in[8 + i];
    }
    return key;
}

// Opens `file` for appends (made 0600 when missing, its folder flushed then).
bool openForAppend(const fs::path& file, const fs::path& folder, platform::files::DurableFile& log,
                   std::string* error) {
    // An error from exists() counts as "missing", which costs at most one needless folder flush.
    std::error_code ec;
    const bool existed = fs::exists(file, ec);
    platform::files::DurableFile opened;
    if (opened.open(file, O_APPEND, 0600, error) != 0) return false;
    if (!existed && platform::files::syncFolder(folder, error) != 0) return false;
    // Assigned only after every step has worked, so a failure leaves the caller's `log` as it was.
    log = std::move(opened);
    return true;
}

// Appended whole; a part written is taken back.
bool appendWhole(platform::files::DurableFile& log, const std::vector<uint8_t>& bytes, std::string* error) {
    // The end is noted before the write so that a partial record can be cut off. Left in place, it
    // would put later records out of step: 5 stray bytes would make the next 16-byte key start at
    // the wrong offset.
    const off_t before = ::lseek(log.fd(), 0, SEEK_END);
    if (log.write(bytes.data(), bytes.size(), error) == 0) return true;
    if (before >= 0) (void)!::ftruncate(log.fd(), before);
    return false;
}

}  // namespace

CaptureKey captureKeyOf(const PrintJobInfo& info) {
    return captureKeyOf(info.job.pPrinterName.str(), info.job.JobId, info.job.Submitted);
}

CaptureKey captureKeyOf(const std::u16string& printer, uint32_t jobId, const platform::spooler::SystemTime& t) {
    // Without a job id there is nothing to tell jobs apart, so the key stays empty; claim() grants
    // an empty key every time and taken() records nothing for it.
    if (jobId == 0) return {};
    // Both halves see the same fields, but the second gets them altered (xor 0x5a5a, or inverted
    // for the job id), so the halves differ by more than their start values.
    Fnv a{0xcbf29ce484222325ull}, b{0x84222325cbf29ce4ull};
    auto add16 = [&](uint16_t v) {
        a.add16(v);
        b.add16(uint16_t(v ^ 0x5a5a));
    };
    // Printer names are compared without case, as the spooler does.
    for (char16_t c : printer) add16(uint16_t(c >= u'a' && c <= u'z' ? c - 32 : c));
    // Ends the name, whose length varies, so that its last characters and the job id after it
    // can't run together into the same input as another pair. The fields that follow have fixed
    // sizes and need no separator.
    add16(0);
    a.add32(jobId);
    b.add32(~jobId);
    for (uint16_t v : {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds}) add16(v);
    CaptureKey key{a.h, b.h};
    // Should a real job hash to all zeros, it is moved off the value that means "no key".
    if (key.empty()) key.low = 1;
    return key;
}

std::string captureKeyText(const CaptureKey& key) {
    // 32 digits and the terminator need 33 bytes. Zero padding keeps the halves at 16 digits each,
    // so the text is unambiguous.
    char text[40];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(key.high),
                  static_cast<unsigned long long>(key.low));
    return text;
}

std::u16string captureFileId(const CaptureKey& key, const std::u16string& spoolFile) {
    Fnv a{key.high}, b{key.low};
    // Only the file name counts, not its folder: "spool\00012.SPL" and "00012.SPL" give the same
    // id. With no separator the whole string is used. Letter case is kept here, unlike in the
    // printer name.
    const size_t cut = spoolFile.find_last_of(u"\\/");
    for (char16_t c : spoolFile.substr(cut == std::u16string::npos ? 0 : cut + 1)) {
        a.add16(uint16_t(c));
        b.add16(uint16_t(c ^ 0xa5a5));
    }
    uint8_t bytes[16];
    toBytes({a.h, b.h}, bytes);
    // The top four bits become the version, the rest stay hash: 0xa7 turns into 0x57. In byte 8
    // below only the top two bits are replaced, so 0xe3 turns into 0xa3.
    bytes[6] = uint8_t((bytes[6] & 0x0f) | 0x50);  // name-based
    bytes[8] = uint8_t((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char16_t hex[] = u"0123456789abcdef";
    std::u16string text;
    for (int i = 0; i < 16; ++i) {
        // Dashes before these bytes give the 8-4-4-4-12 grouping: 32 digits and 4 dashes make the
        // 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += u'-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 15];
    }
    return text;
}

CaptureKeys::~CaptureKeys() = default;

namespace {

// What setting the capture keys or the pre-spool answers aside loses.
constexpr const char* kKeysLost =
    "The keys of the captures taken in before are lost: a job the spooler sends again after a crash of the "
    "spooler may be taken in and announced a second time; held jobs themselves are kept.";
constexpr const char* kAnswersLost =
    "The answers given to earlier pre-spool checks are lost: a job the spooler runs again after a restart "
    "during its check may be announced to the server a second time; held jobs themselves are kept.";

}  // namespace

bool CaptureKeys::open(const fs::path& folder, std::string* error) {
    std::lock_guard lock(mu_);
    file_ = folder / kCaptureKeysName;
    StateFileRead read = readStateFile(file_, kMaxFileBytes);
    if (read.result == StateFileRead::unusable) {
        setStateFileAside(file_, read.cause, kKeysLost);
        // With no bytes left, the steps below load nothing and skip the rewrite, and a new file is
        // started for the appends.
        read.bytes.clear();
    }
    const std::vector<uint8_t>& bytes = read.bytes;
    const size_t count = bytes.size() / kKeySize;
    if (bytes.size() % kKeySize != 0)
        jobEventLog(1, "client::CQVLService::loadJobs", __LINE__,
                    file_.string() + ": the last " + std::to_string(bytes.size() % kKeySize) +
                        " bytes are no whole key (a write a stop cut short); they are dropped");
    // Only the latest keys matter, and they are at the end: of 140000 keys the first 74464 are
    // skipped and 65536 loaded.
    const size_t first = count > kKeptKeys ? count - kKeptKeys : 0;
    for (size_t i = first; i < count; ++i) rememberLocked(fromBytes(bytes.data() + i * kKeySize));
    fileKeys_ = count;
    // A torn tail forces a rewrite however small the file is, because an append after it would be
    // misaligned. With 53 bytes, count is 3 and the 48 bytes of whole keys are written back.
    if (count > 2 * kKeptKeys || bytes.size() % kKeySize != 0) {
        const size_t from = first * kKeySize;
        if (platform::files::writeWhole(file_, bytesOf(bytes.data() + from, count * kKeySize - from), error) != 0)
            return false;
        fileKeys_ = count - first;
    }
    return openForAppend(file_, folder, log_, error);
}

void CaptureKeys::rememberLocked(const CaptureKey& key) {
    // A key seen again keeps its first place in order_, so the set and the queue hold the same
    // keys and eviction goes by first arrival.
    if (!taken_.insert(key).second) return;
    order_.push_back(key);
    while (order_.size() > kKeptKeys) {
        taken_.erase(order_.front());
        order_.pop_front();
    }
}

bool CaptureKeys::compactLocked(std::string* error) {
    // The keys kept in memory are the latest: the file is cut back to them.
    std::vector<uint8_t> bytes(order_.size() * kKeySize);
    size_t i = 0;
    // Oldest first, the order open() relies on when it keeps the end of the file.
    for (const CaptureKey& key : order_) toBytes(key, bytes.data() + kKeySize * i++);
    if (platform::files::writeWhole(file_, bytesOf(bytes), error) != 0) return false;
    if (!openForAppend(file_, file_.parent_path(), log_, error)) return false;
    fileKeys_ = order_.size();
    return true;
}

CaptureKeys::Claim CaptureKeys::claim(const CaptureKey& key) {
    if (key.empty()) return Claim::claimed;
    std::lock_guard lock(mu_);
    // Checked before claimed_, so a finished capture answers `taken`, and `busy` is left for one
    // whose intake hasn't ended. Claims live in memory only and end with the process.
    if (taken_.count(key)) return Claim::taken;
    return claimed_.insert(key).second ? Claim::claimed : Claim::busy;
}

void CaptureKeys::taken(const CaptureKey& key) {
    if (key.empty()) return;
    std::lock_guard lock(mu_);
    claimed_.erase(key);
    // Must come before rememberLocked(), which puts the key in taken_: the other way round this
    // test would never pass and no key would reach the disk. It also keeps a key taken twice from
    // being queued twice.
    if (!taken_.count(key)) unwritten_.push_back(key);
    rememberLocked(key);
}

void CaptureKeys::release(const CaptureKey& key) {
    std::lock_guard lock(mu_);
    claimed_.erase(key);
}

bool CaptureKeys::known(const CaptureKey& key) const {
    std::lock_guard lock(mu_);
    return taken_.count(key) > 0;
}

// On failure unwritten_ is left untouched, so the next sync() tries the same keys again; they are
// cleared only after the whole batch is in the file.
bool CaptureKeys::appendLocked(std::string* error) {
    if (unwritten_.empty()) return true;
    if (!log_.isOpen()) {
        if (error) *error = "the keys of taken captures are not kept on disk";
        return false;
    }
    std::vector<uint8_t> bytes(unwritten_.size() * kKeySize);
    for (size_t i = 0; i < unwritten_.size(); ++i) toBytes(unwritten_[i], bytes.data() + i * kKeySize);
    if (!appendWhole(log_, bytes, error)) return false;
    fileKeys_ += unwritten_.size();
    unwritten_.clear();
    unsynced_ = true;
    return true;
}

bool CaptureKeys::sync(std::string* error) {
    std::lock_guard lock(mu_);
    if (!appendLocked(error)) return false;
    // Looks at unsynced_ and not at whether this call appended: after a failed flush the flag is
    // still set, so the next call flushes again even with no new keys.
    if (!unsynced_) return true;
    if (log_.sync(false, error) != 0) return false;
    unsynced_ = false;
    // Bounded while the service runs: the file never holds much more than
    // the keys kept. A failed cut is tried again at the next sync.
    if (fileKeys_ > 2 * kKeptKeys) {
        std::string cut;
        // A failed cut is only logged. The keys are already flushed by now, so the caller is still
        // told that they are durable.
        if (!compactLocked(&cut)) jobEventLog(1, "client::CQVLService::jobQueueJobClient", __LINE__, cut);
    }
    return true;
}


// ---- pre-spool answers --------------------------------------------------------------

namespace {

// Key, 4-byte result and 1-byte length: 21 bytes. A record with a 36-character UUID takes 57, and
// one for an asked check 21.
constexpr size_t kAnswerHead = kKeySize + 4 + 1;

// The result goes low byte first, unlike the key: kAskedMark is stored as 00 00 00 80. The length
// has one byte, so the caller must pass a UUID of at most 255 characters, as give() ensures.
void appendAnswer(std::vector<uint8_t>& out, const CaptureKey& key, const PreSpoolAnswers::Answer& answer) {
    const size_t at = out.size();
    out.resize(at + kAnswerHead);
    toBytes(key, out.data() + at);
    for (int i = 0; i < 4; ++i) out[at + kKeySize + i] = uint8_t(uint32_t(answer.code) >> (8 * i));
    out[at + kKeySize + 4] = uint8_t(answer.jobUuid.size());
    out.insert(out.end(), answer.jobUuid.begin(), answer.jobUuid.end());
}

}  // namespace

PreSpoolAnswers::~PreSpoolAnswers() = default;

// A newer answer for a known key replaces the old one but keeps its place in order_. The key
// leaves unanswered_ only; its entry in unansweredOrder_ stays, and rewriteLocked() skips it.
void PreSpoolAnswers::keepLocked(const CaptureKey& key, const Answer& answer) {
    unanswered_.erase(key);
    if (answers_.insert_or_assign(key, answer).second) order_.push_back(key);
    while (order_.size() > kKept) {
        answers_.erase(order_.front());
        order_.pop_front();
    }
}

// Does nothing once an answer is kept, so an asked record can't undo an answer, whichever of the
// two is read first from the file.
void PreSpoolAnswers::markAskedLocked(const CaptureKey& key) {
    if (answers_.count(key) || !unanswered_.insert(key).second) return;
    unansweredOrder_.push_back(key);
    // The order may hold keys answered since: they count until they leave.
    while (unansweredOrder_.size() > kKept) {
        unanswered_.erase(unansweredOrder_.front());
        unansweredOrder_.pop_front();
    }
}

namespace {

// A job UUID of an answer is printable ASCII.
bool printable(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] < 0x20 || p[i] > 0x7e) return false;
    return true;
}

}  // namespace

bool PreSpoolAnswers::open(const fs::path& folder, std::string* error) {
    std::lock_guard lock(mu_);
    file_ = folder / kPreSpoolAnswersName;
    StateFileRead read = readStateFile(file_, kMaxFileBytes);
    // An answer cut short by a crash while it was appended is dropped.
    size_t pos = 0, count = 0;
    std::string damage;
    const std::vector<uint8_t>& bytes = read.bytes;
    while (read.result == StateFileRead::ok && pos + kAnswerHead <= bytes.size()) {
        const uint8_t* p = bytes.data() + pos;
        const size_t n = p[kKeySize + 4];
        // Leaving here keeps pos at the start of the cut record, so pos is the length of the whole
        // ones.
        if (pos + kAnswerHead + n > bytes.size()) break;
        if (!printable(p + kAnswerHead, n)) {
            damage = "answer " + std::to_string(count + 1) + " at offset " + std::to_string(pos) +
                     " is not one this service writes";
            break;
        }
        Answer answer;
        answer.code = int32_t(uint32_t(p[kKeySize]) | uint32_t(p[kKeySize + 1]) << 8 |
                              uint32_t(p[kKeySize + 2]) << 16 | uint32_t(p[kKeySize + 3]) << 24);
        answer.jobUuid.assign(reinterpret_cast<const char*>(p + kAnswerHead), n);
        // The asked record is recognised by mark and empty UUID together. Records are replayed in
        // file order, so a later answer to the same key wins.
        if (answer.code == kAskedMark && n == 0)
            markAskedLocked(fromBytes(p));
        else
            keepLocked(fromBytes(p), answer);
        pos += kAnswerHead + n;
        ++count;
    }
    // One bad record makes the whole file unusable: lengths chain the records, so nothing after it
    // can be located. The answers already loaded are dropped too, and memory starts as empty as
    // the new file.
    if (!damage.empty()) {
        read.result = StateFileRead::unusable;
        read.cause = damage;
        answers_.clear();
        order_.clear();
        unanswered_.clear();
        unansweredOrder_.clear();
        pos = count = 0;
    }
    if (read.result == StateFileRead::unusable) {
        setStateFileAside(file_, read.cause, kAnswersLost);
        read.bytes.clear();
    } else if (pos != bytes.size()) {
        jobEventLog(1, "client::CQVLService::loadJobs", __LINE__,
                    file_.string() + ": the last " + std::to_string(bytes.size() - pos) +
                        " bytes are no whole answer (a write a stop cut short); they are dropped");
    }
    fileAnswers_ = count;
    // After a file was set aside both pos and the bytes are zero, so only a cut tail or an
    // oversized file leads to a rewrite.
    if (count > 2 * kKept || pos != read.bytes.size()) {
        if (!rewriteLocked(error)) return false;
    }
    return openForAppend(file_, folder, log_, error);
}

bool PreSpoolAnswers::rewriteLocked(std::string* error) {
    std::vector<uint8_t> kept;
    // order_ and the map hold the same keys, so the lookup with [] never adds an entry.
    for (const CaptureKey& key : order_) appendAnswer(kept, key, answers_[key]);
    size_t records = order_.size();
    for (const CaptureKey& key : unansweredOrder_) {
        if (!unanswered_.count(key)) continue;
        appendAnswer(kept, key, {std::string(), kAskedMark});
        ++records;
    }
    if (platform::files::writeWhole(file_, bytesOf(kept), error) != 0) return false;
    fileAnswers_ = records;
    // During open() the log isn't open yet, and open() does that itself afterwards. Later calls
    // must reopen it so that appends go to the rewritten file.
    if (!log_.isOpen()) return true;
    return openForAppend(file_, file_.parent_path(), log_, error);
}

std::optional<PreSpoolAnswers::Answer> PreSpoolAnswers::begin(const CaptureKey& key, std::chrono::milliseconds wait,
                                                               bool* cutOff) {
    std::unique_lock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Read again on each pass, since the check waited for may have sent its request meanwhile.
        // A caller that gives up waiting can thus see it set within the same run.
        if (cutOff) *cutOff = unanswered_.count(key) > 0;
        if (auto found = answers_.find(key); found != answers_.end()) return found->second;
        // Whoever inserts the key does the asking; the others wait below. The deadline is fixed
        // before the loop, so wake-ups for other keys don't lengthen the wait.
        if (asking_.insert(key).second) return std::nullopt;
        if (changed_.wait_until(lock, until) == std::cv_status::timeout) return std::nullopt;
    }
}

bool PreSpoolAnswers::appendLocked(const std::vector<uint8_t>& bytes, std::string* error) {
    if (!log_.isOpen()) {
        if (error) *error = "the pre-spool answers are not kept on disk";
        return false;
    }
    if (!appendWhole(log_, bytes, error) || log_.sync(false, error) != 0) return false;
    ++fileAnswers_;
    return true;
}

bool PreSpoolAnswers::asking(const CaptureKey& key, std::string* error) {
    std::vector<uint8_t> bytes;
    appendAnswer(bytes, key, {std::string(), kAskedMark});
    std::lock_guard lock(mu_);
    // Marked in memory before the append, so a failed write still leaves it known for this run.
    markAskedLocked(key);
    const bool ok = appendLocked(bytes, error);
    cutBackLocked(ok);
    return ok;
}

bool PreSpoolAnswers::give(const CaptureKey& key, const Answer& answer, std::string* error) {
    std::vector<uint8_t> bytes;
    Answer kept = answer;
    // The length must fit its single byte. Memory gets the shortened text as well, so both hold
    // the same answer.
    if (kept.jobUuid.size() > 255) kept.jobUuid.resize(255);
    appendAnswer(bytes, key, kept);
    std::lock_guard lock(mu_);
    // On disk first; only then do the checks waiting for it get it. One that
    // cannot be written is still given (within this run it holds), and the
    // caller is told.
    const bool ok = appendLocked(bytes, error);
    asking_.erase(key);
    keepLocked(key, kept);
    changed_.notify_all();
    cutBackLocked(ok);
    return ok;
}

void PreSpoolAnswers::cutBackLocked(bool appended) {
    // Runs after the new record is in memory, because the rewrite takes its content from there and
    // would otherwise lose it. With kKept at 4096, the cut comes after the 8193rd record.
    if (!appended || fileAnswers_ <= 2 * kKept) return;
    std::string cut;
    if (!rewriteLocked(&cut)) jobEventLog(1, "client::CQVLService::preSpoolCheck", __LINE__, cut);
}

// Wakes the waiting checks: the first to get the lock finds no answer, claims the key and asks the
// server itself, and the rest wait on. A mark set by asking() stays, so that check is told of the
// earlier request.
void PreSpoolAnswers::abandon(const CaptureKey& key) {
    std::lock_guard lock(mu_);
    asking_.erase(key);
    changed_.notify_all();
}

PreSpoolAnswers::ServerDelete PreSpoolAnswers::serverDeletes(
    const std::string& jobUuid, const std::function<bool(const Answer&)>& accepted,
    const std::function<bool(const CaptureKey&)>& takenBefore, std::chrono::milliseconds wait, std::string* error) {
    std::unique_lock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Searched anew after each wait, as the answers may change while the lock is released.
        // Both callbacks run with mu_ held and so must not call back into this object. An empty
        // UUID matches nothing.
        const auto found = std::find_if(answers_.begin(), answers_.end(), [&](const auto& a) {
            return !jobUuid.empty() && a.second.jobUuid == jobUuid &&
                   (a.second.code == kDeletedMark || accepted(a.second));
        });
        if (found == answers_.end()) return ServerDelete::none;
        // A delete that is repeated ends here without writing a second record.
        if (found->second.code == kDeletedMark) return ServerDelete::deleted;
        const CaptureKey key = found->first;
        // The intake is under way and its outcome open, so the delete waits for takenIn() and then
        // decides by takenBefore().
        if (takingIn_.count(key)) {
            if (changed_.wait_until(lock, until) == std::cv_status::timeout) return ServerDelete::none;
            continue;
        }
        if (takenBefore(key)) return ServerDelete::none;
        const Answer marked{jobUuid, kDeletedMark};
        std::vector<uint8_t> bytes;
        appendAnswer(bytes, key, marked);
        // Kept only once on disk: a start must drop the capture too.
        const bool ok = appendLocked(bytes, error);
        if (ok) keepLocked(key, marked);
        cutBackLocked(ok);
        return ok ? ServerDelete::deleted : ServerDelete::failed;
    }
}

bool PreSpoolAnswers::takeIn(const CaptureKey& key) {
    std::lock_guard lock(mu_);
    // Test and insert happen under one lock, so a delete either marks the answer first and the
    // capture is refused, or finds the key in takingIn_ and waits. After true the caller must call
    // takenIn(), or deletes of this job wait out their full time.
    if (const auto found = answers_.find(key); found != answers_.end() && found->second.code == kDeletedMark)
        return false;
    takingIn_.insert(key);
    return true;
}

void PreSpoolAnswers::takenIn(const CaptureKey& key) {
    std::lock_guard lock(mu_);
    // A waiting delete asks takenBefore() as soon as it wakes, so a capture that is held must be
    // recorded there before this call.
    takingIn_.erase(key);
    changed_.notify_all();
}

}  // namespace client
