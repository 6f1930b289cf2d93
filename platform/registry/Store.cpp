/*
 * Keeps registry trees in SQLite databases, with one Store per file in a process, found through
 * storeFor. Store::Lock holds a store's mutex and lends root the file rights of the hive's user.
 * Reads start with beginRead, which opens the file and drops stale caches; changes run as a body
 * inside write, whose Txn gives all of them one time and one change stamp. A commit then steps a
 * counter in a small mapped file beside the database. Other processes compare that counter to know
 * when their caches are out of date, and change waiters sleep on it.
 */
#include "platform/registry/Store.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/futex.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/bytes/ByteCursor.h"
#include "platform/crashpoint/CrashPoint.h"
#include "platform/files/Durable.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"

namespace platform::registry::detail {

using namespace platform::win;
namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 10000;
// Tries for BEGIN IMMEDIATE, in write and in initSchema. On a store's own connection each try
// already includes the waiting done by onBusy.
constexpr int kWriteAttempts = 6;
// Limits the entries of the path cache and of the value cache, each on its own. A full cache is
// emptied whole rather than trimmed, so no order of use has to be kept.
constexpr size_t kCacheLimit = 4096;
// Values longer than this are always read from the database, and the values
// kept in memory hold at most kCachedValuesBytes of data together.
constexpr size_t kCachedValueLimit = 4096;
// One MiB: 256 values of the largest size kept, 4096 bytes, fill it exactly, and the next value
// that holds data empties the cache first. Names and map overhead are not counted.
constexpr size_t kCachedValuesBytes = size_t(1) << 20;
// The counter itself is the first four bytes. The file must have its full length before it is
// mapped, because touching a mapped page past the end of a file raises SIGBUS.
constexpr off_t kCounterFileSize = 64;
// A byte of the counter file past the counter, written after each step.
constexpr off_t kCounterTouchOffset = 32;
// Internal: the schema changed while it was read.
constexpr uint32_t kRetry = 0xFFFFFFFF;

// One text per thread, so a failure on another thread cannot replace the one a caller is about to
// read. A call that succeeds leaves the old text in place, so it has meaning only after a failure
// code.
thread_local std::string tLastError;

constexpr const char* kUserHive = "hive.db";
constexpr const char* kFolderVfs = "quorvel-folder";
constexpr const char* kFdPrefix = "/proc/self/fd/";
// Given as the file group when the user has no account entry, so that work on that user's hive
// does not go on under root's group.
constexpr uint32_t kNoGroup = 65534;

// SQLite resolves links in the names of the files it opens. A user's hive is
// named through /proc/self/fd/<its folder>/ so that every file of it is
// looked up in the folder the store opened and checked: that name is kept.
int (*gUnixFullPathname)(sqlite3_vfs*, const char*, int, char*) = nullptr;

// Copies such a name unchanged, and hands every other name to SQLite's own method. The size counts
// the terminating NUL, so a name of 10 characters needs 11 bytes; a name that does not fit is
// refused, since a shortened one would be another file.
int keepFolderName(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    if (std::strncmp(name, kFdPrefix, std::strlen(kFdPrefix)) != 0) return gUnixFullPathname(vfs, name, size, out);
    const size_t n = std::strlen(name);
    if (n + 1 > size_t(size)) return SQLITE_CANTOPEN;
    std::memcpy(out, name, n + 1);
    return SQLITE_OK;
}

// With QUORVEL_CRASH_REGISTRY set, the crash tests see the database's files
// as the other durable files: each write, truncation and sync that SQLite
// makes of the database, its WAL or its journal passes a crash point and,
// in the power mode, the account that a cut undoes
// (platform/files/Durable.h). Only then: the spooler writes its
// registry often, and the chain's programs and the test share its WAL,
// which a cut of one process's account alone would tear. Otherwise
// SQLite's own file is used as it is.
//
// Why synchronous=FULL: with NORMAL a WAL commit is synced only at the next
// checkpoint, which may come long after; until then a power cut takes it
// back. A printer added at set-up and taken back so by a cut minutes later
// made the spooler drop the job it held for that printer. The registry is
// written seldom (settings, printers, ports), so a flush per commit costs
// little.
sqlite3_vfs* gBaseVfs = nullptr;

// SQLite sees only the head and passes its address back to the methods in kWatched, which cast it
// to this struct. The head must therefore stay the first member.
struct Watched {
    sqlite3_file head;   // pMethods: kWatched
    sqlite3_file* real;  // SQLite's own file, in the same allocation
    int fd;              // a descriptor of the file's own, for the account
    const char* name;    // SQLite keeps it while the file is open
};
// Rounds up to a multiple of 16 so that SQLite's own file object, placed right behind, is suitably
// aligned: 32 stays 32 and 33 becomes 48.
constexpr int kWatchedSize = int((sizeof(Watched) + 15) / 16 * 16);

sqlite3_file* realOf(sqlite3_file* f) { return reinterpret_cast<Watched*>(f)->real; }
const sqlite3_io_methods& realMethods(sqlite3_file* f) { return *realOf(f)->pMethods; }

// The extra descriptor may be -1, because watchedOpen does not check whether its second open
// worked. SQLite frees the memory of both file objects itself, so only the descriptor and the real
// file are closed here.
int watchedClose(sqlite3_file* f) {
    auto* w = reinterpret_cast<Watched*>(f);
    if (w->fd >= 0) ::close(w->fd);
    return w->real->pMethods->xClose(w->real);
}
// Passes the range to the account and leaves the write itself to SQLite's own method inside the
// callback, so the database file is still written by the code that holds its locks.
int watchedWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    auto* w = reinterpret_cast<Watched*>(f);
    return platform::files::writeBy(w->fd, off_t(offset), size_t(amount), w->name, [&] {
        return w->real->pMethods->xWrite(w->real, data, amount, offset);
    });
}
// Reported as a write of no bytes at the new end of the file. The real truncation runs in the
// callback.
int watchedTruncate(sqlite3_file* f, sqlite3_int64 size) {
    auto* w = reinterpret_cast<Watched*>(f);
    return platform::files::writeBy(w->fd, off_t(size), 0, w->name,
                                    [&] { return w->real->pMethods->xTruncate(w->real, size); });
}
int watchedSync(sqlite3_file* f, int flags) {
    auto* w = reinterpret_cast<Watched*>(f);
    return platform::files::syncBy(w->fd, w->name, [&] { return w->real->pMethods->xSync(w->real, flags); });
}

