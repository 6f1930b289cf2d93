#pragma once
// An event of this process that threads wait on without polling: manual
// reset (once set it stays set until reset), on an eventfd, so that a wait
// can also take part in poll() beside sockets and other descriptors (its
// fd() is readable while it is set). What stop requests use: the stopping
// side sets it, a waiting thread wakes at once.
#include <chrono>

namespace platform::sync {

class Event {
public:
    // Throws std::system_error when no eventfd can be had.
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Sets the event: every wait returns, now and until reset(). Safe from
    // any thread (and from a signal handler).
    void set();
    void reset();
    bool isSet() const;
    // Waits until the event is set (true) or `timeout` passes (false); a
    // negative timeout waits without limit.
    bool wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1)) const;
    // Readable (POLLIN) while the event is set; never read it.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace platform::sync
