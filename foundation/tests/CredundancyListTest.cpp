// Follow-print lists: ordering, trimming by count, ageing, pinned items,
// saving to and loading from the registry in both modes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/src/config/CredundancyList.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "testing/Eventually.h"
#include "testing/TempRoot.h"

using namespace client;
using namespace std::chrono_literals;

namespace {

// Stamps in these tests count whole seconds, so ages are written as multiples of this: with a
// limit of 30 days, 31 * kDay is one day too old and 29 * kDay is still kept.
constexpr int64_t kDay = 86400;
const std::u16string kQueue = u"11111111-2222-3333-4444-555555555555";

// The queueId is what tells two entries apart. The address and Uri use just the last digit of id,
// so entry(20) and entry(30) share both; compare results by queueId, as ids() does.
CredundancyListEntry entry(int id) {
    CredundancyListEntry e;
    e.printerName = u"Printer " + std::u16string(1, static_cast<char16_t>(u'A' + id));
    e.queueId = "printer-" + std::to_string(id);
    e.printerIp = u"10.0.0." + std::u16string(1, static_cast<char16_t>(u'0' + id % 10));
    e.printerLPRPort = u"lp";
    e.printerNetPort = 515;
    e.NetworkPrintProtocol = 2;
    e.Uri = u"ipp://p/" + std::u16string(1, static_cast<char16_t>(u'0' + id % 10));
    return e;
}

// Gives one queue's queueIds in list order. A queue with no list and a queue with an empty list
// both give an empty vector.
std::vector<std::string> ids(const std::vector<CredundancyList::QueueList>& lists, const std::u16string& queue) {
    std::vector<std::string> out;
    for (const auto& list : lists) {
        if (list.queue != queue) continue;
        for (const auto& item : list.items) out.push_back(item.entry.queueId);
    }
    return out;
}

// root_ is a member, so it outlives the lists built inside a test body: a CredundancyList
// destructor that saves still runs before root_ is destroyed.
class CredundancyListTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so no test runs without the product
    // key.
    void SetUp() override {
        RegKey key;
        ASSERT_EQ(platform::registry::createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel",
                                                platform::registry::KEY_ALL_ACCESS, key),
                  0u);
    }
    // ASSERT_TRUE needs a void function, and on failure it leaves this helper, not the calling
    // test. The tests write a setting before they build the list that should obey it.
    void setting(const char16_t* name, uint32_t value) {
        ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", name, value));
    }
    // A machine queue whose printer exists with the queue's model.
    void machineQueue(const std::u16string& queue, const std::u16string& printer) {
        RegKey key;
        const std::u16string printerKey = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\" + printer;
        ASSERT_EQ(platform::registry::createKey(HKEY_LOCAL_MACHINE, printerKey, platform::registry::KEY_ALL_ACCESS,
                                                key),
                  0u);
        // The driver must equal settings.model below, because a queue whose printer has another
        // driver is left out of the machine's queues.
        ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, printerKey, u"Printer Driver", u"Model"));
        QueueSettings settings;
        settings.printerName = printer;
        settings.model = u"Model";
        ASSERT_TRUE(CregistryClient::regWriteQueue(queue, settings));
    }
    // Writes to the registry without going through CredundancyList, so a test decides which index,
    // order and stamp a new list will find.
    void stored(const RegRoot& root, uint32_t index, const CredundancyListEntry& e, int64_t stamp,
                const std::u16string& queue = kQueue) {
        ASSERT_TRUE(CregistryClient::regWriteFollowPrintListEntry(root, index, queue, static_cast<uint64_t>(stamp), e));
    }
    // The entry and stamp that were read are dropped; the result just tells whether something is
    // stored at this index.
    bool hasStored(const RegRoot& root, uint32_t index, const std::u16string& queue = kQueue) {
        CredundancyListEntry e;
        uint64_t stamp = 0;
        return CregistryClient::regReadFollowPrintListEntry(root, index, queue, e, stamp);
    }

    quorvel::testing::TempRoot root_;
};

}  // namespace

