// A user's word and a user's print across stops and crashes, with the real
// programs: a cancelled job never reaches the server; a job captured while
// quorvelsrv stops is announced once it is back; a job the spooler prints
// again after a crash is announced once; empty leftovers go.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/pipe/ServicePipe.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "monitors/common/tests/MonitorTestSupport.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "testing/Files.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"
#include "testing/peers/Peers.h"
#include "testing/service/ServiceTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace sp = platform::spooler;
using namespace std::chrono_literals;
using quorvel::testing::CaptureChain;
using quorvel::testing::eventually;
using quorvel::testing::readFile;

// Starts printing `name` on the product printer through `printer` and
// writes `part` of it; the job (its id in `job`) is still spooling. The
// spooler sends what there is so far to the monitor.
void startSpooling(sp::ScopedPrinter& printer, const std::u16string& name, const std::string& part, uint32_t& job) {
    ASSERT_EQ(sp::openPrinter(CaptureChain::kPrinter, printer.put()), sp::ERROR_SUCCESS);
    sp::DocInfo doc;
    doc.pDocName = name;
    ASSERT_EQ(sp::startDocPrinter(printer.get(), 1, doc, &job), sp::ERROR_SUCCESS);
    uint32_t written = 0;
    ASSERT_EQ(sp::writePrinter(printer.get(), part.data(), uint32_t(part.size()), &written), sp::ERROR_SUCCESS);
}

// Cancels the job through a handle with full access to its printer.
void cancelAsAdministrator(uint32_t job) {
    sp::ScopedPrinter admin;
    sp::PrinterDefaults all;
    all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
    ASSERT_EQ(sp::openPrinter(CaptureChain::kPrinter, admin.put(), &all), sp::ERROR_SUCCESS);
    ASSERT_EQ(sp::setJob(admin.get(), job, 0, nullptr, sp::JOB_CONTROL_CANCEL), sp::ERROR_SUCCESS);
}

class CaptureRestart : public ::testing::Test {
protected:
    // The chain without the service; the monitor waits two minutes for it.
    void SetUp() override {
        CaptureChain::Options options;
        options.settings = {{u"ServicePipeWaitSeconds", 120}};
        chain = std::make_unique<CaptureChain>(options);
        std::string why;
        ASSERT_TRUE(chain->setUp(&why)) << why;
    }

    void startService() {
        std::string why;
        ASSERT_TRUE(chain->startService(&why)) << why;
    }
    std::string portLog() const { return readFile(platform::paths::logDir() / "quorvelportlog.txt"); }
    std::string eventLog() const { return readFile(platform::paths::logDir() / "eventlog.log"); }
    size_t count(const std::string& text, const std::string& what) const {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // The monitor has the whole job and waits to hand it over.
    bool monitorWaits(size_t jobs = 1) const {
        return eventually([&] { return count(portLog(), "EndDocPort Getting thin client IP") >= jobs; });
    }

    // `spoolctl print` of a file with these bytes; the job id it printed.
    uint32_t printWithSpoolctl(const std::string& name, const std::string& data) {
        const fs::path file = root.path() / name;
        quorvel::testing::writeFile(file, data);
        std::string output;
        EXPECT_EQ(chain->printFile(file, &output), 0u) << output;
        return uint32_t(std::strtoul(output.c_str(), nullptr, 10));
    }
    // Print requests by document name.
    std::map<std::string, int> announced() const {
        std::map<std::string, int> out;
        for (const auto& r : chain->requestsFor(1)) ++out[r.text("documentName")];
        return out;
    }
    // A job printed after the others: once it is announced, what came
    // before it has been dealt with.
    void announceSentinel(const std::string& name = "sentinel.txt") {
        const uint32_t job = printWithSpoolctl(name, "sentinel");
        ASSERT_NE(job, 0u);
        std::string uuid;
        ASSERT_TRUE(eventually([&] {
            for (const auto& r : chain->requestsFor(1))
                if (r.text("documentName") == name) uuid = r.text("replyText");
            for (const auto& r : chain->requestsFor(2))
                if (!uuid.empty() && r.text("jobReference") == uuid) return true;
            return false;
        }, 60s)) << chain->serviceLog() << portLog();
    }
    // Its names, but the port log and the result marks made ahead that owe
    // nothing.
    std::vector<std::string> spoolFolderNames() const {
        std::vector<std::string> out;
        const auto owed = quorvel::testing::owedResultMarks(chain->spoolFolder());
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(chain->spoolFolder(), ec)) {
            const std::string name = e.path().filename().string();
            if (name.ends_with(".print-result") && std::find(owed.begin(), owed.end(), e.path()) == owed.end())
                continue;
            if (name != "quorvelportlog.txt") out.push_back(name);
        }
        return out;
    }
    // The monitor's capture tickets in the spool folder.
    size_t tickets() const {
        size_t n = 0;
        for (const std::string& name : spoolFolderNames()) n += name.ends_with(".quorvel.m");
        return n;
    }
    // Tickets that hold their bytes: the monitor makes the file, then
    // writes it.
    size_t writtenTickets() const {
        size_t n = 0;
        std::error_code ec;
        for (const std::string& name : spoolFolderNames())
            n += name.ends_with(".quorvel.m") && fs::file_size(chain->spoolFolder() / name, ec) > 0 && !ec;
        return n;
    }
    // `spoolctl print` of a job the monitor then waits to hand over, its
    // capture's ticket written; the job id (0: it did not come so far).
    uint32_t printUntilTheMonitorWaits(const std::string& name, const std::string& data) {
        const uint32_t job = printWithSpoolctl(name, data);
        if (job == 0 || !monitorWaits() || !eventually([&] { return tickets() == 1 && writtenTickets() == 1; }))
            return 0;
        return job;
    }
    bool killMonitorHost() const {
        const pid_t host = quorvel::testing::monitorHostOf(chain->spooler->pid(), "Quorvel");
        return host > 0 && ::kill(host, SIGKILL) == 0;
    }

