/*
 * Runs tasks on detached threads that, once done, wait a while for another task before they end.
 * run() queues a task only when a waiting thread is free for it, and otherwise starts a new one;
 * mu_ guards the queue and the count.
 */
#include "platform/sync/KeptThreads.h"

#include <pthread.h>

#include <thread>

namespace platform::sync {

KeptThreads::KeptThreads(std::function<bool()> reusable, size_t maxWaiting, std::chrono::seconds keep)
    : reusable_(std::move(reusable)), maxWaiting_(maxWaiting), keep_(keep) {}

void KeptThreads::run(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        // A notified thread counts as waiting until it wakes: with 2 waiting and 2 queued, both
        // are spoken for.
        if (waiting_ > tasks_.size()) {
            tasks_.push_back(std::move(task));
            cv_.notify_one();
            return;
        }
    }
    std::thread([this, task = std::move(task)]() mutable { serve(std::move(task)); }).detach();
}

void KeptThreads::serve(std::function<void()> task) {
    char ownName[16] = {};
    ::pthread_getname_np(::pthread_self(), ownName, sizeof(ownName));
    for (;;) {
        task();
        // Frees the task's captures now, not after the idle wait.
        task = nullptr;
        if (reusable_ && !reusable_()) return;
        std::unique_lock lock(mu_);
        if (waiting_ >= maxWaiting_) return;
        ++waiting_;
        ::pthread_setname_np(::pthread_self(), kWaitingName);
        const bool got = cv_.wait_for(lock, keep_, [this] { return !tasks_.empty(); });
        --waiting_;
        if (!got) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        ::pthread_setname_np(::pthread_self(), ownName);
    }
}

KeptThreads& helperThreads() {
    static auto* kept = new KeptThreads(nullptr);  // never destroyed: waiting threads use it
    return *kept;
}

}  // namespace platform::sync