// Version 3 tells SQLite that the shared-memory and mapped-page methods are present, so it may
// call each entry. Those that do not change durable content go straight to the real file. The
// order of the entries is fixed by sqlite3_io_methods.
const sqlite3_io_methods kWatched = {
    3,
    watchedClose,
    [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) { return realMethods(f).xRead(realOf(f), out, n, at); },
    watchedWrite,
    watchedTruncate,
    watchedSync,
    [](sqlite3_file* f, sqlite3_int64* size) { return realMethods(f).xFileSize(realOf(f), size); },
    [](sqlite3_file* f, int lock) { return realMethods(f).xLock(realOf(f), lock); },
    [](sqlite3_file* f, int lock) { return realMethods(f).xUnlock(realOf(f), lock); },
    [](sqlite3_file* f, int* out) { return realMethods(f).xCheckReservedLock(realOf(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return realMethods(f).xFileControl(realOf(f), op, arg); },
    [](sqlite3_file* f) { return realMethods(f).xSectorSize(realOf(f)); },
    [](sqlite3_file* f) { return realMethods(f).xDeviceCharacteristics(realOf(f)); },
    [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return realMethods(f).xShmMap(realOf(f), page, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) { return realMethods(f).xShmLock(realOf(f), offset, n, flags); },
    [](sqlite3_file* f) { realMethods(f).xShmBarrier(realOf(f)); },
    [](sqlite3_file* f, int remove) { return realMethods(f).xShmUnmap(realOf(f), remove); },
    [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) { return realMethods(f).xFetch(realOf(f), at, n, out); },
    [](sqlite3_file* f, sqlite3_int64 at, void* p) { return realMethods(f).xUnfetch(realOf(f), at, p); },
};

// Opens either a plain SQLite file or a watched one in the same allocation. Unless crash points
// are active, the variable is set, the file has a name and it is a database, WAL or main journal,
// SQLite's own object is built at the start of the space and kWatched is never involved.
int watchedOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    constexpr int kDurable = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL;
    if (!platform::crashpoint::active() || !std::getenv("QUORVEL_CRASH_REGISTRY") || !name || !(flags & kDurable))
        return gBaseVfs->xOpen(gBaseVfs, name, file, flags, outFlags);
    auto* w = reinterpret_cast<Watched*>(file);
    w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kWatchedSize);
    const int rc = gBaseVfs->xOpen(gBaseVfs, name, w->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        // SQLite calls xClose after a failed open when pMethods is set. Null tells it that there
        // is nothing to close.
        file->pMethods = nullptr;
        return rc;
    }
    w->fd = ::open(name, O_RDWR | O_CLOEXEC);
    w->name = name;
    // The -shm file holds the index of the WAL, which SQLite can rebuild from the log, so its
    // content need not outlive a power cut.
    if (flags & SQLITE_OPEN_MAIN_DB) platform::files::volatileFile(std::string(name) + "-shm");
    file->pMethods = &kWatched;
    return SQLITE_OK;
}

// A deletion has no open file to carry the wrapper, so the choice is made again here. It depends
// on active crash points alone and not on the variable that watchedOpen also asks for.
int watchedDelete(sqlite3_vfs*, const char* name, int syncFolder) {
    if (!platform::crashpoint::active()) return gBaseVfs->xDelete(gBaseVfs, name, syncFolder);
    return platform::files::removeBy(name, [&] { return gBaseVfs->xDelete(gBaseVfs, name, syncFolder); });
}

// Registers a copy of the default VFS under its own name, once per process; the static initialiser
// makes racing threads wait for the first one. Null means that there is no VFS to copy or that the
// registration failed, and the result stays so for the life of the process.
const char* folderVfs() {
    static const char* name = [] {
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        if (!base) return static_cast<const char*>(nullptr);
        gBaseVfs = base;
        // SQLite keeps the pointer for as long as the VFS is registered, so the copy is never
        // freed.
        auto* vfs = new sqlite3_vfs(*base);
        vfs->zName = kFolderVfs;
        vfs->pNext = nullptr;
        // SQLite allocates this many bytes for each open file. The space must hold Watched
        // followed by the base VFS's own file object; a file that is not watched uses just the
        // front of it.
        vfs->szOsFile = kWatchedSize + base->szOsFile;
        gUnixFullPathname = base->xFullPathname;
        vfs->xFullPathname = keepFolderName;
        vfs->xOpen = watchedOpen;
        vfs->xDelete = watchedDelete;
        // The 0 keeps SQLite's default VFS as it is, so only connections that ask for this one by
        // name get the changed methods.
        if (sqlite3_vfs_register(vfs, 0) != SQLITE_OK) return static_cast<const char*>(nullptr);
        return kFolderVfs;
    }();
    return name;
}

// Doubles the buffer while the account entry does not fit, from 4096 bytes up to 1 MiB. An unknown
// user, a failed lookup and an entry that is still too large all end with kNoGroup.
gid_t primaryGroupOf(uint32_t uid) {
    std::vector<char> buf(4096);
    passwd pw{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    return found ? pw.pw_gid : kNoGroup;
}

// Turns the system clock into a FILETIME by counting in 100 ns steps and adding the distance from
// 1601 to 1970. One second after the Unix epoch gives 10000000 + 116444736000000000 =
// 116444736010000000.
int64_t fileTimeNow() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ns / 100 + 116444736000000000LL;
}

// Resets a statement when the scope ends.
struct Use {
    // The statements are cached and used again, so one left in the middle of its rows would hold
    // its read lock and block a later commit or rollback. A null statement is allowed.
    sqlite3_stmt* s;
    explicit Use(sqlite3_stmt* st) : s(st) {}
    ~Use() {
        if (s) sqlite3_reset(s);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
};

// SQLITE_STATIC means that SQLite keeps the pointer and copies nothing. The string must stay alive
// and unchanged until the statement has been stepped and reset, so callers declare it before their
// Use.
void bindBlob(sqlite3_stmt* s, int i, const std::string& b) {
    // A null pointer would bind NULL; an empty name is an empty blob.
    sqlite3_bind_blob(s, i, b.empty() ? "" : b.data(), int(b.size()), SQLITE_STATIC);
}

// A null pointer or a length of zero is stored as an empty blob, because the data column is NOT
// NULL. The bytes must outlive the step, as with bindBlob.
void bindBytes(sqlite3_stmt* s, int i, const uint8_t* p, uint32_t n) {
    sqlite3_bind_blob(s, i, (p && n) ? static_cast<const void*>(p) : "", int(n), SQLITE_STATIC);
}

// The entries are found by the number of their Store::Sql constant, so both lists must change
// together and in the same order. The static_assert in stmt compares only their lengths and does
// not notice two swapped entries. Names are blobs, so length(name) counts bytes, two for each
// UTF-16 unit.
const char* kSql[] = {
    /* LookupChild */ "SELECT id, name FROM keys WHERE parent=?1 AND uname=?2",
    /* KeyExists */ "SELECT 1 FROM keys WHERE id=?1",
    /* ReadValue */ "SELECT type, data FROM vals WHERE key=?1 AND uname=?2",
    /* EnumKey */ "SELECT name FROM keys WHERE parent=?1 ORDER BY uname LIMIT 1 OFFSET ?2",
    /* EnumValue */ "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY uname LIMIT 1 OFFSET ?2",
    /* InfoKeys */ "SELECT count(*), coalesce(max(length(name)), 0) FROM keys WHERE parent=?1",
    /* InfoVals */
    "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0) FROM vals WHERE key=?1",
    /* KeyRow */ "SELECT mtime, vchg, nchg, tvchg, tnchg, parent FROM keys WHERE id=?1",
    /* ListKeys */ "SELECT id, name FROM keys WHERE parent=?1 ORDER BY uname",
    /* ListVals */ "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY uname",
    /* NextStamp */ "UPDATE meta SET value=value+1 WHERE name='stamp'",
    /* ReadStamp */ "SELECT value FROM meta WHERE name='stamp'",
    /* InsertKey */
    "INSERT INTO keys(parent, name, uname, mtime, vchg, nchg, tvchg, tnchg) VALUES(?1, ?2, ?3, ?4, ?5, ?5, ?5, ?5)",
    /* TouchKey */
    "UPDATE keys SET mtime=?2, vchg=CASE WHEN ?4 THEN ?3 ELSE vchg END, "
    "nchg=CASE WHEN ?5 THEN ?3 ELSE nchg END, tvchg=CASE WHEN ?4 THEN ?3 ELSE tvchg END, "
    "tnchg=CASE WHEN ?5 THEN ?3 ELSE tnchg END WHERE id=?1",
    /* TouchSubtree */
    "UPDATE keys SET tvchg=CASE WHEN ?3 THEN ?2 ELSE tvchg END, "
    "tnchg=CASE WHEN ?4 THEN ?2 ELSE tnchg END WHERE id=?1",
    /* Parent */ "SELECT parent FROM keys WHERE id=?1",
    /* UpsertValue */
    "INSERT INTO vals(key, uname, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, uname) DO UPDATE SET type=excluded.type, data=excluded.data",
    /* DeleteValue */ "DELETE FROM vals WHERE key=?1 AND uname=?2",
    /* HasChildren */ "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1",
    /* DeleteKeyVals */ "DELETE FROM vals WHERE key=?1",
    /* DeleteKeyRow */ "DELETE FROM keys WHERE id=?1",
    /* RenameKeyRow */ "UPDATE keys SET name=?2, uname=?3 WHERE id=?1",
    /* DeleteSubtreeVals */
    "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent=?1 UNION ALL "
    "SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id) DELETE FROM vals WHERE key IN sub",
    /* DeleteSubtreeKeys */
    "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent=?1 UNION ALL "
    "SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id) DELETE FROM keys WHERE id IN sub",
    /* Format */ "SELECT value FROM meta WHERE name='format'",
    /* Begin */ "BEGIN",
    /* BeginImmediate */ "BEGIN IMMEDIATE",
    /* Commit */ "COMMIT",
    /* Rollback */ "ROLLBACK",
};

// AUTOINCREMENT keeps SQLite from giving the id of a deleted key to a new one, so a handle that
// still holds an old id finds no row instead of a stranger's key. UNIQUE(parent, uname) makes
// sibling names unique regardless of case. vals has no foreign key, so the code itself must check
// that a key exists and must remove its values.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
    " name BLOB NOT NULL, uname BLOB NOT NULL, mtime INTEGER NOT NULL, vchg INTEGER NOT NULL,"
    " nchg INTEGER NOT NULL, tvchg INTEGER NOT NULL, tnchg INTEGER NOT NULL, UNIQUE(parent, uname));"
    "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, uname BLOB NOT NULL, name BLOB NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, uname)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO meta(name, value) VALUES('format', 1), ('stamp', 0);";

// Compared with the format row that kSchema writes. checkSchemaOnce refuses any other number, so a
// change of this constant needs the same change in kSchema.
constexpr int64_t kFormat = 1;

// Waits while another connection holds the lock: short sleeps (SQLite's own
// time-out backs off to 100 ms sleeps, which starves busy writers), for about
// kBusyTimeoutMs in all.
int onBusy(void*, int count) {
    // Grows by 250 microseconds a call: the first wait is 250, the second 500, and from the
    // twentieth call on (count 19) it stays at 5000.
    const int sleepUs = std::min(250 * (1 + count), 5000);
    static_assert(kBusyTimeoutMs >= 1000);
    // Returning 0 ends the waiting, and SQLite then reports SQLITE_BUSY to the statement that
    // asked for the lock.
    if (count > 2 * kBusyTimeoutMs / 5) return 0;
    ::usleep(useconds_t(sleepUs));
    return 1;
}

// The plain futex operations are used, not the private ones, because the word lies in a file
// mapping shared between processes. The kernel compares the word with val before it sleeps, so a
// step made just before the call is not slept through.
long futexWait(uint32_t* addr, uint32_t val, const timespec* ts) {
    return ::syscall(SYS_futex, addr, FUTEX_WAIT, val, ts, nullptr, 0);
}
void futexWake(uint32_t* addr) { ::syscall(SYS_futex, addr, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

}  // namespace

// Positions in kSql and in stmts_. SqlCount must stay last, since it gives the size of both.
enum Store::Sql : int {
    LookupChild,
    KeyExists,
    ReadValue,
    EnumKey,
    EnumValue,
    InfoKeys,
    InfoVals,
    KeyRow,
    ListKeys,
    ListVals,
    NextStamp,
    ReadStamp,
    InsertKey,
    TouchKey,
    TouchSubtree,
    Parent,
    UpsertValue,
    DeleteValue,
    HasChildren,
    DeleteKeyVals,
    DeleteKeyRow,
    RenameKeyRow,
    DeleteSubtreeVals,
    DeleteSubtreeKeys,
    Format,
    Begin,
    BeginImmediate,
    Commit,
    Rollback,
    SqlCount
};

// Hands the code back so that a failure can be recorded and returned in one statement.
uint32_t setError(uint32_t code, std::string text) {
    tLastError = std::move(text);
    return code;
}


// The stored form that keeps the case of the name. fromNameBytes is its inverse.
std::string nameBytes(std::u16string_view name) {
    std::string b;
    platform::bytes::ByteWriter(b).units(name);
    return b;
}

// The form used for lookups, uniqueness and order. SQLite compares blobs byte by byte, so the high
// byte comes first to make that order the order of the UTF-16 units: U+0041 gives 00 41 and sorts
// before U+0100, 01 00. With the low byte first they would be 41 00 and 00 01 and sort the other
// way round. Stored rows depend on this form.
std::string upperBytes(std::u16string_view name) {
    std::string b(name.size() * 2, '\0');
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t c = text::upperUnit(name[i]);
        b[2 * i] = char(c >> 8);
        b[2 * i + 1] = char(c & 0xFF);
    }
    return b;
}

// Two bytes make one unit, so 12 bytes give 6 characters and an odd last byte is left out. A size
// of zero or less gives an empty name.
std::u16string fromNameBytes(const void* p, int bytes) {
    const size_t size = bytes > 0 ? size_t(bytes) : 0;
    std::u16string s;
    (void)platform::bytes::ByteReader(p, size).units(size / 2, s);
    return s;
}

// Cuts the path at backslashes and skips empty parts: "\A\\B" gives A and B, and an empty path
// gives no parts and true. The parts are views into path, which must outlive them. After false,
// out may hold the parts found before the bad one and must not be used.
bool splitPath(std::u16string_view path, std::vector<std::u16string_view>& out) {
    out.clear();
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find(u'\\', pos);
        if (next == std::u16string_view::npos) next = path.size();
        const std::u16string_view part = path.substr(pos, next - pos);
        if (!part.empty()) {
            if (part.size() > kMaxKeyNameChars || part.find(u'\0') != std::u16string_view::npos) return false;
            out.push_back(part);
        }
        pos = next + 1;
    }
    return true;
}

// ---------------------------------------------------------------- Txn

uint32_t Txn::stamp(int64_t& out) {
    // Taken on the first request and then reused, so all changes of one transaction carry the same
    // number, and a transaction that changes nothing does not use one up. Zero can mean "not taken
    // yet" because the stored counter starts at 0 and is raised before it is read, which makes the
    // first stamp 1. A rollback takes the raise back as well.
    if (stamp_ == 0) {
        sqlite3_stmt* next = store_.stmt(Store::NextStamp);
        sqlite3_stmt* read = store_.stmt(Store::ReadStamp);
        if (!next || !read) return store_.fail(sqlite3_errcode(store_.db_), "preparing a statement", true);
        Use u1(next);
        int rc = sqlite3_step(next);
        if (rc != SQLITE_DONE) return store_.fail(rc, "taking a change stamp", true);
        Use u2(read);
        rc = sqlite3_step(read);
        if (rc != SQLITE_ROW) return store_.fail(rc, "taking a change stamp", true);
        stamp_ = sqlite3_column_int64(read, 0);
    }
    out = stamp_;
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- Store

Store::Store(std::string file, std::optional<uint32_t> ownerUid)
    : file_(std::move(file)), ownerUid_(ownerUid), stmts_(SqlCount, nullptr) {}

// The database goes first, because its files of a user's hive are named through placeFd_ and
// closing a connection may still work on the WAL by name.
Store::~Store() {
    closeDb();
    if (counter_) ::munmap(counter_, size_t(kCounterFileSize));
    if (counterFd_ >= 0) ::close(counterFd_);
    if (placeFd_ >= 0) ::close(placeFd_);
}

// ---------------------------------------------------------------- Lock

namespace {
// Root on another user's hive works with that user's file rights.
bool actsForOwner(const std::optional<uint32_t>& owner) { return owner && *owner != 0 && ::geteuid() == 0; }
}  // namespace

// Takes the mutex and then makes itself known to the store. While the user's folder is not open
// yet there is nothing to switch for; openDb opens the folder under the process's own rights and
// then switches through lock_.
Store::Lock::Lock(Store& store) : store_(store), lock_(store.mu_) {
    store_.lock_ = this;
    if (store_.placeFd_ >= 0) actAsOwner();
}

// The thread gets its own rights back while the mutex is still held, since the member lock_
// releases it only after this body has run.
Store::Lock::~Lock() {
    actAsSelf();
    store_.lock_ = nullptr;
}

void Store::Lock::actAsOwner() {
    // Does nothing when already switched, so the constructor and openDb may both call it and the
    // saved groups are not overwritten with the emptied list.
    if (switched_ || !actsForOwner(store_.ownerUid_)) return;
    // The raw calls change this thread alone (the C library would change
    // every thread of the process).
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(size_t(std::max(n, 0)));
    if (n > 0 && ::getgroups(n, groups.data()) != n) groups.clear();
    // Kept for actAsSelf. From here until then the thread has no supplementary groups, so file
    // access is judged by the hive user's id and primary group alone, and files it creates belong
    // to that user.
    groups_.assign(groups.begin(), groups.end());
    const uint32_t uid = *store_.ownerUid_;
    ::syscall(SYS_setgroups, 0, nullptr);
    ::syscall(SYS_setfsgid, store_.ownerGid_);
    ::syscall(SYS_setfsuid, uid);
    switched_ = true;
}

void Store::Lock::actAsSelf() {
    if (!switched_) return;
    ::syscall(SYS_setfsuid, ::geteuid());
    ::syscall(SYS_setfsgid, ::getegid());
    std::vector<gid_t> groups(groups_.begin(), groups_.end());
    ::syscall(SYS_setgroups, groups.size(), groups.data());
    switched_ = false;
}

// Statements are finalised before the connection is closed, because sqlite3_close_v2 keeps a
// connection alive in the background while any of them is left. The counter mapping and the folder
// descriptor stay, so waiters can go on using them and a later openDb finds them ready.
void Store::closeDb() {
    for (auto& s : stmts_) {
        if (s) sqlite3_finalize(s);
        s = nullptr;
    }
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    schemaReady_ = false;
    readOnly_ = false;
    dropCaches();
}

// Prepares a statement on its first use and keeps it until closeDb. The result is null when there
// is no connection or the preparing failed, so each caller has to check it before use.
sqlite3_stmt* Store::stmt(Sql which) {
    static_assert(sizeof(kSql) / sizeof(kSql[0]) == size_t(SqlCount));
    sqlite3_stmt*& s = stmts_[size_t(which)];
    if (!s && db_) sqlite3_prepare_v3(db_, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    return s;
}

// Maps a SQLite result to a Windows code and records the text. Only the low byte decides: the
// extended code 1032 gives 8, SQLITE_READONLY, and so ERROR_ACCESS_DENIED. The writing flag
// matters just for results without a case of their own, such as a full disk or a lock that stays
// busy.
uint32_t Store::fail(int rc, const char* what, bool writing) {
    const int primary = rc & 0xFF;
    uint32_t code;
    switch (primary) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT: code = ERROR_BADDB; break;
        case SQLITE_CANTOPEN: code = ERROR_CANTOPEN; break;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH: code = ERROR_ACCESS_DENIED; break;
        case SQLITE_NOMEM: code = ERROR_NOT_ENOUGH_MEMORY; break;
        case SQLITE_TOOBIG: code = ERROR_INVALID_PARAMETER; break;
        default: code = writing ? ERROR_CANTWRITE : ERROR_CANTREAD; break;
    }
    std::string text = "registry database " + file_;
    if (code == ERROR_BADDB) text += " is corrupt or not a registry database";
    text += std::string(" (") + what + "): ";
    // The connection's message is more exact but belongs to its latest failure. It is used only
    // when that failure is the one reported; otherwise the general text for rc is taken.
    text += (db_ && sqlite3_errcode(db_) == rc) ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    return setError(code, std::move(text));
}

uint32_t Store::checkSchema() {
    // Another process may commit the schema between the two queries below:
    // then the first one is asked again.
    for (int attempt = 0;; ++attempt) {
        // Asked at most four times. kRetry never reaches a caller: after the fourth try it is
        // reported as a file without registry tables.
        const uint32_t code = checkSchemaOnce();
        if (code != kRetry || attempt == 3) return code == kRetry ? notOurs() : code;
    }
}

uint32_t Store::notOurs() {
    return setError(ERROR_BADDB,
                    "registry database " + file_ + " is corrupt or not a registry database: it has no registry tables");
}

// Reads the format row and sets schemaReady_ when it matches. The statement is prepared here and
// not through stmt, because a missing table is an expected answer that has to be told apart from
// other errors.
uint32_t Store::checkSchemaOnce() {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_, kSql[Format], -1, &s, nullptr);
    if (rc != SQLITE_OK) {
        const std::string msg = sqlite3_errmsg(db_);
        if ((rc & 0xFF) == SQLITE_ERROR && msg.find("no such table") != std::string::npos) {
            // A store is linked into place complete (createFile), so a file
            // without tables, an empty one included, is not ours: taking it
            // for a new store would drop the configuration without a word.
            sqlite3_stmt* c = nullptr;
            rc = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &c, nullptr);
            int64_t n = -1;
            if (rc == SQLITE_OK && sqlite3_step(c) == SQLITE_ROW) n = sqlite3_column_int64(c, 0);
            if (c) sqlite3_finalize(c);
            if (rc != SQLITE_OK) return fail(rc, "reading the schema");
            struct stat st {};
            if (n == 0 && statAt(baseName(), st) == 0 && st.st_size == 0)
                return setError(ERROR_BADDB, "registry database " + file_ +
                                                 " is empty (0 bytes), not a registry database; remove it to "
                                                 "start a new one");
            // No tables at all means a foreign or blank database. Some tables but no meta a moment
            // ago means that they appeared between the two queries, so the check is run again.
            return n == 0 ? notOurs() : kRetry;
        }
        return fail(rc, "reading the schema");
    }
    rc = sqlite3_step(s);
    // Stays -1 when the meta table exists but has no format row, which is then refused like a
    // wrong number.
    int64_t format = -1;
    if (rc == SQLITE_ROW) format = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(rc, "reading the schema");
    if (format != kFormat)
        return setError(ERROR_BADDB, "registry database " + file_ + " is corrupt or not a registry database: format " +
                                         std::to_string(format) + " instead of " + std::to_string(kFormat));
    schemaReady_ = true;
    return ERROR_SUCCESS;
}

