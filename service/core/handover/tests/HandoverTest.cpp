/*
 * Tests the hand-over of a print job between two client services on the loopback address, with a
 * fake print server that starts it and records the result it gets in command 25. Tests either
 * drive the whole path (command 23 to A, ticket and file from A to B, command 25 to the server) or
 * let TicketPeer play the holder and send B a ticket of its own making. Two others call the result
 * sender and the scan for leftover files directly. Outcomes are read from the result code, the
 * spool folders, the job lists and the event log.
 */
#include "service/core/handover/Handover.h"

#include "service/core/handover/tests/HandoverTestSupport.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobIntake.h"
#include "service/core/jobs/JobSupervision.h"
#include "platform/eventlog/EventLog.h"
#include "platform/text/Text.h"
#include "testing/SmallDisk.h"
#include "trans/src/CQVLCommClass.h"

namespace handovertest {
namespace {

using quorvel::testing::FakePrintServer;
using quorvel::testing::RecordedRequest;

// The UUID is also the stem of the spool file names: A holds it with the ending .quorvel.2, B
// receives it with .quorvel.h.
const std::string kJob = "3f2a9c1e-5b7d-4e60-9a1b-0c2d3e4f5a6b";

// Two service objects in one system root, each with its own spool folder
// and job store: A holds the job, B is the hand-over point.
class Handover : public ::testing::Test {
protected:
    void SetUp() override {
        quorvel::logging::setEventLogSourceName(u"QuorvelClientService");
        // Reads the fields of message 1 in the order the sender wrote them. Without answer25 the
        // command is recorded but not acknowledged, which is what the retry test needs.
        server.setHandler(25, [this](trans::CQVLCommClass& c, RecordedRequest& r) {
            trans::MessagePtr m = c.sessionConnection ? c.sessionConnection->getMessageIX(1) : nullptr;
            if (!m) return;
            r.add("result", int64_t{m->readUInt16()});
            r.add("job", m->readString());
            r.add("handOverPoint", m->readString());
            if (answer25) {
                trans::MessagePtr a = trans::newMessage(1);
                a->writeBool(true);
                a->finalize();
                FakePrintServer::answer(c, std::move(a));
            }
        });
        // The server starts first because its port goes into both service configurations.
        ASSERT_TRUE(server.start());
        client::testing::ServiceTestConfig config;
        config.serverPort = server.port();
        config.spoolPath = u"C:\\spoolA";
        config.jobDataDir = u"C:\\ProgramData\\Quorvel\\jobsA";
        holder = client::testing::makeTestService(config);
        config.spoolPath = u"C:\\spoolB";
        config.jobDataDir = u"C:\\ProgramData\\Quorvel\\jobsB";
        point = client::testing::makeTestService(config);
        // The retry test waits acknowledgeSeconds for each answer that does not come, so these
        // values decide how long the tests run.
        timings->handOver.ticketAnswerSeconds = 10;
        timings->handOver.fileAnswerSeconds = 10;
        timings->handOver.acknowledgeSeconds = 2;
        timings->handOver.firstRetryDelay = std::chrono::milliseconds(10);
        holderListener = std::make_unique<TestListener>(*holder);
        pointListener = std::make_unique<TestListener>(*point);
        ASSERT_TRUE(holderListener->start());
        ASSERT_TRUE(pointListener->start());
    }
    // The listeners go first because they refer to the services; the job lists are emptied before
    // the services themselves are destroyed.
    void TearDown() override {
        holderListener.reset();
        pointListener.reset();
        clearJobs(*holder);
        clearJobs(*point);
        point.reset();
        holder.reset();
        server.stop();
    }

    // C:\spoolA in the configuration is this folder under the test's root: the drive letter
    // becomes drives/c.
    fs::path spoolA() const { return root.path() / "drives" / "c" / "spoolA"; }
    fs::path spoolB() const { return root.path() / "drives" / "c" / "spoolB"; }

