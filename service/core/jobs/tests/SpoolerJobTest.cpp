// Jobs that the spooler holds paused for a local-printer queue: taken into
// the job list, released or deleted in the spooler.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <optional>

#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "service/core/jobs/JobSupervision.h"
#include "service/core/jobs/Redundancy.h"
#include "service/core/jobs/tests/JobServiceFixture.h"
#include "testing/spooler/SpoolerFixture.h"

using namespace jobtest;
namespace sp = platform::spooler;
using namespace std::chrono_literals;

namespace {

// A printer the spooler makes (the fixture's own printer key is registry only).
const std::u16string kLocal = u"Local1";
const std::u16string kLocalQueue = u"6f1c0e52-0000-4000-8000-0000000000q2";

class SpoolerJobs : public JobService {
protected:
    void SetUp() override {
        // The root of JobService is made first (member order); the spooler runs on it.
        spooler.emplace();
        ASSERT_TRUE(spooler->running()) << spooler->log();
        JobService::SetUp();
        sp::PortInfo port;
        port.pName = u"C:\\out\\local.prn";
        ASSERT_EQ(sp::addPortEx(u"", 1, port, u"Local Port"), sp::ERROR_SUCCESS);
        ASSERT_EQ(quorvel::testing::addPrinter(kLocal, u"C:\\out\\local.prn"), sp::ERROR_SUCCESS);
        makeQueue(kLocalQueue, kLocal, false);
    }
    void TearDown() override {
        JobService::TearDown();
        spooler.reset();
    }

    // A job printed to the queue's printer and paused in the spooler, taken
    // into the job list as a job monitor would.
    // A job of a few bytes printed to `printer` (paused in the spooler
    // before its end when `paused`); its id.
    static uint32_t printData(const std::u16string& printer, const std::u16string& name, bool paused) {
        uint32_t id = 0;
        sp::ScopedPrinter h;
        EXPECT_EQ(sp::openPrinter(printer, h.put()), sp::ERROR_SUCCESS);
        sp::DocInfo doc;
        doc.pDocName = name;
        EXPECT_EQ(sp::startDocPrinter(h.get(), 1, doc, &id), sp::ERROR_SUCCESS);
        if (paused) {
            sp::ScopedPrinter admin;
            sp::PrinterDefaults all;
            all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
            EXPECT_EQ(sp::openPrinter(printer, admin.put(), &all), sp::ERROR_SUCCESS);
            EXPECT_EQ(sp::setJob(admin.get(), id, 0, nullptr, sp::JOB_CONTROL_PAUSE), sp::ERROR_SUCCESS);
        }
        uint32_t written = 0;
        EXPECT_EQ(sp::writePrinter(h.get(), "held data", 9, &written), sp::ERROR_SUCCESS);
        EXPECT_EQ(sp::endDocPrinter(h.get()), sp::ERROR_SUCCESS);
        return id;
    }

    client::JobPtr pausedJob() {
        const uint32_t id = printData(kLocal, u"held document", true);
        const auto spoolerJob = quorvel::testing::findJob(kLocal, id);
        EXPECT_TRUE(spoolerJob.has_value());
        sp::PrinterInfo printer;
        {
            sp::ScopedPrinter h;
            EXPECT_EQ(sp::openPrinter(kLocal, h.put()), sp::ERROR_SUCCESS);
            uint32_t needed = 0;
            (void)sp::getPrinter(h.get(), 2, &printer, 0, &needed);
            EXPECT_EQ(sp::getPrinter(h.get(), 2, &printer, needed, &needed), sp::ERROR_SUCCESS);
        }
        if (id < client::CQVLService::kSpoolerJobMarks) service->setSpoolerJobMark(id, true);
        return client::createSpoolerJob(*service, printer, spoolerJob.value_or(sp::JobInfo{}), id);
    }

