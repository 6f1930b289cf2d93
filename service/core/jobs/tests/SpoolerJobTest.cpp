// Jobs that the spooler holds paused for a local-printer queue: taken into
// the job list, dropped or deleted in the spooler (their release:
// service/core/print/tests/SpoolerJobReleaseTest.cpp).
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <optional>

#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "service/core/jobs/JobSupervision.h"
#include "service/core/jobs/Redundancy.h"
#include "service/core/jobs/tests/SpoolerJobFixture.h"
#include "testing/spooler/SpoolerFixture.h"

using namespace jobtest;
using namespace std::chrono_literals;

TEST_F(SpoolerJobs, RedundancyMode2DeletesTheSpoolerJob) {
    const client::JobPtr job = pausedJob();
    ASSERT_NE(job, nullptr);
    const auto id = uint32_t(job->spoolerJobId);
    ASSERT_EQ(service->getRedundancyMode(), 1u);
    // The mode is read at start: make a service with mode 2.
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        service->jobList().clear();
    }
    service.reset();
    setDword(u"RedundancyMode", 2);
    service = client::testing::makeTestService(parts, {}, false);
    client::addJobToList(*service, job);
    service->setSpoolerJobMark(id, true);

    client::redundancyPrint(*service, job);
    EXPECT_EQ(jobCount(), 0u);
    EXPECT_FALSE(service->isSpoolerJobMarked(id));
    EXPECT_EQ(quorvel::testing::waitForJobEnd(id, 30s), sp::JOB_OUTCOME_DELETED);
    ASSERT_EQ(trayMessages.size(), 1u);
    EXPECT_EQ(trayMessages[0].second, 1);  // no contact (the reply wait had not expired)
}

TEST_F(SpoolerJobs, APrinterWithoutQueueGivesNoJob) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"Plain", u"C:\\out\\local.prn"), sp::ERROR_SUCCESS);
    sp::PrinterInfo printer;
    printer.pPrinterName = u"Plain";
    sp::JobInfo spoolerJob;
    spoolerJob.pPrinterName = u"Plain";
    EXPECT_EQ(client::createSpoolerJob(*service, printer, spoolerJob, 3), nullptr);
    EXPECT_EQ(jobCount(), 0u);
}

// A spool-done message for a spooler job the user cancelled: the job is not
// announced and its file goes; the same message for a job still there is.
TEST_F(SpoolerJobs, ACaptureCancelledInTheSpoolerIsNotAnnounced) {
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "kept");
        const client::JobPtr held = pausedJob();
        ASSERT_NE(held, nullptr);
        const auto id = uint32_t(held->spoolerJobId);
        const auto spoolerJob = quorvel::testing::findJob(kLocal, id);
        ASSERT_TRUE(spoolerJob.has_value());
        // Only the message matters here, not the job the helper held.
        client::forgetJob(*service, held);
        if (cancel) {
            sp::ScopedPrinter admin;
            sp::PrinterDefaults all;
            all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
            ASSERT_EQ(sp::openPrinter(kLocal, admin.put(), &all), sp::ERROR_SUCCESS);
            ASSERT_EQ(sp::setJob(admin.get(), id, 0, nullptr, sp::JOB_CONTROL_CANCEL), sp::ERROR_SUCCESS);
            ASSERT_EQ(quorvel::testing::waitForJobEnd(id, 30s), sp::JOB_OUTCOME_DELETED);
        }
        const client::SpoolDoneMessage message =
            captureOf(kLocal, cancel ? "Quo0A.tmp" : "Quo0B.tmp", id, spoolerJob->Submitted);

        const size_t before = requestsOf(1);
        client::handleSpoolDone(*service, message);
        EXPECT_EQ(requestsOf(1), before + (cancel ? 0 : 1));
        EXPECT_EQ(jobCount(), cancel ? 0u : 1u);
        EXPECT_EQ(fs::exists(spoolDir() / "Quo0A.tmp"), false);
        if (cancel) {
            EXPECT_EQ(filesInSpool(), 0u);
        }
    }
}

