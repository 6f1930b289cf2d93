#pragma once
// One registry database file (a hive) and the process's connection to it.
// Internal to platform/registry.
//
// Layout: table keys (id, parent, name, uname, mtime and four change stamps),
// table vals (key, uname, name, type, data), table meta (format, stamp).
// `name` keeps the case (UTF-16LE bytes); `uname` is the upper-cased name as
// UTF-16BE bytes, so that byte order is code-unit order. The root key has id 1.
// Key ids are never reused, so a key id names one key for good.
//
// Every write transaction takes the next value of meta.stamp and writes it
// into the change stamps of what it touched: v (values of the key), n (its
// sub-key names), tv and tn (the same for the key and everything below it).
// After each commit the writer increments a 32-bit counter in a small shared
// file "<db>-chg" (mapped by every process), wakes its futex waiters and
// writes a byte of that file through the file itself: the counter tells
// other processes that their caches are stale; change waits sleep on an
// inotify watch of the folder, which that write (after the commit shows)
// wakes, without polling the database. Cached paths and values are only
// trusted while the counter stands still; writes resolve paths afresh inside
// their transaction. A key deleted in the instant between another process's
// commit and its counter step may still open from the cache: its handle then
// answers ERROR_KEY_DELETED, as if the key had been deleted just after. A
// value read in that instant may be the one from just before the commit, as
// if the read had come first.
//
// Files: HKLM is registry/machine.db; a user's hive is registry/users/<uid>/
// hive.db, in a folder that belongs to that user (see platform/paths). The
// hive's files (the database, -wal, -shm, -journal and -chg) are reached
// through a descriptor of that folder, never by following a link, and are
// used only while each is a regular file with one link that belongs to the
// hive's user (or root). Root works on another user's hive with that
// user's file rights (fsuid/fsgid, per thread, while the store is locked), so
// nothing the user placed there can make it touch a file the user could not.
#include <sqlite3.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/registry/Registry.h"

namespace platform::registry::detail {

constexpr int64_t kRootId = 1;

struct Stamps {
    int64_t v = 0, n = 0, tv = 0, tn = 0;
};

std::string nameBytes(std::u16string_view name);
std::string upperBytes(std::u16string_view name);
std::u16string fromNameBytes(const void* p, int bytes);

// Splits a key path at backslashes, skipping empty elements. False when an
// element is longer than kMaxKeyNameChars or holds a NUL.
[[nodiscard]] bool splitPath(std::u16string_view path, std::vector<std::u16string_view>& out);

class Store;

// A write transaction in progress.
class Txn {
public:
    explicit Txn(Store& s) : store_(s) {}
    // The stamp of this transaction (taken on first use).
    [[nodiscard]] uint32_t stamp(int64_t& out);
    int64_t now() const { return now_; }

private:
    friend class Store;
    Store& store_;
    int64_t stamp_ = 0;
    int64_t now_ = 0;
};

class Store {
public:
    Store(std::string file, std::optional<uint32_t> ownerUid);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& file() const { return file_; }
    const std::optional<uint32_t>& ownerUid() const { return ownerUid_; }

    // Holds the store: its mutex, and for another user's hive that user's
    // file rights on the calling thread.
    class Lock {
    public:
        explicit Lock(Store& store);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        friend class Store;
        void actAsOwner();
        void actAsSelf();
        Store& store_;
        std::unique_lock<std::mutex> lock_;
        bool switched_ = false;
        std::vector<uint32_t> groups_;  // this thread's own supplementary groups
    };

    // ----- all of the following need a Lock held -----

    // Makes the store ready for reading: opens the file when it exists.
    // hasData() is false afterwards when there is no file (then the root
    // exists and nothing else does). A file that is no store of ours, an
    // empty one included, is ERROR_BADDB.
    [[nodiscard]] uint32_t beginRead();
    bool hasData() const { return db_ != nullptr && schemaReady_; }

    // Runs `body` in a write transaction (BEGIN IMMEDIATE), creating the file
    // when needed and retrying when other writers keep the database busy.
    // The transaction commits when body returns ERROR_SUCCESS.
    [[nodiscard]] uint32_t write(const std::function<uint32_t(Txn&)>& body);
    // Runs `body` in one read transaction (a consistent snapshot).
    [[nodiscard]] uint32_t snapshot(const std::function<uint32_t()>& body);

    // Resolves a path below `base` (through the cache unless inside a
    // write). storedPath gets the names as stored, joined with backslashes.
    // Missing: ERROR_FILE_NOT_FOUND; base deleted: ERROR_KEY_DELETED.
    [[nodiscard]] uint32_t resolve(int64_t base, std::u16string_view rel, int64_t& id, std::u16string& storedPath,
                                   bool useCache = true);
    [[nodiscard]] uint32_t keyExists(int64_t id, bool& exists);

    [[nodiscard]] uint32_t readValue(int64_t key, std::u16string_view name, uint32_t& type, uint32_t& size,
                                     uint8_t* buf, uint32_t bufSize, std::vector<uint8_t>* whole);
    [[nodiscard]] uint32_t enumKey(int64_t key, uint32_t index, std::u16string& name);
    [[nodiscard]] uint32_t enumValue(int64_t key, uint32_t index, std::u16string& name, uint32_t* type,
                                     std::vector<uint8_t>* data);
    [[nodiscard]] uint32_t queryInfo(int64_t key, KeyInfo& info);
    [[nodiscard]] uint32_t readStamps(int64_t key, Stamps& out);
    // All sub-keys and values of a key, in enumeration order.
    [[nodiscard]] uint32_t listKey(int64_t key, std::vector<std::pair<int64_t, std::u16string>>& subKeys,
                                   std::vector<std::tuple<std::u16string, uint32_t, std::vector<uint8_t>>>& values);

