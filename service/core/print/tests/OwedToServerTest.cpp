// The run's step that sends what the server is owed: a held job's spool done
// (its record's mark) and a print result (its mark in the spool folder).
#include "service/core/print/OwedToServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "foundation/src/spoolfolder/SpoolFolder.h"
#include "service/core/jobs/tests/JobServiceFixture.h"
#include "service/core/print/PrintWorker.h"
#include "testing/Eventually.h"
#include "testing/Files.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class OwedToServer : public jobtest::JobService {
protected:
    size_t requestCount(uint16_t command, const std::string& field, const std::string& value) const {
        size_t n = 0;
        for (const auto& r : server.requests())
            if (r.command == command && r.text(field) == value) ++n;
        return n;
    }
    std::vector<fs::path> filesEndingWith(std::string_view suffix) const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(spoolDir()))
            if (client::spoolfolder::endsWith(e.path().filename().string(), suffix)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The result marks that hold a record (a spare holds padding alone).
    std::vector<fs::path> marksWithRecords() const {
        std::vector<fs::path> out;
        for (const fs::path& mark : filesEndingWith(client::spoolfolder::kOwedResultSuffix))
            if (quorvel::testing::readFile(mark).find_first_not_of('\0') != std::string::npos) out.push_back(mark);
        return out;
    }
    // Blank marks made ahead, as the start step leaves them.
    std::vector<fs::path> spares() const {
        std::vector<fs::path> out;
        for (const fs::path& mark : filesEndingWith(client::spoolfolder::kOwedResultSuffix))
            if (quorvel::testing::readFile(mark) == std::string(512, '\0')) out.push_back(mark);
        return out;
    }
    void waitForWorkers() {
        EXPECT_TRUE(quorvel::testing::eventually([&] {
            std::lock_guard lock(client::CQVLService::threadListLock());
            for (const auto& e : service->threadList())
                if (e.thread && !e.thread->ended()) return false;
            return true;
        }));
    }
};

TEST_F(OwedToServer, TheStepSendsTheSpoolDoneAndThePrintResultOwed) {
    client::JobPtr job = client::jobQueueJobClient(*service, spoolDone(jobtest::kPrinter, "Quo1A.tmp"));
    ASSERT_TRUE(job);
    const std::string uuid = "6f1c0e52-2222-4000-8000-000000000003";
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        job->jobUuid = uuid;
        job->spoolDoneOwed = 1;  // as a stop that cut the notice off leaves it
    }
    const size_t spoolDonesBefore = requestCount(2, "jobReference", uuid);
    const std::string printed = "6f1c0e52-2222-4000-8000-000000000001";
    ASSERT_TRUE(client::owePrintResult(*service, {"127.0.0.1", server.port(), printed, 3,
                                                  client::SJR_PRINTING_ABORTED}));
    // A mark cut off while it was written, and one that cannot be read.
    std::ofstream(spoolDir() / ("x" + std::string(client::spoolfolder::kOwedResultWritingSuffix))) << "half";
    std::ofstream(spoolDir() / ("y" + std::string(client::spoolfolder::kOwedResultSuffix))) << "not a mark";
    // Far larger than any mark: not read, whatever it begins with.
    const std::string huge = "6f1c0e52-2222-4000-8000-000000000005";
    std::ofstream(spoolDir() / ("v" + std::string(client::spoolfolder::kOwedResultSuffix)))
        << "127.0.0.1\n" << server.port() << "\n" << huge << "\n3\n4\n" << std::string(100000, '\n');
    // Marks a power cut left as they were made: empty, and cut short (its
    // outcome 13 cut to 1): neither is sent.
    const std::string cut = "6f1c0e52-2222-4000-8000-000000000004";
    std::ofstream(spoolDir() / ("z" + std::string(client::spoolfolder::kOwedResultSuffix)));
    std::ofstream(spoolDir() / ("w" + std::string(client::spoolfolder::kOwedResultSuffix)))
        << "127.0.0.1\n" << server.port() << "\n" << cut << "\n3\n1";

    client::sendWhatTheServerIsOwed(*service);
    waitForWorkers();

    EXPECT_EQ(requestCount(2, "jobReference", uuid), spoolDonesBefore + 1);
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        EXPECT_EQ(job->spoolDoneOwed, 0);
    }
    ASSERT_EQ(requestCount(5, "jobText", printed), 1u);
    EXPECT_EQ(requestCount(5, "jobText", cut), 0u);
    EXPECT_EQ(requestCount(5, "jobText", huge), 0u);
    for (const auto& r : server.requests()) {
        if (r.command == 5 && r.text("jobText") == printed) { EXPECT_EQ(r.number("outcome"), 13); }
    }
    EXPECT_TRUE(marksWithRecords().empty());
    EXPECT_EQ(spares(), filesEndingWith(client::spoolfolder::kOwedResultSuffix));
    EXPECT_TRUE(filesEndingWith(client::spoolfolder::kOwedResultWritingSuffix).empty());

    // Paid: a second start owes nothing.
    const size_t requests = server.requests().size();
    client::sendWhatTheServerIsOwed(*service);
    waitForWorkers();
    EXPECT_EQ(server.requests().size(), requests);
}

