/*
 * Hands each Announcing an increasing number, kept in one process-wide set from construction to
 * destruction, so that a command naming an unknown job can wait for the announcements that began
 * before it. awaitAnnouncedJob looks in the job list first, gives up its lock, and only then
 * waits.
 */
#include "service/core/jobs/Announcing.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "service/core/base/CQVLService.h"
#include "service/core/base/ServiceTimings.h"
#include "service/core/jobs/JobList.h"

namespace client {

namespace {

struct UnderWay {
    std::mutex mu;
    std::condition_variable ended;
    std::set<uint64_t> ids;
    uint64_t next = 1;
};

UnderWay& underWay() {
    static UnderWay* u = new UnderWay;  // never destroyed: late threads end theirs
    return *u;
}

}  // namespace

Announcing::Announcing() {
    UnderWay& u = underWay();
    std::lock_guard lock(u.mu);
    id_ = u.next++;
    u.ids.insert(id_);
}

Announcing::~Announcing() {
    UnderWay& u = underWay();
    {
        std::lock_guard lock(u.mu);
        u.ids.erase(id_);
    }
    u.ended.notify_all();
}

namespace {

// Until every announcement under way at the call has ended, at most `bound`.
void waitForAnnouncementsUnderWay(std::chrono::milliseconds bound) {
    UnderWay& u = underWay();
    std::unique_lock lock(u.mu);
    // Numbers from here on belong to later announcements: with 3 and 5 under way and next at 6,
    // the wait ends once the smallest number left is 6 or more, so newcomers never prolong it.
    const uint64_t upTo = u.next;
    const auto done = [&] { return u.ids.empty() || *u.ids.begin() >= upTo; };
    if (done()) return;
    if (const auto& told = serviceTimings().announcements.waiting) {
        lock.unlock();
        told();
        lock.lock();
    }
    u.ended.wait_for(lock, bound, done);
}

}  // namespace

void awaitAnnouncedJob(CQVLService& service, const std::string& jobUuid) {
    {
        std::lock_guard lock(CQVLService::jobListLock());
        if (jobUuid.empty() || findJobByUuid(service, jobUuid)) return;
    }
    waitForAnnouncementsUnderWay(serviceTimings().announcements.unknownJobWait);
}

}  // namespace client
