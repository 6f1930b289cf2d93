#pragma once
// Which captures the service has taken in, so that one print is announced
// once: a spooler that is killed after a monitor handed a job over prints it
// again when it restarts (its record of the job's end was not on disk yet),
// and a capture ticket can be found again after a crash (CaptureTicket.h).
//
// A capture's key is made of its printer, the spooler's job id and the time
// the spooler took the job (Submitted), all carried in the job's packed
// record; together they outlive restarts of either program.
//
// The keys taken are kept in the job data folder in Quorvelcaptures.dat,
// 16 bytes each, the latest last; the latest kKeptKeys are kept, in memory
// and (cut back to them when it holds twice as many) on disk. A key
// is written once its job's record is on disk (so a key on disk always
// means a job the service held), and it is on disk before that record may
// leave the store (sync(), called before the store erases records).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/files/Durable.h"
#include "platform/spooler/SpoolerTypes.h"

namespace client {

struct PrintJobInfo;

struct CaptureKey {
    uint64_t high = 0;
    uint64_t low = 0;
    bool empty() const { return high == 0 && low == 0; }
    friend bool operator==(const CaptureKey&, const CaptureKey&) = default;
    friend auto operator<=>(const CaptureKey&, const CaptureKey&) = default;
};

// The key of a captured job; empty when the record has no spooler job id.
CaptureKey captureKeyOf(const PrintJobInfo& info);
// The same from its parts (the job's printer name, id and submission time).
CaptureKey captureKeyOf(const std::u16string& printer, uint32_t jobId, const platform::spooler::SystemTime& submitted);
// As text, for logs.
std::string captureKeyText(const CaptureKey& key);
// The UUID text (36 characters, lower case) under which the capture's spool
// file is held from its intake on: the same for the same capture and spool
// file name, so a crash after the rename still finds the file.
std::u16string captureFileId(const CaptureKey& key, const std::u16string& spoolFile);

inline constexpr const char* kCaptureKeysName = "Quorvelcaptures.dat";

class CaptureKeys {
public:
    static constexpr size_t kKeptKeys = 65536;
    // A keys file larger than this is not one of ours: it is set aside.
    static constexpr uint64_t kMaxFileBytes = 4 * kKeptKeys * 16;

    CaptureKeys() = default;
    ~CaptureKeys();
    CaptureKeys(const CaptureKeys&) = delete;
    CaptureKeys& operator=(const CaptureKeys&) = delete;

    // Reads the keys of <folder>/Quorvelcaptures.dat and keeps the file for
    // appends (rewritten first when it holds far more than it keeps). A file
    // that cannot be used is set aside with an event-log entry. False with
    // the reason when it cannot be kept: the keys then live in memory only.
    bool open(const std::filesystem::path& folder, std::string* error);

    // Claims a key for an intake: `claimed`, or `taken` when its capture
    // was taken in before (this one is a second capture of the same job), or
    // `busy` while another intake has it.
    enum class Claim { claimed, taken, busy };
    Claim claim(const CaptureKey& key);
    // The claimed key's job is held (its record on disk): the key is
    // remembered, on disk with the next sync().
    void taken(const CaptureKey& key);
    // An intake that did not hold its job gives its claim up.
    void release(const CaptureKey& key);
    bool known(const CaptureKey& key) const;
    // Makes the keys taken so far durable; false when they could not be
    // written (they are tried again at the next sync).
    bool sync(std::string* error = nullptr);

private:
    struct Hash {
        size_t operator()(const CaptureKey& k) const { return size_t(k.high ^ (k.low * 0x9E3779B97F4A7C15ull)); }
    };
    bool appendLocked(std::string* error);
    void rememberLocked(const CaptureKey& key);
    bool compactLocked(std::string* error);

