#include "platform/files/Durable.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>

#include "platform/crashpoint/CrashPoint.h"
#include "platform/sync/KeptThreads.h"

namespace platform::files {

namespace detail {
int syncOf(int fd, bool whole);  // DurableState.cpp: with the power mode's account
}  // namespace detail

namespace {

// Enough to keep a disk's flush queue busy; more only adds threads.
constexpr size_t kMaxHelpers = 15;

// Hands `task` to a helper; false when no thread can be had.
bool post(std::function<void()> task) {
    try {
        platform::sync::helperThreads().run(std::move(task));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// One batch of syncAllOf. Helpers that come to it late find every entry
// taken and leave; the caller waits for the entries, not for the helpers.
struct Batch {
    std::vector<int> fds;
    std::vector<bool> whole;
    std::vector<int> errors;
    std::atomic<size_t> next{0};
    std::mutex mu;
    std::condition_variable doneCv;
    size_t done = 0;

    void work() {
        size_t finished = 0;
        for (size_t i; (i = next.fetch_add(1)) < fds.size(); ++finished)
            errors[i] = detail::syncOf(fds[i], i < whole.size() && whole[i]);
        if (finished == 0) return;
        std::lock_guard lock(mu);
        done += finished;
        if (done == fds.size()) doneCv.notify_all();
    }
};

}  // namespace

std::vector<int> syncDataOfAll(const std::vector<int>& fds) { return syncAllOf(fds, {}); }

std::vector<int> syncAllOf(const std::vector<int>& fds, const std::vector<bool>& whole) {
    platform::crashpoint::step("sync", "files");
    if (fds.size() <= 1) {
        std::vector<int> errors;
        for (int fd : fds) errors.push_back(detail::syncOf(fd, !whole.empty() && whole[0]));
        return errors;
    }
    auto batch = std::make_shared<Batch>();
    batch->fds = fds;
    batch->whole = whole;
    batch->errors.assign(fds.size(), 0);
    for (size_t k = 1; k < std::min(fds.size(), kMaxHelpers + 1); ++k)
        if (!post([batch] { batch->work(); })) break;  // this thread does the rest
    batch->work();
    std::unique_lock lock(batch->mu);
    batch->doneCv.wait(lock, [&] { return batch->done == batch->fds.size(); });
    return batch->errors;
}

SyncInFlight::SyncInFlight() = default;
SyncInFlight::~SyncInFlight() { (void)wait(); }
SyncInFlight::SyncInFlight(SyncInFlight&&) noexcept = default;

SyncInFlight& SyncInFlight::operator=(SyncInFlight&& other) noexcept {
    if (this != &other) {
        (void)wait();
        flush_ = std::move(other.flush_);
    }
    return *this;
}

int SyncInFlight::wait() { return flush_.started() ? flush_.take() : 0; }

SyncInFlight startSync(int fd) {
    platform::crashpoint::step("sync", "1 file");
    SyncInFlight flight;
    flight.flush_ = platform::sync::Pending<int>::start(platform::sync::helperThreads(),
                                                        [fd] { return detail::syncOf(fd, true); });
    return flight;
}

}  // namespace platform::files
