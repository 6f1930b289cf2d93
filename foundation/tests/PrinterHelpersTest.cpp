// Printer and port helpers against a running spooler.
#include <gtest/gtest.h>

#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/spooler/Spooler.h"
#include "testing/TempRoot.h"
#include "testing/spooler/SpoolerFixture.h"

namespace {

namespace sp = platform::spooler;

// Gives each test a fresh spooler with two printers: Office on a TCP port and Desk on a local one.
// A fatal failure during set-up keeps the test body from running.
class PrinterHelpersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(spooler_.running()) << spooler_.log();
        // The port comes first because the printer Office is then created on it.
        ASSERT_EQ(quorvel::testing::addTcpPort(u"TCP1", "127.0.0.1", 9100), sp::ERROR_SUCCESS);
        ASSERT_EQ(quorvel::testing::addPrinter(u"Office", u"TCP1"), sp::ERROR_SUCCESS);
        ASSERT_EQ(quorvel::testing::addPrinter(u"Desk", u"LPT1:"), sp::ERROR_SUCCESS);
    }

    // Members are built in this order and destroyed in reverse, so the temporary root outlives the
    // daemon.
    quorvel::testing::TempRoot root_;
    quorvel::testing::SpoolerDaemon spooler_;
};

TEST_F(PrinterHelpersTest, PrinterFactsAndTheirAbsence) {
    EXPECT_TRUE(printerExists(u"Office"));
    EXPECT_FALSE(printerExists(u"Nowhere"));
    EXPECT_TRUE(printerUsesDriver(u"Office", u"Generic / Text Only"));
    // The driver name is compared with case, so a lower-case spelling is a different driver.
    EXPECT_FALSE(printerUsesDriver(u"Office", u"generic / text only"));
    EXPECT_FALSE(printerUsesDriver(u"Nowhere", u"Generic / Text Only"));
    EXPECT_TRUE(canReadPrintServer());
    EXPECT_EQ(getPrinterDriverName(u"Office"), u"Generic / Text Only");
    EXPECT_EQ(getPrinterPortName(u"Office"), u"TCP1");
    EXPECT_EQ(getPrinterPortName(u""), u"");
    EXPECT_EQ(getPrinterPortName(u"Nowhere"), u"");
    EXPECT_EQ(getPrinterLocation(u"Office"), u"");
    // A missing printer gives an empty text, just as a printer without a location does above. Only
    // printerExists tells the two apart.
    EXPECT_EQ(getPrinterComment(u"Nowhere"), u"");
}

TEST_F(PrinterHelpersTest, DefaultPrinterOfTheUser) {
    // Having printers is not enough: until one is chosen there is no default.
    EXPECT_FALSE(hasDefaultPrinter());
    EXPECT_EQ(getDefaultPrinter(), u"");
    EXPECT_FALSE(setDefaultPrinter(u"Nowhere"));
    ASSERT_TRUE(setDefaultPrinter(u"Desk"));
    EXPECT_TRUE(hasDefaultPrinter());
    EXPECT_EQ(getDefaultPrinter(), u"Desk");
}

TEST_F(PrinterHelpersTest, SetPrinterPortRefusesOverlongNamesAndKeepsThePrinter) {
    ASSERT_TRUE(setPrinterPort(u"Office", u"LPT2:"));
    EXPECT_EQ(getPrinterPortName(u"Office"), u"LPT2:");
    EXPECT_FALSE(setPrinterPort(u"Office", std::u16string(500, u'P')));
    EXPECT_FALSE(setPrinterPort(u"Office", u"NO SUCH PORT"));
    // Both refused names, the one of 500 characters and the unknown port, leave the earlier port
    // in place.
    EXPECT_EQ(getPrinterPortName(u"Office"), u"LPT2:");
    EXPECT_FALSE(setPrinterPort(u"Nowhere", u"LPT2:"));
}

TEST_F(PrinterHelpersTest, PortKinds) {
    struct {
        const char16_t* name;
        bool local;
    } names[] = {{u"USB001", true}, {u"usb001", false}, {u"LPT1:", true}, {u"lpt1:", false},
                 {u"COM3:", true},  {u"DOT4_001", true}, {u"IP_10.0.0.1", false}};
    // Case matters for port names: USB001 is local, usb001 is not. The message shows the first
    // three characters, which every name has.
    for (const auto& n : names) EXPECT_EQ(isLocalPortName(n.name), n.local) << std::string(n.name, n.name + 3);
    EXPECT_TRUE(isTcpMonitorDll(u"tcpmon.dll"));
    EXPECT_TRUE(isTcpMonitorDll(u"TcpMon.Dll"));
    // The whole file name must match, not just its ending; only case is ignored.
    EXPECT_FALSE(isTcpMonitorDll(u"hptcpmon.dll"));
    EXPECT_TRUE(isHpTcpMonitorDll(u"HPTcpMon.dll"));

    std::u16string monitor = u"stale";
    ASSERT_TRUE(getPortMonitorName(u"TCP1", monitor));
    EXPECT_EQ(monitor, u"TCPMON.DLL");
    EXPECT_FALSE(getPortMonitorName(u"tcp1", monitor));  // names match exactly
    // A failed lookup empties the output, which still held TCPMON.DLL from the call before.
    EXPECT_EQ(monitor, u"");
    EXPECT_TRUE(isTcpMonitorPort(u"TCP1"));
    EXPECT_FALSE(isTcpMonitorPort(u"LPT1:"));
    EXPECT_TRUE(printerUsesTcpMonitor(u"Office"));
    EXPECT_FALSE(printerUsesTcpMonitor(u"Desk"));
    // A printer whose port is not in the port list.
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Desk",
                               u"Port", u"GONE1"));
    // The port name was written straight to the registry, so the port lookup finds nothing and the
    // answer is a plain false.
    EXPECT_FALSE(printerUsesTcpMonitor(u"Desk"));
}

}  // namespace
