// Product ports and Standard TCP/IP ports against a running spooler with its
// TCP/IP monitor and the test monitor standing in for the product monitor.
#include <gtest/gtest.h>

#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/spooler/XcvData.h"
#include "platform/text/Text.h"
#include "service/queues/printers/QueuePorts.h"
#include "service/queues/printers/tests/PrinterTestSupport.h"

namespace sp = platform::spooler;
using quorvel::testing::addPrinter;
using quorvel::testing::addTcpPort;

namespace {

class QueuePorts : public qtest::SpoolerTest {};

constexpr char QUEUE[] = "0a1b2c3d-2222-3333-4444-555555555555";

bool hasEntry(const std::string& needle) {
    for (const auto& t : qtest::eventTexts())
        if (t.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST_F(QueuePorts, ProductPortGetsItsSettings) {
    addQuorvelMonitor();
    const struct {
        std::u16string address, written;
    } cases[] = {{u"", u"127.0.0.1"}, {u"10.1.2.3", u"10.1.2.3"}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string queue = std::string(QUEUE).replace(0, 1, std::to_string(n++));
        std::u16string port = u"old";
        addQuorvelMonitorPort(port, queue, c.address);
        ASSERT_EQ(port, platform::text::toUtf16(queue, platform::text::substitute));
        EXPECT_EQ(qtest::listPorts().count(port), 1u);
        const std::u16string key = kQuorvelPortsKey + port;
        EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, key, u"IPAddress"), c.written);
        EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, key, u"SNMP Enabled"), 0u);
        EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, key, u"Version"), 1u);
        EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, key, u"SNMP Community"), u"public");
        EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, key, u"HostName"), u"");
    }
}

TEST_F(QueuePorts, RefusedProductPortFallsBackToQuorvel) {
    // No product monitor is installed: the spooler refuses the port.
    std::u16string port;
    addQuorvelMonitorPort(port, QUEUE, u"10.1.2.3");
    EXPECT_EQ(port, u"Quorvel");
    RegKey key;
    EXPECT_NE(regOpenKey(HKEY_LOCAL_MACHINE,
                         std::u16string(kQuorvelPortsKey) + platform::text::toUtf16(QUEUE, platform::text::substitute),
                         platform::registry::KEY_READ, key),
              0u);
}

TEST_F(QueuePorts, StandardTcpIpPortsAreRawOrLpr) {
    const struct {
        std::u16string printer, lpr;
        uint32_t protocol;
    } cases[] = {{u"Raw Printer", u"", sp::PROTOCOL_RAWTCP_TYPE}, {u"Lpr Printer", u"queue1", sp::PROTOCOL_LPR_TYPE}};
    for (const auto& c : cases) {
        std::u16string port = u"before";
        ASSERT_TRUE(createStandardTcpIpPort(c.printer, port, u"10.9.8.7", 515, c.lpr, u"secret", 3));
        EXPECT_EQ(port, c.printer);
        const auto data = quorvel::testing::tcpPortConfig(port);
        ASSERT_TRUE(data);
        EXPECT_EQ(data->dwProtocol, c.protocol);
        EXPECT_EQ(data->sztQueue, c.lpr);
        EXPECT_EQ(data->sztHostAddress, u"10.9.8.7");
        EXPECT_EQ(data->dwPortNumber, 515u);
        EXPECT_EQ(data->dwSNMPEnabled, 0u);
        EXPECT_EQ(data->sztSNMPCommunity, u"secret");
        EXPECT_EQ(data->dwSNMPDevIndex, 3u);
    }
}

TEST_F(QueuePorts, TakenNamesGetACounter) {
    // An existing port that no printer uses is reconfigured and taken.
    ASSERT_EQ(addTcpPort(u"Office", "10.0.0.1", 9100), 0u);
    std::u16string port;
    ASSERT_TRUE(createStandardTcpIpPort(u"Office", port, u"10.0.0.2", 9101, u"", u"public", 1));
    EXPECT_EQ(port, u"Office");
    EXPECT_EQ(quorvel::testing::tcpPortConfig(u"Office")->sztHostAddress, u"10.0.0.2");

    // A port that a printer uses is never touched; the next name is tried.
    ASSERT_EQ(addPrinter(u"Office", u"Office"), 0u);
    ASSERT_TRUE(createStandardTcpIpPort(u"Office", port, u"10.0.0.3", 9102, u"", u"public", 1));
    EXPECT_EQ(port, u"Office_1");
    EXPECT_EQ(quorvel::testing::tcpPortConfig(u"Office")->sztHostAddress, u"10.0.0.2");
    EXPECT_EQ(quorvel::testing::tcpPortConfig(u"Office_1")->sztHostAddress, u"10.0.0.3");
}

TEST_F(QueuePorts, WhenEveryNameFailsThePortNameStays) {
    // The monitor refuses the settings (a port number above 65535) under
    // every name: after Office .. Office_99 the call gives up.
    std::u16string port = u"unchanged";
    EXPECT_FALSE(createStandardTcpIpPort(u"Office", port, u"10.0.0.9", 70000, u"", u"public", 1));
    EXPECT_EQ(port, u"unchanged");
    EXPECT_EQ(qtest::listPorts().count(u"Office"), 0u);
}

TEST_F(QueuePorts, TextsThatDoNotFitAreRefused) {
    const std::u16string longPrinter(64, u'x');
    std::u16string port = u"unchanged";
    EXPECT_FALSE(createStandardTcpIpPort(longPrinter, port, u"10.0.0.1", 9100, u"", u"public", 1));
    EXPECT_EQ(port, u"unchanged");
    uint32_t status = 0;
    EXPECT_FALSE(xcvAddPort(u"P", u"10.0.0.1", 9100, std::u16string(33, u'q'), u"public", 1, status));
    EXPECT_EQ(status, sp::ERROR_INVALID_PARAMETER);
    // A host name longer than an IP address travels in the host field only.
    const std::u16string host = u"printer-17.floor-2.example.internal";
    ASSERT_TRUE(xcvAddPort(u"ByName", host, 9100, u"", u"public", 1, status)) << status;
    EXPECT_EQ(quorvel::testing::tcpPortConfig(u"ByName")->sztHostAddress, host);
}

TEST_F(QueuePorts, ConfigureOnlyTouchesTcpIpPorts) {
    addQuorvelMonitor();
    ASSERT_EQ(addTcpPort(u"Tcp", "10.0.0.1", 9100), 0u);
    configureStandardTcpIpPort(u"Tcp", u"10.0.0.5", 9105, u"lpq", u"public", 2);
    const auto data = quorvel::testing::tcpPortConfig(u"Tcp");
    ASSERT_TRUE(data);
    EXPECT_EQ(data->sztHostAddress, u"10.0.0.5");
    EXPECT_EQ(data->dwPortNumber, 9105u);
    EXPECT_EQ(data->dwProtocol, sp::PROTOCOL_LPR_TYPE);

    // A product port is left alone without an entry.
    configureStandardTcpIpPort(u"TEST1:", u"10.0.0.5", 9105, u"", u"public", 2);
    EXPECT_FALSE(hasEntry("Failed to configure port"));
    // A TCP/IP port whose new settings are refused is reported.
    configureStandardTcpIpPort(u"Tcp", u"10.0.0.5", 9105, std::u16string(40, u'q'), u"public", 2);
    EXPECT_TRUE(hasEntry("Failed to configure port"));
    EXPECT_EQ(quorvel::testing::tcpPortConfig(u"Tcp")->sztQueue, u"lpq");
}
