// The daemon's side of a monitor host: start, calls with deadlines, the
// reader thread that doubles as the watchdog, and the callers' own channels.
#include "platform/spooler/daemon/MonitorHost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/PollTime.h"
#include "platform/text/Text.h"

namespace platform::spooler::daemon {

using wire::Reader;
using wire::Writer;

// Owns the daemon's end of one socket pair and closes it when the last reference goes. The
// thread's list and the call in flight hold strong references, while the MonitorHost keeps weak
// ones, so a thread's end is enough to close its channels.
struct HostChannel {
    HostChannel(uint64_t host, uint64_t generation, int socket) : hostId(host), gen(generation), fd(socket) {}
    ~HostChannel() { ::close(fd); }
    HostChannel(const HostChannel&) = delete;
    HostChannel& operator=(const HostChannel&) = delete;

    const uint64_t hostId, gen;
    const int fd;
    // Touched by the owning thread only. The host answers a channel's calls
    // in the order they were sent, and they are waited for in that order.
    bool broken = false;  // out of step or its host is gone: not used again
};

namespace {
// The calling thread's channels; they close when the thread ends.
thread_local std::vector<std::shared_ptr<HostChannel>> tChannels;

// Process-wide, so a channel left in a thread's list by one MonitorHost is not taken for a channel
// of another, even one built later at the same address.
std::atomic<uint64_t> gNextHostId{1};

// The calls a port runner makes, one after another.
bool onChannel(HostOp op) {
    switch (op) {
        case HostOp::OpenPort:
        case HostOp::StartDoc:
        case HostOp::Write:
        case HostOp::EndDoc:
        case HostOp::ClosePort: return true;
        default: return false;
    }
}

// readlink does not terminate its result, hence the byte kept free in the buffer and the zero
// written at buf[n]. A failure gives an empty path; execv then fails in the child, and the parent
// sees end of file in place of Ready.
std::string selfExe() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    return buf;
}
}  // namespace

// The order of the fields is the wire format: getOwner reads them back in the same order, so a
// change to one needs the same change to the other.
void putOwner(Writer& w, const HostOwner& o) {
    w.u32(o.uid);
    w.u32(o.gid);
    w.u32(o.sessionId);
    w.u32(o.logonLow);
    w.u32(o.logonHigh);
}

Writer portRequest(uint64_t port, const HostOwner& o) {
    Writer w;
    w.u64(port);
    putOwner(w, o);
    return w;
}

HostOwner getOwner(Reader& r) {
    HostOwner o;
    o.uid = r.u32();
    o.gid = r.u32();
    o.sessionId = r.u32();
    o.logonLow = r.u32();
    o.logonHigh = r.u32();
    return o;
}

// What the sender and the completing side share. With `channel` set, the waiting caller reads the
// reply and completes the state itself; without it the state sits in pending_, and the reader
// thread completes it through finish().
struct MonitorHost::Call::State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    uint32_t error = ERROR_SUCCESS;
    std::vector<uint8_t> reply;
    std::chrono::steady_clock::time_point deadline;
    uint64_t gen = 0;
    // A call on the caller's channel: the caller reads the reply itself.
    std::shared_ptr<HostChannel> channel;
    MonitorHost* host = nullptr;
    uint64_t id = 0;

    // waitOnChannel and a failed send drop `channel` beforehand, so this marks only channels whose
    // call was sent and then never waited for.
    ~State() {
        // A reply never read would put the channel out of step.
        if (channel) channel->broken = true;
    }

    // The first outcome stays. A call the watchdog finished with ERROR_TIMEOUT is finished again
    // by failAll with RPC_S_SERVER_UNAVAILABLE, and the caller still gets the timeout.
    void finish(uint32_t err, std::vector<uint8_t> body = {}) {
        std::lock_guard lock(m);
        if (done) return;
        done = true;
        error = err;
        reply = std::move(body);
        cv.notify_all();
    }
};

