#include "platform/files/Durable.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/crashpoint/CrashPoint.h"

namespace platform::files {

namespace fs = std::filesystem;
namespace crash = platform::crashpoint;

namespace {

int fail(std::string* why, const char* step, const fs::path& path, int code) {
    if (why) *why = std::string(step) + " " + path.string() + ": " + std::strerror(code);
    return code;
}

fs::path folderOf(const fs::path& path) {
    const fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// ---- the account of what is not on disk yet (power mode of the crash tests) ----

struct Key {
    dev_t dev = 0;
    ino_t ino = 0;
    auto operator<=>(const Key&) const = default;
};

bool keyOf(int fd, Key& key, struct stat* out = nullptr) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    key = {st.st_dev, st.st_ino};
    if (out) *out = st;
    return true;
}

bool keyOfPath(const fs::path& path, Key& key) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    key = {st.st_dev, st.st_ino};
    return true;
}

// A file written since its last sync: a descriptor of its own (renames do
// not lose it), the length that is on disk and, of the ranges overwritten
// since, the bytes that stood there (the first ones first).
struct Written {
    int fd = -1;
    off_t synced = 0;
    std::vector<std::pair<off_t, std::string>> overwritten;
    unsigned order = 0;  // of the files written first since the start
    unsigned long long lastWrite = 0;  // the machine's clock then (machineClock)
};

// A change of names in folders not synced since.
struct NameChange {
    enum Kind { created, renamed, removed, linked } kind;
    fs::path from, to;  // created, removed, linked: `to` names the file
    fs::path backup;    // what stood at `to` (renamed) or the removed file
    Key folders[2];
    bool synced[2] = {false, false};
    unsigned long long at = 0;  // the machine's clock (machineClock)
};

struct Account {
    std::mutex mu;
    std::map<Key, Written> files;
    std::vector<NameChange> names;
    unsigned backups = 0;
    unsigned written = 0;
    std::atomic<int> acting{0};  // durable acts under way (Act)
    std::vector<fs::path> volatiles;  // zeroed at a cut
};

}  // namespace

// One account per process: a monitor library linked with its own copy of
// this file binds to the program's (as platform/crashpoint does).
namespace detail {
void* durableAccount() {
    static void* a = new Account;  // never destroyed: late threads write
    return a;
}
int syncOf(int fd, bool whole);  // Durable.cpp's syncs too
}  // namespace detail

namespace {

Account& account() { return *static_cast<Account*>(detail::durableAccount()); }

bool keeping() { return crash::powerLossPending(); }

// A cut of the whole machine (QUORVEL_CRASH_MODE=machine): a file or folder
// one process wrote may be synced by another (the test's own too), so each
// sync is told to all in a list beside the steps file ("DEV INO CLOCK"), and
// a clock that all share orders the syncs after the writes. The variables
// are read at each call: the test sets them for each life.
fs::path machineFile(const char* suffix) {
    const char* mode = std::getenv("QUORVEL_CRASH_MODE");
    const char* steps = std::getenv("QUORVEL_CRASH_STEPS");
    if (!mode || std::strcmp(mode, "machine") != 0 || !steps || !*steps) return {};
    return std::string(steps) + suffix;
}

unsigned long long machineClock() {
    static std::mutex mu;
    static std::map<fs::path, std::atomic<unsigned long long>*> clocks;  // kept: maps are cheap
    static std::atomic<unsigned long long> own{0};
    const fs::path file = machineFile(".clock");
    if (file.empty()) return own.fetch_add(1) + 1;
    std::lock_guard lock(mu);
    auto& clock = clocks[file];
    if (!clock) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        void* page = fd >= 0 && ::ftruncate(fd, 4096) == 0
                         ? ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                         : MAP_FAILED;
        if (fd >= 0) ::close(fd);
        clock = page == MAP_FAILED ? &own : static_cast<std::atomic<unsigned long long>*>(page);
    }
    return clock->fetch_add(1) + 1;
}