    // A held job of A whose spool file has `bytes`.
    void holdJob(const std::string& bytes) {
        // The list entry below names the same file by its Windows path, so both forms have to stay
        // in step.
        writeFile(spoolA() / (kJob + ".quorvel.2"), bytes);
        client::addJob(*holder, u"alice", u"quarterly report", "127.0.0.1", server.port(),
                       u"C:\\spoolA\\" + std::u16string(kJob.begin(), kJob.end()) + u".quorvel.2", kJob, false);
    }

    // Command 23 from the fake server to A; the recorded command 25.
    RecordedRequest handOver(const std::string& job, bool compress) {
        // Earlier requests are dropped, so the wait and the record returned belong to this
        // hand-over, also when a test calls this several times.
        server.clearRequests();
        EXPECT_EQ(server.handOver("127.0.0.1", holderListener->port(), job, "127.0.0.1", pointListener->port(),
                                  server.port(), compress ? 1 : 0),
                  0);
        EXPECT_TRUE(server.waitForRequests(1, std::chrono::seconds(60)));
        auto r = requestsOf(server, 25);
        // front() on an empty vector is undefined, so a missing command 25 gives an empty record
        // for the caller's checks.
        return r.empty() ? RecordedRequest{} : r.front();
    }

    static bool logged(const std::string& text) {
        for (const auto& e : platform::eventlog::readEventLog())
            if (platform::text::toUtf8(e.text(), platform::text::substitute).find(text) != std::string::npos)
                return true;
        return false;
    }

    client::JobPtr pointJob() {
        // B's listener can change the list while the test looks at it, hence the lock.
        std::lock_guard lock(client::CQVLService::jobListLock());
        return client::findJobByUuid(*point, kJob);
    }

