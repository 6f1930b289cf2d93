// The server command listeners and dispatch, PRINT_COMMENCE checks and the
// print worker's reports, against the fake print server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "foundation/src/config/CredundancyList.h"
#include "service/core/install/QueueInstall.h"
#include "service/core/print/RedundancyPrintWorker.h"
#include "service/core/listeners/tests/ListenerFixture.h"
#include "service/core/pipe/PipeModule.h"
#include "testing/Eventually.h"
#include "testing/peers/Peers.h"

using namespace listenertest;
using quorvel::testing::eventually;

namespace {

// A loopback port that nothing listens on.
uint16_t closedPort() {
    // The bind to port 0 makes the system choose a free port, getsockname tells which, and the
    // close leaves it without a listener, so a connection to it is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Connects, writes the bytes, closes.
bool sendBytes(uint16_t port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // MSG_NOSIGNAL turns a write to a connection the listener has already closed into an error,
    // where SIGPIPE would end the test process. True means that the bytes were handed to the
    // system, not that the listener has read them.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    ::close(fd);
    return ok;
}

const std::string kJob1 = "11111111-1111-4111-8111-111111111111";
const std::string kJob2 = "22222222-2222-4222-8222-222222222222";

}  // namespace

TEST_F(ListenerService, CommenceOfAJobThatIsNotHeldAnswers9) {
    // Both forms of the command, with and without UUIDs, must give the same answer for an unknown
    // job.
    for (int command : {3, 65}) {
        EXPECT_EQ(commence(clientPort(), order(kJob1, 9100), command), client::SJR_JOB_ERROR) << command;
    }
    // The log entry may be written after the answer has reached the server, so it is waited for.
    EXPECT_TRUE(eventually([&] {
        return eventLog().find("PRINT_COMMENCE - Print job does not exist on client (" + kJob1 + ") SJR_JOB_ERROR") !=
               std::string::npos;
    }));
    // No status report means that no print worker got as far as the printer.
    EXPECT_TRUE(requestsFor(4).empty());
}

// The order is accepted before the printer is tried, so the answer is SJR_JOB_OK and the failure
// comes later as a status report.
TEST_F(ListenerService, ARefusedPrinterConnectionReportsStatus1AndTheJobCanBeCommencedAgain) {
    const client::JobPtr job = heldJob(kJob1);
    ASSERT_NE(job, nullptr);
    // Set by hand to show that an accepted command from the server clears it.
    service->followPrintOffline().store(1);
    const uint16_t port = closedPort();
    EXPECT_EQ(commence(clientPort(), order(kJob1, port), 65), client::SJR_JOB_OK);
    ASSERT_TRUE(server.waitForCommand(4, 1));
    // Once the worker has ended, no late result can follow and the job's busy mark is final, so
    // the checks below need no polling.
    ASSERT_TRUE(client::waitForPrintWorkers(60s));
    const auto status = requestsFor(4);
    EXPECT_EQ(status[0].number("status"), 1);
    EXPECT_EQ(status[0].text("jobText"), kJob1);
    EXPECT_TRUE(requestsFor(5).empty());
    EXPECT_EQ(busyOf(job), 0);
    EXPECT_TRUE(eventually([&] { return service->followPrintOffline().load() == 0; }));
    // Works only because the failed attempt set busy back to 0. The older command is used this
    // time, and the wait asks for 2 because the fake server counts from the start of the test.
    EXPECT_EQ(commence(clientPort(), order(kJob1, port), 3), client::SJR_JOB_OK);
    ASSERT_TRUE(server.waitForCommand(4, 2));
}

// The marks are set by hand, with no worker running. Busy gives SJR_JOB_ERROR; a job that is free
// but already handled in redundancy mode gives SJR_JOB_3RD, so the server can tell the two apart.
TEST_F(ListenerService, ABusyOrRedundancyPrintedJobIsNotCommenced) {
    const client::JobPtr job = heldJob(kJob1);
    ASSERT_NE(job, nullptr);
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        job->busy = 1;
    }
    EXPECT_EQ(commence(clientPort(), order(kJob1, 9100)), client::SJR_JOB_ERROR);
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        job->busy = 0;
        job->redundancyHandled = 1;
    }
    EXPECT_EQ(commence(clientPort(), order(kJob1, 9100)), client::SJR_JOB_3RD);
    EXPECT_TRUE(eventually([&] {
        const std::string log = eventLog();
        return log.find("already printing/deleting (" + kJob1 + ") SJR_JOB_ERROR") != std::string::npos &&
               log.find("already printed in redundancy mode (" + kJob1 + ") SJR_JOB_3RD") != std::string::npos;
    }));
}

