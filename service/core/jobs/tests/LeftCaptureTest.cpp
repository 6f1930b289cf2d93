// A monitor's spool files that the start-up scan meets: an empty one nobody
// holds is removed under its lock, one with data but no ticket is reported
// once with its document and user and not met again.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/src/logging/EventLog.h"
#include "foundation/src/pipe/CaptureTicket.h"
#include "platform/eventlog/EventLog.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/core/jobs/JobFiles.h"
#include "testing/TempRoot.h"
#include "testing/spooler/SpoolerFixture.h"

namespace fs = std::filesystem;
namespace sp = platform::spooler;

namespace {

std::string eventLogText() {
    std::string all;
    for (const auto& record : platform::eventlog::readEventLog())
        all += platform::text::toUtf8(record.text(), platform::text::substitute) + "\n";
    return all;
}

void writeFile(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

class LeftCaptures : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(spool());
        quorvel::logging::setEventLogSourceName(u"CQVLService");
    }
    fs::path spool() const { return root.path() / "spool"; }
    quorvel::testing::TempRoot root;
};

}  // namespace

TEST_F(LeftCaptures, AnEmptyFileIsRemovedOnlyWhenNobodyHoldsIt) {
    const fs::path held = spool() / "Quo1.tmp";
    writeFile(held, "");
    const int fd = ::open(held.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(client::removeEmptyCapture(held));
    EXPECT_TRUE(fs::exists(held));
    ::close(fd);
    EXPECT_TRUE(client::removeEmptyCapture(held));
    EXPECT_FALSE(fs::exists(held));

    const fs::path data = spool() / "Quo2.tmp";
    writeFile(data, "x");
    EXPECT_FALSE(client::removeEmptyCapture(data));
    EXPECT_TRUE(fs::exists(data));
}

// Without a mark (or with a job the spooler no longer holds) the data may
// exist only here: kept under another name, said once.
TEST_F(LeftCaptures, AFileOfAnUnknownJobIsKeptAsideAndReportedOnce) {
    const fs::path file = spool() / "Quo3.tmp";
    writeFile(file, "data");
    client::settleLeftCapture(file, 4);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(spool() / "Quo3.tmp.left"));
    const std::string said = eventLogText();
    EXPECT_NE(said.find(file.string() + " (4 bytes) was left by a capture that was not handed over; its job is not "
                                        "known"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("kept as " + (spool() / "Quo3.tmp.left").string()), std::string::npos) << said;
}

// A file marked with a job the spooler still holds names the job's
// document and user, and goes: the spooler sends the job again.
TEST_F(LeftCaptures, AFileOfAJobTheSpoolerHoldsNamesDocumentAndUser) {
    quorvel::testing::SpoolerDaemon spooler;
    ASSERT_TRUE(spooler.running()) << spooler.log();
    ASSERT_EQ(quorvel::testing::addTcpPort(u"P1", "127.0.0.1", 9), 0u);
    ASSERT_EQ(quorvel::testing::addPrinter(u"Office", u"P1"), 0u);
    {
        sp::PrinterDefaults defaults;
        defaults.DesiredAccess = sp::PRINTER_ALL_ACCESS;
        sp::ScopedPrinter printer;
        ASSERT_EQ(sp::openPrinter(u"Office", printer.put(), &defaults), sp::ERROR_SUCCESS);
        ASSERT_EQ(sp::setPrinter(printer.get(), 0, nullptr, sp::PRINTER_CONTROL_PAUSE), sp::ERROR_SUCCESS);
    }
    uint32_t jobId = 0;
    ASSERT_EQ(quorvel::testing::printBytes(u"Office", "data", u"Quarterly report", &jobId), 0u);
    const fs::path file = spool() / "Quo4.tmp";
    writeFile(file, "data");
    const std::string mark = std::to_string(jobId) + " Office";
    if (::setxattr(file.c_str(), client::kSpoolFileJobAttribute, mark.data(), mark.size(), 0) != 0)
        GTEST_SKIP() << "no user attributes on this file system";
    client::settleLeftCapture(file, 4);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(spool() / "Quo4.tmp.left"));
    const std::string said = eventLogText();
    EXPECT_NE(said.find(file.string() + " (4 bytes) of job " + std::to_string(jobId) + " on Office was left"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("document \"Quarterly report\" of "), std::string::npos) << said;
    EXPECT_NE(said.find("the spooler still holds the job and sends it again, so this copy is removed"),
              std::string::npos)
        << said;
}
