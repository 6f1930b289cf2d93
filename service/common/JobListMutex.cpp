#include "service/common/JobListMutex.h"

#include <utility>
#include <vector>

namespace client {

namespace {

struct Deferred {
    const void* tag;
    std::function<void()> work;
};

// One job list lock per process: the depth and the waiting work are the
// calling thread's own.
thread_local int t_depth = 0;
thread_local std::vector<Deferred> t_deferred;

}  // namespace

void JobListMutex::lock() {
    mutex_.lock();
    ++t_depth;
}

bool JobListMutex::try_lock() {
    if (!mutex_.try_lock()) return false;
    ++t_depth;
    return true;
}

void JobListMutex::unlock() {
    if (--t_depth > 0 || t_deferred.empty()) {
        mutex_.unlock();
        return;
    }
    std::vector<Deferred> work = std::move(t_deferred);
    t_deferred.clear();
    mutex_.unlock();
    for (Deferred& d : work) {
        try {
            d.work();
        } catch (const std::exception&) {
            // The work reports its own failures; an unlock never throws.
        }
    }
}

void JobListMutex::runAfterUnlock(const void* tag, std::function<void()> work) {
    for (const Deferred& d : t_deferred)
        if (d.tag == tag) return;
    t_deferred.push_back(Deferred{tag, std::move(work)});
}

bool JobListMutex::heldByThisThread() const { return t_depth > 0; }

}  // namespace client
