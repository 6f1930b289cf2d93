// The printer inventory against a running spooler.
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/src/printers/PrinterInventory.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/registry/Registry.h"
#include "platform/spooler/Spooler.h"
#include "testing/TempRoot.h"
#include "testing/spooler/SpoolerFixture.h"

namespace {

namespace sp = platform::spooler;
using namespace std::chrono_literals;

// Ends in a backslash so that a printer name can be appended directly.
const std::u16string kPrinters = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\";

// Starts each test with a running spooler and no printers added by the fixture; the tests build
// their own through the two helpers.
class PrinterInventoryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(spooler_.running()) << spooler_.log(); }

    // A printer on LPT1:, then given another port name straight in its key
    // (a port the port list does not have).
    void printerWithPortName(const std::u16string& printer, const std::u16string& port) {
        // A failed assertion in a helper returns from the helper only, and the calling test goes
        // on.
        ASSERT_EQ(quorvel::testing::addPrinter(printer, u"LPT1:"), sp::ERROR_SUCCESS);
        ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, kPrinters + printer, u"Port", port));
    }

    // A product printer: linked to a queue, which may be a local-printer queue.
    void makeProduct(const std::u16string& printer, const std::u16string& queue, bool localQueue) {
        platform::registry::Key key;
        ASSERT_EQ(platform::registry::createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Queues\\" + queue,
                                                platform::registry::KEY_ALL_ACCESS, key),
                  0u);
        // This value alone makes a queue local or not. The port of the printer plays no part,
        // which the selection test relies on.
        ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Queues\\" + queue, u"localPrinter",
                                  localQueue ? 1 : 0));
        // The link is the queue's key name, stored in the printer's own key.
        ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, kPrinters + printer, u"QuorvelUUID", queue));
    }

    // Declared before the daemon, so it is built first and destroyed last.
    quorvel::testing::TempRoot root_;
    quorvel::testing::SpoolerDaemon spooler_;
};

TEST_F(PrinterInventoryTest, StandardTcpIpPortIsReadThroughItsMonitor) {
    ASSERT_EQ(quorvel::testing::addTcpPort(u"IP_1", "127.0.0.1", 515, u"queue7"), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::addPrinter(u"Office", u"IP_1"), sp::ERROR_SUCCESS);
    CPrinterInventory inv(u"Office");
    EXPECT_EQ(inv.getPrinterName(), u"Office");
    EXPECT_EQ(inv.getPortName(), u"IP_1");
    EXPECT_EQ(inv.getPortMonitor(), u"TCPMON.DLL");
    // The port was added by address, so host name and address are the same text here.
    EXPECT_EQ(inv.getHostName(), u"127.0.0.1");
    EXPECT_EQ(inv.getIpAddress(), u"127.0.0.1");
    EXPECT_EQ(inv.getLprQueue(), u"queue7");
    EXPECT_EQ(inv.getPortNumber(), 515u);
    // The test sets only address, port number and queue. Index 1 and community "public" are what
    // the port has when nobody sets them.
    EXPECT_EQ(inv.getSnmpIndex(), 1u);
    EXPECT_EQ(inv.getSnmpCommunity(), u"public");
    EXPECT_EQ(inv.getDriverName(), u"Generic / Text Only");
    EXPECT_EQ(inv.getEnvironment(), u"Windows x64");
    EXPECT_EQ(inv.getDriverPath(), u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\UNIDRV.DLL");
    EXPECT_EQ(inv.getDefaultDataType(), u"RAW");
    EXPECT_EQ(inv.getPrintProcessor(), u"winprint");
    EXPECT_EQ(inv.getJobCount(), 0u);
}

TEST_F(PrinterInventoryTest, PortNamesWithoutMonitorAreReadAsLprConnections) {
    struct {
        const char16_t* port;
        const char16_t* monitor;
        const char16_t* host;
        const char16_t* queue;
        uint32_t portNumber;
    } cases[] = {
        {u"printhost:queue1", u"LPR Port", u"printhost", u"queue1", 515},
        {u"a:b:c", u"LPR Port", u"a:b", u"c", 515},
        {u"ends:", u"", u"", u"", 0},
        {u"http://host:631/ipp", u"", u"", u"", 0},
        {u"HTTP://host:631/ipp", u"", u"", u"", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Names the printers P0 to P4, one for each case. A single digit is enough for up to ten
        // cases.
        const std::u16string printer = u"P" + std::u16string(1, char16_t(u'0' + n++));
        printerWithPortName(printer, c.port);
        CPrinterInventory inv(printer);
        EXPECT_EQ(inv.getPortMonitor(), c.monitor);
        EXPECT_EQ(inv.getHostName(), c.host);
        EXPECT_EQ(inv.getLprQueue(), c.queue);
        EXPECT_EQ(inv.getPortNumber(), c.portNumber);
    }
}

TEST_F(PrinterInventoryTest, HpPortSettingsComeFromItsRegistryKeys) {
    ASSERT_EQ(quorvel::testing::addTestMonitor(u"HP Standard TCP/IP Port", u"HPTCPMON.DLL"), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::addPrinter(u"Hp", u"TEST1:"), sp::ERROR_SUCCESS);
    // The path contains both the monitor name and the port name, so it must agree with the monitor
    // added above and with the port of the printer.
    const std::u16string key =
        u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\HP Standard TCP/IP Port\\Ports\\TEST1:";
    platform::registry::Key k;
    ASSERT_EQ(platform::registry::createKey(HKEY_LOCAL_MACHINE, key, platform::registry::KEY_ALL_ACCESS, k), 0u);
    // Host name and address differ on purpose, so that a mix-up of the two shows, unlike in the
    // standard port test.
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, key, u"HostName", u"hp.example"));
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, key, u"IPAddress", u"10.9.8.7"));
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, key, u"PortNumber", 9100));
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, key, u"Queue", u"ignored"));
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, key, u"SNMP Community", u"hpcomm"));
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, key, u"SNMP Index", 3));
    {
        CPrinterInventory inv(u"Hp");
        EXPECT_EQ(inv.getPortMonitor(), u"HPTCPMON.DLL");
        EXPECT_EQ(inv.getHostName(), u"hp.example");
        EXPECT_EQ(inv.getIpAddress(), u"10.9.8.7");
        EXPECT_EQ(inv.getPortNumber(), 9100u);
        EXPECT_EQ(inv.getLprQueue(), u"");  // only LPR ports (515) have a queue
        EXPECT_EQ(inv.getSnmpCommunity(), u"hpcomm");
        EXPECT_EQ(inv.getSnmpIndex(), 3u);
    }
    // The queue value has been in the registry all along; changing the port number to 515 is
    // enough to make a new inventory report it.
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, key, u"PortNumber", 515));
    CPrinterInventory lpr(u"Hp");
    EXPECT_EQ(lpr.getLprQueue(), u"ignored");
}

