// Jobs through the spooler: spooling, status bits, control, persistence,
// notifications, and port monitors loaded from shared libraries (calls,
// the owner's identity, crashes and hangs).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/registry/Registry.h"
#include "platform/spooler/PrintDocument.h"
#include "platform/system/System.h"
#include "platform/text/Text.h"
#include "platform/spooler/tests/SpoolerTestSupport.h"
#include "platform/sync/Event.h"
#include "platform/sync/KeptThreads.h"
#include "testing/Eventually.h"

namespace spoolertest {
namespace {

using quorvel::testing::printBytes;
using quorvel::testing::waitForJobEnd;
namespace fs = std::filesystem;
namespace reg = platform::registry;

std::string monitorLog() {
    std::ifstream in(platform::paths::root() / "testmon.log");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitForLog(const std::string& needle, std::chrono::milliseconds timeout) {
    return quorvel::testing::eventually([&] { return monitorLog().find(needle) != std::string::npos; }, timeout);
}

sp::PrinterHandle openAll(const std::u16string& name) {
    sp::PrinterDefaults all;
    all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
    sp::PrinterHandle h = nullptr;
    EXPECT_EQ(sp::openPrinter(name, &h, &all), sp::ERROR_SUCCESS);
    return h;
}

void pausePrinter(const std::u16string& name, bool pause) {
    sp::ScopedPrinter h(openAll(name));
    ASSERT_EQ(sp::setPrinter(h.get(), 0, nullptr, pause ? sp::PRINTER_CONTROL_PAUSE : sp::PRINTER_CONTROL_RESUME),
              sp::ERROR_SUCCESS);
}

class JobsTest : public SpoolerTest {
protected:
    // Loads the test monitor (MONITOR2) and adds a printer on its port.
    void addTestMonitorPrinter(const std::u16string& printer, const std::u16string& port = u"TEST1:",
                               uint32_t attributes = 0) {
        if (!testMonitorLoaded_) {
            ASSERT_EQ(quorvel::testing::addTestMonitor(u"Test Monitor"), sp::ERROR_SUCCESS);
            testMonitorLoaded_ = true;
        }
        ASSERT_EQ(quorvel::testing::addPrinter(printer, port, u"Generic / Text Only", attributes), sp::ERROR_SUCCESS);
    }
    // After a kill and a start, the jobs stay deleted and printer P's port
    // (file `port`) prints the next job.
    void expectDeletedAfterAKill(std::initializer_list<uint32_t> ids, const char* port) {
        spooler_->kill();
        startSpooler();
        for (const uint32_t id : ids) {
            EXPECT_FALSE(quorvel::testing::findJob(u"P", id).has_value()) << "job " << id;
            EXPECT_EQ(waitForJobEnd(id, 120s), sp::JOB_OUTCOME_DELETED) << "job " << id;
        }
        uint32_t last = 0;
        ASSERT_EQ(printBytes(u"P", "last", u"last", &last), sp::ERROR_SUCCESS);
        EXPECT_EQ(waitForJobEnd(last, 120s), sp::JOB_OUTCOME_PRINTED);
        EXPECT_EQ(readFile(fileOfPort(port)), "last");
    }
    // The host process spoolerd runs for the test monitor, or -1.
    pid_t testMonitorHost() const { return quorvel::testing::monitorHostOf(spooler_->pid(), "Test Monitor"); }
    bool testMonitorLoaded_ = false;
};

TEST_F(JobsTest, PrintedJobReachesThePortByteForByteAndLeaves) {
    const auto port = addFilePort("out.prn");
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", port), sp::ERROR_SUCCESS);
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 7919) & 0xFF);
    uint32_t id = 0;
    ASSERT_EQ(printBytes(u"P", data, u"report.txt", &id, 3), sp::ERROR_SUCCESS);
    EXPECT_GT(id, 0u);
    EXPECT_EQ(waitForJobEnd(id, 120s), sp::JOB_OUTCOME_PRINTED);
    EXPECT_EQ(readFile(fileOfPort("out.prn")), data);
    EXPECT_FALSE(quorvel::testing::findJob(u"P", id).has_value());
    // Nothing is left in the spool folder: a printed job's data and record
    // go with the record writer's next batch, after its outcome is on disk.
    auto jobFiles = [](const char* extension) {
        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(platform::paths::spoolDir()))
            if (e.path().extension() == extension) left.push_back(e.path());
        return left;
    };
    EXPECT_TRUE(quorvel::testing::eventually([&] { return jobFiles(".SPL").empty(); }))
        << (jobFiles(".SPL").empty() ? "" : jobFiles(".SPL").front().string());
    EXPECT_TRUE(quorvel::testing::eventually([&] { return jobFiles(".SHD").empty(); }))
        << (jobFiles(".SHD").empty() ? "" : jobFiles(".SHD").front().string());
}

TEST_F(JobsTest, QueuedJobShowsItsFieldsAndStatusBits) {
    const auto port = addFilePort("q.prn");
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", port), sp::ERROR_SUCCESS);
    pausePrinter(u"P", true);
    sp::DevMode dm;
    dm.dmFields = sp::DM_COPIES;
    dm.dmCopies = 4;
    sp::PrinterDefaults def;
    def.pDevMode = dm;
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(u"P", h.put(), &def), sp::ERROR_SUCCESS);
    sp::DocInfo doc;
    doc.pDocName = u"Letter";
    uint32_t id = 0;
    ASSERT_EQ(sp::startDocPrinter(h.get(), 1, doc, &id), sp::ERROR_SUCCESS);
    auto spooling = quorvel::testing::findJob(u"P", id);
    ASSERT_TRUE(spooling.has_value());
    EXPECT_EQ(spooling->Status, sp::JOB_STATUS_SPOOLING);
    EXPECT_EQ(sp::startDocPrinter(h.get(), 1, doc, &id), win::ERROR_INVALID_PRINTER_STATE);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(sp::startPagePrinter(h.get()), sp::ERROR_SUCCESS);
        ASSERT_EQ(sp::endPagePrinter(h.get()), sp::ERROR_SUCCESS);
    }
    uint32_t written = 0;
    ASSERT_EQ(sp::writePrinter(h.get(), "abcdef", 6, &written), sp::ERROR_SUCCESS);
    ASSERT_EQ(sp::endDocPrinter(h.get()), sp::ERROR_SUCCESS);

    sp::JobInfo j;
    uint32_t needed = 0;
    ASSERT_EQ(sp::getJob(h.get(), id, 2, nullptr, 0, &needed), sp::ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(sp::getJob(h.get(), id, 2, &j, needed, &needed), sp::ERROR_SUCCESS);
    EXPECT_EQ(j.JobId, id);
    EXPECT_EQ(j.pPrinterName, u"P");
    EXPECT_EQ(j.pDocument, u"Letter");
    EXPECT_EQ(j.pDatatype, u"RAW");
    EXPECT_EQ(j.pDriverName, u"Generic / Text Only");
    EXPECT_EQ(j.Status, 0u);
    EXPECT_EQ(j.Size, 6u);
    EXPECT_EQ(j.TotalPages, 2u);
    EXPECT_EQ(j.Position, 1u);
    EXPECT_EQ(j.Priority, sp::DEF_PRIORITY);
    EXPECT_EQ(j.ownerUid, ::geteuid());
    EXPECT_EQ(j.pMachineName.view().substr(0, 2), u"\\\\");
    ASSERT_TRUE(j.pDevMode.has_value());
    EXPECT_EQ(j.pDevMode->dmCopies, 4);
    EXPECT_GE(j.Submitted.wYear, 2024);
    EXPECT_EQ(sp::getJob(h.get(), id + 1000, 2, &j, needed, &needed), sp::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sp::getJob(h.get(), id, 4, &j, needed, &needed), sp::ERROR_INVALID_LEVEL);

    // Job control: pause, then printing resumes only with the job.
    ASSERT_EQ(sp::setJob(h.get(), id, 0, nullptr, sp::JOB_CONTROL_PAUSE), sp::ERROR_SUCCESS);
    EXPECT_EQ(quorvel::testing::findJob(u"P", id)->Status, sp::JOB_STATUS_PAUSED);
    pausePrinter(u"P", false);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(quorvel::testing::findJob(u"P", id).has_value());
    ASSERT_EQ(sp::setJob(h.get(), id, 0, nullptr, sp::JOB_CONTROL_RESUME), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(id, 120s), sp::JOB_OUTCOME_PRINTED);
    EXPECT_EQ(readFile(fileOfPort("q.prn")), "abcdef");
}

