#include "platform/files/Durable.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace platform::files {

namespace {

// Enough to keep a disk's flush queue busy; more only adds threads.
constexpr size_t kMaxSyncThreads = 16;

}  // namespace

std::vector<int> syncDataOfAll(const std::vector<int>& fds) { return syncAllOf(fds, {}); }

std::vector<int> syncAllOf(const std::vector<int>& fds, const std::vector<bool>& whole) {
    std::vector<int> errors(fds.size(), 0);
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < fds.size();) {
            const bool all = i < whole.size() && whole[i];
            int rc;
            do {
                rc = all ? ::fsync(fds[i]) : ::fdatasync(fds[i]);
            } while (rc != 0 && errno == EINTR);
            errors[i] = rc == 0 ? 0 : errno;
        }
    };
    std::vector<std::thread> helpers;
    const size_t wanted = std::min(fds.size(), kMaxSyncThreads);
    for (size_t k = 1; k < wanted; ++k) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // this thread does the rest
        }
    }
    work();
    for (auto& t : helpers) t.join();
    return errors;
}

}  // namespace platform::files