TEST_F(CredundancyListTest, AtMostTenUnpinnedItemsWhenTheSettingIsMissingOrZero) {
    for (bool written : {false, true}) {
        if (written) setting(u"FollowPrintListMaxSize", 0);
        CredundancyList list(true);
        // The registry reader returns 0 for a missing value as well, so both passes must arrive at
        // the same limit of 10.
        EXPECT_EQ(list.maxSize(), 10u);
        // The second list starts with the ten items saved by the first one's destructor, stamped
        // up to now + 10. The offset of 100 makes the new stamps later, so the eleven adds rebuild
        // the same order: printer-0 pushes out printer-1 first, and at the end printer-10 pushes
        // out printer-0.
        const int64_t now = CredundancyList::now() + (written ? 100 : 0);
        for (int i = 0; i < 11; ++i) list.add(kQueue, entry(i), now + i, false);
        const std::vector<std::string> got = ids(list.userLists(), kQueue);
        ASSERT_EQ(got.size(), 10u);
        EXPECT_EQ(got.front(), "printer-10");  // newest first
        EXPECT_EQ(got.back(), "printer-1");    // the oldest one was dropped
    }
}

TEST_F(CredundancyListTest, PinnedItemsStayOnTopAndExtendTheLimit) {
    // Pinned items are put into the registry directly; the special stamp is what marks them as
    // pinned.
    stored(HKEY_CURRENT_USER, 0, entry(20), CredundancyList::kPinnedTimestamp);
    stored(HKEY_CURRENT_USER, 1, entry(21), CredundancyList::kPinnedTimestamp);
    setting(u"FollowPrintListMaxDays", 1);
    CredundancyList list(true);
    const int64_t now = CredundancyList::now();
    // Fifteen unpinned items are cut to the ten newest, printer-14 down to printer-5. The two
    // pinned ones do not count towards that limit, which gives 12.
    for (int i = 0; i < 15; ++i) list.add(kQueue, entry(i), now + i, false);
    std::vector<std::string> got = ids(list.userLists(), kQueue);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got[0], "printer-20");
    EXPECT_EQ(got[1], "printer-21");
    EXPECT_EQ(got[2], "printer-14");

    // A pinned printer sent again keeps its stamp and its place; its data changes.
    CredundancyListEntry renamed = entry(21);
    // The name changes and queueId stays, so the item must still be recognised as the pinned
    // printer-21 and updated in place at index 1.
    renamed.printerName = u"renamed";
    list.add(kQueue, renamed, now + 100, false);
    const auto lists = list.userLists();
    EXPECT_EQ(lists[0].items[1].timestamp, CredundancyList::kPinnedTimestamp);
    EXPECT_EQ(lists[0].items[1].entry.printerName, u"renamed");
    // Ageing never removes pinned items.
    list.add(kQueue, entry(30), now - 40 * kDay, false);
    list.ageEntries();
    got = ids(list.userLists(), kQueue);
    EXPECT_EQ(got[0], "printer-20");
    EXPECT_EQ(got[1], "printer-21");
    EXPECT_EQ(std::count(got.begin(), got.end(), "printer-30"), 0);
}

TEST_F(CredundancyListTest, KnownPrinterMovesToTheTopWithoutChangingTheCount) {
    CredundancyList list(true);
    const int64_t now = CredundancyList::now();
    for (int i = 0; i < 4; ++i) list.add(kQueue, entry(i), now + i, false);
    CredundancyListEntry update = entry(1);
    update.printerLocation = u"moved";
    // The order before this call is 3, 2, 1, 0. The update takes printer-1 out of its old place
    // and puts it on top with the new stamp, so there are still four items.
    list.add(kQueue, update, now + 10, false);
    EXPECT_EQ(ids(list.userLists(), kQueue), (std::vector<std::string>{"printer-1", "printer-3", "printer-2",
                                                                        "printer-0"}));
    EXPECT_EQ(list.userLists()[0].items[0].entry.printerLocation, u"moved");
    EXPECT_EQ(list.userLists()[0].items[0].timestamp, now + 10);

    // A new printer with a time stamp equal to an existing one goes before it.
    list.add(kQueue, entry(7), now + 2, false);
    EXPECT_EQ(ids(list.userLists(), kQueue), (std::vector<std::string>{"printer-1", "printer-3", "printer-7",
                                                                        "printer-2", "printer-0"}));
}