TEST_F(JobsTest, JobsKeepTheirOrderAndCanBeMovedDeletedAndKept) {
    const auto port = addFilePort("o.prn");
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", port, u"Generic / Text Only", sp::PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS),
              sp::ERROR_SUCCESS);
    pausePrinter(u"P", true);
    uint32_t a = 0, b = 0, c = 0;
    ASSERT_EQ(printBytes(u"P", "A", u"a", &a), sp::ERROR_SUCCESS);
    ASSERT_EQ(printBytes(u"P", "B", u"b", &b), sp::ERROR_SUCCESS);
    ASSERT_EQ(printBytes(u"P", "C", u"c", &c), sp::ERROR_SUCCESS);
    sp::ScopedPrinter h(openAll(u"P"));
    std::vector<sp::JobInfo> jobs;
    uint32_t needed = 0, count = 0;
    ASSERT_EQ(sp::enumJobs(h.get(), 1, 5, 1, &jobs, 100000, &needed, &count), sp::ERROR_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(jobs[0].JobId, b);
    EXPECT_EQ(jobs[1].JobId, c);
    sp::JobInfo move;
    move.Position = 1;
    ASSERT_EQ(sp::setJob(h.get(), c, 1, &move, 0), sp::ERROR_SUCCESS);
    ASSERT_EQ(sp::enumJobs(h.get(), 0, 5, 1, &jobs, 100000, &needed, &count), sp::ERROR_SUCCESS);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(jobs[0].JobId, c);
    EXPECT_EQ(jobs[0].Position, 1u);
    EXPECT_EQ(jobs[2].JobId, b);
    ASSERT_EQ(sp::setJob(h.get(), a, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(a, 120s), sp::JOB_OUTCOME_DELETED);
    EXPECT_EQ(sp::setJob(h.get(), b, 0, nullptr, 77), win::ERROR_INVALID_PRINTER_COMMAND);
    pausePrinter(u"P", false);
    // Kept printed jobs stay with PRINTED.
    ASSERT_TRUE(quorvel::testing::waitForJob(u"P", b, 30s, [](const sp::JobInfo& j) {
        return (j.Status & sp::JOB_STATUS_PRINTED) != 0;
    }));
    EXPECT_EQ(readFile(fileOfPort("o.prn")), "B");  // c printed first, then b replaced the file
}

TEST_F(JobsTest, APrinterCountsItsOwnJobsThroughRenamesAndRestartsAndGoesWithItsLast) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("n.prn")), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::addPrinter(u"Other", addFilePort("m.prn")), sp::ERROR_SUCCESS);
    pausePrinter(u"P", true);
    pausePrinter(u"Other", true);
    auto info = [](const std::u16string& name) -> std::optional<sp::PrinterInfo> {
        sp::ScopedPrinter h;
        if (sp::openPrinter(name, h.put()) != sp::ERROR_SUCCESS) return std::nullopt;
        sp::PrinterInfo i;
        uint32_t needed = 0;
        (void)sp::getPrinter(h.get(), 2, nullptr, 0, &needed);
        if (sp::getPrinter(h.get(), 2, &i, needed, &needed) != sp::ERROR_SUCCESS) return std::nullopt;
        return i;
    };
    auto jobsOf = [&](const std::u16string& name) {
        const auto i = info(name);
        return i ? i->cJobs : 9999u;
    };
    auto rename = [&](const std::u16string& from, const std::u16string& to) {
        sp::ScopedPrinter h(openAll(from));
        auto i = *info(from);
        i.pSecurityDescriptor = nullptr;
        i.pPrinterName = to;
        ASSERT_EQ(sp::setPrinter(h.get(), 2, &i, 0), sp::ERROR_SUCCESS);
    };
    uint32_t a = 0, b = 0, c = 0, o = 0;
    ASSERT_EQ(printBytes(u"P", "A", u"a", &a), sp::ERROR_SUCCESS);
    ASSERT_EQ(printBytes(u"P", "B", u"b", &b), sp::ERROR_SUCCESS);
    ASSERT_EQ(printBytes(u"p", "C", u"c", &c), sp::ERROR_SUCCESS);
    ASSERT_EQ(printBytes(u"Other", "O", u"o", &o), sp::ERROR_SUCCESS);
    EXPECT_EQ(jobsOf(u"P"), 3u);
    EXPECT_EQ(jobsOf(u"Other"), 1u);
    rename(u"P", u"Q");
    EXPECT_EQ(jobsOf(u"Q"), 3u);
    rename(u"Q", u"q");  // the case only
    EXPECT_EQ(jobsOf(u"q"), 3u);
    spooler_->stop();
    startSpooler();
    EXPECT_EQ(jobsOf(u"q"), 3u);
    EXPECT_EQ(jobsOf(u"Other"), 1u);

    sp::ScopedPrinter h(openAll(u"q"));
    ASSERT_EQ(sp::setJob(h.get(), a, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(a, 120s), sp::JOB_OUTCOME_DELETED);
    EXPECT_EQ(jobsOf(u"q"), 2u);
    // Deleted with jobs, it waits for the last of them.
    ASSERT_EQ(sp::deletePrinter(h.get()), sp::ERROR_SUCCESS);
    ASSERT_TRUE(info(u"q").has_value());
    EXPECT_EQ(info(u"q")->Status & sp::PRINTER_STATUS_PENDING_DELETION, sp::PRINTER_STATUS_PENDING_DELETION);
    ASSERT_EQ(sp::setJob(h.get(), b, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(b, 120s), sp::JOB_OUTCOME_DELETED);
    EXPECT_EQ(jobsOf(u"q"), 1u);
    ASSERT_EQ(sp::setJob(h.get(), c, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(c, 120s), sp::JOB_OUTCOME_DELETED);
    EXPECT_TRUE(quorvel::testing::eventually([&] { return !info(u"q").has_value(); }));
    EXPECT_EQ(jobsOf(u"Other"), 1u);
}

TEST_F(JobsTest, KeptJobIsPrintedAgainOnRestartAndShowsSentToPrinter) {
    addTestMonitorPrinter(u"T", u"TEST1:", sp::PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS);
    uint32_t id = 0;
    ASSERT_EQ(printBytes(u"T", "twice", u"sent twice", &id), sp::ERROR_SUCCESS);
    auto printed = [](const sp::JobInfo& j) {
        return j.Status == (sp::JOB_STATUS_PRINTED | sp::JOB_STATUS_COMPLETE);
    };
    ASSERT_TRUE(quorvel::testing::waitForJob(u"T", id, 30s, printed));
    const std::string end = "EndDocPort " + std::to_string(id) + "\n";
    auto runs = [&] {
        const std::string log = monitorLog();
        size_t n = 0;
        for (size_t at = log.find(end); at != std::string::npos; at = log.find(end, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(runs(), 1u);
    sp::ScopedPrinter h(openAll(u"T"));
    ASSERT_EQ(sp::setJob(h.get(), id, 0, nullptr, sp::JOB_CONTROL_RESTART), sp::ERROR_SUCCESS);
    quorvel::testing::eventually([&] { return runs() >= 2; }, 30s);
    EXPECT_EQ(runs(), 2u);
    EXPECT_TRUE(quorvel::testing::waitForJob(u"T", id, 30s, printed));
}

TEST_F(JobsTest, UsersControlTheirOwnJobsOnly) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("u.prn")), sp::ERROR_SUCCESS);
    pausePrinter(u"P", true);
    uint32_t mine = 0, theirs = 0;
    {
        sp::CallerScope user({4242, 5, 77, 0});
        ASSERT_EQ(printBytes(u"P", "x", u"mine", &mine), sp::ERROR_SUCCESS);
    }
    ASSERT_EQ(printBytes(u"P", "y", u"root's", &theirs), sp::ERROR_SUCCESS);
    const auto job = quorvel::testing::findJob(u"P", mine);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->ownerUid, 4242u);
    EXPECT_EQ(job->sessionId, 5u);
    EXPECT_EQ(job->logonIdLow, 77u);
    sp::CallerScope user({4242, 5, 77, 0});
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(u"P", h.put()), sp::ERROR_SUCCESS);
    EXPECT_EQ(sp::setJob(h.get(), theirs, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_ACCESS_DENIED);
    EXPECT_EQ(sp::setJob(h.get(), mine, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(mine, 120s), sp::JOB_OUTCOME_DELETED);
    EXPECT_TRUE(quorvel::testing::findJob(u"P", theirs).has_value());
}

// A printer that holds its jobs for release: each is paused from its
// submission with the reason shown, through a restart of the spooler; its
// owner cannot let it go, the printer's administrator can. Without the
// attribute the printer prints at once again.
TEST_F(JobsTest, AHeldPrintersJobsWaitFromTheirSubmissionUntilItsAdministratorReleasesThem) {
    const auto port = addFilePort("held.prn");
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", port, u"Generic / Text Only", sp::PRINTER_ATTRIBUTE_HOLD_FOR_RELEASE),
              sp::ERROR_SUCCESS);
    uint32_t held = 0;
    {
        sp::CallerScope user({4242, 5, 77, 0});
        ASSERT_EQ(printBytes(u"P", "held data", u"held", &held), sp::ERROR_SUCCESS);
    }
    const auto isHeld = [](const sp::JobInfo& j) {
        return (j.Status & sp::JOB_STATUS_PAUSED) && j.pStatus.str() == sp::kHeldForReleaseText;
    };
    auto job = quorvel::testing::findJob(u"P", held);
    ASSERT_TRUE(job.has_value());
    EXPECT_TRUE(isHeld(*job)) << job->Status;
    EXPECT_FALSE(job->Status & sp::JOB_STATUS_PRINTING);

    spooler_->stop();
    startSpooler();
    job = quorvel::testing::findJob(u"P", held);
    ASSERT_TRUE(job.has_value());
    EXPECT_TRUE(isHeld(*job)) << job->Status;
    {
        sp::CallerScope user({4242, 5, 77, 0});
        sp::ScopedPrinter h;
        ASSERT_EQ(sp::openPrinter(u"P", h.put()), sp::ERROR_SUCCESS);
        EXPECT_EQ(sp::setJob(h.get(), held, 0, nullptr, sp::JOB_CONTROL_RESUME), sp::ERROR_ACCESS_DENIED);
        // Paused again by its owner, it stays held.
        EXPECT_EQ(sp::setJob(h.get(), held, 0, nullptr, sp::JOB_CONTROL_PAUSE), sp::ERROR_SUCCESS);
        EXPECT_EQ(sp::setJob(h.get(), held, 0, nullptr, sp::JOB_CONTROL_RESUME), sp::ERROR_ACCESS_DENIED);
    }
    EXPECT_FALSE(fs::exists(fileOfPort("held.prn")) && !readFile(fileOfPort("held.prn")).empty());

    {
        sp::ScopedPrinter h(openAll(u"P"));
        ASSERT_EQ(sp::setJob(h.get(), held, 0, nullptr, sp::JOB_CONTROL_RESUME), sp::ERROR_SUCCESS);
    }
    EXPECT_EQ(waitForJobEnd(held, 30s), sp::JOB_OUTCOME_PRINTED);
    EXPECT_EQ(readFile(fileOfPort("held.prn")), "held data");

    {
        sp::ScopedPrinter h(openAll(u"P"));
        uint32_t needed = 0;
        (void)sp::getPrinter(h.get(), 2, nullptr, 0, &needed);
        sp::PrinterInfo info;
        ASSERT_EQ(sp::getPrinter(h.get(), 2, &info, needed, &needed), sp::ERROR_SUCCESS);
        info.Attributes &= ~sp::PRINTER_ATTRIBUTE_HOLD_FOR_RELEASE;
        ASSERT_EQ(sp::setPrinter(h.get(), 2, &info, 0), sp::ERROR_SUCCESS);
    }
    uint32_t next = 0;
    ASSERT_EQ(printBytes(u"P", "next", u"next", &next), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(next, 30s), sp::JOB_OUTCOME_PRINTED);
}

TEST_F(JobsTest, StoppingTheSpoolerKeepsSpooledJobsAndDropsUnfinishedOnes) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("keep.prn")), sp::ERROR_SUCCESS);
    pausePrinter(u"P", true);
    uint32_t kept = 0;
    ASSERT_EQ(printBytes(u"P", "kept data", u"kept", &kept, 1), sp::ERROR_SUCCESS);
    // A second job is still being written when the spooler stops.
    sp::ScopedPrinter writer;
    ASSERT_EQ(sp::openPrinter(u"P", writer.put()), sp::ERROR_SUCCESS);
    sp::DocInfo doc;
    doc.pDocName = u"unfinished";
    uint32_t unfinished = 0, written = 0;
    ASSERT_EQ(sp::startDocPrinter(writer.get(), 1, doc, &unfinished), sp::ERROR_SUCCESS);
    ASSERT_EQ(sp::writePrinter(writer.get(), "part", 4, &written), sp::ERROR_SUCCESS);
    spooler_->stop();
    writer.reset();
    startSpooler();
    const auto job = quorvel::testing::findJob(u"P", kept);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->pDocument, u"kept");
    EXPECT_EQ(job->Size, 9u);
    EXPECT_EQ(job->TotalPages, 1u);
    EXPECT_FALSE(quorvel::testing::findJob(u"P", unfinished).has_value());
    // Ids go on after the old ones.
    uint32_t next = 0;
    ASSERT_EQ(printBytes(u"P", "n", u"next", &next), sp::ERROR_SUCCESS);
    EXPECT_GT(next, unfinished);
    pausePrinter(u"P", false);
    EXPECT_EQ(waitForJobEnd(kept, 120s), sp::JOB_OUTCOME_PRINTED);
}

