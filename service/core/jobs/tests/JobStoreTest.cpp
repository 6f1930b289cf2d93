#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "platform/text/Text.h"
#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobStore.h"
#include "service/core/jobs/tests/JobSamples.h"
#include "testing/Files.h"
#include "testing/Hex.h"
#include "testing/TempRoot.h"

namespace fs = std::filesystem;
using client::CPrintJob;
using client::JobList;

namespace {

const std::string kJobDir = "C:\\ProgramData\\Jobs";

class JobStore : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir()); }
    fs::path dir() const { return root.path() / "drives" / "c" / "ProgramData" / "Jobs"; }
    fs::path store() const { return dir() / "Quorveljobs.dat"; }
    fs::path reading() const { return dir() / "Quorveljobs.pr"; }

    std::vector<uint8_t> fileBytes(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void writeBytes(const fs::path& p, const std::vector<uint8_t>& bytes) const {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    static void appendRecord(std::vector<uint8_t>& store, const std::vector<uint8_t>& record) {
        const uint32_t n = uint32_t(record.size());
        for (int i = 0; i < 4; ++i) store.push_back(uint8_t(n >> (8 * i)));
        store.insert(store.end(), record.begin(), record.end());
    }
    static std::vector<uint8_t> recordOf(const CPrintJob& job) {
        std::vector<uint8_t> r;
        job.writeRecord(r);
        return r;
    }

    quorvel::testing::TempRoot root;
};

struct TextCase {
    std::u16string wide;
    std::string narrow;
};

}  // namespace

TEST_F(JobStore, FullRecordsSurviveARoundTrip) {
    const std::vector<TextCase> cases = {
        {u"", ""},
        {u"x", "y"},
        {u"Grüße 漢字 \U0001F5A8", "Grüße \xF0\x9F\x96\xA8"},
        {std::u16string(5000, u'w'), std::string(7000, 'n')},
    };
    JobList jobs;
    for (size_t i = 0; i < cases.size(); ++i)
        jobs.push_back(jobtest::fullJob(cases[i].wide, cases[i].narrow, uint32_t(i * 100 + 1)));

    const auto saved = client::saveJobs(kJobDir, jobs);
    ASSERT_TRUE(saved.ok) << saved.message;
    EXPECT_EQ(saved.jobs, cases.size());
    ASSERT_TRUE(fs::exists(store()));

    JobList loaded;
    const auto result = client::loadJobs(kJobDir, loaded);
    EXPECT_TRUE(result.ok) << result.message;
    ASSERT_EQ(loaded.size(), cases.size());
    auto it = jobs.begin();
    for (const auto& job : loaded) {
        SCOPED_TRACE(::testing::Message() << "job with seed " << (*it)->printJobInfo.printer.Attributes);
        jobtest::expectSameStoredFields(**it, *job);
        // Not stored: zero after loading; a loaded job never times out by its timers.
        EXPECT_EQ(job->busy, 0);
        EXPECT_EQ(job->deletePending, 0);
        EXPECT_EQ(job->replyTimerStart, 0u);
        EXPECT_EQ(job->printTimerStart, 0u);
        // (The session is kept only while the announcement waits.)
        if (!job->announcePending) { EXPECT_EQ(job->sessionId, 0u); }
        EXPECT_EQ(job->replyTimeout, 0u);
        EXPECT_EQ(job->printTimeout, 0u);
        EXPECT_EQ(job->followPrintQueue, 0);
        EXPECT_EQ(job->timeoutExempt, 1);
        ++it;
    }
    // Loading leaves the store as it was.
    EXPECT_TRUE(fs::exists(store()));
    EXPECT_FALSE(fs::exists(reading()));
}

TEST_F(JobStore, RecordLayoutStartsWithVersionAndBlockLength) {
    auto job = jobtest::fullJob(u"ab", "c", 1);
    const auto r = recordOf(*job);
    ASSERT_GE(r.size(), 8u);
    EXPECT_EQ(r[0], 9);
    EXPECT_EQ(r[1] | r[2] | r[3], 0);
    const uint32_t n = uint32_t(r[4]) | uint32_t(r[5]) << 8 | uint32_t(r[6]) << 16 | uint32_t(r[7]) << 24;
    EXPECT_EQ(n, client::packedPrintJobInfoSize(&job->printJobInfo.printer, &job->printJobInfo.job));
    // After the block: spoolFileName as a wide text with its terminator counted.
    const size_t text = 8 + n;
    const std::u16string expected = u"C:\\spool\\ab";
    EXPECT_EQ(r[text], (expected.size() + 1) * 2);
}

TEST_F(JobStore, AnEmptyListLeavesNoStore) {
    writeBytes(store(), {1, 2, 3});
    JobList none;
    EXPECT_TRUE(client::saveJobs(kJobDir, none).ok);
    EXPECT_FALSE(fs::exists(store()));
}

TEST_F(JobStore, SavingReplacesTheWholeStoreAndLeavesNoTemporaryFile) {
    JobList jobs{jobtest::fullJob(u"one", "1", 1), jobtest::fullJob(u"two", "2", 2)};
    ASSERT_TRUE(client::saveJobs(kJobDir, jobs).ok);
    jobs.pop_back();
    ASSERT_TRUE(client::saveJobs(kJobDir, jobs).ok);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u);
    JobList loaded;
    client::loadJobs(kJobDir, loaded);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.front()->queueUuid, u"one");
}

TEST_F(JobStore, AnotherVersionEndsLoadingAndTheStoreStays) {
    std::vector<uint8_t> bytes;
    appendRecord(bytes, recordOf(*jobtest::fullJob(u"a", "a", 1)));
    appendRecord(bytes, recordOf(*jobtest::fullJob(u"b", "b", 2)));
    auto third = recordOf(*jobtest::fullJob(u"c", "c", 3));
    third[0] = 8;
    appendRecord(bytes, third);
    appendRecord(bytes, recordOf(*jobtest::fullJob(u"d", "d", 4)));
    writeBytes(store(), bytes);

    JobList loaded;
    const auto result = client::loadJobs(kJobDir, loaded);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.message.find("version 9"), std::string::npos) << result.message;
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded.back()->queueUuid, u"b");
    EXPECT_EQ(fileBytes(store()), bytes);
    EXPECT_FALSE(fs::exists(reading()));
}

