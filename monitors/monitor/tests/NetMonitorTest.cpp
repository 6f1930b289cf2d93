/*
 * Tests the wrapping monitor inside the test process, without a spooler: a hand-made entry table
 * shows what is wrapped, and a temporary root supplies the registry and system folder. The
 * monitor's state is global to the process, so the tests that use it pair attach() with detach()
 * and start from nothing. The printer lookup and the port list need no such state and are called
 * directly.
 */
#include <gtest/gtest.h>

#include "foundation/src/registry/RegistryHelpers.h"
#include "monitors/monitor/NetMonitor.h"
#include "platform/WinError.h"
#include "testing/TempRoot.h"

using namespace quorvel::monitors;
using namespace quorvel::monitors::net;

namespace {

// Globals, because table entries are plain function pointers and cannot carry a test object.
int gEnumCalls = 0;
PM_HANDLE gSeenMonitor = nullptr;

// Returns 7, neither PM_TRUE nor PM_FALSE, so a wrapper that normalised the result would be
// noticed.
PM_BOOL fakeEnumPorts(PM_HANDLE monitor, char16_t*, uint32_t level, uint8_t*, uint32_t, uint32_t* needed,
                      uint32_t*) {
    ++gEnumCalls;
    gSeenMonitor = monitor;
    if (needed) *needed = level * 10;
    return 7;
}
PM_BOOL fakeStartDoc(PM_HANDLE, char16_t*, uint32_t, uint32_t, uint8_t*) { return PM_FALSE; }
void fakeShutdown(PM_HANDLE) {}

void makeKey(const std::u16string& key) {
    RegKey k;
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, key, platform::registry::KEY_ALL_ACCESS, k), 0u);
}

}  // namespace

TEST(NetMonitorTest, WrapsWhatTheSystemMonitorOffers) {
    quorvel::testing::TempRoot root;
    // The result is not checked: the table below is filled by hand, so only the State that
    // attach() makes is needed.
    attach();
    MONITOR2 table{};
    table.cbSize = 100;
    table.pfnEnumPorts = fakeEnumPorts;
    table.pfnStartDocPort = fakeStartDoc;
    table.pfnShutdown = fakeShutdown;
    const auto [fake, real] = registerFakeInterfaces(&table);
    // The names come in the order of the patch calls, each followed by a space. The last one
    // therefore leaves a trailing space that belongs to the expected text.
    EXPECT_EQ(fake, "Fake: EnumPorts StartDocPort Shutdown ");
    EXPECT_EQ(real,
              "Real: OpenPort OpenPortEx WritePort ReadPort EndDocPort ClosePort AddPort AddPortEx ConfigurePort "
              "DeletePort GetPrinterDataFromPort SetPortTimeOuts XcvOpenPort XcvDataPort XcvClosePort "
              "SendRecvBidiDataFromPort NotifyUsedPorts NotifyUnusedPorts PowerEvent ");
    EXPECT_NE(table.pfnEnumPorts, &fakeEnumPorts);
    EXPECT_NE(table.pfnStartDocPort, &fakeStartDoc);
    // An entry the monitor did not offer stays null instead of getting a wrapper with nothing
    // behind it.
    EXPECT_EQ(table.pfnWritePort, nullptr);
    // The wrapper passes the arguments through and returns the result as it is.
    int marker = 0;
    uint32_t needed = 0;
    // Level 2 makes the fake write 2 * 10 = 20 to needed, and the address of marker must arrive as
    // the monitor handle.
    EXPECT_EQ(table.pfnEnumPorts(&marker, nullptr, 2, nullptr, 0, &needed, nullptr), 7);
    EXPECT_EQ(gEnumCalls, 1);
    EXPECT_EQ(gSeenMonitor, &marker);
    EXPECT_EQ(needed, 20u);
    // A printer of no queue passes through StartDocPort to the system monitor.
    std::u16string printer = u"Plain";
    EXPECT_EQ(table.pfnStartDocPort(&marker, printer.data(), 1, 1, nullptr), PM_FALSE);
    detach();
}

TEST(NetMonitorTest, WithoutTheSystemMonitorThereIsNoTable) {
    quorvel::testing::TempRoot root;
    // The temporary root holds no tcpmon.dll, so loading fails, but the state is kept and the next
    // call can name the reason.
    EXPECT_FALSE(attach());
    // Cleared so that the error checked below can only come from initializePrintMonitor2.
    pm_set_last_error(0);
    EXPECT_EQ(initializePrintMonitor2(nullptr, nullptr), nullptr);
    EXPECT_EQ(pm_get_last_error(), platform::win::ERROR_MOD_NOT_FOUND);
    detach();
}