// Opens the database, and creates it only for a write. Success does not mean that a database is
// open: for a read of a store that does not exist yet db_ stays null, and the read methods then
// answer as for a root key without content. An open connection is kept, except that a read-only
// one is closed and opened again when a write asks for it.
uint32_t Store::openDb(bool forWrite) {
    if (db_) {
        if (forWrite && readOnly_) {
            // Permissions may have changed: try again read-write.
            closeDb();
        } else {
            return ERROR_SUCCESS;
        }
    }
    if (ownerUid_) {
        if (placeFd_ < 0) {
            // The folder is opened with the process's own rights, since the hive user may not be
            // able to create or reach it. The files inside are then handled with the user's
            // rights.
            if (lock_) lock_->actAsSelf();
            const uint32_t code = openPlace(forWrite);
            if (code != ERROR_SUCCESS) return code;
            if (placeFd_ < 0) return ERROR_SUCCESS;  // no hive yet: it reads as empty
        }
        if (lock_) lock_->actAsOwner();
    }
    struct stat st {};
    const bool exists = statAt(baseName(), st) == 0;
    if (!exists && !forWrite) return ERROR_SUCCESS;
    if (!exists) {
        const uint32_t code = createFile();
        if (code != ERROR_SUCCESS) return code;
    }
    // Has to come before sqlite3_open_v2: SQLite opens the WAL and the journal by name and replays
    // what they hold, so they are examined together with the database itself.
    if (const uint32_t code = checkFiles(); code != ERROR_SUCCESS) return code;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    const std::string name = dbName(baseName());
    const char* vfs = folderVfs();
    if (!vfs) return setError(ERROR_CANTOPEN, "registry database " + file_ + ": no file layer");
    int rc = sqlite3_open_v2(name.c_str(), &db_, flags, vfs);
    readOnly_ = false;
    // A reader without write permission can still use the file. A write does not fall back and
    // gets the error of the first attempt.
    if (rc != SQLITE_OK && !forWrite) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        rc = sqlite3_open_v2(name.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, vfs);
        readOnly_ = true;
    }
    if (rc != SQLITE_OK) {
        const uint32_t code = fail(rc, "opening");
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return code;
    }
    // SQLite falls back to read-only by itself when the file is write-protected.
    readOnly_ = readOnly_ || sqlite3_db_readonly(db_, "main") == 1;
    // From here on results carry extra detail in their upper bits, which is why the code masks
    // with 0xFF before it compares them with SQLITE_BUSY or SQLITE_LOCKED.
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, onBusy, nullptr);
    uint32_t code = checkSchema();
    if (code == ERROR_SUCCESS && !readOnly_) {
        // Switching needs a moment alone with the file; when other processes
        // keep it busy one of them switches it, and this connection follows
        // the file's mode by itself.
        for (int attempt = 0; attempt < 40; ++attempt) {
            // Tried up to 40 times with pauses of 1, 2 and so on up to 40 ms, 820 ms in all
            // besides the time spent in the busy handler. Still being busy at the end is not an
            // error.
            rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
            if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) break;
            ::usleep(useconds_t(1000 * (1 + attempt)));
        }
        if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED && rc != SQLITE_OK)
            code = fail(rc, "switching to WAL");
        else
            sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        // Keeps the -wal and -shm files when the last connection closes. A process that may only
        // read the folder could not create them again and might then be unable to open the
        // database.
        int persist = 1;
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    if (code != ERROR_SUCCESS) {
        closeDb();
        return code;
    }
    mapCounter(!readOnly_);
    return ERROR_SUCCESS;
}