    // Prints `name`; once the monitor waits for the service, keeps the
    // spooler's job files and its outcomes of ended jobs (its record of the
    // whole job, as a crash would leave it), then starts the service, which
    // holds the job. Returns the spooler's job id (0: it failed).
    uint32_t printHeldKeepingSpoolerRecords(const std::string& name, const std::string& data) {
        const uint32_t job = printWithSpoolctl(name, data);
        if (job == 0 || !monitorWaits()) return 0;
        saved_.clear();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(platform::paths::spoolDir(), ec)) {
            const std::string n = e.path().filename().string();
            if (n.ends_with(".SHD") || n.ends_with(".SPL")) saved_.emplace_back(e.path(), readFile(e.path()));
        }
        const fs::path outcomes = platform::paths::spoolDir() / "OUTCOMES";
        if (saved_.size() != 2 || !fs::exists(outcomes, ec)) return 0;
        saved_.emplace_back(outcomes, readFile(outcomes));
        std::string why;
        if (!chain->startService(&why) || !chain->waitForCommand(2)) return 0;
        EXPECT_TRUE(quorvel::testing::waitForJobEnd(job, 60s).has_value());
        return job;
    }
    // Kills the spooler and puts those files back (its record of the job's
    // end, and the outcome that says it ended, were not on disk yet):
    // started, it prints the job again.
    bool killSpoolerWithRecords() {
        chain->spooler->kill();
        for (const auto& [path, bytes] : saved_) quorvel::testing::writeFile(path, bytes);
        return chain->spooler->start();
    }

    void spoolDoneCutOffIsSentAtTheNextStart(bool kill);
    // The held copy `uuid` is deleted within `within` and the server told
    // so, once (command 5, outcome 13); a release prints nothing.
    void expectHeldCopyCancelled(const std::string& uuid, std::chrono::seconds within) {
        ASSERT_TRUE(chain->waitForCommand(5, 1, within)) << chain->serviceLog() << eventLog();
        const auto results = chain->requestsFor(5);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].text("jobText"), uuid);
        EXPECT_EQ(results[0].number("outcome"), 13);
        EXPECT_TRUE(eventually([&] { return !fs::exists(chain->spoolFolder() / (uuid + ".quorvel.x")); }))
            << chain->serviceLog();
        quorvel::testing::peers::RawSink sink;
        ASSERT_TRUE(sink.start(true));
        EXPECT_NE(chain->commenceRaw(uuid, sink.port()), 7);
        EXPECT_FALSE(eventually([&] { return !sink.received().empty(); }, 2s));
        EXPECT_NE(eventLog().find("its held copy is deleted"), std::string::npos) << eventLog();
    }
    void cancel(uint32_t job) {
        EXPECT_EQ(chain->spoolctl({"cancel", std::to_string(job)}, root.path() / "cancel.out"), 0u)
            << readFile(root.path() / "cancel.out");
    }

    quorvel::testing::TempRoot root;
    std::unique_ptr<CaptureChain> chain;
    std::vector<std::pair<fs::path, std::string>> saved_;
};

// The repro: the service is away, the user cancels the job the monitor
// waits to hand over; it is never announced and its data goes.
TEST_F(CaptureRestart, AJobCancelledWhileTheServiceIsAwayIsNeverAnnounced) {
    const uint32_t job = printWithSpoolctl("confidential.txt", "a confidential document\n");
    ASSERT_NE(job, 0u);
    ASSERT_TRUE(monitorWaits()) << portLog();
    cancel(job);
    startService();
    EXPECT_EQ(quorvel::testing::waitForJobEnd(job, 60s), sp::JOB_OUTCOME_DELETED) << chain->spooler->log();
    announceSentinel();
    EXPECT_EQ(announced().count("confidential.txt"), 0u) << chain->serviceLog();
    EXPECT_EQ(announced().size(), 1u);
    // Only the sentinel's held file is left.
    for (const std::string& name : spoolFolderNames()) EXPECT_NE(name.find(".quorvel.x"), std::string::npos) << name;
    EXPECT_EQ(spoolFolderNames().size(), 1u);
    EXPECT_NE(portLog().find("the job is not handed over"), std::string::npos) << portLog();
}

// The service runs; the user cancels while the job is still spooling.
TEST_F(CaptureRestart, AJobCancelledWhileItIsCapturedIsNeverAnnounced) {
    startService();
    sp::ScopedPrinter printer;
    uint32_t job = 0;
    startSpooling(printer, u"cancelled while spooling.txt", quorvel::testing::documentBytes(1536 * 1024), job);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] {
        const auto j = quorvel::testing::findJob(CaptureChain::kPrinter, job);
        return j && (j->Status & sp::JOB_STATUS_PRINTING);
    })) << portLog();
    cancelAsAdministrator(job);
    if (HasFatalFailure()) return;
    (void)sp::endDocPrinter(printer.get());
    EXPECT_EQ(quorvel::testing::waitForJobEnd(job, 60s), sp::JOB_OUTCOME_DELETED) << chain->spooler->log();
    announceSentinel();
    EXPECT_EQ(announced().count("cancelled while spooling.txt"), 0u) << chain->serviceLog();
    EXPECT_EQ(spoolFolderNames().size(), 1u);
}

// The service took the message and died before it held the job (a stand-in
// takes the message and does nothing with it); the next start of
// quorvelsrv takes the capture in and announces it once.
TEST_F(CaptureRestart, ACaptureWhoseServiceStoppedWithTheMessageIsAnnouncedAtTheNextStart) {
    const std::string data = quorvel::testing::documentBytes(200 * 1024);
    uint32_t job = 0;
    {
        auto standIn = quorvel::monitors::testing::startService();
        ASSERT_TRUE(standIn->ok());
        job = chain->print(data, 1, {::geteuid(), 0, 0, 0}, u"report in flight.pdf");
        ASSERT_NE(job, 0u);
        ASSERT_TRUE(standIn->waitForMessages(1, 60s)) << portLog();
        // The spooler is done with the job: the monitor handed it over.
        EXPECT_TRUE(quorvel::testing::waitForJobEnd(job, 60s).has_value());
    }
    startService();
    // The start says when it has settled, and what it settled: the capture
    // is held and announced by then.
    std::string settled;
    ASSERT_TRUE(eventually([&] { return !(settled = chain->startSettled()).empty(); }, 60s)) << chain->serviceLog();
    EXPECT_NE(settled.find("1 capture(s) a stop left taken in"), std::string::npos) << settled;
    EXPECT_EQ(chain->requestsFor(2).size(), 1u) << chain->serviceLog();
    announceSentinel();
    EXPECT_EQ(announced()["report in flight.pdf"], 1) << chain->serviceLog();
    const auto spoolDone = chain->requestsFor(2);
    ASSERT_EQ(spoolDone.size(), 2u);
    EXPECT_EQ(spoolDone[0].number("jobSize"), int64_t(data.size()));
    // Held whole under the server's id; no ticket and no capture file left.
    const std::string uuid = spoolDone[0].text("jobReference");
    EXPECT_EQ(readFile(chain->spoolFolder() / (uuid + ".quorvel.x")), data);
    for (const std::string& name : spoolFolderNames()) EXPECT_EQ(name.find("Quo"), std::string::npos) << name;
    // A second start does not announce it again.
    EXPECT_EQ(chain->stopService(), 0u);
    startService();
    announceSentinel("second sentinel.txt");
    EXPECT_EQ(announced()["report in flight.pdf"], 1) << chain->serviceLog();
}