// There is no time limit on this wait itself: the reader thread finishes pending calls when their
// deadline passes or the host ends. The reply is moved out, so it can be collected once.
uint32_t MonitorHost::Call::wait(std::vector<uint8_t>& reply) {
    if (!state_) return RPC_S_SERVER_UNAVAILABLE;
    if (state_->channel) return waitOnChannel(reply);
    std::unique_lock lock(state_->m);
    state_->cv.wait(lock, [&] { return state_->done; });
    if (state_->error != ERROR_SUCCESS) return state_->error;
    reply = std::move(state_->reply);
    return ERROR_SUCCESS;
}

// Plays the reader and the watchdog for a single call, on the caller's own thread. A reply counts
// only if it holds at least 12 bytes (u64 id, u32 result) and carries this call's id; every other
// outcome marks the channel broken, and channelLocked then replaces it. The result code inside the
// reply is left for the caller to read.
uint32_t MonitorHost::Call::waitOnChannel(std::vector<uint8_t>& reply) {
    State& s = *state_;
    HostChannel& ch = *s.channel;
    uint32_t rc = RPC_S_SERVER_UNAVAILABLE;
    std::vector<uint8_t> body;
    for (;;) {
        if (ch.broken) break;  // an earlier call's reply went astray
        const auto left = s.deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            rc = win::ERROR_TIMEOUT;
            // The generation goes along so that a host started since then is not killed for this
            // call's delay.
            s.host->overran(s.gen);
            break;
        }
        pollfd p{ch.fd, POLLIN, 0};
        const int pr = ::poll(&p, 1, platform::pollMilliseconds(s.deadline));
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) break;
        // The clock test at the top of the loop decides on a timeout, not poll's return, so a wait
        // that ends slightly early just goes round again.
        if (pr == 0) continue;
        // End of file: the host is gone.
        if (wire::recvMessage(ch.fd, body) && body.size() >= 12 && Reader(body).u64() == s.id) rc = ERROR_SUCCESS;
        break;
    }
    if (rc != ERROR_SUCCESS) ch.broken = true;
    // Released before the state dies, as ~State would otherwise mark a channel in good order as
    // broken.
    s.channel.reset();
    s.finish(rc);
    if (rc == ERROR_SUCCESS) reply = std::move(body);
    return rc;
}

MonitorHost::MonitorHost(std::u16string name, std::string library)
    : name_(std::move(name)), library_(std::move(library)), id_(gNextHostId++) {}

// The reader thread uses the members, so it has to be joined before they are destroyed.
MonitorHost::~MonitorHost() {
    stop();
    if (reader_.joinable()) reader_.join();
}

uint64_t MonitorHost::generation() {
    std::lock_guard lock(mu_);
    return gen_;
}

uint32_t MonitorHost::start() {
    std::unique_lock lock(mu_);
    return startLocked(lock);
}