// Maps the change counter that all processes using this database share. Every failure just leaves
// counter_ null: the store still works, but it drops its caches at each use and waiters sleep for
// fixed slices. Once mapped, the counter stays mapped until the store is destroyed.
void Store::mapCounter(bool create) {
    if (counter_) return;
    const std::string name = pathAt(baseName() + "-chg");
    const mode_t mode = ownerUid_ ? 0600 : 0644;
    bool writable = true;
    // A counter of changes for waiters, not kept state: never synced.
    int fd = ::openat(dirFd(), name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), mode);
    if (fd < 0) {
        writable = false;
        fd = ::openat(dirFd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) return;
    struct stat st {};
    // The descriptor already open is examined, not the name, so the file that was checked is the
    // file that gets mapped.
    if (::fstat(fd, &st) != 0 || !fileTrusted(st)) {
        ::close(fd);
        return;
    }
    // A new file has length 0 and is grown with zero bytes, so counting starts at 0. Racing
    // processes may both do this, because growing to the same length changes nothing already
    // there.
    if (st.st_size < kCounterFileSize) {
        if (!writable || ::ftruncate(fd, kCounterFileSize) != 0) {
            ::close(fd);
            return;
        }
    }
    void* p = ::mmap(nullptr, size_t(kCounterFileSize), PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        ::close(fd);
        return;
    }
    counterFd_ = fd;
    counterWritable_ = writable;
    // The current count is noted and the caches are dropped before the pointer is published.
    // Entries from the time without a counter therefore cannot pass for checked ones, and a thread
    // that loads the pointer finds the mapping complete.
    seen_ = std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(p)).load(std::memory_order_acquire);
    dropCaches();
    std::atomic_ref<uint32_t*>(counter_).store(static_cast<uint32_t*>(p), std::memory_order_release);
}

void Store::dropCaches() {
    cache_.clear();
    dropValues();
}

void Store::dropValues() {
    values_.clear();
    valuesBytes_ = 0;
}

// Must run before a cache is read. Without a counter a change by another process cannot be
// noticed, so nothing is kept. The count is taken before the data is read: if a commit falls
// between the two, the entry made is newer than seen_ says and is merely dropped too early.
void Store::syncCache() {
    if (!counter_) {
        dropCaches();
        return;
    }
    const uint32_t c = std::atomic_ref<uint32_t>(*counter_).load(std::memory_order_acquire);
    // Only equality is tested, so the counter may wrap past its 32 bits.
    if (c != seen_) {
        dropCaches();
        seen_ = c;
    }
}

// Called after a commit. It steps the counter and wakes all waiters, and keeps this store's path
// cache when nobody else has written meanwhile. With seen_ at 7, an old count of 7 makes seen_ 8
// and keeps the cache; an old count of 9 shows two foreign changes, so the cache is dropped and
// seen_ becomes 10.
void Store::bumpCounter() {
    if (!counter_ || !counterWritable_) {
        dropCaches();
        return;
    }
    const uint32_t old = std::atomic_ref<uint32_t>(*counter_).fetch_add(1, std::memory_order_acq_rel);
    if (old != seen_) dropCaches();
    seen_ = old + 1;
    futexWake(counter_);
    // A write through the file (not the mapping) for the change waits that
    // watch the folder: the log's own writes come before the commit shows.
    const uint8_t touch = 1;
    [[maybe_unused]] const ssize_t n = ::pwrite(counterFd_, &touch, 1, kCounterTouchOffset);
}

// Does not take the store's mutex; the atomic load of the pointer pairs with the store in
// mapCounter. nullopt means that there is no counter to compare with.
std::optional<uint32_t> Store::changeCounter() {
    uint32_t* c = std::atomic_ref<uint32_t*>(counter_).load(std::memory_order_acquire);
    if (!c) return std::nullopt;
    return std::atomic_ref<uint32_t>(*c).load(std::memory_order_acquire);
}

// Sleeps until the counter differs from seen or the slice is over, and returns at once when it
// already differs. The reason for the return is not reported, and a signal may also end the sleep,
// so the caller has to read the counter again. A slice of 1500 ms becomes 1 s and 500000000 ns.
void Store::waitCounter(uint32_t seen, std::chrono::milliseconds slice) {
    uint32_t* c = std::atomic_ref<uint32_t*>(counter_).load(std::memory_order_acquire);
    if (!c) {
        std::this_thread::sleep_for(slice);
        return;
    }
    timespec ts{};
    ts.tv_sec = time_t(slice.count() / 1000);
    ts.tv_nsec = long(slice.count() % 1000) * 1000000L;
    futexWait(c, seen, &ts);
}

// Watches the folder and not single files, since the database, its log and the counter may be
// created or replaced during the wait. The caller owns the descriptor returned. It does not block,
// so the caller polls it. -1 means that no watch could be set up, for example because the user's
// folder is not open yet.
int Store::openChangeWatch() {
    std::string folder;
    if (ownerUid_) {
        if (placeFd_ < 0) return -1;
        // The path through /proc/self/fd leads to the folder already held open, even if its name
        // has meanwhile come to mean another one.
        folder = kFdPrefix + std::to_string(placeFd_);
    } else {
        folder = fs::path(file_).parent_path().string();
    }
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return -1;
    constexpr uint32_t kEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fd, folder.c_str(), kEvents) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Comes before the read methods of a call: it opens the database if needed, makes sure that the
// schema was checked, and drops the caches when another process has written.
uint32_t Store::beginRead() {
    if (!db_) {
        const uint32_t code = openDb(false);
        if (code != ERROR_SUCCESS) return code;
    } else if (!schemaReady_) {
        const uint32_t code = checkSchema();
        if (code != ERROR_SUCCESS) return code;
    }
    syncCache();
    return ERROR_SUCCESS;
}

