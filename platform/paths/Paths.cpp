#include "platform/paths/Paths.h"

#include "platform/text/Text.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::paths {
namespace {

std::mutex gMutex;
std::optional<fs::path> gRoot;

fs::path absoluteOf(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return (ec ? p : a).lexically_normal();
}

}  // namespace

fs::path root() {
    std::lock_guard lock(gMutex);
    if (!gRoot) {
        const char* env = std::getenv("QUORVEL_ROOT");
        gRoot = absoluteOf((env && *env) ? fs::path(env) : fs::path(kDefaultRoot));
    }
    return *gRoot;
}

void setRoot(const fs::path& dir) {
    std::lock_guard lock(gMutex);
    gRoot = absoluteOf(dir);
    ::setenv("QUORVEL_ROOT", gRoot->c_str(), 1);
}

bool takeRootOption(std::vector<std::string>& args, std::string* error) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--root") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                if (error) *error = "--root needs a folder";
                return false;
            }
            setRoot(args[i + 1]);
            args.erase(args.begin() + i, args.begin() + i + 2);
            return true;
        }
        if (args[i].rfind("--root=", 0) == 0) {
            const std::string dir = args[i].substr(7);
            if (dir.empty()) {
                if (error) *error = "--root needs a folder";
                return false;
            }
            setRoot(dir);
            args.erase(args.begin() + i);
            return true;
        }
    }
    return true;
}

fs::path registryDir() { return root() / "registry"; }
fs::path runDir() { return root() / "run"; }
fs::path pipeDir() { return runDir() / "pipe"; }
fs::path spoolDir() { return root() / "spool"; }
fs::path logDir() { return root() / "log"; }
fs::path driveDir(char letter) {
    if (letter >= 'A' && letter <= 'Z') letter = char(letter - 'A' + 'a');
    return root() / "drives" / std::string(1, letter);
}

std::u16string knownFolderWindowsPath(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::Windows: return u"C:\\Windows";
        case KnownFolder::System: return u"C:\\Windows\\System32";
        case KnownFolder::Temp: return u"C:\\Windows\\Temp";
        case KnownFolder::CommonAppData: return u"C:\\ProgramData";
        case KnownFolder::ProgramFiles: return u"C:\\Program Files";
        case KnownFolder::Install: return u"C:\\Program Files\\Quorvel\\Quorvel Client";
    }
    return u"C:\\";
}

fs::path installDir() {
    const char* env = std::getenv("QUORVEL_INSTALL_DIR");
    if (env && *env) return absoluteOf(env);
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return self.parent_path();
    return fs::current_path(ec);
}

fs::path knownFolder(KnownFolder folder) {
    if (folder == KnownFolder::Install) return installDir();
    return *toNative(knownFolderWindowsPath(folder));
}

std::optional<fs::path> toNative(std::u16string_view w) {
    if (w.find(u'\0') != std::u16string_view::npos) return std::nullopt;
    char drive = 'c';
    std::u16string_view rest;
    const auto isSep = [](char16_t c) { return c == u'\\' || c == u'/'; };
    if (w.size() >= 2 && w[1] == u':' &&
        ((w[0] >= u'a' && w[0] <= u'z') || (w[0] >= u'A' && w[0] <= u'Z'))) {
        drive = char(w[0] | 0x20);
        rest = w.substr(2);
        if (!rest.empty() && !isSep(rest[0])) return std::nullopt;  // "C:foo" is relative
    } else if (!w.empty() && isSep(w[0]) && !(w.size() >= 2 && isSep(w[1]))) {
        rest = w;  // rooted on the current drive, which is C:
    } else {
        return std::nullopt;  // relative, UNC or device path
    }
    fs::path rel;
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t next = pos;
        while (next < rest.size() && !isSep(rest[next])) ++next;
        const std::u16string_view part = rest.substr(pos, next - pos);
        if (!part.empty() && part != u".") {
            if (part == u"..") {
                if (rel.empty()) return std::nullopt;
                rel = rel.parent_path();
            } else {
                rel /= text::toUtf8(part, text::substitute);
            }
        }
        pos = next + 1;
    }
    return rel.empty() ? driveDir(drive) : driveDir(drive) / rel;
}

std::optional<fs::path> toNative(std::string_view w) { return toNative(text::toUtf16(w, text::substitute)); }