// Protocol 7 is one the worker does not know. It finds out only after connecting, so the server
// gets status 0 for the open connection but no command 5, and the job must still become free
// again.
TEST_F(ListenerService, UnknownProtocolEndsTheWorkerAfterStatus0WithoutAResult) {
    // A listening port so that the connection opens.
    quorvel::testing::FakePrintServer printer;
    ASSERT_TRUE(printer.start());
    const client::JobPtr job = heldJob(kJob1);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(commence(clientPort(), order(kJob1, printer.port(), 7)), client::SJR_JOB_OK);
    ASSERT_TRUE(server.waitForCommand(4, 1));
    ASSERT_TRUE(client::waitForPrintWorkers(60s));
    EXPECT_EQ(requestsFor(4)[0].number("status"), 0);
    EXPECT_TRUE(requestsFor(5).empty());
    EXPECT_EQ(busyOf(job), 0);
    // Read without polling, since the worker that writes this entry has already ended.
    EXPECT_NE(eventLog().find("Exception in threadPrintNormalWorker thread: Unexpected network print protocol"),
              std::string::npos);
}

// A printer that reads slowly, so that a transfer takes long.
class SlowPrinter {
public:
    // Listens before the constructor returns, so a sender can connect at once. It reads at most 64
    // KB and then sleeps 5 ms, so 64 MB takes at least 1024 reads, or about 5 seconds. Only one
    // connection is accepted.
    SlowPrinter() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 1);
        thread_ = std::thread([this] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::vector<char> buffer(64 * 1024);
            for (;;) {
                const ssize_t n = ::recv(c, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                received_ += uint64_t(n);
                std::this_thread::sleep_for(5ms);
            }
            ::close(c);
        });
    }
    // The shutdown wakes an accept() that no one ever connected to; without it the join would wait
    // for good. If a connection was accepted, the thread ends when the sender closes it, so the
    // sender has to be done by now.
    ~SlowPrinter() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    uint16_t port() const { return port_; }
    uint64_t received() const { return received_.load(); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    // Written by the reading thread while the test polls it, hence atomic.
    std::atomic<uint64_t> received_{0};
    std::thread thread_;
};

// The delete has to arrive in the middle of the transfer, so the spool file is made large and the
// printer slow.
TEST_F(ListenerService, DeleteJobDuringTheTransferAbortsItWithResult13) {
    const client::JobPtr job = heldJob(kJob1);
    ASSERT_NE(job, nullptr);
    const auto file = nativeSpoolFile(job);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        // 1 << 20 is 1 MiB, written 64 times: 67,108,864 bytes, far more than the printer takes
        // before the delete arrives.
        const std::string block(1 << 20, 'p');
        for (int i = 0; i < 64; ++i) out << block;
    }
    {
        // The job's data is these 64 MB from now on.
        std::lock_guard lock(client::CQVLService::jobListLock());
        // The file was replaced after intake. A file that differs from what the job has on record
        // is reported as damaged and not sent, as the test of damaged files shows, so the record
        // has to be renewed.
        job->takeDataFacts();
    }
    SlowPrinter printer;
    EXPECT_EQ(commence(clientPort(), order(kJob1, printer.port(), 1), 65), client::SJR_JOB_OK);
    // Data at the printer proves that the worker is sending, so the delete meets a busy job.
    ASSERT_TRUE(eventually([&] { return printer.received() > 100000; }));
    int8_t answer = -1;
    ASSERT_EQ(server.deleteJob("127.0.0.1", clientPort(), kJob1, {}, answer), 0);
    EXPECT_EQ(answer, 1);
    ASSERT_TRUE(server.waitForCommand(5, 1));
    ASSERT_TRUE(client::waitForPrintWorkers(60s));
    // The aborted job still gets its one result, 13, and is then gone from the list along with its
    // file.
    EXPECT_EQ(requestsFor(5)[0].number("outcome"), 13);
    EXPECT_EQ(findJob(kJob1), nullptr);
    EXPECT_FALSE(std::filesystem::exists(file));
    // Fewer bytes than the file holds shows that the transfer was cut short and not merely
    // reported so.
    EXPECT_LT(printer.received(), uint64_t(64) << 20);
}

