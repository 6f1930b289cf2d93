#pragma once
// The job list lock: a recursive mutex that runs work a thread asked for
// while holding it once that thread has left it (its outermost unlock).
//
// A change to a held job is made under the lock; writing it to disk is slow
// and must not hold every other path up, yet it has to be done before the
// changing thread goes on (answers, sends, prints). So the change asks for
// the write with runAfterUnlock, and the write runs on the same thread right
// after the lock is left: no lock held, nothing else done by that thread in
// between.
#include <functional>
#include <mutex>

namespace client {

class JobListMutex {
public:
    void lock();
    bool try_lock();
    // The outermost unlock runs the work asked for, in the order asked.
    void unlock();

    // Only by a thread holding the lock. Work with the same `tag` as work
    // already waiting is not added again.
    void runAfterUnlock(const void* tag, std::function<void()> work);

    // Whether the calling thread holds the lock.
    bool heldByThisThread() const;

private:
    std::recursive_mutex mutex_;
};

}  // namespace client