// A spooled job that a start cannot keep is dropped with its end on record:
// asked after it, the spooler says "dropped", not "unknown" (which reads as
// a job that may have been cancelled).
TEST_F(JobsTest, ASpooledJobAStartCannotKeepIsKnownAsDropped) {
    const auto spoolFile = [](uint32_t id, const char* ending) {
        char name[32];
        std::snprintf(name, sizeof name, "%05u.%s", id, ending);
        return platform::paths::spoolDir() / name;
    };
    struct Case {
        const char* what;
        std::function<void(uint32_t id, const std::u16string& printer)> harm;
    } cases[] = {
        {"data missing", [&](uint32_t id, const std::u16string&) { fs::remove(spoolFile(id, "SPL")); }},
        {"data short", [&](uint32_t id, const std::u16string&) { fs::resize_file(spoolFile(id, "SPL"), 3); }},
        {"printer gone",
         [](uint32_t, const std::u16string& printer) {
             ASSERT_EQ(reg::deleteTree(reg::Root::localMachine(),
                                       u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\" + printer),
                       0u);
         }},
    };
    std::vector<uint32_t> ids;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string printer = u"P" + platform::text::toUtf16(std::to_string(++n), platform::text::substitute);
        ASSERT_EQ(quorvel::testing::addPrinter(printer, addFilePort("dropped" + std::to_string(n) + ".prn")),
                  sp::ERROR_SUCCESS);
        pausePrinter(printer, true);
        uint32_t id = 0;
        ASSERT_EQ(printBytes(printer, "spooled data", u"spooled", &id, 1), sp::ERROR_SUCCESS);
        spooler_->stop();
        c.harm(id, printer);
        startSpooler();
        EXPECT_FALSE(quorvel::testing::findJob(printer, id).has_value());
        uint32_t outcome = 0;
        EXPECT_EQ(sp::jobOutcome(id, &outcome), sp::ERROR_SUCCESS) << spooler_->log();
        EXPECT_EQ(outcome, sp::JOB_OUTCOME_DROPPED);
        // The record writer removes the files after the outcome is on disk.
        EXPECT_TRUE(quorvel::testing::eventually([&] { return !fs::exists(spoolFile(id, "SHD")); }, 60s));
        ids.push_back(id);
    }
    // On disk: the next start still knows.
    spooler_->stop();
    startSpooler();
    for (const uint32_t id : ids) {
        uint32_t outcome = 0;
        EXPECT_EQ(sp::jobOutcome(id, &outcome), sp::ERROR_SUCCESS) << "job " << id;
        EXPECT_EQ(outcome, sp::JOB_OUTCOME_DROPPED) << "job " << id;
    }
}

// A change answered "done" outlives a crash, also when the same change was
// asked for twice: the record writer stops right before it puts the record
// of the first pause into place, the same pause is asked for again, and the
// spooler is killed. Neither answer may say "done" before that record is on
// disk.
TEST_F(JobsTest, ASecondRequestForAChangeIsAnsweredOnlyOnceTheChangeIsOnDisk) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("held.prn")), sp::ERROR_SUCCESS);
    pausePrinter(u"P", true);
    uint32_t id = 0;
    ASSERT_EQ(printBytes(u"P", "held data", u"held", &id, 1), sp::ERROR_SUCCESS);
    // Started again, the spooler writes no record before the pause's.
    const fs::path steps = root_.path() / "steps";
    quorvel::testing::SpoolerDaemon::Options held;
    held.environment = {"QUORVEL_CRASH_MODE=hold", "QUORVEL_CRASH_POINT=spoolerd:@rename:.SHD#1",
                        "QUORVEL_CRASH_STEPS=" + steps.string()};
    spooler_->stop();
    startSpooler(held);
    const auto pauseJob = [id] {
        sp::ScopedPrinter h(openAll(u"P"));
        return sp::setJob(h.get(), id, 0, nullptr, sp::JOB_CONTROL_PAUSE);
    };
    auto first = std::async(std::launch::async, pauseJob);
    ASSERT_TRUE(
        quorvel::testing::eventually([&] { return readFile(steps).find("\tkilled\n") != std::string::npos; }, 10s))
        << readFile(steps);
    auto second = std::async(std::launch::async, pauseJob);
    // Room for an answer that does not wait for the record.
    EXPECT_EQ(second.wait_for(2s), std::future_status::timeout) << "answered before the record is on disk";
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(spooler_->running()) << spooler_->log();
    spooler_->kill();
    const uint32_t answers[] = {first.get(), second.get()};
    startSpooler();
    const auto job = quorvel::testing::findJob(u"P", id);
    ASSERT_TRUE(job.has_value());
    // Whatever was answered "done" is on record.
    for (const uint32_t answer : answers) {
        if (answer != sp::ERROR_SUCCESS) continue;
        EXPECT_TRUE(job->Status & sp::JOB_STATUS_PAUSED) << "a pause answered is lost";
    }
}

TEST_F(JobsTest, JobsOfClientsPrintingAtOnceAreOnDiskWhenTheirPrintReturns) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("many.prn")), sp::ERROR_SUCCESS);
    pausePrinter(u"P", true);
    constexpr int kClients = 8, kEach = 5;
    std::vector<uint32_t> ids(kClients * kEach);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kEach; ++i) {
                const std::string data(100 + c * kEach + i, char('a' + c));
                EXPECT_EQ(printBytes(u"P", data, u"doc", &ids[size_t(c * kEach + i)], 1), sp::ERROR_SUCCESS);
            }
        });
    }
    for (auto& t : clients) t.join();
    // Every print has returned: a crash now loses none of them.
    spooler_->kill();
    startSpooler();
    for (int c = 0; c < kClients; ++c) {
        for (int i = 0; i < kEach; ++i) {
            const auto job = quorvel::testing::findJob(u"P", ids[size_t(c * kEach + i)]);
            ASSERT_TRUE(job.has_value()) << "job " << ids[size_t(c * kEach + i)];
            EXPECT_EQ(job->Size, uint32_t(100 + c * kEach + i));
        }
    }
    // Deleted jobs stay deleted across a restart.
    for (size_t i = 0; i < ids.size(); i += 2) {
        sp::ScopedPrinter h(openAll(u"P"));
        ASSERT_EQ(sp::setJob(h.get(), ids[i], 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
    }
    spooler_->stop();
    startSpooler();
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(quorvel::testing::findJob(u"P", ids[i]).has_value(), i % 2 == 1) << "job " << ids[i];
}

// A printed job's files go from the disk only with its outcome: after a
// power cut the spooler that no longer holds the job still says it printed
// (a "don't know" reads as a job that may have been cancelled).
TEST_F(JobsTest, APrintedJobsOutcomeOutlivesAPowerCutThatKeepsItsFilesGone) {
    quorvel::testing::SpoolerDaemon::Options cut;
    // The power cut right before the second job's EndDoc is answered: the
    // first job's removal is on disk by then (its record batch came first).
    cut.environment = {"QUORVEL_CRASH_MODE=power", "QUORVEL_CRASH_POINT=spoolerd:@answer:EndDoc#2"};
    spooler_->stop();
    startSpooler(cut);
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("cut.prn")), sp::ERROR_SUCCESS);
    uint32_t printed = 0;
    ASSERT_EQ(printBytes(u"P", "printed data", u"printed", &printed, 1), sp::ERROR_SUCCESS);
    ASSERT_EQ(waitForJobEnd(printed, 120s), sp::JOB_OUTCOME_PRINTED);
    ASSERT_TRUE(quorvel::testing::eventually(
        [&] {
            char name[32];
            std::snprintf(name, sizeof name, "%05u.SHD", printed);
            return !fs::exists(platform::paths::spoolDir() / name);
        },
        10s));
    pausePrinter(u"P", true);
    uint32_t second = 0;
    EXPECT_NE(printBytes(u"P", "second", u"second", &second, 1), sp::ERROR_SUCCESS);
    ASSERT_TRUE(quorvel::testing::eventually([&] { return !spooler_->running(); }, 10s)) << spooler_->log();
    startSpooler();
    EXPECT_FALSE(quorvel::testing::findJob(u"P", printed).has_value());
    uint32_t outcome = 0;
    EXPECT_EQ(sp::jobOutcome(printed, &outcome), sp::ERROR_SUCCESS) << spooler_->log();
    EXPECT_EQ(outcome, sp::JOB_OUTCOME_PRINTED);
}

// A spooler killed once a printed job left its queue, before the record
// writer took its files away: the next start does not print it again.
TEST_F(JobsTest, AJobThatPrintedIsNotPrintedAgainWhenItsFilesOutliveAKill) {
    quorvel::testing::SpoolerDaemon::Options cut;
    // The writer flushes OUTCOMES right before it removes an ended job's files.
    cut.environment = {"QUORVEL_CRASH_POINT=spoolerd:@sync:OUTCOMES#1"};
    spooler_->stop();
    startSpooler(cut);
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("once.prn")), sp::ERROR_SUCCESS);
    // Printed only once the print is answered: the cut must not take the answer.
    pausePrinter(u"P", true);
    uint32_t id = 0;
    ASSERT_EQ(printBytes(u"P", "printed once", u"once", &id, 1), sp::ERROR_SUCCESS);
    pausePrinter(u"P", false);
    ASSERT_TRUE(quorvel::testing::eventually([&] { return !spooler_->running(); }, 10s)) << spooler_->log();
    ASSERT_EQ(readFile(fileOfPort("once.prn")), "printed once");
    fs::remove(fileOfPort("once.prn"));
    startSpooler();
    EXPECT_TRUE(quorvel::testing::eventually([&] { return !quorvel::testing::findJob(u"P", id).has_value(); }, 10s));
    EXPECT_FALSE(fs::exists(fileOfPort("once.prn"))) << "printed again\n" << spooler_->log();
    uint32_t outcome = 0;
    EXPECT_EQ(sp::jobOutcome(id, &outcome), sp::ERROR_SUCCESS);
    EXPECT_EQ(outcome, sp::JOB_OUTCOME_PRINTED);
}