    // Members are destroyed in reverse order, so the timings and the root folder outlive the
    // server, the services and the listeners that use them.
    client::testing::ScopedServiceTimings timings;
    quorvel::testing::TempRoot root;
    FakePrintServer server;
    bool answer25 = false;
    client::testing::TestService holder;
    client::testing::TestService point;
    std::unique_ptr<TestListener> holderListener;
    std::unique_ptr<TestListener> pointListener;
};

// The parameter is the compress flag of the hand-over request: false sends the spool file itself,
// true a cabinet.
class HandoverCompress : public Handover, public ::testing::WithParamInterface<bool> {};

TEST_P(HandoverCompress, JobArrivesWithIdenticalSpoolFile) {
    // 307,200 + 17 bytes and a 5-byte end make 307,222 bytes, which is no multiple of 1024.
    const std::string bytes = randomBytes(300 * 1024 + 17, 7) + "%%EOF";
    holdJob(bytes);
    RecordedRequest r = handOver(kJob, GetParam());
    EXPECT_EQ(r.number("result"), 0);
    EXPECT_EQ(r.text("job"), kJob);
    EXPECT_EQ(r.text("handOverPoint"), "127.0.0.1");

    const fs::path arrived = spoolB() / (kJob + ".quorvel.h");
    ASSERT_TRUE(fs::exists(arrived));
    // EXPECT_TRUE on the comparison keeps a mismatch from printing both contents, as EXPECT_EQ
    // would.
    EXPECT_TRUE(readFile(arrived) == bytes);
    // Job data is the service's alone, like captured spool files.
    EXPECT_EQ(fs::status(arrived).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entriesIn(spoolB()), 1u);  // no cabinet, no unpack or receiving folder left
    EXPECT_EQ(entriesIn(spoolA()), 1u);  // the holder keeps its file, and no cabinet
    client::JobPtr job = pointJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->getUserName(), u"alice");
    EXPECT_EQ(job->getDocumentName(), u"quarterly report");
    EXPECT_EQ(job->serverAddress, u"127.0.0.1");
    EXPECT_EQ(job->serverPort, server.port());
    // B names the file by its own folder and the .quorvel.h ending, not by the path it had on A.
    EXPECT_EQ(job->spoolFileName, u"C:\\spoolB\\" + std::u16string(kJob.begin(), kJob.end()) + u".quorvel.h");
    EXPECT_EQ(jobCount(*holder), 1u);  // the hand-over does not remove the job
}

INSTANTIATE_TEST_SUITE_P(Both, HandoverCompress, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Cabinet" : "Plain"; });

// The job's checksum goes with it: the hand-over point keeps it for the
// print's check when the file that arrived has it, and takes nothing that
// does not (result 5).
TEST_F(Handover, TheJobsChecksumTravelsWithItAndIsChecked) {
    const std::string bytes = randomBytes(200 * 1024 + 3, 11);
    holdJob(bytes);
    uint64_t size = 0;
    std::vector<uint8_t> sum;
    ASSERT_TRUE(client::jobFileDigest(u"C:\\spoolA\\" + std::u16string(kJob.begin(), kJob.end()) + u".quorvel.2",
                                      size, sum));
    ASSERT_EQ(sum.size(), 16u);
    // The altered checksum has to come first: once B holds the job it refuses a second hand-over
    // of it, as PointThatHoldsTheJobRefuses shows.
    for (const bool same : {false, true}) {
        SCOPED_TRACE(same);
        {
            std::lock_guard lock(client::CQVLService::jobListLock());
            client::JobPtr held = client::findJobByUuid(*holder, kJob);
            ASSERT_TRUE(held);
            // The size stays right and one bit of the fourth checksum byte is flipped, so the
            // checksum is the only thing that can fail.
            held->spoolFileSize = size;
            held->dataDigest = sum;
            if (!same) held->dataDigest[3] ^= 1;
        }
        RecordedRequest r = handOver(kJob, false);
        EXPECT_EQ(r.number("result"), same ? client::HANDOVER_OK : client::HANDOVER_FAIL);
        client::JobPtr job = pointJob();
        if (!same) {
            EXPECT_FALSE(job);
            EXPECT_EQ(entriesIn(spoolB()), 0u);
            EXPECT_TRUE(logged("its checksum differs from the one sent with it"));
            continue;
        }
        ASSERT_TRUE(job);
        EXPECT_EQ(job->dataDigest, sum);
        EXPECT_EQ(job->spoolFileSize, bytes.size());
    }
}

// With an empty job list A reports to the server by itself; the connection count shows that B was
// not asked.
TEST_F(Handover, JobNotHeldReportsThreeAndContactsNobody) {
    RecordedRequest r = handOver(kJob, false);
    EXPECT_EQ(r.number("result"), client::HANDOVER_NO_TICKET_JOB);
    EXPECT_EQ(pointListener->connections(), 0u);
}

TEST_F(Handover, PointThatHoldsTheJobRefuses) {
    holdJob("job data");
    // The file named here is not created, so the refusal comes from B's list entry, and an empty
    // folder afterwards means that nothing was received.
    client::addJob(*point, u"bob", u"older", "", 0, u"C:\\spoolB\\other", kJob, false);
    RecordedRequest r = handOver(kJob, false);
    EXPECT_EQ(r.number("result"), client::HANDOVER_TRANSFER_DENIED);
    EXPECT_EQ(entriesIn(spoolB()), 0u);
    EXPECT_EQ(jobCount(*point), 1u);
    EXPECT_EQ(pointJob()->getUserName(), u"bob");
}

TEST_F(Handover, UnreachablePointReportsOne) {
    holdJob("job data");
    // The port is noted before the listener goes. The helper handOver() cannot be used after that,
    // because it reads the port through pointListener, which is then null.
    const uint16_t closedPort = pointListener->port();
    pointListener.reset();
    server.clearRequests();
    server.handOver("127.0.0.1", holderListener->port(), kJob, "127.0.0.1", closedPort, server.port(), 0);
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(60)));
    EXPECT_EQ(requestsOf(server, 25).at(0).number("result"), client::HANDOVER_CONNECT_FAILED);
}

