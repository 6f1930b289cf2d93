/*
 * Exercises the port list and the print monitor on top of it inside a temporary root. The list
 * tests load, insert, save and delete ports, and one then reloads into new CPortList objects to
 * see what reached the registry. The monitor table is fetched between port::attach and
 * port::detach and driven through its function pointers, as a spooler would. The last test checks
 * waitForOutput on spool files that are closed, missing or still being written. Every test
 * declares its TempRoot first, so it is destroyed after the other locals.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "foundation/src/registry/RegistryHelpers.h"
#include "monitors/common/MonitorMessages.h"
#include "monitors/common/SpoolFile.h"
#include "monitors/common/tests/MonitorTestSupport.h"
#include "monitors/port/OwnMonitor.h"
#include "monitors/port/PortList.h"
#include "platform/WinError.h"
#include "platform/spooler/SpoolerTypes.h"
#include "platform/sync/NamedEvent.h"
#include "testing/TempRoot.h"

using namespace quorvel::monitors;
using namespace std::chrono_literals;

namespace {

const std::u16string kRoot = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Quorvel";

// Uses the usual two calls: the first, with no buffer, yields the byte count, and the second must
// succeed with exactly that many bytes. Any level but 1 is read as level 2, where the fixed
// monitor, description and type fields are checked along the way.
std::vector<std::u16string> names(const CPortList& list, uint32_t level) {
    uint32_t needed = 0, returned = 0;
    list.enumPorts(level, nullptr, 0, &needed, &returned);
    std::vector<uint8_t> buf(needed);
    EXPECT_TRUE(list.enumPorts(level, buf.data(), needed, &needed, &returned));
    std::vector<std::u16string> out;
    for (uint32_t i = 0; i < returned; ++i) {
        if (level == 1) {
            // The structures lie back to back at the front of the buffer and are copied out
            // because a byte vector is not an array of them. Their string pointers stay valid only
            // while the buffer lives, so the names are copied too.
            PORT_INFO_1W p;
            std::memcpy(&p, buf.data() + i * sizeof p, sizeof p);
            out.emplace_back(p.pName);
        } else {
            PORT_INFO_2W p;
            std::memcpy(&p, buf.data() + i * sizeof p, sizeof p);
            out.emplace_back(p.pPortName);
            EXPECT_EQ(std::u16string(p.pMonitorName), u"Quorvel");
            EXPECT_EQ(std::u16string(p.pDescription), u"Quorvel Port");
            EXPECT_EQ(p.fPortType, 0u);
        }
    }
    return out;
}

// Turns each byte into one UTF-16 unit, which is right for ASCII paths only.
std::u16string wide(const std::filesystem::path& p) {
    const std::string s = p.string();
    return std::u16string(s.begin(), s.end());
}

}  // namespace

TEST(PortListTest, FreshInstallationListsTheDefaultPort) {
    quorvel::testing::TempRoot root;
    CPortList list(kPortDescription, kMonitorName);
    list.loadPorts(kRoot);
    EXPECT_EQ(names(list, 1), std::vector<std::u16string>{u"Quorvel"});
    EXPECT_EQ(names(list, 2), std::vector<std::u16string>{u"Quorvel"});
}

TEST(PortListTest, EnumPortsSizes) {
    quorvel::testing::TempRoot root;
    CPortList list(kPortDescription, kMonitorName);
    list.loadPorts(kRoot);
    struct Case {
        uint32_t level, size;
        bool ok;
        uint32_t needed, error;
    };
    // Sizes for the single port "Quorvel" with 8-byte pointers. Level 1 is one pointer plus 8
    // characters with the terminator: 8 + 16 = 24. Level 2 is a 32-byte structure plus name 16,
    // monitor 16 and "Quorvel Port" 26, which makes 90. One byte less must fail yet still report
    // the full need, while an unknown level reports 0.
    const Case cases[] = {
        {1, 24, true, 24, 0},
        {1, 23, false, 24, platform::win::ERROR_INSUFFICIENT_BUFFER},
        {2, 90, true, 90, 0},
        {2, 89, false, 90, platform::win::ERROR_INSUFFICIENT_BUFFER},
        {3, 100, false, 0, platform::spooler::ERROR_INVALID_LEVEL},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(c.size);
        uint32_t needed = 0, returned = 0;
        // Cleared so that a code left by the previous row cannot satisfy the check below.
        pm_set_last_error(0);
        EXPECT_EQ(list.enumPorts(c.level, buf.data(), c.size, &needed, &returned), c.ok) << c.level << " " << c.size;
        EXPECT_EQ(needed, c.needed) << c.level << " " << c.size;
        if (!c.ok) {
            EXPECT_EQ(pm_get_last_error(), c.error) << c.level << " " << c.size;
        }
    }
}

TEST(PortListTest, SavedPortsComeBackNewestFirstAndDefaultLast) {
    quorvel::testing::TempRoot root;
    RegKey k;
    // savePorts needs this key to exist; SaveFailsWithoutTheRootKey covers the case where it does
    // not.
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, kRoot, platform::registry::KEY_ALL_ACCESS, k), 0u);
    CPortList list(kPortDescription, kMonitorName);
    list.loadPorts(kRoot);
    // New ports go in front, so inserting P1 and then P2 lists P2, P1 and last the default that
    // loadPorts supplied.
    list.insertPort(u"P1", 0);
    list.insertPort(u"P2", 0);
    ASSERT_TRUE(list.savePorts(kRoot));
    EXPECT_EQ(names(list, 2), (std::vector<std::u16string>{u"P2", u"P1", u"Quorvel"}));
    RegKey ports;
    ASSERT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, kRoot + u"\\Ports", platform::registry::KEY_READ, ports), 0u);
    std::vector<std::u16string> keys;
    for (uint32_t i = 0;; ++i) {
        std::u16string n;
        if (ports.enumKey(i, n) != 0) break;
        keys.push_back(n);
    }
    // Sorted because the order in which the registry enumerates keys is not under test. The
    // default port must have no key of its own.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"P1", u"P2"}));

    CPortList again(kPortDescription, kMonitorName);
    again.loadPorts(kRoot);
    EXPECT_EQ(again.size(), 3u);
    EXPECT_EQ(names(again, 1).back(), u"Quorvel");
    // Lookup ignores case but hands back the stored spelling.
    ASSERT_NE(again.findByName(u"p1"), nullptr);
    EXPECT_EQ(again.findByName(u"quorvel")->name, u"Quorvel");
    EXPECT_EQ(again.findByName(u"P3"), nullptr);

    // Deleting removes the record and its key; the default port comes back
    // with the next load.
    EXPECT_TRUE(again.deletePort(u"p1", kRoot));
    // The default port has no key under Ports, yet deleting it succeeds; only a name that is not
    // in the list gives false.
    EXPECT_TRUE(again.deletePort(u"Quorvel", kRoot));
    EXPECT_FALSE(again.deletePort(u"nothing", kRoot));
    EXPECT_EQ(names(again, 1), std::vector<std::u16string>{u"P2"});
    CPortList third(kPortDescription, kMonitorName);
    third.loadPorts(kRoot);
    EXPECT_EQ(names(third, 1), (std::vector<std::u16string>{u"P2", u"Quorvel"}));
}

TEST(PortListTest, SaveFailsWithoutTheRootKey) {
    quorvel::testing::TempRoot root;
    CPortList list(kPortDescription, kMonitorName);
    list.loadPorts(kRoot);
    list.insertPort(u"P1", 0);
    // A failed save leaves the list in memory as it was, so P1 can still be found.
    EXPECT_FALSE(list.savePorts(kRoot));
    EXPECT_NE(list.findByName(u"P1"), nullptr);
}

TEST(OwnMonitorTest, NoSpoolFolderGivesNoTableAndTellsTheConsoleTray) {
    quorvel::testing::TempRoot root;
    auto tray = quorvel::monitors::testing::startTray(1, u"");
    ASSERT_TRUE(tray->ok());
    port::attach();
    pm_set_last_error(0);
    EXPECT_EQ(port::initializePrintMonitor(kRoot.c_str()), nullptr);
    EXPECT_EQ(pm_get_last_error(), platform::win::ERROR_PATH_NOT_FOUND);
    port::detach();
    // The message may arrive after the call has returned, hence a wait with a generous limit
    // instead of an immediate look.
    ASSERT_TRUE(tray->waitForMessages(1, std::chrono::seconds(20)));
    EXPECT_EQ(tray->messages().front(), (std::vector<uint8_t>{TRAY_NO_SPOOL_PATH}));
}

TEST(OwnMonitorTest, TableAndPortEntries) {
    quorvel::testing::TempRoot root;
    std::filesystem::create_directories(root.path() / "spool");
    // The first write fails if the root key does not exist yet; the lambda then creates the key
    // and writes again.
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, kRoot, u"SpoolPath", wide(root.path() / "spool")) ||
                [&] {
                    RegKey k;
                    regCreateKey(HKEY_LOCAL_MACHINE, kRoot, platform::registry::KEY_ALL_ACCESS, k);
                    return regWriteString(HKEY_LOCAL_MACHINE, kRoot, u"SpoolPath", wide(root.path() / "spool"));
                }());
    port::attach();
    MONITOREX* m = port::initializePrintMonitor(kRoot.c_str());
    ASSERT_NE(m, nullptr);
    // 112 is 14 function pointers of 8 bytes, the size of the inner MONITOR table without the size
    // field in front of it.
    EXPECT_EQ(m->dwMonitorSize, 112u);
    EXPECT_EQ(m->Monitor.pfnOpenPortEx, nullptr);
    EXPECT_EQ(m->Monitor.pfnGetPrinterDataFromPort, nullptr);
    EXPECT_EQ(m->Monitor.pfnSetPortTimeOuts, nullptr);
    EXPECT_EQ(m->Monitor.pfnReadPort(nullptr, nullptr, 0, nullptr), PM_TRUE);

    PM_HANDLE h = nullptr;
    std::u16string other = u"quorvel";
    ASSERT_EQ(m->Monitor.pfnOpenPort(other.data(), &h), PM_TRUE);
    EXPECT_EQ(static_cast<PortRecord*>(h)->name, u"Quorvel");
    std::u16string missing = u"P9";
    PM_HANDLE none = nullptr;
    EXPECT_EQ(m->Monitor.pfnOpenPort(missing.data(), &none), PM_FALSE);
    EXPECT_EQ(none, nullptr);
    // An open port is not deleted under the spooler's handle.
    std::u16string def = u"Quorvel";
    EXPECT_EQ(m->Monitor.pfnDeletePort(nullptr, nullptr, def.data()), PM_FALSE);
    EXPECT_EQ(m->Monitor.pfnClosePort(h), PM_TRUE);
    // Closing the handle lifts the refusal, and once deleted the port can no longer be opened.
    EXPECT_EQ(m->Monitor.pfnDeletePort(nullptr, nullptr, def.data()), PM_TRUE);
    EXPECT_EQ(m->Monitor.pfnOpenPort(def.data(), &h), PM_FALSE);

    PORT_INFO_1W info{missing.data()};
    // The name itself is acceptable here; it is the level, 2 instead of 1, that must be refused.
    EXPECT_EQ(m->Monitor.pfnAddPortEx(nullptr, 2, reinterpret_cast<uint8_t*>(&info), nullptr), PM_FALSE);
    // A saved port's name becomes a registry key name, and a backslash there would separate two
    // keys.
    std::u16string bad = u"a\\b";
    PORT_INFO_1W badInfo{bad.data()};
    EXPECT_EQ(m->Monitor.pfnAddPortEx(nullptr, 1, reinterpret_cast<uint8_t*>(&badInfo), nullptr), PM_FALSE);
    port::detach();
}

TEST(OwnMonitorTest, WaitForOutput) {
    quorvel::testing::TempRoot root;
    const auto folder = root.path() / "spool";
    std::filesystem::create_directories(folder);
    // A closed file: at once, without the event.
    SpoolFile done;
    ASSERT_TRUE(done.create(wide(folder)));
    done.close();
    const std::string donePath(done.path().begin(), done.path().end());
    EXPECT_EQ(port::waitForOutput(donePath.c_str(), 0), PM_TRUE);
    EXPECT_EQ(port::waitForOutput((donePath + ".missing").c_str(), 0), PM_FALSE);

    platform::sync::NamedEvent event;
    ASSERT_EQ(platform::sync::NamedEvent::create(port::kJobEventName, event), 0u);
    SpoolFile busy;
    ASSERT_TRUE(busy.create(wide(folder)));
    const std::string busyPath(busy.path().begin(), busy.path().end());
    // Still being written: 0 ms waits once and gives up.
    EXPECT_EQ(port::waitForOutput(busyPath.c_str(), 0), PM_FALSE);
    // Finished while a waiter waits: the pulse wakes it.
    std::thread writer([&] {
        std::this_thread::sleep_for(200ms);
        // The file is closed before the pulse, so a waiter that wakes and looks again finds it
        // finished. If the waiter is late and misses the pulse, it finds a closed file and returns
        // at once.
        busy.close();
        EXPECT_EQ(event.pulse(), 0u);
    });
    // EXPECT rather than ASSERT: an early return here would destroy a thread that is still
    // joinable, which ends the process. The minute is only an upper limit.
    EXPECT_EQ(port::waitForOutput(busyPath.c_str(), 60000), PM_TRUE);
    // The thread uses busy and event by reference, so it must end before they go out of scope.
    writer.join();
}