// A held file that is no longer what was taken in is never sent: the
// server hears an error (command 5 outcome 6, not 4 "printed"), the printer
// gets nothing and the event log names the file and the cause.
TEST_F(ListenerService, ADamagedHeldFileIsReportedAsAnErrorAndNotPrinted) {
    struct Case {
        const char* uuid;
        // Text the event log must contain, which tells the three kinds of damage apart.
        const char* cause;
        std::function<void(const std::filesystem::path&)> damage;
    };
    const std::vector<Case> cases = {
        {"33333333-3333-4333-8333-333333333331", "where",
         [](const std::filesystem::path& f) { std::filesystem::resize_file(f, 7); }},
        {"33333333-3333-4333-8333-333333333332", "checksum differs",
         [](const std::filesystem::path& f) {
             // The size is read before the stream truncates the file. Filling it to the same
             // length leaves only the content changed, so it takes the checksum to notice.
             const auto size = std::filesystem::file_size(f);
             std::ofstream out(f, std::ios::binary | std::ios::trunc);
             out << std::string(size, '#');
         }},
        {"33333333-3333-4333-8333-333333333333", "folder",
         [](const std::filesystem::path& f) {
             // A folder under the file's name: the path still exists, but there is nothing to read
             // as a spool file.
             std::filesystem::remove(f);
             std::filesystem::create_directory(f);
         }},
    };
    // The fake server keeps its records across the cases, so the wait is for the first, second and
    // third command 5 in turn, and back() is the newest.
    size_t reports = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause);
        const client::JobPtr job = heldJob(c.uuid);
        ASSERT_NE(job, nullptr);
        const auto file = nativeSpoolFile(job);
        // Makes sure there was data to damage; an empty file would make the later check of 0 bytes
        // received prove nothing.
        ASSERT_GT(std::filesystem::file_size(file), 0u);
        c.damage(file);
        // A new printer for each case, since one accepts a single connection and its count must
        // start at 0.
        SlowPrinter printer;
        // The damage does not show in the answer: the order is accepted, and the worker reports
        // the error afterwards.
        EXPECT_EQ(commence(clientPort(), order(c.uuid, printer.port(), 1), 65), client::SJR_JOB_OK);
        ASSERT_TRUE(server.waitForCommand(5, ++reports));
        ASSERT_TRUE(client::waitForPrintWorkers(60s));
        EXPECT_EQ(requestsFor(5).back().number("outcome"), 6);
        EXPECT_EQ(requestsFor(5).back().text("jobText"), c.uuid);
        EXPECT_EQ(printer.received(), 0u);
        EXPECT_TRUE(eventually([&] {
            const std::string log = eventLog();
            return log.find(file.filename().string() + " is damaged") != std::string::npos &&
                   log.find(c.cause) != std::string::npos;
        }));
    }
}

// With no worker on the job, the delete is carried out before the answer is sent, so the list and
// the file are checked at once. The same request again answers 0, because the job no longer
// exists.
TEST_F(ListenerService, DeleteJobRemovesAFreeJobAndItsSpoolFile) {
    const client::JobPtr job = heldJob(kJob1);
    ASSERT_NE(job, nullptr);
    const auto file = nativeSpoolFile(job);
    ASSERT_TRUE(std::filesystem::exists(file));
    // A delete, too, is a sign of life from the server and clears the flag.
    service->followPrintOffline().store(1);
    int8_t answer = -1;
    ASSERT_EQ(server.deleteJob("127.0.0.1", clientPort(), kJob1, {}, answer), 0);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(findJob(kJob1), nullptr);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(eventually([&] { return service->followPrintOffline().load() == 0; }));
    ASSERT_EQ(server.deleteJob("127.0.0.1", clientPort(), kJob1, {}, answer), 0);
    EXPECT_EQ(answer, 0);
}