TEST_F(Handover, MissingSpoolFileReportsFour) {
    holdJob("job data");
    // The list entry stays, so A knows the job but has no file for it, which gives another result
    // than a job it does not hold. Compression is asked for, so the empty folder also shows that
    // no cabinet was left.
    fs::remove(spoolA() / (kJob + ".quorvel.2"));
    EXPECT_EQ(handOver(kJob, true).number("result"), client::HANDOVER_NO_TICKET_FILE);
    EXPECT_EQ(entriesIn(spoolA()), 0u);
}

TEST_F(Handover, RequestWithoutUuidIsDropped) {
    holdJob("job data");
    server.clearRequests();
    // The prefix spoils an otherwise valid UUID. No result is sent, so the test has to wait a
    // fixed 1.5 seconds to see that none comes.
    server.handOver("127.0.0.1", holderListener->port(), "../" + kJob, "127.0.0.1", pointListener->port(),
                    server.port(), 0);
    EXPECT_FALSE(server.waitForRequests(1, std::chrono::milliseconds(1500)));
    EXPECT_EQ(pointListener->connections(), 0u);
}

// ---- the result to the server ------------------------------------------------------------

TEST_F(Handover, ResultRetriesWhenTheAcknowledgementIsMissing) {
    client::HandoverState s;
    s.jobUuid = kJob;
    s.serverAddress = "127.0.0.1";
    s.serverPort = server.port();
    s.acknowledge = 1;
    // The retries come on top of the first attempt: 2 gives 1 + 2 = 3 commands while no answer
    // arrives, and -1, further down, gives none.
    s.retryCount = 2;
    std::vector<std::string> log;
    trans::CQVLCommClass::sendHandOverRequestResult(s, 5, timings->handOver,
                                                    [&](const std::string& t, int, int) { log.push_back(t); });
    server.waitForRequests(3, std::chrono::seconds(10));  // recorded when the server's handler is done
    EXPECT_EQ(requestsOf(server, 25).size(), 3u);
    EXPECT_EQ(std::count(log.begin(), log.end(), "CQVLCommClass::sendHandOverRequestResult call retry 1"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "CQVLCommClass::sendHandOverRequestResult call retry 2"), 1);

    server.clearRequests();
    answer25 = true;
    trans::CQVLCommClass::sendHandOverRequestResult(s, 5, timings->handOver, {});
    server.waitForRequests(1, std::chrono::seconds(10));
    // A retry would follow after the first delay of 10 ms, so 300 ms without a second command show
    // that the answer ended the retries.
    EXPECT_FALSE(server.waitForRequests(2, std::chrono::milliseconds(300)));
    EXPECT_EQ(requestsOf(server, 25).size(), 1u);

    server.clearRequests();
    s.retryCount = -1;
    trans::CQVLCommClass::sendHandOverRequestResult(s, 5, timings->handOver, {});
    EXPECT_TRUE(requestsOf(server, 25).empty());
}

// ---- tickets from any peer -------------------------------------------------------------------

struct TicketPeer {
    // Plays the holder towards B, so that a test can choose the ticket's version, its fields and
    // the file that follows.
    explicit TicketPeer(uint16_t port) : t("127.0.0.1", port) {}
    bool send(uint16_t version, const std::function<void(trans::CQVLMessage&)>& fields) {
        // The header is stored first and the fields second; answer() likewise reads its value from
        // index 1.
        trans::MessagePtr header = trans::createRequestHeader(24, version);
        t.storeMessage(header);
        trans::MessagePtr m = trans::newMessage(256);
        fields(*m);
        m->finalize();
        t.storeMessage(m);
        // True means only that the ticket was sent; whether B accepts it is for answer() to tell.
        return t.openConnection(5, {}) && t.sendMessages({});
    }
    // The bool of the next answer; nullopt when the point closed without one.
    std::optional<bool> answer(int seconds = 10) {
        t.getMessages({}, nullptr, seconds);
        trans::MessagePtr m = t.getMessageIX(1);
        if (!m) return std::nullopt;
        return m->readBool();
    }
    trans::CTrans t;
};