TEST_F(JobStore, ALeftoverOfAnInterruptedStartIsReadWhenItIsTheOnlyStore) {
    // An earlier program renamed the store to Quorveljobs.pr while reading
    // it and stopped: it is the store, and its jobs are still held.
    std::vector<uint8_t> bytes;
    appendRecord(bytes, recordOf(*jobtest::fullJob(u"old", "o", 1)));
    writeBytes(reading(), bytes);
    JobList loaded;
    {
        client::JobStore running(kJobDir);
        const auto result = running.open(loaded);
        EXPECT_NE(result.message.find("did not finish"), std::string::npos) << result.message;
    }
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.front()->queueUuid, u"old");
    EXPECT_FALSE(fs::exists(reading()));
    EXPECT_EQ(fileBytes(store()), bytes);

    // Beside a current store it is stale: deleted unread.
    writeBytes(reading(), bytes);
    fs::remove_all(dir() / "Quorveljobs.d");
    JobList jobs{jobtest::fullJob(u"new", "n", 2)};
    ASSERT_TRUE(client::saveJobs(kJobDir, jobs).ok);
    loaded.clear();
    client::JobStore running(kJobDir);
    running.open(loaded);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.front()->queueUuid, u"new");
    EXPECT_FALSE(fs::exists(reading()));
}