TEST_F(PrinterInventoryTest, MissingPrinterThrows) {
    try {
        CPrinterInventory inv(u"Nowhere");
        // Reached only if the constructor returns normally. The wide and the narrow message must
        // hold the same text.
        FAIL() << "no exception";
    } catch (const PrinterNotFoundException& e) {
        EXPECT_EQ(e.message(), u"Error : Printer Not Found!");
        EXPECT_STREQ(e.what(), "Error : Printer Not Found!");
    }
}

TEST_F(PrinterInventoryTest, DeviceSettingsAsTexts) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", u"NUL:"), sp::ERROR_SUCCESS);
    sp::DevMode dm;
    // The flags say which members count. DM_DUPLEX is left out on purpose, while DM_COLLATE is set
    // with the value 0, so a missing flag and a switched-off setting are both covered.
    dm.dmFields = sp::DM_COLOR | sp::DM_ORIENTATION | sp::DM_COPIES | sp::DM_PAPERSIZE | sp::DM_COLLATE;
    dm.dmColor = 2;
    dm.dmOrientation = 1;
    dm.dmCopies = 3;
    dm.dmPaperSize = 8;
    dm.dmCollate = 0;
    sp::PrinterDefaults all;
    // The printer is opened with full access because its settings are changed through this handle.
    all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(u"P", h.put(), &all), sp::ERROR_SUCCESS);
    sp::PrinterInfo i8;
    i8.pDevMode = dm;
    // Level 8 replaces the printer's default device mode, and pDevMode is the one member filled in
    // for it. This has to happen before the inventory below is built.
    ASSERT_EQ(sp::setPrinter(h.get(), 8, &i8, 0), sp::ERROR_SUCCESS);
    CPrinterInventory inv(u"P");
    // The outputs start with values other than the expected ones, so a call that leaves one alone
    // is noticed.
    std::u16string colour, orientation = u"untouched", duplex, collate;
    uint16_t copies = 0;
    uint32_t paper = 0;
    ASSERT_TRUE(inv.getDeviceSettings(colour, orientation, duplex, collate, copies, paper));
    EXPECT_EQ(colour, u"Color");
    EXPECT_EQ(orientation, u"Potrait");
    EXPECT_EQ(duplex, u"Supported but turned off");  // DM_DUPLEX not set
    EXPECT_EQ(collate, u"Suppoted but turned off");
    EXPECT_EQ(copies, 3);
    // The paper size comes back as its number, not as a text like the other settings.
    EXPECT_EQ(paper, 8u);
}