void ticketFields(trans::CQVLMessage& m, const std::string& job, uint32_t size, bool withFlag) {
    client::HandoverState s;
    s.jobUuid = job;
    s.fileSize = size;
    s.serverAddress = "0.0.0.0";
    s.serverPort = 0;
    s.userName = u"carol";
    s.documentName = u"memo";
    if (withFlag) {
        trans::writeHandoverTicket(m, s);
    } else {
        m.writeString(s.jobUuid);
        m.writeUInt32(s.fileSize);
        m.writeString(s.serverAddress);
        m.writeUInt16(s.serverPort);
        m.writeWString(s.userName);
        m.writeWString(s.documentName);
    }
}

TEST_F(Handover, VersionOneTicketIsReceivedForTheDefaultServer) {
    const std::string bytes = randomBytes(5000, 3);
    const fs::path file = root.path() / "ticket.bin";
    writeFile(file, bytes);
    TicketPeer peer(pointListener->port());
    ASSERT_TRUE(peer.send(1, [&](trans::CQVLMessage& m) { ticketFields(m, kJob, 5000, false); }));
    // B answers twice: once to the ticket, before the file is sent, and once to the file it
    // received.
    ASSERT_EQ(peer.answer(), std::optional<bool>(true));
    EXPECT_TRUE(peer.t.sendFile(file.string(), u""));
    EXPECT_EQ(peer.answer(), std::optional<bool>(true));
    EXPECT_EQ(readFile(spoolB() / (kJob + ".quorvel.h")), bytes);
    client::JobPtr job = pointJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->serverAddress, u"127.0.0.1");  // the point's default server
    EXPECT_EQ(job->serverPort, server.port());
    // No checksum came with it: the point took its own of what arrived.
    EXPECT_EQ(job->dataDigest.size(), 16u);
    EXPECT_EQ(job->spoolFileSize, 5000u);
}

// A start finds a handed-over job's file without its record (a stop cut the
// hand-over off once the file had its name): the job is taken in for the
// server its hand-over named, kept beside the file until then; a file
// without it (an earlier version's, or one cut short) for the default
// server. What a hand-over cut off before its file had its name kept goes.
TEST_F(Handover, AFileWithoutItsRecordIsTakenInForTheServerItsHandOverNamed) {
    struct Case {
        const char* name;
        const char* uuid;
        bool file;
        std::optional<std::string> origin;  // the bytes beside the file
        std::u16string address;             // of the job taken in; empty: none
        uint16_t port;
    };
    // Address and port each end in a newline. The cut short case has "47" without one, so it must
    // not be taken for port 47, and its address is not used either.
    const std::string named = "127.0.0.2\n4711\n";
    const Case cases[] = {
        {"named", "0a2a9c1e-5b7d-4e60-9a1b-0c2d3e4f5a01", true, named, u"127.0.0.2", 4711},
        {"earlier version", "0a2a9c1e-5b7d-4e60-9a1b-0c2d3e4f5a02", true, std::nullopt, u"127.0.0.1", server.port()},
        {"cut short", "0a2a9c1e-5b7d-4e60-9a1b-0c2d3e4f5a03", true, std::string("127.0.0.2\n47"), u"127.0.0.1",
         server.port()},
        {"no file", "0a2a9c1e-5b7d-4e60-9a1b-0c2d3e4f5a04", false, named, u"", 0},
    };
    for (const Case& c : cases) {
        const fs::path file = spoolB() / (std::string(c.uuid) + ".quorvel.h");
        if (c.file) writeFile(file, "JOBDATA");
        // The complete record is written by the service's own function, so the scan meets the real
        // format; the cut one has to be written as raw bytes.
        if (c.origin == named)
            ASSERT_EQ(client::writeHandOverOrigin(file, {"127.0.0.2", 4711}, nullptr), 0);
        else if (c.origin)
            writeFile(client::handOverOriginPath(file), *c.origin);
    }
    client::scanLeftoverSpoolFiles(*point);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = spoolB() / (std::string(c.uuid) + ".quorvel.h");
        client::JobPtr job;
        {
            std::lock_guard lock(client::CQVLService::jobListLock());
            job = client::findJobByUuid(*point, c.uuid);
        }
        // Holds for all cases: the record is gone whether a job was made from it, it was unusable,
        // or it had no file beside it.
        EXPECT_FALSE(fs::exists(client::handOverOriginPath(file)));
        if (c.address.empty()) {
            EXPECT_FALSE(job);
            continue;
        }
        ASSERT_TRUE(job);
        EXPECT_EQ(job->serverAddress, c.address);
        EXPECT_EQ(job->serverPort, c.port);
    }
}