TEST_F(JobStore, ADamagedStoreKeepsEveryReadableJob) {
    const auto good1 = recordOf(*jobtest::fullJob(u"first", "1", 1));
    const auto good2 = recordOf(*jobtest::fullJob(u"last", "2", 2));
    // A record whose inner block claims more than the record holds.
    auto bad = recordOf(*jobtest::fullJob(u"bad", "b", 3));
    bad[4] = bad[5] = bad[6] = 0xff;
    // A record cut short inside its texts (its own length is honest).
    auto cut = recordOf(*jobtest::fullJob(u"cut", "c", 4));
    cut.resize(cut.size() - 9);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<std::u16string> expected;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> b;
        appendRecord(b, good1);
        appendRecord(b, bad);
        appendRecord(b, cut);
        appendRecord(b, good2);
        cases.push_back({"damaged records in the middle", b, {u"first", u"last"}});
    }
    {
        std::vector<uint8_t> b;
        appendRecord(b, good1);
        appendRecord(b, good2);
        b.resize(b.size() - 1);
        cases.push_back({"last record cut by a crash", b, {u"first"}});
    }
    {
        std::vector<uint8_t> b;
        appendRecord(b, good1);
        b.push_back(0x10);
        b.push_back(0x00);
        cases.push_back({"half a length at the end", b, {u"first"}});
    }
    {
        std::vector<uint8_t> b;
        appendRecord(b, good1);
        for (int i = 0; i < 4; ++i) b.push_back(0xff);
        cases.push_back({"a length of 4 GB", b, {u"first"}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(store(), c.bytes);
        JobList loaded;
        const auto result = client::loadJobs(kJobDir, loaded);
        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(result.message.empty());
        std::vector<std::u16string> names;
        for (const auto& j : loaded) names.push_back(j->queueUuid);
        EXPECT_EQ(names, c.expected);
        EXPECT_EQ(fileBytes(store()), c.bytes);
    }
}

TEST_F(JobStore, AMissingStoreOrFolderIsNotAnError) {
    JobList loaded;
    EXPECT_TRUE(client::loadJobs(kJobDir, loaded).ok);
    EXPECT_TRUE(client::loadJobs("C:\\does\\not\\exist", loaded).ok);
    EXPECT_TRUE(loaded.empty());
    JobList jobs{jobtest::fullJob(u"x", "x", 1)};
    EXPECT_FALSE(client::saveJobs("C:\\does\\not\\exist", jobs).ok);
}

namespace {

// Writes what waits, as the service does when a thread leaves the job list lock.
void flush(client::JobStore& store) {
    const auto batch = store.takePending();
    const auto outcome = store.write(batch);
    for (const auto& e : outcome.writeErrors) EXPECT_EQ(e, "");
    for (const auto& e : outcome.erasureErrors) EXPECT_EQ(e, "");
    store.settle(batch, outcome);
}

std::vector<std::u16string> queuesOf(const JobList& jobs) {
    std::vector<std::u16string> out;
    for (const auto& j : jobs) out.push_back(j->queueUuid);
    return out;
}

}  // namespace

TEST_F(JobStore, EveryChangeIsOnDiskAtOnceAndACrashLosesNone) {
    JobList before{jobtest::fullJob(u"a", "a", 1), jobtest::fullJob(u"b", "b", 2), jobtest::fullJob(u"c", "c", 3)};
    ASSERT_TRUE(client::saveJobs(kJobDir, before).ok);
    const auto storeBytes = fileBytes(store());

    JobList jobs;
    auto running = std::make_unique<client::JobStore>(kJobDir);
    ASSERT_TRUE(running->open(jobs).ok);
    ASSERT_TRUE(running->isOpen());
    ASSERT_EQ(queuesOf(jobs), (std::vector<std::u16string>{u"a", u"b", u"c"}));
    auto b = *std::next(jobs.begin());
    auto c = *std::next(jobs.begin(), 2);
    b->jobUuid = "0a0b0c0d-0000-4000-8000-000000000001";
    b->spoolFileName = u"C:\\spool\\b.quorvel.x";
    running->changed(b);
    running->removed(*c);
    jobs.remove(c);
    auto d = jobtest::fullJob(u"d", "d", 4);
    jobs.push_back(d);
    running->add(d);
    flush(*running);

    // On disk without a stop, in the order of the list; the store file
    // itself is untouched until a clean stop.
    JobList seen;
    client::loadJobs(kJobDir, seen);
    EXPECT_EQ(queuesOf(seen), (std::vector<std::u16string>{u"a", u"b", u"d"}));
    EXPECT_EQ(fileBytes(store()), storeBytes);
    // Every file of the running store reads as a store of version 9.
    for (const auto& e : fs::directory_iterator(dir() / "Quorveljobs.d")) {
        const auto bytes = fileBytes(e.path());
        JobList one;
        EXPECT_TRUE(client::readJobStore(bytes.data(), bytes.size(), one).ok) << e.path();
        EXPECT_LE(one.size(), 3u) << e.path();
    }

    // A crash: no close; a write, a start and a stop that it cut short
    // left their temporary files.
    running.reset();
    writeBytes(dir() / "Quorveljobs.d" / "9.job.tmp", {1, 2});
    fs::create_directory(dir() / "Quorveljobs.d.new");
    writeBytes(dir() / "Quorveljobs.dat.tmp", {3});

    JobList after;
    running = std::make_unique<client::JobStore>(kJobDir);
    const auto reopened = running->open(after);
    EXPECT_TRUE(reopened.ok) << reopened.message;
    ASSERT_EQ(queuesOf(after), (std::vector<std::u16string>{u"a", u"b", u"d"}));
    auto it = after.begin();
    jobtest::expectSameStoredFields(*before.front(), **it++);
    jobtest::expectSameStoredFields(*b, **it++);
    jobtest::expectSameStoredFields(*d, **it++);
    EXPECT_FALSE(fs::exists(dir() / "Quorveljobs.d" / "9.job.tmp"));
    EXPECT_FALSE(fs::exists(dir() / "Quorveljobs.d.new"));
    EXPECT_FALSE(fs::exists(dir() / "Quorveljobs.dat.tmp"));

    // More changes after the restart, then a clean stop: one store file.
    running->removed(*after.front());
    after.pop_front();
    auto e = jobtest::fullJob(u"e", "e", 5);
    after.push_back(e);
    running->add(e);
    flush(*running);
    const auto closed = running->close(after);
    EXPECT_TRUE(closed.ok) << closed.message;
    EXPECT_FALSE(fs::exists(dir() / "Quorveljobs.d"));
    seen.clear();
    EXPECT_TRUE(client::loadJobs(kJobDir, seen).ok);
    EXPECT_EQ(queuesOf(seen), (std::vector<std::u16string>{u"b", u"d", u"e"}));
}

TEST_F(JobStore, AStopCutShortAfterTheStoreFileWasWrittenLosesAndRepeatsNothing) {
    JobList jobs;
    client::JobStore first(kJobDir);
    ASSERT_TRUE(first.open(jobs).ok);
    for (int i = 0; i < 3; ++i) {
        jobs.push_back(jobtest::fullJob(std::u16string(1, char16_t(u'p' + i)), "p", uint32_t(i + 1)));
        first.add(jobs.back());
    }
    flush(first);
    // The stop wrote Quorveljobs.dat and ended before the running store went.
    ASSERT_TRUE(client::saveJobs(kJobDir, jobs).ok);
    ASSERT_TRUE(fs::exists(dir() / "Quorveljobs.d"));

    JobList loaded;
    client::JobStore second(kJobDir);
    ASSERT_TRUE(second.open(loaded).ok);
    EXPECT_EQ(queuesOf(loaded), (std::vector<std::u16string>{u"p", u"q", u"r"}));
}

TEST_F(JobStore, AJobDataFolderThatCannotBeUsedStillLoadsTheJobsFound) {
    JobList loaded;
    client::JobStore missing("C:\\does\\not\\exist");
    EXPECT_FALSE(missing.open(loaded).ok);
    EXPECT_FALSE(missing.isOpen());
    EXPECT_TRUE(loaded.empty());
}

TEST(JobTimers, AJobReadFromTheStoreNeverTimesOut) {
    client::setJobTimerClockForTesting([]() -> uint64_t { return 1000; });
    auto job = jobtest::fullJob(u"t", "t", 1);
    job->timeoutExempt = 0;
    job->startServerTimers(1);
    job->replyTimerStart = 1;  // long ago
    job->printTimerStart = 1;
    EXPECT_TRUE(job->isServerContactTimedOut(30));
    std::vector<uint8_t> r;
    job->writeRecord(r);
    CPrintJob loaded;
    ASSERT_TRUE(loaded.readRecord(r.data(), r.size()));
    loaded.replyTimerStart = loaded.printTimerStart = 1;
    loaded.printTimeout = 1;
    EXPECT_FALSE(loaded.isServerContactTimedOut(30));
    client::setJobTimerClockForTesting(nullptr);
}

namespace {
uint64_t g_now = 1000;
uint64_t fakeNow() { return g_now; }
}  // namespace

TEST(JobTimers, ServerContactTimeoutTable) {
    client::setJobTimerClockForTesting(&fakeNow);
    struct Case {
        const char* name;
        int32_t serverReplyTimeout;
        uint64_t replyStart, printStart;
        uint32_t replyLimit, printLimit;
        uint8_t followPrint;
        uint64_t now;
        bool expected;
    };
    const Case cases[] = {
        {"reply wait exactly at the limit", 30, 1000, 1000, 0, 0, 0, 1030, false},
        {"reply wait one second over", 30, 1000, 1000, 0, 0, 0, 1031, true},
        {"job-specific reply limit", 30, 1000, 1000, 5, 0, 0, 1006, true},
        {"reply timer stopped, print timer over", 30, 0, 1000, 0, 60, 0, 1061, true},
        {"print timer ignored for follow-print", 30, 0, 1000, 0, 60, 1, 5000, false},
        {"no print limit", 30, 0, 1000, 0, 0, 0, 5000, false},
        {"reply timeout setting 0 falls to the print timer", 0, 1000, 1000, 0, 100, 0, 1050, false},
        {"both timers stopped", 30, 0, 0, 0, 60, 0, 5000, false},
    };
    for (const Case& c : cases) {
        CPrintJob job;
        job.replyTimerStart = c.replyStart;
        job.printTimerStart = c.printStart;
        job.replyTimeout = c.replyLimit;
        job.printTimeout = c.printLimit;
        job.followPrintQueue = c.followPrint;
        g_now = c.now;
        EXPECT_EQ(job.isServerContactTimedOut(c.serverReplyTimeout), c.expected) << c.name;
    }
    // The existence check's age counts on the timer clock from the job's
    // construction; the stored wall time only follows it.
    g_now = 1400;
    CPrintJob job;
    job.lastExistenceCheck = 1;  // long ago by the wall clock (as read from the store)
    g_now = 5000;
    EXPECT_FALSE(job.isExistenceCheckDue(3600));
    g_now = 5001;
    EXPECT_TRUE(job.isExistenceCheckDue(3600));
    EXPECT_EQ(job.existenceCheckTimer, 5001u);
    EXPECT_GT(job.lastExistenceCheck, 1u);
    EXPECT_FALSE(job.isExistenceCheckDue(3600));
    client::setJobTimerClockForTesting(nullptr);
}

TEST_F(JobStore, SpoolFileRenames) {
    const fs::path spool = root.path() / "drives" / "c" / "spool";
    fs::create_directories(spool);
    writeBytes(spool / "Quo1234.tmp", {1, 2, 3});
    CPrintJob job;
    ASSERT_TRUE(job.jobRenameSpooledFileWhenRecieved(u"C:\\spool", u"C:\\spool\\Quo1234.tmp"));
    EXPECT_FALSE(fs::exists(spool / "Quo1234.tmp"));
    ASSERT_EQ(job.spoolFileName.size(), std::u16string(u"C:\\spool\\").size() + 36 + 10);
    EXPECT_EQ(job.spoolFileName.substr(job.spoolFileName.size() - 10), u".quorvel.2");

    job.jobUuid = "0a0b0c0d-0000-4000-8000-000000000000";
    job.renameSpoolFileX(u"C:\\spool");
    EXPECT_EQ(job.spoolFileName, u"C:\\spool\\0a0b0c0d-0000-4000-8000-000000000000.quorvel.x");
    EXPECT_EQ(fileBytes(spool / "0a0b0c0d-0000-4000-8000-000000000000.quorvel.x").size(), 3u);

    // A job UUID that is a path stays where it is.
    job.jobUuid = "..\\..\\evil";
    const auto before = job.spoolFileName;
    job.renameSpoolFileX(u"C:\\spool");
    EXPECT_EQ(job.spoolFileName, before);

    // A plain rename left for the caller to flush.
    writeBytes(spool / "Quo5678.tmp", {4, 5});
    CPrintJob later;
    std::optional<fs::path> unsynced;
    ASSERT_TRUE(later.jobRenameSpooledFileWhenRecieved(u"C:\\spool", u"C:\\spool\\Quo5678.tmp", &unsynced));
    ASSERT_TRUE(unsynced.has_value());
    EXPECT_EQ(unsynced->parent_path(), spool);
    EXPECT_EQ(fileBytes(*unsynced).size(), 2u);
    EXPECT_EQ(platform::text::toUtf8(later.spoolFileName, platform::text::substitute),
              "C:\\spool\\" + unsynced->filename().string());

    // A missing file is not renamed.
    CPrintJob other;
    EXPECT_FALSE(other.jobRenameSpooledFileWhenRecieved(u"C:\\spool", u"C:\\spool\\missing"));
    EXPECT_TRUE(other.spoolFileName.empty());

    // A link in the spool folder is not taken over.
    fs::create_symlink("/etc/hostname", spool / "Quo-link.tmp");
    CPrintJob linked;
    EXPECT_FALSE(linked.jobRenameSpooledFileWhenRecieved(u"C:\\spool", u"C:\\spool\\Quo-link.tmp"));
    EXPECT_TRUE(fs::is_symlink(spool / "Quo-link.tmp"));

    job.deleteSpoolFile();
    EXPECT_FALSE(fs::exists(spool / "0a0b0c0d-0000-4000-8000-000000000000.quorvel.x"));
}

TEST_F(JobStore, ARenamedSpoolFileGoesToDiskWithTheBatchOfTheRecordNamingIt) {
    const fs::path spool = root.path() / "drives" / "c" / "spool";
    fs::create_directories(spool);
    writeBytes(spool / "a.quorvel.2", {1, 2, 3});
    JobList jobs;
    auto running = std::make_unique<client::JobStore>(kJobDir);
    ASSERT_TRUE(running->open(jobs).ok);
    auto job = jobtest::fullJob(u"q", "", 1);
    job->spoolFileName = u"C:\\spool\\a.quorvel.2";
    running->add(job);
    flush(*running);

    // Renamed under the lock; the rename waits for the next batch, which
    // flushes it ahead of the record that names the new file.
    job->jobUuid = "0a0b0c0d-0000-4000-8000-00000000000a";
    const auto renamed = job->renameSpoolFileX(u"C:\\spool");
    ASSERT_TRUE(renamed.has_value());
    EXPECT_EQ(*renamed, spool / "0a0b0c0d-0000-4000-8000-00000000000a.quorvel.x");
    running->fileMoved(*renamed);
    running->changed(job);
    EXPECT_TRUE(running->hasPending());
    const auto batch = running->takePending();
    EXPECT_EQ(batch.moved, std::vector<fs::path>{*renamed});
    ASSERT_EQ(batch.writes.size(), 1u);
    running->settle(batch, running->write(batch));
    EXPECT_FALSE(running->hasPending());

    // A crash, then a start: the job names its file as it is now.
    running.reset();
    JobList after;
    running = std::make_unique<client::JobStore>(kJobDir);
    ASSERT_TRUE(running->open(after).ok);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.front()->spoolFileName, u"C:\\spool\\0a0b0c0d-0000-4000-8000-00000000000a.quorvel.x");
    EXPECT_EQ(fileBytes(*renamed).size(), 3u);
}