void tellSynced(const Key& key) {
    const fs::path list = machineFile(".synced");
    if (list.empty()) return;
    const std::string line = std::to_string(key.dev) + " " + std::to_string(key.ino) + " " +
                             std::to_string(machineClock()) + "\n";
    const int fd = ::open(list.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// Of each file or folder, the clock of its latest sync by any process.
std::map<Key, unsigned long long> syncedByAny() {
    std::map<Key, unsigned long long> out;
    const fs::path list = machineFile(".synced");
    if (list.empty()) return out;
    FILE* in = std::fopen(list.c_str(), "re");
    if (!in) return out;
    unsigned long long dev, ino, at;
    while (std::fscanf(in, "%llu %llu %llu", &dev, &ino, &at) == 3) {
        unsigned long long& latest = out[Key{dev_t(dev), ino_t(ino)}];
        latest = std::max(latest, at);
    }
    std::fclose(in);
    return out;
}

// A durable act (a write, a sync with its account, a change of names) is
// under way: a cut waits for the acts under way, and none begins after it,
// so that each act reached the disk whole or not at all.
void beginAct() {
    Account& a = account();
    a.acting.fetch_add(1);
    if (crash::powerCut()) {
        a.acting.fetch_sub(1);
        crash::stopIfCut();
    }
}
void endAct() { account().acting.fetch_sub(1); }

// One act of a thread, however many calls it passes through.
class Act {
public:
    Act() : on_(depth_++ == 0 && keeping()) {
        if (on_) beginAct();
    }
    ~Act() {
        --depth_;
        if (on_) endAct();
    }
    Act(const Act&) = delete;
    Act& operator=(const Act&) = delete;

private:
    static thread_local int depth_;
    bool on_;
};
thread_local int Act::depth_ = 0;

// Where a replaced or removed file is kept until its folder is synced: a
// folder beside the steps file (the same file system as the test's root),
// or, for a file on a file system of its own (a test's small disk), the
// topmost folder of that file system.
fs::path backupPath(Account& a, const fs::path& of) {
    const char* steps = std::getenv("QUORVEL_CRASH_STEPS");
    fs::path folder = steps && *steps ? fs::path(steps).parent_path() : fs::path("/tmp");
    struct stat mine{}, there{};
    if (::stat(folderOf(of).c_str(), &mine) == 0 && ::stat(folder.c_str(), &there) == 0 &&
        mine.st_dev != there.st_dev) {
        folder = folderOf(of);
        for (struct stat up{}; folder.has_relative_path() && ::stat(folder.parent_path().c_str(), &up) == 0 &&
                               up.st_dev == mine.st_dev;)
            folder = folder.parent_path();
    }
    folder /= "power-loss";
    ::mkdir(folder.c_str(), 0700);
    return folder / (std::to_string(::getpid()) + "-" + std::to_string(++a.backups));
}

// Before bytes go to `fd`: from now on it is one of the written files.
void noteWrite(int fd) {
    if (!keeping()) return;
    Key key;
    struct stat st{};
    if (!keyOf(fd, key, &st) || !S_ISREG(st.st_mode)) return;
    Account& a = account();
    std::lock_guard lock(a.mu);
    if (const auto it = a.files.find(key); it != a.files.end()) {
        it->second.lastWrite = machineClock();
        return;
    }
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0) a.files[key] = {copy, st.st_size, {}, ++a.written, machineClock()};
}

// Before `size` bytes at `offset` of `fd` are overwritten: what stands
// there now, put back at a cut unless a sync comes first.
void noteOverwrite(int fd, off_t offset, size_t size) {
    if (!keeping()) return;
    noteWrite(fd);
    Key key;
    if (!keyOf(fd, key)) return;
    // Read through a descriptor of its own: `fd` may be open for writing only.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const int reader = ::open(self, O_RDONLY | O_CLOEXEC);
    std::string old(size, '\0');
    const ssize_t n = reader < 0 ? -1 : ::pread(reader, old.data(), size, offset);
    if (reader >= 0) ::close(reader);
    old.resize(n > 0 ? size_t(n) : 0);
    Account& a = account();
    std::lock_guard lock(a.mu);
    if (const auto it = a.files.find(key); it != a.files.end() && !old.empty())
        it->second.overwritten.emplace_back(offset, std::move(old));
}

void noteNames(NameChange change) {
    if (!keeping()) return;
    Account& a = account();
    std::lock_guard lock(a.mu);
    if (!keyOfPath(folderOf(change.to), change.folders[0])) return;
    if (change.kind == NameChange::renamed && !keyOfPath(folderOf(change.from), change.folders[1])) return;
    if (change.kind != NameChange::renamed) change.synced[1] = true;
    change.at = machineClock();
    a.names.push_back(std::move(change));
}

// A copy of what stands at `path` under a name of the account's, for a
// change of names that may be undone; empty when nothing stands there.
fs::path keepCopy(const fs::path& path) {
    if (!keeping()) return {};
    Account& a = account();
    fs::path backup;
    {
        std::lock_guard lock(a.mu);
        backup = backupPath(a, path);
    }
    if (::link(path.c_str(), backup.c_str()) != 0) return {};
    return backup;
}

void noteSynced(int fd) {
    Key key;
    struct stat st{};
    const bool kept = keeping();
    if ((!kept && machineFile("").empty()) || !keyOf(fd, key, &st)) return;
    tellSynced(key);
    if (!kept) return;
    Account& a = account();
    std::lock_guard lock(a.mu);
    if (S_ISDIR(st.st_mode)) {
        for (NameChange& c : a.names)
            for (int i = 0; i < 2; ++i)
                if (c.folders[i] == key) c.synced[i] = true;
        std::erase_if(a.names, [](const NameChange& c) {
            if (!(c.synced[0] && c.synced[1])) return false;
            if (!c.backup.empty()) ::unlink(c.backup.c_str());
            return true;
        });
        return;
    }
    if (const auto it = a.files.find(key); it != a.files.end()) {
        it->second.synced = st.st_size;
        it->second.overwritten.clear();
    }
}

// A file closed whole on disk leaves the account (one written again is
// taken in again by its next write).
void noteClosed(int fd) {
    if (!keeping()) return;
    Key key;
    struct stat st{};
    if (!keyOf(fd, key, &st)) return;
    Account& a = account();
    std::lock_guard lock(a.mu);
    const auto it = a.files.find(key);
    if (it == a.files.end() || it->second.synced < st.st_size || !it->second.overwritten.empty()) return;
    ::close(it->second.fd);
    a.files.erase(it);
}

// Of a file's bytes not synced, those at `from` and beyond are lost:
// 0 all of them (without a seed, always), else all kept or the disk's
// writes ending at a 512-byte sector, as the seed chooses.
off_t lostFrom(const Written& w, off_t size) {
    unsigned long long x;
    if (!crash::powerSeed(&x)) return 0;
    // splitmix64 of the seed and the file's place in the order of writing.
    const auto next = [&x] {
        unsigned long long z = (x += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    };
    x += w.order * 0x2545f4914f6cdd1dull;
    const unsigned long long choice = next() % 3;
    if (choice == 0) return 0;
    if (choice == 1) return size;
    off_t low = w.synced;
    for (const auto& o : w.overwritten) low = std::min(low, o.first);
    const off_t first = (low / 512 + 1) * 512;
    if (first >= size) return 0;
    return first + off_t(next() % (unsigned long long)((size - 1 - first) / 512 + 1)) * 512;
}

// The power cut: each written file back to its synced length and its old
// bytes where it was overwritten (or, with a seed, what of them it keeps),
// then each change of names undone, the latest first. Of the states a cut
// may leave, the worst: a rename of a file that lost data stays (the new
// name may reach the disk before the data it names).
void losePower() {
    Account& a = account();
    // The acts under way end first (none begins after the cut).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (a.acting.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Waits for a thread inside the account: undoing from a list that
    // another thread changes meanwhile could undo a change it had just
    // found synced (with the backup it just removed, so that nothing comes
    // back). No step is passed while the lock is held, so it comes free.
    // What another process of the machine synced since.
    const std::map<Key, unsigned long long> byAny = syncedByAny();
    const auto syncedSince = [&byAny](const Key& key, unsigned long long at) {
        const auto it = byAny.find(key);
        return it != byAny.end() && it->second > at;
    };
    std::lock_guard lock(a.mu);
    std::vector<Key> cut;
    for (const auto& [key, w] : a.files) {
        struct stat st{};
        if (syncedSince(key, w.lastWrite) || ::fstat(w.fd, &st) != 0) continue;
        const off_t from = lostFrom(w, st.st_size);
        for (auto o = w.overwritten.rbegin(); o != w.overwritten.rend(); ++o) {
            const off_t end = o->first + off_t(o->second.size());
            if (end <= from) continue;
            const off_t at = std::max(o->first, from);
            (void)!::pwrite(w.fd, o->second.data() + (at - o->first), size_t(end - at), at);
        }
        const off_t keep = std::max(w.synced, std::min(st.st_size, from));
        if (st.st_size > keep) {
            (void)!::ftruncate(w.fd, keep);
            cut.push_back(key);
        }
    }
    // A file that keeps nothing durable reads as a start after a cut finds
    // it: nothing in it (through the maps of the processes still running).
    for (const fs::path& path : a.volatiles) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        struct stat st{};
        if (fd < 0) continue;
        const std::string zeros(4096, '\0');
        if (::fstat(fd, &st) == 0)
            for (off_t at = 0; at < st.st_size; at += off_t(zeros.size()))
                (void)!::pwrite(fd, zeros.data(), size_t(std::min<off_t>(off_t(zeros.size()), st.st_size - at)), at);
        ::close(fd);
    }
    for (auto c = a.names.rbegin(); c != a.names.rend(); ++c) {
        if ((c->synced[0] || syncedSince(c->folders[0], c->at)) && (c->synced[1] || syncedSince(c->folders[1], c->at)))
            continue;
        switch (c->kind) {
            case NameChange::created:
            case NameChange::linked:
                if (::unlink(c->to.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) {
                    std::error_code ec;
                    fs::remove_all(c->to, ec);  // a folder made, with what it holds
                }
                break;
            case NameChange::renamed:
                if (Key moved; keyOfPath(c->to, moved) && std::find(cut.begin(), cut.end(), moved) != cut.end())
                    break;
                ::rename(c->to.c_str(), c->from.c_str());
                if (!c->backup.empty()) ::rename(c->backup.c_str(), c->to.c_str());
                break;
            case NameChange::removed:
                if (!c->backup.empty()) ::rename(c->backup.c_str(), c->to.c_str());
                break;
        }
    }
}

[[maybe_unused]] const bool registered = [] {
    if (std::getenv("QUORVEL_CRASH_MODE")) crash::onPowerLoss(losePower);
    return true;
}();

}  // namespace

// The sync and its account as one act of the power mode.
int detail::syncOf(int fd, bool whole) {
    Act act;
    int rc;
    do {
        rc = whole ? ::fsync(fd) : ::fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno;
    noteSynced(fd);
    return 0;
}

namespace {

using detail::syncOf;

// All of the bytes, where the file stands or, with `at` not negative,
// there (pwrite).
int writeAll(int fd, const void* data, size_t size, off_t at = -1) {
    Act act;
    noteWrite(fd);
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = at < 0 ? ::write(fd, p, size) : ::pwrite(fd, p, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        p += n;
        size -= size_t(n);
        if (at >= 0) at += n;
    }
    return 0;
}

fs::path pathAt(int folder, const char* name) {
    if (name[0] == '/' || folder == AT_FDCWD) return name;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
    std::error_code ec;
    return fs::read_symlink(link, ec) / name;
}

}  // namespace

// ---- DurableFile ----

DurableFile::~DurableFile() { (void)close(); }

DurableFile::DurableFile(DurableFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

DurableFile& DurableFile::operator=(DurableFile&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

int DurableFile::open(const fs::path& path, int flags, mode_t mode, std::string* why) {
    (void)close();
    crash::step("create", path.c_str());
    Act act;
    struct stat st{};
    const bool existed = keeping() && ::lstat(path.c_str(), &st) == 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, mode);
    if (fd < 0) return fail(why, "create", path, errno);
    fd_ = fd;
    path_ = path;
    if (keeping()) {
        noteWrite(fd);
        if (!existed) noteNames({NameChange::created, {}, path, {}, {}});
    }
    return 0;
}

void DurableFile::adopt(int fd, const fs::path& path) {
    (void)close();
    fd_ = fd;
    path_ = path;
    Act act;
    noteWrite(fd);
}

int DurableFile::release() { return std::exchange(fd_, -1); }

int DurableFile::write(std::string_view bytes, std::string* why) { return write(bytes.data(), bytes.size(), why); }

int DurableFile::write(const void* data, size_t size, std::string* why) {
    if (fd_ < 0) return fail(why, "write", path_, EBADF);
    crash::step("write", path_.c_str());
    const int code = writeAll(fd_, data, size);
    return code ? fail(why, "write", path_, code) : 0;
}

int DurableFile::overwrite(off_t offset, std::string_view bytes, std::string* why) {
    if (fd_ < 0) return fail(why, "write", path_, EBADF);
    crash::step("write", path_.c_str());
    Act act;
    noteOverwrite(fd_, offset, bytes.size());
    const int code = writeAll(fd_, bytes.data(), bytes.size(), offset);
    return code ? fail(why, "write", path_, code) : 0;
}

int DurableFile::sync(bool whole, std::string* why) {
    if (fd_ < 0) return fail(why, "flush", path_, EBADF);
    crash::step("sync", path_.c_str());
    const int code = syncOf(fd_, whole);
    return code ? fail(why, "flush", path_, code) : 0;
}

int DurableFile::close(std::string* why) {
    if (fd_ < 0) return 0;
    noteClosed(fd_);
    const int rc = ::close(std::exchange(fd_, -1));
    return rc != 0 && errno != EINTR ? fail(why, "close", path_, errno) : 0;
}

// ---- whole files ----

int writeWhole(const fs::path& target, std::string_view bytes, std::string* why, mode_t mode) {
    std::vector<WholeFile> one(1);
    one[0].target = target;
    one[0].bytes = bytes;
    one[0].mode = mode;
    const int code = writeWhole(one);
    if (code && why) *why = one[0].why;
    return code;
}

int writeWhole(std::vector<WholeFile>& files, const std::vector<fs::path>& syncFirst, bool syncFolders) {
    std::vector<DurableFile> written(files.size());
    std::vector<int> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < files.size(); ++i) {
        WholeFile& f = files[i];
        if (f.temp.empty()) f.temp = f.target.string() + ".tmp";
        DurableFile& file = written[i];
        f.error = file.open(f.temp, O_TRUNC, f.mode, &f.why);
        if (!f.error) {
            f.error = writeAll(file.fd(), f.bytes.data(), f.bytes.size());
            if (f.error) fail(&f.why, "write", f.temp, f.error);
        }
        if (f.error) {
            (void)file.close();  // failed already
            ::unlink(f.temp.c_str());
            continue;
        }
        fds.push_back(file.fd());
        which.push_back(i);
    }
    // Files moved here before, and their folders, reach the disk with these.
    std::vector<bool> whole(fds.size(), false);
    std::vector<fs::path> firstFolders;
    for (const fs::path& moved : syncFirst)
        if (std::find(firstFolders.begin(), firstFolders.end(), folderOf(moved)) == firstFolders.end())
            firstFolders.push_back(folderOf(moved));
    const size_t own = fds.size();
    std::vector<fs::path> firstPaths(syncFirst);
    firstPaths.insert(firstPaths.end(), firstFolders.begin(), firstFolders.end());
    std::vector<int> openErrors;
    for (size_t i = 0; i < firstPaths.size(); ++i) {
        // Non-blocking: a FIFO at the name is refused by its sync, not waited on.
        const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (i < syncFirst.size() ? 0 : O_DIRECTORY);
        fds.push_back(::open(firstPaths[i].c_str(), flags));
        openErrors.push_back(fds.back() < 0 ? errno : 0);
    }
    whole.resize(fds.size(), true);
    std::vector<int> synced;
    if (!fds.empty()) synced = syncAllOf(fds, whole);
    for (size_t i = own; i < fds.size(); ++i)
        if (fds[i] >= 0) ::close(fds[i]);
    // A file moved here before that is not on disk fails the batch: a file
    // of it may name that one. One gone since has nothing left to keep.
    int firstError = 0;
    std::string firstWhy;
    for (size_t i = 0; i < firstPaths.size() && !firstError; ++i) {
        const int opened = openErrors[i];
        if (opened && opened != ENOENT) firstError = fail(&firstWhy, "open", firstPaths[i], opened);
        if (!opened && synced[own + i]) firstError = fail(&firstWhy, "flush", firstPaths[i], synced[own + i]);
    }
    int first = 0;
    std::vector<fs::path> folders;
    for (size_t k = 0; k < which.size(); ++k) {
        WholeFile& f = files[which[k]];
        DurableFile& file = written[which[k]];
        if (synced[k]) fail(&f.why, "flush", f.temp, f.error = synced[k]);
        if (!f.error && firstError) {
            f.error = firstError;
            f.why = firstWhy;
        }
        if (const int closed = f.error ? 0 : file.close(&f.why)) f.error = closed;
        if (!f.error) {
            int rc = f.replace ? renameFile(f.temp, f.target, false, &f.why)
                               : renameAt(AT_FDCWD, f.temp.c_str(), AT_FDCWD, f.target.c_str(), RENAME_NOREPLACE);
            // Where the file system cannot rename so: a second name, then the
            // temporary one goes.
            if (!f.replace && (rc == EINVAL || rc == ENOSYS) &&
                (rc = linkAt(AT_FDCWD, f.temp.c_str(), AT_FDCWD, f.target.c_str())) == 0)
                (void)removeAt(AT_FDCWD, f.temp.c_str());  // named already; the next write truncates it
            if (rc && !f.replace) fail(&f.why, "rename", f.target, rc);
            f.error = rc;
        }
        if (f.error) {
            (void)file.close();  // failed already
            ::unlink(f.temp.c_str());
            continue;
        }
        if (std::find(folders.begin(), folders.end(), folderOf(f.target)) == folders.end())
            folders.push_back(folderOf(f.target));
    }
    for (const WholeFile& f : files) first = first ? first : f.error;
    if (!syncFolders) return first;
    for (const fs::path& folder : folders) {
        std::string why;
        if (const int code = syncFolder(folder, &why))
            for (WholeFile& f : files)
                if (!f.error && folderOf(f.target) == folder) {
                    f.error = code;
                    f.why = why;
                    first = first ? first : code;
                }
    }
    return first;
}

int writeNew(const fs::path& target, std::string_view bytes, std::string* why, mode_t mode) {
    DurableFile file;
    if (const int code = file.open(target, O_EXCL, mode, why)) return code;
    int code = file.write(bytes, why);
    if (!code) {
        const fs::path folder = folderOf(target);
        const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0) {
            code = fail(why, "open", folder, errno);
        } else {
            // The data and the name in one flush: nothing reads the file
            // before both are on disk.
            const std::vector<int> synced = syncAllOf({file.fd(), folderFd}, {false, true});
            ::close(folderFd);
            if (synced[0]) code = fail(why, "flush", target, synced[0]);
            else if (synced[1]) code = fail(why, "sync", folder, synced[1]);
        }
    }
    if (!code) code = file.close(why);
    if (code) {
        (void)file.close();  // failed already
        ::unlink(target.c_str());
    }
    return code;
}

// ---- syncs ----

int syncFolder(const fs::path& folder, std::string* why) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(why, "open", folder, errno);
    crash::step("sync", folder.c_str());
    const int code = syncOf(fd, true);
    ::close(fd);
    return code ? fail(why, "flush", folder, code) : 0;
}