// A document name of 1800 characters makes a spool-done message longer
// than the service reads: the job is still announced (its name shortened),
// and nothing else is lost.
TEST_F(CaptureRestart, AJobWithAVeryLongDocumentNameIsAnnounced) {
    startService();
    const std::u16string name = u"Annual report " + std::u16string(1800, u'x') + u".pdf";
    const uint32_t job = chain->print("long named", 1, {::geteuid(), 0, 0, 0}, name);
    ASSERT_NE(job, 0u);
    ASSERT_TRUE(chain->waitForCommand(2)) << chain->serviceLog() << portLog();
    const auto requests = chain->requestsFor(1);
    ASSERT_EQ(requests.size(), 1u);
    const std::string announcedName = requests[0].text("documentName");
    EXPECT_EQ(announcedName.rfind("Annual report xxxx", 0), 0u) << announcedName;
    EXPECT_LT(announcedName.size(), platform::text::toUtf8(name, platform::text::substitute).size());
    EXPECT_EQ(chain->requestsFor(2)[0].number("jobSize"), 10);
    EXPECT_NE(portLog().find("texts of the job shortened"), std::string::npos) << portLog();
    EXPECT_EQ(portLog().find("no service contact"), std::string::npos) << portLog();
}

// The spooler is killed after the monitor handed a job over and before its
// own record of the job's end was on disk (the test puts the record back):
// it prints the job again when it starts, and the service, which has it
// already, does not announce it a second time.
TEST_F(CaptureRestart, AJobTheSpoolerPrintsAgainAfterACrashIsAnnouncedOnce) {
    const uint32_t job = printHeldKeepingSpoolerRecords("printed once.txt", "only once\n");
    ASSERT_NE(job, 0u) << chain->serviceLog() << portLog();
    ASSERT_TRUE(killSpoolerWithRecords()) << chain->spooler->log();
    // The job runs again and is captured again.
    ASSERT_TRUE(eventually([&] { return count(portLog(), "EndDocPort end") >= 2; }, 60s)) << portLog();
    EXPECT_TRUE(quorvel::testing::waitForJobEnd(job, 60s).has_value());
    announceSentinel();
    EXPECT_EQ(announced()["printed once.txt"], 1) << chain->serviceLog();
    EXPECT_NE(eventLog().find("this second capture of it is dropped"), std::string::npos) << eventLog();
    EXPECT_EQ(chain->requestsFor(2).size(), 2u);
}

// The spooler prints a job the service holds again after a crash (the test
// puts its record back), and the user cancels that print while the service
// is away; the spooler restarts once more. At its start the service deletes
// the copy it holds and tells the server the job was deleted; it is never
// printed.
TEST_F(CaptureRestart, ACancelOfAJobPrintedAgainReachesTheCopyTheServiceHolds) {
    const uint32_t job =
        printHeldKeepingSpoolerRecords("cancelled when printed again.txt", "printed, then cancelled\n");
    ASSERT_NE(job, 0u) << chain->serviceLog() << portLog();
    const std::string uuid = chain->requestsFor(1).at(0).text("replyText");
    ASSERT_TRUE(fs::exists(chain->spoolFolder() / (uuid + ".quorvel.x")));
    ASSERT_EQ(chain->stopService(), 0u);

    ASSERT_TRUE(killSpoolerWithRecords()) << chain->spooler->log();
    ASSERT_TRUE(monitorWaits(2)) << portLog();
    cancel(job);
    EXPECT_EQ(quorvel::testing::waitForJobEnd(job, 60s), sp::JOB_OUTCOME_DELETED) << chain->spooler->log();
    chain->spooler->stop();
    ASSERT_TRUE(chain->spooler->start()) << chain->spooler->log();

    startService();
    expectHeldCopyCancelled(uuid, 60s);
    EXPECT_EQ(announced()["cancelled when printed again.txt"], 1);
}

// As above, with the service running all along: the spooler, killed, holds
// the job again when it starts (its printer is paused, so the print waits),
// and the user cancels it there. Within seconds the service deletes the copy
// it holds and tells the server the job was deleted; a release prints
// nothing.
TEST_F(CaptureRestart, ACancelOfAJobPrintedAgainIsActedOnWhileTheServiceRuns) {
    const uint32_t job = printHeldKeepingSpoolerRecords("cancelled while held.txt", "printed, then cancelled\n");
    ASSERT_NE(job, 0u) << chain->serviceLog() << portLog();
    const std::string uuid = chain->requestsFor(1).at(0).text("replyText");
    ASSERT_TRUE(fs::exists(chain->spoolFolder() / (uuid + ".quorvel.x")));

    const std::string printer = platform::text::toUtf8(CaptureChain::kPrinter, platform::text::substitute);
    ASSERT_EQ(chain->spoolctl({"pause-printer", printer}, root.path() / "pause.out"), 0u)
        << readFile(root.path() / "pause.out");
    ASSERT_TRUE(killSpoolerWithRecords()) << chain->spooler->log();
    ASSERT_TRUE(quorvel::testing::findJob(CaptureChain::kPrinter, job).has_value()) << chain->spooler->log();
    cancel(job);
    expectHeldCopyCancelled(uuid, 20s);
    if (HasFatalFailure()) return;

    // A job held and printed as usual keeps its copy.
    ASSERT_EQ(chain->spoolctl({"resume-printer", printer}, root.path() / "resume.out"), 0u);
    announceSentinel();
    const std::string sentinel = chain->requestsFor(1).back().text("replyText");
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(fs::exists(chain->spoolFolder() / (sentinel + ".quorvel.x"))) << chain->serviceLog();
    EXPECT_EQ(chain->requestsFor(5).size(), 1u);
}