// A DELETE_JOB that deletes nothing is logged as DELETE_JOB, with the job
// id as it was asked for.
TEST_F(ListenerService, DeleteJobThatDeletesNothingLogsWhatWasAsked) {
    struct Case {
        std::string job;
        std::string logged;
    };
    // The two ways to find no job: a well-formed UUID that no job has, and text that is not a
    // UUID. The line break in the second is logged as '?', so an id from the server cannot start a
    // line of its own in the log.
    const Case cases[] = {
        {kJob2, "DELETE_JOB - Print job does not exist on client (" + kJob2 + ")"},
        {"not-a-job\nid", "DELETE_JOB - the job id from the server is not a UUID (not-a-job?id)"},
    };
    for (const Case& c : cases) {
        int8_t answer = -1;
        // The exchange itself succeeds with 0; that nothing was deleted is told by the answer
        // alone.
        ASSERT_EQ(server.deleteJob("127.0.0.1", clientPort(), c.job, {}, answer), 0);
        EXPECT_EQ(answer, 0);
        EXPECT_TRUE(eventually([&] { return eventLog().find(c.logged) != std::string::npos; })) << c.logged;
    }
    // A delete shares none of its log text with the print command, so a reader is not sent looking
    // for a print order.
    EXPECT_EQ(eventLog().find("PRINT_COMMENCE"), std::string::npos);
}

// The sender stops and removes it; its file goes at once (a sender that has
// it open reads on), so a crash before then cannot bring the job back.
TEST_F(ListenerService, DeleteJobOfABusyJobMarksItOnceAndTakesItsFile) {
    const client::JobPtr job = heldJob(kJob1);
    ASSERT_NE(job, nullptr);
    const auto file = nativeSpoolFile(job);
    ASSERT_TRUE(std::filesystem::exists(file));
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        // Stands in for a sender at work; no thread acts on the job in this test.
        job->busy = 1;
    }
    int8_t answer = -1;
    ASSERT_EQ(server.deleteJob("127.0.0.1", clientPort(), kJob1, {}, answer), 0);
    EXPECT_EQ(answer, 1);
    EXPECT_FALSE(std::filesystem::exists(file));
    // The first request set the delete mark, so the second has nothing left to do and answers 0
    // although the job is still listed.
    ASSERT_EQ(server.deleteJob("127.0.0.1", clientPort(), kJob1, {}, answer), 0);
    EXPECT_EQ(answer, 0);
    EXPECT_TRUE(eventually([&] {
        return eventLog().find("DELETE_JOB - the job is being deleted already (" + kJob1 + ")") != std::string::npos;
    }));
    // The job stays in the list because removing it is left to the sender.
    EXPECT_EQ(findJob(kJob1), job);
    std::lock_guard lock(client::CQVLService::jobListLock());
    EXPECT_EQ(job->deletePending, 1);
    // No sender exists to free the job, so the test does it before the fixture waits and shuts
    // down.
    job->busy = 0;
}

// The entry travels with the delete but does not depend on it: the answer is 0 for the unknown
// job, and the entry is both passed on through the seam and kept in the service's redundancy list.
TEST_F(ListenerService, DeleteJobCarriesAFollowPrintEntryEvenForAnUnknownJob) {
    client::CredundancyListEntry entry;
    entry.printerId = "printer-7";
    entry.queueId = "queue-7";
    entry.printerName = u"Hall printer";
    // The list that takes the entry is found by this value: it is compared with the list's `queue`
    // below.
    entry.narrowText12 = "6f1c0e52-0000-4000-8000-0000000000fp";
    entry.sessionId = 4;
    int8_t answer = -1;
    ASSERT_EQ(server.deleteJob("127.0.0.1", clientPort(), kJob2, entry, answer), 0);
    EXPECT_EQ(answer, 0);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !followPrintEntries.empty();
    }));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(followPrintEntries.size(), 1u);
        EXPECT_EQ(followPrintEntries[0].printerId, "printer-7");
        EXPECT_EQ(followPrintEntries[0].sessionId, 4u);
    }
    // Looks through all machine lists, since the entry's place among them is not fixed by the
    // test.
    bool listed = false;
    for (const auto& list : service->getRedundancyList()->machineLists())
        if (list.queue == u"6f1c0e52-0000-4000-8000-0000000000fp" && !list.items.empty()) listed = true;
    EXPECT_TRUE(listed);

}

// The bytes are taken off the connection and dropped: the held job stays free and the server hears
// nothing.
TEST_F(ListenerService, RawPortDiscardsWhatArrives) {
    const client::JobPtr job = heldJob(kJob1);
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(sendBytes(rawPort(), std::string(100000, 'x')));
    // Waits for the connection to show up in the thread list first. With an empty list,
    // waitForWorkers would return at once, before the listener had taken the connection.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(client::CQVLService::threadListLock());
        return !service->threadList().empty();
    }));
    waitForWorkers();
    EXPECT_EQ(busyOf(job), 0);
    EXPECT_TRUE(server.requests().empty());
}