TEST_F(CredundancyListTest, AgeingRemovesOldItemsOfChangedListsOnly) {
    setting(u"FollowPrintListMaxDays", 30);
    const int64_t now = CredundancyList::now();
    const std::u16string other = u"99999999-2222-3333-4444-555555555555";
    {
        // The block ends this list's life before the registry is checked below, because the
        // destructor does the last save.
        CredundancyList list(true);
        EXPECT_EQ(list.maxDays(), 30u);
        list.add(kQueue, entry(1), now - 31 * kDay, false);
        list.add(kQueue, entry(2), now - 29 * kDay, false);
        list.add(other, entry(3), now - 31 * kDay, false);
        list.save();  // both lists saved: nothing is examined
        list.ageEntries();
        EXPECT_EQ(ids(list.userLists(), other).size(), 1u);
        list.add(kQueue, entry(4), now, false);  // only kQueue changed
        list.ageEntries();
        EXPECT_EQ(ids(list.userLists(), kQueue), (std::vector<std::string>{"printer-4", "printer-2"}));
        EXPECT_EQ(ids(list.userLists(), other).size(), 1u);
    }
    // The destructor saved: the shortened list left no item behind it.
    EXPECT_TRUE(hasStored(HKEY_CURRENT_USER, 1));
    EXPECT_FALSE(hasStored(HKEY_CURRENT_USER, 2));

    // FollowPrintListMaxDays 0: nothing ages.
    setting(u"FollowPrintListMaxDays", 0);
    CredundancyList list(true);
    // The new list has loaded the two saved items. With ageing switched off, an item of 3000 days
    // joins them and stays, which makes three.
    list.add(kQueue, entry(5), now - 3000 * kDay, false);
    list.ageEntries();
    EXPECT_EQ(ids(list.userLists(), kQueue).size(), 3u);
}

TEST_F(CredundancyListTest, ShorterListLeavesNoStaleItemKeys) {
    setting(u"FollowPrintListMaxDays", 30);
    const int64_t now = CredundancyList::now();
    // The items are 0, 20, 40, 60 and 80 days old and fill indexes 0 to 4.
    for (uint32_t i = 0; i < 5; ++i) stored(HKEY_CURRENT_USER, i, entry(static_cast<int>(i)), now - i * 20 * kDay);
    CredundancyList list(true);
    // printer-0 is already on top with this stamp, but the add still marks the list as changed.
    // Without it the loaded list would count as saved and ageing would pass over it.
    list.add(kQueue, entry(0), now, false);  // changes the list
    list.ageEntries();                         // 40, 60, 80 days old go
    list.save();
    EXPECT_EQ(ids(list.userLists(), kQueue).size(), 2u);
    EXPECT_TRUE(hasStored(HKEY_CURRENT_USER, 1));
    // Indexes 2 to 4 were written before the list was built, so save() has to delete them as well
    // as write the shorter list; otherwise the aged items would return at the next load.
    for (uint32_t i = 2; i < 5; ++i) EXPECT_FALSE(hasStored(HKEY_CURRENT_USER, i)) << i;
}

TEST_F(CredundancyListTest, StoredOrderAndDuplicatesAreKept) {
    const int64_t now = CredundancyList::now();
    // The stamps are out of order and printer-1 appears twice, which shows that loading neither
    // sorts nor merges items.
    stored(HKEY_CURRENT_USER, 0, entry(1), now - 100);
    stored(HKEY_CURRENT_USER, 1, entry(2), now);
    stored(HKEY_CURRENT_USER, 2, entry(1), now - 50);
    CredundancyList list(true);
    EXPECT_EQ(ids(list.userLists(), kQueue), (std::vector<std::string>{"printer-1", "printer-2", "printer-1"}));
    // A list that was just loaded equals its stored copy, so it starts out as saved.
    EXPECT_TRUE(list.userLists()[0].saved);
}

