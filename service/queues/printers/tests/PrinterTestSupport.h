#pragma once
// A spooler on a fresh system root for the printer utility tests, with
// queues, printers and the product's port monitor set up as the service
// leaves them.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/spooler/Spooler.h"
#include "platform/spooler/XcvData.h"
#include "testing/TempRoot.h"
#include "testing/spooler/SpoolerFixture.h"

namespace qtest {

class SpoolerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The test port monitor, installed as the product's monitor "Quorvel".
    void addQuorvelMonitor();
    // A local printer and the queue record that links it.
    void addQueue(const std::u16string& queue, const std::u16string& printer, const std::u16string& port,
                  const std::u16string& ip = u"10.1.2.3", uint16_t portNumber = 9100,
                  const std::u16string& lprName = u"", bool followPrint = false);

    quorvel::testing::TempRoot root_;
    std::optional<quorvel::testing::SpoolerDaemon> spooler_;
};

// Port name -> monitor name of every port (EnumPorts level 2).
std::map<std::u16string, std::u16string> listPorts();
std::u16string printerPort(const std::u16string& printer);
// The texts of the event-log entries written so far (UTF-8).
std::vector<std::string> eventTexts();
// True when an entry after the first `before` holds each of `parts`.
bool eventSince(size_t before, const std::vector<std::string>& parts);

}  // namespace qtest