// A result the server cannot take now stays owed for the next start.
TEST_F(OwedToServer, AResultTheServerCannotTakeStaysOwed) {
    const uint16_t closed = server.port();
    server.stop();
    const auto mark = client::owePrintResult(*service, {"127.0.0.1", closed, "6f1c0e52-2222-4000-8000-000000000002",
                                                        1, client::kPrintResultPrinted});
    ASSERT_TRUE(mark);
    client::sendWhatTheServerIsOwed(*service);
    waitForWorkers();
    EXPECT_TRUE(fs::exists(*mark));
}

// A mark kept once the last byte of a print may have gone (printed,
// unconfirmed): the next start tells the server it printed, and the event
// log says it is unconfirmed; a confirmed one is told as printed alone.
TEST_F(OwedToServer, APrintCutOffAfterItsLastByteIsToldPrintedUnconfirmed) {
    const std::string unconfirmed = "6f1c0e52-4444-4000-8000-000000000001";
    const std::string confirmed = "6f1c0e52-4444-4000-8000-000000000002";
    client::OwedPrintResult owed{"127.0.0.1", server.port(), unconfirmed, 2, client::kPrintResultPrinted, true};
    const auto mark = client::owePrintResult(*service, owed);
    ASSERT_TRUE(mark);
    const auto read = client::readOwedResult(*mark);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->unconfirmed);
    owed.jobUuid = confirmed;
    owed.unconfirmed = false;
    ASSERT_TRUE(client::owePrintResult(*service, owed));

    client::sendWhatTheServerIsOwed(*service);
    waitForWorkers();
    EXPECT_EQ(requestCount(5, "jobText", unconfirmed), 1u);
    EXPECT_EQ(requestCount(5, "jobText", confirmed), 1u);
    for (const auto& r : server.requests())
        if (r.command == 5) { EXPECT_EQ(r.number("outcome"), 4); }
    const std::string log = eventLog();
    const std::string said = "that it printed, unconfirmed (command 5, outcome 4)";
    EXPECT_EQ(countOf(log, said), 1u) << log;
    EXPECT_NE(log.find("The print of job " + unconfirmed), std::string::npos) << log;
    EXPECT_TRUE(marksWithRecords().empty());
}

// A print fills a spare in place: before the print and again once the
// printer has it all. Cut off there (the next start finds what a kill
// leaves), the result reaches the server; blank spares are kept, never sent
// and never logged; marks of earlier versions (no padding, named after the
// job) are still sent; a spare cut short as it was made goes silently, one
// whose record was cut short goes as a mark that cannot be read.
TEST_F(OwedToServer, AMarkFilledInASpareReachesTheServerAndBlankSparesAreKept) {
    client::sendWhatTheServerIsOwed(*service);
    waitForWorkers();
    const std::vector<fs::path> made = spares();
    ASSERT_EQ(made.size(), 2u);

    const std::string printed = "6f1c0e52-3333-4000-8000-000000000001";
    const client::OwedPrintResult owed{"127.0.0.1", server.port(), printed, 5, client::SJR_PRINTING_ABORTED};
    const auto mark = client::owePrintResult(*service, owed);
    ASSERT_TRUE(mark);
    EXPECT_NE(std::find(made.begin(), made.end(), *mark), made.end()) << *mark;
    auto whole = owed;
    whole.outcome = client::kPrintResultPrinted;
    EXPECT_EQ(client::owePrintResult(*service, whole, mark), mark);
    EXPECT_EQ(fs::file_size(*mark), 512u);
    waitForWorkers();  // the spare taken is made again
    EXPECT_EQ(spares().size(), 2u);

    const std::string old = "6f1c0e52-3333-4000-8000-000000000002";
    std::ofstream(spoolDir() / (old + "-17-0" + std::string(client::spoolfolder::kOwedResultSuffix)))
        << "127.0.0.1\n" << server.port() << "\n" << old << "\n2\n6\n";
    std::ofstream(spoolDir() / ("spare-7" + std::string(client::spoolfolder::kOwedResultSuffix)))
        << std::string(100, '\0');
    const std::string cut = "6f1c0e52-3333-4000-8000-000000000003";
    std::ofstream(spoolDir() / ("spare-8" + std::string(client::spoolfolder::kOwedResultSuffix)))
        << "127.0.0.1\n" << server.port() << "\n" << cut << "\n3\n1" << std::string(300, '\0');
    const std::vector<fs::path> blank = spares();

    client::sendWhatTheServerIsOwed(*service);
    waitForWorkers();
    const auto outcomes = [&](const std::string& uuid) {
        std::vector<int64_t> out;
        for (const auto& r : server.requests())
            if (r.command == 5 && r.text("jobText") == uuid) out.push_back(r.number("outcome"));
        return out;
    };
    EXPECT_EQ(outcomes(printed), std::vector<int64_t>{4});
    EXPECT_EQ(outcomes(old), std::vector<int64_t>{6});
    EXPECT_TRUE(outcomes(cut).empty());
    EXPECT_TRUE(marksWithRecords().empty());
    EXPECT_EQ(spares(), blank);  // kept, not made anew
    EXPECT_EQ(filesEndingWith(client::spoolfolder::kOwedResultSuffix), blank);
    const std::string log = eventLog();
    EXPECT_EQ(countOf(log, "cannot be read"), 1u) << log;
    EXPECT_NE(log.find("spare-8"), std::string::npos) << log;

    // The kept spares serve the next print.
    const auto next = client::owePrintResult(*service, owed);
    ASSERT_TRUE(next);
    EXPECT_NE(std::find(blank.begin(), blank.end(), *next), blank.end()) << *next;
}

}  // namespace