struct RefusedTicket {
    const char* name;
    uint16_t version;
    std::string job;
    // The ticket ends after the job's UUID, so the fields that should follow are absent.
    bool truncated;
};

class HandoverRefusedTicket : public Handover, public ::testing::WithParamInterface<RefusedTicket> {};

TEST_P(HandoverRefusedTicket, LeavesNothingBehindAndIsNotAnswered) {
    const RefusedTicket& c = GetParam();
    TicketPeer peer(pointListener->port());
    ASSERT_TRUE(peer.send(c.version, [&](trans::CQVLMessage& m) {
        if (c.truncated)
            m.writeString(c.job);
        else
            ticketFields(m, c.job, 10, true);
    }));
    // No answer is not the same as the answer false: these tickets are dropped, whereas one
    // refused for its size is answered.
    EXPECT_EQ(peer.answer(3), std::nullopt);
    // Stopped before the checks so that no further connection can change the folder or the list.
    pointListener->stop();
    EXPECT_EQ(entriesIn(spoolB()), 0u);
    EXPECT_EQ(jobCount(*point), 0u);
}

// Each ticket has a single defect, so a failure points at one check. GoogleTest puts the names
// into the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Inputs, HandoverRefusedTicket,
    ::testing::Values(RefusedTicket{"PathLikeUuid", 2, "../../drives/c/Windows/x", false},
                      RefusedTicket{"UuidWithSeparator", 2, "3f2a9c1e-5b7d-4e60-9a1b/0c2d3e4f5a6b", false},
                      RefusedTicket{"NotAUuid", 2, "job-1", false}, RefusedTicket{"EmptyUuid", 2, "", false},
                      RefusedTicket{"VersionThree", 3, kJob, false}, RefusedTicket{"ShortMessage", 2, kJob, true}),
    [](const ::testing::TestParamInfo<RefusedTicket>& i) { return std::string(i.param.name); });

TEST_F(Handover, FileNameFromTheWireCannotLeaveOrRenameTheJobFile) {
    const fs::path file = root.path() / "evil.txt";
    // The text is 11 bytes long, the size announced below, so the name alone can cause the
    // refusal.
    writeFile(file, "not the job");
    for (const std::u16string name : {u"../../escape.txt", u"other.txt"}) {
        TicketPeer peer(pointListener->port());
        ASSERT_TRUE(peer.send(1, [&](trans::CQVLMessage& m) { ticketFields(m, kJob, 11, false); }));
        ASSERT_EQ(peer.answer(), std::optional<bool>(true));
        peer.t.sendFile(file.string(), name);
        EXPECT_EQ(peer.answer(), std::optional<bool>(false));
    }
    pointListener->stop();
    EXPECT_EQ(entriesIn(spoolB()), 0u);
    // From drives/c/spoolB the name ../../escape.txt would lead to drives/escape.txt.
    EXPECT_FALSE(fs::exists(root.path() / "drives" / "escape.txt"));
    EXPECT_EQ(jobCount(*point), 0u);
}