namespace {
// Creates the tables and the root key in one transaction.
int initSchema(sqlite3* db) {
    // Starts as busy so that the loop runs at least once; any other result, success included, ends
    // it.
    int rc = SQLITE_BUSY;
    for (int attempt = 0; attempt < kWriteAttempts && (rc & 0xFF) == SQLITE_BUSY; ++attempt)
        rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        // The root row has id 1 and parent 0. No row has id 0, so walks up the parent chain end
        // there.
        const std::string root =
            "INSERT OR IGNORE INTO keys(id, parent, name, uname, mtime, vchg, nchg, tvchg, tnchg) "
            "VALUES(1, 0, x'', x'', " + std::to_string(fileTimeNow()) + ", 0, 0, 0, 0)";
        rc = sqlite3_exec(db, root.c_str(), nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // SQLite ends the transaction itself after some errors, and a ROLLBACK without one would fail.
    // Autocommit being off shows that it is still open.
    if (rc != SQLITE_OK && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
}

}  // namespace

// Takes the side files along with the database, so that an abandoned temporary database leaves no
// log or journal behind.
void Store::removeFiles(const std::string& base) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        // Most are not there; one left is a name of this process's alone,
        // never read.
        (void)platform::files::removeAt(dirFd(), pathAt(base + suffix).c_str());
}

// Success also covers a lost race: when another process has put its database in place first, that
// one stays and this one is thrown away.
uint32_t Store::createFile() {
    if (placeFd_ < 0) {
        const fs::path dir = fs::path(file_).parent_path();
        std::error_code ec;
        if (!fs::is_directory(dir, ec) && !paths::ensureDir(dir))
            return setError(ERROR_CANTWRITE, "registry database " + file_ + ": cannot create the folder " +
                                                 dir.string() + ": " + std::strerror(errno));
    }

    // The database is made complete (WAL mode, tables, root key) under a
    // name of its own and then moved into place, so that processes racing
    // to create it never see a half-made one.
    static std::atomic<unsigned> sequence{0};
    // The process id separates processes and the sequence number separates threads and repeated
    // tries, giving for example "hive.db.new-4321-0". O_EXCL below refuses a name left over from
    // an earlier process with the same id.
    const std::string tmp =
        baseName() + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(sequence++);
    const mode_t mode = ownerUid_ ? 0600 : 0644;  // user hives are private
    // Made empty for SQLite, which writes and syncs it itself.
    const int fd = ::openat(dirFd(), pathAt(tmp).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return setError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE,
                        "registry database " + file_ + ": cannot create it: " + std::strerror(errno));
    ::close(fd);
    sqlite3* db = nullptr;
    const char* vfs = folderVfs();
    int rc = sqlite3_open_v2(dbName(tmp).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, vfs);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = initSchema(db);
    // Copied now, because the text belongs to the connection and is gone once it is closed.
    std::string message = rc == SQLITE_OK ? "" : (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // The close has to succeed: closing the last connection writes the WAL back into the database
    // file, and only that one file is moved into place. Content still in the log would be lost
    // with the temporary name.
    if (sqlite3_close(db) != SQLITE_OK && rc == SQLITE_OK) {
        rc = SQLITE_ERROR;
        message = "cannot close the new database";
    }
    const std::string tmpPath = pathAt(tmp), finalPath = pathAt(baseName());
    // A rename that replaces nothing. A hard link would do the same, but
    // while both names exist the file has two links, and a process opening
    // the registry then refuses it (checkFiles).
    if (const int moved = rc == SQLITE_OK ? platform::files::renameAt(dirFd(), tmpPath.c_str(), dirFd(),
                                                                       finalPath.c_str(), RENAME_NOREPLACE)
                                          : 0;
        moved != 0 && moved != EEXIST) {
        // Where the file system cannot rename so: the hard link.
        if (const int linked = platform::files::linkAt(dirFd(), tmpPath.c_str(), dirFd(), finalPath.c_str());
            linked != 0 && linked != EEXIST) {
            rc = SQLITE_CANTOPEN;
            message = std::strerror(linked);
        }
    }
    // After a rename the temporary name is already gone. After a hard link this brings the
    // database back to a single link, which fileTrusted requires. After a failure or a lost race
    // it removes the unused database.
    removeFiles(tmp);
    // The new name on disk (SQLite syncs the file's own writes).
    if (rc == SQLITE_OK) {
        // Uses the folder descriptor of a user's hive, or opens the machine folder for this one
        // sync. Without the sync a power cut could take back the new name although the file's
        // content is on disk.
        const int folder = placeFd_ >= 0 ? placeFd_ : ::open(fs::path(file_).parent_path().c_str(),
                                                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int synced = folder >= 0 ? platform::files::syncFolderAt(folder) : errno;
        if (folder >= 0 && folder != placeFd_) ::close(folder);
        if (synced != 0) {
            rc = SQLITE_IOERR;
            message = std::string("its name is not on disk: ") + std::strerror(synced);
        }
    }
    if (rc != SQLITE_OK)
        return setError(ERROR_CANTWRITE, "registry database " + file_ + ": cannot create it: " + message);
    return ERROR_SUCCESS;
}

// Opens the folder of the user's hive and keeps its descriptor, to which all later file names are
// relative. A missing folder is no error for a read: the result is success with placeFd_ still -1,
// and openDb tests for exactly that.
uint32_t Store::openPlace(bool create) {
    std::string why;
    const int fd = paths::openUserPlace(paths::UserPlace::Registry, *ownerUid_, create, &why);
    if (fd >= 0) {
        placeFd_ = fd;
        ownerGid_ = primaryGroupOf(*ownerUid_);
        return ERROR_SUCCESS;
    }
    // Saved at once, since building the message may change errno.
    const int err = errno;
    if (err == ENOENT && !create) return ERROR_SUCCESS;
    const uint32_t code =
        (err == EACCES || err == EPERM) ? ERROR_ACCESS_DENIED : (create ? ERROR_CANTWRITE : ERROR_CANTREAD);
    return setError(code, "registry hive of user " + std::to_string(*ownerUid_) + ": " + why);
}

// Accepts a regular file with exactly one name that belongs to the hive's user, to the process's
// effective user or to an owner that paths::isTrustedOwner accepts. Links fail the first test as
// long as the caller used lstat-like calls, as statAt does.
bool Store::fileTrusted(const struct stat& st) const {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           ((ownerUid_ && st.st_uid == *ownerUid_) || st.st_uid == ::geteuid() || paths::isTrustedOwner(st.st_uid));
}

// Examines the database and each file beside it that SQLite or mapCounter would open. The folder
// test is for the machine store alone, since a user's folder has come through openUserPlace. Side
// files that do not exist are passed over.
uint32_t Store::checkFiles() {
    if (placeFd_ < 0) {
        // HKLM: its folder must be one that only trusted users write to.
        struct stat dir {};
        const std::string folder = fs::path(file_).parent_path().string();
        if (::lstat(folder.c_str(), &dir) == 0 &&
            (!S_ISDIR(dir.st_mode) || (dir.st_mode & S_IWOTH) || !paths::isTrustedOwner(dir.st_uid)))
            return setError(ERROR_ACCESS_DENIED, "registry folder " + folder +
                                                     " is a link, belongs to user " + std::to_string(dir.st_uid) +
                                                     " or may be written by anybody: the registry is not used");
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal", "-chg"}) {
        const std::string name = baseName() + suffix;
        struct stat st {};
        if (statAt(name, st) != 0) {
            if (errno == ENOENT) continue;
            return setError(ERROR_CANTREAD, "registry database " + file_ + ": " + name + ": " + std::strerror(errno));
        }
        if (fileTrusted(st)) continue;
        std::string why;
        if (S_ISLNK(st.st_mode))
            why = "is a link";
        else if (!S_ISREG(st.st_mode))
            why = "is not a regular file";
        else if (st.st_nlink != 1)
            why = "has " + std::to_string(st.st_nlink) + " links";
        else
            why = "belongs to user " + std::to_string(st.st_uid) +
                  (ownerUid_ ? ", not to user " + std::to_string(*ownerUid_) : std::string());
        return setError(ERROR_ACCESS_DENIED, "registry database " + file_ + ": " + name + " " + why +
                                                 ": the hive is not used");
    }
    return ERROR_SUCCESS;
}

// The following helpers hide the two ways to name a file. With placeFd_ open, names are relative
// to that folder, so renaming a parent folder does not lead elsewhere; without it they are full
// paths built from file_.
std::string Store::baseName() const { return placeFd_ >= 0 ? kUserHive : fs::path(file_).filename().string(); }

int Store::dirFd() const { return placeFd_ >= 0 ? placeFd_ : AT_FDCWD; }

std::string Store::pathAt(const std::string& name) const {
    return placeFd_ >= 0 ? name : (fs::path(file_).parent_path() / name).string();
}

// SQLite takes only a path, not a folder descriptor, so the descriptor is written into the name:
// with placeFd_ 7 the hive becomes "/proc/self/fd/7/hive.db". keepFolderName leaves this form
// alone.
std::string Store::dbName(const std::string& base) const {
    return placeFd_ >= 0 ? kFdPrefix + std::to_string(placeFd_) + "/" + base : pathAt(base);
}

// Does not follow a link, so checkFiles sees the link itself and can refuse it.
int Store::statAt(const std::string& name, struct stat& st) const {
    return ::fstatat(dirFd(), pathAt(name).c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

// Finds the first of the database file and its folder that cannot be written and words the reason,
// with owner and mode such as "0444". A path that is writable or missing is passed over; if
// neither explains the state, the general sentence at the end is returned.
std::string Store::whyReadOnly() const {
    // The file, then its folder (SQLite writes its journal beside it).
    const std::string folder = placeFd_ >= 0 ? "." : fs::path(file_).parent_path().string();
    for (const std::string& path : {pathAt(baseName()), folder}) {
        if (::faccessat(dirFd(), path.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT) continue;
        const bool inFolder = path == folder;
        if (errno != EACCES)
            return std::string("cannot be written: ") + (inFolder ? "its folder: " : "") + std::strerror(errno);
        // Refused by the mode: one that bars even the owner (set so by hand),
        // or this user's rights.
        struct stat st {};
        if (::fstatat(dirFd(), path.c_str(), &st, 0) != 0) break;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        const std::string owner = "uid " + std::to_string(st.st_uid);
        if (!(st.st_mode & S_IWUSR))
            return std::string("cannot be written: ") + (inFolder ? "its folder's" : "its") + " mode is " + mode +
                   ", which lets not even its owner (" + owner + ") write " + (inFolder ? "in it" : "it");
        return std::string("is read-only for this user (") + (inFolder ? "its folder" : "it") + " is " + owner +
               "'s, mode " + mode + ")";
    }
    return "is read-only for this user";
}

// Runs body in one write transaction. Only ERROR_SUCCESS commits; every other code undoes all that
// body did and is returned, so even ERROR_FILE_NOT_FOUND from one step takes back the steps before
// it. body must not call write or snapshot, because SQLite refuses a BEGIN inside a transaction.
uint32_t Store::write(const std::function<uint32_t(Txn&)>& body) {
    uint32_t code = openDb(true);
    if (code != ERROR_SUCCESS) return code;
    if (readOnly_)
        return setError(ERROR_ACCESS_DENIED, "registry database " + file_ + " " + whyReadOnly());
    if (!schemaReady_) return notOurs();
    // An earlier attempt may have found no counter file or no right to create one, so it is tried
    // again before this change has to be announced.
    if (!counter_) mapCounter(true);
    syncCache();
    sqlite3_stmt* begin = stmt(BeginImmediate);
    sqlite3_stmt* commit = stmt(Commit);
    sqlite3_stmt* rollback = stmt(Rollback);
    if (!begin || !commit || !rollback) return fail(sqlite3_errcode(db_), "preparing a statement", true);
    int rc = SQLITE_BUSY;
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        // BEGIN IMMEDIATE takes the write lock before body reads anything. What body looks up is
        // thus the latest state and stays so until the commit. The Use resets the statement before
        // each new try.
        Use u(begin);
        rc = sqlite3_step(begin);
        if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) break;
    }
    if (rc != SQLITE_DONE) return fail(rc, "starting a write", true);

    Txn t(*this);
    t.now_ = fileTimeNow();
    // Remembered values may be changed by body, and the cache also holds "not found" answers that
    // a new value would make wrong. The path cache may stay: it holds only keys that were found,
    // and the methods that delete or rename keys drop it themselves.
    dropValues();
    // While this is set, readValue neither uses nor fills the value cache, so data not yet
    // committed is not remembered.
    inTransaction_ = true;
    code = body(t);
    inTransaction_ = false;
    if (code == ERROR_SUCCESS) {
        Use u(commit);
        rc = sqlite3_step(commit);
        if (rc != SQLITE_DONE) code = fail(rc, "committing", true);
    }
    if (code != ERROR_SUCCESS) {
        // A failed commit can leave the transaction open, while some errors make SQLite roll back
        // by itself. Only an open one needs the ROLLBACK.
        if (!sqlite3_get_autocommit(db_)) {
            Use u(rollback);
            sqlite3_step(rollback);
        }
        // Paths resolved inside body may point to keys that the rollback has just removed.
        dropCaches();
        return code;
    }
    // Only after the commit, so that a woken waiter or a process that drops its caches reads the
    // new state.
    bumpCounter();
    return ERROR_SUCCESS;
}

// Runs body in one read transaction so that all its queries see the same state while other
// processes write. It cannot be used inside write. Without data there is nothing to hold still,
// and body runs directly.
uint32_t Store::snapshot(const std::function<uint32_t()>& body) {
    if (!hasData()) return body();
    sqlite3_stmt* begin = stmt(Begin);
    sqlite3_stmt* commit = stmt(Commit);
    if (!begin || !commit) return fail(sqlite3_errcode(db_), "preparing a statement");
    {
        Use u(begin);
        const int rc = sqlite3_step(begin);
        if (rc != SQLITE_DONE) return fail(rc, "starting a read");
    }
    inTransaction_ = true;
    const uint32_t code = body();
    inTransaction_ = false;
    {
        Use u(commit);
        sqlite3_step(commit);
    }
    // If the COMMIT did not end the transaction, it is ended here; an open one would make the next
    // BEGIN fail and keep reading the old state.
    if (!sqlite3_get_autocommit(db_)) {
        Use u(stmt(Rollback));
        sqlite3_step(stmt(Rollback));
    }
    return code;
}

// A store without data has its root key and no other, the same answer that a fresh database would
// give.
uint32_t Store::keyExists(int64_t id, bool& exists) {
    if (!hasData()) {
        exists = id == kRootId;
        return ERROR_SUCCESS;
    }
    sqlite3_stmt* s = stmt(KeyExists);
    if (!s) return fail(sqlite3_errcode(db_), "preparing a statement");
    Use u(s);
    sqlite3_bind_int64(s, 1, id);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        exists = true;
        return ERROR_SUCCESS;
    }
    if (rc == SQLITE_DONE) {
        exists = false;
        return ERROR_SUCCESS;
    }
    return fail(rc, "reading a key");
}

// Finds a direct child regardless of case and returns its name as stored. ERROR_FILE_NOT_FOUND
// comes without an error text, because callers such as createPath take it as a normal answer;
// resolve adds the text itself.
uint32_t Store::lookupChild(int64_t parent, std::u16string_view name, int64_t& id, std::u16string& stored) {
    sqlite3_stmt* s = stmt(LookupChild);
    if (!s) return fail(sqlite3_errcode(db_), "preparing a statement");
    const std::string uname = upperBytes(name);
    Use u(s);
    sqlite3_bind_int64(s, 1, parent);
    bindBlob(s, 2, uname);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        id = sqlite3_column_int64(s, 0);
        stored = fromNameBytes(sqlite3_column_blob(s, 1), sqlite3_column_bytes(s, 1));
        return ERROR_SUCCESS;
    }
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    return fail(rc, "looking up a key");
}

// Follows rel from the key base, part by part, to an id. storedPath is relative to base and has
// the stored case. A part that is missing gives ERROR_FILE_NOT_FOUND while base exists and
// ERROR_KEY_DELETED when base itself is gone.
uint32_t Store::resolve(int64_t base, std::u16string_view rel, int64_t& id, std::u16string& storedPath,
                       bool useCache) {
    std::vector<std::u16string_view> comps;
    if (!splitPath(rel, comps))
        return setError(ERROR_INVALID_PARAMETER, "invalid registry key path \"" + text::toUtf8(rel, text::substitute) +
                                                     "\": a name is longer than 255 characters or holds a NUL");
    const auto missing = [&](uint32_t code) {
        return setError(code, code == ERROR_KEY_DELETED ? "the registry key was deleted (" + file_ + ")"
                                                        : "registry key \"" + text::toUtf8(rel, text::substitute) +
                                                              "\" not found in " + file_);
    };
    if (comps.empty()) {
        bool exists = false;
        const uint32_t code = keyExists(base, exists);
        if (code != ERROR_SUCCESS) return code;
        if (!exists) return missing(ERROR_KEY_DELETED);
        id = base;
        storedPath.clear();
        return ERROR_SUCCESS;
    }
    // The key is the base id as four UTF-16 units, followed by the upper-cased parts joined with
    // single backslashes. From base 1, "software\x" and "\SOFTWARE\\X\" thus share the entry 1, 0,
    // 0, 0, "SOFTWARE\X". The fixed length of the id keeps ids and names apart.
    std::u16string cacheKey;
    cacheKey.reserve(rel.size() + 4);
    for (int i = 0; i < 4; ++i) cacheKey.push_back(char16_t(uint64_t(base) >> (16 * i)));
    for (size_t i = 0; i < comps.size(); ++i) {
        if (i) cacheKey.push_back(u'\\');
        for (char16_t c : comps[i]) cacheKey.push_back(text::upperUnit(c));
    }
    // Cached paths are used only with a counter, since without one a key deleted by another
    // process would still seem to be there.
    if (useCache && counter_) {
        const auto it = cache_.find(cacheKey);
        if (it != cache_.end()) {
            id = it->second.id;
            storedPath = it->second.storedPath;
            return ERROR_SUCCESS;
        }
    }
    if (!hasData()) return missing(base == kRootId ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED);
    int64_t cur = base;
    std::u16string stored, name;
    for (size_t i = 0; i < comps.size(); ++i) {
        int64_t next = 0;
        const uint32_t code = lookupChild(cur, comps[i], next, name);
        if (code == ERROR_FILE_NOT_FOUND) {
            bool exists = true;
            // The root row is never deleted, as deleteKey refuses it and deleteTree keeps it, so
            // the extra query is made only for other keys.
            if (base != kRootId) {
                const uint32_t c2 = keyExists(base, exists);
                if (c2 != ERROR_SUCCESS) return c2;
            }
            return missing(exists ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED);
        }
        if (code != ERROR_SUCCESS) return code;
        if (i) stored.push_back(u'\\');
        stored += name;
        cur = next;
    }
    id = cur;
    storedPath = stored;
    if (useCache && counter_) {
        // Misses are not stored, so creating a key never makes an entry wrong.
        if (cache_.size() >= kCacheLimit) cache_.clear();
        cache_.emplace(std::move(cacheKey), Cached{cur, std::move(stored)});
    }
    return ERROR_SUCCESS;
}

// Reports type and full size, and copies into buf only if the whole value fits. A buffer that is
// too small still gives ERROR_SUCCESS, so the caller must compare size with bufSize: a 10-byte
// value with bufSize 4 sets size to 10 and leaves buf untouched. whole, when given, receives the
// complete data.
uint32_t Store::readValue(int64_t key, std::u16string_view name, uint32_t& type, uint32_t& size, uint8_t* buf,
                          uint32_t bufSize, std::vector<uint8_t>* whole) {
    if (!hasData()) return key == kRootId ? ERROR_FILE_NOT_FOUND : keyDeleted();
    const std::string uname = upperBytes(name);
    // Eight raw bytes of the key id followed by the upper-cased name, so the same name under two
    // keys gives two entries, and two spellings of one name share an entry.
    std::string cacheKey(sizeof key, '\0');
    std::memcpy(cacheKey.data(), &key, sizeof key);
    cacheKey += uname;
    const auto answer = [&](const CachedValue& v) {
        if (!v.found)
            return setError(ERROR_FILE_NOT_FOUND,
                            "registry value \"" + text::toUtf8(name, text::substitute) + "\" not found");
        type = v.type;
        size = uint32_t(v.data.size());
        if (buf && size <= bufSize && size > 0) std::memcpy(buf, v.data.data(), size);
        if (whole) whole->assign(v.data.begin(), v.data.end());
        return ERROR_SUCCESS;
    };
    if (counter_ && !inTransaction_) {
        const auto it = values_.find(cacheKey);
        if (it != values_.end()) return answer(it->second);
    }
    sqlite3_stmt* s = stmt(ReadValue);
    if (!s) return fail(sqlite3_errcode(db_), "preparing a statement");
    CachedValue read;
    {
        Use u(s);
        sqlite3_bind_int64(s, 1, key);
        bindBlob(s, 2, uname);
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            read.found = true;
            read.type = uint32_t(sqlite3_column_int64(s, 0));
            const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, 1));
            read.data.assign(p, p + sqlite3_column_bytes(s, 1));
        } else if (rc != SQLITE_DONE) {
            return fail(rc, "reading a value");
        }
    }
    // No row can mean a missing value or a deleted key. The extra query tells them apart, and only
    // the first is remembered as "not found".
    if (!read.found) {
        const uint32_t code = requireKey(key);
        if (code != ERROR_SUCCESS) return code;
    }
    // The answer is given before read is moved into the cache, which leaves it empty.
    const uint32_t code = answer(read);
    if (counter_ && !inTransaction_ && read.data.size() <= kCachedValueLimit) {
        if (values_.size() >= kCacheLimit || valuesBytes_ + read.data.size() > kCachedValuesBytes) dropValues();
        valuesBytes_ += read.data.size();
        values_.emplace(std::move(cacheKey), std::move(read));
    }
    return code;
}