// The monitor's host is killed while it waits to hand a job over (the
// service is away): the capture's ticket stays. The user cancels the job,
// and 5000 other jobs end before the service starts, more than the spooler
// keeps the ends of. The cancel holds: the job is never announced, and the
// event log says why it is not printed.
TEST_F(CaptureRestart, ACancelHoldsHoweverManyJobsEndBeforeTheServiceTakesTheCaptureIn) {
    const uint32_t job = printUntilTheMonitorWaits("cancelled long ago.txt", "a cancelled document\n");
    ASSERT_NE(job, 0u) << portLog();
    ASSERT_TRUE(killMonitorHost());
    cancel(job);
    ASSERT_EQ(quorvel::testing::waitForJobEnd(job, 60s), sp::JOB_OUTCOME_DELETED) << chain->spooler->log();
    ASSERT_TRUE(eventually([&] { return tickets() == 1; })) << "the killed host's ticket stays";

    // Other jobs end: begun and given up on a printer of their own.
    sp::PortInfo port;
    port.pName = u"C:\\out\\other.prn";
    ASSERT_EQ(sp::addPortEx(u"", 1, port, u"Local Port"), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::addPrinter(u"Other", u"C:\\out\\other.prn"), sp::ERROR_SUCCESS);
    sp::ScopedPrinter other;
    ASSERT_EQ(sp::openPrinter(u"Other", other.put()), sp::ERROR_SUCCESS);
    for (int i = 0; i < 5000; ++i) {
        sp::DocInfo doc;
        doc.pDocName = u"given up";
        uint32_t id = 0;
        ASSERT_EQ(sp::startDocPrinter(other.get(), 1, doc, &id), sp::ERROR_SUCCESS);
        ASSERT_EQ(sp::abortPrinter(other.get()), sp::ERROR_SUCCESS);
    }
    uint32_t outcome = 0;
    ASSERT_EQ(sp::jobOutcome(job, &outcome), sp::ERROR_NOT_FOUND) << "the spooler still knows the cancel";

    startService();
    announceSentinel();
    EXPECT_EQ(announced().count("cancelled long ago.txt"), 0u) << chain->serviceLog();
    EXPECT_EQ(announced().size(), 1u);
    // Said as a job not printed, which is how a loss reads in the event log.
    EXPECT_NE(quorvel::testing::eventLogText().find("Job not printed: document \"cancelled long ago.txt\""),
              std::string::npos)
        << eventLog();
    EXPECT_NE(eventLog().find("may have been cancelled"), std::string::npos) << eventLog();
    EXPECT_EQ(tickets(), 0u);
}

// The monitor's host is killed while it waits to hand a job over, and the
// spooler, stopped, finds the job's data gone at its next start: it drops
// the job. The capture the service takes in later is not announced as if
// all were well: the event log says the job is lost, and why.
TEST_F(CaptureRestart, ACaptureOfAJobTheSpoolerDroppedAtItsStartIsReportedLost) {
    const uint32_t job = printUntilTheMonitorWaits("dropped at start.txt", "a document whose spool data goes\n");
    ASSERT_NE(job, 0u) << portLog();
    // Paused, the spooler does not send the job to a new host.
    const std::string printer = platform::text::toUtf8(CaptureChain::kPrinter, platform::text::substitute);
    ASSERT_EQ(chain->spoolctl({"pause-printer", printer}, root.path() / "pause.out"), 0u)
        << readFile(root.path() / "pause.out");
    ASSERT_TRUE(killMonitorHost());
    chain->spooler->stop();
    char data[32];
    std::snprintf(data, sizeof data, "%05u.SPL", job);
    ASSERT_TRUE(fs::remove(platform::paths::spoolDir() / data));
    ASSERT_TRUE(chain->spooler->start()) << chain->spooler->log();
    uint32_t outcome = 0;
    ASSERT_EQ(sp::jobOutcome(job, &outcome), sp::ERROR_SUCCESS) << chain->spooler->log();
    EXPECT_EQ(outcome, sp::JOB_OUTCOME_DROPPED);
    ASSERT_EQ(tickets(), 1u) << "the killed host's ticket stays";
    ASSERT_EQ(chain->spoolctl({"resume-printer", printer}, root.path() / "resume.out"), 0u)
        << readFile(root.path() / "resume.out");

    startService();
    announceSentinel();
    EXPECT_EQ(announced().count("dropped at start.txt"), 0u) << chain->serviceLog();
    const auto saysLost = [&] {
        std::istringstream lines(eventLog());
        for (std::string line; std::getline(lines, line);)
            if (line.find("Job not printed: document") != std::string::npos &&
                line.find("dropped at start.txt") != std::string::npos &&
                line.find("the spooler dropped spooler job " + std::to_string(job)) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(saysLost()) << eventLog();
    EXPECT_EQ(eventLog().find("may have been cancelled"), std::string::npos) << eventLog();
    EXPECT_EQ(tickets(), 0u);
}

// With PreSpoolCheck, the monitor waiting two minutes for the service.
class CaptureRestartPreSpool : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(chain.setUp(&why)) << why;
        portLog = (platform::paths::logDir() / "quorvelportlog.txt").string();
    }
    static CaptureChain::Options preSpoolOptions() {
        CaptureChain::Options options;
        options.preSpoolCheck = true;
        options.settings = {{u"ServicePipeWaitSeconds", 120}};
        return options;
    }
    // Once a job printed last has been spooled at the server (so everything
    // before it is done): the document had one print request and the
    // server two spool dones in all.
    void expectAnnouncedOnce(const std::string& document) {
        const uint32_t last = chain.print("last", 1, {::geteuid(), 0, 0, 0}, u"last.txt");
        ASSERT_NE(last, 0u);
        ASSERT_TRUE(chain.waitForCommand(2, 2)) << chain.serviceLog() << readFile(portLog);
        size_t checks = 0;
        for (const auto& r : chain.requestsFor(1)) checks += r.text("documentName") == document;
        EXPECT_EQ(checks, 1u) << chain.serviceLog() << readFile(portLog);
    }

    // Starts the service and a job that the service checked and that still
    // spools (its pre-spool check answered, its data not ended): `spooling`.
    struct Spooling {
        sp::ScopedPrinter printer;  // the handle that spools it
        uint32_t job = 0;
        std::string uuid;           // the server's job id
    } spooling;
    void spoolPastItsCheck(const std::u16string& name) {
        std::string why;
        ASSERT_TRUE(chain.startService(&why)) << why;
        startSpooling(spooling.printer, name, quorvel::testing::documentBytes(1536 * 1024), spooling.job);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(chain.waitForCommand(1)) << chain.serviceLog() << readFile(portLog);
        spooling.uuid = chain.requestsFor(1).at(0).text("replyText");
        ASSERT_TRUE(eventually([&] { return readFile(portLog).find("StartDocPort end") != std::string::npos; }))
            << readFile(portLog);
    }

    quorvel::testing::TempRoot root;
    CaptureChain chain{preSpoolOptions()};
    std::string portLog;
};