    // Inside write():
    [[nodiscard]] uint32_t createPath(Txn& t, int64_t base, std::u16string_view rel, int64_t& id,
                                      std::u16string& storedPath, bool& created);
    [[nodiscard]] uint32_t setValue(Txn& t, int64_t key, std::u16string_view name, uint32_t type, const uint8_t* data,
                                    uint32_t size);
    [[nodiscard]] uint32_t deleteValue(Txn& t, int64_t key, std::u16string_view name);
    // Deletes a key without sub-keys (ERROR_ACCESS_DENIED when it has some).
    [[nodiscard]] uint32_t deleteKey(Txn& t, int64_t id);
    // Deletes the key and its subtree; with keepSelf only its values and subtree.
    [[nodiscard]] uint32_t deleteTree(Txn& t, int64_t id, bool keepSelf);
    // Gives the key another name under the same parent (the same name in
    // another case too); ERROR_ALREADY_EXISTS when a sibling has it.
    [[nodiscard]] uint32_t renameKey(Txn& t, int64_t id, std::u16string_view newName);

    // The shared change counter (nullopt while the file does not exist or
    // cannot be mapped). Safe to call without the mutex once mapped.
    std::optional<uint32_t> changeCounter();
    // Sleeps until the counter moves away from `seen` or `slice` passes.
    void waitCounter(uint32_t seen, std::chrono::milliseconds slice);
    // A new inotify descriptor (non-blocking) that becomes readable when a
    // file of the store's folder is written, made, renamed or removed: every
    // commit of any process writes the database or its log, so a change
    // wait sleeps on it. -1 when none can be had (no folder yet, no inotify
    // instance left).
    int openChangeWatch();

private:
    friend class Txn;
    enum Sql : int;
    sqlite3_stmt* stmt(Sql which);
    [[nodiscard]] uint32_t fail(int rc, const char* what, bool writing = false);
    [[nodiscard]] uint32_t openDb(bool forWrite);
    void closeDb();
    [[nodiscard]] uint32_t checkSchema();
    [[nodiscard]] uint32_t checkSchemaOnce();
    [[nodiscard]] uint32_t notOurs();
    [[nodiscard]] uint32_t createFile();
    // A user hive: opens (or with `create` makes) the user's folder.
    [[nodiscard]] uint32_t openPlace(bool create);
    // Refuses a hive whose files are not what this store made.
    [[nodiscard]] uint32_t checkFiles();
    bool fileTrusted(const struct stat& st) const;
    // File names: the database's ("hive.db", "machine.db"), a name of the
    // hive's folder as openat() takes it with dirFd(), the name SQLite opens
    // ("-wal" and the like are appended by SQLite itself).
    std::string baseName() const;
    int dirFd() const;
    std::string pathAt(const std::string& name) const;
    std::string dbName(const std::string& base) const;
    int statAt(const std::string& name, struct stat& st) const;
    // Why a store opened read-only cannot be written: this user's rights (the
    // owner and mode named), a mode that bars even the owner, or the system's
    // cause, such as a file system mounted read-only.
    std::string whyReadOnly() const;
    void removeFiles(const std::string& base);
    void mapCounter(bool create);
    void syncCache();
    void dropCaches();
    void dropValues();
    void bumpCounter();
    [[nodiscard]] uint32_t lookupChild(int64_t parent, std::u16string_view name, int64_t& id, std::u16string& stored);
    template <typename Row>
    [[nodiscard]] uint32_t enumAt(Sql which, int64_t key, uint32_t index, const char* what, Row&& row);
    [[nodiscard]] uint32_t keyDeleted();
    [[nodiscard]] uint32_t requireKey(int64_t id);
    [[nodiscard]] uint32_t parentOf(int64_t id, int64_t& parent);
    // Records a change of the key's values and/or sub-key names: its mtime,
    // its own stamps and the subtree stamps of it and its ancestors.
    [[nodiscard]] uint32_t touch(Txn& t, int64_t key, bool values, bool names);

    std::string file_;
    std::optional<uint32_t> ownerUid_;  // user hives: the user who owns the files
    std::mutex mu_;
    Lock* lock_ = nullptr;  // the Lock that holds the store
    int placeFd_ = -1;      // user hives: the user's folder
    uint32_t ownerGid_ = 0; // user hives: the user's group for its file rights
    sqlite3* db_ = nullptr;
    bool readOnly_ = false;
    bool schemaReady_ = false;
    std::vector<sqlite3_stmt*> stmts_;

    int counterFd_ = -1;
    uint32_t* counter_ = nullptr;  // in the shared mapping
    bool counterWritable_ = false;
    uint32_t seen_ = 0;

    struct Cached {
        int64_t id;
        std::u16string storedPath;
    };
    std::unordered_map<std::u16string, Cached> cache_;
    // Values read, by key id and upper-cased name; trusted like the paths,
    // and dropped by every write of this process.
    struct CachedValue {
        bool found = false;
        uint32_t type = 0;
        std::vector<uint8_t> data;
    };
    std::unordered_map<std::string, CachedValue> values_;
    size_t valuesBytes_ = 0;
    bool inTransaction_ = false;  // reads inside write() and snapshot() go to the database
};

// The store behind a root for the calling thread (HKCU per thread user).
// Stores live for the process; after fork() the child gets fresh ones.
std::shared_ptr<Store> storeFor(Root root);
// The store for a file, after fork() a fresh one for the same file.
std::shared_ptr<Store> storeForFile(const std::string& file, std::optional<uint32_t> ownerUid);
// Counts fork()s, so that handles notice they were inherited.
uint64_t forkGeneration();

// Sets the thread's last-error text and returns `code`.
[[nodiscard]] uint32_t setError(uint32_t code, std::string text);

}  // namespace platform::registry::detail
