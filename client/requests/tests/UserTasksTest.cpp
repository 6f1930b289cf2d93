/*
 * Checks the tray program's tasks for the current user: applying stored per-user printer modes,
 * watching the ShortID value for guest printing, and starting watchers for UNC connections. Each
 * test works in its own temporary root, with a test spooler where printers are involved. The guest
 * print watcher blocks until it is told to stop or fails, so it runs on a thread of its own,
 * except where it is expected to end by itself.
 */
#include <gtest/gtest.h>

#include <thread>

#include "client/requests/UserTasks.h"
#include "client/requests/tests/RecordingUi.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/spooler/Spooler.h"
#include "platform/sync/Event.h"
#include "testing/Eventually.h"
#include "testing/TempRoot.h"
#include "testing/spooler/SpoolerFixture.h"

using namespace quorvel::tray;
namespace sp = platform::spooler;

namespace {
constexpr char16_t kClientKey[] = u"Software\\Quorvel\\QuorvelClient";

// The ASSERT macros return from the function they stand in, so a failure here ends this helper
// while the calling test runs on. A null devmode leaves the value out altogether, which differs
// from storing an empty one.
void addQueue(const std::u16string& queue, const std::u16string& printer, uint32_t apply,
              const std::vector<uint8_t>* devmode) {
    const std::u16string key = u"SOFTWARE\\Quorvel\\Queues\\" + queue;
    RegKey k;
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, key, 0xF003F, k), 0u);
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, key, u"currentLocalName", printer));
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, key, u"model", u"Generic / Text Only"));
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, key, u"ApplyPerUserDevmode", apply));
    if (devmode) {
        ASSERT_TRUE(regWriteBinary(HKEY_LOCAL_MACHINE, key, u"devmode", devmode->data(),
                                   static_cast<uint32_t>(devmode->size())));
    }
}

// Gives the copies in the user's own mode (level 9), or -1 when the printer cannot be opened, the
// read fails or no such mode is set. The first getPrinter call only asks for the size, so its
// failure is expected and ignored.
int16_t userCopies(const std::u16string& printer) {
    sp::PrinterHandle h = nullptr;
    if (sp::openPrinter(printer, &h) != 0) return -1;
    uint32_t needed = 0;
    sp::PrinterInfo info;
    (void)sp::getPrinter(h, 9, nullptr, 0, &needed);
    const uint32_t rc = sp::getPrinter(h, 9, &info, needed, &needed);
    sp::closePrinter(h);
    return rc == 0 && info.pDevMode ? info.pDevMode->dmCopies : -1;
}
}  // namespace

TEST(PerUserDevmodes, AppliesTheStoredModeOfMarkedQueues) {
    quorvel::testing::TempRoot root;
    quorvel::testing::SpoolerDaemon spooler;
    ASSERT_TRUE(spooler.start());
    ASSERT_EQ(quorvel::testing::addTcpPort(u"IP_127.0.0.1", "127.0.0.1", 9), 0u);
    for (const char16_t* p : {u"Marked", u"NoValue", u"Unmarked"})
        ASSERT_EQ(quorvel::testing::addPrinter(p, u"IP_127.0.0.1"), 0u);
    sp::DevMode dm;
    // dmFields tells which members count; without DM_COPIES the 3 below would not be marked as
    // set.
    dm.dmFields = sp::DM_COPIES;
    dm.dmCopies = 3;
    const std::vector<uint8_t> bytes = dm.toBytes();
    addQueue(u"{q1}", u"Marked", 1, &bytes);
    addQueue(u"{q2}", u"NoValue", 1, nullptr);
    addQueue(u"{q3}", u"Unmarked", 0, &bytes);
    // Only {q1} is both marked and has a stored mode: {q2} lacks the mode and {q3} has the mark at
    // 0.
    EXPECT_EQ(applyPerUserDevmodes(), 1);
    EXPECT_EQ(userCopies(u"Marked"), 3);
    EXPECT_NE(userCopies(u"Unmarked"), 3);
}

// Setting the id and changing it from 1234 to 5678 must leave the sessions alone; only its removal
// recreates them, once, and then closes the open box.
TEST(GuestPrint, ClearedShortIdRecreatesSessionsAndClosesTheBox) {
    // Looking at `running` between short waits, and sleeping until a change
    // or the program's stop event.
    for (const bool withStopEvent : {false, true}) {
        SCOPED_TRACE(withStopEvent ? "with a stop event" : "without a stop event");
        quorvel::testing::TempRoot root;
        RegKey k;
        ASSERT_EQ(regCreateKey(HKEY_CURRENT_USER, kClientKey, 0xF003F, k), 0u);
        std::atomic<bool> running{true};
        platform::sync::Event stopped;
        std::atomic<int> recreated{0}, closed{0};
        GuestPrintOptions o;
        o.running = &running;
        // Without this descriptor the watcher has only the running flag to notice the end by.
        if (withStopEvent) o.stopFd = stopped.fd();
        o.recreateSessions = [&] { ++recreated; };
        o.closeOpenMessageBox = [&] {
            // Counts only when the sessions have been recreated already, so closed being 1 also
            // proves the order of the two calls.
            if (recreated == 1) ++closed;
        };
        std::thread watcher([&] { monitorRequestGuestPrint(o); });
        // Gives the watcher time to see each value before the next write; nothing it does shows
        // from outside that it has noticed one.
        auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); };
        settle();
        regWriteString(HKEY_CURRENT_USER, kClientKey, u"ShortID", u"1234");
        settle();
        regWriteString(HKEY_CURRENT_USER, kClientKey, u"ShortID", u"5678");
        settle();
        EXPECT_EQ(recreated.load(), 0);
        regDeleteValue(HKEY_CURRENT_USER, kClientKey, u"ShortID");
        quorvel::testing::eventually([&] { return recreated != 0; });
        // Both signals are given, so the watcher ends in either form. It must be joined before the
        // locals it uses by reference go out of scope.
        running = false;
        stopped.set();
        watcher.join();
        EXPECT_EQ(recreated.load(), 1);
        EXPECT_EQ(closed.load(), 1);
    }
}

// The client key is never created, so the watcher returns by itself and can be called without a
// thread, even though running stays true.
TEST(GuestPrint, MissingKeyEndsWithAMessage) {
    quorvel::testing::TempRoot root;
    std::atomic<bool> running{true};
    requests_test::RecordingUi ui;
    GuestPrintOptions o;
    o.running = &running;
    o.ui = &ui;
    monitorRequestGuestPrint(o);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, u"monitorRequestGuestPrint failed");
    EXPECT_EQ(ui.boxes[0].type, 16u);
}

TEST(UncMonitor, NoConnectionsStartsNothing) {
    quorvel::testing::TempRoot root;
    quorvel::testing::SpoolerDaemon spooler;
    ASSERT_TRUE(spooler.start());
    int starts = 0;
    UncMonitorOptions o;
    o.delay = std::chrono::milliseconds(0);
    // Would report a started watcher if called, so the result 0 comes from there being no
    // connection and not from a failed start.
    o.startWatcher = [&](JobMonitorTarget) { return ++starts > 0; };
    EXPECT_EQ(monitorJobsUnc(o), 0);
    EXPECT_EQ(starts, 0);
}