template <typename Row>
uint32_t Store::enumAt(Sql which, int64_t key, uint32_t index, const char* what, Row&& row) {
    if (hasData()) {
        sqlite3_stmt* s = stmt(which);
        if (!s) return fail(sqlite3_errcode(db_), "preparing a statement");
        Use u(s);
        sqlite3_bind_int64(s, 1, key);
        sqlite3_bind_int64(s, 2, index);
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            row(s);
            return ERROR_SUCCESS;
        }
        if (rc != SQLITE_DONE) return fail(rc, what);
    }
    const uint32_t code = requireKey(key);
    return code == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : code;
}

uint32_t Store::enumKey(int64_t key, uint32_t index, std::u16string& name) {
    return enumAt(EnumKey, key, index, "enumerating sub-keys", [&](sqlite3_stmt* s) {
        name = fromNameBytes(sqlite3_column_blob(s, 0), sqlite3_column_bytes(s, 0));
    });
}

uint32_t Store::enumValue(int64_t key, uint32_t index, std::u16string& name, uint32_t* type,
                          std::vector<uint8_t>* data) {
    return enumAt(EnumValue, key, index, "enumerating values", [&](sqlite3_stmt* s) {
        name = fromNameBytes(sqlite3_column_blob(s, 0), sqlite3_column_bytes(s, 0));
        if (type) *type = uint32_t(sqlite3_column_int64(s, 1));
        if (data) {
            const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, 2));
            data->assign(p, p + sqlite3_column_bytes(s, 2));
        }
    });
}

