/*
 * Carries Windows-style named pipes over Unix seqpacket sockets, one packet to a message. A pipe
 * name becomes an upper-case key and then a socket file's name; all server instances of one key in
 * this process share an Endpoint with the lock file, the two listening sockets and a responder
 * thread. ServerPipe::connect accepts a client, checks its access and sends a four-byte status,
 * which the client must read before its pipe counts as open. While no instance is free, the
 * responder answers "busy", and clients wait on a second socket and try again. Where both locks
 * are needed, gEndpointsMutex is taken before an endpoint's mutex.
 */
#include "platform/ipc/Pipe.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

#include "platform/PollTime.h"
#include "platform/bytes/ByteCursor.h"
#include "platform/crashpoint/CrashPoint.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"

namespace platform::ipc {

using namespace platform::win;
namespace fs = std::filesystem;

// The rest of a message that did not fit the reader's buffer, or a reply that came with the
// status. Bytes before `pos` have been handed out already.
struct MessageBuffer {
    std::vector<uint8_t> data;
    size_t pos = 0;
    bool cut = false;  // the message was longer than what was kept
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxNameChars = 256;
constexpr size_t kMaxPlainFileName = 64;
// Size of each thread's spare receive buffer, which takes the part of a message that the caller's
// own buffer cannot hold.
constexpr size_t kOverflowBytes = 64 * 1024;
constexpr size_t kMaxParkedWaiters = 1024;
// fileNameFor never puts an '@' in a name, so a name with one of these suffixes cannot be the
// socket of another pipe.
constexpr const char* kWaitSuffix = "@w";
constexpr const char* kLockSuffix = "@lock";

// Why the last ServerPipe::create on this thread failed. Kept per thread, so creates running at
// once do not overwrite each other's reason; each create clears both first.
thread_local std::string tServerError;
thread_local bool tServedElsewhere = false;

// --- names ---

std::optional<std::u16string> pipeKey(std::u16string_view name) {
    // Accepts \\.\pipe\NAME with either slash and "pipe" in any case. The fixed part fills places
    // 0 to 8, so ten characters is the least that leaves a name: \\.\pipe\Abc gives the key ABC.
    // Upper case makes names that differ only in case the same pipe.
    const auto sep = [](char16_t c) { return c == u'\\' || c == u'/'; };
    if (name.size() < 10 || !sep(name[0]) || !sep(name[1]) || name[2] != u'.' || !sep(name[3]) ||
        !text::equalsIgnoreCase(name.substr(4, 4), u"pipe") || !sep(name[8])) {
        return std::nullopt;
    }
    const std::u16string_view rest = name.substr(9);
    // 256 characters after the prefix still pass, 257 do not. Refusing the empty name here is what
    // lets fileNameFor look at key[0] unchecked.
    if (rest.empty() || rest.size() > kMaxNameChars || rest.find(u'\0') != std::u16string_view::npos) {
        return std::nullopt;
    }
    return text::upper(rest);
}

// Client and server each work out the file name from the key, so both must get the same result: a
// change here parts new clients from servers already running. ABC stays ABC; a key with a space, a
// slash or more than 64 characters becomes '~' and 16 hex digits.
std::string fileNameFor(const std::u16string& key) {
    // No leading dot, which also rules out "." and "..". As a slash is not plain either, a pipe
    // name cannot lead out of the folder.
    bool plain = key.size() <= kMaxPlainFileName && key[0] != u'.';
    for (const char16_t c : key) {
        if (!((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'.' || c == u'-')) {
            plain = false;
            break;
        }
    }
    if (plain) return std::string(key.begin(), key.end());
    uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char c : text::toUtf8(key, text::substitute)) h = (h ^ c) * 0x100000001b3ull;
    static const char* hex = "0123456789abcdef";
    // '~' is not among the plain characters, so a hashed name never equals a plain one.
    std::string out = "~";
    // From the highest four bits to the lowest, leading zeros included, so the name always has 16
    // digits.
    for (int shift = 60; shift >= 0; shift -= 4) out.push_back(hex[(h >> shift) & 0xF]);
    return out;
}

// --- socket addresses (long paths through /proc/self/fd) ---

struct SocketAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
    // A folder opened by set() for a long path. The address then runs through this descriptor's
    // number, so it must stay open until bind or connect is done; the destructor closes it.
    // Copying is deleted because two copies would close the same number twice.
    int ownedDirFd = -1;

    SocketAddress() = default;
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;
    ~SocketAddress() {
        if (ownedDirFd >= 0) ::close(ownedDirFd);
    }

