/*
 * Keeps the event's state in an eventfd counter: set() adds one, reset() reads it back to zero,
 * and wait() polls for readability without consuming anything, so one set releases every waiter.
 * Without a descriptor an atomic flag takes the counter's place, and wait() sleeps between looks
 * at it.
 */
#include "platform/sync/Event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/PollTime.h"
#include "platform/WinError.h"

namespace platform::sync {

namespace {

// How often a wait without an eventfd looks at the event.
constexpr std::chrono::milliseconds kLookEvery(5);

}  // namespace

Event::Event() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) error_ = win::fromErrno(errno);
}

Event::~Event() {
    if (fd_ >= 0) ::close(fd_);
}

void Event::set() {
    if (fd_ < 0) {
        setWithoutFd_.store(true);
        return;
    }
    // The counter only grows; one set is as good as many.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

void Event::reset() {
    if (fd_ < 0) {
        setWithoutFd_.store(false);
        return;
    }
    uint64_t value = 0;
    // One read takes the whole counter, so three sets are undone together. On an unset event
    // EFD_NONBLOCK makes it fail instead of blocking.
    [[maybe_unused]] const ssize_t n = ::read(fd_, &value, sizeof value);
}

bool Event::isSet() const { return wait(std::chrono::milliseconds(0)); }

bool Event::wait(std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    for (;;) {
        int ms = -1;
        // Recomputed each round from the fixed deadline, so an interrupted poll() doesn't extend
        // the wait.
        if (timeout.count() >= 0) ms = platform::pollMilliseconds(until);
        if (fd_ < 0) {
            if (setWithoutFd_.load()) return true;
            if (ms == 0) return false;
            std::this_thread::sleep_for(ms < 0 ? kLookEvery : std::min(kLookEvery, std::chrono::milliseconds(ms)));
            continue;
        }
        pollfd p{fd_, POLLIN, 0};
        const int rc = ::poll(&p, 1, ms);
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace platform::sync