// Reads the four change stamps of a key: v and n for its own values and sub-key names, tv and tn
// for the same including everything below it. A waiter can compare them with earlier ones. A store
// without data gives zeros, which are also the stamps of a fresh root.
uint32_t Store::readStamps(int64_t key, Stamps& out) {
    out = Stamps{};
    if (!hasData()) {
        return key == kRootId ? ERROR_SUCCESS : keyDeleted();
    }
    sqlite3_stmt* s = stmt(KeyRow);
    if (!s) return fail(sqlite3_errcode(db_), "preparing a statement");
    Use u(s);
    sqlite3_bind_int64(s, 1, key);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return keyDeleted();
    if (rc != SQLITE_ROW) return fail(rc, "reading a key");
    out.v = sqlite3_column_int64(s, 1);
    out.n = sqlite3_column_int64(s, 2);
    out.tv = sqlite3_column_int64(s, 3);
    out.tn = sqlite3_column_int64(s, 4);
    return ERROR_SUCCESS;
}

uint32_t Store::queryInfo(int64_t key, KeyInfo& info) {
    info = KeyInfo{};
    if (!hasData()) {
        return key == kRootId ? ERROR_SUCCESS : keyDeleted();
    }
    // The time, the sub-key figures and the value figures come from three queries. The snapshot
    // keeps a write in between from mixing two states.
    return snapshot([&]() -> uint32_t {
        {
            sqlite3_stmt* s = stmt(KeyRow);
            if (!s) return fail(sqlite3_errcode(db_), "preparing a statement");
            Use u(s);
            sqlite3_bind_int64(s, 1, key);
            const int rc = sqlite3_step(s);
            if (rc == SQLITE_DONE) return keyDeleted();
            if (rc != SQLITE_ROW) return fail(rc, "reading a key");
            info.lastWriteTime = sqlite3_column_int64(s, 0);
        }
        {
            sqlite3_stmt* s = stmt(InfoKeys);
            if (!s) return fail(sqlite3_errcode(db_), "preparing a statement");
            Use u(s);
            sqlite3_bind_int64(s, 1, key);
            const int rc = sqlite3_step(s);
            if (rc != SQLITE_ROW) return fail(rc, "counting sub-keys");
            info.subKeys = uint32_t(sqlite3_column_int64(s, 0));
            // The query measures bytes: a longest name of 12 bytes is 6 UTF-16 units. The length
            // of value data below stays in bytes.
            info.maxSubKeyLen = uint32_t(sqlite3_column_int64(s, 1) / 2);
        }
        {
            sqlite3_stmt* s = stmt(InfoVals);
            if (!s) return fail(sqlite3_errcode(db_), "preparing a statement");
            Use u(s);
            sqlite3_bind_int64(s, 1, key);
            const int rc = sqlite3_step(s);
            if (rc != SQLITE_ROW) return fail(rc, "counting values");
            info.values = uint32_t(sqlite3_column_int64(s, 0));
            info.maxValueNameLen = uint32_t(sqlite3_column_int64(s, 1) / 2);
            info.maxValueLen = uint32_t(sqlite3_column_int64(s, 2));
        }
        return ERROR_SUCCESS;
    });
}

// Lists direct sub-keys and values in name order. A deleted key gives two empty lists and success,
// as its existence is not checked. The two queries agree with each other only if the caller runs
// this inside snapshot or write.
uint32_t Store::listKey(int64_t key, std::vector<std::pair<int64_t, std::u16string>>& subKeys,
                        std::vector<std::tuple<std::u16string, uint32_t, std::vector<uint8_t>>>& values) {
    subKeys.clear();
    values.clear();
    if (!hasData()) return ERROR_SUCCESS;
    {
        sqlite3_stmt* s = stmt(ListKeys);
        if (!s) return fail(sqlite3_errcode(db_), "preparing a statement");
        Use u(s);
        sqlite3_bind_int64(s, 1, key);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW)
            subKeys.emplace_back(sqlite3_column_int64(s, 0),
                                 fromNameBytes(sqlite3_column_blob(s, 1), sqlite3_column_bytes(s, 1)));
        if (rc != SQLITE_DONE) return fail(rc, "listing sub-keys");
    }
    sqlite3_stmt* s = stmt(ListVals);
    if (!s) return fail(sqlite3_errcode(db_), "preparing a statement");
    Use u(s);
    sqlite3_bind_int64(s, 1, key);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, 2));
        values.emplace_back(fromNameBytes(sqlite3_column_blob(s, 0), sqlite3_column_bytes(s, 0)),
                            uint32_t(sqlite3_column_int64(s, 1)),
                            std::vector<uint8_t>(p, p + sqlite3_column_bytes(s, 2)));
    }
    if (rc != SQLITE_DONE) return fail(rc, "listing values");
    return ERROR_SUCCESS;
}

// ----- writes

namespace {
// Runs a statement that returns no rows.
template <typename Bind>
int run(sqlite3_stmt* s, Bind bind) {
    // A statement that could not be prepared is reported as SQLITE_ERROR, so callers need only
    // look at the result. deleteKey also uses this for a query and takes SQLITE_ROW as "a row
    // exists".
    if (!s) return SQLITE_ERROR;
    Use u(s);
    bind(s);
    return sqlite3_step(s);
}
}  // namespace

uint32_t Store::keyDeleted() { return setError(ERROR_KEY_DELETED, "the registry key was deleted (" + file_ + ")"); }

// Called before a change or after an empty result. The vals table does not refer to keys, so
// without this check a value could be stored under an id that no longer exists.
uint32_t Store::requireKey(int64_t id) {
    bool exists = false;
    const uint32_t code = keyExists(id, exists);
    if (code != ERROR_SUCCESS) return code;
    return exists ? ERROR_SUCCESS : keyDeleted();
}

// Also serves as the existence check of the methods that delete or rename. It has to run before
// the row goes, because the parent cannot be found afterwards.
uint32_t Store::parentOf(int64_t id, int64_t& parent) {
    sqlite3_stmt* s = stmt(KeyRow);
    if (!s) return fail(sqlite3_errcode(db_), "preparing a statement", true);
    Use u(s);
    sqlite3_bind_int64(s, 1, id);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return keyDeleted();
    if (rc != SQLITE_ROW) return fail(rc, "reading a key", true);
    parent = sqlite3_column_int64(s, 5);
    return ERROR_SUCCESS;
}

// Records a change of key's values, its sub-key names or both. The key gets a new write time and
// stamps; the keys above it get only the subtree stamps. For a value set in key 9 with parents 4
// and 1, row 9 gets vchg and tvchg, and rows 4 and 1 get tvchg alone.
uint32_t Store::touch(Txn& t, int64_t key, bool values, bool names) {
    int64_t stamp = 0;
    const uint32_t code = t.stamp(stamp);
    if (code != ERROR_SUCCESS) return code;
    int rc = run(stmt(TouchKey), [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, key);
        sqlite3_bind_int64(s, 2, t.now());
        sqlite3_bind_int64(s, 3, stamp);
        sqlite3_bind_int(s, 4, values);
        sqlite3_bind_int(s, 5, names);
    });
    // Up the parent chain one row at a time: a recursive query would build a
    // temporary table for every write.
    for (int64_t id = key; rc == SQLITE_DONE;) {
        sqlite3_stmt* p = stmt(Parent);
        if (!p) return fail(sqlite3_errcode(db_), "preparing a statement", true);
        {
            Use u(p);
            sqlite3_bind_int64(p, 1, id);
            rc = sqlite3_step(p);
            if (rc != SQLITE_ROW) break;
            id = sqlite3_column_int64(p, 0);
        }
        // The parent of the root row is 0, so the walk has passed the top and is complete.
        if (id == 0) {
            rc = SQLITE_DONE;
            break;
        }
        rc = run(stmt(TouchSubtree), [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, id);
            sqlite3_bind_int64(s, 2, stamp);
            sqlite3_bind_int(s, 3, values);
            sqlite3_bind_int(s, 4, names);
        });
    }
    return rc == SQLITE_DONE ? ERROR_SUCCESS : fail(rc, "recording a change", true);
}

// Follows rel like resolve, but inserts each part that is missing. created tells whether at least
// one key was new. If SOFTWARE exists, "software\A\B" inserts A and B and gives the stored path
// "SOFTWARE\A\B": found keys keep their stored case, new ones take the caller's.
uint32_t Store::createPath(Txn& t, int64_t base, std::u16string_view rel, int64_t& id, std::u16string& storedPath,
                           bool& created) {
    created = false;
    std::vector<std::u16string_view> comps;
    if (!splitPath(rel, comps))
        return setError(ERROR_INVALID_PARAMETER, "invalid registry key path \"" + text::toUtf8(rel, text::substitute) +
                                                     "\": a name is longer than 255 characters or holds a NUL");
    uint32_t code = requireKey(base);
    if (code != ERROR_SUCCESS) return code;
    int64_t cur = base;
    std::u16string stored, name;
    for (size_t i = 0; i < comps.size(); ++i) {
        int64_t next = 0;
        // Below a key that was just inserted nothing can exist yet, so the lookups end with the
        // first new key.
        code = created ? ERROR_FILE_NOT_FOUND : lookupChild(cur, comps[i], next, name);
        if (code == ERROR_FILE_NOT_FOUND) {
            int64_t stamp = 0;
            code = t.stamp(stamp);
            if (code != ERROR_SUCCESS) return code;
            const std::string nb = nameBytes(comps[i]);
            const std::string ub = upperBytes(comps[i]);
            const int rc = run(stmt(InsertKey), [&](sqlite3_stmt* s) {
                sqlite3_bind_int64(s, 1, cur);
                bindBlob(s, 2, nb);
                bindBlob(s, 3, ub);
                sqlite3_bind_int64(s, 4, t.now());
                sqlite3_bind_int64(s, 5, stamp);
            });
            if (rc != SQLITE_DONE) return fail(rc, "creating a key", true);
            // Read before any other insert on this connection could replace it; touch, which
            // follows, only updates rows.
            next = sqlite3_last_insert_rowid(db_);
            code = touch(t, cur, false, true);
            if (code != ERROR_SUCCESS) return code;
            name.assign(comps[i]);
            created = true;
        } else if (code != ERROR_SUCCESS) {
            return code;
        }
        if (i) stored.push_back(u'\\');
        stored += name;
        cur = next;
    }
    id = cur;
    storedPath = std::move(stored);
    return ERROR_SUCCESS;
}