TEST(JobUuids, AreLowerCaseAndDistinct) {
    const std::string a = client::createUuidText();
    const std::string b = client::createUuidText();
    EXPECT_EQ(a.size(), 36u);
    EXPECT_NE(a, b);
    for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << a;
}

// ---- the record, value by value ---------------------------------------------------

namespace {

// A record of version 9 written out by hand from the record table: a small
// packed block (pServerName "s" and JobId 7, everything else absent or 0),
// then values 4 to 26.
std::vector<uint8_t> handWrittenRecord() {
    std::string text = "09 00 00 00"  // 1 u32 record version
                       " 8A 01 00 00"  // 2 u32 length of the packed block: 394
                       " 04 00 00 00 73 00 00 00";  // block: pServerName "s"
    for (int i = 0; i < 10; ++i) text += " 00 00 00 00";  // the other printer texts: absent
    for (int i = 0; i < 32 + 218; ++i) text += " 00";      // printer numbers, no device mode
    text += " 07 00 00 00";                                 // JobId
    for (int i = 0; i < 36 + 16 + 40; ++i) text += " 00";  // job numbers, Submitted, absent job texts
    text +=
        " 0A 00 00 00 43 00 3A 00 5C 00 78 00 00 00"  // 4 wide spoolFileName "C:\x"
        " 04 00 00 00 71 00 00 00"                    // 5 wide queueUuid
        " 06 00 00 00 73 00 76 00 00 00"              // 6 wide serverAddress
        " 06 00 00 00 70 00 72 00 00 00"              // 7 wide printerAddress
        " 06 00 00 00 F6 00 77 00 00 00"              // 8 wide owner "\u00f6w"
        " 03 00 00 00 6C 70 00"                       // 9 narrow lprQueueName
        " 03 00 00 00 6A 75 00"                       // 10 narrow jobUuid
        " 02 00 00 00 61 00"                          // 11 narrow captureTag
        " 01 80"                                      // 12 u16 serverPort
        " 8C 23"                                      // 13 u16 printerPort
        " FE FF FF FF"                                // 14 i32 spoolerJobId
        " 02 00 00 00 01 00 00 00"                    // 15 u64 redundancyStartTime
        " 04 00 00 00 03 00 00 00"                    // 16 u64 redundancyEndTime
        " 05 00 00 00 00 00 00 80"                    // 17 u64 spoolFileSize
        " 21"                                         // 18 u8 serviceCreated
        " 07 00 00 00 06 00 00 00"                    // 19 u64 lastExistenceCheck
        " 22"                                         // 20 u8 timeoutExempt
        " 03 00 00 00 72 71 00"                       // 21 narrow redundancyQueue
        " 23"                                         // 22 u8 redundancyStatus
        " 24"                                         // 23 u8 redundancyHandled
        " 03 00 00 80"                                // 24 u32 networkPrintProtocol
        " 04 01 00 00"                                // 25 u32 secureMethod
        " 04 00 00 00 75 00 00 00";                   // 26 wide uri
    return quorvel::testing::hexBytes(text);
}

// The job of handWrittenRecord, with the fields that are not stored set too.
std::shared_ptr<CPrintJob> handWrittenJob() {
    auto job = std::make_shared<CPrintJob>();
    platform::spooler::PrinterInfo p;
    p.pServerName = u"s";
    platform::spooler::JobInfo j;
    j.JobId = 7;
    job->setPrintJobInfo(p, j);
    job->spoolFileName = u"C:\\x";
    job->queueUuid = u"q";
    job->serverAddress = u"sv";
    job->printerAddress = u"pr";
    job->owner = u"\u00f6w";
    job->lprQueueName = "lp";
    job->jobUuid = "ju";
    job->captureTag = "a";
    job->serverPort = 0x8001;
    job->printerPort = 0x238C;
    job->spoolerJobId = -2;
    job->redundancyStartTime = 0x0000000100000002ull;
    job->redundancyEndTime = 0x0000000300000004ull;
    job->spoolFileSize = 0x8000000000000005ull;
    job->serviceCreated = 0x21;
    job->lastExistenceCheck = 0x0000000600000007ull;
    job->timeoutExempt = 0x22;
    job->redundancyQueue = "rq";
    job->redundancyStatus = 0x23;
    job->redundancyHandled = 0x24;
    job->networkPrintProtocol = 0x80000003;
    job->secureMethod = 0x104;
    job->uri = u"u";
    // Not stored.
    job->busy = 1;
    job->deletePending = 1;
    job->replyTimerStart = 11;
    job->printTimerStart = 12;
    job->sessionId = 13;
    job->replyTimeout = 14;
    job->printTimeout = 15;
    job->followPrintQueue = 1;
    return job;
}

}  // namespace