// With PreSpoolCheck: the job is announced by its pre-spool check, then
// quorvelsrv is killed, and spoolerd is killed while the monitor waits to
// hand the job over. The restarted spooler runs the job again and its
// monitor asks again: the service answers as it did the first time, and
// the server gets one print request and one spool done for the print.
TEST_F(CaptureRestartPreSpool, ACheckAskedAgainAfterASpoolerCrashIsAnsweredAsBefore) {
    std::string why;
    ASSERT_TRUE(chain.startService(&why)) << why;

    const std::string data = quorvel::testing::documentBytes(3 * 1024 * 1024);
    const uint32_t half = uint32_t(data.size() / 2);
    sp::ScopedPrinter printer;
    uint32_t job = 0;
    startSpooling(printer, u"asked twice.txt", data.substr(0, half), job);
    if (HasFatalFailure()) return;
    uint32_t written = 0;
    ASSERT_TRUE(chain.waitForCommand(1)) << chain.serviceLog() << readFile(portLog);
    const std::string uuid = chain.requestsFor(1).at(0).text("replyText");
    // The monitor has the answer.
    ASSERT_TRUE(eventually([&] { return readFile(portLog).find("StartDocPort end") != std::string::npos; }))
        << readFile(portLog);
    ASSERT_EQ(readFile(portLog).find("no service contact"), std::string::npos) << readFile(portLog);
    ::kill(chain.service.id(), SIGKILL);
    (void)chain.service.wait(60s);
    ASSERT_EQ(sp::writePrinter(printer.get(), data.data() + half, uint32_t(data.size()) - half, &written),
              sp::ERROR_SUCCESS);
    ASSERT_EQ(sp::endDocPrinter(printer.get()), sp::ERROR_SUCCESS);
    printer.reset();
    // The monitor has the whole job and waits for the service.
    ASSERT_TRUE(eventually([&] { return readFile(portLog).find("Getting thin client IP") != std::string::npos; }))
        << readFile(portLog);

    chain.spooler->kill();
    ASSERT_TRUE(chain.spooler->start()) << chain.spooler->log();
    ASSERT_TRUE(chain.startService(&why)) << why;
    ASSERT_TRUE(chain.waitForCommand(2)) << chain.serviceLog() << readFile(portLog);
    EXPECT_TRUE(quorvel::testing::waitForJobEnd(job, 60s).has_value());
    expectAnnouncedOnce("asked twice.txt");
    const auto spoolDone = chain.requestsFor(2);
    ASSERT_EQ(spoolDone.size(), 2u);
    EXPECT_EQ(spoolDone[0].text("jobReference"), uuid);
    EXPECT_EQ(spoolDone[0].number("jobSize"), int64_t(data.size()));
    EXPECT_EQ(readFile(chain.spoolFolder() / (uuid + ".quorvel.x")), data);
}

// With PreSpoolCheck: spoolerd is killed while the service waits for the
// server's answer to the job's pre-spool check. The restarted spooler runs
// the job again and its monitor asks again while the first check is still
// asked: the second waits for the first and gets its answer.
TEST_F(CaptureRestartPreSpool, ACheckAskedAgainWhileTheFirstIsAskedWaitsForItsAnswer) {
    std::atomic<int> asked{0}, answered{0};
    chain.server.setHandler(1, [&](trans::CQVLCommClass& c, quorvel::testing::RecordedRequest& r) {
        if (asked++ == 0) std::this_thread::sleep_for(3s);  // the first check takes its time
        quorvel::testing::FakePrintServer::handlePrintRequest(chain.server, c, r);
        ++answered;
    });
    std::string why;
    ASSERT_TRUE(chain.startService(&why)) << why;
    const std::string data = quorvel::testing::documentBytes(64 * 1024);
    const uint32_t job = chain.print(data, 1, {::geteuid(), 0, 0, 0}, u"asked while asking.txt");
    ASSERT_NE(job, 0u);
    ASSERT_TRUE(eventually([&] { return asked.load() >= 1; })) << readFile(portLog);
    chain.spooler->kill();
    ASSERT_TRUE(chain.spooler->start()) << chain.spooler->log();
    ASSERT_TRUE(chain.waitForCommand(2)) << chain.serviceLog() << readFile(portLog);
    EXPECT_TRUE(quorvel::testing::waitForJobEnd(job, 60s).has_value());
    // Every print request the server took is answered (and recorded).
    EXPECT_TRUE(eventually([&] { return answered.load() == asked.load(); }));
    expectAnnouncedOnce("asked while asking.txt");
    EXPECT_EQ(chain.requestsFor(2).at(0).number("jobSize"), int64_t(data.size()));
}

// quorvelsrv is killed after it kept the server's job UUID and before the
// server heard that the job is spooled (the server does not answer the
// notice): the next start tells it, once, and does not announce the job
// again; a start after that sends nothing more.
// A spool done the server does not answer, cut off by a kill -9 or by a
// stop: the job stays held under the server's id, and the next start tells
// the server once.
void CaptureRestart::spoolDoneCutOffIsSentAtTheNextStart(bool kill) {
    quorvel::testing::SpoolDoneAnswer unanswered;
    unanswered.noAnswer = true;
    chain->server.setSpoolDoneAnswer(unanswered);
    regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"Retries", 1000);
    startService();
    const uint32_t job = printWithSpoolctl("told late.txt", "told late\n");
    ASSERT_NE(job, 0u);
    ASSERT_TRUE(chain->waitForCommand(2, 2)) << chain->serviceLog();
    const std::string uuid = chain->requestsFor(1).at(0).text("replyText");
    ASSERT_FALSE(uuid.empty());
    if (kill) {
        ::kill(chain->service.id(), SIGKILL);
        (void)chain->service.wait(60s);
    } else {
        EXPECT_EQ(chain->stopService(), 0u) << chain->serviceLog();
    }

    chain->server.setSpoolDoneAnswer({});
    chain->server.clearRequests();
    startService();
    const auto toldFor = [&] {
        int n = 0;
        for (const auto& r : chain->requestsFor(2)) n += r.text("jobReference") == uuid;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return toldFor() >= 1; }, 60s)) << chain->serviceLog();
    announceSentinel();
    EXPECT_EQ(toldFor(), 1) << chain->serviceLog();
    EXPECT_EQ(announced().count("told late.txt"), 0u) << chain->serviceLog();
    // Held under the server's id as before.
    EXPECT_EQ(readFile(chain->spoolFolder() / (uuid + ".quorvel.x")), "told late\n");

    EXPECT_EQ(chain->stopService(), 0u);
    startService();
    announceSentinel("second sentinel.txt");
    EXPECT_EQ(toldFor(), 1) << chain->serviceLog();
}

TEST_F(CaptureRestart, ASpoolDoneCutOffByAKillIsSentAtTheNextStart) { spoolDoneCutOffIsSentAtTheNextStart(true); }

TEST_F(CaptureRestart, ASpoolDoneCutOffByAStopIsSentAtTheNextStart) { spoolDoneCutOffIsSentAtTheNextStart(false); }

// The queue's printer: a raw sink that gets every job printed without a
// release by the server.
void printToSink(quorvel::testing::peers::RawSink& sink) {
    ASSERT_TRUE(sink.start(true));
    regWriteDword(HKEY_LOCAL_MACHINE, std::u16string(client::keys::kQueues) + u"\\" + CaptureChain::kQueue, u"port",
                  sink.port());
}