// Creates the value or replaces its type and data. On a conflict the name column is not updated,
// so the first spelling stays: storing "PATH" over "Path" keeps "Path". Storing the same data
// again still counts as a change and moves the stamps.
uint32_t Store::setValue(Txn& t, int64_t key, std::u16string_view name, uint32_t type, const uint8_t* data,
                         uint32_t size) {
    const uint32_t code = requireKey(key);
    if (code != ERROR_SUCCESS) return code;
    const std::string nb = nameBytes(name);
    const std::string ub = upperBytes(name);
    const int rc = run(stmt(UpsertValue), [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, key);
        bindBlob(s, 2, ub);
        bindBlob(s, 3, nb);
        sqlite3_bind_int64(s, 4, type);
        bindBytes(s, 5, data, size);
    });
    if (rc != SQLITE_DONE) return fail(rc, "storing a value", true);
    return touch(t, key, true, false);
}

uint32_t Store::deleteValue(Txn& t, int64_t key, std::u16string_view name) {
    const uint32_t code = requireKey(key);
    if (code != ERROR_SUCCESS) return code;
    const std::string ub = upperBytes(name);
    const int rc = run(stmt(DeleteValue), [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, key);
        bindBlob(s, 2, ub);
    });
    if (rc != SQLITE_DONE) return fail(rc, "deleting a value", true);
    // A DELETE that matches nothing is a success for SQLite, so the number of removed rows shows
    // whether the value was there.
    if (sqlite3_changes(db_) == 0)
        return setError(ERROR_FILE_NOT_FOUND,
                        "registry value \"" + text::toUtf8(name, text::substitute) + "\" not found");
    return touch(t, key, true, false);
}

// Removes one key without sub-keys. The values go with it by a statement of their own, because the
// schema has no cascade. The change is recorded on the parent, since the key's own row no longer
// exists.
uint32_t Store::deleteKey(Txn& t, int64_t id) {
    if (id == kRootId) return setError(ERROR_ACCESS_DENIED, "the root of a registry hive cannot be deleted");
    int64_t parent = 0;
    const uint32_t code = parentOf(id, parent);
    if (code != ERROR_SUCCESS) return code;
    const auto bindId = [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, id); };
    int rc = run(stmt(HasChildren), bindId);
    if (rc == SQLITE_ROW)
        return setError(ERROR_ACCESS_DENIED, "the registry key has sub-keys; delete them first or delete the tree");
    if (rc == SQLITE_DONE) rc = run(stmt(DeleteKeyVals), bindId);
    if (rc == SQLITE_DONE) rc = run(stmt(DeleteKeyRow), bindId);
    if (rc != SQLITE_DONE) return fail(rc, "deleting a key", true);
    // Cached paths may lead to the removed key, and the counter is not stepped before the commit,
    // so the cache is cleared here.
    dropCaches();
    return touch(t, parent, false, true);
}

// Changes only the name columns of one row. Everything below refers to the key by id, so sub-keys,
// values and open ids stay valid, while cached paths that contain the old name do not and are
// dropped.
uint32_t Store::renameKey(Txn& t, int64_t id, std::u16string_view newName) {
    if (id == kRootId) return setError(ERROR_ACCESS_DENIED, "the root of a registry hive cannot be renamed");
    std::vector<std::u16string_view> comps;
    if (newName.empty() || newName.find(u'\\') != std::u16string_view::npos || !splitPath(newName, comps) ||
        comps.size() != 1)
        return setError(ERROR_INVALID_PARAMETER, "invalid registry key name \"" +
                                                     text::toUtf8(newName, text::substitute) +
                                                     "\": empty, holds a backslash or a NUL, or is longer than 255 "
                                                     "characters");
    int64_t parent = 0;
    uint32_t code = parentOf(id, parent);
    if (code != ERROR_SUCCESS) return code;
    int64_t other = 0;
    std::u16string stored;
    code = lookupChild(parent, newName, other, stored);
    // The lookup ignores case, so a change from "queues" to "Queues" finds the key itself; only a
    // different id is a conflict.
    if (code == ERROR_SUCCESS && other != id)
        return setError(ERROR_ALREADY_EXISTS,
                        "a registry key named \"" + text::toUtf8(newName, text::substitute) + "\" exists");
    if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND) return code;
    const std::string nb = nameBytes(newName);
    const std::string ub = upperBytes(newName);
    const int rc = run(stmt(RenameKeyRow), [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, id);
        bindBlob(s, 2, nb);
        bindBlob(s, 3, ub);
    });
    if (rc != SQLITE_DONE) return fail(rc, "renaming a key", true);
    dropCaches();
    return touch(t, parent, false, true);
}

// Deletes everything below a key and, unless keepSelf is set, the key too. The root is always kept
// and only emptied. Values go before keys, because the query that finds them walks the key rows;
// once those were deleted the values could not be found any more.
uint32_t Store::deleteTree(Txn& t, int64_t id, bool keepSelf) {
    if (id == kRootId) keepSelf = true;
    int64_t parent = 0;
    const uint32_t code = parentOf(id, parent);
    if (code != ERROR_SUCCESS) return code;
    const auto bindId = [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, id); };
    int rc = run(stmt(DeleteSubtreeVals), bindId);
    if (rc == SQLITE_DONE) rc = run(stmt(DeleteSubtreeKeys), bindId);
    if (rc == SQLITE_DONE) rc = run(stmt(DeleteKeyVals), bindId);
    if (rc == SQLITE_DONE && !keepSelf) rc = run(stmt(DeleteKeyRow), bindId);
    if (rc != SQLITE_DONE) return fail(rc, "deleting a key tree", true);
    dropCaches();
    // A kept key reports the loss of its own values and sub-keys. A removed one is reported to its
    // parent as a change of names.
    return keepSelf ? touch(t, id, true, true) : touch(t, parent, false, true);
}


// ---------------------------------------------------------------- stores of the process

namespace {

// The map gives each file one Store per process, so all handles share its connection, caches and
// counter. mu guards the map only; each store has a mutex of its own.
struct Global {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Store>> stores;
};

std::atomic<uint64_t> gForkGeneration{0};
// Stores inherited through fork(): the child must neither use nor close the
// parent's connections, so they are kept here, unused, for good.
std::vector<std::shared_ptr<Store>>* gInherited = nullptr;

Global& global();

// The mutex is taken before fork and released on both sides. Otherwise a child forked while
// another thread changed the map would get it half changed, with a mutex that nobody is left to
// unlock.
void atforkPrepare() { global().mu.lock(); }
void atforkParent() { global().mu.unlock(); }
void atforkChild() {
    Global& g = global();
    if (!gInherited) gInherited = new std::vector<std::shared_ptr<Store>>;
    // The extra reference keeps the count above zero for good, so even when the child's handles
    // let go of a store its destructor does not run. The map is then empty, and the child opens
    // connections of its own.
    for (auto& [file, store] : g.stores) gInherited->push_back(store);
    g.stores.clear();
    gForkGeneration.fetch_add(1);
    g.mu.unlock();
}

// Made on first use and never freed, so it can still be used while the process exits. The fork
// handlers are registered in the same step; a fork before that has no stores to hand over.
Global& global() {
    static Global* g = [] {
        auto* created = new Global;
        ::pthread_atfork(atforkPrepare, atforkParent, atforkChild);
        return created;
    }();
    return *g;
}

}  // namespace

// Differs from an earlier result once the process has become a forked child, which tells the
// holder of a Store that it belongs to the parent and must be fetched anew.
uint64_t forkGeneration() { return gForkGeneration.load(std::memory_order_relaxed); }

// The file path alone decides which store is returned; ownerUid is used only when a new one is
// made.
std::shared_ptr<Store> storeForFile(const std::string& file, std::optional<uint32_t> ownerUid) {
    Global& g = global();
    std::lock_guard lock(g.mu);
    auto it = g.stores.find(file);
    if (it != g.stores.end()) return it->second;
    // 16 is the point at which unused stores are cleared out, not a limit: when all are held, the
    // map grows on. A use count of 1 means that only the map has the store, and no new holder can
    // get it from the map while mu is held.
    if (g.stores.size() >= 16) {
        // Drop stores nobody holds (tests make many roots).
        for (auto i = g.stores.begin(); i != g.stores.end();) {
            if (i->second.use_count() == 1)
                i = g.stores.erase(i);
            else
                ++i;
        }
    }
    auto store = std::make_shared<Store>(file, ownerUid);
    g.stores.emplace(file, store);
    return store;
}

std::shared_ptr<Store> storeFor(Root root) {
    std::string file = paths::registryDir().string();
    if (root.kind == Root::Kind::LocalMachine) {
        file += "/machine.db";
        return storeForFile(file, std::nullopt);
    }
    // The current user is looked up at each call, so the result follows setThreadUser.
    // HKEY_CURRENT_USER and Root::user with the same uid lead to the same path and so share one
    // Store.
    const uint32_t uid = root.kind == Root::Kind::CurrentUser ? currentUserUid() : root.uid;
    file = (paths::userPlace(paths::UserPlace::Registry, uid) / kUserHive).string();
    return storeForFile(file, uid);
}

}  // namespace platform::registry::detail

namespace platform::registry {
// Returns a copy, so the caller's text stays as it is when a later failure on the same thread
// replaces the stored one.
std::string lastErrorText() { return detail::tLastError; }
}  // namespace platform::registry
