#pragma once
// What the spooler's tests share: a fresh root with a running spooler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "testing/SmallDisk.h"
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

    // Restarts the spooler with its spool folder on a 256 KiB tmpfs; null
    // when none can be mounted here.
    std::unique_ptr<quorvel::testing::SmallDisk> spoolOnSmallDisk() {
        spooler_->stop();
        auto disk = std::make_unique<quorvel::testing::SmallDisk>(platform::paths::spoolDir(), "256k");
        if (!disk->mounted()) return nullptr;
        startSpooler();
        return disk;
    }
    // Fills the file system of `folder` with one file, "filler"; false if it
    // never filled.
    static bool fillDisk(const std::filesystem::path& folder) {
        const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string block(4096, 'f');
        ssize_t k = 0;
        while ((k = ::write(fd, block.data(), block.size())) > 0) {
        }
        const bool full = k < 0 && errno == ENOSPC;
        ::close(fd);
        return full;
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