int syncFolderAt(int folderFd) {
    crash::step("sync", "folder");
    return syncOf(folderFd, true);
}

int syncFile(const fs::path& file, std::string* why) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(why, "open", file, errno);
    crash::step("sync", file.c_str());
    const int code = syncOf(fd, true);
    ::close(fd);
    return code ? fail(why, "flush", file, code) : 0;
}

int writeFd(int fd, const void* data, size_t size, std::string_view detail) {
    crash::step("write", detail);
    return writeAll(fd, data, size);
}

int syncFd(int fd, bool whole, std::string_view detail) {
    crash::step("sync", detail);
    return syncOf(fd, whole);
}

// ---- names ----

int renameFile(const fs::path& from, const fs::path& to, bool syncFolders, std::string* why) {
    crash::step("rename", to.c_str());
    {
        Act act;
        const fs::path backup = keepCopy(to);
        if (::rename(from.c_str(), to.c_str()) != 0) {
            const int code = errno;
            if (!backup.empty()) ::unlink(backup.c_str());
            return fail(why, "rename", from, code);
        }
        if (keeping()) noteNames({NameChange::renamed, from, to, backup, {}});
    }
    if (!syncFolders) return 0;
    if (const int code = syncFolder(folderOf(to), why)) return code;
    return folderOf(from) == folderOf(to) ? 0 : syncFolder(folderOf(from), why);
}