TEST_F(Handover, SizeOtherThanAnnouncedIsNotTaken) {
    const fs::path file = root.path() / "data.bin";
    writeFile(file, randomBytes(4096, 9));
    // The 4096 bytes sent are once more than announced and once fewer. Both tickets are accepted,
    // so it is the second answer that is false.
    for (uint32_t announced : {100u, 8192u}) {
        TicketPeer peer(pointListener->port());
        ASSERT_TRUE(peer.send(2, [&](trans::CQVLMessage& m) { ticketFields(m, kJob, announced, true); }));
        ASSERT_EQ(peer.answer(), std::optional<bool>(true));
        peer.t.sendFile(file.string(), u"");
        EXPECT_EQ(peer.answer(), std::optional<bool>(false));
    }
    // More than the largest hand-over file is refused before anything is sent.
    TicketPeer peer(pointListener->port());
    ASSERT_TRUE(peer.send(2, [&](trans::CQVLMessage& m) { ticketFields(m, kJob, 0xFFFFFFFFu, true); }));
    // Here false is the answer to the ticket itself, so no file is sent.
    EXPECT_EQ(peer.answer(), std::optional<bool>(false));
    pointListener->stop();
    EXPECT_EQ(entriesIn(spoolB()), 0u);
    EXPECT_EQ(jobCount(*point), 0u);
}

TEST_F(Handover, AFullDiskRefusesOrFailsTheJobAndNeverLeavesAShorterFile) {
    // The disk takes the place of B's spool folder. 1536 KiB exceed its 1 MiB, so the ticket is
    // refused; 3 MiB of one letter pack into a cabinet that fits, so only the unpacking fails.
    quorvel::testing::SmallDisk disk(spoolB(), "1m");
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs here (needs root)";
    // What does not fit is refused before anything is sent.
    holdJob(randomBytes(1536 * 1024, 6));
    EXPECT_EQ(handOver(kJob, false).number("result"), client::HANDOVER_TRANSFER_DENIED);
    EXPECT_TRUE(logged("hand-over of job " + kJob));
    EXPECT_TRUE(logged("No space left on device"));
    // A small cabinet that unpacks to more than the disk holds: taken, then failed.
    holdJob(std::string(3 * 1024 * 1024, 'z'));
    EXPECT_EQ(handOver(kJob, true).number("result"), client::HANDOVER_FAIL);
    EXPECT_TRUE(logged("not received"));
    EXPECT_EQ(entriesIn(spoolB()), 0u);  // no part of a file, no receiving folder
    EXPECT_EQ(jobCount(*point), 0u);
}

// Hand-over points that take files of 1 MiB at most and 2 MiB in all.
class HandoverLimits : public Handover {
protected:
    void SetUp() override {
        client::testing::ensureMachineKey(client::keys::kProduct);
        regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"MaxHandoverFileMB", 1);
        regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"MaxHandoverTotalMB", 2);
        // The limits are set before the base class creates the services and starts their
        // listeners.
        Handover::SetUp();
    }
};

TEST_F(HandoverLimits, TicketsOverTheLimitsAreRefusedAndLogged) {
    // Larger than the largest file taken.
    holdJob(randomBytes(1536 * 1024, 3));
    EXPECT_EQ(handOver(kJob, false).number("result"), client::HANDOVER_TRANSFER_DENIED);
    EXPECT_EQ(entriesIn(spoolB()), 0u);
    EXPECT_TRUE(logged("hand-over of job " + kJob)) << "no event log entry names the job";
    EXPECT_TRUE(logged("MaxHandoverFileMB"));

    // Small enough, but the handed-over files held already take too much.
    holdJob(randomBytes(700 * 1024, 4));
    // No job belongs to this file, yet it counts: 1500 + 700 = 2200 KiB exceed the total of 2048
    // KiB, while 700 KiB alone are within the limit for one file.
    writeFile(spoolB() / "0d1e2f3a-0000-4000-8000-000000000001.quorvel.h", randomBytes(1500 * 1024, 5));
    EXPECT_EQ(handOver(kJob, false).number("result"), client::HANDOVER_TRANSFER_DENIED);
    EXPECT_TRUE(logged("MaxHandoverTotalMB"));
    EXPECT_EQ(jobCount(*point), 0u);

    // Once that space is free again the same job is taken.
    fs::remove(spoolB() / "0d1e2f3a-0000-4000-8000-000000000001.quorvel.h");
    EXPECT_EQ(handOver(kJob, false).number("result"), client::HANDOVER_OK);
    EXPECT_EQ(jobCount(*point), 1u);
}

