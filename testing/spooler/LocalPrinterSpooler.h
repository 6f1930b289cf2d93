#pragma once
// spoolerd with local printers that print to one file port, as the tests of
// local-printer queues need. Start it before the service is made (the
// service looks at the spooler when it starts), add the printers after:
//
//   void SetUp() override {
//       ASSERT_NO_FATAL_FAILURE(spooler.start());
//       ServiceFixture::SetUp();
//       ASSERT_NO_FATAL_FAILURE(spooler.addPrinters({u"Local1"}));
//   }
//   void TearDown() override { ServiceFixture::TearDown(); spooler.stop(); }
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string_view>

#include "platform/spooler/Spooler.h"
#include "testing/spooler/SpoolerFixture.h"

namespace quorvel::testing {

class LocalPrinterSpooler {
public:
    // The file port every printer prints to.
    static constexpr std::u16string_view kPort = u"C:\\out\\local.prn";

    void start() {
        daemon.emplace();
        ASSERT_TRUE(daemon->running()) << daemon->log();
    }
    // The file port, then one printer on it for each name.
    void addPrinters(std::initializer_list<std::u16string_view> printers) {
        namespace sp = platform::spooler;
        sp::PortInfo port;
        port.pName = std::u16string(kPort);
        ASSERT_EQ(sp::addPortEx(u"", 1, port, u"Local Port"), sp::ERROR_SUCCESS);
        for (const auto printer : printers) ASSERT_EQ(addPrinter(printer, kPort), sp::ERROR_SUCCESS);
    }
    void stop() { daemon.reset(); }

    std::optional<SpoolerDaemon> daemon;
};

}  // namespace quorvel::testing
