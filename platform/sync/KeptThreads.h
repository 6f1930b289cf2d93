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
// A waiting thread is named kWaitingName (as ps and /proc show it), and a
// body runs under the name the thread was started with.
//
// The object must outlive its threads: make it once and never destroy it.
// A child of fork has none of the threads: it must not use it before exec.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace platform::sync {

class KeptThreads {
public:
    static constexpr const char* kWaitingName = "kept-waiting";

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

// Kept threads for bodies that leave nothing on their thread (flushes,
// files made ahead): one set for the whole process.
KeptThreads& helperThreads();

// A value a body makes on a kept thread while the caller goes on.
template <typename T>
class Pending {
public:
    // False when no thread could be had (nothing runs) or once taken.
    bool started() const { return state_ != nullptr; }
    // Waits for the value; afterwards it is no longer started().
    T take() {
        auto state = std::move(state_);
        std::unique_lock lock(state->mu);
        state->doneCv.wait(lock, [&] { return state->value.has_value(); });
        return std::move(*state->value);
    }

    // Runs `make` (returning T) on one of `threads`.
    template <typename F>
    static Pending start(KeptThreads& threads, F make) {
        auto state = std::make_shared<State>();
        try {
            threads.run([state, make = std::move(make)]() mutable {
                T value = make();
                std::lock_guard lock(state->mu);
                state->value = std::move(value);
                state->doneCv.notify_all();
            });
        } catch (const std::system_error&) {
            return {};
        }
        Pending p;
        p.state_ = std::move(state);
        return p;
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable doneCv;
        std::optional<T> value;
    };
    std::shared_ptr<State> state_;
};

}  // namespace platform::sync
