/*
 * Exercises printing without the print server, and the job store that carries jobs over a restart,
 * against the fixture's service, spool folder and fake server. A test puts jobs and files in a
 * chosen state, makes one call or pass, then checks the job's redundancy fields, its file, the
 * event log and the requests the fake server received. Real printing and tray messages are
 * replaced by functions set in the service's parts, so a test sees the hand-over itself. Work on
 * other threads is awaited with bounded waits, and job fields shared with such threads are read
 * under the job list lock.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>
#include <vector>

#include "platform/WinError.h"
#include "platform/eventlog/EventLog.h"
#include "platform/ipc/Pipe.h"
#include "platform/text/Text.h"
#include "service/core/jobs/CaptureKeys.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobStore.h"
#include "service/core/jobs/JobSupervision.h"
#include "service/core/jobs/Redundancy.h"
#include "service/core/jobs/tests/JobServiceFixture.h"
#include "service/core/pipe/TrayNotify.h"
#include "testing/Eventually.h"
#include "testing/SmallDisk.h"

using namespace jobtest;
using client::JobPtr;
using quorvel::testing::eventually;

namespace {

// Fixture for jobs that are to be printed without the server. The timeout tests on plain
// JobService run with mode 1, where a job whose server stays silent is dropped; with mode 0 it
// goes on to printing.
class Redundancy : public JobService {
protected:
    void SetUp() override {
        // Set ahead of the base SetUp so that the set-up already sees this mode.
        redundancyMode = 0;
        JobService::SetUp();
    }
    // A held file of the queue, as the intake leaves it.
    JobPtr heldFile(const std::string& name, const std::u16string& queue = kQueue) {
        { std::ofstream(spoolDir() / name) << "data"; }
        // The job gets no uuid here. Tests that look it up or search the log by uuid set one
        // themselves, and the follow-print tests rely on redundancyPrint to create it.
        auto job = std::make_shared<client::CPrintJob>();
        // The job names its file by the service's C:\spool path, while the file itself was written
        // under spoolDir(); both mean the same file. The name is widened character by character,
        // which is right for ASCII names only.
        job->spoolFileName = u"C:\\spool\\" + std::u16string(name.begin(), name.end());
        job->queueUuid = queue;
        // The session whose tray program is asked about follow-print jobs; the tray tests expect
        // this same 3.
        job->sessionId = 3;
        // The test's own user, whose tray programs the tests play.
        const passwd* own = ::getpwuid(::geteuid());
        job->printJobInfo.job.pUserName = platform::text::toUtf16(own ? own->pw_name : "", platform::text::substitute);
        job->printJobInfo.job.pDocument = u"doc " + std::u16string(name.begin(), name.end());
        client::addJobToList(*service, job);
        return job;
    }
};

// A gate that a test opens for the threads waiting on it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // Stays true once set, so a thread that reaches wait() after release() passes at once. Tests
    // can therefore open the gate without knowing whether the thread has got there yet.
    bool open = false;
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(m);
        // The condition is checked under the lock before sleeping and after each wake-up, so
        // neither an early release nor a spurious wake-up can mislead the waiter.
        cv.wait(lock, [this] { return open; });
    }
};

}  // namespace

// Two print threads share queue A and one uses queue B. The first of A is held at a gate, which
// makes the order visible: B must finish meanwhile, and the second of A may start only after the
// first gave up its turn.
TEST_F(Redundancy, PrintThreadsOfOneQueueRunOneAfterAnother) {
    std::mutex m;
    std::vector<std::string> events;
    auto note = [&](const std::string& e) {
        std::lock_guard lock(m);
        events.push_back(e);
    };
    Gate first;
    auto starter = [&](const std::string& name, const std::u16string& queue, Gate* gate) {
        // Name, queue and gate are copied because starter's parameters are gone by the time the
        // registered function runs, which for a waiting thread is much later. The locals of the
        // test are taken by reference and must outlive the threads.
        return [&, name, queue, gate] {
            return client::ServiceThread::start(name, [&, name, queue, gate](client::ServiceThreadContext&) {
                note(name + " start");
                if (gate) gate->wait();
                // Noted before the turn is released. The other way round, a2 could write its start
                // ahead of this line and the order check would fail although the threads took
                // turns correctly.
                note(name + " end");
                client::releaseQueuedPrintThread(*service, queue);
            });
        };
    };
    client::registerQueuedPrintThread(*service, 7, u"A", starter("a1", u"A", &first));
    client::registerQueuedPrintThread(*service, 7, u"A", starter("a2", u"A", nullptr));
    client::registerQueuedPrintThread(*service, 8, u"B", starter("b1", u"B", nullptr));
    // With the gate still shut, the end of b1 shows that queue B does not wait for queue A. It
    // also gives a2 a fair chance to start wrongly before the next check looks for it.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return std::find(events.begin(), events.end(), "b1 end") != events.end();
    }));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(std::find(events.begin(), events.end(), "a2 start"), events.end());
    }
    first.release();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return std::find(events.begin(), events.end(), "a2 end") != events.end();
    }));
    std::lock_guard lock(m);
    const auto a1End = std::find(events.begin(), events.end(), "a1 end");
    const auto a2Start = std::find(events.begin(), events.end(), "a2 start");
    // Compares positions in the event list. For a1 start, b1 start, b1 end, a1 end, a2 start, a2
    // end the positions are 3 and 4. A missing "a1 end" would give the list's size, 6 at most, and
    // so fail too.
    EXPECT_LT(a1End - events.begin(), a2Start - events.begin());
    // The thread bodies use this test's locals by reference, so the test must not return while one
    // is still listed. Holding m here blocks none of them: their last notes are already written
    // and only the release of the turn remains.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard listLock(client::CQVLService::threadListLock());
        return service->threadList().empty();
    }));
}

// Queue A gets four print threads: a1 runs behind a gate, a2 and a3 cannot be started, and a4 can.
// Releasing a1 must carry the turn past both failures to a4. The rest of the test follows the job
// behind a2 through its repeated start failures until it is given up.
TEST_F(Redundancy, AWaitingPrintThreadThatCannotStartGivesItsTurnToTheNext) {
    std::mutex m;
    std::vector<std::string> events;
    auto note = [&](const std::string& e) {
        std::lock_guard lock(m);
        events.push_back(e);
    };
    auto has = [&](const std::string& e) {
        std::lock_guard lock(m);
        return std::find(events.begin(), events.end(), e) != events.end();
    };
    Gate first;
    auto starter = [&](const std::string& name, Gate* gate) {
        return [&, name, gate] {
            return client::ServiceThread::start(name, [&, name, gate](client::ServiceThreadContext&) {
                if (gate) gate->wait();
                note(name + " ran");
                client::releaseQueuedPrintThread(*service, u"A");
            });
        };
    };
    // As when the system has no thread left to give.
    auto noThread = [] () -> std::shared_ptr<client::ServiceThread> {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    auto failed = [&](const std::string& name) {
        return [&, name](const std::string& why) { note(name + " failed: " + why); };
    };
    // A job whose print thread cannot start is failed as the print path does.
    const JobPtr job = heldFile("w.quorvel.2");
    job->jobUuid = "w-job";
    // Marks the job as already taken up for redundancy printing, so that the later check for 0
    // shows the failed start really put it back.
    job->setRedundancyHandled();
    client::registerQueuedPrintThread(*service, 7, u"A", starter("a1", &first), failed("a1"));
    client::registerQueuedPrintThread(*service, 7, u"A", noThread, [&](const std::string& why) {
        // This counts as the first failed attempt for the job. The note follows it, so once "a2
        // failed" is seen the job's fields and file have settled and can be checked.
        client::failUnstartedRedundancyPrint(*service, job, why);
        note("a2 failed");
    });
    client::registerQueuedPrintThread(*service, 7, u"A", noThread, failed("a3"));
    client::registerQueuedPrintThread(*service, 7, u"A", starter("a4", nullptr), failed("a4"));
    first.release();
    ASSERT_TRUE(eventually([&] { return has("a4 ran"); })) << "the waiters behind a failed start stay queued";
    // Failures are told after the next waiter has started.
    EXPECT_TRUE(eventually([&] { return has("a2 failed"); }));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        // The rest of the entry is the text of the system error, which differs between systems, so
        // only the beginning is compared.
        return std::any_of(events.begin(), events.end(),
                           [](const std::string& e) { return e.rfind("a3 failed: ", 0) == 0; });
    }));
    EXPECT_FALSE(has("a1 failed"));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard listLock(client::CQVLService::threadListLock());
        return service->threadList().empty();
    }));
    // No thread to be had is a passing shortage: the job and its file stay,
    // back to waiting for its timer to bring it to printing again.
    const auto logged = [] {
        for (const auto& e : platform::eventlog::readEventLog())
            if (platform::text::toUtf8(e.text(), platform::text::substitute)
                    .find("The print thread of job w-job on queue") != std::string::npos)
                return true;
        return false;
    };
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        // Status, handled mark and end time are all back at 0: the job counts neither as being
        // printed nor as finished, so nothing is reported about it yet.
        EXPECT_EQ(job->redundancyStatus, 0);
        EXPECT_EQ(job->redundancyHandled, 0);
        EXPECT_EQ(job->redundancyEndTime, 0u);
    }
    EXPECT_TRUE(std::filesystem::exists(spoolDir() / "w.quorvel.2"));
    EXPECT_FALSE(logged());
    // Only the last of the attempts gives the job up, and says so.
    for (int attempt = 2; attempt < client::kRedundancyStartAttempts; ++attempt) {
        client::failUnstartedRedundancyPrint(*service, job, "Resource temporarily unavailable");
        EXPECT_TRUE(std::filesystem::exists(spoolDir() / "w.quorvel.2")) << attempt;
    }
    client::failUnstartedRedundancyPrint(*service, job, "Resource temporarily unavailable");
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        // Status 3 is also what a follow-print job gets when no tray program takes it: the job is
        // given up and its file removed, but the entry keeps an end time so that the server can be
        // told.
        EXPECT_EQ(job->redundancyStatus, 3);
        EXPECT_NE(job->redundancyEndTime, 0u);  // reported by the next synchronisation
    }
    EXPECT_FALSE(std::filesystem::exists(spoolDir() / "w.quorvel.2"));
    EXPECT_TRUE(logged());
}

// A job whose print thread could not start waits its turn again and is
// printed then, whole.
TEST_F(Redundancy, AJobWhoseThreadCouldNotStartPrintsOnItsNextTurn) {
    // Starts from a job whose print thread has just failed to start and runs the contact pass by
    // hand. The first pass must find nothing due; a later one, once the real reply timer has run
    // out, must return true and lead to the print worker.
    std::promise<JobPtr> printed;
    service->parts().upward.redundancyPrintWorker = [&](client::CQVLService&, const JobPtr& job) {
        // The worker set here stands in the place of real printing and so takes over its duty to
        // release the queue's turn. The promise is set last, because the test may go on to its end
        // from that moment.
        client::releaseQueuedPrintThread(*service, job->queueUuid);
        printed.set_value(job);
    };
    const JobPtr job = heldFile("r.quorvel.2");
    job->jobUuid = "r-job";
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        job->setRedundancyHandled();
    }
    client::failUnstartedRedundancyPrint(*service, job, "Resource temporarily unavailable");
    EXPECT_FALSE(client::monitorServerContactPass(*service)) << "tried again at once";
    // Its reply timer (2 s) brings it to redundancy printing again.
    EXPECT_TRUE(eventually([&] { return client::monitorServerContactPass(*service); }, std::chrono::seconds(10)));
    auto future = printed.get_future();
    // A bounded wait before get(), so that a worker that is never called fails the test instead of
    // hanging it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Compares pointers: the worker must get the very job that was put back, not another entry
    // made for the same file.
    EXPECT_EQ(future.get(), job);
    // The worker prints nothing, so the file must still be there: neither the failed start nor the
    // hand-over may remove it.
    EXPECT_TRUE(std::filesystem::exists(spoolDir() / "r.quorvel.2"));
}

// kQueue is not set up here as a follow-print queue, so redundancyPrint has to send the job to the
// print worker without asking a tray program. The handled mark then shows that the job was taken
// up.
TEST_F(Redundancy, AHeldFileOfAPlainQueueGoesToTheRedundancyPrintWorker) {
    std::promise<JobPtr> printed;
    service->parts().upward.redundancyPrintWorker = [&](client::CQVLService&, const JobPtr& job) {
        client::releaseQueuedPrintThread(*service, job->queueUuid);
        printed.set_value(job);  // last: the test may end the service from here on
    };
    const JobPtr job = heldFile("a.quorvel.2");
    client::redundancyPrint(*service, job);
    auto future = printed.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get(), job);
    EXPECT_EQ(job->redundancyHandled, 1);
}

// A stop finds one job waiting for its turn to print without the server
// (nothing of it sent) and one being sent: after the start the first takes
// its turn; the second, which the printer may have whole, is not printed
// again and is kept to tell the server.
TEST_F(Redundancy, AfterAStopAJobThatWaitedForItsTurnPrintsAndOneCutWhilePrintingDoesNot) {
    const JobPtr waiting = heldFile("w.quorvel.2");
    const JobPtr sending = heldFile("s.quorvel.2");
    {
        // The two states are made by hand: handled but not started for the waiting job, started
        // for the other. Whether printing had begun is what decides after the restart if a job may
        // be printed again.
        std::lock_guard lock(client::CQVLService::jobListLock());
        waiting->jobUuid = "waiting";
        waiting->setRedundancyHandled();
        sending->jobUuid = "sending";
        sending->markRedundancyStarted();
        // jobChanged hands the altered fields to the store. Without it the states set above would
        // live in memory only and the service made next could not tell the two jobs apart.
        client::jobChanged(*service, *waiting);
        client::jobChanged(*service, *sending);
    }
    remakeServiceWithStore();
    std::mutex m;
    std::vector<std::string> printed;
    // Has to be set after the service was remade, since it belongs to the new service's parts, and
    // before the scan, which is what starts the waiting job's printing.
    service->parts().upward.redundancyPrintWorker = [&](client::CQVLService& s, const JobPtr& job) {
        client::releaseQueuedPrintThread(s, job->queueUuid);
        std::lock_guard lock(m);
        printed.push_back(job->jobUuid);
    };
    client::scanLeftoverSpoolFiles(*service);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return !printed.empty();
    }));
    // Waiting for the first entry alone would miss a second print that comes a little later; the
    // pause gives a wrongly restarted "sending" job time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more may come
    {
        std::lock_guard lock(m);
        EXPECT_EQ(printed, std::vector<std::string>{"waiting"});
    }
    EXPECT_TRUE(fs::exists(spoolDir() / "w.quorvel.2"));
    EXPECT_FALSE(fs::exists(spoolDir() / "s.quorvel.2"));
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        // Looked up by uuid because the JobPtr from before the stop belongs to the former service
        // and would not show what the new one decided.
        const JobPtr cut = client::findJobByUuid(*service, "sending");
        ASSERT_NE(cut, nullptr);
        // Status 6 marks a job cut off while printing. Its file is gone, but the entry stays with
        // an end time, so the next synchronisation can report it.
        EXPECT_EQ(cut->redundancyStatus, 6);
        EXPECT_NE(cut->redundancyEndTime, 0u);
    }
    const std::string log = eventLog();
    // The searched text has a backslash before each quote, as the log text holds them, hence the
    // doubled escapes here.
    EXPECT_NE(log.find("Job not printed again: document \\\"doc s.quorvel.2\\\""), std::string::npos) << log;
    EXPECT_NE(log.find("Job to be printed without the print server: document \\\"doc w.quorvel.2\\\""),
              std::string::npos)
        << log;
}

// Two jobs of a follow-print queue are offered while the tray request reports failure. Both must
// be given up at once, and the follow-print lists must be saved only for the first of them.
TEST_F(Redundancy, FollowPrintWithoutTrayProgramGivesTheJobUp) {
    makeQueue(u"6f1c0e52-0000-4000-8000-0000000000f1", u"Follow", true);
    int saves = 0;
    client::jobSeams(service->parts()).saveFollowPrintLists = [&](client::CQVLService&) { ++saves; };
    std::vector<std::string> asked;
    client::jobSeams(service->parts()).sendTrayFollowPrintRequest = [&](uint32_t session, const std::u16string&,
                                                        const std::u16string&, const std::u16string&,
                                                        const std::string& jobUuid) {
        EXPECT_EQ(session, 3u);
        asked.push_back(jobUuid);
        // False says that no tray program took the request; this is what makes redundancyPrint
        // give the job up.
        return false;
    };
    const JobPtr first = heldFile("f1.quorvel.2", u"6f1c0e52-0000-4000-8000-0000000000f1");
    const JobPtr second = heldFile("f2.quorvel.2", u"6f1c0e52-0000-4000-8000-0000000000f1");
    client::redundancyPrint(*service, first);
    client::redundancyPrint(*service, second);

    EXPECT_EQ(saves, 1);  // once until the server is heard from again
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], first->jobUuid);
    // heldFile left the uuid empty, so redundancyPrint had to create one: 32 hexadecimal digits
    // and 4 hyphens make 36 characters. It must exist before the tray is asked, as the request
    // carries it.
    EXPECT_EQ(first->jobUuid.size(), 36u);
    EXPECT_EQ(first->redundancyQueue, "6f1c0e52-0000-4000-8000-0000000000f1");
    EXPECT_EQ(first->redundancyStatus, 3);
    EXPECT_NE(first->redundancyEndTime, 0u);
    // A job given up without printing gets the same start and end time, so it counts as finished
    // with no printing time.
    EXPECT_EQ(first->redundancyStartTime, first->redundancyEndTime);
    EXPECT_FALSE(fs::exists(spoolDir() / "f1.quorvel.2"));
    EXPECT_EQ(jobCount(), 2u);  // kept for redundancy synchronisation
}

// With no seam entered, a follow-print job is offered to the tray program of
// its session (message 6 with its new id) and keeps its file.
TEST_F(Redundancy, FollowPrintGoesToTheTrayProgramOfTheSession) {
    // Plays the tray program of session 3 on a real pipe and compares the received bytes with a
    // freshly encoded request for the same queue, job id and document.
    makeQueue(u"6f1c0e52-0000-4000-8000-0000000000f2", u"Follow", true);
    platform::ipc::PipeOptions options;
    options.firstInstance = true;
    platform::ipc::ServerPipe tray;
    // The pipe must exist before the job is offered; otherwise the service could find no tray
    // program and give the job up, as in the test before.
    ASSERT_EQ(platform::ipc::ServerPipe::create(client::trayPipeName(3), options, tray), platform::win::ERROR_SUCCESS);
    const JobPtr job = heldFile("f3.quorvel.2", u"6f1c0e52-0000-4000-8000-0000000000f2");
    // Offered on a thread of its own, because this thread has to accept the connection and read
    // while redundancyPrint is sending.
    std::thread offer([&] { client::redundancyPrint(*service, job); });
    std::vector<uint8_t> message(1000);
    size_t got = 0;
    EXPECT_EQ(tray.connect(std::chrono::seconds(60)), platform::win::ERROR_SUCCESS);
    EXPECT_EQ(tray.read(message.data(), message.size(), got), platform::win::ERROR_SUCCESS);
    tray.disconnect();
    offer.join();
    // Cut to the length that was read, so that the comparison covers the whole message and fails
    // on missing as well as on extra bytes.
    message.resize(got);
    std::string jobUuid;
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        jobUuid = job->jobUuid;
        EXPECT_NE(job->redundancyStatus, 3);
    }
    ASSERT_EQ(jobUuid.size(), 36u);
    EXPECT_EQ(message, client::encodeTrayFollowPrintRequest(u"6f1c0e52-0000-4000-8000-0000000000f2", jobUuid,
                                                            job->getDocumentName()));
    EXPECT_TRUE(fs::exists(spoolDir() / "f3.quorvel.2"));
}

// A scan of the spool folder makes jobs from files ending in .quorvel.x and .quorvel.h, taking the
// part before as the uuid: "abc.quorvel.x" gives "abc". The .quorvel.2 file, the unrelated file
// and the folder must yield no job, even though the folder's name has a fitting ending.
TEST_F(JobService, LeftoverFilesAreAdoptedForTheDefaultServer) {
    for (const char* name : {"abc.quorvel.x", "def.quorvel.h", "ghi.quorvel.2", "notes.txt"})
        std::ofstream(spoolDir() / name) << "x";
    fs::create_directories(spoolDir() / "dir.quorvel.x");
    // A hand-over cut short by a crash: a half file in its private folder.
    fs::create_directories(spoolDir() / ".jkl.quorvel.h.receiving");
    std::ofstream(spoolDir() / ".jkl.quorvel.h.receiving" / "jkl.quorvel.h") << "half";
    client::scanLeftoverSpoolFiles(*service);
    EXPECT_FALSE(fs::exists(spoolDir() / ".jkl.quorvel.h.receiving"));
    EXPECT_TRUE(fs::exists(spoolDir() / "dir.quorvel.x"));
    std::vector<std::string> uuids;
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        for (const auto& job : service->jobList()) {
            uuids.push_back(job->jobUuid);
            EXPECT_EQ(job->serverAddress, u"127.0.0.1");
            EXPECT_EQ(job->timeoutExempt, 1);
        }
        // Known jobs are not adopted twice.
        EXPECT_TRUE(client::ensureJobForUuid(*service, "abc"));
        // Only a .quorvel.2 file exists for "ghi", which is not enough to make a job. The next
        // line asks with a path in the id: "../abc" must be refused although a job "abc" exists.
        EXPECT_FALSE(client::ensureJobForUuid(*service, "ghi"));
        EXPECT_FALSE(client::ensureJobForUuid(*service, "../abc"));
    }
    // Folder entries come in no fixed order, so the ids are sorted before they are compared.
    std::sort(uuids.begin(), uuids.end());
    EXPECT_EQ(uuids, (std::vector<std::string>{"abc", "def"}));
    EXPECT_EQ(jobCount(), 2u);
}

// An intake file nothing names (its job's record went first, and the file's
// removal did not happen) is removed at the start; one a record names, or
// one a capture ticket leads to (its monitor may be handing it over), stays.
TEST_F(JobService, IntakeFilesNoRecordOrTicketNamesAreRemovedAtTheStart) {
    remakeServiceWithStore();
    // This job's record names held.quorvel.2, which is the first of the two reasons for an intake
    // file to stay.
    const auto held = client::addJob(*service, u"u", u"d", "", 0, u"C:\\spool\\held.quorvel.2", "", false);
    ASSERT_NE(held, nullptr);
    std::ofstream(spoolDir() / "held.quorvel.2") << "held";
    // A capture its monitor still hands over: its ticket locked.
    const client::SpoolDoneMessage handed = spoolDone(kPrinter, "Quo1F.tmp");
    const std::vector<uint8_t> ticket = client::encodeServicePipeMessage(handed);
    std::ofstream(spoolDir() / "Quo1F.tmp.quorvel.m", std::ios::binary)
        .write(reinterpret_cast<const char*>(ticket.data()), std::streamsize(ticket.size()));
    client::CPrintJob info;
    info.setPrintJobInfoFromPacked(handed.printJobInfo.data(), handed.printJobInfo.size());
    // The ticket does not contain the intake file's name; the name follows from it. The capture
    // key of the packed print information and the original spool name give the id, and the id with
    // .quorvel.2 added is the file the scan must connect with this ticket.
    const std::u16string id = client::captureFileId(client::captureKeyOf(info.printJobInfo), handed.spoolFile);
    const std::string ticketed = platform::text::toUtf8(id, platform::text::substitute) + ".quorvel.2";
    fs::rename(spoolDir() / "Quo1F.tmp", spoolDir() / ticketed);
    const int lock = ::open((spoolDir() / "Quo1F.tmp.quorvel.m").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    // A flock belongs to the open file description, so this lock also holds against another open
    // of the ticket within this same process. The descriptor stays open over the whole scan, as it
    // would with a monitor still at work.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // The text is 16 characters long and the file opened on the next line stays empty; these are
    // the 16 and 0 bytes expected in the log.
    std::ofstream(spoolDir() / "ended.quorvel.2") << "a job that ended";
    std::ofstream(spoolDir() / "empty.quorvel.2");

    client::scanLeftoverSpoolFiles(*service);
    ::close(lock);
    EXPECT_TRUE(fs::exists(spoolDir() / "held.quorvel.2"));
    EXPECT_TRUE(fs::exists(spoolDir() / ticketed));
    EXPECT_FALSE(fs::exists(spoolDir() / "ended.quorvel.2"));
    EXPECT_FALSE(fs::exists(spoolDir() / "empty.quorvel.2"));
    const std::string log = eventLog();
    for (const char* name : {"ended.quorvel.2 (16 bytes)", "empty.quorvel.2 (0 bytes)"})
        EXPECT_NE(log.find(std::string(name) + " is named by no job's record and no capture ticket"),
                  std::string::npos)
            << name << "\n" << log;
    // Only the held job is listed: keeping the ticketed file must not make a job of it.
    EXPECT_EQ(jobCount(), 1u);
}

TEST_F(JobService, TimedOutJobGoesToRedundancyOnceAndTheUserIsTold) {
    // Static, so that the clock function can use it without a capture. Moving it by hand replaces
    // real waiting and allows the limit to be tested to the second.
    static uint64_t now = 100000;
    client::setJobTimerClockForTesting([] { return now; });
    ASSERT_EQ(service->getServerReplyTimeout(), 30u);
    auto job = client::addJob(*service, u"u", u"d", "", 0, u"C:\\spool\\t.quorvel.x", "t", false);
    { std::ofstream(spoolDir() / "t.quorvel.x") << "x"; }
    job->sessionId = 5;
    job->startServerTimers(0);
    // With a timeout of 30 and a start at 100000, the pass at 100030 must still do nothing and the
    // one at 100031 must act: the timeout has to be exceeded, not just reached. The third pass
    // returns false because the job has been dealt with.
    now += 30;
    EXPECT_FALSE(client::monitorServerContactPass(*service));
    now += 1;
    EXPECT_TRUE(client::monitorServerContactPass(*service));
    EXPECT_FALSE(client::monitorServerContactPass(*service));
    client::setJobTimerClockForTesting(nullptr);
    EXPECT_EQ(jobCount(), 0u);  // RedundancyMode 1: dropped
    EXPECT_FALSE(fs::exists(spoolDir() / "t.quorvel.x"));
    ASSERT_EQ(trayMessages.size(), 1u);
    EXPECT_EQ(trayMessages[0], (std::pair<uint32_t, uint8_t>{5, 2}));  // no reply in time
}

TEST_F(JobService, TheTimerWatchSleepsUntilATimerStartedLaterRunsOut) {
    // The watch runs with no job (nothing can run out: it sleeps without
    // limit); a job whose reply timer is then started must still go to
    // printing without the server once that timer has run out.
    auto watch = client::ServiceThread::start(
        "threadMonitorServerContactTimeout",
        [this](client::ServiceThreadContext& context) { client::threadMonitorServerContactTimeout(*service, context); },
        service.get());
    // Gives the watch time to go to sleep with an empty job list. Without the pause its first look
    // could already find the job, and the test would not show that starting a timer wakes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto job = client::addJob(*service, u"u", u"d", "", 0, u"C:\\spool\\w.quorvel.x", "w", false);
    { std::ofstream(spoolDir() / "w.quorvel.x") << "x"; }
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        job->sessionId = 6;
        // A one second timer on the real clock. Starting it has to wake the sleeping watch, since
        // the test makes no other call that would.
        job->restartReplyTimer(1);
    }
    EXPECT_TRUE(eventually([&] { return jobCount() == 0; }));
    // The watch uses the fixture and its service, so it must have ended before the test returns
    // and they are torn down.
    watch->requestStop();
    EXPECT_TRUE(watch->waitEnded(std::chrono::seconds(60)));
    // The tray messages are recorded on the watch's thread in this test, so they are read under
    // the fixture's mutex.
    std::lock_guard lock(mutex);
    ASSERT_EQ(trayMessages.size(), 1u);
    EXPECT_EQ(trayMessages[0], (std::pair<uint32_t, uint8_t>{6, 2}));  // no reply in time
}

// Four jobs older than the age limit are checked against the server, which denies knowing two of
// them. The idle one is dropped, the busy one is only marked for deletion, and both the known job
// and the one without a uuid stay.
TEST_F(JobService, JobsTheServerNoLongerKnowsAreDroppedUnlessBusy) {
    server.configure([](quorvel::testing::FakeServerScript& s) {
        s.jobExists["gone"] = 0;
        s.jobExists["printing"] = 0;
    });
    // Made an hour and a second ago on the timer clock.
    static uint64_t now = 100000;
    client::setJobTimerClockForTesting([] { return now; });
    for (const char* uuid : {"gone", "printing", "kept"})
        client::addJob(*service, u"", u"", "", 0, u"C:\\spool\\x", uuid, true);
    client::addJob(*service, u"", u"", "", 0, u"C:\\spool\\y", "", true);
    client::findJobByUuid(*service, "printing")->busy = 1;
    // One second more than the 3600 given to the check, so each job is old enough to be asked
    // about.
    now += 3601;
    client::jobExistOnServerCheck(*service, 3600, std::chrono::milliseconds(0));
    client::setJobTimerClockForTesting(nullptr);

    std::lock_guard lock(client::CQVLService::jobListLock());
    EXPECT_EQ(client::findJobByUuid(*service, "gone"), nullptr);
    ASSERT_NE(client::findJobByUuid(*service, "printing"), nullptr);
    EXPECT_EQ(client::findJobByUuid(*service, "printing")->deletePending, 1);
    EXPECT_NE(client::findJobByUuid(*service, "kept"), nullptr);
    EXPECT_NE(client::findJobByUuid(*service, ""), nullptr);  // never asked about
    EXPECT_TRUE(server.waitForRequests(3, std::chrono::seconds(30)));
    // Three requests for four jobs: the one with an empty uuid has nothing to ask with.
    EXPECT_EQ(requestsOf(59), 3u);
}

TEST_F(JobService, FinishedRedundancyJobsAreReportedAndDropped) {
    auto finished = [&](const std::u16string& queue, const std::string& uuid) {
        auto job = client::addJob(*service, u"u", u"d", "", 0, u"", uuid, false);
        job->queueUuid = queue;
        job->redundancyHandled = 1;
        job->redundancyStartTime = 10;
        job->redundancyEndTime = 20;
        return job;
    };
    finished(kQueue, "reported");
    auto waiting = finished(kQueue, "waiting");
    // An end time of 0 means that the print is not over, so this job must be neither reported nor
    // dropped.
    waiting->redundancyEndTime = 0;

    // Server down: the report fails, the jobs stay.
    server.stop();
    client::redundancySync(*service);
    EXPECT_EQ(jobCount(), 2u);

    ASSERT_TRUE(server.start());
    // The server's port changed: point the configuration at it.
    regWriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Servers\\5e7a0c1e-0000-4000-8000-00000000a001", u"port",
                  server.port());
    client::redundancySync(*service);
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
    // The attempt while the server was down never reached it, so the one report counted here comes
    // from the second synchronisation.
    EXPECT_EQ(requestsOf(14), 1u);
    std::lock_guard lock(client::CQVLService::jobListLock());
    EXPECT_EQ(client::findJobByUuid(*service, "reported"), nullptr);
    EXPECT_NE(client::findJobByUuid(*service, "waiting"), nullptr);
}

// A server slow to take connections: its accept queue holds one connection
// that nobody takes, so the next client waits in connect (its SYN is
// dropped and sent again a second later) until take() empties the queue.
class SlowServer {
public:
    SlowServer() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The address has port 0, so the system picks a free one, and getsockname writes it back
        // into the address that the filling connection then uses.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is published only when every step has worked and the filling connection sits in
        // the accept queue. A port of 0 therefore tells the test that the slow server could not be
        // set up.
        if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port_ = ntohs(a.sin_port);
    }
    ~SlowServer() {
        for (int fd : {listener_, filler_}) if (fd >= 0) ::close(fd);
        for (int fd : taken_) ::close(fd);
    }
    uint16_t port() const { return port_; }
    // True while a client waits in connect to this server (SYN_SENT).
    bool clientWaiting() const {
        std::ifstream tcp("/proc/net/tcp");
        char remote[16];
        // /proc/net/tcp shows a remote address as hexadecimal address and port, so port 8080 ends
        // in ":1F90". The test compares these last five characters and the state, where 02 is
        // SYN_SENT; the heading line matches neither.
        std::snprintf(remote, sizeof remote, ":%04X", port_);
        for (std::string line; std::getline(tcp, line);) {
            std::istringstream fields(line);
            std::string slot, local, rem, state;
            fields >> slot >> local >> rem >> state;
            if (rem.size() > 5 && rem.compare(rem.size() - 5, 5, remote) == 0 && state == "02") return true;
        }
        return false;
    }
    // Takes the queued connections as they come, for `time`.
    void take(std::chrono::milliseconds time) {
        const auto until = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{listener_, POLLIN, 0};
            // Polling in steps of 100 ms keeps the time limit in force when no client comes.
            // Accepted connections are kept open until the destructor, so the client is not cut
            // off while it sends.
            if (::poll(&p, 1, 100) == 1) taken_.push_back(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        }
    }

private:
    int listener_ = -1;
    int filler_ = -1;
    uint16_t port_ = 0;
    std::vector<int> taken_;
};

// Synchronisation reports the finished jobs, then drops what it reported: a
// job whose print ends while the report is on its way (here: while the
// server is slow to take the connection) stays for the next report instead
// of being dropped unreported.
TEST_F(JobService, AJobThatFinishesWhileTheReportIsUnderWayIsReportedNextTime) {
    auto handled = [&](const std::string& uuid, uint64_t end) {
        auto job = client::addJob(*service, u"u", u"d", "", 0, u"", uuid, false);
        job->queueUuid = kQueue;
        job->redundancyHandled = 1;
        job->redundancyStartTime = 10;
        job->redundancyEndTime = end;
        return job;
    };
    // One job is finished and one still printing when the report is put together, so the report
    // under way can only name "first".
    handled("first", 20);
    auto late = handled("late", 0);
    const std::u16string serverKey = u"SOFTWARE\\Quorvel\\Servers\\5e7a0c1e-0000-4000-8000-00000000a001";
    SlowServer slow;
    ASSERT_NE(slow.port(), 0);
    regWriteDword(HKEY_LOCAL_MACHINE, serverKey, u"port", slow.port());

    // redundancySync blocks in connect here, so it needs its own thread while this one finishes
    // the late job and then lets the connection through.
    std::thread sync([&] { client::redundancySync(*service); });
    // The result is only stored here and asserted after the join: leaving the test with the thread
    // still joinable would end the whole process.
    const bool waiting = eventually([&] { return slow.clientWaiting(); }, std::chrono::seconds(10));
    {
        // The late job's print ends now, after the report was put together.
        std::lock_guard lock(client::CQVLService::jobListLock());
        late->markRedundancyFinished();
    }
    // The client's dropped connection request is sent again only after a second or more, so
    // connections are taken for 4 seconds and not just once.
    slow.take(std::chrono::seconds(4));
    sync.join();
    ASSERT_TRUE(waiting) << "the report did not wait for the slow server";
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        // The slow server never reads or answers, yet "first" must be gone: dropping a reported
        // job does not depend on an answer from the server.
        EXPECT_EQ(client::findJobByUuid(*service, "first"), nullptr);
        ASSERT_NE(client::findJobByUuid(*service, "late"), nullptr) << "dropped without being reported";
    }

    regWriteDword(HKEY_LOCAL_MACHINE, serverKey, u"port", server.port());
    client::redundancySync(*service);
    ASSERT_TRUE(server.waitForCommand(14, 1, std::chrono::seconds(30)));
    const auto reports = server.requests();
    ASSERT_EQ(reports.size(), 1u);
    // Exactly one record, for "late": the job that finished during the first report is sent now,
    // and "first" is not sent a second time.
    EXPECT_EQ(reports[0].number("records"), 1);
    EXPECT_EQ(reports[0].text("job0.jobReference"), "late");
    std::lock_guard lock(client::CQVLService::jobListLock());
    EXPECT_EQ(client::findJobByUuid(*service, "late"), nullptr);
}

TEST_F(JobService, RestartKeepsTheJobsAndSettlesUnfinishedRedundancy) {
    { std::ofstream(spoolDir() / "q.quorvel.x") << "x"; }
    { std::ofstream(spoolDir() / "p.quorvel.x") << "x"; }
    auto held = client::addJob(*service, u"alice", u"held", "", 0, u"C:\\spool\\h.quorvel.x", "held", false);
    auto asked = client::addJob(*service, u"alice", u"asked", "", 0, u"C:\\spool\\q.quorvel.x", "asked", false);
    // Handled, with a queue noted but no start time: this job was still waiting for the user's
    // follow-print choice when the service stopped. The next job has a start time and no end time,
    // so it was cut off while printing. The first job, "held", was not touched by redundancy at
    // all.
    asked->redundancyHandled = 1;
    asked->redundancyQueue = "queue";
    auto printing =
        client::addJob(*service, u"alice", u"printing", "", 0, u"C:\\spool\\p.quorvel.x", "printing", false);
    printing->redundancyHandled = 1;
    printing->redundancyStartTime = 5;

    // Ended on its own, not by remaking in one step, so that the stored file can be checked before
    // a new service loads it.
    destroyServiceWithStore();
    const fs::path jobs = root.path() / "drives" / "c" / "ProgramData" / "Quorvel" / "jobs";
    EXPECT_TRUE(fs::exists(jobs / "Quorveljobs.dat"));

    makeServiceWithStore();
    // Loading keeps the store; the run writes through beside it.
    EXPECT_TRUE(fs::exists(jobs / "Quorveljobs.dat"));
    EXPECT_TRUE(fs::is_directory(jobs / "Quorveljobs.d"));
    EXPECT_FALSE(fs::exists(jobs / "Quorveljobs.pr"));
    std::lock_guard lock(client::CQVLService::jobListLock());
    ASSERT_EQ(service->jobList().size(), 3u);
    const auto h = client::findJobByUuid(*service, "held");
    EXPECT_EQ(h->getDocumentName(), u"held");
    // A job carried over the restart is exempt from the timeout, like those adopted from leftover
    // files.
    EXPECT_EQ(h->timeoutExempt, 1);
    const auto a = client::findJobByUuid(*service, "asked");
    EXPECT_EQ(a->redundancyStatus, 2);  // restarted before the follow-print choice
    EXPECT_NE(a->redundancyEndTime, 0u);
    EXPECT_FALSE(fs::exists(spoolDir() / "q.quorvel.x"));
    const auto p = client::findJobByUuid(*service, "printing");
    EXPECT_EQ(p->redundancyStatus, 6);  // restarted while printing
    EXPECT_FALSE(fs::exists(spoolDir() / "p.quorvel.x"));
}

TEST_F(JobService, EveryChangeOfTheJobListIsOnDiskWhenTheChangingThreadGoesOn) {
    remakeServiceWithStore();
    ASSERT_NE(service->jobStore(), nullptr);
    const std::string jobDir = service->getJobDataDir();
    // Loads the store's files into a separate list, so each check sees what is on disk and not the
    // service's own job objects.
    auto onDisk = [&] {
        client::JobList jobs;
        client::loadJobs(jobDir, jobs);
        return jobs;
    };

    { std::ofstream(spoolDir() / "k.quorvel.x") << "x"; }
    auto job = client::addJob(*service, u"alice", u"Minutes.docx", "", 0, u"C:\\spool\\k.quorvel.x", "kept", false);
    ASSERT_NE(job, nullptr);
    auto stored = onDisk();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front()->jobUuid, "kept");
    EXPECT_EQ(stored.front()->getUserName(), u"alice");
    EXPECT_EQ(stored.front()->getDocumentName(), u"Minutes.docx");

    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        job->printerAddress = u"10.9.8.7";
        client::jobChanged(*service, *job);
        // Written once the lock is left, not while it is held.
        EXPECT_TRUE(onDisk().front()->printerAddress.empty());
    }
    // No call lies between the end of the locked block and this check, so leaving the lock must
    // itself have completed the write.
    EXPECT_EQ(onDisk().front()->printerAddress, u"10.9.8.7");

    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        client::removeJob(*service, job, "test");
    }
    // Removing a job takes its record off the disk before this thread goes on, and its spool file
    // with it.
    EXPECT_TRUE(onDisk().empty());
    EXPECT_FALSE(fs::exists(spoolDir() / "k.quorvel.x"));
}

TEST_F(JobService, ChangesOfThreadsAtOnceAreEachOnDiskWhenTheirThreadGoesOn) {
    remakeServiceWithStore();
    ASSERT_NE(service->jobStore(), nullptr);
    const std::string jobDir = service->getJobDataDir();
    constexpr int kThreads = 8;
    constexpr int kChanges = 10;
    std::vector<JobPtr> jobs;
    for (int t = 0; t < kThreads; ++t) {
        const std::string uuid = "job-" + std::to_string(t);
        auto job =
            client::addJob(*service, u"alice", u"Doc", "", 0,
                           u"C:\\spool\\" + platform::text::toUtf16(uuid, platform::text::substitute), uuid, false);
        ASSERT_NE(job, nullptr);
        jobs.push_back(job);
    }
    // Each thread changes its own job; many changes wait for the store at
    // once, and one thread's batch may carry another's change.
    std::atomic<int> notOnDisk{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 1; i <= kChanges; ++i) {
                // Each change has its own address, so thread 3 in round 7 writes 10.0.3.7. A
                // record left from an earlier round can then not pass for the new one.
                const std::u16string address = platform::text::toUtf16(
                    "10.0." + std::to_string(t) + "." + std::to_string(i), platform::text::substitute);
                {
                    std::lock_guard lock(client::CQVLService::jobListLock());
                    jobs[size_t(t)]->printerAddress = address;
                    client::jobChanged(*service, *jobs[size_t(t)]);
                }
                // Read back right after leaving the lock and without holding it, while other
                // threads go on changing their jobs. The thread looks only at its own job, whose
                // address nobody else alters.
                client::JobList stored;
                client::loadJobs(jobDir, stored);
                bool found = false;
                for (const auto& job : stored)
                    if (job->jobUuid == jobs[size_t(t)]->jobUuid) found = job->printerAddress == address;
                if (!found) ++notOnDisk;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(notOnDisk.load(), 0);
    // An empty error text means that no write for the job is still owed after all 80 changes.
    for (const auto& job : jobs) EXPECT_EQ(client::jobStoreError(*job), "");
}

TEST_F(JobService, AJobTakenInIsStoredNamingItsFileAsItIsOnDisk) {
    // The file's renames are flushed by the store's batches, with the
    // records that name them.
    remakeServiceWithStore();
    ASSERT_NE(service->jobStore(), nullptr);
    // Takes in a captured file as the pipe message would. The stored record must carry the file's
    // final name, not the Quo0001.tmp it arrived under.
    client::handleSpoolDone(*service, spoolDone(kPrinter, "Quo0001.tmp"));
    ASSERT_EQ(jobCount(), 1u);
    client::JobList stored;
    client::loadJobs(service->getJobDataDir(), stored);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front()->spoolFileName, firstJob()->spoolFileName);
    // ".quorvel.x" is 10 characters long, so this compares the ending.
    EXPECT_EQ(stored.front()->spoolFileName.substr(stored.front()->spoolFileName.size() - 10), u".quorvel.x");
    const auto file = client::nativeJobPath(stored.front()->spoolFileName);
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(fs::is_regular_file(*file));
    // A single file in the spool folder shows that the renames left nothing behind under an
    // earlier name.
    EXPECT_EQ(filesInSpool(), 1u);
}

TEST_F(JobService, AJobTheFullStoreCannotTakeWaitsUnannouncedAndAFailedChangeIsWrittenLater) {
    const fs::path jobs = root.path() / "drives" / "c" / "ProgramData" / "Quorvel" / "jobs";
    // Mounted over the job folder before the service is remade, so that its store is created on
    // the small disk.
    quorvel::testing::SmallDisk disk(jobs, "256k");
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs here (needs root)";
    remakeServiceWithStore();
    ASSERT_NE(service->jobStore(), nullptr);
    auto fill = [&] {
        std::ofstream filler(jobs / "filler", std::ios::binary | std::ios::app);
        const std::string block(64 * 1024, 'f');
        // Writes until the disk refuses: four blocks of 64 KiB already make up the 256 KiB. The
        // bound of 64 blocks, 4 MiB, only keeps the loop from running on.
        for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), std::streamsize(block.size()));
    };

    // A held job, then a change of it that finds the disk full.
    client::handleSpoolDone(*service, spoolDone(kPrinter, "Quo0001.tmp"));
    ASSERT_EQ(jobCount(), 1u);
    const auto held = firstJob();
    fill();
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        held->printerAddress = u"10.9.8.7";
        client::jobChanged(*service, *held);
    }
    // The change stays in memory with its error noted on the job, and the log names the job; the
    // retry further down depends on the change not being forgotten.
    EXPECT_NE(client::jobStoreError(*held).find("No space left on device"), std::string::npos);
    EXPECT_NE(eventLog().find("job store: job " + held->jobUuid), std::string::npos) << eventLog();

    // A new job the store cannot take waits with its file, unannounced.
    const size_t requests = requestsOf(1);
    const auto message = spoolDone(kPrinter, "Quo0002.tmp");
    // handleSpoolDone does not return until the store has taken the job, so it runs beside the
    // test, which has to free the space meanwhile.
    auto waiting = std::async(std::launch::async, [&] { client::handleSpoolDone(*service, message); });
    ASSERT_TRUE(quorvel::testing::eventually([&] {
        return eventLog().find("is kept with its data") != std::string::npos;
    })) << eventLog();
    // A timeout is the wanted result: the call is still waiting, and the request count on the next
    // line shows that the server has not heard of the job.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(requestsOf(1), requests);
    EXPECT_EQ(filesInSpool(), 2u);  // the held job's file and the waiting one's
    EXPECT_NE(eventLog().find("of alice on Office is not taken in yet: the job store cannot be written (write"),
              std::string::npos)
        << eventLog();

    // Space again: what waited is written without a new change, and the
    // waiting job is taken in and announced.
    fs::remove(jobs / "filler");
    // Writes what is still owed without waiting for another change; the held job's error must be
    // cleared as soon as this returns.
    client::retryJobStore(*service);
    EXPECT_EQ(client::jobStoreError(*held), "");
    waiting.get();
    EXPECT_EQ(jobCount(), 2u);
    // One request more than before: the waiting job is announced once, and the failed change of
    // the held job causes no announcement.
    EXPECT_EQ(requestsOf(1), requests + 1);
    client::JobList stored;
    client::loadJobs(service->getJobDataDir(), stored);
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& job : stored) {
        if (job->jobUuid == held->jobUuid) {
            // The address set while the disk was full is now in the record, although nothing
            // changed the held job again.
            EXPECT_EQ(job->printerAddress, u"10.9.8.7");
        }
    }
}
