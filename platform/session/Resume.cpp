/*
 * Detects a finished sleep by polling: wait() compares timeSlept() with slept_, a baseline taken
 * by the constructor and moved forward with each resume reported. cancel() may come from another
 * thread and is final, since nothing clears cancelled_.
 */
#include "platform/session/Resume.h"

#include <time.h>

#include "platform/WinError.h"

namespace platform::session {

namespace {
std::chrono::milliseconds clockMillis(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return std::chrono::milliseconds(int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}
}  // namespace

std::chrono::milliseconds timeSlept() { return clockMillis(CLOCK_BOOTTIME) - clockMillis(CLOCK_MONOTONIC); }

ResumeWatcher::ResumeWatcher(std::chrono::milliseconds poll, std::chrono::milliseconds threshold)
    : poll_(poll), threshold_(threshold), slept_(timeSlept()) {}

uint32_t ResumeWatcher::wait(std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (cancelled_) return win::ERROR_OPERATION_ABORTED;
        const std::chrono::milliseconds now = timeSlept();
        if (now - slept_ >= threshold_) {
            slept_ = now;
            return win::ERROR_SUCCESS;
        }
        // Two separate clock reads make the difference waver by a little, so the baseline follows
        // it down and growth counts from the lowest value.
        if (now < slept_) slept_ = now;
        auto step = poll_;
        if (timeout.count() >= 0) {
            const auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start);
            if (left.count() <= 0) return win::WAIT_TIMEOUT;
            // With 500 ms left and a poll of 2 s, the wait lasts only 500 ms.
            if (left < step) step = left;
        }
        cv_.wait_for(lock, step, [this] { return cancelled_; });
    }
}

void ResumeWatcher::cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    cv_.notify_all();
}

}  // namespace platform::session