    // dir/file, reached through dirFd (or a dir fd opened here) when too long.
    bool set(const fs::path& dir, const std::string& file, int dirFd = -1) {
        addr.sun_family = AF_UNIX;
        std::string full = (dir / file).string();
        // The path needs room for its ending zero: with Linux's 108 bytes, 107 characters fit and
        // 108 take the detour through the folder's descriptor.
        if (full.size() >= sizeof(addr.sun_path)) {
            if (dirFd < 0) {
                ownedDirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (ownedDirFd < 0) return false;
                dirFd = ownedDirFd;
            }
            full = "/proc/self/fd/" + std::to_string(dirFd) + "/" + file;
            if (full.size() >= sizeof(addr.sun_path)) return false;
        }
        std::memcpy(addr.sun_path, full.c_str(), full.size() + 1);
        // Counts the bytes ahead of the path, the path and its ending zero: for "/a" that is 2 + 2
        // + 1 = 5.
        len = socklen_t(offsetof(sockaddr_un, sun_path) + full.size() + 1);
        return true;
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// --- timing ---

struct Deadline {
    // A time limit fixed once and shared by all the retries of a call, so waking up without a
    // result does not start the wait again. A negative timeout means no limit; zero means look
    // once.
    bool infinite;
    Clock::time_point at;
    explicit Deadline(Millis timeout)
        : infinite(timeout < Millis(0)), at(Clock::now() + std::max(timeout, Millis(0))) {}
    // Milliseconds left for poll(): -1 for no limit.
    int remaining() const {
        return infinite ? -1 : platform::pollMilliseconds(at);
    }
};

// Gives poll's result: above 0 when ready, 0 at the time limit, below 0 with errno set. A hangup
// or socket error counts as ready too, so the caller's next receive or send tells what happened.
int pollOne(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    while (true) {
        const int rc = ::poll(&p, 1, timeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        return rc;
    }
}

// --- messages ---

uint8_t* overflowBuffer() {
    // Made on a thread's first receive and used again by its later ones. The next receive on the
    // thread overwrites it, so callers copy out what they keep before they return.
    thread_local std::unique_ptr<uint8_t[]> buffer;
    if (!buffer) buffer.reset(new uint8_t[kOverflowBytes]);
    return buffer.get();
}

// waitFirst: poll before the first receive (when the message is not
// expected to be there yet).
uint32_t readMessage(int fd, std::unique_ptr<MessageBuffer>& pending, void* buf, size_t size, size_t& got,
                     Millis timeout, bool waitFirst) {
    got = 0;
    if (fd < 0) return ERROR_PIPE_LISTENING;
    // What is left of an earlier message goes out before the socket is touched. A 10-byte message
    // read 4 bytes at a time gives 4 and ERROR_MORE_DATA with 6 kept here, then 4 and
    // ERROR_MORE_DATA, then 2 and ERROR_SUCCESS.
    if (pending && pending->pos < pending->data.size()) {
        const size_t n = std::min(size, pending->data.size() - pending->pos);
        if (n) std::memcpy(buf, pending->data.data() + pending->pos, n);
        pending->pos += n;
        got = n;
        if (pending->pos < pending->data.size()) return ERROR_MORE_DATA;
        // A message cut by receiveStatus ends with ERROR_MORE_DATA even on its last kept byte, so
        // the reader does not take it for whole. The flag is copied first because reset() frees
        // it.
        const bool cut = pending->cut;
        pending.reset();
        return cut ? ERROR_MORE_DATA : ERROR_SUCCESS;
    }
    const Deadline deadline(timeout);
    uint8_t* overflow = overflowBuffer();
    bool resetSeen = false;
    // Only a timeout ends the call here. If the poll failed, the receive below still runs and
    // reports the socket's state.
    if (waitFirst && pollOne(fd, POLLIN, deadline.remaining()) == 0) return ERROR_TIMEOUT;
    while (true) {
        // A seqpacket receive drops what does not fit its buffers, so the spare buffer stands
        // behind the caller's and one call takes both parts.
        iovec iov[2] = {{buf, size}, {overflow, kOverflowBytes}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        // With MSG_TRUNC, n is the message's full length even when it is longer than both buffers,
        // which is how the code below knows that something was left over.
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
        if (n > 0) {
            const size_t total = size_t(n);
            if (total <= size) {
                got = total;
                return ERROR_SUCCESS;
            }
            got = size;
            // With room for 50 bytes and a message of 70, the caller gets 50 and the other 20 wait
            // in `pending` for the next read.
            if (total - size <= kOverflowBytes) {
                pending = std::make_unique<MessageBuffer>();
                pending->data.assign(overflow, overflow + (total - size));
            }
            return ERROR_MORE_DATA;
        }
        // Zero bytes means that the peer closed. writeMessage sends no empty messages, so the two
        // cannot be confused.
        if (n == 0) return ERROR_BROKEN_PIPE;
        if (errno == EINTR) continue;
        // Nothing queued yet, or another receive took it: wait for what is left of the deadline,
        // then look again.
        if (errno == EAGAIN) {
            const int rc = pollOne(fd, POLLIN, deadline.remaining());
            if (rc == 0) return ERROR_TIMEOUT;
            if (rc < 0) return fromErrno(errno);
            continue;
        }
        if (errno == ECONNRESET && !resetSeen) {
            // Reported once, ahead of messages still queued: look again.
            resetSeen = true;
            continue;
        }
        if (errno == ECONNRESET || errno == EPIPE) return ERROR_BROKEN_PIPE;
        if (errno == ENOTCONN) return ERROR_PIPE_NOT_CONNECTED;
        return fromErrno(errno);
    }
}

uint32_t writeMessage(int fd, const void* data, size_t size, Millis timeout) {
    if (fd < 0) return ERROR_PIPE_LISTENING;
    // An empty packet would look to the other end like the close of the connection (see
    // readMessage), so it counts as sent without being sent.
    if (size == 0) return ERROR_SUCCESS;
    platform::crashpoint::step("send", "pipe message");
    const Deadline deadline(timeout);
    while (true) {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default
        // ends the process. MSG_DONTWAIT leaves the waiting to pollOne, so the time limit holds.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {  // a seqpacket send is all or nothing
            platform::crashpoint::step("sent", "pipe message");
            return ERROR_SUCCESS;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            const int rc = pollOne(fd, POLLOUT, deadline.remaining());
            if (rc == 0) return ERROR_TIMEOUT;
            if (rc < 0) return fromErrno(errno);
            continue;
        }
        // The peer has closed. openWith relies on this very code to go and look for a status that
        // the server sent before closing.
        if (errno == EPIPE || errno == ECONNRESET) return ERROR_NO_DATA;
        if (errno == ENOTCONN) return ERROR_PIPE_NOT_CONNECTED;
        if (errno == EMSGSIZE || errno == ENOBUFS) return ERROR_INVALID_PARAMETER;
        return fromErrno(errno);
    }
}

// Drops what the peer sent and nobody read (without copying it), then
// closes: a socket closed with unread data would make the peer's next
// read fail with ECONNRESET ahead of what was sent to it.
void discardAndClose(int fd) {
    if (fd < 0) return;
    // With no buffer and MSG_TRUNC, recv removes one message and returns its length, so the loop
    // runs until the queue is empty. The limit of 64 keeps a client that goes on sending from
    // holding the calling thread here.
    for (int i = 0; i < 64; ++i) {
        if (::recv(fd, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) <= 0) break;
    }
    ::close(fd);
}

// Does not wait: a full or closed socket gives false. True means that all four bytes were queued,
// the exact length that receiveStatus insists on.
bool sendStatus(int fd, uint32_t status) {
    std::vector<uint8_t> bytes;
    platform::bytes::ByteWriter(bytes).u32(status);
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == 4;
}

// Reads the server's status message: ERROR_SUCCESS when it was 0. A message
// that came right behind it (the reply to a request sent with the
// connection) is taken in the same call and kept in `stash`; one longer than
// the overflow buffer is cut there.
uint32_t receiveStatus(int fd, Millis timeout, std::unique_ptr<MessageBuffer>* stash) {
    // The status is seldom there yet: wait first.
    const Deadline deadline(timeout);
    uint8_t bytes[4];
    uint8_t* overflow = overflowBuffer();
    bool resetSeen = false;
    while (true) {
        const int ready = pollOne(fd, POLLIN, deadline.remaining());
        // The code for a timed-out wait here is ERROR_SEM_TIMEOUT, not readMessage's
        // ERROR_TIMEOUT; openWith tests for it by name.
        if (ready == 0) return ERROR_SEM_TIMEOUT;
        if (ready < 0) return fromErrno(errno);
        iovec iov[2] = {{bytes, sizeof bytes}, {overflow, kOverflowBytes}};
        mmsghdr msgs[2]{};
        msgs[0].msg_hdr.msg_iov = &iov[0];
        msgs[0].msg_hdr.msg_iovlen = 1;
        msgs[1].msg_hdr.msg_iov = &iov[1];
        msgs[1].msg_hdr.msg_iovlen = 1;
        // Without a stash only the status is taken, and a message behind it stays queued. With
        // one, the call still returns at once with a single message if the second has not come
        // yet.
        const int n = ::recvmmsg(fd, msgs, stash ? 2 : 1, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno == ECONNRESET && !resetSeen) {
                resetSeen = true;  // reported ahead of what is still queued
                continue;
            }
            if (errno == ECONNRESET || errno == EPIPE) return ERROR_FILE_NOT_FOUND;  // the server went away
            return fromErrno(errno);
        }
        // The connection ended without a status, as when the responder stops or parks no more
        // waiters. The client hears the same as if nobody served the pipe.
        if (n == 0 || msgs[0].msg_len == 0) return ERROR_FILE_NOT_FOUND;
        if (msgs[0].msg_len != 4 || (msgs[0].msg_hdr.msg_flags & MSG_TRUNC)) return ERROR_BAD_PIPE;
        // Length 0 for the second entry means that the server closed right after the status.
        // Nothing is stashed then, and the next read meets the close itself.
        if (n == 2 && msgs[1].msg_len > 0) {
            *stash = std::make_unique<MessageBuffer>();
            (*stash)->data.assign(overflow, overflow + msgs[1].msg_len);
            (*stash)->cut = (msgs[1].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        }
        return platform::bytes::ByteReader(bytes, 4).u32();
    }
}

// Seqpacket keeps the bounds and the order of messages. The socket does not block, so every wait
// goes through poll with a time limit, and a connect to a full queue fails with EAGAIN.
int newSocket() { return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// The first group means that nobody serves the name, and connectTo then tries the next folder.
// EAGAIN means that the server's queue of connections is full, which a client treats like having
// no free instance.
uint32_t connectError(int err) {
    switch (err) {
        case ENOENT:
        case ECONNREFUSED:
        case ENOTDIR:
            return ERROR_FILE_NOT_FOUND;
        case EAGAIN:
            return ERROR_PIPE_BUSY;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        default:
            return fromErrno(err);
    }
}

// The folders a client looks in for a pipe's socket, in order: the pipes of
// root's programs, then (for a client acting as another user) the pipes of
// that user's programs. Each with the uids its sockets may belong to.
struct Folder {
    fs::path dir;
    uint32_t user;  // a user's folder; for run/pipe the root's owner
    // In the shared folder only a trusted owner's socket is accepted; in a user's own folder that
    // user's sockets are accepted as well.
    bool shared;
};

std::vector<Folder> clientFolders() {
    // The shared folder comes first, so a name served in both places leads to root's program.
    std::vector<Folder> out{{platform::paths::pipeDir(), 0, true}};
    // Only the uid: the process's own identity would cost an account lookup.
    const uint32_t uid = security::isImpersonating() ? security::currentIdentity().uid : ::geteuid();
    // A trusted owner gets no second folder: its client looks in the shared one alone.
    if (!platform::paths::isTrustedOwner(uid))
        out.push_back({platform::paths::userPlace(platform::paths::UserPlace::Pipes, uid), uid, false});
    return out;
}

// Opens the socket `file` of `folder` without following links: an O_PATH
// descriptor of a socket that belongs to whoever may serve there, or -1.
int openSocketFile(const Folder& folder, const std::string& file) {
    // The checks are made on the opened descriptor, and connectTo connects through that same
    // descriptor. Putting another file under the name in between therefore does not change which
    // socket is reached.
    const int dirFd = ::open(folder.dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return -1;
    const int fd = ::openat(dirFd, file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ::close(dirFd);
    if (fd < 0) return -1;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
                    (platform::paths::isTrustedOwner(st.st_uid) || (!folder.shared && st.st_uid == folder.user));
    if (!ok) {
        // Not a server's socket (left by another user in a folder once
        // open to all): as if there were none.
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connects a new socket to the pipe socket `file`; the fd or -1 with `error`
// set.
int connectTo(const std::string& file, uint32_t& error) {
    // The answer if no folder has a socket. A socket file that nobody listens on gives the same
    // code, so the loop goes on past it to the next folder.
    error = ERROR_FILE_NOT_FOUND;
    for (const Folder& folder : clientFolders()) {
        const int target = openSocketFile(folder, file);
        if (target < 0) continue;
        SocketAddress address;
        // The path /proc/self/fd/N names the very file that openSocketFile checked, so `target`
        // must stay open until connect has returned.
        const bool named = address.set("/proc/self/fd", std::to_string(target));
        const int fd = named ? newSocket() : -1;
        if (fd < 0) {
            error = named ? fromErrno(errno) : ERROR_BAD_PATHNAME;
            ::close(target);
            return -1;
        }
        int rc;
        while ((rc = ::connect(fd, address.get(), address.len)) != 0 && errno == EINTR) {
        }
        // Saved because the close below may change errno.
        const int err = errno;
        ::close(target);
        if (rc == 0) {
            error = ERROR_SUCCESS;
            return fd;
        }
        ::close(fd);
        error = connectError(err);
        if (error != ERROR_FILE_NOT_FOUND) return -1;  // found, but busy or refused
    }
    return -1;
}

// Asks the kernel who is at the other end, so nothing the peer writes into the connection takes
// part. Groups are fetched only on request: the server needs them for its access check,
// ClientPipe::server does not.
std::optional<security::Identity> peerOf(int fd, bool withGroups) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    security::Identity who;
    who.uid = cred.uid;
    who.gid = cred.gid;
    who.pid = cred.pid;
    who.noAccount = !security::hasAccount(cred.uid);
    if (withGroups) {
        std::vector<gid_t> groups(64);
        socklen_t glen = socklen_t(groups.size() * sizeof(gid_t));
        // ERANGE means more than 64 groups, and glen then holds the bytes needed. The list grows
        // to that size plus one entry; if the second call fails too, the identity carries no
        // groups.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) != 0 && errno == ERANGE) {
            groups.resize(glen / sizeof(gid_t) + 1);
            glen = socklen_t(groups.size() * sizeof(gid_t));
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) != 0) glen = 0;
        }
        who.groups.assign(groups.begin(), groups.begin() + glen / sizeof(gid_t));
    }
    return who;
}

// Sets the variable to -1, so closing twice does nothing. Otherwise a second close could hit
// another file that had been given the same number.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// --- the shared state of one pipe name in this process ---

struct ServerPipe::Endpoint {
    // The name under which endpoints() holds this endpoint; close() of the last instance erases it
    // by this key.
    std::u16string key;
    std::string file;
    int dirFd = -1;
    // Set only once the lock is held and known to be the file under the name. The destructor takes
    // it as leave to remove the pipe's files.
    int lockFd = -1;
    int listenFd = -1;
    int waitFd = -1;
    int notifyFd = -1;  // wakes the responder; drained by it
    int cancelFd = -1;  // set once by cancelConnects; never drained
    // Atomic because connect() reads it without the mutex.
    std::atomic<bool> cancelled{false};

    std::shared_ptr<const security::SecurityDescriptor> security;
    Millis ioTimeout{30000};
    uint32_t maxInstances = PIPE_UNLIMITED_INSTANCES;

    std::mutex mutex;
    // `instances` counts the open ServerPipes of the name, `free` those of them still without a
    // client, so free is at most instances. Both change under `mutex`, and the responder is
    // notified when `free` reaches or leaves 0.
    uint32_t instances = 0;
    uint32_t free = 0;
    bool stopping = false;
    std::thread responder;

    ~Endpoint() {
        {
            // Set under the lock and followed by notify(). The eventfd stays readable until it is
            // read, so a responder that checked `stopping` just before still wakes from its next
            // poll.
            std::lock_guard lock(mutex);
            stopping = true;
        }
        notify();
        // Joined before any descriptor is closed, because the responder polls them. An endpoint
        // given up half-made has no thread yet and descriptors of -1, which the steps below skip.
        if (responder.joinable()) responder.join();
        closeFd(listenFd);
        closeFd(waitFd);
        if (dirFd >= 0 && lockFd >= 0) {
            // Only the holder of the lock may remove the pipe's files.
            // Sockets and their locks: names of a running process, not kept state.
            ::unlinkat(dirFd, file.c_str(), 0);
            ::unlinkat(dirFd, (file + kWaitSuffix).c_str(), 0);
            ::unlinkat(dirFd, (file + kLockSuffix).c_str(), 0);
        }
        // The lock goes after the files are removed. Released earlier, it would let a new server
        // bind the name and then lose its sockets to the unlinks above.
        closeFd(lockFd);
        closeFd(dirFd);
        closeFd(notifyFd);
        closeFd(cancelFd);
    }

    void notify() const {
        if (notifyFd >= 0) {
            // An eventfd adds up what is written, so several calls may cause a single wake-up.
            // That is enough, as the responder reads the counts afresh on each round.
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(notifyFd, &one, sizeof one);
        }
    }

    // Turns away clients while no instance is free and holds the waiters of
    // waitNamedPipe until one is.
    void respond() {
        struct Waiter {
            int fd;
        };
        std::vector<Waiter> parked;
        std::vector<pollfd> fds;
        while (true) {
            bool busy;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                busy = free == 0;
            }
            // Success here is a hint and reserves nothing: another client may take the instance
            // first. That is why sendRequest goes round in a loop.
            if (!busy) {
                for (Waiter& w : parked) {
                    sendStatus(w.fd, ERROR_SUCCESS);
                    ::close(w.fd);
                }
                parked.clear();
            }
            fds.clear();
            fds.push_back({notifyFd, POLLIN, 0});
            fds.push_back({waitFd, POLLIN, 0});
            // poll skips a descriptor of -1. While an instance is free, new clients are thus left
            // in the queue for connect() to accept.
            fds.push_back({busy ? listenFd : -1, POLLIN, 0});
            // Waiters start at place 3, so parked[w] belongs to fds[3 + w]. The list must not
            // change between here and the loop that reads the results.
            for (const Waiter& w : parked) fds.push_back({w.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents) {
                // Reading sets the counter back to zero; left unread, it would make each later
                // poll return at once.
                uint64_t v;
                [[maybe_unused]] const ssize_t n = ::read(notifyFd, &v, sizeof v);
            }
            // Waiters that gave up (closed their end) or sent something.
            for (size_t i = 3, w = 0; i < fds.size(); ++i, ++w) {
                if (fds[i].revents) {
                    ::close(parked[w].fd);
                    parked[w].fd = -1;
                }
            }
            // Removed only after the loop, since erasing inside it would shift the places that tie
            // waiters to their poll results.
            std::erase_if(parked, [](const Waiter& w) { return w.fd < 0; });
            if (fds[1].revents & POLLIN) {
                while (true) {
                    const int fd = ::accept4(waitFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;
                    bool isFree;
                    {
                        // Looked up again for each waiter, as `busy` may be out of date. If an
                        // instance becomes free just after this, notify() brings the next round,
                        // which releases the parked waiter.
                        std::lock_guard lock(mutex);
                        isFree = free > 0;
                    }
                    if (isFree) {
                        sendStatus(fd, ERROR_SUCCESS);
                        ::close(fd);
                    } else if (parked.size() >= kMaxParkedWaiters) {
                        ::close(fd);
                    } else {
                        parked.push_back({fd});
                    }
                }
            }
            if (fds[2].revents & POLLIN) {
                while (true) {
                    int fd;
                    {
                        // Checked and taken under the lock: an instance made
                        // free before its client hears of it is never missed.
                        std::lock_guard lock(mutex);
                        if (free > 0) break;
                        fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    }
                    if (fd < 0) break;
                    sendStatus(fd, ERROR_PIPE_BUSY);
                    discardAndClose(fd);
                }
            }
        }
        // Closed without a status, so each waiter's receiveStatus ends with ERROR_FILE_NOT_FOUND
        // instead of running to its time limit.
        for (Waiter& w : parked) ::close(w.fd);
    }
};

namespace {

// The endpoints of this process by pipe key. An endpoint lives as long as
// one of its instances; instances are counted, and endpoints made and
// destroyed, under this lock only, so a name is never served twice.
std::mutex gEndpointsMutex;
// Told whenever an instance of any pipe closes (under gEndpointsMutex).
std::condition_variable gInstanceClosed;
// Plain pointers: the count of instances decides the lifetime, and ServerPipe::close erases and
// deletes an entry when the last one goes.
std::map<std::u16string, ServerPipe::Endpoint*>& endpoints() {
    static std::map<std::u16string, ServerPipe::Endpoint*> map;
    return map;
}

bool bindListening(ServerPipe::Endpoint& ep, const fs::path& dir, const std::string& file, int& fdOut) {
    SocketAddress address;
    if (!address.set(dir, file, ep.dirFd)) return false;
    const int fd = newSocket();
    if (fd < 0) return false;
    // The mode that bind gives depends on the umask, and connecting needs write permission, so it
    // is opened to all before listen. Who may use the pipe is decided in connect() by the security
    // descriptor.
    if (::bind(fd, address.get(), address.len) != 0 || ::fchmodat(ep.dirFd, file.c_str(), 0666, 0) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        // Kept across the close, as openEndpoint builds its error text and code from errno.
        const int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    fdOut = fd;
    return true;
}

// The folder this process serves pipes from (see Pipe.h): an O_PATH
// descriptor, or -1 with `rc` set.
int serverFolder(fs::path& dir, uint32_t& rc) {
    std::string why;
    // A process that owns the root serves from the shared folder, another from its user's own
    // place. clientFolders looks in these same two places, so the two choices must stay in step.
    if (platform::paths::ownsRoot()) {
        dir = platform::paths::pipeDir();
        if (!platform::paths::ensureSharedDir(dir, &why)) {
            rc = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
            tServerError = why;
            return -1;
        }
        const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            rc = ERROR_PATH_NOT_FOUND;
            tServerError = dir.string() + ": " + std::strerror(errno);
        }
        return fd;
    }
    const uint32_t uid = ::geteuid();
    dir = platform::paths::userPlace(platform::paths::UserPlace::Pipes, uid);
    const int fd = platform::paths::openUserPlace(platform::paths::UserPlace::Pipes, uid, true, &why);
    if (fd < 0) {
        rc = errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
        tServerError = why;
    }
    return fd;
}

// Removes what another user left under one of this server's names in a
// folder that was once open to every user.
void removeForeign(int dirFd, const std::string& name) {
    struct stat st {};
    // Does not follow a link, so the link's own owner counts. Files of this user are left alone:
    // one of them may be the lock of a server that is running.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::geteuid())
        // A stale socket's name, not kept state.
        ::unlinkat(dirFd, name.c_str(), 0);
}

// Makes the whole endpoint for a key that this process does not serve yet; create() calls it with
// gEndpointsMutex held. The order matters: lock the name, clear old sockets, bind, fill in the
// options, start the responder. On an early return the unique_ptr destroys what was made so far.
uint32_t openEndpoint(const std::u16string& key, const PipeOptions& options,
                      std::unique_ptr<ServerPipe::Endpoint>& out) {
    auto ep = std::make_unique<ServerPipe::Endpoint>();
    ep->key = key;
    ep->file = fileNameFor(key);
    fs::path dir;
    uint32_t folderRc = ERROR_SUCCESS;
    ep->dirFd = serverFolder(dir, folderRc);
    if (ep->dirFd < 0) return folderRc;

    // Ownership of the name: an exclusive lock held for the endpoint's life.
    const std::string lockName = ep->file + kLockSuffix;
    removeForeign(ep->dirFd, lockName);
    for (int attempt = 0;; ++attempt) {
        // A socket's lock file, not kept state.
        const int fd = ::openat(ep->dirFd, lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            tServerError = dir.string() + "/" + lockName + ": " + std::strerror(errno);
            return errno == EACCES || errno == EPERM || errno == ELOOP ? ERROR_ACCESS_DENIED : fromErrno(errno);
        }
        // Fails at once if another server holds the lock. The kernel drops the lock when its
        // holder ends, so a crashed server's file does not block the name.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            tServerError = "another process serves the pipe (" + (dir / ep->file).string() + ")";
            tServedElsewhere = true;
            return ERROR_ACCESS_DENIED;  // a live server has the pipe
        }
        // The previous owner may remove the file between the open and the lock. This process would
        // then hold a lock on a file without a name while another locks a new one, so the locked
        // file and the named one must have the same inode and device.
        struct stat held{}, named{};
        if (::fstat(fd, &held) == 0 && ::fstatat(ep->dirFd, lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            ep->lockFd = fd;
            break;
        }
        ::close(fd);  // the previous owner removed it meanwhile
        // The attempts run from 0 to 5, so the sixth mismatch gives up.
        if (attempt == 5) return ERROR_ACCESS_DENIED;
    }
    // Whatever socket files are left belong to a server that has gone.
    for (const std::string& name : {ep->file, ep->file + kWaitSuffix}) {
        // bind refuses a name that exists even if nobody listens on it, so old sockets have to go
        // first. Holding the lock is what allows their removal.
        if (::unlinkat(ep->dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            ::unlinkat(ep->dirFd, lockName.c_str(), 0);
            return ERROR_ACCESS_DENIED;
        }
    }
    if (!bindListening(*ep, dir, ep->file, ep->listenFd) ||
        !bindListening(*ep, dir, ep->file + kWaitSuffix, ep->waitFd)) {
        tServerError = (dir / ep->file).string() + ": " + std::strerror(errno);
        return fromErrno(errno);
    }
    ep->notifyFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ep->cancelFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep->notifyFd < 0 || ep->cancelFd < 0) return fromErrno(errno);
    ep->security = options.security ? options.security : defaultPipeSecurity();
    ep->ioTimeout = options.ioTimeout;
    // At least one instance, since the one being created counts too.
    ep->maxInstances = std::clamp<uint32_t>(options.maxInstances, 1, PIPE_UNLIMITED_INSTANCES);
    // The creating instance is free from the start: the responder must not
    // see the pipe busy before that instance exists.
    ep->instances = 1;
    ep->free = 1;
    // Started last because respond() reads the descriptors without a lock. The plain pointer stays
    // valid: moving the unique_ptr leaves the endpoint where it is, and its destructor joins the
    // thread.
    ep->responder = std::thread([raw = ep.get()] { raw->respond(); });
    out = std::move(ep);
    return ERROR_SUCCESS;
}

}  // namespace

// Chooses the folder as serverFolder does, but only computes the path: it creates and checks
// nothing, so a result does not mean that the pipe is served.
std::optional<fs::path> socketPathFor(std::u16string_view pipeName) {
    const auto key = pipeKey(pipeName);
    if (!key) return std::nullopt;
    if (platform::paths::ownsRoot()) return platform::paths::pipeDir() / fileNameFor(*key);
    return platform::paths::userPlace(platform::paths::UserPlace::Pipes, ::geteuid()) / fileNameFor(*key);
}

std::string lastServerError() { return tServerError; }
bool lastCreateFoundServer() { return tServedElsewhere; }

// Used when the options bring no descriptor: full access for the local system, the administrators
// and the user this process acts as. The list has no entry for anyone else.
std::shared_ptr<const security::SecurityDescriptor> defaultPipeSecurity() {
    auto sd = std::make_shared<security::SecurityDescriptor>();
    const security::Sid self = security::sidForUid(::geteuid());
    sd->owner = self;
    sd->control = security::SE_DACL_PRESENT;
    sd->dacl.emplace();
    for (const security::Sid& sid : {security::wellknown::localSystem(), security::wellknown::administrators(), self}) {
        sd->dacl->push_back({security::AceType::AccessAllowed, 0, security::GENERIC_ALL, sid});
    }
    return sd;
}

// --- ServerPipe ---

ServerPipe::ServerPipe() = default;
ServerPipe::~ServerPipe() { close(); }

// Starts from an empty pipe, so the close() inside the assignment has nothing to do.
ServerPipe::ServerPipe(ServerPipe&& other) noexcept { *this = std::move(other); }

ServerPipe& ServerPipe::operator=(ServerPipe&& other) noexcept {
    if (this != &other) {
        close();
        // The counts do not change, since the instance only changes its holder. The source must
        // lose the pointer, or its destructor would count the same instance down again.
        endpoint_ = std::exchange(other.endpoint_, nullptr);
        fd_ = std::exchange(other.fd_, -1);
        listening_ = std::exchange(other.listening_, false);
        peer_ = std::move(other.peer_);
        pending_ = std::move(other.pending_);
    }
    return *this;
}

uint32_t ServerPipe::create(std::u16string_view name, const PipeOptions& options, ServerPipe& out) {
    tServerError.clear();
    tServedElsewhere = false;
    const auto key = pipeKey(name);
    if (!key) return ERROR_INVALID_NAME;
    // Before the lock is taken, because close() locks gEndpointsMutex itself and would block on
    // it. It also gives back an instance that `out` may hold of this same name before the room is
    // checked.
    out.close();
    std::lock_guard lock(gEndpointsMutex);
    auto& map = endpoints();
    const auto it = map.find(*key);
    Endpoint* ep = nullptr;
    if (it != map.end()) {
        // A further instance joins the endpoint as it stands: security, time limit and greatest
        // number stay those given by the first, and of the new options only firstInstance is
        // looked at.
        ep = it->second;
        if (options.firstInstance) {
            tServerError = "this process serves the pipe already";
            tServedElsewhere = true;
            return ERROR_ACCESS_DENIED;
        }
        std::lock_guard epLock(ep->mutex);
        // After cancelConnects no instance can be added until all have closed and the endpoint is
        // made anew.
        if (ep->cancelled || ep->instances >= ep->maxInstances) return ERROR_PIPE_BUSY;
        ++ep->instances;
        // Only the step from 0 to 1 matters to the responder, which then stops turning clients
        // away and releases its waiters.
        if (ep->free++ == 0) ep->notify();
    } else {
        std::unique_ptr<Endpoint> made;
        const uint32_t rc = openEndpoint(*key, options, made);
        if (rc != ERROR_SUCCESS) return rc;
        // From here the instance count owns the endpoint, not the unique_ptr.
        ep = made.release();
        map[*key] = ep;
    }
    out.endpoint_ = ep;
    out.listening_ = true;
    return ERROR_SUCCESS;
}

bool ServerPipe::isOpen() const { return endpoint_ != nullptr; }
bool ServerPipe::isConnected() const { return fd_ >= 0; }
const security::Identity& ServerPipe::peer() const { return peer_; }

uint32_t ServerPipe::connect(Millis timeout, int cancelFd) {
    if (!endpoint_) return ERROR_INVALID_HANDLE;
    if (fd_ >= 0) return ERROR_PIPE_CONNECTED;
    Endpoint& ep = *endpoint_;
    const Deadline deadline(timeout);
    const uint32_t wanted = security::FILE_GENERIC_READ | security::FILE_GENERIC_WRITE;
    while (true) {
        // Without a cancelFd of the caller only two entries are polled, and the third keeps its
        // revents of 0, so the test below may read it in either case.
        pollfd p[3] = {{ep.listenFd, POLLIN, 0}, {ep.cancelFd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
        const int ready = ::poll(p, cancelFd >= 0 ? 3 : 2, deadline.remaining());
        // Looked at before the timeout, so a cancelled pipe reports the abort even when the time
        // ran out as well.
        if (ep.cancelled || (ready > 0 && (p[2].revents & POLLIN))) return ERROR_OPERATION_ABORTED;
        if (ready == 0) return WAIT_TIMEOUT;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fromErrno(errno);
        }
        const int fd = ::accept4(ep.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Another instance or the responder took it first.
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
            return fromErrno(errno);
        }
        const auto who = peerOf(fd, true);
        if (!who) {
            ::close(fd);
            continue;
        }
        // A client must be allowed both to read and to write. One that is refused gets the status
        // and is dropped, and this instance goes on waiting within the same deadline.
        if (security::accessCheck(*ep.security, security::Token(*who), wanted, security::fileGenericMapping()) !=
            ERROR_SUCCESS) {
            sendStatus(fd, ERROR_ACCESS_DENIED);
            discardAndClose(fd);
            continue;
        }
        // The client left before its answer, so the instance stays free and waits for the next
        // one.
        if (!sendStatus(fd, ERROR_SUCCESS)) {
            ::close(fd);
            continue;
        }
        fd_ = fd;
        peer_ = *who;
        pending_.reset();
        {
            std::lock_guard lock(ep.mutex);
            listening_ = false;
            // When the last free instance is taken, the responder has to wake and begin to watch
            // the listening socket.
            if (--ep.free == 0) ep.notify();
        }
        return ERROR_SUCCESS;
    }
}

uint32_t ServerPipe::read(void* buf, size_t size, size_t& got) {
    got = 0;
    if (!endpoint_) return ERROR_INVALID_HANDLE;
    return readMessage(fd_, pending_, buf, size, got, endpoint_->ioTimeout, false);
}

uint32_t ServerPipe::write(const void* data, size_t size) {
    if (!endpoint_) return ERROR_INVALID_HANDLE;
    return writeMessage(fd_, data, size, endpoint_->ioTimeout);
}

// Nothing is held back on this side: write() has either queued the whole message on the socket or
// failed.
uint32_t ServerPipe::flush() { return endpoint_ ? ERROR_SUCCESS : ERROR_INVALID_HANDLE; }

uint32_t ServerPipe::disconnect() {
    if (!endpoint_) return ERROR_INVALID_HANDLE;
    if (fd_ < 0) return ERROR_SUCCESS;
    {
        // Free before the client learns of the end, so that it finds the
        // instance when it tries again.
        std::lock_guard lock(endpoint_->mutex);
        // The instance stays open and counts as free again, ready for another connect().
        listening_ = true;
        if (endpoint_->free++ == 0) endpoint_->notify();
    }
    // Unread client messages go with the socket; the client's reads still
    // get what was sent to it first (see readMessage).
    closeFd(fd_);
    // A half-read message and the identity belong to the client that left and must not pass to the
    // next one.
    pending_.reset();
    peer_ = {};
    return ERROR_SUCCESS;
}

void ServerPipe::close() {
    if (!endpoint_) return;
    closeFd(fd_);
    pending_.reset();
    Endpoint* ep = std::exchange(endpoint_, nullptr);
    std::lock_guard lock(gEndpointsMutex);
    bool last;
    {
        std::lock_guard epLock(ep->mutex);
        last = --ep->instances == 0;
        // A connected instance was taken off `free` in connect(), so only a listening one is taken
        // off here; otherwise it would be counted down twice.
        if (listening_ && --ep->free == 0) ep->notify();
    }
    listening_ = false;
    // The endpoint's mutex has been released by now, as the destructor takes it again and waits
    // for the responder, which needs it too. gEndpointsMutex is still held, so nobody can find the
    // entry while it goes.
    if (last) {
        endpoints().erase(ep->key);
        delete ep;
    }
    gInstanceClosed.notify_all();
}

void ServerPipe::waitForRoom(std::u16string_view name, Millis timeout) {
    const auto key = pipeKey(name);
    if (!key) return;
    // Runs with gEndpointsMutex held, so the endpoint found cannot be deleted meanwhile. A name
    // that this process does not serve has room.
    const auto room = [&] {
        const auto it = endpoints().find(*key);
        if (it == endpoints().end()) return true;
        std::lock_guard epLock(it->second->mutex);
        return it->second->instances < it->second->maxInstances;
    };
    std::unique_lock lock(gEndpointsMutex);
    // Neither wait reports its outcome. The room may be gone again by the next create(), which
    // gives the real answer.
    if (timeout < Millis(0))
        gInstanceClosed.wait(lock, room);
    else
        gInstanceClosed.wait_for(lock, timeout, room);
}

void ServerPipe::cancelConnects() {
    if (!endpoint_) return;
    // The flag comes before the write, so a connect() woken by the eventfd finds it set. Both
    // belong to the endpoint, so this ends the connects of all its instances, later ones included.
    endpoint_->cancelled = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(endpoint_->cancelFd, &one, sizeof one);
}

// --- ClientPipe ---

ClientPipe::ClientPipe() = default;
ClientPipe::~ClientPipe() { close(); }
ClientPipe::ClientPipe(ClientPipe&& other) noexcept { *this = std::move(other); }

ClientPipe& ClientPipe::operator=(ClientPipe&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        ioTimeout_ = other.ioTimeout_;
        pending_ = std::move(other.pending_);
    }
    return *this;
}

uint32_t ClientPipe::open(std::u16string_view name, ClientPipe& out, Millis acceptTimeout) {
    return openWith(name, nullptr, 0, out, acceptTimeout);
}

uint32_t ClientPipe::openWith(std::u16string_view name, const void* request, size_t size, ClientPipe& out,
                              Millis acceptTimeout) {
    const auto key = pipeKey(name);
    if (!key) return ERROR_INVALID_NAME;
    uint32_t error = ERROR_SUCCESS;
    const int fd = connectTo(fileNameFor(*key), error);
    if (fd < 0) return error;
    // Sent before the status is read, which saves a round trip: the server may find the request
    // waiting as soon as it accepts.
    if (size) {
        // Queued behind the connection: a server that refuses the client
        // closes it unread.
        const uint32_t rc = writeMessage(fd, request, size, acceptTimeout);
        if (rc != ERROR_SUCCESS) {
            // Closed by the server already: its status (busy, refused) says why.
            uint32_t status = rc == ERROR_NO_DATA ? receiveStatus(fd, Millis(0), nullptr) : rc;
            ::close(fd);
            // The request was not delivered, so success must not be returned even if such a status
            // had arrived. That and a missing status both become ERROR_FILE_NOT_FOUND.
            if (status == ERROR_SUCCESS || status == ERROR_SEM_TIMEOUT) status = ERROR_FILE_NOT_FOUND;
            return status;
        }
    }
    std::unique_ptr<MessageBuffer> stash;
    const uint32_t status = receiveStatus(fd, acceptTimeout, &stash);
    if (status != ERROR_SUCCESS) {
        ::close(fd);
        return status;
    }
    // Only now is the old connection in `out` given up, so a failed open leaves it as it was.
    out.close();
    out.fd_ = fd;
    // A reply that came in together with the status is what the first read() returns.
    out.pending_ = std::move(stash);
    return ERROR_SUCCESS;
}

bool ClientPipe::isOpen() const { return fd_ >= 0; }
void ClientPipe::setIoTimeout(Millis timeout) { ioTimeout_ = timeout; }

uint32_t ClientPipe::read(void* buf, size_t size, size_t& got) {
    if (fd_ < 0) {
        got = 0;
        return ERROR_INVALID_HANDLE;
    }
    // The client mostly reads a reply that is still to come, so it polls before it receives. Bytes
    // kept from an earlier message are handed out without that wait.
    return readMessage(fd_, pending_, buf, size, got, ioTimeout_, true);
}

uint32_t ClientPipe::write(const void* data, size_t size) {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    return writeMessage(fd_, data, size, ioTimeout_);
}

void ClientPipe::close() {
    closeFd(fd_);
    pending_.reset();
}

security::Identity ClientPipe::server() const {
    // An empty identity stands for "not open" as well as for "the kernel did not say".
    if (fd_ < 0) return {};
    return peerOf(fd_, false).value_or(security::Identity{});
}

// Connects to the pipe's second socket and waits for the responder's status, which comes once an
// instance is free. ERROR_SUCCESS means that trying again is worth it, not that an instance is
// held for the caller.
uint32_t waitNamedPipe(std::u16string_view name, Millis timeout) {
    const auto key = pipeKey(name);
    if (!key) return ERROR_INVALID_NAME;
    uint32_t error = ERROR_SUCCESS;
    const int fd = connectTo(fileNameFor(*key) + kWaitSuffix, error);
    // Busy here means that the waiting socket's own queue is full. It is reported as a timeout at
    // once, which ends the loop in sendRequest.
    if (fd < 0) return error == ERROR_PIPE_BUSY ? ERROR_SEM_TIMEOUT : error;
    const uint32_t status = receiveStatus(fd, timeout, nullptr);
    ::close(fd);
    return status;
}

uint32_t openWithBusyWait(std::u16string_view name, ClientPipe& out, Millis busyWait) {
    return sendRequest(name, nullptr, 0, out, busyWait);
}

uint32_t sendRequest(std::u16string_view name, const void* request, size_t size, ClientPipe& out, Millis busyWait) {
    while (true) {
        // Each round makes a new connection and sends the request again. That does not deliver it
        // twice, as the responder drops a busy client's messages unread.
        const uint32_t rc = ClientPipe::openWith(name, request, size, out);
        if (rc != ERROR_PIPE_BUSY) return rc;
        // busyWait limits this one wait and starts afresh in each round.
        const uint32_t waited = waitNamedPipe(name, busyWait);
        if (waited != ERROR_SUCCESS) return waited;
    }
}

}  // namespace platform::ipc
