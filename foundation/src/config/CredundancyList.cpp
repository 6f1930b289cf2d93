/*
 * Keeps, per queue, a list of recently used printers in memory and mirrors it to the registry. The
 * constructor loads the stored lists and starts a worker that ages and saves them at a fixed
 * interval; the destructor stops the worker and does both a last time. New entries pass through
 * insertEntry, which keeps them ordered and limits their number, and clears the `saved` flag that
 * makes save() write a list. Lookups consult the per-user lists before the machine ones. lock_
 * guards the lists, while stopMutex_ only serves the worker's shutdown.
 */
#include "foundation/src/config/CredundancyList.h"

#include <algorithm>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/SettingsTable.h"
#include "platform/text/Text.h"

namespace client {

namespace {

// A pinned item is marked by a special timestamp instead of a separate flag, so code that changes
// timestamps must leave this one alone.
bool isPinned(const CredundancyList::Item& item) { return item.timestamp == CredundancyList::kPinnedTimestamp; }

}  // namespace

// The order matters: load() already needs maxSize_ and showOnlyUserQueues_, and the worker may
// only start once all members are set and the lists are filled. The settings are read once and
// stay the same for the object's life.
CredundancyList::CredundancyList(bool perUser, std::chrono::seconds interval)
    : perUser_(perUser), interval_(interval) {
    maxSize_ = settings::number(settings::id(u"FollowPrintListMaxSize"));
    maxDays_ = settings::number(settings::id(u"FollowPrintListMaxDays"));
    showOnlyUserQueues_ = settings::on(settings::id(u"ShowOnlyUserQueuesInFpRedundancy"));
    load();
    worker_ = std::thread([this] { run(); });
}

CredundancyList::~CredundancyList() {
    {
        // Set under the mutex the worker waits with; otherwise the change could fall between its
        // test of stop_ and its sleep, and the wake-up would be lost until the next deadline.
        std::lock_guard guard(stopMutex_);
        stop_ = true;
    }
    stopCv_.notify_all();
    // Joined before the last pass, so the worker cannot use the members while they are being
    // destroyed.
    if (worker_.joinable()) worker_.join();
    ageEntries();
    save();
}

// Wall-clock seconds, because the timestamps are stored and compared again after a restart, where
// a steady clock would have no common origin.
int64_t CredundancyList::now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void CredundancyList::load() {
    auto loadRoot = [this](const RegRoot& root, std::vector<QueueList>& lists) {
        std::vector<std::u16string> queues;
        CregistryClient::regListQueues(root, queues, false);
        for (const std::u16string& queue : queues) {
            for (uint32_t index = 0;; ++index) {
                CredundancyListEntry entry;
                uint64_t stamp = 0;
                // Entries are numbered from 0 without gaps, and the first index that cannot be
                // read ends the queue. save() keeps the numbering dense for this reason.
                if (!CregistryClient::regReadFollowPrintListEntry(root, index, queue, entry, stamp)) break;
                std::lock_guard guard(lock_);
                insertEntry(lists, queue, entry, static_cast<int64_t>(stamp), true);
            }
        }
    };
    if (perUser_) loadRoot(HKEY_CURRENT_USER, userLists_);
    if (!(perUser_ && showOnlyUserQueues_)) loadRoot(HKEY_LOCAL_MACHINE, machineLists_);
    // Writes back what loading changed: entries trimmed by the size limit also leave the registry.
    save();
}

// Expects lock_ to be held by the caller. There is one list per queue, made on its first entry.
void CredundancyList::insertEntry(std::vector<QueueList>& lists, const std::u16string& queueId,
                                  const CredundancyListEntry& entry, int64_t timestamp, bool fromStore) {
    auto list = std::find_if(lists.begin(), lists.end(), [&](const QueueList& l) { return l.queue == queueId; });
    if (list == lists.end()) {
        lists.push_back(QueueList{queueId, false, {Item{entry, timestamp}}});
        return;
    }
    std::vector<Item>& items = list->items;
    bool sizeCheck = true;
    if (fromStore) {
        // Stored entries are appended in index order, which is the order save() wrote them in,
        // without looking for duplicates.
        items.push_back(Item{entry, timestamp});
    } else {
        auto same = std::find_if(items.begin(), items.end(),
                                 [&](const Item& item) { return item.entry.queueId == entry.queueId; });
        if (same != items.end()) {
            // A printer already in the list is updated in place; a pinned one keeps its mark. The
            // sort then moves it to its new position, and as the count is unchanged no trimming is
            // needed.
            if (!isPinned(*same)) same->timestamp = timestamp;
            same->entry = entry;
            std::stable_sort(items.begin(), items.end(),
                             [](const Item& a, const Item& b) { return a.timestamp > b.timestamp; });
            sizeCheck = false;
        } else {
            // Keeps the newest first: with timestamps 30, 20, 10 a new 20 goes before the old 20.
            auto before = std::find_if(items.begin(), items.end(),
                                       [&](const Item& item) { return item.timestamp <= timestamp; });
            items.insert(before, Item{entry, timestamp});
        }
    }
    if (sizeCheck) {
        const size_t pinned = static_cast<size_t>(std::count_if(items.begin(), items.end(), isPinned));
        // Pinned items do not use up the limit: with maxSize_ 10 and 2 pinned, trimming starts at
        // 13 items. One removal is enough, as each call adds at most one.
        if (items.size() > maxSize_ + pinned) {
            // The last item that is not pinned (pinned items are never trimmed).
            auto last = std::find_if(items.rbegin(), items.rend(), [](const Item& item) { return !isPinned(item); });
            if (last != items.rend()) items.erase(std::next(last).base());
        }
    }
    list->saved = false;
}

void CredundancyList::add(const std::u16string& queueId, const CredundancyListEntry& entry, int64_t timestamp,
                          bool fromStore) {
    std::lock_guard guard(lock_);
    insertEntry(ownLists(), queueId, entry, timestamp, fromStore);
}

// Files the entry under the queue named by its narrowText12 field, stamped with the current time.
void CredundancyList::add(const CredundancyListEntry& entry) {
    add(platform::text::toUtf16(entry.narrowText12, platform::text::substitute), entry, now(), false);
}

void CredundancyList::ageEntries() {
    // Zero days switches ageing off.
    if (maxDays_ == 0) return;
    std::lock_guard guard(lock_);
    const uint64_t limit = static_cast<uint64_t>(now());
    // Widened before the multiplication, so a large number of days cannot wrap. 30 days give
    // 2592000 seconds, and an item exactly that old is still kept.
    const uint64_t age = static_cast<uint64_t>(maxDays_) * 86400u;
    for (QueueList& list : ownLists()) {
        if (list.saved) continue;
        std::erase_if(list.items,
                      [&](const Item& item) { return static_cast<uint64_t>(item.timestamp) + age < limit; });
    }
}

void CredundancyList::save() {
    std::lock_guard guard(lock_);
    const RegRoot& root = perUser_ ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    for (QueueList& list : ownLists()) {
        if (list.saved) continue;
        const uint32_t count = static_cast<uint32_t>(list.items.size());
        for (uint32_t j = 0; j < count; ++j) {
            CregistryClient::regWriteFollowPrintListEntry(root, j, list.queue,
                                                          static_cast<uint64_t>(list.items[j].timestamp),
                                                          list.items[j].entry);
        }
        // Removes what a longer earlier version left behind. If 5 entries were stored and 3
        // remain, 0 to 2 are rewritten, 3 and 4 deleted, and the failing delete of 5 ends the
        // loop. An empty list deletes from 0.
        for (uint32_t j = count; CregistryClient::regDeleteFollowPrintListEntry(list.queue, root, j); ++j) {
        }
        list.saved = true;
    }
}

void CredundancyList::run() {
    std::unique_lock wait(stopMutex_);
    auto deadline = std::chrono::steady_clock::now() + interval_;
    // wait_until returns false at the deadline, which runs a pass, and true once stop_ is set,
    // which ends the thread.
    while (!stopCv_.wait_until(wait, deadline, [this] { return stop_; })) {
        // Released during the registry work, so the destructor can set stop_ without waiting for
        // it.
        wait.unlock();
        ageEntries();
        save();
        wait.lock();
        // Counted from the last deadline and not from now, so the time a pass takes does not shift
        // the schedule.
        deadline += interval_;
    }
}

void CredundancyList::getPrintersForQueue(const std::u16string& queueId,
                                          std::vector<CredundancyListEntry>& out) const {
    std::lock_guard guard(lock_);
    // Only entries added by this call count as known; what the caller already had in `out` is kept
    // and does not suppress anything.
    const size_t first = out.size();
    for (const QueueList& list : userLists_) {
        if (list.queue != queueId) continue;
        for (const Item& item : list.items) out.push_back(item.entry);
        break;
    }
    for (const QueueList& list : machineLists_) {
        if (list.queue != queueId) continue;
        for (const Item& item : list.items) {
            // A printer in both lists is returned once, with the user's entry winning.
            const bool known =
                std::any_of(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                            [&](const CredundancyListEntry& e) { return e.queueId == item.entry.queueId; });
            if (!known) out.push_back(item.entry);
        }
        break;
    }
}

bool CredundancyList::findPrinterByQueueId(const std::u16string& queueId, std::u16string& printerName,
                                           std::u16string& printerAddress, std::string& lprPort, uint16_t& netPort,
                                           uint32_t& networkPrintProtocol, uint32_t& secureMethod,
                                           std::u16string& uri) const {
    // Compared with the queueId inside each item, not with the queue its list belongs to, so all
    // lists are searched. The first match wins, and the outputs stay untouched when there is none.
    const std::string key = platform::text::toUtf8(queueId, platform::text::substitute);
    std::lock_guard guard(lock_);
    for (const std::vector<QueueList>* lists : {&userLists_, &machineLists_}) {
        for (const QueueList& list : *lists) {
            for (const Item& item : list.items) {
                if (item.entry.queueId != key) continue;
                printerName = item.entry.printerName;
                printerAddress = item.entry.printerIp;
                lprPort = platform::text::toUtf8(item.entry.printerLPRPort, platform::text::substitute);
                netPort = item.entry.printerNetPort;
                networkPrintProtocol = item.entry.NetworkPrintProtocol;
                secureMethod = item.entry.SecureMethod;
                uri = item.entry.Uri;
                return true;
            }
        }
    }
    return false;
}

// Returns a copy made under the lock, which the caller can walk while the worker goes on changing
// the original.
std::vector<CredundancyList::QueueList> CredundancyList::userLists() const {
    std::lock_guard guard(lock_);
    return userLists_;
}

std::vector<CredundancyList::QueueList> CredundancyList::machineLists() const {
    std::lock_guard guard(lock_);
    return machineLists_;
}

}  // namespace client