TEST_F(JobsTest, AfterACrashNoIdIsHandedOutTwiceEvenWhenItsJobIsGone) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("ids.prn")), sp::ERROR_SUCCESS);
    pausePrinter(u"P", true);
    // More jobs than the spooler notes ids for at a time (64), so that it
    // notes more once; all deleted again, so that no file tells of them.
    uint32_t last = 0;
    for (int i = 0; i < 80; ++i) {
        ASSERT_EQ(printBytes(u"P", "x", u"id", &last, 1), sp::ERROR_SUCCESS);
        sp::ScopedPrinter h(openAll(u"P"));
        ASSERT_EQ(sp::setJob(h.get(), last, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
        ASSERT_EQ(waitForJobEnd(last, 60s), sp::JOB_OUTCOME_DELETED);
    }
    spooler_->kill();
    startSpooler();
    uint32_t next = 0;
    ASSERT_EQ(printBytes(u"P", "n", u"next", &next, 1), sp::ERROR_SUCCESS);
    EXPECT_GT(next, last);
}

TEST_F(JobsTest, ARecordNamingAnotherJobNeverRemovesThatJobsFiles) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("copy.prn")), sp::ERROR_SUCCESS);
    pausePrinter(u"P", true);
    uint32_t kept = 0;
    ASSERT_EQ(printBytes(u"P", "kept data", u"kept", &kept, 1), sp::ERROR_SUCCESS);
    spooler_->stop();
    // A stray copy of the record under another job's number, without data.
    char own[32], stray[32];
    std::snprintf(own, sizeof own, "%05u.SHD", kept);
    std::snprintf(stray, sizeof stray, "%05u.SHD", kept + 40);
    const fs::path spool = platform::paths::spoolDir();
    fs::copy_file(spool / own, spool / stray);
    startSpooler();
    const auto job = quorvel::testing::findJob(u"P", kept);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->Size, 9u);
    EXPECT_TRUE(fs::exists(spool / own));
    EXPECT_FALSE(fs::exists(spool / stray));
    pausePrinter(u"P", false);
    EXPECT_EQ(waitForJobEnd(kept, 120s), sp::JOB_OUTCOME_PRINTED);
}

TEST_F(JobsTest, RecordVersionsACrashLeftUnrenamedGoAtStartAndAreNeverTakenForJobs) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("left.prn")), sp::ERROR_SUCCESS);
    pausePrinter(u"P", true);
    uint32_t kept = 0, gone = 0;
    ASSERT_EQ(printBytes(u"P", "kept data", u"kept", &kept, 1), sp::ERROR_SUCCESS);
    ASSERT_EQ(printBytes(u"P", "gone", u"gone", &gone, 1), sp::ERROR_SUCCESS);
    {
        sp::ScopedPrinter h(openAll(u"P"));
        ASSERT_EQ(sp::setJob(h.get(), gone, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
    }
    ASSERT_EQ(waitForJobEnd(gone, 120s), sp::JOB_OUTCOME_DELETED);
    char keptName[32], goneName[32];
    std::snprintf(keptName, sizeof keptName, "%05u.SHD", kept);
    std::snprintf(goneName, sizeof goneName, "%05u.SHD", gone);
    const fs::path spool = platform::paths::spoolDir();
    // The files of a deleted job go just after its end is told.
    ASSERT_TRUE(quorvel::testing::eventually([&] { return !fs::exists(spool / goneName); }, 10s));
    spooler_->kill();
    // Versions written but not renamed into place when the spooler died: a
    // whole one of the deleted job, and one cut short of the kept job.
    fs::copy_file(spool / keptName, spool / (std::string(goneName) + ".tmp"));
    std::ofstream(spool / (std::string(keptName) + ".tmp")) << "cut";
    startSpooler();
    ASSERT_TRUE(quorvel::testing::findJob(u"P", kept).has_value());
    EXPECT_FALSE(quorvel::testing::findJob(u"P", gone).has_value());
    for (const char* name : {keptName, goneName})
        EXPECT_FALSE(fs::exists(spool / (std::string(name) + ".tmp"))) << name;
    EXPECT_TRUE(fs::exists(spool / keptName));
    pausePrinter(u"P", false);
    EXPECT_EQ(waitForJobEnd(kept, 120s), sp::JOB_OUTCOME_PRINTED);
}

// "There is not enough space on the disk."
constexpr uint32_t kDiskFull = 112;

TEST_F(JobsTest, AJobWhoseRecordTheFullDiskRefusesFailsItsEndDocAndIsKeptPausedWithItsData) {
    const fs::path spool = platform::paths::spoolDir();
    const auto disk = spoolOnSmallDisk();
    if (!disk) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("full.prn")), sp::ERROR_SUCCESS);
    pausePrinter(u"P", true);

    std::string data(20000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 31) & 0xFF);
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(u"P", h.put()), sp::ERROR_SUCCESS);
    sp::DocInfo doc;
    doc.pDocName = u"kept on a full disk";
    uint32_t id = 0, written = 0;
    ASSERT_EQ(sp::startDocPrinter(h.get(), 1, doc, &id), sp::ERROR_SUCCESS);
    ASSERT_EQ(sp::writePrinter(h.get(), data.data(), uint32_t(data.size()), &written), sp::ERROR_SUCCESS);
    ASSERT_EQ(sp::startPagePrinter(h.get()), sp::ERROR_SUCCESS);  // the data goes before it
    ASSERT_EQ(quorvel::testing::findJob(u"P", id)->Size, data.size());
    char shd[32];
    std::snprintf(shd, sizeof shd, "%05u.SHD", id);
    ASSERT_TRUE(quorvel::testing::eventually([&] { return fs::exists(spool / shd); }));
    ASSERT_TRUE(fillDisk(spool));

    // The job is not in: the application hears why, and the job stays with its data, paused.
    EXPECT_EQ(sp::endDocPrinter(h.get()), kDiskFull);
    auto job = quorvel::testing::findJob(u"P", id);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->Size, data.size());
    EXPECT_EQ(job->Status, sp::JOB_STATUS_PAUSED | sp::JOB_STATUS_ERROR);
    // Every other change that waits for the disk says so too.
    sp::ScopedPrinter admin(openAll(u"P"));
    EXPECT_EQ(sp::setJob(admin.get(), id, 0, nullptr, sp::JOB_CONTROL_PAUSE), kDiskFull);

    // With space again the record gets to the disk without anyone asking; a crash then loses nothing.
    fs::remove(spool / "filler");
    EXPECT_TRUE(quorvel::testing::waitForJob(u"P", id, 30s, [](const sp::JobInfo& j) {
        return j.Status == sp::JOB_STATUS_PAUSED;
    }));
    spooler_->kill();
    startSpooler();
    job = quorvel::testing::findJob(u"P", id);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->Size, data.size());
    EXPECT_EQ(job->pDocument, u"kept on a full disk");
    EXPECT_EQ(job->Status, sp::JOB_STATUS_PAUSED);
    // Resumed, it prints whole.
    sp::ScopedPrinter again(openAll(u"P"));
    EXPECT_EQ(sp::setJob(again.get(), id, 0, nullptr, sp::JOB_CONTROL_RESUME), sp::ERROR_SUCCESS);
    pausePrinter(u"P", false);
    EXPECT_EQ(waitForJobEnd(id, 120s), sp::JOB_OUTCOME_PRINTED);
    EXPECT_TRUE(readFile(fileOfPort("full.prn")) == data);
    spooler_->stop();
}

TEST_F(JobsTest, AJobWhoseDataTheFullDiskCutsShortIsNeverPrinted) {
    const fs::path spool = platform::paths::spoolDir();
    const auto disk = spoolOnSmallDisk();
    if (!disk) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("cut.prn")), sp::ERROR_SUCCESS);
    pausePrinter(u"P", true);
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(u"P", h.put()), sp::ERROR_SUCCESS);
    sp::DocInfo doc;
    doc.pDocName = u"cut short";
    uint32_t id = 0, written = 0;
    ASSERT_EQ(sp::startDocPrinter(h.get(), 1, doc, &id), sp::ERROR_SUCCESS);
    const std::string head(20000, 'h');
    ASSERT_EQ(sp::writePrinter(h.get(), head.data(), uint32_t(head.size()), &written), sp::ERROR_SUCCESS);
    ASSERT_EQ(sp::startPagePrinter(h.get()), sp::ERROR_SUCCESS);
    ASSERT_TRUE(fillDisk(spool));
    // The rest does not fit: the application hears why and the shorter job is gone.
    const std::string rest(70000, 'r');
    (void)sp::writePrinter(h.get(), rest.data(), uint32_t(rest.size()), &written);
    (void)sp::startPagePrinter(h.get());
    EXPECT_EQ(sp::endDocPrinter(h.get()), kDiskFull);
    EXPECT_EQ(waitForJobEnd(id, 120s), sp::JOB_OUTCOME_DELETED);
    fs::remove(spool / "filler");
    pausePrinter(u"P", false);
    uint32_t next = 0;
    ASSERT_EQ(printBytes(u"P", "whole", u"next", &next), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(next, 120s), sp::JOB_OUTCOME_PRINTED);
    EXPECT_EQ(readFile(fileOfPort("cut.prn")), "whole");  // nothing of the cut job reached the port
    spooler_->stop();
}

TEST_F(JobsTest, ACancelTheFullDiskCannotRecordFailsStopsTheJobAndHoldsWhenAskedAgainWithRoom) {
    const fs::path spool = platform::paths::spoolDir();
    const auto disk = spoolOnSmallDisk();
    if (!disk) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("cancel.prn")), sp::ERROR_SUCCESS);
    pausePrinter(u"P", true);
    uint32_t id = 0;
    ASSERT_EQ(printBytes(u"P", "cancelled", u"cancelled on a full disk", &id), sp::ERROR_SUCCESS);
    ASSERT_TRUE(fillDisk(spool));

    // Its outcome cannot reach the disk: the caller hears why, each time.
    sp::ScopedPrinter h(openAll(u"P"));
    EXPECT_EQ(sp::setJob(h.get(), id, 0, nullptr, sp::JOB_CONTROL_DELETE), kDiskFull);
    EXPECT_EQ(sp::setJob(h.get(), id, 0, nullptr, sp::JOB_CONTROL_DELETE), kDiskFull);
    // With room again a later job prints; the stopped one does not.
    fs::remove(spool / "filler");
    pausePrinter(u"P", false);
    uint32_t next = 0;
    ASSERT_EQ(printBytes(u"P", "next", u"next", &next), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(next, 120s), sp::JOB_OUTCOME_PRINTED);
    EXPECT_EQ(readFile(fileOfPort("cancel.prn")), "next");
    const auto job = quorvel::testing::findJob(u"P", id);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->Status & (sp::JOB_STATUS_DELETING | sp::JOB_STATUS_PRINTED | sp::JOB_STATUS_PRINTING),
              sp::JOB_STATUS_DELETING);

    // Asked again with room, the cancel is answered once it is on disk, and
    // a crash then does not bring the job back.
    EXPECT_EQ(sp::setJob(h.get(), id, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(id, 120s), sp::JOB_OUTCOME_DELETED);
    h.reset();
    expectDeletedAfterAKill({id}, "cancel.prn");
    spooler_->stop();
}