// A monitor hands its job over as soon as the service pipe is up, while the
// start-up scan still takes in leftovers (hand-over files a lost job store
// left) and the server takes 3 s to answer: the job is announced by its
// intake alone and held; nothing of it goes to printing without the server.
TEST_F(CaptureRestart, AJobHandedOverDuringTheStartUpScanIsAnnouncedByItsIntakeAlone) {
    quorvel::testing::peers::RawSink printer;
    printToSink(printer);
    if (HasFatalFailure()) return;
    chain->server.setHandler(1, [&](trans::CQVLCommClass& c, quorvel::testing::RecordedRequest& r) {
        std::this_thread::sleep_for(3s);
        quorvel::testing::FakePrintServer::handlePrintRequest(chain->server, c, r);
    });
    for (int i = 0; i < 100; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "6f1c0e52-1111-4000-8000-%012d.quorvel.h", i);
        quorvel::testing::writeFile(chain->spoolFolder() / name, "left over " + std::to_string(i));
    }
    const std::string data = "handed over at the start\n";
    ASSERT_NE(printWithSpoolctl("handed over at start.txt", data), 0u);
    ASSERT_TRUE(monitorWaits()) << portLog();
    startService();
    std::string uuid;
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : chain->requestsFor(1))
            if (r.text("documentName") == "handed over at start.txt") uuid = r.text("replyText");
        return !uuid.empty();
    }, 60s)) << chain->serviceLog();
    announceSentinel();
    EXPECT_EQ(announced()["handed over at start.txt"], 1) << chain->serviceLog();
    int told = 0;
    for (const auto& r : chain->requestsFor(2)) told += r.text("jobReference") == uuid;
    EXPECT_EQ(told, 1) << chain->serviceLog();
    EXPECT_EQ(readFile(chain->spoolFolder() / (uuid + ".quorvel.x")), data) << chain->serviceLog();
    EXPECT_EQ(eventLog().find("while announcing it"), std::string::npos) << eventLog();
    EXPECT_EQ(printer.received(), "") << chain->serviceLog();
}

// quorvelsrv is killed while the server cannot be reached: the capture's
// print request never left, so the next start announces it as a new job
// (held, never printed without a release), and the event log says so.
TEST_F(CaptureRestart, ACaptureWhosePrintRequestWasNeverSentIsAnnouncedAtTheNextStart) {
    quorvel::testing::peers::RawSink printer;
    printToSink(printer);
    if (HasFatalFailure()) return;
    chain->server.stop();
    regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"Retries", 1000);
    startService();
    const std::string data = "never sent\n";
    ASSERT_NE(printWithSpoolctl("never sent.txt", data), 0u);
    ASSERT_TRUE(eventually([&] { return eventLog().find("sendPrintRequest call retry 1") != std::string::npos; }, 60s))
        << chain->serviceLog();
    ::kill(chain->service.id(), SIGKILL);
    (void)chain->service.wait(60s);

    ASSERT_TRUE(chain->server.start());
    startService();
    announceSentinel();
    EXPECT_EQ(announced()["never sent.txt"], 1) << chain->serviceLog();
    std::string uuid;
    for (const auto& r : chain->requestsFor(1))
        if (r.text("documentName") == "never sent.txt") uuid = r.text("replyText");
    int told = 0;
    for (const auto& r : chain->requestsFor(2)) told += !uuid.empty() && r.text("jobReference") == uuid;
    EXPECT_EQ(told, 1) << chain->serviceLog();
    EXPECT_EQ(readFile(chain->spoolFolder() / (uuid + ".quorvel.x")), data);
    EXPECT_NE(eventLog().find("before its print request was sent; it is announced now"), std::string::npos)
        << eventLog();
    EXPECT_EQ(printer.received(), "");
}

// The server takes the print request and does not answer; quorvelsrv is
// killed meanwhile. The request may have reached the server, but its answer
// (the job's id there) is lost, so the workstation cannot name it: the next
// start announces the job again, and when the server answers it is held
// under the new id until it is released, never printed without the server.
// The event log says the request may have reached the server, never that
// the server cannot be reached.
TEST_F(CaptureRestart, ACaptureWhoseAnswerWasLostInAKillIsAnnouncedAgainAndWaitsForItsRelease) {
    quorvel::testing::peers::RawSink printer;
    printToSink(printer);
    if (HasFatalFailure()) return;
    std::atomic<int> asked{0};
    std::atomic<bool> released{false};
    chain->server.setHandler(1, [&](trans::CQVLCommClass&, quorvel::testing::RecordedRequest&) {
        ++asked;
        for (int i = 0; i < 600 && !released; ++i) std::this_thread::sleep_for(50ms);
    });
    startService();
    const std::string data = "answer lost\n";
    ASSERT_NE(printWithSpoolctl("answer lost.txt", data), 0u);
    ASSERT_TRUE(eventually([&] { return asked.load() >= 1; }, 60s)) << chain->serviceLog();
    ::kill(chain->service.id(), SIGKILL);
    (void)chain->service.wait(60s);
    released = true;
    chain->server.setHandler(1, [&](trans::CQVLCommClass& c, quorvel::testing::RecordedRequest& r) {
        quorvel::testing::FakePrintServer::handlePrintRequest(chain->server, c, r);
    });

    startService();
    announceSentinel();
    EXPECT_EQ(asked.load(), 1) << "the request whose answer was lost";
    EXPECT_EQ(announced()["answer lost.txt"], 1) << "announced again at the start\n" << chain->serviceLog();
    std::string uuid;
    for (const auto& r : chain->requestsFor(1))
        if (r.text("documentName") == "answer lost.txt") uuid = r.text("replyText");
    bool toldSpooled = false;
    for (const auto& r : chain->requestsFor(2)) toldSpooled = toldSpooled || r.text("jobReference") == uuid;
    EXPECT_TRUE(toldSpooled) << uuid << "\n" << chain->serviceLog();
    EXPECT_TRUE(chain->requestsFor(14).empty()) << "nothing was printed without the server";
    const std::string events = eventLog();
    EXPECT_NE(events.find("may have reached the server without its answer being kept, so it is announced again"),
              std::string::npos)
        << events;
    EXPECT_EQ(events.find("cannot be reached"), std::string::npos) << events;
    EXPECT_EQ(printer.received(), "") << "printed without a release";

    quorvel::testing::peers::RawSink releaseSink;
    ASSERT_TRUE(releaseSink.start());
    EXPECT_EQ(chain->commenceRaw(uuid, releaseSink.port()), 7) << chain->serviceLog();
    EXPECT_TRUE(releaseSink.waitForBytes(data.size(), 60s));
    EXPECT_EQ(releaseSink.received(), data);
    EXPECT_EQ(printer.received(), "");
}

