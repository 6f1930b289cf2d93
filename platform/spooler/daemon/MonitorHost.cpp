// The daemon's side of a monitor host: start, calls with deadlines, and the
// reader thread that doubles as the watchdog.
#include "platform/spooler/daemon/MonitorHost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text/Text.h"

namespace platform::spooler::daemon {

using wire::Reader;
using wire::Writer;

namespace {
std::string selfExe() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    return buf;
}
}  // namespace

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

struct MonitorHost::Call::State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    uint32_t error = ERROR_SUCCESS;
    std::vector<uint8_t> reply;
    std::chrono::steady_clock::time_point deadline;
    uint64_t gen = 0;

    void finish(uint32_t err, std::vector<uint8_t> body = {}) {
        std::lock_guard lock(m);
        if (done) return;
        done = true;
        error = err;
        reply = std::move(body);
        cv.notify_all();
    }
};

uint32_t MonitorHost::Call::wait(std::vector<uint8_t>& reply) {
    if (!state_) return RPC_S_SERVER_UNAVAILABLE;
    std::unique_lock lock(state_->m);
    state_->cv.wait(lock, [&] { return state_->done; });
    if (state_->error != ERROR_SUCCESS) return state_->error;
    reply = std::move(state_->reply);
    return ERROR_SUCCESS;
}

MonitorHost::MonitorHost(std::u16string name, std::string library)
    : name_(std::move(name)), library_(std::move(library)) {}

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

uint32_t MonitorHost::startLocked(std::unique_lock<std::mutex>& lock) {
    if (running_) return ERROR_SUCCESS;
    if (stopping_) return RPC_S_SERVER_UNAVAILABLE;
    const auto now = std::chrono::steady_clock::now();
    if (lastStart_ != std::chrono::steady_clock::time_point{} && now - lastStart_ < std::chrono::seconds(1))
        return RPC_S_SERVER_UNAVAILABLE;
    lastStart_ = now;
    // The previous reader has ended (running_ is cleared last thing there).
    if (reader_.joinable()) {
        lock.unlock();
        reader_.join();
        lock.lock();
        if (running_) return ERROR_SUCCESS;
    }

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return win::fromErrno(errno);
    const std::string exe = selfExe();
    const std::string nameUtf8 = text::toUtf8(name_);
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
    const int fd = sv[0];

    // Wait for the host's Ready message.
    pollfd p{fd, POLLIN, 0};
    int pr;
    do {
        pr = ::poll(&p, 1, 30000);
    } while (pr < 0 && errno == EINTR);
    std::vector<uint8_t> body;
    uint32_t result = RPC_S_SERVER_UNAVAILABLE;
    if (pr > 0 && wire::recvMessage(fd, body)) {
        try {
            Reader r(body);
            r.u64();
            result = r.u32();
        } catch (const wire::Error&) {
        }
    }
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
    reader_ = std::thread([this, fd, pid, gen = gen_] { readerLoop(fd, pid, gen); });
    return ERROR_SUCCESS;
}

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
    state->deadline = std::chrono::steady_clock::now() + timeout;
    state->gen = gen_;
    if (generation) *generation = gen_;
    pending_[id] = state;
    const int fd = fd_;
    lock.unlock();

    Writer w;
    w.u64(id);
    w.u32(uint32_t(op));
    auto& bytes = w.bytes();
    auto& more = const_cast<Writer&>(payload).bytes();
    bytes.insert(bytes.end(), more.begin(), more.end());
    bool sent;
    {
        std::lock_guard s(sendMu_);
        sent = wire::sendMessage(fd, bytes, passFd);
    }
    if (!sent) {
        lock.lock();
        pending_.erase(id);
        lock.unlock();
        state->finish(RPC_S_SERVER_UNAVAILABLE);
    }
    return call;
}

uint32_t MonitorHost::call(HostOp op, const Writer& payload, std::chrono::milliseconds timeout,
                           std::vector<uint8_t>& reply, size_t* payloadOffset) {
    Call c = send(op, payload, timeout);
    uint32_t rc = c.wait(reply);
    if (rc != ERROR_SUCCESS) return rc;
    if (reply.size() < 12) return RPC_S_SERVER_UNAVAILABLE;
    Reader r(reply);
    r.u64();
    rc = r.u32();
    if (payloadOffset) *payloadOffset = 12;
    return rc;
}

void MonitorHost::readerLoop(int fd, pid_t pid, uint64_t gen) {
    bool killed = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int pr = ::poll(&p, 1, 200);
        if (pr < 0 && errno != EINTR) break;
        if (pr > 0) {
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
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    failAll(gen, killed);
    std::lock_guard lock(mu_);
    ::close(fd);
    if (gen_ == gen) {
        running_ = false;
        fd_ = -1;
        pid_ = -1;
    }
    cv_.notify_all();
}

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

void MonitorHost::stop() {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        if (!running_) {
            stopping_ = true;
            return;
        }
    }
    Writer none;
    std::vector<uint8_t> reply;
    (void)call(HostOp::Shutdown, none, std::chrono::seconds(5), reply, nullptr);
    std::unique_lock lock(mu_);
    stopping_ = true;
    if (running_ && pid_ > 0) {
        // The host exits after answering; give it a moment, then end it.
        if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !running_; }) && pid_ > 0)
            ::kill(pid_, SIGKILL);
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !running_; });
    }
}

}  // namespace platform::spooler::daemon