int renameAt(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    crash::step("rename", to);
    Act act;
    const fs::path toPath = keeping() ? pathAt(toFolder, to) : fs::path();
    const fs::path backup = flags & RENAME_NOREPLACE ? fs::path() : keepCopy(toPath);
    if (::renameat2(fromFolder, from, toFolder, to, flags) != 0) {
        const int code = errno;
        if (!backup.empty()) ::unlink(backup.c_str());
        return code;
    }
    if (keeping()) noteNames({NameChange::renamed, pathAt(fromFolder, from), toPath, backup, {}});
    return 0;
}

int linkFile(const fs::path& from, const fs::path& to, bool syncFolder, std::string* why) {
    if (const int code = linkAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str())) return fail(why, "link", to, code);
    return syncFolder ? platform::files::syncFolder(folderOf(to), why) : 0;
}

int linkAt(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    crash::step("link", to);
    Act act;
    if (::linkat(fromFolder, from, toFolder, to, flags) != 0) return errno;
    if (keeping()) noteNames({NameChange::linked, {}, pathAt(toFolder, to), {}, {}});
    return 0;
}

int removeFile(const fs::path& path, bool syncFolder, std::string* why) {
    if (const int code = removeAt(AT_FDCWD, path.c_str())) return fail(why, "remove", path, code);
    return syncFolder ? platform::files::syncFolder(folderOf(path), why) : 0;
}