TEST_F(CredundancyListTest, MachineListsInThePerUserObject) {
    const int64_t now = CredundancyList::now();
    machineQueue(kQueue, u"Laser");
    stored(HKEY_LOCAL_MACHINE, 0, entry(1), now);
    stored(HKEY_LOCAL_MACHINE, 1, entry(2), now - 10);
    stored(HKEY_CURRENT_USER, 0, entry(2), now - 5);
    stored(HKEY_CURRENT_USER, 1, entry(3), now - 6);
    {
        CredundancyList list(true);
        std::vector<CredundancyListEntry> printers;
        // The two groups are joined, not sorted together by time: the machine's printer-1 has the
        // newest stamp of all and still comes after the user's items.
        list.getPrintersForQueue(kQueue, printers);
        std::vector<std::string> got;
        for (const auto& e : printers) got.push_back(e.queueId);
        // The user's entries first; the machine's printer-2 is shown once.
        EXPECT_EQ(got, (std::vector<std::string>{"printer-2", "printer-3", "printer-1"}));

        std::u16string name, address, uri;
        std::string lpr;
        uint16_t port = 0;
        uint32_t protocol = 0, secure = 0;
        // printer-1 is stored just in the machine list, so the search has to cover that list too.
        // The port name comes back as narrow text although the entry holds wide text.
        ASSERT_TRUE(list.findPrinterByQueueId(u"printer-1", name, address, lpr, port, protocol, secure, uri));
        EXPECT_EQ(name, entry(1).printerName);
        EXPECT_EQ(lpr, "lp");
        EXPECT_EQ(port, 515);
        EXPECT_EQ(uri, entry(1).Uri);
        EXPECT_FALSE(list.findPrinterByQueueId(u"printer-9", name, address, lpr, port, protocol, secure, uri));
    }
    setting(u"ShowOnlyUserQueuesInFpRedundancy", 1);
    // The setting hides the machine lists from a list built after it was written, which leaves the
    // user's printer-2 and printer-3.
    CredundancyList list(true);
    EXPECT_TRUE(list.machineLists().empty());
    std::vector<CredundancyListEntry> printers;
    list.getPrintersForQueue(kQueue, printers);
    EXPECT_EQ(printers.size(), 2u);
}

TEST_F(CredundancyListTest, MachineModeKeepsTheMachineListsAndSavesOnDestruction) {
    machineQueue(kQueue, u"Laser");
    {
        CredundancyList list(false);
        CredundancyListEntry e = entry(4);
        // This is the same text as kQueue in narrow form, which is why the result can be looked up
        // under kQueue.
        e.narrowText12 = "11111111-2222-3333-4444-555555555555";
        list.add(e);  // tray message 9 form: the queue comes from the entry
        EXPECT_TRUE(list.userLists().empty());
        EXPECT_EQ(ids(list.machineLists(), kQueue), (std::vector<std::string>{"printer-4"}));
    }
    EXPECT_TRUE(hasStored(HKEY_LOCAL_MACHINE, 0));
    EXPECT_FALSE(hasStored(HKEY_CURRENT_USER, 0));
    CredundancyList again(false);
    EXPECT_EQ(ids(again.machineLists(), kQueue), (std::vector<std::string>{"printer-4"}));
}

TEST_F(CredundancyListTest, WorkerSavesChangedListsPeriodically) {
    CredundancyList list(true, std::chrono::seconds(1));
    list.add(kQueue, entry(1), CredundancyList::now(), false);
    // The list is still alive and save() was not called, so an entry found here was written by the
    // worker with its one-second interval, not by the destructor.
    quorvel::testing::eventually([&] { return hasStored(HKEY_CURRENT_USER, 0); });
    EXPECT_TRUE(hasStored(HKEY_CURRENT_USER, 0));
}