// A print order that ClientPort would act on gets no answer here, which shows as a value below
// -100. Neither it nor an empty connection reaches the handler of command 24.
TEST_F(ListenerService, HandoffPortTakesOnlyTheHandOverTicket) {
    const client::JobPtr job = heldJob(kJob1);
    ASSERT_NE(job, nullptr);
    std::atomic<int> ticket{0};
    client::setServerCommandHandler(service->parts(), 24,
                                    [&](client::CQVLService&, trans::CQVLCommClass&) { ++ticket; });
    EXPECT_LT(commence(handoffPort(), order(kJob1, 9100)), -100);
    EXPECT_TRUE(sendBytes(handoffPort(), ""));  // nothing at all
    waitForWorkers();
    EXPECT_EQ(busyOf(job), 0);
    EXPECT_EQ(ticket.load(), 0);
    // The handler refers to the local `ticket`, so it is taken out before that goes out of scope.
    client::setServerCommandHandler(service->parts(), 24, {});
}

// Puts a handler for command 43 into the table at run time and checks that the listener finds it
// there, without knowing the command itself.
TEST_F(ListenerService, CommandsOfOtherModulesGoThroughTheTable) {
    std::atomic<int> calls{0};
    client::setServerCommandHandler(service->parts(), 43, [&](client::CQVLService&, trans::CQVLCommClass& c) {
        ++calls;
        // Replies on the connection the command came in on, as a handler is given the open
        // connection.
        c.sendCommand44(0, "a", "b", 1, 2, 3, 4);
    });
    server.callBack("127.0.0.1", clientPort(), "x");
    EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
    client::setServerCommandHandler(service->parts(), 43, {});
}

TEST_F(ListenerService, MessageRequestGoesToTheAskingServerOnly) {
    server.clientMessageRequest("127.0.0.1", clientPort(), 5);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !messageRequests.empty();
    }));
    // Once the worker is done no second request can follow, so the count of exactly 1 below is
    // final.
    waitForWorkers();
    std::lock_guard lock(mutex);
    ASSERT_EQ(messageRequests.size(), 1u);
    EXPECT_EQ(messageRequests[0].first, 5u);
    // The identity passed on is that of the server that asked, not its address.
    EXPECT_EQ(messageRequests[0].second, u"5e7a0c1e-0000-4000-8000-00000000a001");
}

// The last number sent is the new wait: 0 stops the timer, which shows as a start time of 0, and
// 120 starts it again with that timeout in place of the 30 set before.
TEST_F(ListenerService, TicketTimeEstimateStopsOrRestartsTheReplyWait) {
    const client::JobPtr job = heldJob(kJob1);
    ASSERT_NE(job, nullptr);
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        job->restartReplyTimer(30);
    }
    service->followPrintOffline().store(1);
    uint32_t error = 0;
    server.ticketTimeEstimate("127.0.0.1", clientPort(), kJob1, 0, 0, error);
    // The cleared flag is the sign that the command was carried out; a 0 answer time alone would
    // not tell when to look.
    EXPECT_TRUE(eventually([&] { return service->followPrintOffline().load() == 0; }));
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        EXPECT_EQ(job->replyTimerStart, 0u);
    }
    server.ticketTimeEstimate("127.0.0.1", clientPort(), kJob1, 0, 120, error);
    // The flag is already 0 here and cannot signal the second command, so the timer itself is
    // polled.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(client::CQVLService::jobListLock());
        return job->replyTimerStart != 0;
    }));
    std::lock_guard lock(client::CQVLService::jobListLock());
    EXPECT_EQ(job->replyTimeout, 120u);
}

// An empty job UUID names no job the server gave out: a job still waiting
// for its UUID keeps its reply wait; only the offline flag is cleared.
TEST_F(ListenerService, TicketTimeEstimateWithoutAJobUuidLeavesEveryJobAlone) {
    // Held under an empty UUID, so a plain comparison with the empty UUID of the command would
    // match this job.
    const client::JobPtr job = heldJob("", "pending.tmp");
    ASSERT_NE(job, nullptr);
    uint64_t started = 0;
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        job->restartReplyTimer(30);
        // Kept so that a timer restarted with the same 30 seconds would be noticed too.
        started = job->replyTimerStart;
    }
    service->followPrintOffline().store(1);
    uint32_t error = 0;
    server.ticketTimeEstimate("127.0.0.1", clientPort(), "", 0, 0, error);
    EXPECT_TRUE(eventually([&] { return service->followPrintOffline().load() == 0; }));
    // The job must be unchanged after the whole command, not just when the flag was cleared.
    waitForWorkers();
    std::lock_guard lock(client::CQVLService::jobListLock());
    EXPECT_EQ(job->replyTimerStart, started);
    EXPECT_EQ(job->replyTimeout, 30u);
}