std::optional<std::u16string> toWindows(const fs::path& nativePath) {
    const fs::path drives = root() / "drives";
    const fs::path p = absoluteOf(nativePath);
    if (!isInside(drives, p)) return std::nullopt;
    const fs::path rel = p.lexically_relative(drives);
    auto it = rel.begin();
    if (it == rel.end()) return std::nullopt;
    const std::string letter = it->string();
    if (letter.size() != 1) return std::nullopt;
    std::u16string out(1, char16_t(std::toupper(letter[0])));
    out += u":";
    ++it;
    if (it == rel.end()) return out + u"\\";
    for (; it != rel.end(); ++it) {
        out += u"\\";
        out += text::toUtf16(it->string(), text::substitute);
    }
    return out;
}

bool isInside(const fs::path& base, const fs::path& p) {
    const fs::path b = absoluteOf(base);
    const fs::path q = absoluteOf(p);
    auto bi = b.begin();
    auto qi = q.begin();
    for (; bi != b.end(); ++bi, ++qi) {
        if (bi->empty()) continue;  // trailing separator
        if (qi == q.end() || *bi != *qi) return false;
    }
    return true;
}

namespace {
template <typename S>
bool singleElement(S name) {
    if (name.empty()) return false;
    if (name.size() == 1 && name[0] == '.') return false;
    if (name.size() == 2 && name[0] == '.' && name[1] == '.') return false;
    for (auto c : name)
        if (c == '/' || c == '\\' || c == ':' || c == 0) return false;
    return true;
}
}  // namespace

bool isSinglePathElement(std::u16string_view name) { return singleElement(name); }
bool isSinglePathElement(std::string_view name) { return singleElement(name); }

bool ensureDir(const fs::path& dir) {
    std::error_code made;
    fs::create_directories(dir, made);
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    // The reason the folder could not be made, not that of the check after.
    errno = made ? made.value() : ENOTDIR;
    return false;
}

bool rootExists(std::string* why) {
    struct stat st {};
    const fs::path dir = root();
    int err = 0;
    if (::stat(dir.c_str(), &st) != 0)
        err = errno;
    else if (!S_ISDIR(st.st_mode))
        err = ENOTDIR;
    if (err == 0) return true;
    if (why)
        *why = std::string(err == ENOENT || err == ENOTDIR ? "no system root at " : "cannot use the system root at ") +
               dir.string() + " (" + std::strerror(err) + ")";
    return false;
}