// OUTCOMES that cannot be written at the start (here a folder stands in its
// place) refuses cancels as a full disk does, and is tried again at each:
// once it can be written, a cancel holds, also across a kill.
TEST_F(JobsTest, AnOutcomesFileTheStartCouldNotWriteIsTriedAgainByTheNextCancel) {
    const fs::path outcomes = platform::paths::spoolDir() / "OUTCOMES";
    spooler_->stop();
    fs::remove(outcomes);
    fs::create_directories(outcomes / "in the way");
    startSpooler();
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("outcomes.prn")), sp::ERROR_SUCCESS);
    pausePrinter(u"P", true);
    uint32_t id = 0;
    ASSERT_EQ(printBytes(u"P", "cancelled", u"cancelled", &id), sp::ERROR_SUCCESS);
    sp::ScopedPrinter h(openAll(u"P"));
    EXPECT_EQ(sp::setJob(h.get(), id, 0, nullptr, sp::JOB_CONTROL_DELETE), platform::win::ERROR_WRITE_FAULT);
    ASSERT_TRUE(quorvel::testing::findJob(u"P", id).has_value());

    fs::remove_all(outcomes);
    EXPECT_EQ(sp::setJob(h.get(), id, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(id, 120s), sp::JOB_OUTCOME_DELETED);
    h.reset();
    pausePrinter(u"P", false);
    expectDeletedAfterAKill({id}, "outcomes.prn");
    EXPECT_NE(spooler_->log().find("is written again"), std::string::npos) << spooler_->log();
    spooler_->stop();
}

TEST_F(JobsTest, APurgeTheFullDiskCannotRecordFailsAndKeepsItsJobsUntilAPurgeWithRoom) {
    const fs::path spool = platform::paths::spoolDir();
    const auto disk = spoolOnSmallDisk();
    if (!disk) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("purge.prn")), sp::ERROR_SUCCESS);
    pausePrinter(u"P", true);
    uint32_t ids[2] = {};
    ASSERT_EQ(printBytes(u"P", "first", u"first purged", &ids[0]), sp::ERROR_SUCCESS);
    ASSERT_EQ(printBytes(u"P", "second", u"second purged", &ids[1]), sp::ERROR_SUCCESS);
    ASSERT_TRUE(fillDisk(spool));

    // The cancels cannot reach the disk: the purge says so, and its jobs
    // stay, stopped, without printing.
    sp::ScopedPrinter h(openAll(u"P"));
    EXPECT_EQ(sp::setPrinter(h.get(), 0, nullptr, sp::PRINTER_CONTROL_PURGE), kDiskFull);
    fs::remove(spool / "filler");
    pausePrinter(u"P", false);
    uint32_t next = 0;
    ASSERT_EQ(printBytes(u"P", "next", u"next", &next), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(next, 120s), sp::JOB_OUTCOME_PRINTED);
    EXPECT_EQ(readFile(fileOfPort("purge.prn")), "next");
    for (const uint32_t id : ids) {
        const auto job = quorvel::testing::findJob(u"P", id);
        ASSERT_TRUE(job.has_value()) << "job " << id;
        EXPECT_EQ(job->Status & (sp::JOB_STATUS_DELETING | sp::JOB_STATUS_PRINTED | sp::JOB_STATUS_PRINTING),
                  sp::JOB_STATUS_DELETING);
    }

    // Purged again with room, it is answered once the cancels are on disk;
    // a crash then brings neither job back.
    EXPECT_EQ(sp::setPrinter(h.get(), 0, nullptr, sp::PRINTER_CONTROL_PURGE), sp::ERROR_SUCCESS);
    h.reset();
    expectDeletedAfterAKill({ids[0], ids[1]}, "purge.prn");
    spooler_->stop();
}

// A cancel answered with a disk error while the job's port or its spooling
// still has it: when that ends, the job stays until a cancel is on disk, so
// a cancel again finds it and its end is known after a crash.
TEST_F(JobsTest, AJobWhoseCancelTheFullDiskRefusedOutlivesItsPortAndItsSpoolingUntilACancelHolds) {
    const fs::path spool = platform::paths::spoolDir();
    // A port whose monitor never finishes a write, and a paused printer.
    addTestMonitorPrinter(u"T", u"TEST1:");
    ASSERT_EQ(quorvel::testing::addPrinter(u"S", addFilePort("spooling.prn")), sp::ERROR_SUCCESS);
    pausePrinter(u"S", true);
    sp::ScopedPrinter spooling;
    struct Case {
        const char* what;
        std::u16string printer;
        std::function<void(uint32_t*)> start;  // the job is at its port, or spooling
        std::function<void()> end;             // that ends
    };
    const Case cases[] = {
        {"printing", u"T",
         [](uint32_t* id) {
             ASSERT_EQ(printBytes(u"T", "stuck", u"hang here", id), sp::ERROR_SUCCESS);
             ASSERT_TRUE(quorvel::testing::waitForJob(u"T", *id, 30s, [](const sp::JobInfo& j) {
                 return (j.Status & sp::JOB_STATUS_PRINTING) != 0;
             }));
         },
         [&] { ASSERT_EQ(::kill(testMonitorHost(), SIGKILL), 0); }},
        {"spooling", u"S",
         [&](uint32_t* id) {
             ASSERT_EQ(sp::openPrinter(u"S", spooling.put()), sp::ERROR_SUCCESS);
             sp::DocInfo doc;
             doc.pDocName = u"cancelled while spooling";
             ASSERT_EQ(sp::startDocPrinter(spooling.get(), 1, doc, id), sp::ERROR_SUCCESS);
             uint32_t written = 0;
             ASSERT_EQ(sp::writePrinter(spooling.get(), "part", 4, &written), sp::ERROR_SUCCESS);
         },
         [&] {
             (void)sp::endDocPrinter(spooling.get());
             spooling.reset();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each on a disk of its own: an outcome appended fills no new block.
        const auto disk = spoolOnSmallDisk();
        if (!disk) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
        uint32_t id = 0;
        c.start(&id);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(fillDisk(spool));
        sp::ScopedPrinter h(openAll(c.printer));
        EXPECT_EQ(sp::setJob(h.get(), id, 0, nullptr, sp::JOB_CONTROL_DELETE), kDiskFull);
        c.end();
        // Still held, stopped: a cancel again finds it.
        ASSERT_TRUE(quorvel::testing::waitForJob(c.printer, id, 30s, [](const sp::JobInfo& j) {
            return (j.Status & (sp::JOB_STATUS_PRINTING | sp::JOB_STATUS_SPOOLING)) == 0;
        })) << spooler_->log();
        const auto job = quorvel::testing::findJob(c.printer, id);
        ASSERT_TRUE(job.has_value());
        EXPECT_EQ(job->Status & (sp::JOB_STATUS_DELETING | sp::JOB_STATUS_PRINTED), sp::JOB_STATUS_DELETING);
        // Cut short, it never prints again: its data goes (a start drops a
        // record without data), and the room it leaves may take the outcome.
        char spl[32];
        std::snprintf(spl, sizeof spl, "%05u.SPL", id);
        EXPECT_TRUE(quorvel::testing::eventually([&] { return !fs::exists(spool / spl); }, 10s));
        // With room it holds: the job leaves, and a crash does not make its end unknown.
        fs::remove(spool / "filler");
        EXPECT_EQ(sp::setJob(h.get(), id, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
        EXPECT_EQ(waitForJobEnd(id, 120s), sp::JOB_OUTCOME_DELETED);
        h.reset();
        spooler_->kill();
        startSpooler();
        EXPECT_FALSE(quorvel::testing::findJob(c.printer, id).has_value());
        EXPECT_EQ(waitForJobEnd(id, 120s), sp::JOB_OUTCOME_DELETED);
        spooler_->stop();
    }
}

// A job that ends while the disk is full cannot append its outcome; its
// record goes only once the outcome is on disk (the room its data leaves
// takes it, or the disk has room again), so after a crash the spooler still
// knows the job printed.
TEST_F(JobsTest, APrintedJobsRecordGoesOnlyOnceItsOutcomeIsOnDiskAlsoWhenTheDiskWasFull) {
    const fs::path spool = platform::paths::spoolDir();
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("room.prn")), sp::ERROR_SUCCESS);
    struct Case {
        const char* what;
        std::string data;
        bool roomFromData;  // its data's blocks take the outcome
    };
    const Case cases[] = {{"with data", std::string(20000, 'd'), true}, {"empty", "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each on a disk of its own: an outcome appended fills no new block.
        const auto disk = spoolOnSmallDisk();
        if (!disk) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
        fs::remove(fileOfPort("room.prn"));
        pausePrinter(u"P", true);
        uint32_t id = 0;
        ASSERT_EQ(printBytes(u"P", c.data, u"printed on a full disk", &id), sp::ERROR_SUCCESS);
        ASSERT_TRUE(fillDisk(spool));
        pausePrinter(u"P", false);
        ASSERT_EQ(waitForJobEnd(id, 120s), sp::JOB_OUTCOME_PRINTED);
        char shd[32], spl[32];
        std::snprintf(shd, sizeof shd, "%05u.SHD", id);
        std::snprintf(spl, sizeof spl, "%05u.SPL", id);
        const auto recordGone = [&] { return !fs::exists(spool / shd); };
        if (!c.roomFromData) {
            // Its data goes (it never prints again); its record waits for room.
            EXPECT_TRUE(quorvel::testing::eventually([&] { return !fs::exists(spool / spl); }, 10s));
            EXPECT_FALSE(quorvel::testing::eventually(recordGone, 2500ms)) << "gone before its outcome";
            fs::remove(spool / "filler");
        }
        ASSERT_TRUE(quorvel::testing::eventually(recordGone, 10s)) << spooler_->log();
        fs::remove(spool / "filler");
        spooler_->kill();
        startSpooler();
        EXPECT_FALSE(quorvel::testing::findJob(u"P", id).has_value());
        uint32_t outcome = 0;
        EXPECT_EQ(sp::jobOutcome(id, &outcome), sp::ERROR_SUCCESS) << spooler_->log();
        EXPECT_EQ(outcome, sp::JOB_OUTCOME_PRINTED);
        EXPECT_EQ(readFile(fileOfPort("room.prn")), c.data);
        spooler_->stop();
    }
}

TEST_F(JobsTest, NotificationsReportJobChangesInOrder) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("n.prn")), sp::ERROR_SUCCESS);
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(u"P", h.put()), sp::ERROR_SUCCESS);
    sp::PrinterNotifyOptions options;
    options.Types.push_back({sp::JOB_NOTIFY_TYPE, {sp::JOB_NOTIFY_FIELD_STATUS, sp::JOB_NOTIFY_FIELD_DOCUMENT}});
    sp::ChangeHandle change = nullptr;
    ASSERT_EQ(sp::findFirstPrinterChangeNotification(
                  h.get(), sp::PRINTER_CHANGE_ADD_JOB | sp::PRINTER_CHANGE_DELETE_JOB, 0, &options, &change),
              sp::ERROR_SUCCESS);
    EXPECT_EQ(sp::waitForPrinterChange(change, 50), sp::WAIT_TIMEOUT);
    uint32_t id = 0;
    ASSERT_EQ(printBytes(u"P", "hello", u"greeting", &id), sp::ERROR_SUCCESS);
    ASSERT_EQ(waitForJobEnd(id, 120s), sp::JOB_OUTCOME_PRINTED);

    std::vector<uint32_t> statuses;
    std::u16string document;
    uint32_t flags = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until &&
           (statuses.empty() || !(statuses.back() & sp::JOB_STATUS_DELETED))) {
        if (sp::waitForPrinterChange(change, 500) != 0) continue;
        uint32_t got = 0;
        sp::PrinterNotifyInfo info;
        ASSERT_EQ(sp::findNextPrinterChangeNotification(change, &got, nullptr, &info), sp::ERROR_SUCCESS);
        flags |= got;
        for (const auto& d : info.aData) {
            EXPECT_EQ(d.Id, id);
            if (d.Field == sp::JOB_NOTIFY_FIELD_STATUS) statuses.push_back(d.adwData[0]);
            if (d.Field == sp::JOB_NOTIFY_FIELD_DOCUMENT) document = d.text;
        }
    }
    EXPECT_EQ(document, u"greeting");
    EXPECT_EQ(flags, sp::PRINTER_CHANGE_ADD_JOB | sp::PRINTER_CHANGE_DELETE_JOB);
    ASSERT_GE(statuses.size(), 4u);
    EXPECT_EQ(statuses.front(), sp::JOB_STATUS_SPOOLING);
    EXPECT_TRUE(std::find(statuses.begin(), statuses.end(), sp::JOB_STATUS_PRINTING) != statuses.end());
    EXPECT_TRUE(std::find(statuses.begin(), statuses.end(), sp::JOB_STATUS_PRINTED) != statuses.end());
    EXPECT_EQ(statuses.back(), sp::JOB_STATUS_PRINTED | sp::JOB_STATUS_DELETED);

    // A refresh gives the current values (no job now).
    sp::PrinterNotifyOptions refresh;
    refresh.Flags = sp::PRINTER_NOTIFY_OPTIONS_REFRESH;
    sp::PrinterNotifyInfo info;
    uint32_t got = 0;
    ASSERT_EQ(sp::findNextPrinterChangeNotification(change, &got, &refresh, &info), sp::ERROR_SUCCESS);
    EXPECT_TRUE(info.aData.empty());
    EXPECT_EQ(sp::findClosePrinterChangeNotification(change), sp::ERROR_SUCCESS);
}

