#pragma once
// A running spooler with the printer "Office" on the Standard TCP/IP port
// IP_1 (to 127.0.0.1, nothing listens there).
#include <gtest/gtest.h>

#include "testing/TempRoot.h"
#include "testing/spooler/SpoolerFixture.h"

namespace drivers_test {

class OfficePrinterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(spooler_.running()) << spooler_.log();
        ASSERT_EQ(quorvel::testing::addTcpPort(u"IP_1", "127.0.0.1", 9), 0u);
        ASSERT_EQ(quorvel::testing::addPrinter(u"Office", u"IP_1"), 0u);
    }
    quorvel::testing::TempRoot root_;
    quorvel::testing::SpoolerDaemon spooler_;
};

}  // namespace drivers_test