// The spooler prints a held job again (after a crash) and its monitor hands
// that second capture over, then waits for the answer before it ends the
// spooler job: the answer comes while the job still prints, and a cancel the
// user makes as it comes still reaches the copy held.
TEST_F(SpoolerJobs, ASecondCaptureIsAnsweredWhileItsSpoolerJobPrints) {
    remakeServiceWithStore();
    ASSERT_NE(service->jobStore(), nullptr);
    // Its monitor never ends a write to this printer: the job prints on.
    const std::u16string printer = u"Hanging";
    ASSERT_EQ(quorvel::testing::addTestMonitor(u"Test Monitor"), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::addPrinter(printer, u"TEST1:"), sp::ERROR_SUCCESS);
    makeQueue(u"6f1c0e52-0000-4000-8000-0000000000q3", printer, false);
    sp::ScopedPrinter admin;
    sp::PrinterDefaults all;
    all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
    ASSERT_EQ(sp::openPrinter(printer, admin.put(), &all), sp::ERROR_SUCCESS);
    // Paused until its first capture is held.
    const uint32_t id = printData(printer, u"hang while handed over", true);
    const auto spoolerJob = quorvel::testing::findJob(printer, id);
    ASSERT_TRUE(spoolerJob.has_value());
    auto capture = [&](const std::string& file) { return captureOf(printer, file, id, spoolerJob->Submitted); };
    client::handleSpoolDone(*service, capture("Quo1A.tmp"));
    ASSERT_EQ(jobCount(), 1u);

    ASSERT_EQ(sp::setJob(admin.get(), id, 0, nullptr, sp::JOB_CONTROL_RESUME), sp::ERROR_SUCCESS);
    ASSERT_TRUE(quorvel::testing::waitForJob(printer, id, 30s, [](const sp::JobInfo& j) {
        return (j.Status & sp::JOB_STATUS_PRINTING) != 0;
    }));
    int answers = 0;
    bool printing = false;
    client::handleSpoolDone(*service, capture("Quo1B.tmp"), [&](uint8_t status, const std::string& text) {
        ++answers;
        EXPECT_EQ(status, client::kSpoolDoneTaken) << text;
        const auto now = quorvel::testing::findJob(printer, id);
        printing = now && (now->Status & sp::JOB_STATUS_PRINTING);
        EXPECT_EQ(sp::setJob(admin.get(), id, 0, nullptr, sp::JOB_CONTROL_CANCEL), sp::ERROR_SUCCESS);
    });
    EXPECT_EQ(answers, 1);
    EXPECT_TRUE(printing);
    EXPECT_EQ(jobCount(), 0u);  // the cancel reached the copy held
    EXPECT_FALSE(fs::exists(spoolDir() / "Quo1B.tmp"));
}

// The spooler restarts while the intake waits for the monitor's mark on a
// job it prints: the intake's printer handle is stale then, and the
// restarted spooler holds the job again (so it knows no end of it). The
// job is read again on a new handle, not taken for one the spooler forgot:
// the capture is announced. The first spooler is held (SIGSTOP) while the
// second one starts, so that the intake's next read on the old handle
// fails only once the second one answers.
TEST_F(SpoolerJobs, ACaptureWhoseSpoolerRestartedWhileItWasCheckedIsAnnounced) {
    const std::u16string printer = u"Hanging";
    ASSERT_EQ(quorvel::testing::addTestMonitor(u"Test Monitor"), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::addPrinter(printer, u"TEST1:"), sp::ERROR_SUCCESS);
    makeQueue(u"6f1c0e52-0000-4000-8000-0000000000q4", printer, false);
    const uint32_t id = printData(printer, u"hang while the spooler restarts", false);
    // Printing, never marked sent: the intake's check waits on it.
    ASSERT_TRUE(quorvel::testing::waitForJob(printer, id, 30s, [](const sp::JobInfo& j) {
        return (j.Status & sp::JOB_STATUS_PRINTING) != 0;
    }));
    const auto spoolerJob = quorvel::testing::findJob(printer, id);
    ASSERT_TRUE(spoolerJob.has_value());

    const size_t before = requestsOf(1);
    std::promise<void> answered;
    auto intake = std::async(std::launch::async, [&] {
        client::handleSpoolDone(*service, captureOf(printer, "Quo2A.tmp", id, spoolerJob->Submitted),
                                [&](uint8_t, const std::string&) { answered.set_value(); });
    });
    ASSERT_EQ(answered.get_future().wait_for(30s), std::future_status::ready);
    // The check has its handle and reads the job every 100 ms at most.
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::kill(spooler->pid(), SIGSTOP), 0);
    fs::remove(platform::paths::runDir() / "spooler.sock");
    quorvel::testing::SpoolerDaemon second;
    ASSERT_TRUE(second.running()) << second.log();
    ASSERT_TRUE(quorvel::testing::waitForJob(printer, id, 30s, [](const sp::JobInfo& j) {
        return (j.Status & sp::JOB_STATUS_PRINTING) != 0;
    }));
    spooler->kill();
    ASSERT_EQ(intake.wait_for(60s), std::future_status::ready);

    EXPECT_EQ(requestsOf(1), before + 1) << eventLog();
    EXPECT_EQ(jobCount(), 1u);
    EXPECT_EQ(eventLog().find("no longer holds job"), std::string::npos) << eventLog();
    second.stop();
}