TEST_F(JobsTest, AChangeWaitWithoutLimitEndsOnAChangeAndOnItsCancelEvent) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("w.prn")), sp::ERROR_SUCCESS);
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(u"P", h.put()), sp::ERROR_SUCCESS);
    sp::ChangeHandle change = nullptr;
    ASSERT_EQ(sp::findFirstPrinterChangeNotification(h.get(), sp::PRINTER_CHANGE_ADD_JOB, 0, nullptr, &change),
              sp::ERROR_SUCCESS);
    platform::sync::Event cancel;
    // A job added while the wait runs ends it.
    auto waited = std::async(std::launch::async, [&] { return sp::waitForPrinterChange(change, -1, cancel.fd()); });
    uint32_t id = 0;
    ASSERT_EQ(printBytes(u"P", "x", u"one", &id), sp::ERROR_SUCCESS);
    ASSERT_EQ(waited.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(waited.get(), 0u);
    uint32_t flags = 0;
    ASSERT_EQ(sp::findNextPrinterChangeNotification(change, &flags, nullptr, nullptr), sp::ERROR_SUCCESS);
    EXPECT_EQ(flags, sp::PRINTER_CHANGE_ADD_JOB);
    // Nothing happens: the cancel event ends the wait, and the handle can
    // still be closed.
    waited = std::async(std::launch::async, [&] { return sp::waitForPrinterChange(change, -1, cancel.fd()); });
    cancel.set();
    ASSERT_EQ(waited.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(waited.get(), sp::ERROR_OPERATION_ABORTED);
    EXPECT_EQ(sp::findClosePrinterChangeNotification(change), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(id, 120s), sp::JOB_OUTCOME_PRINTED);
}

TEST_F(JobsTest, MonitorGetsEveryCallOnBehalfOfTheOwner) {
    // Queued: printing starts once the job is spooled, so its status is plain PRINTING.
    addTestMonitorPrinter(u"T", u"TEST1:", sp::PRINTER_ATTRIBUTE_QUEUED);
    uint32_t id = 0;
    {
        sp::CallerScope user({4242, 7, 70, 0});
        ASSERT_EQ(printBytes(u"T", std::string(5u << 20, 'z'), u"sent big", &id), sp::ERROR_SUCCESS);
    }
    EXPECT_EQ(waitForJobEnd(id, 60s), sp::JOB_OUTCOME_PRINTED);
    EXPECT_EQ(readFile(platform::paths::root() / ("testmon-" + std::to_string(id) + ".bin")),
              std::string(5u << 20, 'z'));
    const std::string log = monitorLog();
    EXPECT_NE(log.find("InitializePrintMonitor2 size=48 local=1"), std::string::npos) << log;
    // The monitor ran as the owner, with the owner's session, and could ask
    // the spooler for the job it was printing.
    EXPECT_NE(log.find("StartDocPort TEST1: T " + std::to_string(id) +
                       " sent big owner=4242 session=7 hkcu=4242 user=4242 status=16"),
              std::string::npos)
        << log;
    const auto start = log.find("StartDocPort"), write = log.find("WritePort"), end = log.find("EndDocPort"),
               close = log.find("ClosePort");
    EXPECT_LT(start, write);
    EXPECT_LT(write, end);
    EXPECT_LT(end, close);
    EXPECT_NE(log.find("WritePort 4194304"), std::string::npos);  // chunks of 4 MiB
}

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST_F(JobsTest, JobsWaitingForAPortGoOutOnOneOpeningOfIt) {
    addTestMonitorPrinter(u"T");
    pausePrinter(u"T", true);
    std::vector<uint32_t> ids(3);
    for (size_t i = 0; i < ids.size(); ++i)
        ASSERT_EQ(printBytes(u"T", "job " + std::to_string(i), u"queued", &ids[i]),
                  sp::ERROR_SUCCESS);
    pausePrinter(u"T", false);
    for (uint32_t id : ids) EXPECT_EQ(waitForJobEnd(id, 120s), sp::JOB_OUTCOME_PRINTED);
    ASSERT_TRUE(waitForLog("ClosePort", 30s)) << monitorLog();
    std::string log = monitorLog();
    EXPECT_EQ(countOf(log, "OpenPort TEST1:"), 1u) << log;
    EXPECT_EQ(countOf(log, "EndDocPort"), 3u) << log;
    EXPECT_EQ(countOf(log, "ClosePort"), 1u) << log;
    EXPECT_LT(log.rfind("EndDocPort"), log.find("ClosePort")) << log;
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(readFile(platform::paths::root() / ("testmon-" + std::to_string(ids[i]) + ".bin")),
                  "job " + std::to_string(i));

    // With nothing waiting the port was closed: the next job opens it again.
    uint32_t later = 0;
    ASSERT_EQ(printBytes(u"T", "later", u"later", &later), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(later, 120s), sp::JOB_OUTCOME_PRINTED);
    ASSERT_TRUE(quorvel::testing::eventually([] { return countOf(monitorLog(), "ClosePort") == 2; }, 30s))
        << monitorLog();
    log = monitorLog();
    EXPECT_EQ(countOf(log, "OpenPort TEST1:"), 2u) << log;
}

TEST_F(JobsTest, RefusedStartIsRetriedAndDeletedJobIsNot) {
    addTestMonitorPrinter(u"T");
    uint32_t once = 0, deleted = 0, failedWrite = 0;
    ASSERT_EQ(printBytes(u"T", "again", u"refuse-once", &once), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(once, 120s), sp::JOB_OUTCOME_PRINTED);
    // The bytes sent behind the refused start never reached the monitor.
    EXPECT_EQ(countOf(monitorLog(), "StartDocPort"), 2u) << monitorLog();
    size_t written = 0;
    std::istringstream lines(monitorLog());
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("WritePort ")) written += std::stoul(line.substr(10));
    EXPECT_EQ(written, std::string("again").size()) << monitorLog();
    ASSERT_EQ(printBytes(u"T", "gone", u"delete me", &deleted), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(deleted, 120s), sp::JOB_OUTCOME_DELETED);
    ASSERT_EQ(printBytes(u"T", "write twice", u"writefail-once", &failedWrite), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(failedWrite, 120s), sp::JOB_OUTCOME_PRINTED);
    EXPECT_EQ(readFile(platform::paths::root() / ("testmon-" + std::to_string(failedWrite) + ".bin")), "write twice");

    // A job its port keeps refusing shows JOB_STATUS_ERROR until deleted.
    uint32_t refused = 0;
    ASSERT_EQ(printBytes(u"T", "never", u"refuse always", &refused), sp::ERROR_SUCCESS);
    EXPECT_TRUE(quorvel::testing::waitForJob(u"T", refused, 30s, [](const sp::JobInfo& j) {
        return (j.Status & sp::JOB_STATUS_ERROR) != 0;
    }));
    sp::ScopedPrinter h(openAll(u"T"));
    ASSERT_EQ(sp::setJob(h.get(), refused, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(refused, 120s), sp::JOB_OUTCOME_DELETED);
}

TEST_F(JobsTest, CrashingMonitorTakesOnlyItsHostDown) {
    addTestMonitorPrinter(u"T");
    ASSERT_EQ(quorvel::testing::addPrinter(u"F", addFilePort("f.prn")), sp::ERROR_SUCCESS);
    uint32_t crash = 0;
    ASSERT_EQ(printBytes(u"T", "boom", u"crash now", &crash), sp::ERROR_SUCCESS);
    ASSERT_TRUE(quorvel::testing::waitForJob(u"T", crash, 30s, [](const sp::JobInfo& j) {
        return (j.Status & sp::JOB_STATUS_ERROR) != 0;
    }));
    ASSERT_TRUE(spooler_->running());
    // Other printers print, and the monitor comes back for the next job.
    uint32_t other = 0, next = 0;
    ASSERT_EQ(printBytes(u"F", "fine", u"fine", &other), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(other, 120s), sp::JOB_OUTCOME_PRINTED);
    sp::ScopedPrinter h(openAll(u"T"));
    ASSERT_EQ(sp::setJob(h.get(), crash, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(crash, 120s), sp::JOB_OUTCOME_DELETED);
    ASSERT_EQ(printBytes(u"T", "after", u"after the crash", &next), sp::ERROR_SUCCESS);
    const auto end = waitForJobEnd(next, 30s);
    const auto job = quorvel::testing::findJob(u"T", next);
    EXPECT_EQ(end, sp::JOB_OUTCOME_PRINTED) << "status " << (job ? job->Status : 0u) << "\n"
                                            << spooler_->log() << "\nmonitor calls:\n"
                                            << readFile(platform::paths::root() / "testmon.log");
    EXPECT_TRUE(spooler_->running());
}

TEST_F(JobsTest, AJobsStateInOneRequestSeesADeleteMadeAtEachMoment) {
    // Two ports whose monitor never finishes a write: their jobs stay printing.
    addTestMonitorPrinter(u"T", u"TEST1:");
    addTestMonitorPrinter(u"U", u"TEST2:");
    auto printing = [&](const std::u16string& printer, uint32_t* id) {
        ASSERT_EQ(printBytes(printer, "stuck", u"hang here", id), sp::ERROR_SUCCESS);
        ASSERT_TRUE(quorvel::testing::waitForJob(printer, *id, 30s, [](const sp::JobInfo& j) {
            return (j.Status & sp::JOB_STATUS_PRINTING) != 0;
        }));
    };
    auto submittedOf = [](const std::u16string& printer, uint32_t id) {
        const auto job = quorvel::testing::findJob(printer, id);
        return job ? job->Submitted : sp::SystemTime{};
    };
    auto remove = [](const std::u16string& printer, uint32_t id) {
        sp::ScopedPrinter h(openAll(printer));
        ASSERT_EQ(sp::setJob(h.get(), id, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
    };
    constexpr uint32_t kDeleted = sp::JOB_STATUS_DELETING | sp::JOB_STATUS_DELETED;
    sp::JobState state;

    // Printing, not deleted: without a wait the answer comes at once.
    uint32_t first = 0;
    printing(u"T", &first);
    const sp::SystemTime firstSubmitted = submittedOf(u"T", first);
    ASSERT_EQ(sp::jobState(u"T", first, firstSubmitted, 0ms, &state), sp::ERROR_SUCCESS);
    EXPECT_TRUE(state.held);
    EXPECT_EQ(state.submitted, firstSubmitted);
    EXPECT_EQ(state.status & kDeleted, 0u);
    EXPECT_NE(state.status & sp::JOB_STATUS_PRINTING, 0u);
    // Another job's time under the id is not waited for (the limit is far).
    sp::SystemTime other = firstSubmitted;
    other.wYear = uint16_t(other.wYear - 1);
    auto notWaited = std::async(std::launch::async, [&] { return sp::jobState(u"T", first, other, 10min, &state); });
    ASSERT_EQ(notWaited.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(notWaited.get(), sp::ERROR_SUCCESS);
    EXPECT_TRUE(state.held);
    EXPECT_EQ(state.submitted, firstSubmitted);

    // Deleted before the request.
    remove(u"T", first);
    ASSERT_EQ(sp::jobState(u"T", first, firstSubmitted, 30s, &state), sp::ERROR_SUCCESS);
    EXPECT_TRUE(state.held);
    EXPECT_NE(state.status & kDeleted, 0u);

    // Deleted while the request waits for the port.
    uint32_t second = 0;
    printing(u"U", &second);
    const sp::SystemTime secondSubmitted = submittedOf(u"U", second);
    auto waiting = std::async(std::launch::async, [&] {
        sp::JobState seen;
        const uint32_t rc = sp::jobState(u"U", second, secondSubmitted, 10min, &seen);
        return std::make_pair(rc, seen);
    });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "answered while the port has the job";
    remove(u"U", second);
    // Answered on the delete, not at the far limit.
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    const auto [rc, seen] = waiting.get();
    ASSERT_EQ(rc, sp::ERROR_SUCCESS);
    EXPECT_TRUE(seen.held);
    EXPECT_NE(seen.status & kDeleted, 0u);

    // Gone from the spooler (its monitor ended): how it ended; never known: nothing.
    ASSERT_EQ(::kill(testMonitorHost(), SIGKILL), 0);
    ASSERT_EQ(waitForJobEnd(second, 120s), sp::JOB_OUTCOME_DELETED);
    ASSERT_EQ(sp::jobState(u"U", second, secondSubmitted, 30s, &state), sp::ERROR_SUCCESS);
    EXPECT_FALSE(state.held);
    EXPECT_TRUE(state.ended);
    EXPECT_EQ(state.outcome, sp::JOB_OUTCOME_DELETED);
    ASSERT_EQ(sp::jobState(u"U", second + 1000, secondSubmitted, 30s, &state), sp::ERROR_SUCCESS);
    EXPECT_FALSE(state.held);
    EXPECT_FALSE(state.ended);
    // A printer that does not exist is named as such.
    EXPECT_EQ(sp::jobState(u"nobody", second, secondSubmitted, 0ms, &state), win::ERROR_INVALID_PRINTER_NAME);
}

TEST_F(JobsTest, HangingMonitorIsEndedByTheWatchdog) {
    quorvel::testing::SpoolerDaemon::Options options;
    options.monitorCallTimeout = 3000ms;
    spooler_->stop();
    startSpooler(options);
    addTestMonitorPrinter(u"T");
    uint32_t hang = 0;
    ASSERT_EQ(printBytes(u"T", "stuck", u"hang here", &hang), sp::ERROR_SUCCESS);
    ASSERT_TRUE(waitForLog("WritePort", 30s));
    ASSERT_TRUE(quorvel::testing::waitForJob(u"T", hang, 30s, [](const sp::JobInfo& j) {
        return (j.Status & sp::JOB_STATUS_ERROR) != 0;
    }));
    sp::ScopedPrinter h(openAll(u"T"));
    ASSERT_EQ(sp::setJob(h.get(), hang, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(hang, 120s), sp::JOB_OUTCOME_DELETED);
    uint32_t next = 0;
    ASSERT_EQ(printBytes(u"T", "fine", u"fine", &next), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(next, 120s), sp::JOB_OUTCOME_PRINTED);
}

TEST_F(JobsTest, HostKilledWhileAPortCallWaitsFailsTheCallAndTheJobGoesOutOnANewHost) {
    addTestMonitorPrinter(u"T");
    uint32_t hang = 0;
    ASSERT_EQ(printBytes(u"T", "stuck", u"hang here", &hang), sp::ERROR_SUCCESS);
    // The runner waits for the reply to its write.
    ASSERT_TRUE(waitForLog("WritePort", 30s)) << monitorLog();
    const pid_t first = testMonitorHost();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // The write failed, and the job was started again on a new host.
    ASSERT_TRUE(quorvel::testing::eventually([] { return countOf(monitorLog(), "WritePort") == 2; }, 30s))
        << monitorLog();
    const pid_t second = testMonitorHost();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    // Once more, with the job deleted meanwhile: it goes.
    {
        sp::ScopedPrinter h(openAll(u"T"));
        ASSERT_EQ(sp::setJob(h.get(), hang, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
    }
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    EXPECT_EQ(waitForJobEnd(hang, 120s), sp::JOB_OUTCOME_DELETED);
    uint32_t next = 0;
    ASSERT_EQ(printBytes(u"T", "after the kill", u"fine", &next), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(next, 120s), sp::JOB_OUTCOME_PRINTED) << spooler_->log();
    EXPECT_EQ(readFile(platform::paths::root() / ("testmon-" + std::to_string(next) + ".bin")), "after the kill");
    const pid_t third = testMonitorHost();
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    EXPECT_TRUE(spooler_->running());
}

// A job's end reaches its port only once the record that says the job is
// whole is on disk: the record writer stops right before it puts that
// record into place, and the port is not told the document ended. A port
// told so could hand the job on (a monitor that keeps a copy) while the
// spooler, killed then, drops it at its next start as never ended and tells
// its submitter it was not printed.
TEST_F(JobsTest, AJobsEndReachesItsPortOnlyOnceItsRecordIsOnDisk) {
    addTestMonitorPrinter(u"T");
    const fs::path steps = root_.path() / "steps";
    quorvel::testing::SpoolerDaemon::Options held;
    held.environment = {"QUORVEL_CRASH_MODE=hold", "QUORVEL_CRASH_POINT=spoolerd:@rename:.SHD#2",
                        "QUORVEL_CRASH_STEPS=" + steps.string()};
    spooler_->stop();
    startSpooler(held);
    // The job records put into place so far.
    const auto recordsInPlace = [&] {
        std::istringstream lines(readFile(steps));
        size_t n = 0;
        for (std::string line; std::getline(lines, line);)
            n += line.find("\trename\t") != std::string::npos && line.ends_with(".SHD");
        return n;
    };
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(u"T", h.put()), sp::ERROR_SUCCESS);
    sp::DocInfo doc;
    doc.pDocName = std::u16string(u"unended");
    uint32_t id = 0;
    ASSERT_EQ(sp::startDocPrinter(h.get(), 1, doc, &id), sp::ERROR_SUCCESS);
    uint32_t written = 0;
    ASSERT_EQ(sp::writePrinter(h.get(), "whole at last", 13, &written), sp::ERROR_SUCCESS);
    // The first record (the job spooling) is in place before the end.
    ASSERT_TRUE(quorvel::testing::eventually([&] { return recordsInPlace() == 1; }, 30s)) << readFile(steps);
    auto ended = std::async(std::launch::async, [&] { return sp::endDocPrinter(h.get()); });
    ASSERT_TRUE(
        quorvel::testing::eventually([&] { return readFile(steps).find("\tkilled\n") != std::string::npos; }, 30s))
        << readFile(steps);
    EXPECT_FALSE(waitForLog("EndDocPort", 2s)) << "the port was told the end before the record was on disk";
    spooler_->kill();
    EXPECT_EQ(ended.get(), sp::RPC_S_SERVER_UNAVAILABLE);
    startSpooler();
    EXPECT_EQ(waitForJobEnd(id, 10s), sp::JOB_OUTCOME_DROPPED);
}

TEST_F(JobsTest, JobsPrintedOneAfterAnotherLeaveNoThreadsOrDescriptorsBehind) {
    addTestMonitorPrinter(u"T");
    auto printOne = [](int i) {
        uint32_t id = 0;
        ASSERT_EQ(printBytes(u"T", "job " + std::to_string(i), u"one of many", &id), sp::ERROR_SUCCESS);
        EXPECT_EQ(waitForJobEnd(id, 120s), sp::JOB_OUTCOME_PRINTED);
    };
    printOne(0);
    ASSERT_TRUE(waitForLog("ClosePort", 30s)) << monitorLog();
    const pid_t host = testMonitorHost();
    ASSERT_GT(host, 0);
    // Threads kept waiting for the next connection or flush are not left
    // behind: they end on their own after a while.
    auto working = [](pid_t pid) {
        uint32_t n = 0;
        std::error_code ec;
        for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream in(t.path() / "comm");
            std::string name;
            std::getline(in, name);
            if (name != platform::sync::KeptThreads::kWaitingName) ++n;
        }
        return n;
    };
    struct Counts {
        platform::system::ProcessCounters spooler, host;
        uint32_t spoolerWorking = 0;
    };
    auto counts = [&] {
        Counts c;
        EXPECT_TRUE(platform::system::processCounters(c.spooler, spooler_->pid()));
        EXPECT_TRUE(platform::system::processCounters(c.host, host));
        c.spoolerWorking = working(spooler_->pid());
        return c;
    };
    const Counts before = counts();
    // Each job waits for the one before, so most have a runner (and a
    // channel to the host) of their own.
    constexpr int kJobs = 30;
    for (int i = 1; i <= kJobs; ++i) printOne(i);
    ASSERT_TRUE(quorvel::testing::eventually([] { return countOf(monitorLog(), "ClosePort") >= 2; }, 30s));
    Counts now;
    EXPECT_TRUE(quorvel::testing::eventually(
        [&] {
            now = counts();
            return now.spoolerWorking <= before.spoolerWorking &&
                   now.spooler.handleCount <= before.spooler.handleCount &&
                   now.host.threadCount <= before.host.threadCount &&
                   now.host.handleCount <= before.host.handleCount;
        },
        60s))
        << "spoolerd threads at work " << before.spoolerWorking << " -> " << now.spoolerWorking << " (of "
        << now.spooler.threadCount << "), descriptors " << before.spooler.handleCount << " -> "
        << now.spooler.handleCount << "; host threads " << before.host.threadCount << " -> "
        << now.host.threadCount << ", descriptors " << before.host.handleCount << " -> " << now.host.handleCount;
    EXPECT_EQ(testMonitorHost(), host);
}

TEST_F(JobsTest, OlderMonitorTableIsLoadedToo) {
    ASSERT_EQ(quorvel::testing::addTestMonitor(u"Old Monitor", u"", true), sp::ERROR_SUCCESS);
    EXPECT_NE(
        monitorLog().find("InitializePrintMonitor SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Old Monitor"),
        std::string::npos);
    sp::PortInfo port;
    port.pName = u"EX9:";
    ASSERT_EQ(sp::addPortEx(u"", 1, port, u"Old Monitor"), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::addPrinter(u"X", u"EX9:"), sp::ERROR_SUCCESS);
    uint32_t id = 0;
    ASSERT_EQ(printBytes(u"X", "old style", u"doc", &id), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(id, 120s), sp::JOB_OUTCOME_PRINTED);
    EXPECT_EQ(readFile(platform::paths::root() / ("testmon-" + std::to_string(id) + ".bin")), "old style");
    // A monitor in use stays.
    EXPECT_EQ(sp::deleteMonitor(u"", u"", u"Old Monitor"), win::ERROR_PRINT_MONITOR_IN_USE);
}

// One document through printDocument: the step that fails says what is left
// of the job (ended, aborted, or open until its handle is closed), and the
// result names the step and its code.
TEST_F(JobsTest, ADocumentEndsWhereAStepFails) {
    const auto port = addFilePort("steps.prn");
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", port), sp::ERROR_SUCCESS);
    pausePrinter(u"P", true);
    enum class Fail { None, Started, Send, BeforeEnd };
    struct Case {
        Fail fail;
        sp::DocumentStep step;
        bool openKept;    // the job is there while the handle is open
        bool closedKept;  // and once it is closed
    };
    const Case cases[] = {
        {Fail::None, sp::DocumentStep::End, true, true},
        {Fail::Started, sp::DocumentStep::Started, false, false},
        {Fail::Send, sp::DocumentStep::Send, false, false},
        {Fail::BeforeEnd, sp::DocumentStep::BeforeEnd, true, false},
    };
    const uint32_t refused = sp::ERROR_CANCELLED;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.fail));
        sp::ScopedPrinter h;
        ASSERT_EQ(sp::openPrinter(u"P", h.put()), sp::ERROR_SUCCESS);
        sp::DocInfo doc;
        doc.pDocName = std::u16string(u"steps");
        sp::DocumentSteps steps;
        steps.started = [&](uint32_t) { return c.fail == Fail::Started ? refused : sp::ERROR_SUCCESS; };
        steps.send = [&] {
            uint32_t written = 0;
            const uint32_t rc = sp::writePrinter(h.get(), "data", 4, &written);
            return c.fail == Fail::Send ? refused : rc;
        };
        steps.beforeEnd = [&] { return c.fail == Fail::BeforeEnd ? refused : sp::ERROR_SUCCESS; };
        const sp::DocumentResult r = sp::printDocument(h.get(), doc, steps);
        EXPECT_EQ(r.rc, c.fail == Fail::None ? sp::ERROR_SUCCESS : refused);
        EXPECT_EQ(r.step, c.step);
        ASSERT_GT(r.jobId, 0u);
        auto kept = [&](bool expected) {
            return quorvel::testing::eventually(
                [&] { return quorvel::testing::findJob(u"P", r.jobId).has_value() == expected; }, 30s);
        };
        EXPECT_TRUE(kept(c.openKept));
        h.reset();
        EXPECT_TRUE(kept(c.closedKept));
    }
    // A start the spooler refuses leaves nothing to abort.
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(u"P", h.put()), sp::ERROR_SUCCESS);
    sp::DocInfo doc;
    doc.pDocName = std::u16string(u"steps");
    doc.pDatatype = std::u16string(u"NO SUCH TYPE");
    bool sent = false;
    sp::DocumentSteps steps;
    steps.send = [&] {
        sent = true;
        return sp::ERROR_SUCCESS;
    };
    const sp::DocumentResult r = sp::printDocument(h.get(), doc, steps);
    EXPECT_NE(r.rc, sp::ERROR_SUCCESS);
    EXPECT_EQ(r.step, sp::DocumentStep::Start);
    EXPECT_FALSE(sent);
}

// A document's data from a descriptor the caller passes: the spooler takes
// what the caller opened for reading (a file from its offset, a pipe to its
// end) and refuses any other descriptor, the document staying whole.
TEST_F(JobsTest, ADocumentTakesItsDataOnlyFromADescriptorOpenedForReading) {
    const fs::path folder = platform::paths::root() / "passed";
    fs::create_directories(folder);
    const fs::path file = folder / "doc.bin";
    std::string data(3u << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 131) & 0xFF);
    std::ofstream(file, std::ios::binary) << data;
    constexpr off_t kOffset = 1000;
    std::thread writer;  // the pipe's
    struct Case {
        const char* what;
        std::function<int()> open;  // the descriptor passed
        uint32_t rc;
        std::string taken;  // what the job has of it
    };
    const Case cases[] = {
        {"a file, from its offset",
         [&] {
             const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
             return ::lseek(fd, kOffset, SEEK_SET) == kOffset ? fd : -1;
         },
         sp::ERROR_SUCCESS, data.substr(kOffset)},
        {"a file open for reading and writing", [&] { return ::open(file.c_str(), O_RDWR | O_CLOEXEC); },
         sp::ERROR_SUCCESS, data},
        {"a pipe, read to its end",
         [&] {
             int p[2];
             if (::pipe2(p, O_CLOEXEC) != 0) return -1;
             writer = std::thread([&, in = p[1]] {
                 // A reader gone early fails the write instead of ending the test.
                 sigset_t pipeSignal;
                 sigemptyset(&pipeSignal);
                 sigaddset(&pipeSignal, SIGPIPE);
                 pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
                 (void)!::write(in, data.data(), data.size());
                 ::close(in);
             });
             return p[0];
         },
         sp::ERROR_SUCCESS, data},
        {"a folder", [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); },
         sp::ERROR_INVALID_HANDLE, ""},
        {"a device", [] { return ::open("/dev/zero", O_RDONLY | O_CLOEXEC); }, sp::ERROR_INVALID_HANDLE, ""},
        {"a file open for writing only", [&] { return ::open(file.c_str(), O_WRONLY | O_CLOEXEC); },
         sp::ERROR_ACCESS_DENIED, ""},
        {"a file's path only", [&] { return ::open(file.c_str(), O_PATH | O_CLOEXEC); }, sp::ERROR_ACCESS_DENIED,
         ""},
    };
    std::vector<uint32_t> ids;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = "passed" + std::to_string(++n) + ".prn";
        const std::u16string printer = u"P" + platform::text::toUtf16(std::to_string(n), platform::text::substitute);
        ASSERT_EQ(quorvel::testing::addPrinter(printer, addFilePort(out)), sp::ERROR_SUCCESS);
        sp::ScopedPrinter h;
        ASSERT_EQ(sp::openPrinter(printer, h.put()), sp::ERROR_SUCCESS);
        sp::DocInfo doc;
        doc.pDocName = std::u16string(u"passed");
        uint32_t id = 0, written = 0;
        ASSERT_EQ(sp::startDocPrinter(h.get(), 1, doc, &id), sp::ERROR_SUCCESS);
        const int fd = c.open();
        ASSERT_GE(fd, 0) << std::strerror(errno);
        uint64_t taken = 0;
        EXPECT_EQ(sp::writePrinterFromFile(h.get(), fd, &taken), c.rc);
        ::close(fd);
        if (writer.joinable()) writer.join();
        EXPECT_EQ(taken, c.taken.size());
        // A refused descriptor leaves the document open and whole.
        ASSERT_EQ(sp::writePrinter(h.get(), "|end", 4, &written), sp::ERROR_SUCCESS);
        ASSERT_EQ(sp::endDocPrinter(h.get()), sp::ERROR_SUCCESS);
        EXPECT_EQ(waitForJobEnd(id, 60s), sp::JOB_OUTCOME_PRINTED);
        EXPECT_TRUE(readFile(fileOfPort(out)) == c.taken + "|end");
    }
}

}  // namespace
}  // namespace spoolertest