// Needs mu_ held through `lock` and returns with it held, but may release it in between. While the
// host comes up mu_ stays locked, so a concurrent send waits here and then finds the host running.
uint32_t MonitorHost::startLocked(std::unique_lock<std::mutex>& lock) {
    if (running_) return ERROR_SUCCESS;
    if (stopping_) return RPC_S_SERVER_UNAVAILABLE;
    const auto now = std::chrono::steady_clock::now();
    // A zero time point means no start was tried yet. Failed attempts count too: if one began 0.4
    // s ago, this returns at once without forking, which keeps a monitor that crashes on loading
    // from causing a fork per call.
    if (lastStart_ != std::chrono::steady_clock::time_point{} && now - lastStart_ < std::chrono::seconds(1))
        return RPC_S_SERVER_UNAVAILABLE;
    lastStart_ = now;
    // The previous reader has ended (running_ is cleared last thing there).
    if (reader_.joinable()) {
        lock.unlock();
        reader_.join();
        lock.lock();
        // Another thread may have taken mu_ during the join, so the state is looked at again.
        if (running_) return ERROR_SUCCESS;
    }

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return win::fromErrno(errno);
    // All strings and argv are built before the fork. The child of a process with several threads
    // may make only async-signal-safe calls until exec; an allocation there could wait forever on
    // a heap lock held by a thread that does not exist in the child.
    const std::string exe = selfExe();
    const std::string nameUtf8 = text::toUtf8(name_, text::substitute);
    std::vector<std::string> args = {"spoolerd", "--monitor-host", nameUtf8, library_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(sv[0]);
        ::close(sv[1]);
        return win::fromErrno(errno);
    }
    // dup2 gives a copy without the close-on-exec flag, but leaves the flag alone when both
    // numbers are equal, so a socket that already is 3 has it cleared by hand. _exit skips the
    // parent's exit handlers and buffered output.
    if (pid == 0) {
        // Child: the socket becomes descriptor 3; everything else is close-on-exec.
        if (sv[1] == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else if (::dup2(sv[1], 3) < 0) {
            ::_exit(127);
        }
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(sv[1]);
    // The parent's copy of the child's end is closed by now, so a child that dies early shows up
    // as end of file instead of using up the 30 seconds.
    const int fd = sv[0];

    // Wait for the host's Ready message.
    pollfd p{fd, POLLIN, 0};
    int pr;
    do {
        pr = ::poll(&p, 1, 30000);
    } while (pr < 0 && errno == EINTR);
    std::vector<uint8_t> body;
    // Stays in force on a timeout, end of file or a malformed Ready; only a result read from the
    // message replaces it.
    uint32_t result = RPC_S_SERVER_UNAVAILABLE;
    if (pr > 0 && wire::recvMessage(fd, body)) {
        try {
            Reader r(body);
            r.u64();
            result = r.u32();
        } catch (const wire::Error&) {
        }
    }
    // No reader thread exists yet for this host, so it is killed and reaped here.
    if (result != ERROR_SUCCESS) {
        ::kill(pid, SIGKILL);
        ::close(fd);
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return result;
    }
    fd_ = fd;
    pid_ = pid;
    ++gen_;
    running_ = true;
    // The thread gets descriptor, pid and generation by value, so its cleanup stays tied to this
    // host whatever the members hold later.
    reader_ = std::thread([this, fd, pid, gen = gen_] { readerLoop(fd, pid, gen); });
    return ERROR_SUCCESS;
}

// Failures to start or to send are not returned directly: they finish the state, and wait()
// reports them.
MonitorHost::Call MonitorHost::send(HostOp op, const Writer& payload, std::chrono::milliseconds timeout, int passFd,
                                    uint64_t* generation) {
    Call call;
    auto state = std::make_shared<Call::State>();
    call.state_ = state;
    std::unique_lock lock(mu_);
    const uint32_t rc = startLocked(lock);
    if (rc != ERROR_SUCCESS) {
        state->finish(rc);
        return call;
    }
    const uint64_t id = nextCall_++;
    // Counted from after the start, so the time a new host needs to load does not use up the
    // call's own limit.
    state->deadline = std::chrono::steady_clock::now() + timeout;
    state->gen = gen_;
    if (generation) *generation = gen_;
    int hostEnd = -1;
    // Null for calls not made on a port, and also when no socket pair could be made; both go over
    // the shared socket.
    std::shared_ptr<HostChannel> channel = onChannel(op) ? channelLocked(gen_, &hostEnd) : nullptr;
    if (channel) {
        state->channel = channel;
        state->host = this;
        state->id = id;
    } else {
        // Registered before the request is written, as the reply may arrive at once and the reader
        // drops ids it does not find.
        pending_[id] = state;
        // The watchdog sleeps until the deadlines it knew of.
        if (state->deadline < watchUntil_) {
            // Without this, a reader asleep for a call with 60 s left would notice the overrun of
            // a new 5 s call only after those 60 s.
            watchUntil_ = state->deadline;
            watchWake_.set();
        }
    }
    const int fd = fd_;
    // The writes happen without mu_: the reader needs it to hand out replies and check deadlines,
    // and a host slow to read would hold up both.
    lock.unlock();

    Writer w;
    w.u64(id);
    w.u32(uint32_t(op));
    auto& bytes = w.bytes();
    auto& more = const_cast<Writer&>(payload).bytes();
    bytes.insert(bytes.end(), more.begin(), more.end());
    bool sent;
    if (channel) {
        sent = true;
        if (hostEnd >= 0) {
            // The host serves the channel from its end, passed along here.
            Writer open;
            // Carries the id of the request that follows, but has no reply and so no entry in
            // pending_.
            open.u64(id);
            open.u32(uint32_t(HostOp::OpenChannel));
            {
                // Keeps messages of several threads from mixing on the shared socket. The channel
                // needs no such lock, since only its own thread writes to it.
                std::lock_guard s(sendMu_);
                sent = wire::sendMessage(fd, open.bytes(), hostEnd);
            }
            ::close(hostEnd);
        }
        sent = sent && wire::sendMessage(channel->fd, bytes, passFd);
        if (!sent) {
            channel->broken = true;
            // With the channel gone, wait() takes the ordinary path and finds the state already
            // finished.
            state->channel.reset();
            state->finish(RPC_S_SERVER_UNAVAILABLE);
        }
        return call;
    }
    {
        std::lock_guard s(sendMu_);
        sent = wire::sendMessage(fd, bytes, passFd);
    }
    if (!sent) {
        lock.lock();
        // Left in place, the entry would reach its deadline and make the watchdog kill the host
        // over a call it never received.
        pending_.erase(id);
        lock.unlock();
        state->finish(RPC_S_SERVER_UNAVAILABLE);
    }
    return call;
}

// Finds or makes the channel and clears this host's stale ones on the way: with the host at
// generation 5, a channel of generation 4 is dropped and a new pair made. A reused channel leaves
// *hostEnd untouched, which is how send knows whether OpenChannel is needed.
std::shared_ptr<HostChannel> MonitorHost::channelLocked(uint64_t gen, int* hostEnd) {
    for (auto it = tChannels.begin(); it != tChannels.end();) {
        if ((*it)->hostId != id_) {
            ++it;
        } else if ((*it)->gen == gen && !(*it)->broken) {
            return *it;
        } else {
            it = tChannels.erase(it);
        }
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
    auto channel = std::make_shared<HostChannel>(id_, gen, sv[0]);
    *hostEnd = sv[1];
    std::erase_if(channels_, [](const std::weak_ptr<HostChannel>& c) { return c.expired(); });
    channels_.push_back(channel);
    tChannels.push_back(channel);
    return channel;
}

// Only kills; the reader thread then sees end of file and does the cleanup. pid_ is set to -1
// before reaping, so a late caller cannot signal a reused pid.
void MonitorHost::overran(uint64_t gen) {
    std::lock_guard lock(mu_);
    if (gen_ == gen && running_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

uint32_t MonitorHost::call(HostOp op, const Writer& payload, std::chrono::milliseconds timeout,
                           std::vector<uint8_t>& reply, size_t* payloadOffset) {
    Call c = send(op, payload, timeout);
    uint32_t rc = c.wait(reply);
    // Transport failures end here; past this point the code returned is the host's own, read from
    // the 12-byte head.
    if (rc != ERROR_SUCCESS) return rc;
    if (reply.size() < 12) return RPC_S_SERVER_UNAVAILABLE;
    Reader r(reply);
    r.u64();
    rc = r.u32();
    if (payloadOffset) *payloadOffset = 12;
    return rc;
}

// One thread per host generation, and the one that reaps the process and closes the shared socket.
// After the loop the order matters: withdraw the pid, kill, reap, fail the pending calls, and only
// then clear running_, which lets the next start go ahead.
void MonitorHost::readerLoop(int fd, pid_t pid, uint64_t gen) {
    bool killed = false;
    for (;;) {
        // Sleeps until a reply, or the first deadline of the calls waiting
        // (a call sent meanwhile with an earlier one wakes it).
        int ms = -1;
        {
            // Scan and watchUntil_ share one hold of mu_, so a call is either seen by this scan or
            // compared by send with the new value.
            std::lock_guard lock(mu_);
            watchUntil_ = std::chrono::steady_clock::time_point::max();
            for (const auto& [id, state] : pending_) watchUntil_ = std::min(watchUntil_, state->deadline);
            if (watchUntil_ != std::chrono::steady_clock::time_point::max())
                ms = platform::pollMilliseconds(watchUntil_);
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {watchWake_.fd(), POLLIN, 0}};
        const int pr = ::poll(p, 2, ms);
        if (pr < 0 && errno != EINTR) break;
        if (pr > 0 && (p[1].revents & POLLIN)) watchWake_.reset();
        if (pr > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            std::vector<uint8_t> body;
            if (!wire::recvMessage(fd, body) || body.size() < 12) break;
            Reader r(body);
            const uint64_t id = r.u64();
            std::shared_ptr<Call::State> state;
            {
                std::lock_guard lock(mu_);
                auto it = pending_.find(id);
                if (it != pending_.end()) {
                    state = it->second;
                    pending_.erase(it);
                }
            }
            if (state) state->finish(ERROR_SUCCESS, std::move(body));
        }
        // The watchdog: a call past its deadline ends the host.
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mu_);
        // Goes on past the first overdue call so that each one gets ERROR_TIMEOUT. The entries
        // stay in the map until failAll removes them.
        for (auto& [id, state] : pending_) {
            if (state->deadline < now) {
                state->finish(win::ERROR_TIMEOUT);
                killed = true;
            }
        }
        if (killed) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    {
        // Nobody signals the pid once it may be reaped.
        std::lock_guard lock(mu_);
        if (gen_ == gen) pid_ = -1;
    }
    ::kill(pid, SIGKILL);
    // The kill comes first even after a bad message, when the host may still be running and
    // waitpid would block.
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    failAll(gen, killed);
    std::vector<std::shared_ptr<HostChannel>> channels;
    {
        std::lock_guard lock(mu_);
        ::close(fd);
        if (gen_ == gen) {
            running_ = false;
            fd_ = -1;
            // Strong references keep the descriptors open until the shutdown below, which runs
            // without mu_.
            for (auto& c : channels_)
                if (auto open = c.lock()) channels.push_back(std::move(open));
            channels_.clear();
        }
        cv_.notify_all();
    }
    // A caller waiting on its channel sees the end of the host, whoever
    // else still holds the host's end of it.
    for (auto& c : channels) ::shutdown(c->fd, SHUT_RDWR);
}

// Collects under mu_ and finishes after releasing it, so woken callers do not run into the lock.
void MonitorHost::failAll(uint64_t gen, bool) {
    std::vector<std::shared_ptr<Call::State>> failed;
    {
        std::lock_guard lock(mu_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second->gen == gen) {
                failed.push_back(it->second);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : failed) s->finish(RPC_S_SERVER_UNAVAILABLE);
}

// Sets stopping_ on either path, after which no new host is started. With no host running there is
// nothing else to do.
void MonitorHost::stop() {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        if (!running_) {
            stopping_ = true;
            return;
        }
    }
    // Sent without mu_, which send takes itself.
    Writer none;
    std::vector<uint8_t> reply;
    (void)call(HostOp::Shutdown, none, std::chrono::seconds(5), reply, nullptr);
    std::unique_lock lock(mu_);
    stopping_ = true;
    if (running_ && pid_ > 0) {
        // The host exits after answering; give it a moment, then end it.
        if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !running_; }) && pid_ > 0)
            ::kill(pid_, SIGKILL);
        // The reader thread signals cv_ once running_ is cleared, so a return before the limit
        // means the process has been reaped.
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !running_; });
    }
}

}  // namespace platform::spooler::daemon