// Leftovers of captures at start: an empty spool file goes; one with data
// and no ticket (of no job the spooler holds) is kept aside and reported
// once, not at every start.
TEST_F(CaptureRestart, EmptyLeftoverSpoolFilesAreRemovedAtStart) {
    quorvel::testing::writeFile(chain->spoolFolder() / "QuoBEEF.tmp", "");
    quorvel::testing::writeFile(chain->spoolFolder() / "QuoCAFE.tmp", "some bytes");
    startService();
    announceSentinel();
    EXPECT_FALSE(fs::exists(chain->spoolFolder() / "QuoBEEF.tmp"));
    EXPECT_FALSE(fs::exists(chain->spoolFolder() / "QuoCAFE.tmp"));
    EXPECT_EQ(quorvel::testing::readFile(chain->spoolFolder() / "QuoCAFE.tmp.left"), "some bytes");
    const std::string reported = "QuoCAFE.tmp (10 bytes) was left by a capture";
    EXPECT_EQ(count(eventLog(), reported), 1u) << eventLog();
    EXPECT_EQ(chain->stopService(), 0u);
    startService();
    announceSentinel("second sentinel.txt");
    EXPECT_EQ(count(eventLog(), reported), 1u) << eventLog();
}

// Jobs printed while quorvelsrv is stopped, started and killed, and spoolerd
// killed, at random moments: each job is announced once and is then held
// and releasable (it prints whole), or is still in the spooler with its
// data, or an event-log entry names its loss or failure; none twice. A job
// whose print request a kill cut off before its answer was kept is announced
// again at the next start (the event log says so) and is then held as well.
TEST_F(CaptureRestart, JobsPrintedThroughStopsAndKillsAreAnnouncedOnce) {
    startService();
    const uint32_t seed = uint32_t(std::chrono::steady_clock::now().time_since_epoch().count());
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::map<std::string, uint32_t> printed;  // document -> spooler job
    std::map<std::string, std::string> bytesOf;  // document -> its bytes
    int serviceKills = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (int round = 0; round < 24 && std::chrono::steady_clock::now() < until; ++round) {
        const std::string name = "round " + std::to_string(round) + ".txt";
        const std::string data = quorvel::testing::documentBytes(16 * 1024 + random() % 65536);
        const uint32_t job = chain->print(data, 1, {::geteuid(), 0, 0, 0},
                                          platform::text::toUtf16(name, platform::text::substitute));
        if (job != 0) {
            printed[name] = job;
            bytesOf[name] = data;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
        switch (random() % 4) {
            case 0:
                EXPECT_EQ(chain->stopService(), 0u) << chain->serviceLog();
                startService();
                break;
            case 1:
                ::kill(chain->service.id(), SIGKILL);
                ++serviceKills;
                (void)chain->service.wait(60s);
                startService();
                break;
            case 2:
                chain->spooler->kill();
                ASSERT_TRUE(chain->spooler->start()) << chain->spooler->log();
                break;
            default: break;
        }
        if (HasFatalFailure()) return;
    }
    // Everything settles: a last restart of both takes in what was left.
    chain->spooler->stop();
    ASSERT_TRUE(chain->spooler->start()) << chain->spooler->log();
    EXPECT_EQ(chain->stopService(), 0u);
    startService();
    for (const auto& [name, job] : printed) {
        eventually([&] {
            const auto j = quorvel::testing::findJob(CaptureChain::kPrinter, job);
            return !j || (j->Status & sp::JOB_STATUS_PAUSED);
        }, 60s);
    }
    announceSentinel();
    const auto counts = announced();
    const std::string events = eventLog();
    std::map<std::string, std::string> uuidOf;  // document -> the server's job UUID
    for (const auto& r : chain->requestsFor(1)) uuidOf[r.text("documentName")] = r.text("replyText");
    // One sink takes every release in turn: each adds its document whole.
    quorvel::testing::peers::RawSink sink;
    ASSERT_TRUE(sink.start(true));
    for (const auto& [name, job] : printed) {
        const auto it = counts.find(name);
        const int n = it == counts.end() ? 0 : it->second;
        // A print request cut off before its answer was kept is sent again
        // at the next start (the event log says so), once per such kill.
        if (!quorvel::testing::reportsUnansweredRequest(events, name)) {
            EXPECT_LE(n, 1) << name << " announced " << n << " times";
        }
        if (n >= 1) {
            // Announced: held under the server's id (the last request's)
            // and printed whole on release.
            const std::string& uuid = uuidOf[name];
            bool toldSpooled = false;
            for (const auto& r : chain->requestsFor(2)) toldSpooled = toldSpooled || r.text("jobReference") == uuid;
            EXPECT_TRUE(toldSpooled) << name << " (" << uuid << ") announced without its spool done";
            const size_t before = sink.received().size();
            const int16_t code = chain->commenceRaw(uuid, sink.port());
            EXPECT_EQ(code, 7) << name << " (" << uuid << ") is not releasable\n" << chain->serviceLog() << portLog();
            if (code == 7) {
                EXPECT_TRUE(sink.waitForBytes(before + bytesOf[name].size(), 60s)) << name;
                const std::string received = sink.received();
                EXPECT_TRUE(received.size() == before + bytesOf[name].size() &&
                            received.compare(before, std::string::npos, bytesOf[name]) == 0)
                    << name << " printed " << received.size() - before << " bytes of " << bytesOf[name].size();
            }
            continue;
        }
        const auto kept = quorvel::testing::findJob(CaptureChain::kPrinter, job);
        const bool reported = quorvel::testing::reportsLoss(events, name);
        EXPECT_TRUE(kept.has_value() || reported) << name << " (spooler job " << job << ") was lost\n"
                                                  << chain->serviceLog() << portLog();
    }
    // Every announced job was told to the server as spooled, once. A kill -9
    // between the server's answer and the record's owed mark being cleared
    // makes the next start tell it again (the notice is idempotent), and a
    // notice whose answer was late is sent again by the retry: only these
    // repeat it.
    std::map<std::string, int> spoolDones;
    for (const auto& r : chain->requestsFor(2)) ++spoolDones[r.text("jobReference")];
    const bool retried = chain->serviceLog().find("sendPrintSpoolDone call retry") != std::string::npos ||
                         events.find("sendPrintSpoolDone call retry") != std::string::npos;
    for (const auto& [uuid, n] : spoolDones) {
        if (serviceKills > 0 || retried) EXPECT_LE(n, 2) << uuid;
        else EXPECT_EQ(n, 1) << uuid;
    }
}

// The capture ticket a killed monitor left is taken in when the service
// starts; the user cancelled the job after spoolerd had restarted and
// captured it again, and spoolerd restarted once more since: the cancel
// still holds for that first copy.
TEST_F(CaptureRestart, ACancelHoldsForTheCopyAKilledSpoolerLeftAcrossItsRestarts) {
    const uint32_t job = printWithSpoolctl("cancelled twice over.txt", "a document its user cancelled\n");
    ASSERT_NE(job, 0u);
    ASSERT_TRUE(monitorWaits()) << portLog();
    chain->spooler->kill();
    ASSERT_TRUE(chain->spooler->start()) << chain->spooler->log();
    // Printed again and captured again: the monitor waits once more.
    ASSERT_TRUE(monitorWaits(2)) << portLog();
    cancel(job);
    EXPECT_EQ(quorvel::testing::waitForJobEnd(job, 60s), sp::JOB_OUTCOME_DELETED) << chain->spooler->log();
    chain->spooler->stop();
    ASSERT_TRUE(chain->spooler->start()) << chain->spooler->log();
    // The outcome is still known after the restart.
    EXPECT_EQ(quorvel::testing::waitForJobEnd(job, 10s), sp::JOB_OUTCOME_DELETED);
    startService();
    announceSentinel();
    EXPECT_EQ(announced().count("cancelled twice over.txt"), 0u) << chain->serviceLog();
    EXPECT_EQ(chain->requestsFor(2).size(), 1u);
}

// A cancel answered just before spoolerd is killed holds: the job does not
// come back at the next start.
TEST_F(CaptureRestart, ACancelAnsweredBeforeAKillHolds) {
    {
        sp::ScopedPrinter printer;
        sp::PrinterDefaults all;
        all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
        ASSERT_EQ(sp::openPrinter(CaptureChain::kPrinter, printer.put(), &all), sp::ERROR_SUCCESS);
        ASSERT_EQ(sp::setPrinter(printer.get(), 0, nullptr, sp::PRINTER_CONTROL_PAUSE), sp::ERROR_SUCCESS);
    }
    const uint32_t job = printWithSpoolctl("cancelled then killed.txt", "cancelled\n");
    ASSERT_NE(job, 0u);
    cancel(job);
    chain->spooler->kill();
    ASSERT_TRUE(chain->spooler->start()) << chain->spooler->log();
    EXPECT_FALSE(quorvel::testing::findJob(CaptureChain::kPrinter, job).has_value());
    EXPECT_EQ(quorvel::testing::waitForJobEnd(job, 10s), sp::JOB_OUTCOME_DELETED);
}

// With PreSpoolCheck 1, a cancel while StartDocPort waits for the service:
// the check is never asked, and the server hears nothing of the job.
TEST_F(CaptureRestartPreSpool, ACancelWhileThePreSpoolCheckWaitsForTheServiceIsLookedAt) {
    const uint32_t job =
        chain.print("not to be announced", 1, {::geteuid(), 0, 0, 0}, u"cancelled before its check.txt");
    ASSERT_NE(job, 0u);
    ASSERT_TRUE(eventually([&] {
        const auto j = quorvel::testing::findJob(CaptureChain::kPrinter, job);
        return readFile(portLog).find("StartDocPort start") != std::string::npos && j &&
               (j->Status & sp::JOB_STATUS_PRINTING);
    })) << readFile(portLog);
    EXPECT_EQ(chain.spoolctl({"cancel", std::to_string(job)}, root.path() / "cancel.out"), 0u)
        << readFile(root.path() / "cancel.out");
    EXPECT_EQ(quorvel::testing::waitForJobEnd(job, 60s), sp::JOB_OUTCOME_DELETED) << chain.spooler->log();
    std::string why;
    ASSERT_TRUE(chain.startService(&why)) << why;
    const uint32_t last = chain.print("last", 1, {::geteuid(), 0, 0, 0}, u"last.txt");
    ASSERT_NE(last, 0u);
    ASSERT_TRUE(chain.waitForCommand(2)) << chain.serviceLog() << readFile(portLog);
    for (const auto& r : chain.requestsFor(1)) EXPECT_EQ(r.text("documentName"), "last.txt");
}

// With PreSpoolCheck 1 the server has the job's print request when the user
// cancels it while it spools: the server is told the job was deleted, and
// nothing is announced as spooled.
TEST_F(CaptureRestartPreSpool, ACancelAfterThePrintRequestIsToldToTheServer) {
    spoolPastItsCheck(u"cancelled after its check.txt");
    if (HasFatalFailure()) return;
    const uint32_t job = spooling.job;
    const std::string uuid = spooling.uuid;
    cancelAsAdministrator(job);
    if (HasFatalFailure()) return;
    (void)sp::endDocPrinter(spooling.printer.get());
    EXPECT_EQ(quorvel::testing::waitForJobEnd(job, 60s), sp::JOB_OUTCOME_DELETED) << chain.spooler->log();
    ASSERT_TRUE(chain.waitForCommand(5)) << chain.serviceLog() << readFile(portLog);
    const auto results = chain.requestsFor(5);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].text("jobText"), uuid);
    EXPECT_EQ(results[0].number("outcome"), 13);
    EXPECT_TRUE(chain.requestsFor(2).empty());
}

