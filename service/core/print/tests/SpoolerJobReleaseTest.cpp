// The release of jobs that the spooler holds paused for a local-printer
// queue: resumed in the spooler and waited for until the spooler's end.
#include <gtest/gtest.h>

#include "service/core/jobs/Redundancy.h"
#include "service/core/jobs/tests/SpoolerJobFixture.h"
#include "service/core/print/SpoolerRelease.h"

using namespace jobtest;
using namespace std::chrono_literals;

namespace {

class SpoolerJobRelease : public SpoolerJobs {
protected:
    void SetUp() override {
        parts.upward.printSpoolerJobWithoutServer = client::printSpoolerJobWithoutServer;
        SpoolerJobs::SetUp();
    }
};

}  // namespace

TEST_F(SpoolerJobRelease, APausedSpoolerJobIsHeldAndReleasedInTheSpooler) {
    const client::JobPtr job = pausedJob();
    ASSERT_NE(job, nullptr);
    const auto id = uint32_t(job->spoolerJobId);
    EXPECT_EQ(job->queueUuid, kLocalQueue);
    EXPECT_EQ(job->getDocumentName(), u"held document");
    EXPECT_EQ(job->owner, service->getPrimaryDomain());
    EXPECT_TRUE(job->printerAddress.empty());  // prints through its own queue
    EXPECT_EQ(client::findSpoolerJob(*job), 1);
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
TEST_F(SpoolerJobRelease, AReleaseAStopCutOffStaysHeldAndTakenAcrossARestart) {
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
        const client::SpoolerReleaseEnd end = client::resumeSpoolerJob(*service, *job);
        EXPECT_EQ(end.release, client::SpoolerRelease::unsettled);
        client::closeSpoolerRelease(*service, *job, end);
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