TEST(NetMonitorTest, ConfigurationNeedsASpoolPath) {
    quorvel::testing::TempRoot root;
    attach();
    // Neither a product value nor a default spool folder exists yet, so no path can be found.
    EXPECT_FALSE(initializeConfiguration());
    EXPECT_EQ(pm_get_last_error(), platform::win::ERROR_PATH_NOT_FOUND);
    makeKey(u"SOFTWARE\\Quorvel");
    makeKey(u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers");
    regWriteString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers",
                   u"DefaultSpoolDirectory", u"C:\\Windows\\System32\\spool\\PRINTERS");
    struct Case {
        const char16_t* spoolPath;
        const char16_t* expected;
    };
    // The keyword and an empty value both lead to the spooler's default folder; any other path is
    // taken as it stands.
    const Case cases[] = {
        {u"UseDefaultSpoolDirectory", u"C:\\Windows\\System32\\spool\\PRINTERS"},
        {u"", u"C:\\Windows\\System32\\spool\\PRINTERS"},
        {u"D:\\spool", u"D:\\spool"},
    };
    for (const auto& c : cases) {
        regWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", u"SpoolPath", c.spoolPath);
        // Run again on the same state each time, which also shows that a new run replaces the
        // earlier path.
        ASSERT_TRUE(initializeConfiguration());
        EXPECT_EQ(configuration().capture.spoolPath, c.expected);
    }
    regWriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", u"PreSpoolCheck", 1);
    regWriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", u"DeleteOnNoPipeContact", 1);
    regWriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", u"PortLog", 2);
    ASSERT_TRUE(initializeConfiguration());
    EXPECT_EQ(configuration().capture.preSpoolCheck, 1u);
    EXPECT_EQ(configuration().capture.deleteOnNoContact, 1u);
    EXPECT_EQ(configuration().portLog, 2u);
    // No ServicePipeWaitSeconds has been written so far, so this is the default of 30 seconds.
    EXPECT_EQ(configuration().capture.serviceStartWait, std::chrono::seconds(30));
    // A text is refused in words, no longer read as its bytes ("1" was 49).
    regWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", u"PreSpoolCheck", u"1");
    regWriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", u"ServicePipeWaitSeconds", 5000);
    ASSERT_TRUE(initializeConfiguration());
    EXPECT_EQ(configuration().capture.preSpoolCheck, 0u);
    // The 5000 seconds written above are limited to 3600.
    EXPECT_EQ(configuration().capture.serviceStartWait, std::chrono::seconds(3600));
    detach();
}

// Covers both ways to a queue: Product names its queue by UUID, while Linked has no UUID and is
// found through the queue's currentLocalName. Local has a queue but is excluded by localPrinter 1;
// Plain has a key without a queue, and Missing has no key.
TEST(NetMonitorTest, ProductPrinters) {
    quorvel::testing::TempRoot root;
    const std::u16string printers = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\";
    const std::u16string queues = u"SOFTWARE\\Quorvel\\Queues\\";
    makeKey(printers + u"Product");
    makeKey(printers + u"Local");
    makeKey(printers + u"Linked");
    makeKey(printers + u"Plain");
    makeKey(queues + u"{Q1}");
    makeKey(queues + u"{Q2}");
    makeKey(queues + u"{Q3}");
    regWriteString(HKEY_LOCAL_MACHINE, printers + u"Product", u"QuorvelUUID", u"{Q1}");
    regWriteString(HKEY_LOCAL_MACHINE, printers + u"Local", u"QuorvelUUID", u"{Q2}");
    regWriteDword(HKEY_LOCAL_MACHINE, queues + u"{Q2}", u"localPrinter", 1);
    regWriteString(HKEY_LOCAL_MACHINE, queues + u"{Q3}", u"currentLocalName", u"Linked");
    EXPECT_TRUE(isProductPrinter(u"Product"));
    EXPECT_FALSE(isProductPrinter(u"Local"));
    EXPECT_TRUE(isProductPrinter(u"Linked"));
    EXPECT_FALSE(isProductPrinter(u"Plain"));
    EXPECT_FALSE(isProductPrinter(u"Missing"));
    EXPECT_FALSE(isProductPrinter(u""));
}

TEST(NetMonitorTest, OpenPortRecords) {
    CPortList list;
    // Only the two distinct addresses matter; they serve as port handles and are not read through.
    int a = 0, b = 0;
    OpenPortRecord* ra = list.addPort(&a);
    OpenPortRecord* rb = list.addPort(&b);
    ASSERT_NE(ra, nullptr);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(list.findByHandle(&a), ra);
    EXPECT_TRUE(list.removePort(&b));
    EXPECT_FALSE(list.removePort(&b));
    EXPECT_EQ(list.findByHandle(&b), nullptr);
    // Removing one record must leave the pointer to the other valid, because startDocPort keeps
    // using its record while other ports finish.
    EXPECT_EQ(list.findByHandle(&a), ra);
}
