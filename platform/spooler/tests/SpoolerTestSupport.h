#pragma once
// What the spooler's tests share: a fresh root with a running spooler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "testing/TempRoot.h"
#include "testing/spooler/SpoolerFixture.h"

namespace spoolertest {

namespace sp = platform::spooler;
namespace win = platform::win;
using namespace std::chrono_literals;

class SpoolerTest : public ::testing::Test {
protected:
    void SetUp() override { startSpooler(); }

    void startSpooler(quorvel::testing::SpoolerDaemon::Options options = {}) {
        spooler_.reset();
        spooler_ = std::make_unique<quorvel::testing::SpoolerDaemon>(options);
        ASSERT_TRUE(spooler_->running()) << spooler_->log();
    }

    // A "Local Port" port that writes each job to C:\out\<file>.
    std::u16string addFilePort(const std::string& file) {
        const std::u16string port = u"C:\\out\\" + platform::text::toUtf16(file, platform::text::substitute);
        sp::PortInfo info;
        info.pName = port;
        EXPECT_EQ(sp::addPortEx(u"", 1, info, u"Local Port"), sp::ERROR_SUCCESS);
        return port;
    }
    std::filesystem::path fileOfPort(const std::string& file) const {
        return platform::paths::driveDir('c') / "out" / file;
    }

    static std::string readFile(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    quorvel::testing::TempRoot root_;
    std::unique_ptr<quorvel::testing::SpoolerDaemon> spooler_;
};

}  // namespace spoolertest
