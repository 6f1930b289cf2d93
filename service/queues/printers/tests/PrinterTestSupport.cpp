/*
 * Runs a real spooler for each test and gives the tests short ways to fill it and look into it.
 * SetUp starts the daemon on the fixture's own root. The tests then install the monitor, add ports
 * and call addQueue, which needs the port to exist already. The free functions read ports and
 * event-log texts anew on each call and keep no state.
 */
#include "service/queues/printers/tests/PrinterTestSupport.h"

#include <algorithm>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "platform/spooler/XcvData.h"
#include "platform/text/Text.h"
#include "service/queues/printers/PrinterUtils.h"

namespace sp = platform::spooler;

namespace qtest {

void SpoolerTest::SetUp() {
    quorvel::logging::setEventLogSourceName(u"QuorvelClientService");
    spooler_.emplace();
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(spooler_->running()) << spooler_->log();
}

void SpoolerTest::TearDown() {
    // The wait comes before the reset because pending deletions need a running spooler. A test may
    // have stopped the spooler itself; resetting the empty optional again does nothing.
    EXPECT_TRUE(waitForPortDeletions(std::chrono::seconds(60)));
    spooler_.reset();
}

void SpoolerTest::addQuorvelMonitor() {
    ASSERT_EQ(quorvel::testing::addTestMonitor(u"Quorvel", u"Quorvel"), sp::ERROR_SUCCESS);
}

void SpoolerTest::addQueue(const std::u16string& queue, const std::u16string& printer, const std::u16string& port,
                           const std::u16string& ip, uint16_t portNumber, const std::u16string& lprName,
                           bool followPrint) {
    ASSERT_EQ(quorvel::testing::addPrinter(printer, port), sp::ERROR_SUCCESS) << "printer " << printer.size();
    client::QueueSettings s;
    s.printerName = printer;
    s.ip = ip;
    s.port = portNumber;
    s.lprName = lprName;
    s.followPrint = followPrint ? 1 : 0;
    s.model = u"Generic / Text Only";
    ASSERT_TRUE(client::CregistryClient::regWriteQueue(queue, s));
}

std::map<std::u16string, std::u16string> listPorts() {
    std::vector<sp::PortInfo> ports;
    uint32_t needed = 0, returned = 0;
    std::map<std::u16string, std::u16string> out;
    // An empty map stands both for no ports and for a failed call.
    if (sp::enumPorts(u"", 2, nullptr, 0, &needed, &returned) != sp::ERROR_INSUFFICIENT_BUFFER) return out;
    if (sp::enumPorts(u"", 2, &ports, needed, &needed, &returned) != sp::ERROR_SUCCESS) return out;
    for (const auto& p : ports) out[p.pPortName.str()] = p.pMonitorName.str();
    return out;
}

// All parts must be in the same entry; parts spread over several entries do not count. Take
// `before` from eventTexts().size() ahead of the action under test.
bool eventSince(size_t before, const std::vector<std::string>& parts) {
    const auto texts = eventTexts();
    for (size_t i = before; i < texts.size(); ++i)
        if (std::all_of(parts.begin(), parts.end(),
                        [&](const std::string& p) { return texts[i].find(p) != std::string::npos; }))
            return true;
    return false;
}

std::u16string printerPort(const std::u16string& printer) { return getPrinterPortName(printer); }

std::vector<std::string> eventTexts() {
    std::vector<std::string> out;
    for (const auto& r : platform::eventlog::readEventLog())
        out.push_back(platform::text::toUtf8(r.text(), platform::text::substitute));
    return out;
}

}  // namespace qtest