namespace {

constexpr uint32_t kNobody = 65534;
// The daemon makes a place before it reads a word of the client, and drops
// a client that says nothing after a while: that drop ends the wait before
// this bound does.
constexpr auto kPlaceWait = std::chrono::seconds(60);

// errno kept across the calls that clean up.
int failWith(int err, std::string* error, std::string text) {
    if (error) *error = std::move(text);
    errno = err;
    return -1;
}

std::string withErrno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

struct Account {
    uint32_t gid = 0;
};

std::optional<Account> accountOf(uint32_t uid) {
    std::vector<char> buf(4096);
    passwd pw{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!found) return std::nullopt;
    return Account{uint32_t(pw.pw_gid)};
}

bool trustedOwner(uid_t uid) { return isTrustedOwner(uid); }

fs::path placeParent(UserPlace place) {
    switch (place) {
        case UserPlace::Registry: return registryDir() / "users";
        case UserPlace::Pipes: return runDir() / "user";
        case UserPlace::Logs: break;
    }
    return logDir() / "user";
}

// Checks an open place: a folder of `uid` (or of this process when it owns
// the root) that nobody else may write to.
bool placeTrusted(int fd, uint32_t uid, const fs::path& path, std::string* error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failWith(errno, error, withErrno(path.string(), errno)) == 0;
    if (!S_ISDIR(st.st_mode)) return failWith(ENOTDIR, error, path.string() + " is not a folder") == 0;
    const bool ownerOk = st.st_uid == uid || (st.st_uid == ::geteuid() && ownsRoot());
    if (!ownerOk)
        return failWith(EACCES, error,
                        path.string() + " belongs to user " + std::to_string(st.st_uid) + ", not to user " +
                            std::to_string(uid) + ": it is not used") == 0;
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return failWith(EACCES, error, path.string() + " may be written by other users: it is not used") == 0;
    return true;
}

// Moves a hive an earlier version kept beside the places (users/<uid>.db and
// its write-ahead log) into the new place. Only regular files of that user
// with one link move; the rest of the old files is left alone.
void adoptOldHive(int parentFd, int placeFd, uint32_t uid) {
    const std::string old = std::to_string(uid) + ".db";
    struct stat st {};
    if (::fstatat(placeFd, "hive.db", &st, AT_SYMLINK_NOFOLLOW) == 0) return;
    const auto movable = [&](const std::string& name) {
        struct stat f {};
        return ::fstatat(parentFd, name.c_str(), &f, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(f.st_mode) &&
               f.st_nlink == 1 && (f.st_uid == uid || trustedOwner(f.st_uid));
    };
    if (!movable(old)) return;
    // A hive moved into its place once; SQLite keeps its own files durable.
    if (movable(old + "-wal")) ::renameat(parentFd, (old + "-wal").c_str(), placeFd, "hive.db-wal");
    ::renameat(parentFd, old.c_str(), placeFd, "hive.db");
}

// True for a place made for `uid` as this process makes them.
bool madeForUser(const struct stat& st, uint32_t uid) {
    return S_ISDIR(st.st_mode) && !(st.st_mode & (S_IWGRP | S_IWOTH)) &&
           (st.st_uid == uid || st.st_uid == ::geteuid());
}

// A hive of the earlier layout that has no place yet (it moves in when the
// place is made).
bool oldHiveWaits(uint32_t uid) {
    struct stat st {};
    const fs::path users = placeParent(UserPlace::Registry);
    return ::lstat((users / std::to_string(uid)).c_str(), &st) != 0 && errno == ENOENT &&
           ::lstat((users / (std::to_string(uid) + ".db")).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes the folder `name` below `parentFd` unless it is there. One root
// makes for another user is made and given to that user under a passing
// name first: the user, who may be waiting for it, never finds it as root's.
bool makeFolderFor(int parentFd, const std::string& name, uint32_t uid) {
    if (::geteuid() == 0 && uid != 0) {
        const std::optional<Account> account = accountOf(uid);
        const std::string passing = name + ".making-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
        if (::mkdirat(parentFd, passing.c_str(), 0700) == 0) {
            const bool given = ::fchownat(parentFd, passing.c_str(), uid, account ? gid_t(account->gid) : gid_t(-1),
                                          AT_SYMLINK_NOFOLLOW) == 0 &&
                               ::fchmodat(parentFd, passing.c_str(), 0700, 0) == 0;
            if (given && ::renameat2(parentFd, passing.c_str(), parentFd, name.c_str(), RENAME_NOREPLACE) == 0)
                return true;
            const int err = errno;
            ::unlinkat(parentFd, passing.c_str(), AT_REMOVEDIR);
            if (given && err == EEXIST) return true;
            // Else (a file system without that rename) made in place, given below.
        }
    }
    return ::mkdirat(parentFd, name.c_str(), 0700) == 0 || errno == EEXIST;
}

int makePlace(UserPlace place, uint32_t uid, std::string* error) {
    const fs::path parent = placeParent(place);
    std::string why;
    if (!ensureSharedDir(parent, &why)) return failWith(errno ? errno : EACCES, error, why);
    const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parentFd < 0) return failWith(errno, error, withErrno(parent.string(), errno));
    const std::string name = std::to_string(uid);
    const fs::path path = parent / name;
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        if (!makeFolderFor(parentFd, name, uid)) break;
        fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && madeForUser(st, uid)) break;
        // Something else has the name (a link, a file, a folder of another
        // user, one that others may write to): it is moved aside.
        if (fd >= 0) ::close(fd);
        fd = -1;
        const std::string aside = name + ".refused-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        // What took a user place's name is moved aside; nothing of it is kept.
        if (::renameat(parentFd, name.c_str(), parentFd, aside.c_str()) != 0 && errno != ENOENT) break;
    }
    if (fd < 0) {
        const int err = errno ? errno : EACCES;
        ::close(parentFd);
        return failWith(err, error, withErrno("cannot make " + path.string(), err));
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid != uid && ::geteuid() == 0) {
        // Made by root for the user: given to the user.
        const std::optional<Account> account = accountOf(uid);
        if (::fchown(fd, uid, account ? gid_t(account->gid) : gid_t(-1)) != 0) {
            const int err = errno;
            ::close(fd);
            ::close(parentFd);
            return failWith(err, error, withErrno("cannot give " + path.string() + " to its user", err));
        }
        ::fchmod(fd, 0700);
    }
    if (place == UserPlace::Registry) adoptOldHive(parentFd, fd, uid);
    ::close(parentFd);
    return fd;
}

// Asks the spooler daemon to make this user's places: it makes them for every
// account that connects. Waits until the place is there, the daemon dropped
// the connection or a long while passed.
bool askForPlaces(UserPlace place, uint32_t uid) {
    if (uid == kNobody || !accountOf(uid)) return false;  // the daemon makes none for it
    const std::string sock = (runDir() / "spooler.sock").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sock.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    const fs::path wanted = userPlace(place, uid);
    const auto there = [&] {
        struct stat st {};
        return ::lstat(wanted.c_str(), &st) == 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + kPlaceWait;
    bool made = there();
    while (!made && std::chrono::steady_clock::now() < deadline) {
        // The daemon dropping the connection has made what it makes.
        pollfd p{fd, POLLIN, 0};
        const bool dropped = ::poll(&p, 1, 20) > 0;
        made = there();
        if (dropped) break;
    }
    ::close(fd);
    return made;
}

}  // namespace

bool isTrustedOwner(uint32_t uid) {
    if (uid == 0) return true;
    struct stat st {};
    return ::stat(root().c_str(), &st) == 0 && st.st_uid == uid;
}

bool ownsRoot() {
    if (::geteuid() == 0) return true;
    struct stat st {};
    if (::stat(root().c_str(), &st) != 0) return errno == ENOENT;
    return st.st_uid == ::geteuid();
}

bool ensureSharedDir(const fs::path& dir, std::string* error) {
    errno = 0;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        // Each folder made here is 0755 whatever the umask: other users'
        // programs must reach the pipes and places below.
        fs::path made;
        for (const fs::path& part : absoluteOf(dir)) {
            made /= part;
            if (::mkdir(made.c_str(), 0755) == 0) ::chmod(made.c_str(), 0755);
        }
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return failWith(errno, error, withErrno(dir.string(), errno)) == 0;
    if (!S_ISDIR(st.st_mode)) return failWith(ENOTDIR, error, dir.string() + " is not a folder: it is not used") == 0;
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (st.st_uid == ::geteuid() && othersWrite) {
        // Left open to every user by an earlier version.
        if (::chmod(dir.c_str(), 0755) != 0) return failWith(errno, error, withErrno(dir.string(), errno)) == 0;
        return true;
    }
    if (!trustedOwner(st.st_uid))
        return failWith(EACCES, error,
                        dir.string() + " belongs to user " + std::to_string(st.st_uid) + ": it is not used") == 0;
    if (othersWrite)
        return failWith(EACCES, error, dir.string() + " may be written by other users: it is not used") == 0;
    return true;
}

bool makePrivate(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    if (ok && (st.st_mode & 077)) ok = ::fchmod(fd, st.st_mode & 07700) == 0;
    ::close(fd);
    return ok;
}

fs::path userPlace(UserPlace place, uint32_t uid) { return placeParent(place) / std::to_string(uid); }

int openUserPlace(UserPlace place, uint32_t uid, bool create, std::string* error) {
    const fs::path path = userPlace(place, uid);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = -1;
        if ((create || (place == UserPlace::Registry && oldHiveWaits(uid))) && ownsRoot()) {
            fd = makePlace(place, uid, error);
            if (fd < 0) return -1;
        } else {
            fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT && create && attempt == 0 && askForPlaces(place, uid)) continue;
            if (fd < 0) {
                const int err = errno == ELOOP ? EACCES : errno;
                if (err == ENOENT)
                    return failWith(err, error,
                                    path.string() + " does not exist" +
                                        (create ? " (it is made by the spooler daemon on a first contact, "
                                                  "which did not answer)"
                                                : ""));
                return failWith(err, error, withErrno(path.string(), errno));
            }
        }
        std::string why;
        struct stat parentSt {};
        const bool parentOk = ::stat(placeParent(place).c_str(), &parentSt) == 0 && trustedOwner(parentSt.st_uid) &&
                              !(parentSt.st_mode & S_IWOTH);
        if (!parentOk) {
            ::close(fd);
            return failWith(EACCES, error, placeParent(place).string() + " is not a trusted folder: " + path.string() +
                                               " is not used");
        }
        if (!placeTrusted(fd, uid, path, error)) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        return fd;
    }
    return failWith(ENOENT, error, path.string() + " does not exist");
}

bool makeUserPlaces(uint32_t uid) {
    // Root and the root's owner make their own when they need them.
    if (uid == kNobody || isTrustedOwner(uid) || !accountOf(uid)) return true;
    bool ok = true;
    for (const UserPlace place : {UserPlace::Registry, UserPlace::Pipes, UserPlace::Logs}) {
        struct stat st {};
        if (::lstat(userPlace(place, uid).c_str(), &st) == 0) continue;
        const int fd = makePlace(place, uid, nullptr);
        if (fd < 0) {
            ok = false;
            continue;
        }
        ::close(fd);
    }
    return ok;
}

}  // namespace platform::paths
