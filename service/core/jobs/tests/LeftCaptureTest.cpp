// A monitor's spool files that the start-up scan meets: an empty one nobody
// holds is removed under its lock, one with data but no ticket is reported
// once with its document and user and not met again, or removed when the
// spooler sends its job again or another capture of it was taken in.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "foundation/src/logging/EventLog.h"
#include "foundation/src/pipe/CaptureTicket.h"
#include "platform/eventlog/EventLog.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/core/jobs/CaptureKeys.h"
#include "service/core/jobs/JobFiles.h"
#include "testing/Eventually.h"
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
    // Writes `name` with 4 bytes marked with job `jobId` on Office and
    // settles it; false when the file system has no user attributes.
    bool settleMarked(const char* name, uint32_t jobId) const {
        const fs::path file = spool() / name;
        writeFile(file, "data");
        const std::string mark = std::to_string(jobId) + " Office";
        if (::setxattr(file.c_str(), client::kSpoolFileJobAttribute, mark.data(), mark.size(), 0) != 0) return false;
        client::settleLeftCapture(file, 4);
        return true;
    }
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
    if (!settleMarked("Quo4.tmp", jobId)) GTEST_SKIP() << "no user attributes on this file system";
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

// A file of a job the spooler no longer holds, whose capture was taken in
// from another copy (the spooler sent the job again after the monitor host
// or the spooler died), goes: its data is held or was printed already.
TEST_F(LeftCaptures, AFileOfACaptureTakenInFromAnotherCopyIsRemoved) {
    const sp::SystemTime submitted{2026, 12, 2, 15, 9, 41, 7, 250};
    client::CaptureKeys keys;
    std::string error;
    ASSERT_TRUE(keys.open(root.path(), &error)) << error;
    keys.taken(client::captureKeyOf(u"Office", 7, submitted));
    struct Case {
        const char* name;
        const char* submitted;  // the mark, nullptr: none
        bool removed;
    } cases[] = {
        {"Quo5.tmp", "2026 12 2 15 9 41 7 250", true},
        {"Quo6.tmp", "2026 12 2 15 9 41 7 251", false},  // another capture of id 7
        {"Quo7.tmp", nullptr, false},                    // the time was never read
        {"Quo8.tmp", "2026 12 2 15 9 41 7", false},      // not a whole time
    };
    for (const Case& c : cases) {
        const fs::path file = spool() / c.name;
        writeFile(file, "data");
        const std::string mark = "7 Office";
        if (::setxattr(file.c_str(), client::kSpoolFileJobAttribute, mark.data(), mark.size(), 0) != 0)
            GTEST_SKIP() << "no user attributes on this file system";
        if (c.submitted) {
            ASSERT_EQ(::setxattr(file.c_str(), client::kSpoolFileSubmittedAttribute, c.submitted,
                                 std::strlen(c.submitted), 0),
                      0);
        }
        client::settleLeftCapture(file, 4, &keys);
        EXPECT_FALSE(fs::exists(file)) << c.name;
        fs::path left = file;
        left += ".left";
        EXPECT_EQ(fs::exists(left), !c.removed) << c.name;
    }
    const std::string said = eventLogText();
    EXPECT_NE(said.find((spool() / "Quo5.tmp").string() + " (4 bytes) of job 7 on Office was left by a capture that "
                                                          "was not handed over; the spooler sent the job again and "
                                                          "that capture of it (capture " +
                        client::captureKeyText(client::captureKeyOf(u"Office", 7, submitted)) +
                        ") was taken in, so this copy is removed"),
              std::string::npos)
        << said;
}

// The spooler dropped the job at its restart (it never finished spooling,
// so its submitter was not told it was taken): the copy goes, said once.
TEST_F(LeftCaptures, AFileOfAJobTheSpoolerDroppedUnfinishedIsRemoved) {
    quorvel::testing::SpoolerDaemon spooler;
    ASSERT_TRUE(spooler.running()) << spooler.log();
    ASSERT_EQ(quorvel::testing::addTcpPort(u"P1", "127.0.0.1", 9), 0u);
    ASSERT_EQ(quorvel::testing::addPrinter(u"Office", u"P1"), 0u);
    uint32_t jobId = 0;
    {
        sp::ScopedPrinter printer;
        ASSERT_EQ(sp::openPrinter(u"Office", printer.put()), sp::ERROR_SUCCESS);
        sp::DocInfo doc;
        doc.pDocName = u"Unfinished";
        ASSERT_EQ(sp::startDocPrinter(printer.get(), 1, doc, &jobId), sp::ERROR_SUCCESS);
        uint32_t written = 0;
        ASSERT_EQ(sp::writePrinter(printer.get(), "data", 4, &written), sp::ERROR_SUCCESS);
        // Killed once the spooler has a record of the unfinished job.
        char record[16];
        std::snprintf(record, sizeof record, "%05u.SHD", jobId);
        ASSERT_TRUE(quorvel::testing::eventually([&] { return fs::exists(platform::paths::spoolDir() / record); }));
        spooler.kill();
    }
    ASSERT_TRUE(spooler.start()) << spooler.log();
    uint32_t outcome = 0;
    ASSERT_EQ(sp::jobOutcome(jobId, &outcome), sp::ERROR_SUCCESS);
    EXPECT_EQ(outcome, sp::JOB_OUTCOME_DROPPED);
    const fs::path file = spool() / "Quo9.tmp";
    if (!settleMarked("Quo9.tmp", jobId)) GTEST_SKIP() << "no user attributes on this file system";
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(spool() / "Quo9.tmp.left"));
    const std::string said = eventLogText();
    EXPECT_NE(said.find("the spooler dropped the job at its start (it had not finished spooling, or its printer or "
                        "its data there was gone), so it is not printed and this copy is removed"),
              std::string::npos)
        << said;
}