TEST_F(HandoverLimits, ACabinetThatUnpacksToMoreThanTheLargestFileIsNotTaken) {
    // Compresses to far less than it unpacks to.
    holdJob(std::string(3 * 1024 * 1024, 'x'));
    // The result is HANDOVER_FAIL and not a refusal, because the ticket gives the size of the
    // cabinet; the 3 MiB show only on unpacking, against a limit of 1 MiB.
    EXPECT_EQ(handOver(kJob, true).number("result"), client::HANDOVER_FAIL);
    EXPECT_EQ(entriesIn(spoolB()), 0u);
    EXPECT_EQ(jobCount(*point), 0u);
    EXPECT_TRUE(logged("unpacks to"));
}

TEST_F(HandoverLimits, ACabinetCountsAgainstTheTotalByWhatItUnpacksTo) {
    // 900 KiB that pack to a few KiB: the ticket fits, the unpacked file does not.
    const fs::path held = spoolB() / "0d1e2f3a-0000-4000-8000-000000000002.quorvel.h";
    writeFile(held, randomBytes(1500 * 1024, 7));
    holdJob(std::string(900 * 1024, 'u'));
    // 900 KiB are under the 1024 KiB for one file, but 1500 + 900 = 2400 KiB exceed the total of
    // 2048 KiB.
    EXPECT_EQ(handOver(kJob, true).number("result"), client::HANDOVER_FAIL);
    EXPECT_TRUE(logged("MaxHandoverTotalMB"));
    EXPECT_EQ(entriesIn(spoolB()), 1u);  // the file held before, nothing of this one
    EXPECT_EQ(jobCount(*point), 0u);
    // With room under the total the same cabinet is taken.
    fs::remove(held);
    EXPECT_EQ(handOver(kJob, true).number("result"), client::HANDOVER_OK);
    EXPECT_EQ(jobCount(*point), 1u);
}

TEST_F(Handover, CabinetMayOnlyBringTheJobsOwnFile) {
    // A cabinet whose file carries another job's name.
    const std::string other = "0badc0de-0000-4000-8000-000000000001";
    const fs::path source = root.path() / "source.bin";
    writeFile(source, "foreign data");
    // With this file in place, an overwrite by the foreign cabinet would be noticed.
    writeFile(spoolB() / (other + ".quorvel.h"), "the other job");
    const fs::path cabinet = root.path() / "foreign.cab";
    ASSERT_TRUE(makeCabinet(source, other + ".quorvel.h", cabinet));
    TicketPeer peer(pointListener->port());
    ASSERT_TRUE(peer.send(2, [&](trans::CQVLMessage& m) {
        client::HandoverState s;
        s.jobUuid = kJob;
        // The size announced is the cabinet's, not that of the file inside it, so the size agrees
        // with what is sent and the foreign name is what remains to be refused.
        s.fileSize = static_cast<uint32_t>(fs::file_size(cabinet));
        s.compress = true;
        trans::writeHandoverTicket(m, s);
    }));
    ASSERT_EQ(peer.answer(), std::optional<bool>(true));
    peer.t.sendFile(cabinet.string(), u"");
    EXPECT_EQ(peer.answer(), std::optional<bool>(false));
    pointListener->stop();
    EXPECT_EQ(readFile(spoolB() / (other + ".quorvel.h")), "the other job");
    EXPECT_EQ(entriesIn(spoolB()), 1u);
    EXPECT_EQ(jobCount(*point), 0u);
}

}  // namespace
}  // namespace handovertest
