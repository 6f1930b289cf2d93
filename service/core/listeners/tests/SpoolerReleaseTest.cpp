// A job of a local-printer queue: the job monitor pauses and holds it and
// announces it to the server; PRINT_COMMENCE releases it in the spooler.
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/src/spoolfolder/SpoolFolder.h"
#include "platform/spooler/Spooler.h"
#include "service/core/jobs/JobSupervision.h"
#include "service/core/jobs/Redundancy.h"
#include "service/core/print/OwedToServer.h"
#include "service/core/listeners/SpoolerJobMonitor.h"
#include "service/core/print/PrintWorker.h"
#include "service/core/listeners/tests/ListenerFixture.h"
#include "service/core/listeners/tests/LocalPrinterHelpers.h"
#include "testing/Eventually.h"
#include "testing/spooler/LocalPrinterSpooler.h"

using namespace listenertest;
namespace sp = platform::spooler;

namespace {

const std::u16string kLocal = u"Local1";
const std::u16string kLocalQueue = u"6f1c0e52-0000-4000-8000-0000000000q2";
const std::string kHeldJob = "44444444-4444-4444-8444-444444444444";

class SpoolerRelease : public ListenerService {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(spooler.start());
        ListenerService::SetUp();
        ASSERT_NO_FATAL_FAILURE(spooler.addPrinters({kLocal}));
        makeQueue(kLocalQueue, kLocal, false);
        timings->spoolerWatch.spoolingPoll = 20ms;
        // The monitor watches again after the spooler restarts: the first
        // watch is the one waited for.
        timings->spoolerWatch.watching = [this](const std::u16string&) {
            std::lock_guard lock(watchMutex);
            if (!watching) return;
            watching->set_value();
            watching.reset();
        };
    }
    void TearDown() override {
        stopMonitor();
        ListenerService::TearDown();
        spooler.stop();
    }
    void stopMonitor() {
        std::shared_ptr<client::ServiceThread> monitor;
        {
            std::lock_guard lock(client::CQVLService::threadListLock());
            for (auto& e : service->threadList())
                if (e.kind == client::kThreadJobMonitor) monitor = e.thread;
        }
        if (monitor) {
            monitor->requestStop();
            EXPECT_TRUE(monitor->waitEnded(60s));
        }
    }

    // The service goes and starts again with its job store: the job list is
    // written to the store as the program's stop does, or (`saved` false, a
    // kill) the store keeps what the run wrote through; then the start's
    // step that settles what the server is owed. The job monitor is not
    // started again.
    void restart(bool saved) {
        stopMonitor();
        client_.reset();
        ASSERT_TRUE(client::waitForPrintWorkers(60s));
        waitForWorkers();
        if (saved) {
            destroyServiceWithStore();
        } else {
            {
                std::lock_guard lock(client::CQVLService::jobListLock());
                service->jobList().clear();
            }
            service.reset();
        }
        makeServiceWithStore();
        client_ = std::make_unique<RunningListener>(*service, client::ListenPort::Client);
        ASSERT_TRUE(client_->ok);
        client::sendWhatTheServerIsOwed(*service);
    }

    // Starts the printer's job monitor and waits until it watches the spooler.
    void startMonitor() {
        std::future<void> watched;
        {
            std::lock_guard lock(watchMutex);
            watching.emplace();
            watched = watching->get_future();
        }
        ASSERT_TRUE(client::startJobMonitor(*service, kLocal));
        ASSERT_EQ(watched.wait_for(60s), std::future_status::ready);
    }
    struct Held {
        uint32_t spoolerJobId = 0;
        client::JobPtr job;
    };
    // Pauses the printer, prints to it and waits until the monitor has held
    // the job under the UUID the server gave it (a paused printer keeps even
    // a small job queued until then). The printer stays paused.
    void printHeld(const std::string& data, const std::u16string& document, const std::string& jobUuid, Held& held) {
        pausePrinter(kLocal, true);
        ASSERT_EQ(quorvel::testing::printBytes(kLocal, data, document, &held.spoolerJobId), sp::ERROR_SUCCESS);
        quorvel::testing::eventually([&] { return (held.job = findJob(jobUuid)) != nullptr; });
        ASSERT_NE(held.job, nullptr);
    }

    // The held job released while the printer stays paused: the resumed
    // job waits in the spooler while the release waits for its end.
    void releaseOnPausedPrinter(const Held& held) {
        EXPECT_EQ(commence(clientPort(), order(kHeldJob, 9100), 65), client::SJR_JOB_OK);
        ASSERT_TRUE(quorvel::testing::eventually([&] {
            const auto job = quorvel::testing::findJob(kLocal, held.spoolerJobId);
            return job && !(job->Status & sp::JOB_STATUS_PAUSED);
        }));
    }
    // That, and the service's stop while the release waits.
    void releaseAndStop(const Held& held) {
        ASSERT_NO_FATAL_FAILURE(releaseOnPausedPrinter(held));
        struct Resume {
            ~Resume() { client::CQVLService::setStopping(false); }
        } resume;
        client::CQVLService::setStopping(true);
        ASSERT_TRUE(client::waitForPrintWorkers(60s));
    }