int removeAt(int folder, const char* name) {
    crash::step("remove", name);
    Act act;
    const fs::path path = keeping() ? pathAt(folder, name) : fs::path();
    const fs::path backup = keepCopy(path);
    if (::unlinkat(folder, name, 0) != 0) {
        const int code = errno;
        if (!backup.empty()) ::unlink(backup.c_str());
        return code;
    }
    if (keeping()) noteNames({NameChange::removed, {}, path, backup, {}});
    return 0;
}

bool removeUnheldEmptyFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat open{}, named{};
    const bool removed = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &open) == 0 && S_ISREG(open.st_mode) &&
                         open.st_size == 0 && ::stat(path.c_str(), &named) == 0 && named.st_ino == open.st_ino &&
                         named.st_dev == open.st_dev && removeFile(path, false) == 0;
    ::close(fd);
    return removed;
}

int removeTree(const fs::path& folder) {
    crash::step("remove", folder.c_str());
    Act act;
    std::error_code ec;
    fs::remove_all(folder, ec);
    return ec.value();
}

int makeFolder(const fs::path& folder, mode_t mode, std::string* why) {
    crash::step("create", folder.c_str());
    Act act;
    if (::mkdir(folder.c_str(), mode) != 0) return fail(why, "create", folder, errno);
    if (keeping()) noteNames({NameChange::created, {}, folder, {}, {}});
    return 0;
}

// ---- writes of another layer ----

int writeBy(int fd, off_t offset, size_t size, std::string_view detail, const std::function<int()>& act) {
    crash::step("write", detail);
    Act on;
    noteOverwrite(fd, offset, size);
    return act();
}

int syncBy(int fd, std::string_view detail, const std::function<int()>& act) {
    crash::step("sync", detail);
    Act on;
    const int rc = act();
    if (rc == 0) noteSynced(fd);
    return rc;
}

int removeBy(const fs::path& path, const std::function<int()>& act) {
    crash::step("remove", path.c_str());
    Act on;
    const fs::path backup = keepCopy(path);
    const int rc = act();
    if (rc != 0) {
        if (!backup.empty()) ::unlink(backup.c_str());
        return rc;
    }
    if (keeping()) noteNames({NameChange::removed, {}, path, backup, {}});
    return rc;
}

void volatileFile(const fs::path& path) {
    if (!keeping()) return;
    Account& a = account();
    std::lock_guard lock(a.mu);
    if (std::find(a.volatiles.begin(), a.volatiles.end(), path) == a.volatiles.end()) a.volatiles.push_back(path);
}

}  // namespace platform::files
