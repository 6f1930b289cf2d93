#pragma once
// Threads kept between short bodies of work.
//
// A thread started and ended for every connection costs about what serving
// a small request does: stack, page tables and scheduler entries made and
// torn down each time. A thread that ended a body here waits a while for
// the next one instead. State a body leaves on its thread (thread-local
// identity above all) must not reach the next body: `reusable` is asked on
// the thread after each body, and a thread it refuses ends.
//
// The object must outlive its threads: make it once and never destroy it.
// A child of fork has none of the threads: it must not use it before exec.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform::sync {

class KeptThreads {
public:
    explicit KeptThreads(std::function<bool()> reusable, size_t maxWaiting = 16,
                         std::chrono::seconds keep = std::chrono::seconds(30));
    KeptThreads(const KeptThreads&) = delete;
    KeptThreads& operator=(const KeptThreads&) = delete;

    // Runs `task` on a waiting thread, else on a new one. Throws
    // std::system_error when no thread can be had.
    void run(std::function<void()> task);

private:
    void serve(std::function<void()> task);

    const std::function<bool()> reusable_;
    const size_t maxWaiting_;
    const std::chrono::seconds keep_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    size_t waiting_ = 0;
};

}  // namespace platform::sync