    // The job is free and still holds its spooler job, taken.
    void expectStillHeld(const Held& held) {
        EXPECT_EQ(busyOf(held.job), 0);
        EXPECT_EQ(held.job->spoolerJobId, int32_t(held.spoolerJobId));
        EXPECT_EQ(held.job->printedWhole, 0);
        if (held.spoolerJobId < client::CQVLService::kSpoolerJobMarks) {
            EXPECT_TRUE(service->isSpoolerJobMarked(held.spoolerJobId));
        }
    }
    // A release again, the printer running: the spooler prints the job and
    // the server hears it printed, as the `results`-th command 5.
    void releaseAgainPrints(const Held& held, size_t results) {
        EXPECT_EQ(commence(clientPort(), order(kHeldJob, 9100), 65), client::SJR_JOB_OK);
        pausePrinter(kLocal, false);
        EXPECT_EQ(quorvel::testing::waitForJobEnd(held.spoolerJobId, 60s), sp::JOB_OUTCOME_PRINTED);
        ASSERT_TRUE(client::waitForPrintWorkers(60s));
        ASSERT_TRUE(server.waitForCommand(5, results));
        ASSERT_EQ(requestsFor(5).size(), results);
        EXPECT_EQ(requestsFor(5).back().number("outcome"), client::kPrintResultPrinted);
        EXPECT_EQ(held.job->spoolerJobId, -1);
    }