// Action 0 installs the queue and 1 removes it. Action 2 is neither and must do nothing, which the
// total of two calls at the end confirms.
TEST_F(ListenerService, QueueCommandInstallsOrRemovesTheQueue) {
    const std::string queue = "6f1c0e52-0000-4000-8000-0000000000q1";
    std::vector<std::pair<char, std::u16string>> calls;
    client::installSeams(service->parts()).installOrUpdatePrinter =
        [&](client::CQVLService&, std::u16string& id, std::u16string&, bool update,
            const client::QueueReinstallData* held, const std::u16string&) -> uint32_t {
        std::lock_guard lock(mutex);
        // Counts plain installs only; a call for an update or with held reinstall data is left out
        // of the record.
        if (!update && !held) calls.emplace_back('i', id);
        return 1;
    };
    client::jobSeams(service->parts()).removePrinterQueue = [&](const std::u16string& q) {
        std::lock_guard lock(mutex);
        calls.emplace_back('r', q);
        return true;
    };
    for (int16_t action : {2, 0, 1}) {
        // Reads the count under the lock and lets go of it before the command is sent, as the
        // seams need the same mutex to record their call.
        const size_t before = [&] {
            std::lock_guard lock(mutex);
            return calls.size();
        }();
        server.queueChange("127.0.0.1", clientPort(), queue, action);
        // There is no call to wait for. The other two are waited for one by one, which fixes the
        // order of the recorded calls as install, then remove.
        if (action == 2) continue;
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return calls.size() > before;
        }));
    }
    waitForWorkers();
    std::lock_guard lock(mutex);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::make_pair('i', std::u16string(u"6f1c0e52-0000-4000-8000-0000000000q1")));
    EXPECT_EQ(calls[1], std::make_pair('r', std::u16string(u"6f1c0e52-0000-4000-8000-0000000000q1")));
}

// The configured server is elsewhere: the fake server's commands come from
// an address that is not a configured server.
class ForeignSender : public ListenerService {
protected:
    void configure(client::testing::ServiceTestConfig& config) override { config.serverIp = u"127.0.0.2"; }
};

TEST_F(ForeignSender, CommandsFromAnAddressThatIsNoConfiguredServerAreRefused) {
    const client::JobPtr job = heldJob(kJob1);
    ASSERT_NE(job, nullptr);
    const auto file = nativeSpoolFile(job);
    int8_t answer = -1;
    // The exchange fails as a whole, where a request for a missing job would succeed with answer
    // 0.
    EXPECT_NE(server.deleteJob("127.0.0.1", clientPort(), kJob1, {}, answer), 0);
    EXPECT_LT(commence(clientPort(), order(kJob1, 9100)), -100);
    waitForWorkers();
    EXPECT_EQ(findJob(kJob1), job);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(busyOf(job), 0);
    // Refused when accepted, before anything is read: once in the log for the burst.
    EXPECT_EQ(countOf(eventLog(), "Connection from 127.0.0.1 to ClientPort"), 1u) << eventLog();
    EXPECT_FALSE(client::isConfiguredServerAddress(*service, "127.0.0.1"));
    EXPECT_TRUE(client::isConfiguredServerAddress(*service, "127.0.0.2"));
}

// The fixture's own ClientPort listener already holds the port, so the second one cannot bind it.
TEST_F(ListenerService, AClientPortThatCannotBeBoundStopsTheService) {
    std::atomic<int> stops{0};
    // Counts the request to stop, so that the test goes on after it.
    client::listenerSeams(service->parts()).stopService = [&] { ++stops; };
    client::ServerListener second(*service, client::ListenPort::Client, clientPort());
    testing::internal::CaptureStdout();
    // Called on the test's own thread: for ClientPort a failed bind makes run() return, where the
    // RAW and HandoffPort listeners keep trying.
    second.run({});
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(stops.load(), 1);
    EXPECT_NE(console.find("Unable to bind to client listen port, terminating."), std::string::npos);
    EXPECT_NE(eventLog().find("Unable to bind to client listen port, terminating."), std::string::npos);
}

