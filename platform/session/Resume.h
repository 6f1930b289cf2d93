#pragma once
// Resume from sleep (PBT_APMRESUMEAUTOMATIC): the boot-time clock goes on
// while the machine sleeps and the monotonic clock does not, so a growth of
// their difference is a sleep that has ended.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform::session {

// Boot-time clock minus monotonic clock: the time slept since boot.
std::chrono::milliseconds timeSlept();

class ResumeWatcher {
public:
    // `threshold`: a growth of the time slept at least this large counts.
    explicit ResumeWatcher(std::chrono::milliseconds poll = std::chrono::seconds(2),
                           std::chrono::milliseconds threshold = std::chrono::seconds(3));

    // ERROR_SUCCESS after a resume (since the watcher was made or the last
    // resume reported), WAIT_TIMEOUT, or ERROR_OPERATION_ABORTED once
    // cancel() was called. A negative timeout waits without limit.
    [[nodiscard]] uint32_t wait(std::chrono::milliseconds timeout);
    void cancel();

private:
    std::chrono::milliseconds poll_;
    std::chrono::milliseconds threshold_;
    std::chrono::milliseconds slept_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool cancelled_ = false;
};

}  // namespace platform::session