    mutable std::mutex mu_;
    std::filesystem::path file_;
    platform::files::DurableFile log_;
    std::unordered_set<CaptureKey, Hash> taken_;
    std::deque<CaptureKey> order_;  // taken_, oldest first
    size_t fileKeys_ = 0;           // keys in the file
    std::set<CaptureKey> claimed_;
    std::vector<CaptureKey> unwritten_;  // taken, not yet appended
    bool unsynced_ = false;              // appended, not yet flushed
};

// The answers given to pre-spool checks, by capture key. A spooler that
// restarts during a capture (or while the check is asked) runs the job
// again and its monitor asks again: that check is answered as the first was,
// so the server gets one print request for one print. Kept in
// <folder>/Quorvelprechecks.dat, each answer on disk before it is given
// (16 bytes of key, u32 result, u8 count, the job UUID); the latest kKept
// are kept, the file cut back to them when it holds twice as many.
//
// Before a check's print request goes out, a record of the same shape with
// the result kAskedMark and no job UUID is on disk: a check asked again
// after a stop of the service that finds it, and no answer, knows that the
// first request may have reached the server (with its job UUID lost), and
// says so when it asks again.
inline constexpr const char* kPreSpoolAnswersName = "Quorvelprechecks.dat";

class PreSpoolAnswers {
public:
    static constexpr size_t kKept = 4096;
    // An answers file larger than this is not one of ours: it is set aside.
    static constexpr uint64_t kMaxFileBytes = 4 * kKept * (16 + 4 + 1 + 255);
    // The result of a record that says a check's print request is on its
    // way (never a result the server gives: those are 16-bit).
    static constexpr int32_t kAskedMark = INT32_MIN;
    // The result of an answer whose job the server deleted before its
    // capture was taken in: the capture that comes is dropped, and a check
    // asked again is refused.
    static constexpr int32_t kDeletedMark = INT32_MIN + 1;
    struct Answer {
        std::string jobUuid;
        int32_t code = 0;
    };

    PreSpoolAnswers() = default;
    ~PreSpoolAnswers();
    PreSpoolAnswers(const PreSpoolAnswers&) = delete;
    PreSpoolAnswers& operator=(const PreSpoolAnswers&) = delete;

    // Reads the answers kept (a file that cannot be used is set aside with
    // an event-log entry); false with the reason when the file cannot be
    // kept (answers then live in memory only).
    bool open(const std::filesystem::path& folder, std::string* error);

    // A check of the key begins: the answer given before, or nullopt when
    // the caller is to ask the server (and then calls give or abandon). While
    // another check of the key is asked, waits for its answer (at most
    // `wait`; then the caller asks itself). `cutOff`, when given, tells
    // whether an earlier check of the key sent its print request and no
    // answer of it was kept (a stop of the service came between).
    std::optional<Answer> begin(const CaptureKey& key, std::chrono::milliseconds wait, bool* cutOff = nullptr);
    // The check begun is about to send its print request: that it did is
    // written and flushed first. False with the reason when it could not be
    // written (the request may go all the same; within this run it is known).
    bool asking(const CaptureKey& key, std::string* error);
    // The answer of a check begun, written and flushed before it is given
    // to the checks waiting for it; false with the reason when it could not
    // be written (it is given all the same, kept in memory only).
    bool give(const CaptureKey& key, const Answer& answer, std::string* error);
    // A check begun without an answer worth keeping (no job UUID).
    void abandon(const CaptureKey& key);

    // The server deletes `jobUuid`, which no held job carries. `deleted`
    // when an answer accepted it and its capture is not taken in (by
    // `takenBefore`): the answer says so on disk first. `failed` (why in
    // `error`) when that could not be written; `none` for an answer of
    // none, or a capture taken in already or at the end of `wait` for one
    // being taken in (the job is in the job list then).
    enum class ServerDelete { none, deleted, failed };
    ServerDelete serverDeletes(const std::string& jobUuid, const std::function<bool(const Answer&)>& accepted,
                               const std::function<bool(const CaptureKey&)>& takenBefore,
                               std::chrono::milliseconds wait, std::string* error);
    // A capture checked under `key` is taken in: false when its job was
    // deleted by the server first (it is dropped), else until takenIn() a
    // delete of it waits.
    bool takeIn(const CaptureKey& key);
    void takenIn(const CaptureKey& key);

private:
    void keepLocked(const CaptureKey& key, const Answer& answer);
    void markAskedLocked(const CaptureKey& key);
    bool appendLocked(const std::vector<uint8_t>& bytes, std::string* error);
    // The file cut back to what is kept once it holds twice as many records.
    void cutBackLocked(bool appended);
    bool rewriteLocked(std::string* error);

    std::mutex mu_;
    std::condition_variable changed_;
    std::filesystem::path file_;
    platform::files::DurableFile log_;
    std::map<CaptureKey, Answer> answers_;
    std::deque<CaptureKey> order_;  // oldest first
    std::set<CaptureKey> asking_;
    std::set<CaptureKey> takingIn_;
    // Checks whose print request went out without an answer kept, oldest
    // first (at most kKept).
    std::set<CaptureKey> unanswered_;
    std::deque<CaptureKey> unansweredOrder_;
    size_t fileAnswers_ = 0;  // records in the file
};

}  // namespace client
