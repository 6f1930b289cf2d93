#pragma once
// The follow-print lists: for every follow-print queue the printers at which
// the user's jobs of that queue were recently released, newest first, kept
// in the registry, trimmed by count and by age.
//
// A list item is an entry and its timestamp (seconds since 1970, signed).
// The timestamp INT64_MAX pins an item: never aged out, never trimmed, never
// re-stamped, always at the top. Two entries with the same queueId are the
// same printer.
//
// Per-user mode (the tray program) keeps the lists of the user's queues
// under HKCU "SOFTWARE\Quorvel\QuorvelClient\Queues\<queue>\followPrintList"
// and reads the machine's lists once, unless ShowOnlyUserQueuesInFpRedundancy
// is set; machine mode (the service) keeps the lists of HKLM
// "SOFTWARE\Quorvel\Queues\<queue>\followPrintList". Only the own lists take
// new entries and are aged and saved.
//
// Settings (HKLM "SOFTWARE\Quorvel"): FollowPrintListMaxSize (0 or missing:
// 10), FollowPrintListMaxDays (0 or missing: no ageing).
//
// A worker thread ages and saves the lists every 30 minutes; the destructor
// stops it, then ages and saves once more.
//
// On failure: registry problems are not reported: a list that cannot be read
// stays empty, one that cannot be written stays unsaved and is tried again at
// the next save. Only the constructor throws: std::system_error when the
// worker thread cannot be started.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/src/config/CredundancyListEntry.h"

namespace client {

class CredundancyList {
public:
    static constexpr int64_t kPinnedTimestamp = std::numeric_limits<int64_t>::max();

    struct Item {
        CredundancyListEntry entry;
        int64_t timestamp = 0;
    };
    struct QueueList {
        std::u16string queue;
        bool saved = false;
        std::vector<Item> items;
    };

    // Reads the settings, loads the lists, saves them and starts the worker.
    // `interval`: the worker's period (30 minutes).
    explicit CredundancyList(bool perUser, std::chrono::seconds interval = std::chrono::minutes(30));
    // Stops the worker, ages, saves.
    ~CredundancyList();
    CredundancyList(const CredundancyList&) = delete;
    CredundancyList& operator=(const CredundancyList&) = delete;

    // Adds an entry to the own list of `queueId` (see insertEntry).
    void add(const std::u16string& queueId, const CredundancyListEntry& entry, int64_t timestamp, bool fromStore);
    // Tray message 9: the entry joins the list of its followPrintQueueId
    // (narrowText12, UTF-8), stamped now.
    void add(const CredundancyListEntry& entry);

    // Writes every own list that changed since its last save.
    void save();
    // Removes items older than FollowPrintListMaxDays from the own lists
    // that changed since their last save.
    void ageEntries();

    // The printers offered for a queue: the user's list, then the machine's
    // entries whose queueId is not among them yet.
    void getPrintersForQueue(const std::u16string& queueId, std::vector<CredundancyListEntry>& out) const;
    // The first entry (user lists first) whose queueId is `queueId`.
    bool findPrinterByQueueId(const std::u16string& queueId, std::u16string& printerName,
                              std::u16string& printerAddress, std::string& lprPort, uint16_t& netPort,
                              uint32_t& networkPrintProtocol, uint32_t& secureMethod, std::u16string& uri) const;

    bool perUser() const { return perUser_; }
    uint32_t maxSize() const { return maxSize_; }
    uint32_t maxDays() const { return maxDays_; }
    bool showOnlyUserQueues() const { return showOnlyUserQueues_; }
    // Copies of the lists.
    std::vector<QueueList> userLists() const;
    std::vector<QueueList> machineLists() const;

    static int64_t now();

private:
    void load();
    void run();
    void insertEntry(std::vector<QueueList>& lists, const std::u16string& queueId, const CredundancyListEntry& entry,
                     int64_t timestamp, bool fromStore);
    std::vector<QueueList>& ownLists() { return perUser_ ? userLists_ : machineLists_; }

    const bool perUser_;
    const std::chrono::seconds interval_;
    bool showOnlyUserQueues_ = false;
    uint32_t maxDays_ = 0;
    uint32_t maxSize_ = 0;  // FollowPrintListMaxSize

    mutable std::mutex lock_;
    std::vector<QueueList> machineLists_;
    std::vector<QueueList> userLists_;

    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stop_ = false;
    std::thread worker_;
};

}  // namespace client