TEST_F(JobStore, EveryStoredValueLiesWhereTheRecordTablePutsIt) {
    const auto expected = handWrittenRecord();
    ASSERT_EQ(expected.size(), 541u);
    EXPECT_EQ(recordOf(*handWrittenJob()), expected);
}

TEST_F(JobStore, AHandWrittenStoreIsReadValueByValue) {
    const auto record = handWrittenRecord();
    std::vector<uint8_t> bytes;
    appendRecord(bytes, record);
    writeBytes(store(), bytes);
    JobList loaded;
    ASSERT_TRUE(client::loadJobs(kJobDir, loaded).ok);
    ASSERT_EQ(loaded.size(), 1u);
    const CPrintJob& job = *loaded.front();
    jobtest::expectSameStoredFields(*handWrittenJob(), job);
    EXPECT_EQ(job.printJobInfo.printer.pServerName, u"s");
    EXPECT_EQ(job.printJobInfo.job.JobId, 7u);
    EXPECT_EQ(job.timeoutExempt, 1) << "set by reading, whatever was stored";
    EXPECT_EQ(job.busy, 0);
    EXPECT_EQ(job.deletePending, 0);
    EXPECT_EQ(job.replyTimerStart, 0u);
    EXPECT_EQ(job.printTimerStart, 0u);
    EXPECT_EQ(job.sessionId, 0u);
    EXPECT_EQ(job.replyTimeout, 0u);
    EXPECT_EQ(job.printTimeout, 0u);
    EXPECT_EQ(job.followPrintQueue, 0);
}

