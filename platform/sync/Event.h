#pragma once
// An event of this process that threads wait on without polling: manual
// reset (once set it stays set until reset), on an eventfd, so that a wait
// can also take part in poll() beside sockets and other descriptors (its
// fd() is readable while it is set). What stop requests use: the stopping
// side sets it, a waiting thread wakes at once.
//
// On failure: nothing throws. An event that got no eventfd (no descriptors
// left) says why in error() and still works between threads: fd() is -1
// (poll() skips it) and its waits look at it every few milliseconds. A
// caller that polls fd() beside other descriptors checks error() first.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform::sync {

class Event {
public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // ERROR_SUCCESS, or the Windows code of why there is no eventfd.
    uint32_t error() const { return error_; }
    // Sets the event: every wait returns, now and until reset(). Safe from
    // any thread (and from a signal handler).
    void set();
    void reset();
    bool isSet() const;
    // Waits until the event is set (true) or `timeout` passes (false); a
    // negative timeout waits without limit.
    bool wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1)) const;
    // Readable (POLLIN) while the event is set; never read it. -1 without an
    // eventfd.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    uint32_t error_ = 0;
    std::atomic<bool> setWithoutFd_{false};
};

}  // namespace platform::sync
