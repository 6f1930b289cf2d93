#pragma once
// A service whose product queue prints to a local printer of a spooler that
// the test runs: jobs the spooler holds paused for the queue, taken into the
// job list as a job monitor would.
#include <gtest/gtest.h>

#include <optional>

#include "platform/spooler/Spooler.h"
#include "service/core/jobs/tests/JobServiceFixture.h"
#include "testing/spooler/SpoolerFixture.h"

namespace jobtest {

namespace sp = platform::spooler;

// A printer the spooler makes (the fixture's own printer key is registry only).
inline const std::u16string kLocal = u"Local1";
inline const std::u16string kLocalQueue = u"6f1c0e52-0000-4000-8000-0000000000q2";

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


}  // namespace jobtest