// A spool done still owed is one byte after the last value of the table;
// a record without it (every other record, and those of earlier programs)
// reads as owing nothing, and a record with it reads as such.
TEST_F(JobStore, AnOwedSpoolDoneIsAnOptionalLastByte) {
    auto owing = handWrittenJob();
    owing->spoolDoneOwed = 1;
    std::vector<uint8_t> expected = handWrittenRecord();
    expected.push_back(0x01);
    EXPECT_EQ(recordOf(*owing), expected);

    CPrintJob read;
    ASSERT_TRUE(read.readRecord(expected.data(), expected.size()));
    EXPECT_EQ(read.spoolDoneOwed, 1);
    const std::vector<uint8_t> without = handWrittenRecord();
    ASSERT_TRUE(read.readRecord(without.data(), without.size()));
    EXPECT_EQ(read.spoolDoneOwed, 0);
    jobtest::expectSameStoredFields(*handWrittenJob(), read);
}

// A spooler job whose release began is bit 4 of the same last byte; a
// record of an earlier program (without it) reads as never released.
TEST_F(JobStore, AReleasedSpoolerJobIsBit4OfTheLastByte) {
    auto released = handWrittenJob();
    released->spoolerReleased = 1;
    released->printedWhole = 1;
    std::vector<uint8_t> expected = handWrittenRecord();
    expected.push_back(0x14);
    EXPECT_EQ(recordOf(*released), expected);

    CPrintJob read;
    ASSERT_TRUE(read.readRecord(expected.data(), expected.size()));
    EXPECT_EQ(read.spoolerReleased, 1);
    EXPECT_EQ(read.printedWhole, 1);
    EXPECT_EQ(read.spoolDoneOwed, 0);
    expected.back() = 0x04;
    ASSERT_TRUE(read.readRecord(expected.data(), expected.size()));
    EXPECT_EQ(read.spoolerReleased, 0);
    const std::vector<uint8_t> without = handWrittenRecord();
    ASSERT_TRUE(read.readRecord(without.data(), without.size()));
    EXPECT_EQ(read.spoolerReleased, 0);
}

// A capture not yet announced keeps, in the same last byte (bit 1), what
// its print request needs: session id, logon id low and high, the narrow
// text and the job kind follow it.
TEST_F(JobStore, AnAnnouncementPendingFollowsInTheLastByteWithItsRequestValues) {
    struct Case {
        uint8_t owed, pending;
        std::vector<uint8_t> tail;
    };
    const std::vector<uint8_t> values = {0x05, 0, 0, 0, 0x06, 0, 0, 0, 0x07, 0, 0, 0, 0x03, 0, 0, 0, 'n', 't', 0, 0x03};
    std::vector<uint8_t> pendingTail{0x02}, bothTail{0x03};
    pendingTail.insert(pendingTail.end(), values.begin(), values.end());
    bothTail.insert(bothTail.end(), values.begin(), values.end());
    for (const Case& c : {Case{0, 0, {}}, Case{1, 0, {0x01}}, Case{0, 1, pendingTail}, Case{1, 1, bothTail}}) {
        SCOPED_TRACE(int(c.owed) * 10 + int(c.pending));
        auto job = handWrittenJob();
        job->spoolDoneOwed = c.owed;
        job->announcePending = c.pending;
        job->sessionId = 5;
        job->announce = {6, 7, "nt", 3};
        std::vector<uint8_t> expected = handWrittenRecord();
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(recordOf(*job), expected);
        CPrintJob read;
        ASSERT_TRUE(read.readRecord(expected.data(), expected.size()));
        EXPECT_EQ(read.spoolDoneOwed, c.owed);
        EXPECT_EQ(read.announcePending, c.pending);
        EXPECT_EQ(read.sessionId, c.pending ? 5u : 0u) << "the session is kept only while the announcement waits";
        if (c.pending) {
            EXPECT_EQ(read.announce.logonIdLow, 6u);
            EXPECT_EQ(read.announce.logonIdHigh, 7u);
            EXPECT_EQ(read.announce.narrowText, "nt");
            EXPECT_EQ(read.announce.jobKind, 3);
        }
        // Cut inside the values: the record is damaged, not read as another.
        if (c.pending) { EXPECT_THROW(read.readRecord(expected.data(), expected.size() - 1), std::runtime_error); }
    }
}

