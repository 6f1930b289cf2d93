#pragma once
// A job's abort signal, shared by the thread that sends the job and the
// threads that may stop it (a delete, the service's stop).
//
// cancel() stops the sender at once: the descriptor becomes readable, so a
// sender waiting in poll for its peer wakes without a polling interval.
// commit() is the sender's point of no return (the whole job has gone out
// and the printer is about to be told it is complete): from then on the job
// counts as printed and cancel() reports that it came too late. Exactly one
// of the two wins.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace quorvel::network {

class CancelFlag {
public:
    // 1: cancelled from the start.
    explicit CancelFlag(uint8_t initial = 0) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (initial == 1) cancel();
    }
    ~CancelFlag() {
        if (fd_ >= 0) ::close(fd_);
    }
    CancelFlag(const CancelFlag&) = delete;
    CancelFlag& operator=(const CancelFlag&) = delete;

    // 1 once cancelled, else 0.
    uint8_t load() const { return state_.load() == kCancelled ? 1 : 0; }
    // 1 cancels; 0 changes nothing (a cancel is never taken back).
    void store(uint8_t value) {
        if (value == 1) cancel();
    }
    // True when the job is cancelled (now or before); false when the sender
    // had committed it already.
    bool cancel() {
        int expected = kRunning;
        if (!state_.compare_exchange_strong(expected, kCancelled)) return expected == kCancelled;
        if (fd_ >= 0) {
            const uint64_t one = 1;
            (void)!::write(fd_, &one, sizeof one);
        }
        return true;
    }
    // True when the sender may finish the job: not cancelled, and no cancel
    // is taken from now on.
    bool commit() const {
        int expected = kRunning;
        return state_.compare_exchange_strong(expected, kCommitted) || expected == kCommitted;
    }
    bool committed() const { return state_.load() == kCommitted; }
    // Readable once cancelled; -1 when no descriptor could be made (waits
    // then look at the flag every 100 ms).
    int descriptor() const { return fd_; }

private:
    static constexpr int kRunning = 0;
    static constexpr int kCancelled = 1;
    static constexpr int kCommitted = 2;
    mutable std::atomic<int> state_{kRunning};
    int fd_;
};

}  // namespace quorvel::network