namespace {

// A socket listening on a free port of 127.0.0.1, which keeps that port taken.
int takePort(uint16_t* port) {
    // SOCK_CLOEXEC keeps a program started in the meantime from inheriting the socket and holding
    // the port after the test has closed it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The socket has to listen and not just be bound, and on any failure it is closed and -1
    // returned, with the port left unset.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

// These two ports are not vital to the service: their listeners retry until the port is free, and
// the log gets one entry for the failure and one for the recovery, however many attempts lie
// between.
TEST_F(ListenerService, RawAndHandoffPortsLogOnceThatTheyCannotBeBoundAndOnceWhenTheyAre) {
    for (const client::ListenPort kind : {client::ListenPort::Raw, client::ListenPort::Handoff}) {
        const std::string setting = kind == client::ListenPort::Raw ? "RAWListenPort" : "HandoffPort";
        SCOPED_TRACE(setting);
        uint16_t port = 0;
        const int holder = takePort(&port);
        ASSERT_GE(holder, 0);
        const std::string where = setting + " " + std::to_string(port) + " (0.0.0.0)";
        client::ServerListener listener(*service, kind, port);
        // run() blocks while it retries, so it needs a thread, which must be stopped and joined
        // before `listener` goes out of scope.
        std::thread runner([&] { listener.run({}); });
        // It goes on trying; one entry names the port and why.
        EXPECT_TRUE(eventually([&] { return listener.bindAttempts() >= 4; }));
        // At least four attempts have failed by now, yet there is a single entry.
        EXPECT_EQ(countOf(eventLog(), "Unable to bind to " + where + ": Address already in use"), 1u) << eventLog();
        ::close(holder);
        EXPECT_TRUE(eventually([&] { return countOf(eventLog(), "Listening on " + where + " now.") == 1; }))
            << eventLog();
        EXPECT_EQ(listener.boundPort(), port);
        // A connection is taken, so the port is not only bound but served.
        EXPECT_TRUE(sendBytes(port, "served"));
        listener.stop();
        runner.join();
        // Counted again after the listener has ended, and without the cause, so a later failure
        // with another cause would show up as well.
        EXPECT_EQ(countOf(eventLog(), "Unable to bind to " + where), 1u);
        EXPECT_EQ(countOf(eventLog(), "Listening on " + where), 1u);
    }
}

// The worker runs on the test's own thread and sends straight to the printer stored in the job,
// without the server. A printer that listens gives status 0, a refused connection 4; both mark the
// job as handled, set its end time and remove the file.
TEST_F(ListenerService, RedundancyPrintWorkerSendsTheJobToTheQueuePrinter) {
    struct Case {
        bool printerListens;
        uint8_t outcome;
    };
    for (const Case c : {Case{true, 0}, Case{false, 4}}) {
        const client::JobPtr job = heldJob(c.printerListens ? kJob1 : kJob2);
        ASSERT_NE(job, nullptr);
        const auto file = nativeSpoolFile(job);
        // Made only for the first case; the second takes a port that refuses connections.
        std::optional<SlowPrinter> printer;
        if (c.printerListens) printer.emplace();
        {
            std::lock_guard lock(client::CQVLService::jobListLock());
            job->printerAddress = u"127.0.0.1";
            job->printerPort = printer ? printer->port() : closedPort();
            job->networkPrintProtocol = 0;  // raw without an LPR queue name
            job->lprQueueName.clear();
        }
        client::threadRedundancyPrintWorker(*service, job);
        if (printer) {
            // The test job is 13 bytes long. The worker may return before the printer's thread has
            // read them, so the count is polled.
            EXPECT_TRUE(eventually([&] { return printer->received() == 13; }));
        }
        std::lock_guard lock(client::CQVLService::jobListLock());
        EXPECT_EQ(job->redundancyStatus, c.outcome);
        EXPECT_EQ(job->redundancyHandled, 1);
        EXPECT_NE(job->redundancyEndTime, 0u);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

namespace {

// Idle TCP connections to a port of 127.0.0.1, from `source` (a loopback address).
std::vector<int> idleConnections(uint16_t port, size_t count, const char* source = "127.0.0.1") {
    std::vector<int> fds;
    // A connection that fails is left out, so callers compare the size with the count they asked
    // for.
    for (size_t i = 0; i < count; ++i) {
        const int fd = quorvel::testing::peers::connectFromLoopback(source, port);
        if (fd >= 0) fds.push_back(fd);
    }
    return fds;
}

// How many of the connections the other end has closed (or reset).
size_t closedByPeer(const std::vector<int>& fds) {
    size_t closed = 0;
    for (int fd : fds) {
        char byte;
        // Looks without blocking: 0 means the peer closed, EAGAIN or EWOULDBLOCK that the
        // connection is open and quiet, and another error, such as a reset, counts as closed.
        const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    return closed;
}

// Linux lists one folder per thread of the process under /proc/self/task.
size_t threadsOfThisProcess() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

}  // namespace

// At most 8 connections at once per listener.
class ConnectionLimit : public ListenerService {
protected:
    // The key is made first, so that the limit has a place to be written to.
    void configure(client::testing::ServiceTestConfig&) override {
        client::testing::ensureMachineKey(client::keys::kProduct);
        setDword(u"MaxListenerConnections", 8);
    }
    size_t workers() {
        size_t n = 0;
        std::lock_guard lock(client::CQVLService::threadListLock());
        // Ended workers can still be in the list, and other kinds of thread share it, so both are
        // passed over.
        for (const auto& e : service->threadList())
            if (e.kind == client::kThreadTcpWorker && e.thread && !e.thread->ended()) ++n;
        return n;
    }
};

TEST_F(ConnectionLimit, HundredsOfIdleConnectionsKeepTheThreadsBoundedAndThoseThatFallBehindGiveTheirPlaceUp) {
    const uint16_t ports[] = {clientPort(), rawPort()};
    // Taken after both ports were asked for, so the two listener threads are already in the count
    // and the margin of 8 is left for connection workers.
    const size_t threadsBefore = threadsOfThisProcess();
    for (const uint16_t port : ports) {
        SCOPED_TRACE(port == clientPort() ? "ClientPort" : "RAWListenPort");
        std::vector<int> idle = idleConnections(port, 300);
        // All must have connected, as the 292 below is 300 less the 8 that may stay.
        ASSERT_EQ(idle.size(), 300u);
        // At most twice 8 are served (and wait for a request): within their
        // first second they keep up and the newer ones are closed at once;
        // later ones take the place of those that fell behind.
        EXPECT_TRUE(eventually([&] { return closedByPeer(idle) >= 292; })) << closedByPeer(idle);
        // During the burst up to 16 can be open. As the idle ones send nothing, they fall behind
        // after their first second, and the number settles at the limit.
        EXPECT_TRUE(eventually([&] { return workers() <= 8u; })) << workers();
        EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() <= threadsBefore + 8; }));

        // Closing this end finishes the workers that are left, so the next port starts from 0.
        for (int fd : idle) ::close(fd);
        EXPECT_TRUE(eventually([&] { return workers() == 0; }));
    }
    // Each port's burst is logged, once for each way it was bounded.
    const size_t logged = countOf(eventLog(), "took the place of the one from 127.0.0.1, which got") +
                          countOf(eventLog(), "twice MaxListenerConnections (8), and every one keeps up");
    // Two ports with one or two kinds of entry each make 2 to 4, however many of the 600
    // connections were turned away.
    EXPECT_GE(logged, 2u) << eventLog();
    EXPECT_LE(logged, 4u) << eventLog();
    // The port serves again.
    const client::JobPtr job = heldJob(kJob1);
    // A full exchange on ClientPort, which was flooded first, shows that the places were given
    // back.
    int8_t answer = -1;
    EXPECT_EQ(server.deleteJob("127.0.0.1", clientPort(), kJob1, {}, answer), 0);
    EXPECT_EQ(answer, 1);
}

TEST_F(ListenerService, ClientPortClosesConnectionsFromOtherAddressesWhenItAcceptsThem) {
    std::vector<int> foreign = idleConnections(clientPort(), 50, "127.0.0.2");
    ASSERT_EQ(foreign.size(), 50u);
    EXPECT_TRUE(eventually([&] { return closedByPeer(foreign) == foreign.size(); }));
    for (int fd : foreign) ::close(fd);
    // One entry for all 50 connections, so a burst cannot fill the log.
    EXPECT_EQ(countOf(eventLog(), "Connection from 127.0.0.2 to ClientPort"), 1u) << eventLog();
    // No worker was started for them; the hand-over port still takes any peer.
    std::lock_guard lock(client::CQVLService::threadListLock());
    for (const auto& e : service->threadList()) EXPECT_NE(e.kind, client::kThreadTcpWorker);
}