// A capture whose print request may have gone (no server id kept yet)
// keeps the request's values as extension 2 behind the last byte, for the
// start that announces it again; an earlier reader skips the extension.
TEST_F(JobStore, ACaptureWhoseRequestMayHaveGoneKeepsItsRequestValues) {
    auto job = handWrittenJob();
    job->jobUuid.clear();
    job->spoolerJobId = -1;
    job->serviceCreated = 0;
    job->sessionId = 5;
    job->announce = {6, 7, "nt", 3};
    const std::vector<uint8_t> values = {0x05, 0, 0, 0, 0x06, 0, 0, 0, 0x07, 0, 0, 0, 0x03, 0, 0, 0, 'n', 't', 0, 0x03};
    std::vector<uint8_t> tail{0x00, client::kRecordExtensionAnnounced, uint8_t(values.size())};
    tail.insert(tail.end(), values.begin(), values.end());
    const std::vector<uint8_t> record = recordOf(*job);
    ASSERT_GE(record.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), record.end() - std::ptrdiff_t(tail.size())));
    CPrintJob read;
    ASSERT_TRUE(read.readRecord(record.data(), record.size()));
    EXPECT_EQ(read.announcePending, 0);
    EXPECT_EQ(read.sessionId, 5u);
    EXPECT_EQ(read.announce.logonIdLow, 6u);
    EXPECT_EQ(read.announce.logonIdHigh, 7u);
    EXPECT_EQ(read.announce.narrowText, "nt");
    EXPECT_EQ(read.announce.jobKind, 3);
}

// The answers to pre-spool checks outlive the service: a second check of a
// job gets the first answer after a restart; a second check while the
// first is asked waits for it; an answer cut short by a crash is dropped.
TEST(PreSpoolAnswers, AreKeptAcrossRestartsAndSharedWhileAsked) {
    quorvel::testing::TempRoot root;
    const fs::path folder = root.path() / "answers";
    fs::create_directories(folder);
    using client::PreSpoolAnswers;
    const platform::spooler::SystemTime when{2026, 12, 2, 15, 4, 5, 6, 7};
    const client::CaptureKey first = client::captureKeyOf(u"Follow Me", 3, when);
    const client::CaptureKey second = client::captureKeyOf(u"follow me", 4, when);
    {
        PreSpoolAnswers answers;
        std::string error;
        ASSERT_TRUE(answers.open(folder, &error)) << error;
        EXPECT_FALSE(answers.begin(first, std::chrono::milliseconds(0)).has_value());
        std::optional<PreSpoolAnswers::Answer> waited;
        std::thread again([&] { waited = answers.begin(first, std::chrono::seconds(30)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(answers.give(first, {"uuid-1", 2}, &error)) << error;
        again.join();
        ASSERT_TRUE(waited.has_value());
        EXPECT_EQ(waited->jobUuid, "uuid-1");
        EXPECT_EQ(waited->code, 2);
        // No answer worth keeping: the next check asks itself.
        EXPECT_FALSE(answers.begin(second, std::chrono::milliseconds(0)).has_value());
        answers.abandon(second);
        EXPECT_FALSE(answers.begin(second, std::chrono::milliseconds(0)).has_value());
        answers.abandon(second);
    }
    // A crash in the middle of an append.
    {
        std::ofstream out(folder / client::kPreSpoolAnswersName, std::ios::binary | std::ios::app);
        out.write("\x01\x02\x03", 3);
    }
    PreSpoolAnswers answers;
    std::string error;
    ASSERT_TRUE(answers.open(folder, &error)) << error;
    const auto kept = answers.begin(first, std::chrono::milliseconds(0));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->jobUuid, "uuid-1");
    EXPECT_EQ(kept->code, 2);
    EXPECT_EQ(fs::file_size(folder / client::kPreSpoolAnswersName), 16u + 4 + 1 + 6);
}

// The server deletes a job its check accepted before the capture is taken
// in: the answer says so on disk, so that the capture is dropped, also
// after a restart, and a delete that comes while the capture is taken in
// waits for it (the job is in the job list then). A capture taken in
// before, a refused answer or an unknown job is none of this.
TEST(PreSpoolAnswers, AServersDeleteBeforeTheCaptureIsTakenInDropsItAcrossRestarts) {
    quorvel::testing::TempRoot root;
    const fs::path folder = root.path() / "answers";
    fs::create_directories(folder);
    using client::PreSpoolAnswers;
    using Delete = PreSpoolAnswers::ServerDelete;
    const platform::spooler::SystemTime when{2026, 12, 2, 15, 4, 5, 6, 7};
    const client::CaptureKey spooling = client::captureKeyOf(u"P", 1, when);
    const client::CaptureKey taking = client::captureKeyOf(u"P", 2, when);
    const client::CaptureKey taken = client::captureKeyOf(u"P", 3, when);
    const client::CaptureKey refused = client::captureKeyOf(u"P", 4, when);
    const auto accepted = [](const PreSpoolAnswers::Answer& a) { return a.code == 0 || a.code == 2; };
    const auto takenBefore = [&](const client::CaptureKey& k) { return k == taken; };
    std::string error;
    {
        PreSpoolAnswers answers;
        ASSERT_TRUE(answers.open(folder, &error)) << error;
        using Given = std::pair<client::CaptureKey, PreSpoolAnswers::Answer>;
        const std::vector<Given> given = {
            {spooling, {"uuid-1", 0}}, {taking, {"uuid-2", 2}}, {taken, {"uuid-3", 0}}, {refused, {"uuid-4", 5}}};
        for (const auto& [key, answer] : given) {
            EXPECT_FALSE(answers.begin(key, std::chrono::milliseconds(0)).has_value());
            ASSERT_TRUE(answers.give(key, answer, &error)) << error;
        }
        const auto deletes = [&](const std::string& uuid, std::chrono::milliseconds wait) {
            return answers.serverDeletes(uuid, accepted, takenBefore, wait, &error);
        };
        EXPECT_EQ(deletes("uuid-1", std::chrono::milliseconds(0)), Delete::deleted);
        EXPECT_EQ(deletes("uuid-1", std::chrono::milliseconds(0)), Delete::deleted) << "asked again";
        EXPECT_EQ(deletes("uuid-3", std::chrono::milliseconds(0)), Delete::none);
        EXPECT_EQ(deletes("uuid-4", std::chrono::milliseconds(0)), Delete::none);
        EXPECT_EQ(deletes("uuid-9", std::chrono::milliseconds(0)), Delete::none);
        EXPECT_FALSE(answers.takeIn(spooling));
        // Being taken in: the delete waits until it is, then leaves it to the job list.
        ASSERT_TRUE(answers.takeIn(taking));
        std::atomic<bool> takenIn{false};
        std::thread intake([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            takenIn = true;
            answers.takenIn(taking);
        });
        EXPECT_EQ(answers.serverDeletes("uuid-2", accepted, [&](const client::CaptureKey&) { return takenIn.load(); },
                                        std::chrono::seconds(30), &error),
                  Delete::none);
        EXPECT_TRUE(takenIn);
        intake.join();
    }
    PreSpoolAnswers answers;
    ASSERT_TRUE(answers.open(folder, &error)) << error;
    EXPECT_FALSE(answers.takeIn(spooling)) << "a start drops its capture too";
    const auto again = answers.begin(spooling, std::chrono::milliseconds(0));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->code, PreSpoolAnswers::kDeletedMark);
    EXPECT_TRUE(answers.takeIn(taking));
    answers.takenIn(taking);
}

// A check whose print request went out is on disk as asked before the
// request's first byte: a stop before its answer is kept leaves a mark
// that the next run finds (the first request may have reached the server).
// Once answered, or in a file of an earlier program without such marks,
// nothing is cut off; the file rewritten at the start keeps the marks.
TEST(PreSpoolAnswers, ACheckCutOffAfterItsRequestIsKnownAfterARestart) {
    quorvel::testing::TempRoot root;
    const fs::path folder = root.path() / "answers";
    fs::create_directories(folder);
    using client::PreSpoolAnswers;
    const platform::spooler::SystemTime when{2026, 12, 2, 15, 4, 5, 6, 7};
    const client::CaptureKey cut = client::captureKeyOf(u"P", 1, when);
    const client::CaptureKey answered = client::captureKeyOf(u"P", 2, when);
    const client::CaptureKey never = client::captureKeyOf(u"P", 3, when);
    std::string error;
    {
        PreSpoolAnswers answers;
        ASSERT_TRUE(answers.open(folder, &error)) << error;
        for (const auto& key : {cut, answered}) {
            bool cutOff = true;
            EXPECT_FALSE(answers.begin(key, std::chrono::milliseconds(0), &cutOff).has_value());
            EXPECT_FALSE(cutOff);
            ASSERT_TRUE(answers.asking(key, &error)) << error;
        }
        ASSERT_TRUE(answers.give(answered, {"uuid-2", 0}, &error)) << error;
    }  // a stop: `cut` had no answer
    {
        // and a record cut short, so that the next start rewrites the file
        std::ofstream out(folder / client::kPreSpoolAnswersName, std::ios::binary | std::ios::app);
        out.write("\x01\x02\x03", 3);
    }
    const auto look = [&](PreSpoolAnswers& answers, const client::CaptureKey& key, bool& cutOff) {
        const auto found = answers.begin(key, std::chrono::milliseconds(0), &cutOff);
        if (!found) answers.abandon(key);
        return found;
    };
    {
        PreSpoolAnswers answers;
        ASSERT_TRUE(answers.open(folder, &error)) << error;
        bool cutOff = false;
        EXPECT_FALSE(look(answers, cut, cutOff).has_value());
        EXPECT_TRUE(cutOff);
        const auto kept = look(answers, answered, cutOff);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->jobUuid, "uuid-2");
        EXPECT_FALSE(cutOff);
        EXPECT_FALSE(look(answers, never, cutOff).has_value());
        EXPECT_FALSE(cutOff);
    }
    // Rewritten: the answer, then the mark. The file of an earlier program
    // (answers only) reads as before.
    const std::string bytes = quorvel::testing::readFile(folder / client::kPreSpoolAnswersName);
    ASSERT_EQ(bytes.size(), 21u + 6 + 21);
    {
        std::ofstream out(folder / client::kPreSpoolAnswersName, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), 21 + 6);
    }
    PreSpoolAnswers answers;
    ASSERT_TRUE(answers.open(folder, &error)) << error;
    bool cutOff = true;
    ASSERT_TRUE(look(answers, answered, cutOff).has_value());
    EXPECT_FALSE(cutOff);
    EXPECT_FALSE(look(answers, cut, cutOff).has_value());
    EXPECT_FALSE(cutOff);
}

