/*
 * Tests of job intake against a scripted print server: a spool-done message goes in, and the tests
 * look at the job list, the spool folder, the registry, the event log and the requests the server
 * recorded. Answers are queued before the message is handled and used up in order, one for each
 * print request (command 1) or spool done (command 2). The fixture sets RedundancyMode 1, so a
 * held file that loses its server is dropped, and that is how many tests see that redundancy
 * printing was reached. The server records a request only after answering it, so tests wait for
 * requests before counting them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <variant>

#include "platform/eventlog/EventLog.h"
#include "platform/text/Text.h"
#include "service/core/install/QueueInstall.h"
#include "service/core/jobs/CaptureKeys.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobIntake.h"
#include "service/core/jobs/Redundancy.h"
#include "service/core/jobs/tests/JobServiceFixture.h"

using namespace jobtest;
using client::JobPtr;
using quorvel::testing::PrintAnswer;
using quorvel::testing::SpoolDoneAnswer;

namespace {

class JobIntake : public JobService {};

// Two retries after the first attempt, so three print requests at most for a job.
class JobIntakeRetries : public JobService {
protected:
    void SetUp() override {
        // Set before the base SetUp runs, so that the value is in place when the service is set
        // up.
        retries = 2;
        JobService::SetUp();
    }
};

// The log switches off, as a fresh installation has them.
class JobIntakeDefaultLogs : public JobService {
protected:
    void configure(client::testing::ServiceTestConfig& config) override { config.logAll = false; }
};

}  // namespace

// Follows an accepted job all the way: the server's UUID becomes the job's UUID and the name of
// its spool file, and the queue's printer settings are copied to the job.
TEST_F(JobIntake, AcceptedJobIsHeldUnderTheServersUuidWithTimersRunning) {
    server.queuePrintAnswer({0, "5d6e7f80-0000-4000-8000-000000000001"});
    // A value of its own, found again below as the job's printTimeout.
    setDword(u"ServerPrintTimeout", 600);
    client::handleSpoolDone(*service, spoolDone(kPrinter, "Quo0001.tmp"));

    ASSERT_EQ(jobCount(), 1u);
    const JobPtr job = firstJob();
    EXPECT_EQ(job->jobUuid, "5d6e7f80-0000-4000-8000-000000000001");
    EXPECT_EQ(job->spoolFileName, u"C:\\spool\\5d6e7f80-0000-4000-8000-000000000001.quorvel.x");
    EXPECT_TRUE(fs::exists(spoolDir() / "5d6e7f80-0000-4000-8000-000000000001.quorvel.x"));
    // The file was renamed and not copied: nothing is left under the capture's name.
    EXPECT_FALSE(fs::exists(spoolDir() / "Quo0001.tmp"));
    EXPECT_EQ(job->queueUuid, kQueue);
    EXPECT_EQ(job->printerAddress, u"10.1.2.3");
    EXPECT_EQ(job->printerPort, 9100);
    EXPECT_EQ(job->owner, u"EXAMPLE");
    EXPECT_EQ(job->sessionId, 7u);
    EXPECT_EQ(job->captureTag, "a");
    EXPECT_EQ(job->spoolFileSize, 13u);
    // The reply timer is running once the server has taken the spool done.
    EXPECT_NE(job->replyTimerStart, 0u);
    EXPECT_EQ(job->printTimeout, 600u);

    // The print request must come first and the spool done second.
    server.waitForRequests(2, std::chrono::seconds(30));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].command, 1);
    EXPECT_EQ(requests[1].command, 2);
}

// The capture's key is on disk when its print request arrives: a second
// capture of the job after a power cut (its ticket brought back, or the
// spooler printing it again) is dropped as taken before, whatever became of
// the job's record. The server looks at the disk and does not answer.
TEST_F(JobIntake, TheCapturesKeyIsOnDiskBeforeItsPrintRequestGoesOut) {
    // The test needs a service with a job data folder, where the key file is kept.
    remakeServiceWithStore();
    const auto jobs = client::nativeJobPath(service->getJobDataDir());
    ASSERT_TRUE(jobs);
    const fs::path keys = *jobs / client::kCaptureKeysName;
    // Three outcomes can be told apart: -1 if the handler never ran, -2 if the file was missing,
    // else the file's size. It is atomic because the handler runs on the server's side while the
    // test thread is inside handleSpoolDone.
    std::atomic<int64_t> atRequest{-1};
    server.setHandler(1, [&](trans::CQVLCommClass&, quorvel::testing::RecordedRequest&) {
        std::error_code ec;
        const auto size = fs::file_size(keys, ec);
        atRequest = ec ? -2 : int64_t(size);
    });
    client::handleSpoolDone(*service, spoolDone(kPrinter, "Quo0001.tmp"));
    EXPECT_EQ(atRequest.load(), 16);  // one key
}

// The size and checksum a monitor sends with the job are what the job keeps:
// intake reads nothing of the file for them. A message without them (an
// earlier monitor's) has them taken from the file.
TEST_F(JobIntake, TheDataFactsOfTheCaptureAreKeptWithoutReadingTheFile) {
    // The same steps run with and without the facts in the message, under different UUIDs because
    // both jobs stay in the list.
    for (const bool carried : {true, false}) {
        SCOPED_TRACE(carried);
        const std::string uuid =
            carried ? "5d6e7f80-0000-4000-8000-0000000000d1" : "5d6e7f80-0000-4000-8000-0000000000d2";
        server.queuePrintAnswer({0, uuid});
        client::SpoolDoneMessage m = spoolDone(kPrinter, carried ? "Quo00d1.tmp" : "Quo00d2.tmp");
        client::SpoolDoneMessage::DataFacts facts;
        facts.size = 4321;  // not the file's: proof that it was not read
        facts.sum.fill(0x5a);
        if (carried) m.data = facts;
        client::handleSpoolDone(*service, m);
        // The job list is searched and the job's fields are read under the lock, as the service is
        // still running.
        std::lock_guard lock(client::CQVLService::jobListLock());
        const JobPtr job = client::findJobByUuid(*service, uuid);
        ASSERT_TRUE(job);
        if (carried) {
            EXPECT_EQ(job->spoolFileSize, 4321u);
            EXPECT_EQ(job->dataDigest, std::vector<uint8_t>(16, 0x5a));
        } else {
            // The expected checksum is computed from the renamed file, so it need not be written
            // into the test; 13 is the real size of the spooled data, against the made-up 4321.
            uint64_t size = 0;
            std::vector<uint8_t> sum;
            ASSERT_TRUE(client::jobFileDigest(job->spoolFileName, size, sum));
            EXPECT_EQ(job->spoolFileSize, 13u);
            EXPECT_EQ(job->dataDigest, sum);
        }
    }
}

TEST_F(JobIntake, ThePrintRequestCarriesTheJobAndTheWorkstationInVersion11) {
    server.queuePrintAnswer({0, "5d6e7f80-0000-4000-8000-000000000002"});
    client::handleSpoolDone(*service, spoolDone(kPrinter, "Quo0002.tmp"));
    ASSERT_TRUE(server.waitForCommand(1, 1, std::chrono::seconds(30)));
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    const auto& r = requests[0];
    ASSERT_EQ(r.command, 1);
    EXPECT_EQ(r.version, 11);
    // Turns the recorded fields into one text, a line for each: numbers plain, texts in quotes,
    // booleans as words. A single comparison then catches a field that is added, lost, moved or
    // changed, and shows the difference. The quotes keep an empty text apart from a value of
    // another type.
    std::string fields;
    for (const auto& [name, value] : r.fields) {
        fields += name + "=";
        if (const auto* n = std::get_if<int64_t>(&value)) fields += std::to_string(*n);
        if (const auto* t = std::get_if<std::string>(&value)) fields += '"' + *t + '"';
        if (const auto* b = std::get_if<bool>(&value)) fields += *b ? "true" : "false";
        fields += "\n";
    }
    // Every field as the server read it; extra values 1-3 are 0, 2, 0.
    EXPECT_EQ(fields,
        "userName=\"alice\"\n"
        "domain=\"EXAMPLE\"\n"
        "documentName=\"report\"\n"
        "queueName=\"6f1c0e52-0000-4000-8000-0000000000q1\"\n"
        "clientIdentifier=\"\"\n"
        "driverPackageId=\"\"\n"
        "configurationId=\"\"\n"
        "spareText1=\"\"\n"
        "spareText2=\"\"\n"
        "clientMode=0\n"
        "osMajor=10\n"
        "osMinor=0\n"
        "servicePackMajor=0\n"
        "servicePackMinor=0\n"
        "processorArchitecture=9\n"
        "localeName=\"en-US\"\n"
        "jobValue1=7\n"
        "jobValue2=0\n"
        "jobValue3=0\n"
        "jobText=\"\"\n"
        "reserved=false\n"
        "queueModel=\"Model X\"\n"
        "machineName=\"\\\\ws1\"\n"
        "notifyName=\"\"\n"
        "osProductType=1\n"
        "requestKind=0\n"
        "extraText=\"\"\n"
        "flag=false\n"
        "extraNumber=0\n"
        "extraWideText=\"\"\n"
        "extraValue1=0\n"
        "extraValue2=2\n"
        "extraValue3=0\n"
        "guestPrintRequested=false\n"
        "resultCode=0\n"
        "replyText=\"5d6e7f80-0000-4000-8000-000000000002\"\n");
}

// The table gives the effect of each refusal code: 1 reinstalls the queue, 7 removes it, and the
// others only drop the job. In all cases the job and its file must be gone and no spool done may
// follow.
TEST_F(JobIntake, RefusalsDropTheJobAndActOnTheQueue) {
    struct Case {
        uint16_t code;
        bool reinstalled;
        bool removed;
    };
    const Case cases[] = {{1, true, false}, {3, false, false}, {4, false, false}, {5, false, false},
                          {6, false, false}, {7, false, true},  {9, false, false}};
    std::vector<std::u16string> installs, removals;
    // Both seams are replaced, so no printer is installed or removed; the calls are just noted
    // down.
    client::installSeams(service->parts()).installOrUpdatePrinter =
        [&](client::CQVLService&, std::u16string& queue, std::u16string&, bool update,
            const client::QueueReinstallData*, const std::u16string&) {
            EXPECT_TRUE(update);
            installs.push_back(queue);
            return 1u;
        };
    client::jobSeams(service->parts()).removePrinterQueue = [&](const std::u16string& queue) {
        removals.push_back(queue);
        return true;
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        installs.clear();
        removals.clear();
        // The UUID uses n before it is raised on the next line; after that n is the number of jobs
        // sent so far. The server's record is not emptied between cases, so the third case expects
        // three print requests in all.
        server.queuePrintAnswer({c.code, "5d6e7f80-0000-4000-8000-00000000000" + std::to_string(n)});
        client::handleSpoolDone(*service, spoolDone(kPrinter, "Quo" + std::to_string(n++) + ".tmp"));
        EXPECT_EQ(jobCount(), 0u);
        EXPECT_EQ(filesInSpool(), 0u);  // the renamed spool file is gone too
        // The server records a request once it has answered it.
        EXPECT_TRUE(server.waitForRequests(size_t(n), std::chrono::seconds(30)));
        EXPECT_EQ(requestsOf(1), size_t(n));
        EXPECT_EQ(requestsOf(2), 0u);  // no spool done for a refused job
        EXPECT_EQ(installs.size(), c.reinstalled ? 1u : 0u);
        EXPECT_EQ(removals.size(), c.removed ? 1u : 0u);
    }
}

// Code 2 accepts the job and asks for a queue update as well. Unlike a refusal, it must leave the
// job in the list whether or not the update is started.
TEST_F(JobIntake, AcceptedWithQueueUpdateReinstallsOnceWhileAnUpdateRuns) {
    std::atomic<int> installs{0};
    client::installSeams(service->parts()).installOrUpdatePrinter =
        [&](client::CQVLService&, std::u16string&, std::u16string&, bool, const client::QueueReinstallData*,
            const std::u16string&) {
            ++installs;
            return 1u;
        };
    server.queuePrintAnswer({2, "5d6e7f80-0000-4000-8000-00000000000a"});
    client::handleSpoolDone(*service, spoolDone(kPrinter, "QuoA.tmp"));
    EXPECT_EQ(installs.load(), 1);
    EXPECT_EQ(jobCount(), 1u);

    // The queue is still being updated by an earlier job: the job is held, no second update.
    {
        // Marks the queue by hand as an update in progress would. The second job then finds it
        // marked: the install count stays at 1 while the list grows to 2 jobs.
        std::lock_guard lock(client::CQVLService::queueUpdateLock());
        ASSERT_TRUE(service->markQueueUpdating(kQueue));
    }
    server.queuePrintAnswer({2, "5d6e7f80-0000-4000-8000-00000000000b"});
    client::handleSpoolDone(*service, spoolDone(kPrinter, "QuoB.tmp"));
    EXPECT_EQ(installs.load(), 1);
    EXPECT_EQ(jobCount(), 2u);
}

// Texts of the reply that are not UTF-8 reach the queue with U+FFFD in place
// of each bad byte, never as bytes widened one by one.
TEST_F(JobIntake, ChangedPrinterSettingsOfTheReplyAreWrittenToTheQueue) {
    struct Case {
        std::string address, lpr;
        std::u16string storedAddress, storedLpr;
    };
    // In UTF-8 the byte E9 would need continuation bytes after it, and FF is never valid. Each
    // becomes one U+FFFD and the letters around it survive; widening the bytes would have given
    // U+00E9 and U+00FF instead.
    const Case cases[] = {
        {"10.9.9.9", "lp", u"10.9.9.9", u"lp"},
        {"pr\xE9nter", "l\xFFp", u"pr\uFFFDnter", u"l\uFFFDp"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = std::to_string(n++);
        server.queuePrintAnswer({0, "5d6e7f80-0000-4000-8000-00000000000" + id});
        SpoolDoneAnswer changed;
        changed.printerAddress = c.address;
        changed.printerPort = 515;
        changed.lprQueue = c.lpr;
        // The changed settings come with the answer to the spool done, not with the answer to the
        // print request.
        server.queueSpoolDoneAnswer(changed);
        client::handleSpoolDone(*service, spoolDone(kPrinter, "QuoC" + id + ".tmp"));
        EXPECT_EQ(client::CregistryClient::regReadQueueIp(kQueue), c.storedAddress);
        EXPECT_EQ(client::CregistryClient::regReadQueuePort(kQueue), 515u);
        EXPECT_EQ(client::CregistryClient::regReadQueueLprName(kQueue), c.storedLpr);
    }
}

// An answer without a printer address names no printer: the queue keeps the
// printer it has (which printing without the server uses), whatever the
// answer's other settings say.
TEST_F(JobIntake, AnAnswerWithoutAPrinterAddressKeepsTheQueuesPrinter) {
    client::QueueSettings raw;
    // A protocol is stored beforehand so that the last check can tell a kept value from one
    // overwritten by the answer.
    raw.networkPrintProtocol = 1;
    ASSERT_TRUE(client::CregistryClient::regWriteQueue(kQueue, raw));
    server.queuePrintAnswer({0, "5d6e7f80-0000-4000-8000-0000000000a1"});
    SpoolDoneAnswer empty;
    // The answer has an LPR name but no address. Had the settings been taken one by one, the queue
    // would now hold "lp"; the check below expects it still empty.
    empty.lprQueue = "lp";
    server.queueSpoolDoneAnswer(empty);
    client::handleSpoolDone(*service, spoolDone(kPrinter, "QuoE1.tmp"));
    ASSERT_EQ(jobCount(), 1u);
    EXPECT_EQ(client::CregistryClient::regReadQueueIp(kQueue), u"10.1.2.3");
    EXPECT_EQ(client::CregistryClient::regReadQueuePort(kQueue), 9100u);
    EXPECT_EQ(client::CregistryClient::regReadQueueLprName(kQueue), u"");
    EXPECT_EQ(client::CregistryClient::regReadQueueNetworkPrintProtocol(kQueue), 1u);
}

// The printer name leads to no queue, so there is no server to ask. The job ends before a request
// is made, its file is deleted, and the log names the printer.
TEST_F(JobIntake, APrinterWithoutQueueIsDroppedWithoutARequest) {
    client::handleSpoolDone(*service, spoolDone(u"Somebody else's printer", "Quo9.tmp"));
    EXPECT_EQ(jobCount(), 0u);
    EXPECT_EQ(filesInSpool(), 0u);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_NE(eventLog().find("Somebody else's printer is not a Quorvel printer, will not submit the job"),
              std::string::npos);
}

TEST_F(JobIntake, ADamagedJobRecordDropsTheMessageAndKeepsTheFile) {
    auto m = spoolDone(kPrinter, "QuoD.tmp");
    // Cuts the record short so that it cannot be read. The file stays in this case, whereas a
    // printer without a queue has its file deleted.
    m.printJobInfo.resize(100);
    client::handleSpoolDone(*service, m);
    EXPECT_EQ(jobCount(), 0u);
    EXPECT_TRUE(fs::exists(spoolDir() / "QuoD.tmp"));
    EXPECT_TRUE(server.requests().empty());
}

// With no retries configured, one unanswered request is enough to send the job to redundancy
// printing, where mode 1 drops it.
TEST_F(JobIntake, NoServerWithoutRetriesMakesOneAttemptThenDropsByRedundancyMode) {
    // The third value makes the server read the request and close the connection without an
    // answer.
    server.queuePrintAnswer({0, "", true});
    client::handleSpoolDone(*service, spoolDone(kPrinter, "QuoE.tmp"));
    server.waitForRequests(1, std::chrono::seconds(30));
    EXPECT_EQ(requestsOf(1), 1u);
    EXPECT_EQ(jobCount(), 0u);       // RedundancyMode 1: dropped
    EXPECT_EQ(filesInSpool(), 0u);
    ASSERT_EQ(trayMessages.size(), 1u);
    // Session 7 is the job's session, and 1 is the code tellUser sends when the server gave no
    // contact, as opposed to 2 for a timer that ran out.
    EXPECT_EQ(trayMessages[0], (std::pair<uint32_t, uint8_t>{7, 1}));
    const std::string log = eventLog();
    // The retry warning belongs to further attempts, so a single attempt logs just the failure.
    EXPECT_EQ(countOf(log, "CQVLCommClass::sendPrintRequest call retry"), 0u);
    EXPECT_EQ(countOf(log, "CQVLCommClass::sendPrintRequest failed for document name: report"), 1u);
}

TEST_F(JobIntakeRetries, NoAnswerIsRetriedByTheScheduleWithNumberedWarnings) {
    // One unanswered request for the first attempt and one for each of the two retries.
    for (int i = 0; i < 3; ++i) server.queuePrintAnswer({0, "", true});
    const auto started = std::chrono::steady_clock::now();
    client::handleSpoolDone(*service, spoolDone(kPrinter, "QuoF.tmp"));
    // Pauses of 20 and 40 ms between the three attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(60));
    server.waitForRequests(3, std::chrono::seconds(30));
    EXPECT_EQ(requestsOf(1), 3u);
    const std::string log = eventLog();
    EXPECT_EQ(countOf(log, "CQVLCommClass::sendPrintRequest call retry 1"), 1u);
    EXPECT_EQ(countOf(log, "CQVLCommClass::sendPrintRequest call retry 2"), 1u);
    // The warnings number the retries and not the attempts, so three attempts end at retry 2.
    EXPECT_EQ(countOf(log, "call retry 3"), 0u);
    EXPECT_EQ(jobCount(), 0u);
}

// A failed attempt leaves no trace on the job: the second answer is used as if it were the first,
// and its UUID is the one the job gets.
TEST_F(JobIntakeRetries, AnAnswerAfterAFailedAttemptIsTaken) {
    server.queuePrintAnswer({0, "", true});
    server.queuePrintAnswer({0, "5d6e7f80-0000-4000-8000-00000000000d"});
    client::handleSpoolDone(*service, spoolDone(kPrinter, "QuoG.tmp"));
    server.waitForRequests(2, std::chrono::seconds(30));
    EXPECT_EQ(requestsOf(1), 2u);
    ASSERT_EQ(jobCount(), 1u);
    EXPECT_EQ(firstJob()->jobUuid, "5d6e7f80-0000-4000-8000-00000000000d");
}

// The print request succeeds and only the spool done fails. The job already had a server UUID and
// a renamed file by then, so this checks that both the job and that file are cleared away.
TEST_F(JobIntake, SpoolDoneWithoutContactForgetsTheUuidAndGoesToRedundancy) {
    server.queuePrintAnswer({0, "5d6e7f80-0000-4000-8000-00000000000e"});
    SpoolDoneAnswer none;
    none.noAnswer = true;
    server.queueSpoolDoneAnswer(none);
    client::handleSpoolDone(*service, spoolDone(kPrinter, "QuoH.tmp"));
    server.waitForRequests(2, std::chrono::seconds(30));
    EXPECT_EQ(requestsOf(2), 1u);
    EXPECT_EQ(jobCount(), 0u);  // RedundancyMode 1
    EXPECT_EQ(filesInSpool(), 0u);
    EXPECT_EQ(countOf(eventLog(), "sendPrintSpoolDone failed for document name: report"), 1u);
}

// The last argument of spoolDone is the job kind. The drop alone would look the same as one by
// RedundancyMode 1; the empty tray list shows the difference, since redundancyPrint would have
// sent a message.
TEST_F(JobIntake, JobKind3WithoutContactIsDroppedWithoutRedundancy) {
    server.queuePrintAnswer({0, "", true});
    client::handleSpoolDone(*service, spoolDone(kPrinter, "QuoI.tmp", 3));
    EXPECT_EQ(jobCount(), 0u);
    EXPECT_EQ(filesInSpool(), 0u);
    EXPECT_TRUE(trayMessages.empty());
}

TEST_F(JobIntake, PreSpoolCheckAnswersSixForAPrinterWithoutQueue) {
    client::PreSpoolCheckRequest request;
    request.printer = u"Unknown";
    // Filled in beforehand to show that the check empties the caller's UUID when it finds no
    // queue.
    std::string uuid = "x";
    int code = 0;
    client::handlePreSpoolCheck(*service, request, uuid, code);
    EXPECT_EQ(code, client::PRINT_RES_NO_PRINTER_NO_ACTION);
    EXPECT_TRUE(uuid.empty());
    EXPECT_TRUE(server.requests().empty());

    request.printer = kPrinter;
    // The same request object is used again with a known printer, and this time the server is
    // asked and its UUID handed back.
    server.queuePrintAnswer({0, "5d6e7f80-0000-4000-8000-00000000000f"});
    client::handlePreSpoolCheck(*service, request, uuid, code);
    EXPECT_EQ(code, client::PRINT_RES_OK);
    EXPECT_EQ(uuid, "5d6e7f80-0000-4000-8000-00000000000f");

    // The job arrives later as type 18: no second print request.
    auto m = spoolDone(kPrinter, "QuoJ.tmp");
    // The message carries the result and UUID of the check above, so intake goes straight to the
    // spool done.
    m.afterCheck = true;
    m.preCheckJobUuid = uuid;
    m.preCheckResult = 0;
    client::handleSpoolDone(*service, m);
    server.waitForRequests(2, std::chrono::seconds(30));
    // The one print request is the check's own; the job added only a spool done under the same
    // UUID.
    EXPECT_EQ(requestsOf(1), 1u);
    EXPECT_EQ(requestsOf(2), 1u);
    ASSERT_EQ(jobCount(), 1u);
    EXPECT_EQ(firstJob()->jobUuid, uuid);
}

TEST_F(JobIntake, JobsMadeByTheServiceUseTheDefaultServerWhenNoneIsGiven) {
    const JobPtr job = client::addJob(*service, u"bob", u"test page", "0.0.0.0", 9999, u"C:\\spool\\x.quorvel.h",
                                      "abc", true);
    EXPECT_EQ(job->serverAddress, u"127.0.0.1");
    EXPECT_EQ(job->serverPort, server.port());
    EXPECT_EQ(job->serviceCreated, 1);
    EXPECT_EQ(job->timeoutExempt, 1);
    EXPECT_EQ(job->getUserName(), u"bob");
    EXPECT_EQ(jobCount(), 1u);
}

// A job without a protocol of its own is printed by LPR if it names an LPR queue and by raw TCP if
// it does not. A protocol set on the job is used as it stands, here 4 for secure IPP.
TEST(JobPrintProtocol, ChoosesByLprQueueWhenTheJobHasNone) {
    client::CPrintJob job;
    job.lprQueueName = "lp";
    EXPECT_EQ(client::getJobPrintProtocol(&job), trans::PrintProtocol::lpr);
    job.lprQueueName.clear();
    EXPECT_EQ(client::getJobPrintProtocol(&job), trans::PrintProtocol::rawTcp);
    job.networkPrintProtocol = 4;
    EXPECT_EQ(client::getJobPrintProtocol(&job), trans::PrintProtocol::ippSecure);
}

// A job that cannot be announced is an entry whatever the log switches say:
// its document, user, queue, the server and the cause; and one for what
// became of it.
TEST_F(JobIntakeDefaultLogs, AJobThatCannotBeAnnouncedIsLoggedWithItsCause) {
    server.queuePrintAnswer({0, "", true});
    client::handleSpoolDone(*service, spoolDone(kPrinter, "QuoN.tmp"));
    EXPECT_EQ(jobCount(), 0u);  // RedundancyMode 1: dropped
    // The fake server's port is known only at run time, so the expected texts are built from it.
    const std::string port = std::to_string(server.port());
    const std::string log = eventLog();
    // The event log file holds JSON: quotes inside texts are escaped.
    EXPECT_EQ(countOf(log, "Job not announced to the print server: document \\\"report\\\", user alice, queue " +
                               platform::text::toUtf8(kQueue, platform::text::substitute) +
                               ", server 127.0.0.1:" + port + "; the print server at 127.0.0.1:" + port +
                               " took the print request but closed the connection before its answer"),
              1u)
        << log;
    // The second entry tells what became of the job, written by redundancyPrint as it drops it.
    EXPECT_EQ(
        countOf(log, "Job dropped: document \\\"report\\\", user alice, queue " +
                         platform::text::toUtf8(kQueue, platform::text::substitute) + ", server 127.0.0.1:" + port),
        1u)
        << log;
    // Shows that the log switches really are off, so the two entries above did not depend on them.
    EXPECT_EQ(countOf(log, "CQVLCommClass::sendPrintRequest failed"), 0u);  // a switched-off warning
}

// A print request the server took but did not answer is said so in words
// (not "cannot be reached"), in the entry of the announcement and in the
// one of what became of the job; the transport's own words (operation
// names, exception texts) are information-level detail.
TEST_F(JobIntake, ARequestTheServerTookButDidNotAnswerIsSaidInWords) {
    using quorvel::testing::ReplyFault;
    struct Case {
        const char* what;
        ReplyFault fault;  // none: the server reads the request and closes
        const char* said;
    };
    const Case cases[] = {
        {"closed before its answer", ReplyFault::none,
         "took the print request but closed the connection before its answer"},
        {"an answer without the reply", ReplyFault::wrongIndex,
         "took the print request, but its answer held no reply to it"},
        {"an answer that cannot be read", ReplyFault::emptyReply,
         "took the print request, but its answer could not be read (not an answer of the protocol)"},
    };
    // This local text hides the fixture's server of the same name, which is why the test writes
    // this->server for the object.
    const std::string server = "the print server at 127.0.0.1:" + std::to_string(this->server.port()) + " ";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fault is set for command 1, the print request. The case with no fault needs a queued
        // non-answer instead, so that the server closes the connection.
        this->server.configure([&](quorvel::testing::FakeServerScript& s) { s.faults[1] = c.fault; });
        if (c.fault == ReplyFault::none) this->server.queuePrintAnswer({0, "", true});
        client::handleSpoolDone(*service, spoolDone(kPrinter, "QuoW" + std::to_string(n++) + ".tmp"));
        EXPECT_EQ(jobCount(), 0u);  // RedundancyMode 1: dropped
        // The log grows from case to case. A count of 1 still holds because each case looks for
        // wording of its own.
        const std::string log = eventLog();
        EXPECT_EQ(countOf(log, "; " + server + c.said + " after 1 attempt"), 1u) << log;
        // The same cause appears again in the entry of the drop: it was noted on the job, and
        // redundancyPrint puts the mode's text after it.
        EXPECT_EQ(countOf(log, "; " + server + c.said + " and RedundancyMode 1 forbids printing without it"), 1u)
            << log;
    }
    this->server.configure([](quorvel::testing::FakeServerScript& s) { s.faults.clear(); });
    const std::string log = eventLog();
    EXPECT_EQ(countOf(log, "cannot be reached"), 0u) << log;
    EXPECT_NE(countOf(log, "Reading outside scope"), 0u) << "the detail is kept: " << log;
    // Goes through errors and warnings of all three cases; information entries are left out, as
    // they may hold the transport's own words.
    for (const auto& e : platform::eventlog::readEventLog()) {
        if (e.type != platform::eventlog::EVENTLOG_ERROR_TYPE && e.type != platform::eventlog::EVENTLOG_WARNING_TYPE)
            continue;
        std::string text = platform::text::toUtf8(e.text(), platform::text::substitute);
        // Without a line break rfind gives npos, and npos + 1 wraps to 0, so the whole text is
        // kept.
        text = text.substr(text.rfind('\n') + 1);  // the message, after its source lines
        for (const char* internal : {"CQVLCommClass", "CTrans", "getMessageIX", "Reading outside scope"}) {
            // The retries' warnings keep their fixed texts.
            if (e.type == platform::eventlog::EVENTLOG_WARNING_TYPE && std::string(internal) == "CQVLCommClass")
                continue;
            EXPECT_EQ(text.find(internal), std::string::npos) << text;
        }
    }
}