TEST_F(PrinterInventoryTest, QueuedJobsAreWalkedOnce) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", u"NUL:"), sp::ERROR_SUCCESS);
    sp::PrinterDefaults all;
    all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
    {
        sp::ScopedPrinter h;
        ASSERT_EQ(sp::openPrinter(u"P", h.put(), &all), sp::ERROR_SUCCESS);
        // Pausing comes first, so that the jobs printed below stay in the queue to be counted and
        // walked. Level 0 takes a command and no structure.
        ASSERT_EQ(sp::setPrinter(h.get(), 0, nullptr, sp::PRINTER_CONTROL_PAUSE), sp::ERROR_SUCCESS);
    }
    uint32_t first = 0, second = 0;
    // The final argument, 2, comes back as the total of this job further down. The text is 5 bytes
    // long, so the total does not count bytes.
    ASSERT_EQ(quorvel::testing::printBytes(u"P", "12345", u"First", &first, 2), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::printBytes(u"P", "67", u"Second", &second), sp::ERROR_SUCCESS);
    CPrinterInventory inv(u"P");
    EXPECT_EQ(inv.getJobCount(), 2u);
    // The walk needs this call first; each nextJob then hands out one job, in the order they were
    // printed.
    ASSERT_TRUE(inv.loadJobs());
    uint32_t id = 0, total = 0, printed = 0, paper = 0;
    std::u16string doc, user, duplex, colour, status, date;
    ASSERT_TRUE(inv.nextJob(id, doc, user, total, printed, paper, duplex, colour, status, date));
    EXPECT_EQ(id, first);
    EXPECT_EQ(doc, u"First");
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(paper, 9u);  // the driver's default, A4
    EXPECT_EQ(duplex, u"Supported but turned off");
    EXPECT_EQ(colour, std::u16string(1, char16_t(1)));
    // day/month/year without padding
    EXPECT_EQ(std::count(date.begin(), date.end(), u'/'), 2);
    // The part after the last slash is the year, which must not be shortened to two digits.
    EXPECT_NE(date.substr(date.rfind(u'/') + 1).size(), 2u);
    ASSERT_TRUE(inv.nextJob(id, doc, user, total, printed, paper, duplex, colour, status, date));
    EXPECT_EQ(id, second);
    // After the second job the walk ends with false and does not start again from the first.
    EXPECT_FALSE(inv.nextJob(id, doc, user, total, printed, paper, duplex, colour, status, date));
    std::u16string a, b;
    // Loading jobs does not supply any pairs, so this other walk ends at once.
    EXPECT_FALSE(inv.nextPair(a, b));
}

// Sets up one printer of each kind: with or without a product queue, and local or not. NetPlain on
// NUL: counts as not local, LocalPlain on LPT1: as local. ProductLocal is also on NUL: and is
// local only through its queue.
TEST_F(PrinterInventoryTest, SelectionSwitchesPickPrinters) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"NetPlain", u"NUL:"), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::addPrinter(u"LocalPlain", u"LPT1:"), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::addPrinter(u"ProductNet", u"NUL:"), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::addPrinter(u"ProductLocal", u"NUL:"), sp::ERROR_SUCCESS);
    makeProduct(u"ProductNet", u"11111111-2222-3333-4444-555555555555", false);
    makeProduct(u"ProductLocal", u"66666666-2222-3333-4444-555555555555", true);
    // Sorts the names, so the tests do not depend on the order of enumeration.
    auto names = [](const CPrinterInventoryList& list) {
        std::vector<std::u16string> out;
        for (const auto& inv : list) out.push_back(inv->getPrinterName());
        std::sort(out.begin(), out.end());
        return out;
    };
    CPrinterInventoryList list;
    EXPECT_EQ(enumeratePrinterInventory(list, sp::PRINTER_ENUM_LOCAL, 1, 1, 1, 1, 1, 1), 4u);
    // With the first switch off, the two printers without a product queue drop out. The same list
    // is used again and holds just these two, so each call replaces the earlier content.
    EXPECT_EQ(enumeratePrinterInventory(list, sp::PRINTER_ENUM_LOCAL, 0, 1, 1, 1, 1, 1), 2u);
    EXPECT_EQ(names(list), (std::vector<std::u16string>{u"ProductLocal", u"ProductNet"}));
    // With the second and fifth switches off, the two printers that are not local drop out, one
    // plain and one product.
    EXPECT_EQ(enumeratePrinterInventory(list, sp::PRINTER_ENUM_LOCAL, 1, 0, 1, 1, 0, 1), 2u);
    EXPECT_EQ(names(list), (std::vector<std::u16string>{u"LocalPlain", u"ProductLocal"}));
    // The last four switches cover the other three kinds: with all of them off, only the plain
    // printer that is not local is left.
    EXPECT_EQ(enumeratePrinterInventory(list, sp::PRINTER_ENUM_LOCAL, 1, 1, 0, 0, 0, 0), 1u);
    EXPECT_EQ(list.at(0).getPrinterName(), u"NetPlain");
    // All switches are on, but the flag asks for printer connections and the test has made none,
    // so the result is 0.
    EXPECT_EQ(enumeratePrinterInventory(list, sp::PRINTER_ENUM_CONNECTIONS, 1, 1, 1, 1, 1, 1), 0u);
}

}  // namespace