// An answer is on disk before any check gets it: a check that asks again
// while the answer is given, and kills the process (kill -9) the moment it
// has the answer, leaves the answer in the file for the next start.
TEST(PreSpoolAnswers, AnAnswerIsOnDiskBeforeACheckGetsIt) {
    quorvel::testing::TempRoot root;
    const fs::path folder = root.path() / "answers";
    fs::create_directories(folder);
    using client::PreSpoolAnswers;
    const client::CaptureKey key =
        client::captureKeyOf(u"Follow Me", 11, platform::spooler::SystemTime{2026, 12, 2, 15, 4, 5, 6, 7});
    for (int round = 0; round < 20; ++round) {
        fs::remove(folder / client::kPreSpoolAnswersName);
        const std::string uuid = "uuid-on-disk-" + std::to_string(round);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            PreSpoolAnswers answers;
            if (!answers.open(folder, nullptr) || answers.begin(key, std::chrono::milliseconds(0))) ::_exit(2);
            // Asks again and again, without waiting, so that it gets the
            // answer as soon as it is handed out.
            std::thread again([&] {
                for (;;)
                    if (answers.begin(key, std::chrono::milliseconds(0))) ::kill(::getpid(), SIGKILL);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            (void)answers.give(key, {uuid, 0}, nullptr);
            std::this_thread::sleep_for(std::chrono::seconds(10));
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        PreSpoolAnswers answers;
        std::string error;
        ASSERT_TRUE(answers.open(folder, &error)) << error;
        const auto kept = answers.begin(key, std::chrono::milliseconds(0));
        ASSERT_TRUE(kept.has_value()) << "round " << round;
        EXPECT_EQ(kept->jobUuid, uuid);
    }
}