    // The spooler prints the job (the printer runs) or it is deleted there.
    void spoolerEnds(const Held& held, bool printed) {
        if (printed) {
            pausePrinter(kLocal, false);
        } else {
            sp::ScopedPrinter h;
            openAdmin(kLocal, h);
            ASSERT_EQ(sp::setJob(h.get(), held.spoolerJobId, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
        }
        EXPECT_EQ(quorvel::testing::waitForJobEnd(held.spoolerJobId, 60s),
                  printed ? sp::JOB_OUTCOME_PRINTED : sp::JOB_OUTCOME_DELETED);
    }

    // The outcomes of the results the server is owed for the job (marks in
    // the spool folder).
    std::vector<int64_t> owedFor(const std::string& jobUuid) const {
        std::vector<int64_t> out;
        for (const auto& e : std::filesystem::directory_iterator(spoolDir()))
            if (client::spoolfolder::endsWith(e.path().filename().string(), client::spoolfolder::kOwedResultSuffix))
                if (const auto owed = client::readOwedResult(e.path()); owed && owed->jobUuid == jobUuid)
                    out.push_back(owed->outcome);
        return out;
    }
    std::vector<int64_t> resultsHeard() const {
        std::vector<int64_t> out;
        for (const auto& r : requestsFor(5)) out.push_back(r.number("outcome"));
        return out;
    }

    // The monitor started, and one job held under kHeldJob.
    void holdOne(Held& held) {
        server.queuePrintAnswer({0, kHeldJob});
        ASSERT_NO_FATAL_FAILURE(startMonitor());
        ASSERT_NO_FATAL_FAILURE(printHeld("held data", u"held document", kHeldJob, held));
    }

    // The monitor started and a job printed to the paused printer, with
    // `command` sent to the service from the moment the server's answer to
    // the announcement is read until the job carries the id it names (a
    // server may act on a job as soon as it answered); the command's result.
    // The answer is applied once the command waits for it, or has its result.
    int printWithACommandBeforeTheAnswerApplies(const std::function<int()>& command, uint32_t& spoolerJobId) {
        std::promise<void> waiting;
        std::future<void> waited = waiting.get_future();
        std::once_flag once;
        std::promise<int> done;
        std::future<int> result = done.get_future();
        std::thread sender;
        timings->announcements.waiting = [&] { std::call_once(once, [&] { waiting.set_value(); }); };
        timings->announcements.answered = [&](const std::string&) {
            sender = std::thread([&] { done.set_value(command()); });
            quorvel::testing::eventually([&] {
                return waited.wait_for(0s) == std::future_status::ready ||
                       result.wait_for(0s) == std::future_status::ready;
            });
        };
        struct End {
            SpoolerRelease& t;
            std::thread& sender;
            ~End() {
                if (sender.joinable()) sender.join();
                t.timings->announcements.answered = nullptr;
                t.timings->announcements.waiting = nullptr;
            }
        } end{*this, sender};
        server.queuePrintAnswer({0, kHeldJob});
        startMonitor();
        pausePrinter(kLocal, true);
        if (quorvel::testing::printBytes(kLocal, "held data", u"held document", &spoolerJobId) != sp::ERROR_SUCCESS)
            return -100;
        if (result.wait_for(60s) != std::future_status::ready) return -101;
        return result.get();
    }

    client::testing::ScopedServiceTimings timings;
    quorvel::testing::LocalPrinterSpooler spooler;
    std::mutex watchMutex;
    std::optional<std::promise<void>> watching;
};

// Where the stop (or a kill) cut the release off, and what the spooler did
// with the job.
enum class Cut { duringTheWait, beforeTheResume };
struct CutRelease {
    const char* name;
    Cut cut;
    bool spoolerEndsItBeforeTheStart;
    bool printed;  // else deleted in the spooler
    bool stopAgain = false;  // the service's stop cuts the start's wait off, and it starts again
};

class SpoolerReleaseAtStart : public SpoolerRelease, public ::testing::WithParamInterface<CutRelease> {};

// A release whose result the server cannot take at once: how the spooler
// ends the job, and whether a kill came after the result was owed but
// before the job's record forgot the release.
struct UnsentRelease {
    const char* name;
    bool printed;  // else deleted in the spooler
    bool killedBeforeTheRecordForgotIt;
};
class SpoolerReleaseOwed : public SpoolerRelease, public ::testing::WithParamInterface<UnsentRelease> {};

}  // namespace

TEST_F(SpoolerRelease, AHeldSpoolerJobIsReleasedByPrintCommence) {
    Held held;
    ASSERT_NO_FATAL_FAILURE(holdOne(held));
    ASSERT_TRUE(server.waitForCommand(1, 1));
    const uint32_t id = held.spoolerJobId;
    const client::JobPtr job = held.job;
    EXPECT_EQ(job->spoolerJobId, int32_t(id));
    EXPECT_EQ(requestsFor(1)[0].text("documentName").empty(), false);
    const auto paused = quorvel::testing::findJob(kLocal, id);
    ASSERT_TRUE(paused.has_value());
    EXPECT_NE(paused->Status & sp::JOB_STATUS_PAUSED, 0u);
    pausePrinter(kLocal, false);

    EXPECT_EQ(commence(clientPort(), order(kHeldJob, 9100), 65), client::SJR_JOB_OK);
    EXPECT_EQ(quorvel::testing::waitForJobEnd(id, 60s), sp::JOB_OUTCOME_PRINTED);
    ASSERT_TRUE(server.waitForCommand(5, 1));
    ASSERT_TRUE(client::waitForPrintWorkers(60s));
    EXPECT_EQ(requestsFor(4)[0].number("status"), 0);
    EXPECT_EQ(requestsFor(5)[0].number("outcome"), 4);
    EXPECT_TRUE(owedFor(kHeldJob).empty());  // the server has it
    EXPECT_EQ(busyOf(job), 0);
    EXPECT_EQ(job->spoolerJobId, -1);
    if (id < client::CQVLService::kSpoolerJobMarks) {
        EXPECT_FALSE(service->isSpoolerJobMarked(id));
    }
}

TEST_F(SpoolerRelease, CommenceOfAVanishedSpoolerJobRemovesItAndAnswers9) {
    Held held;
    ASSERT_NO_FATAL_FAILURE(holdOne(held));
    const uint32_t id = held.spoolerJobId;
    {
        sp::ScopedPrinter h;
        sp::PrinterDefaults all;
        all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
        ASSERT_EQ(sp::openPrinter(kLocal, h.put(), &all), sp::ERROR_SUCCESS);
        ASSERT_EQ(sp::setJob(h.get(), id, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
    }
    EXPECT_EQ(quorvel::testing::waitForJobEnd(id, 60s), sp::JOB_OUTCOME_DELETED);
    EXPECT_EQ(commence(clientPort(), order(kHeldJob, 9100), 65), client::SJR_JOB_ERROR);
    EXPECT_EQ(findJob(kHeldJob), nullptr);
}

// A release the spooler does not answer (it stays away longer than it is
// waited for) is a failed print, not a printed job: the server hears the
// failure, and the job stays held with its spooler job for a release again.
TEST_F(SpoolerRelease, AReleaseTheSpoolerDoesNotAnswerFailsAndLeavesTheJobHeld) {
    timings->spoolerReturn = 2s;
    Held held;
    ASSERT_NO_FATAL_FAILURE(holdOne(held));
    spooler.stop();
    EXPECT_EQ(commence(clientPort(), order(kHeldJob, 9100), 65), client::SJR_JOB_OK);
    ASSERT_TRUE(client::waitForPrintWorkers(60s));
    EXPECT_TRUE(quorvel::testing::eventually([&] {
        return eventLog().find("Job failed to print") != std::string::npos;
    })) << eventLog();
    EXPECT_EQ(eventLog().find("Job printed"), std::string::npos) << eventLog();
    ASSERT_TRUE(server.waitForCommand(5, 1));
    EXPECT_EQ(requestsFor(5)[0].number("outcome"), client::kPrintResultCannotOpen);
    EXPECT_TRUE(owedFor(kHeldJob).empty());
    expectStillHeld(held);

    ASSERT_NO_FATAL_FAILURE(spooler.start());
    ASSERT_NO_FATAL_FAILURE(releaseAgainPrints(held, 2));
}

// A spooler that goes away just as the release asks it for the printer's
// jobs (a crash, then its restart) has not dropped the held job: the release
// waits for it, and the job prints once, the server told so.
TEST_F(SpoolerRelease, ASpoolerGoneAsTheReleaseLooksForTheJobDoesNotDropIt) {
    Held held;
    ASSERT_NO_FATAL_FAILURE(holdOne(held));
    pausePrinter(kLocal, false);  // the job itself stays paused, held
    std::once_flag once;
    std::thread back;
    timings->releaseLooksForJob = [&](int32_t) {
        std::call_once(once, [&] {
            spooler.stop();
            back = std::thread([&] {
                std::this_thread::sleep_for(300ms);
                spooler.start();
            });
        });
    };
    struct End {
        std::function<void(int32_t)>& hook;
        std::thread& back;
        ~End() {
            hook = nullptr;
            if (back.joinable()) back.join();
        }
    } end{timings->releaseLooksForJob, back};
    EXPECT_EQ(commence(clientPort(), order(kHeldJob, 9100), 65), client::SJR_JOB_OK) << eventLog();
    EXPECT_EQ(quorvel::testing::waitForJobEnd(held.spoolerJobId, 60s), sp::JOB_OUTCOME_PRINTED);
    ASSERT_TRUE(client::waitForPrintWorkers(60s));
    ASSERT_TRUE(server.waitForCommand(5, 1)) << eventLog();
    EXPECT_EQ(resultsHeard(), std::vector<int64_t>{client::kPrintResultPrinted}) << eventLog();
    EXPECT_EQ(held.job->spoolerJobId, -1);
    EXPECT_EQ(eventLog().find("cancelled in the spooler"), std::string::npos) << eventLog();
}

// The service's stop while the spooler still has the released job tells the
// server nothing; the job keeps its spooler job, and a release after it gets
// the spooler's real end.
TEST_F(SpoolerRelease, AStopDuringTheReleaseReportsNothingAndKeepsTheJobHeld) {
    Held held;
    ASSERT_NO_FATAL_FAILURE(holdOne(held));
    ASSERT_NO_FATAL_FAILURE(releaseAndStop(held));
    EXPECT_EQ(requestsFor(4).size(), 1u);
    EXPECT_TRUE(requestsFor(5).empty());
    expectStillHeld(held);

    ASSERT_NO_FATAL_FAILURE(releaseAgainPrints(held, 1));
}

// A delete after the spooler printed a job whose release a stop cut off is
// answered as too late.
TEST_F(SpoolerRelease, ADeleteAfterTheSpoolerPrintedAJobAStopCutOffIsAnsweredPrinted) {
    Held held;
    ASSERT_NO_FATAL_FAILURE(holdOne(held));
    const uint32_t id = held.spoolerJobId;
    ASSERT_NO_FATAL_FAILURE(releaseAndStop(held));
    pausePrinter(kLocal, false);
    EXPECT_EQ(quorvel::testing::waitForJobEnd(id, 60s), sp::JOB_OUTCOME_PRINTED);
    int8_t answer = -1;
    ASSERT_EQ(server.deleteJob("127.0.0.1", clientPort(), kHeldJob, {}, answer), 0);
    EXPECT_EQ(answer, 2);
    EXPECT_EQ(findJob(kHeldJob), nullptr);
    EXPECT_TRUE(requestsFor(5).empty());
}

// The server hears a held spooler job is deleted only once the spooler has
// deleted it; until then the job stays held, and a later delete tries again.
TEST_F(SpoolerRelease, ADeleteOfAHeldSpoolerJobIsAnsweredDoneOnlyOnceTheSpoolerDeletedIt) {
    Held held;
    ASSERT_NO_FATAL_FAILURE(holdOne(held));
    const uint32_t id = held.spoolerJobId;
    spooler.stop();
    int8_t answer = -1;
    ASSERT_EQ(server.deleteJob("127.0.0.1", clientPort(), kHeldJob, {}, answer), 0);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(findJob(kHeldJob), held.job);
    EXPECT_TRUE(quorvel::testing::eventually([&] {
        return eventLog().find("DELETE_JOB - the spooler could not delete its job " + std::to_string(id)) !=
                   std::string::npos &&
               eventLog().find("answered as not deleted (" + kHeldJob + ")") != std::string::npos;
    })) << eventLog();

    ASSERT_NO_FATAL_FAILURE(spooler.start());
    const auto kept = quorvel::testing::findJob(kLocal, id);
    ASSERT_TRUE(kept.has_value());
    EXPECT_NE(kept->Status & sp::JOB_STATUS_PAUSED, 0u);
    ASSERT_EQ(server.deleteJob("127.0.0.1", clientPort(), kHeldJob, {}, answer), 0);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(findJob(kHeldJob), nullptr);
    EXPECT_EQ(quorvel::testing::waitForJobEnd(id, 60s), sp::JOB_OUTCOME_DELETED);
}

// A delete that meets the release of a spooler job is answered with what the
// spooler did: deleted only when the spooler deleted it (and then the job is
// not reported printed), as printed when the spooler had printed it.
TEST_F(SpoolerRelease, ADeleteDuringTheReleaseIsAnsweredWithWhatTheSpoolerDid) {
    Held held;
    ASSERT_NO_FATAL_FAILURE(holdOne(held));
    const uint32_t id = held.spoolerJobId;
    ASSERT_NO_FATAL_FAILURE(releaseOnPausedPrinter(held));
    ASSERT_EQ(busyOf(held.job), 1);
    int8_t answer = -1;
    ASSERT_EQ(server.deleteJob("127.0.0.1", clientPort(), kHeldJob, {}, answer), 0);
    EXPECT_EQ(answer, 1);
    pausePrinter(kLocal, false);
    EXPECT_EQ(quorvel::testing::waitForJobEnd(id, 60s), sp::JOB_OUTCOME_DELETED);
    ASSERT_TRUE(client::waitForPrintWorkers(60s));
    ASSERT_TRUE(server.waitForCommand(5, 1));
    EXPECT_EQ(requestsFor(5)[0].number("outcome"), client::SJR_PRINTING_ABORTED);
    EXPECT_EQ(findJob(kHeldJob), nullptr);
}

// A delete or a release that comes as soon as the server answered the
// job's print request, before the job carries the id the answer names,
// acts on the job (it was answered "does not exist" and the job stayed
// held).
TEST_F(SpoolerRelease, ADeleteBeforeTheAnswerIsAppliedDeletesTheJob) {
    uint32_t id = 0;
    const int answer = printWithACommandBeforeTheAnswerApplies(
        [&] {
            int8_t a = -1;
            return server.deleteJob("127.0.0.1", clientPort(), kHeldJob, {}, a) == 0 ? int(a) : -1;
        },
        id);
    EXPECT_EQ(answer, 1) << eventLog();
    EXPECT_EQ(quorvel::testing::waitForJobEnd(id, 60s), sp::JOB_OUTCOME_DELETED);
    EXPECT_EQ(findJob(kHeldJob), nullptr);
}

TEST_F(SpoolerRelease, AReleaseBeforeTheAnswerIsAppliedPrintsTheJob) {
    uint32_t id = 0;
    const int answer = printWithACommandBeforeTheAnswerApplies(
        [&] { return int(commence(clientPort(), order(kHeldJob, 9100), 65)); }, id);
    EXPECT_EQ(answer, client::SJR_JOB_OK) << eventLog();
    pausePrinter(kLocal, false);
    EXPECT_EQ(quorvel::testing::waitForJobEnd(id, 60s), sp::JOB_OUTCOME_PRINTED);
    ASSERT_TRUE(client::waitForPrintWorkers(60s));
    ASSERT_TRUE(server.waitForCommand(5, 1));
    EXPECT_EQ(requestsFor(5).back().number("outcome"), client::kPrintResultPrinted);
}

// A released job the spooler deleted before it printed it (not at the
// server's word) did not print: the server hears so, and the job goes.
TEST_F(SpoolerRelease, AReleasedJobDeletedInTheSpoolerIsNotReportedPrinted) {
    Held held;
    ASSERT_NO_FATAL_FAILURE(holdOne(held));
    const uint32_t id = held.spoolerJobId;
    ASSERT_NO_FATAL_FAILURE(releaseOnPausedPrinter(held));
    {
        sp::ScopedPrinter h;
        openAdmin(kLocal, h);
        ASSERT_EQ(sp::setJob(h.get(), id, 0, nullptr, sp::JOB_CONTROL_DELETE), sp::ERROR_SUCCESS);
    }
    ASSERT_TRUE(client::waitForPrintWorkers(60s));
    ASSERT_TRUE(server.waitForCommand(5, 1));
    EXPECT_EQ(requestsFor(5)[0].number("outcome"), client::SJR_PRINTING_ABORTED);
    EXPECT_EQ(findJob(kHeldJob), nullptr);
    EXPECT_EQ(eventLog().find("Job printed"), std::string::npos) << eventLog();
    pausePrinter(kLocal, false);
}

TEST_F(SpoolerRelease, ADeleteAfterTheSpoolerPrintedTheReleasedJobIsAnsweredPrinted) {
    Held held;
    ASSERT_NO_FATAL_FAILURE(holdOne(held));
    const uint32_t id = held.spoolerJobId;
    pausePrinter(kLocal, false);
    EXPECT_EQ(commence(clientPort(), order(kHeldJob, 9100), 65), client::SJR_JOB_OK);
    EXPECT_EQ(quorvel::testing::waitForJobEnd(id, 60s), sp::JOB_OUTCOME_PRINTED);
    ASSERT_TRUE(client::waitForPrintWorkers(60s));
    ASSERT_TRUE(server.waitForCommand(5, 1));
    EXPECT_EQ(requestsFor(5)[0].number("outcome"), client::kPrintResultPrinted);
    int8_t answer = -1;
    ASSERT_EQ(server.deleteJob("127.0.0.1", clientPort(), kHeldJob, {}, answer), 0);
    EXPECT_EQ(answer, 2);
    EXPECT_EQ(findJob(kHeldJob), nullptr);
}

// A printer that keeps printed jobs lists a released job as printed after
// it left the job list; the next status change must not hold it again.
TEST_F(SpoolerRelease, AJobKeptAfterPrintingIsNeitherPausedNorAnnouncedAgain) {
    {
        sp::ScopedPrinter h;
        openAdmin(kLocal, h);
        sp::PrinterInfo info;
        uint32_t needed = 0;
        ASSERT_EQ(sp::getPrinter(h.get(), 2, &info, 64 * 1024, &needed), sp::ERROR_SUCCESS);
        info.Attributes |= sp::PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS;
        ASSERT_EQ(sp::setPrinter(h.get(), 2, &info, 0), sp::ERROR_SUCCESS);
    }
    const std::string secondJob = "55555555-5555-4555-8555-555555555555";
    server.queuePrintAnswer({0, kHeldJob});
    server.queuePrintAnswer({0, secondJob});
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    Held firstHeld;
    ASSERT_NO_FATAL_FAILURE(printHeld("kept data", u"kept document", kHeldJob, firstHeld));
    const uint32_t first = firstHeld.spoolerJobId;
    pausePrinter(kLocal, false);
    EXPECT_EQ(commence(clientPort(), order(kHeldJob, 9100), 65), client::SJR_JOB_OK);
    ASSERT_TRUE(server.waitForCommand(5, 1));
    ASSERT_TRUE(client::waitForPrintWorkers(60s));
    ASSERT_TRUE(quorvel::testing::eventually([&] {
        const auto kept = quorvel::testing::findJob(kLocal, first);
        return kept && (kept->Status & sp::JOB_STATUS_PRINTED);
    }));

    // Another job's status changes wake the monitor; only that job is new.
    Held second;
    ASSERT_NO_FATAL_FAILURE(printHeld("second data", u"second document", secondJob, second));
    EXPECT_EQ(second.job->spoolerJobId, int32_t(second.spoolerJobId));
    // One more round of notifications for the monitor to act on.
    pausePrinter(kLocal, false);
    pausePrinter(kLocal, true);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(requestsFor(1).size(), 2u);
    const auto firstNow = quorvel::testing::findJob(kLocal, first);
    ASSERT_TRUE(firstNow.has_value());
    EXPECT_EQ(firstNow->Status & sp::JOB_STATUS_PAUSED, 0u);
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        EXPECT_FALSE(client::hasSpoolerJob(*service, int32_t(first)));
    }
    pausePrinter(kLocal, false);
}

// A release without the server (no contact) that a stop cut off keeps its
// spooler job: the next start's job monitor leaves it to the spooler, and
// the start waits for its end, printed (status 0 for the synchronisation).
TEST_F(SpoolerRelease, AReleaseWithoutTheServerAStopCutOffIsSettledByTheNextStart) {
    Held held;
    ASSERT_NO_FATAL_FAILURE(restart(true));
    ASSERT_NO_FATAL_FAILURE(holdOne(held));
    std::thread release([&] { client::redundancyPrint(*service, held.job); });
    const bool resumed = quorvel::testing::eventually([&] {
        const auto job = quorvel::testing::findJob(kLocal, held.spoolerJobId);
        return job && !(job->Status & sp::JOB_STATUS_PAUSED);
    });
    {
        struct Resume {
            ~Resume() { client::CQVLService::setStopping(false); }
        } resume;
        client::CQVLService::setStopping(true);
        release.join();
    }
    ASSERT_TRUE(resumed);
    EXPECT_EQ(held.job->redundancyEndTime, 0u);

    ASSERT_NO_FATAL_FAILURE(restart(false));
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    const auto queued = quorvel::testing::findJob(kLocal, held.spoolerJobId);
    ASSERT_TRUE(queued.has_value()) << "the job monitor deleted it";
    held.job = findJob(kHeldJob);
    ASSERT_NE(held.job, nullptr);
    EXPECT_EQ(held.job->redundancyEndTime, 0u);
    pausePrinter(kLocal, false);
    EXPECT_EQ(quorvel::testing::waitForJobEnd(held.spoolerJobId, 60s), sp::JOB_OUTCOME_PRINTED);
    ASSERT_TRUE(client::waitForPrintWorkers(60s));
    EXPECT_NE(held.job->redundancyEndTime, 0u);
    EXPECT_EQ(held.job->redundancyStatus, 0);
    EXPECT_EQ(held.job->spoolerJobId, -1);
    EXPECT_TRUE(requestsFor(5).empty());
}

// A held spooler job the server never released is left alone by a start:
// still paused, free and held with its spooler job, nothing told; a release
// after it prints it.
TEST_F(SpoolerRelease, AHeldSpoolerJobNeverReleasedIsLeftAloneByAStart) {
    Held held;
    ASSERT_NO_FATAL_FAILURE(restart(true));
    ASSERT_NO_FATAL_FAILURE(holdOne(held));
    ASSERT_NO_FATAL_FAILURE(restart(true));
    EXPECT_EQ(client::runningPrintWorkers(), 0);
    held.job = findJob(kHeldJob);
    ASSERT_NE(held.job, nullptr);
    expectStillHeld(held);
    const auto paused = quorvel::testing::findJob(kLocal, held.spoolerJobId);
    ASSERT_TRUE(paused.has_value());
    EXPECT_NE(paused->Status & sp::JOB_STATUS_PAUSED, 0u);
    EXPECT_TRUE(requestsFor(4).empty());
    EXPECT_TRUE(requestsFor(5).empty());

    ASSERT_NO_FATAL_FAILURE(releaseAgainPrints(held, 1));
}

// A release a stop or a kill cut off is settled by the next start as the
// release would have settled it, once the spooler printed the job (4; it
// stays, printed, until the server deletes it) or it was deleted there
// unprinted (13; it goes): the server hears it once, also across a start
// after it. The start does not wait for it; a stop cuts that wait off as it
// cut the release off.
TEST_P(SpoolerReleaseAtStart, IsReportedOnceTheSpoolerEndedIt) {
    const CutRelease c = GetParam();
    Held held;
    ASSERT_NO_FATAL_FAILURE(restart(true));
    ASSERT_NO_FATAL_FAILURE(holdOne(held));
    if (c.cut == Cut::duringTheWait) {
        ASSERT_NO_FATAL_FAILURE(releaseAndStop(held));
    } else {
        // The release's mark on disk, its resume not yet sent.
        std::lock_guard lock(client::CQVLService::jobListLock());
        held.job->spoolerReleased = 1;
        client::jobChanged(*service, *held.job);
    }
    if (c.spoolerEndsItBeforeTheStart) {
        ASSERT_NO_FATAL_FAILURE(spoolerEnds(held, c.printed));
    }
    ASSERT_NO_FATAL_FAILURE(restart(false));
    held.job = findJob(kHeldJob);
    ASSERT_NE(held.job, nullptr);
    if (!c.spoolerEndsItBeforeTheStart) {
        EXPECT_EQ(held.job->spoolerJobId, int32_t(held.spoolerJobId));
        EXPECT_EQ(busyOf(held.job), 1);
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(requestsFor(5).empty());
        if (c.stopAgain) {
            {
                struct Resume {
                    ~Resume() { client::CQVLService::setStopping(false); }
                } resume;
                client::CQVLService::setStopping(true);
                ASSERT_TRUE(client::waitForPrintWorkers(60s));
            }
            EXPECT_EQ(busyOf(held.job), 0);
            EXPECT_EQ(held.job->spoolerJobId, int32_t(held.spoolerJobId));
            ASSERT_NO_FATAL_FAILURE(restart(false));
            held.job = findJob(kHeldJob);
            ASSERT_NE(held.job, nullptr);
            EXPECT_EQ(busyOf(held.job), 1);
            EXPECT_TRUE(requestsFor(5).empty());
        }
        ASSERT_NO_FATAL_FAILURE(spoolerEnds(held, c.printed));
    }
    ASSERT_TRUE(client::waitForPrintWorkers(60s));
    ASSERT_TRUE(server.waitForCommand(5, 1));
    ASSERT_EQ(requestsFor(5).size(), 1u);
    EXPECT_EQ(requestsFor(5)[0].text("jobText"), kHeldJob);
    EXPECT_EQ(requestsFor(5)[0].number("outcome"),
              c.printed ? client::kPrintResultPrinted : client::SJR_PRINTING_ABORTED);
    EXPECT_EQ(eventLog().find("Job printed") != std::string::npos, c.printed) << eventLog();
    if (held.spoolerJobId < client::CQVLService::kSpoolerJobMarks) {
        EXPECT_FALSE(service->isSpoolerJobMarked(held.spoolerJobId));
    }
    if (c.printed) {
        EXPECT_EQ(busyOf(held.job), 0);
        EXPECT_EQ(held.job->spoolerJobId, -1);
        EXPECT_EQ(held.job->printedWhole, 1);
    } else {
        EXPECT_EQ(findJob(kHeldJob), nullptr);
        pausePrinter(kLocal, false);
    }

    EXPECT_TRUE(owedFor(kHeldJob).empty());

    ASSERT_NO_FATAL_FAILURE(restart(true));
    ASSERT_TRUE(client::waitForPrintWorkers(60s));
    EXPECT_EQ(requestsFor(5).size(), 1u);
    if (c.printed) {
        int8_t answer = -1;
        ASSERT_EQ(server.deleteJob("127.0.0.1", clientPort(), kHeldJob, {}, answer), 0);
        EXPECT_EQ(answer, 2);
    }
    EXPECT_EQ(findJob(kHeldJob), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpoolerReleaseAtStart,
    ::testing::Values(CutRelease{"PrintedAfterTheStart", Cut::duringTheWait, false, true},
                      CutRelease{"DeletedAfterTheStart", Cut::duringTheWait, false, false},
                      CutRelease{"PrintedBeforeTheStart", Cut::duringTheWait, true, true},
                      CutRelease{"DeletedBeforeTheStart", Cut::duringTheWait, true, false},
                      CutRelease{"NotYetResumed", Cut::beforeTheResume, false, true},
                      CutRelease{"StoppedAgainThenPrinted", Cut::duringTheWait, false, true, true}),
    [](const ::testing::TestParamInfo<CutRelease>& info) { return std::string(info.param.name); });

// The result of a release the server cannot take when the spooler ends the
// job (4, printed; 13, deleted there) is owed: the next start, the server
// reachable again, sends it once, and the job is what the release makes of
// it. A kill after the result was owed, before the job's record forgot the
// release, leaves both: the start still sends it once.
TEST_P(SpoolerReleaseOwed, ReachesTheServerOnceAtTheNextStart) {
    const UnsentRelease c = GetParam();
    const int64_t outcome = c.printed ? client::kPrintResultPrinted : client::SJR_PRINTING_ABORTED;
    Held held;
    ASSERT_NO_FATAL_FAILURE(restart(true));
    ASSERT_NO_FATAL_FAILURE(holdOne(held));
    if (c.killedBeforeTheRecordForgotIt) {
        ASSERT_NO_FATAL_FAILURE(releaseAndStop(held));
        ASSERT_NO_FATAL_FAILURE(spoolerEnds(held, c.printed));
        ASSERT_TRUE(client::owePrintResult(*service, {"127.0.0.1", server.port(), kHeldJob,
                                                      held.job->getTotalPages(), int8_t(outcome)}));
        EXPECT_EQ(held.job->spoolerReleased, 1);
    } else {
        ASSERT_NO_FATAL_FAILURE(releaseOnPausedPrinter(held));
        // The started report is sent before the resume and taken in by the
        // server a moment later: its stop must not come in between.
        ASSERT_TRUE(server.waitForCommand(4, 1));
        server.stop();
        ASSERT_NO_FATAL_FAILURE(spoolerEnds(held, c.printed));
        ASSERT_TRUE(client::waitForPrintWorkers(60s));
        EXPECT_EQ(owedFor(kHeldJob), std::vector<int64_t>{outcome});
        ASSERT_TRUE(server.start());
    }
    EXPECT_TRUE(requestsFor(5).empty());
    EXPECT_EQ(requestsFor(4).size(), 1u);

    ASSERT_NO_FATAL_FAILURE(restart(false));
    ASSERT_TRUE(client::waitForPrintWorkers(60s));
    waitForWorkers();
    ASSERT_TRUE(server.waitForCommand(5, 1));
    EXPECT_EQ(resultsHeard(), std::vector<int64_t>{outcome});
    EXPECT_EQ(requestsFor(5)[0].text("jobText"), kHeldJob);
    EXPECT_TRUE(owedFor(kHeldJob).empty());
    if (held.spoolerJobId < client::CQVLService::kSpoolerJobMarks) {
        EXPECT_FALSE(service->isSpoolerJobMarked(held.spoolerJobId));
    }
    const client::JobPtr job = findJob(kHeldJob);
    if (c.printed) {
        ASSERT_NE(job, nullptr) << eventLog();
        EXPECT_EQ(busyOf(job), 0);
        EXPECT_EQ(job->spoolerJobId, -1);
        EXPECT_EQ(job->printedWhole, 1);
    } else {
        EXPECT_EQ(job, nullptr);
        pausePrinter(kLocal, false);
    }

    ASSERT_NO_FATAL_FAILURE(restart(true));
    ASSERT_TRUE(client::waitForPrintWorkers(60s));
    waitForWorkers();
    EXPECT_EQ(resultsHeard(), std::vector<int64_t>{outcome});
}

INSTANTIATE_TEST_SUITE_P(Cases, SpoolerReleaseOwed,
                         ::testing::Values(UnsentRelease{"Printed", true, false},
                                           UnsentRelease{"DeletedInTheSpooler", false, false},
                                           UnsentRelease{"PrintedKilledBeforeTheRecordForgotIt", true, true},
                                           UnsentRelease{"DeletedKilledBeforeTheRecordForgotIt", false, true}),
                         [](const ::testing::TestParamInfo<UnsentRelease>& info) {
                             return std::string(info.param.name);
                         });