    // The spool-done message of a capture of spooler job `id` on `printer`.
    client::SpoolDoneMessage captureOf(const std::u16string& printer, const std::string& file, uint32_t id,
                                       const sp::SystemTime& submitted) {
        client::SpoolDoneMessage message = spoolDone(printer, file);
        client::PrintJobInfo info;
        client::unpackPrintJobInfo(info, message.printJobInfo.data(), message.printJobInfo.size());
        info.job.JobId = id;
        info.job.Submitted = submitted;
        uint32_t needed = 0;
        client::packPrintJobInfo(&info.printer, &info.job, nullptr, 0, &needed);
        message.printJobInfo.assign(needed, 0);
        client::packPrintJobInfo(&info.printer, &info.job, message.printJobInfo.data(), needed, &needed);
        return message;
    }

    std::optional<quorvel::testing::SpoolerDaemon> spooler;
};

}  // namespace

TEST_F(SpoolerJobs, APausedSpoolerJobIsHeldAndReleasedInTheSpooler) {
    const client::JobPtr job = pausedJob();
    ASSERT_NE(job, nullptr);
    const auto id = uint32_t(job->spoolerJobId);
    EXPECT_EQ(job->queueUuid, kLocalQueue);
    EXPECT_EQ(job->getDocumentName(), u"held document");
    EXPECT_EQ(job->owner, service->getPrimaryDomain());
    EXPECT_TRUE(job->printerAddress.empty());  // prints through its own queue
    EXPECT_EQ(job->findSpoolerJob(), 1);
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        EXPECT_TRUE(client::hasSpoolerJob(*service, int32_t(id)));
    }

    // No server: RedundancyMode 1 still releases a spooler-held job.
    client::redundancyPrint(*service, job);
    EXPECT_EQ(job->redundancyStatus, 0);
    EXPECT_NE(job->redundancyEndTime, 0u);
    EXPECT_EQ(job->spoolerJobId, -1);
    EXPECT_FALSE(service->isSpoolerJobMarked(id));
    EXPECT_EQ(quorvel::testing::waitForJobEnd(id, 30s), sp::JOB_OUTCOME_PRINTED);
    EXPECT_EQ(jobCount(), 1u);  // kept for redundancy synchronisation
}

// A release whose end the service's stop cut off leaves the job held with
// its spooler job; the next start holds it as taken, so the job monitor
// neither deletes nor announces the resumed job again.
TEST_F(SpoolerJobs, AReleaseAStopCutOffStaysHeldAndTakenAcrossARestart) {
    const client::JobPtr job = pausedJob();
    ASSERT_NE(job, nullptr);
    const auto id = uint32_t(job->spoolerJobId);
    sp::ScopedPrinter admin;
    sp::PrinterDefaults all;
    all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
    ASSERT_EQ(sp::openPrinter(kLocal, admin.put(), &all), sp::ERROR_SUCCESS);
    // A paused printer keeps the resumed job in the spooler.
    ASSERT_EQ(sp::setPrinter(admin.get(), 0, nullptr, sp::PRINTER_CONTROL_PAUSE), sp::ERROR_SUCCESS);
    {
        struct Resume {
            ~Resume() { client::CQVLService::setStopping(false); }
        } resume;
        client::CQVLService::setStopping(true);
        EXPECT_EQ(client::setSpoolerJobCommand(*service, *job), client::SpoolerRelease::unsettled);
    }
    EXPECT_EQ(job->spoolerJobId, int32_t(id));
    EXPECT_EQ(job->printedWhole, 0);

    remakeServiceWithStore();
    ASSERT_EQ(jobCount(), 1u);
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        EXPECT_TRUE(client::hasSpoolerJob(*service, int32_t(id)));
    }
    if (id < client::CQVLService::kSpoolerJobMarks) {
        EXPECT_TRUE(service->isSpoolerJobMarked(id));
    }
    const auto resumed = quorvel::testing::findJob(kLocal, id);
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(resumed->Status & sp::JOB_STATUS_PAUSED, 0u);
}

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
