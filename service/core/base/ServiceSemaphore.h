#pragma once
// A counting semaphore with a maximum count: release() beyond the maximum is
// refused (false), as ReleaseSemaphore refuses it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace client {

class ServiceSemaphore {
public:
    explicit ServiceSemaphore(uint32_t initial = 0, uint32_t maximum = 1) : count_(initial), max_(maximum) {}
    ServiceSemaphore(const ServiceSemaphore&) = delete;
    ServiceSemaphore& operator=(const ServiceSemaphore&) = delete;

    bool release() {
        {
            std::lock_guard lock(mutex_);
            if (count_ >= max_) return false;
            ++count_;
        }
        cv_.notify_one();
        return true;
    }
    void acquire() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return count_ > 0; });
        --count_;
    }
    // True when the count was taken before the time-out.
    bool tryAcquireFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return count_ > 0; })) return false;
        --count_;
        return true;
    }
    // Waits until the count is taken (true) or interrupt() has been called
    // since the interruptions `seen` counted (false; `seen` is brought up to
    // date): a wait on the semaphore and on another event at once.
    bool acquireUnlessInterrupted(uint64_t& seen) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return count_ > 0 || interrupts_ != seen; });
        if (count_ > 0) {
            --count_;
            return true;
        }
        seen = interrupts_;
        return false;
    }
    void interrupt() {
        {
            std::lock_guard lock(mutex_);
            ++interrupts_;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    uint32_t count_;
    uint32_t max_;
    uint64_t interrupts_ = 0;
};

}  // namespace client
