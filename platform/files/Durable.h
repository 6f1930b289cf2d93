#pragma once
// Making files durable together.
//
// fdatasync of one file costs a cache flush of the disk, and a flush waits
// for every write in flight: made one after the other, N small files cost N
// flushes. Made at once from several threads, the block layer serves the
// flushes that wait together with one, so a batch of records costs about
// what one costs. Callers that keep records as one file each (the spooler's
// job records, the service's job store) hand a batch here and then flush
// the folder once for the renames.
//
// The helper threads (at most 15 for one batch) are kept between calls
// (platform::sync::KeptThreads): a thread started and ended for every flush
// costs about what the flush of a small file does.
#include <vector>

#include "platform/sync/KeptThreads.h"

namespace platform::files {

// fdatasync of every descriptor, several at a time. The result holds, in
// the order given, 0 for a file whose data is on disk or the errno of its
// failure. Without threads to spare it works through them in this thread.
std::vector<int> syncDataOfAll(const std::vector<int>& fds);
// The same with fsync (what a folder's entries need) for the descriptors
// whose `whole` entry is true; `whole` may be shorter than `fds`.
std::vector<int> syncAllOf(const std::vector<int>& fds, const std::vector<bool>& whole);

// An fsync running on a helper thread while the caller goes on. The
// descriptor must stay open until wait() returned (the destructor waits).
class SyncInFlight {
public:
    SyncInFlight();
    ~SyncInFlight();
    SyncInFlight(SyncInFlight&&) noexcept;
    SyncInFlight& operator=(SyncInFlight&&) noexcept;

    // False when no helper thread could be had: nothing runs, and the
    // caller flushes the file itself.
    bool started() const { return flush_.started(); }
    // Waits for the flush: 0 when the file is on disk, else the errno.
    // Once waited for, it is no longer started().
    int wait();

private:
    friend SyncInFlight startSync(int fd);
    platform::sync::Pending<int> flush_;
};
SyncInFlight startSync(int fd);

}  // namespace platform::files