// With PreSpoolCheck 1 the server deletes the job (DELETE_JOB) while it
// still spools: it is answered as deleted, and the job that finishes
// spooling afterwards is neither held nor printed; the event log says so.
TEST_F(CaptureRestartPreSpool, AJobTheServerDeletesWhileItSpoolsIsNeitherHeldNorPrinted) {
    spoolPastItsCheck(u"deleted while it spools.txt");
    if (HasFatalFailure()) return;
    const uint32_t job = spooling.job;
    const std::string uuid = spooling.uuid;
    const int answer = chain.deleteHeldJob(uuid);
    ASSERT_EQ(sp::endDocPrinter(spooling.printer.get()), sp::ERROR_SUCCESS);
    EXPECT_NE(quorvel::testing::waitForJobEnd(job, 60s), 0u) << chain.spooler->log();
    // Once a later job is spooled at the server, the first has been taken
    // in or dropped.
    ASSERT_NE(chain.print("last", 1, {::geteuid(), 0, 0, 0}, u"last.txt"), 0u);
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : chain.requestsFor(2))
            if (r.text("jobReference") == chain.requestsFor(1).back().text("replyText")) return true;
        return false;
    })) << chain.serviceLog();
    EXPECT_EQ(answer, 1) << chain.serviceLog();
    for (const auto& r : chain.requestsFor(2)) EXPECT_NE(r.text("jobReference"), uuid) << "announced as spooled";
    EXPECT_FALSE(fs::exists(chain.spoolFolder() / (uuid + ".quorvel.h"))) << "held";
    quorvel::testing::peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    EXPECT_NE(chain.commenceRaw(uuid, sink.port()), 7) << "released";
    EXPECT_TRUE(sink.received().empty());
    EXPECT_TRUE(eventually([&] {
        const std::string log = quorvel::testing::eventLogText();
        return log.find("DELETE_JOB - the job was deleted by the print server before it finished spooling") !=
                   std::string::npos &&
               log.find("Job not printed: document \"deleted while it spools.txt\"") != std::string::npos;
    })) << chain.serviceLog();
}

}  // namespace
