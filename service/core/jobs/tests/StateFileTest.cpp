#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

#include "foundation/src/logging/EventLog.h"
#include "platform/eventlog/EventLog.h"
#include "platform/text/Text.h"
#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobStore.h"
#include "service/core/jobs/tests/JobSamples.h"
#include "testing/SmallDisk.h"
#include "testing/TempRoot.h"

namespace fs = std::filesystem;
using client::CPrintJob;
using client::JobList;

namespace {

const std::string kJobDir = "C:\\ProgramData\\Jobs";

void writeBytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = uint8_t(gen());
    return bytes;
}

// A file of `size` bytes without writing them (a hole).
void sparseFile(const fs::path& p, uint64_t size) {
    { std::ofstream out(p, std::ios::binary); }
    fs::resize_file(p, size);
}

std::string eventLogText() {
    std::string all;
    for (const auto& record : platform::eventlog::readEventLog())
        all += platform::text::toUtf8(record.text(), platform::text::substitute) + "\n";
    return all;
}

std::vector<fs::path> setAside(const fs::path& folder, const std::string& name) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(name + ".unusable-", 0) == 0) found.push_back(entry.path());
    return found;
}

class StateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir());
        quorvel::logging::setEventLogSourceName(u"CQVLService");
    }
    fs::path dir() const { return root.path() / "drives" / "c" / "ProgramData" / "Jobs"; }

    // A store of one held job, written by a clean stop.
    void storeOneJob() {
        JobList jobs;
        jobs.push_back(jobtest::fullJob(u"Report", "q", 3));
        ASSERT_TRUE(client::saveJobs(kJobDir, jobs).ok);
    }

    quorvel::testing::TempRoot root;
};

struct Damage {
    const char* what;
    std::function<void(const fs::path&)> apply;
};

const std::vector<Damage>& unusable() {
    static const std::vector<Damage> cases = {
        {"a folder in its place",
         [](const fs::path& p) {
             fs::remove_all(p);
             fs::create_directories(p / "inside");
         }},
        {"300 MB", [](const fs::path& p) { sparseFile(p, 300ull << 20); }},
        {"a symbolic link",
         [](const fs::path& p) {
             fs::remove_all(p);
             fs::create_symlink("/etc/passwd", p);
         }},
    };
    return cases;
}

}  // namespace

// The bounded reader tells each case apart in words.
TEST(StateFileRead, TellsMissingUsableAndUnusableApart) {
    quorvel::testing::TempRoot root;
    const fs::path f = root.path() / "state.dat";
    EXPECT_EQ(client::readStateFile(f, 100).result, client::StateFileRead::missing);
    writeBytes(f, {1, 2, 3});
    auto read = client::readStateFile(f, 100);
    EXPECT_EQ(read.result, client::StateFileRead::ok);
    EXPECT_EQ(read.bytes, (std::vector<uint8_t>{1, 2, 3}));
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* cause;
    };
    const std::vector<Case> cases = {
        {"folder", [&] { fs::remove(f); fs::create_directory(f); }, "folder"},
        {"too big", [&] { fs::remove_all(f); sparseFile(f, 101); }, "more than the 100 bytes"},
        {"link", [&] { fs::remove_all(f); fs::create_symlink("/etc/hostname", f); }, "symbolic link"},
    };
    for (const Case& c : cases) {
        c.make();
        read = client::readStateFile(f, 100);
        EXPECT_EQ(read.result, client::StateFileRead::unusable) << c.what;
        EXPECT_NE(read.cause.find(c.cause), std::string::npos) << c.what << ": " << read.cause;
        EXPECT_TRUE(read.bytes.empty()) << c.what;
    }
}

// Every state file that cannot be used is named in the event log with its
// cause and what is lost, set aside, and the store opens with the rest.
TEST_F(StateFiles, OneThatCannotBeUsedIsNamedSetAsideAndTheServiceGoesOn) {
    const struct {
        const char* name;
        const char* lost;
        bool holdsJobs;
    } files[] = {
        {client::kCaptureKeysName, "announced a second time", false},
        {client::kPreSpoolAnswersName, "announced to the server a second time", false},
        {client::kJobStoreName, "not known to the service", true},
    };
    for (const auto& file : files) {
        for (const Damage& damage : unusable()) {
            SCOPED_TRACE(std::string(file.name) + ": " + damage.what);
            fs::remove_all(dir());
            fs::create_directories(dir());
            storeOneJob();
            const fs::path path = dir() / file.name;
            damage.apply(path);
            const size_t before = platform::eventlog::readEventLog().size();
            JobList jobs;
            client::JobStore store(kJobDir);
            store.open(jobs);
            EXPECT_TRUE(store.isOpen());
            EXPECT_EQ(jobs.size(), file.holdsJobs ? 0u : 1u);
            EXPECT_EQ(setAside(dir(), file.name).size(), 1u);
            const auto records = platform::eventlog::readEventLog();
            ASSERT_GT(records.size(), before);
            std::string said;
            for (size_t i = before; i < records.size(); ++i)
                said += platform::text::toUtf8(records[i].text(), platform::text::substitute);
            EXPECT_NE(said.find(path.string() + " cannot be used"), std::string::npos) << said;
            EXPECT_NE(said.find("set aside as"), std::string::npos) << said;
            EXPECT_NE(said.find(file.lost), std::string::npos) << said;
            // The store keeps working: a job is added and on disk.
            auto job = jobtest::fullJob(u"Report", "q", 3);
            store.add(job);
            const auto batch = store.takePending();
            EXPECT_TRUE(store.write(batch).ok());
        }
    }
}

// A stored job (one job's file of the running store) that is a folder or
// damaged is set aside; the store's other jobs load.
TEST_F(StateFiles, AStoredJobThatCannotBeUsedIsSetAside) {
    storeOneJob();
    {
        JobList jobs;
        client::JobStore store(kJobDir);
        store.open(jobs);
        ASSERT_EQ(jobs.size(), 1u);
        auto second = jobtest::fullJob(u"Report", "q", 3);
        store.add(second);
        ASSERT_TRUE(store.write(store.takePending()).ok());
        // Killed here: the running store stays.
    }
    const fs::path jobFile = dir() / client::kJobStoreFolderName / "2.job";
    ASSERT_TRUE(fs::exists(jobFile));
    for (const Damage& damage : unusable()) {
        SCOPED_TRACE(damage.what);
        damage.apply(jobFile);
        JobList jobs;
        client::JobStore store(kJobDir);
        store.open(jobs);
        EXPECT_TRUE(store.isOpen());
        EXPECT_EQ(jobs.size(), 1u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(jobFile)));
        EXPECT_NE(eventLogText().find(jobFile.string() + " cannot be used"), std::string::npos);
    }
    EXPECT_EQ(setAside(dir(), "2.job").size(), unusable().size());
}

// Damage a crash cannot make but which still reads (random answers, a key
// cut short) is reported; the answers are set aside, the whole keys kept.
TEST_F(StateFiles, DamagedKeysAndAnswersAreReported) {
    writeBytes(dir() / client::kPreSpoolAnswersName, randomBytes(4000, 7));
    std::vector<uint8_t> keys = randomBytes(16 * 3 + 5, 8);
    writeBytes(dir() / client::kCaptureKeysName, keys);
    JobList jobs;
    client::JobStore store(kJobDir);
    store.open(jobs);
    EXPECT_EQ(setAside(dir(), client::kPreSpoolAnswersName).size(), 1u);
    EXPECT_EQ(fs::file_size(dir() / client::kCaptureKeysName), 16u * 3);
    const std::string said = eventLogText();
    EXPECT_NE(said.find((dir() / client::kPreSpoolAnswersName).string() + " cannot be used: answer 1"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("the last 5 bytes are no whole key"), std::string::npos) << said;
}

// A record leaves the store only once the key of its capture is on disk:
// on a full disk the erasure waits and the record stays; with room again
// the next batch erases it.
TEST_F(StateFiles, AnErasureWaitsWhileTheCaptureKeysCannotBeWritten) {
    quorvel::testing::SmallDisk disk(dir(), "64k");
    if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small disk";
    storeOneJob();
    JobList jobs;
    client::JobStore store(kJobDir);
    store.open(jobs);
    ASSERT_TRUE(store.isOpen());
    ASSERT_EQ(jobs.size(), 1u);
    {
        std::ofstream filler(dir() / "filler", std::ios::binary);
        const std::vector<char> block(4096, 'x');
        for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), std::streamsize(block.size()));
    }
    store.captureKeys().taken(client::captureKeyOf(jobs.front()->printJobInfo));
    store.removed(*jobs.front());
    client::JobStore::Batch batch = store.takePending();
    ASSERT_EQ(batch.erasures.size(), 1u);
    auto outcome = store.write(batch);
    ASSERT_EQ(outcome.erasureErrors.size(), 1u);
    EXPECT_NE(outcome.erasureErrors[0].find("capture keys are not on disk"), std::string::npos)
        << outcome.erasureErrors[0];
    store.settle(batch, outcome);
    JobList onDisk;
    client::loadJobs(kJobDir, onDisk);
    EXPECT_EQ(onDisk.size(), 1u);

    fs::remove(dir() / "filler");
    batch = store.takePending();
    ASSERT_EQ(batch.erasures.size(), 1u);
    outcome = store.write(batch);
    EXPECT_TRUE(outcome.ok()) << outcome.erasureErrors[0];
    onDisk.clear();
    client::loadJobs(kJobDir, onDisk);
    EXPECT_EQ(onDisk.size(), 0u);
    EXPECT_EQ(fs::file_size(dir() / client::kCaptureKeysName), 16u);
}

// The keys and the answers stay bounded while the service runs: the file
// is cut back to the keys kept once it holds twice as many.
TEST(CaptureKeysBound, TheFileIsCutBackDuringARun) {
    quorvel::testing::TempRoot root;
    const fs::path folder = root.path() / "keys";
    fs::create_directories(folder);
    client::CaptureKeys keys;
    std::string error;
    ASSERT_TRUE(keys.open(folder, &error)) << error;
    const size_t kept = client::CaptureKeys::kKeptKeys;
    const platform::spooler::SystemTime when{2026, 12, 2, 15, 4, 5, 6, 7};
    for (uint32_t id = 1; id <= 2 * kept + 10; ++id) {
        keys.taken(client::captureKeyOf(u"P", id, when));
        if (id % 4096 == 0) {
            ASSERT_TRUE(keys.sync(&error)) << error;
        }
    }
    ASSERT_TRUE(keys.sync(&error)) << error;
    EXPECT_LE(fs::file_size(folder / client::kCaptureKeysName), 16u * (kept + 4096));
    EXPECT_FALSE(keys.known(client::captureKeyOf(u"P", 1, when)));
    EXPECT_TRUE(keys.known(client::captureKeyOf(u"P", uint32_t(2 * kept + 10), when)));
    // What is written after the cut still goes to the file.
    keys.taken(client::captureKeyOf(u"P", 999999, when));
    ASSERT_TRUE(keys.sync(&error)) << error;
    client::CaptureKeys again;
    ASSERT_TRUE(again.open(folder, &error)) << error;
    EXPECT_TRUE(again.known(client::captureKeyOf(u"P", 999999, when)));
    EXPECT_TRUE(again.known(client::captureKeyOf(u"P", uint32_t(2 * kept + 10), when)));
}

TEST(PreSpoolAnswersBound, TheFileIsCutBackDuringARun) {
    quorvel::testing::TempRoot root;
    const fs::path folder = root.path() / "answers";
    fs::create_directories(folder);
    // Each answer is flushed: on memory that costs little (where a disk can be mounted).
    quorvel::testing::SmallDisk memory(folder, "16m");
    client::PreSpoolAnswers answers;
    std::string error;
    ASSERT_TRUE(answers.open(folder, &error)) << error;
    const size_t kept = client::PreSpoolAnswers::kKept;
    const platform::spooler::SystemTime when{2026, 12, 2, 15, 4, 5, 6, 7};
    for (uint32_t id = 1; id <= 3 * kept; ++id) {
        const auto key = client::captureKeyOf(u"P", id, when);
        ASSERT_FALSE(answers.begin(key, std::chrono::milliseconds(0)).has_value());
        ASSERT_TRUE(answers.give(key, {"u" + std::to_string(id), 0}, &error)) << error;
    }
    EXPECT_LE(fs::file_size(folder / client::kPreSpoolAnswersName), (2 * kept + 1) * (21 + 6));
    client::PreSpoolAnswers again;
    ASSERT_TRUE(again.open(folder, &error)) << error;
    const auto last = again.begin(client::captureKeyOf(u"P", uint32_t(3 * kept), when), std::chrono::milliseconds(0));
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->jobUuid, "u" + std::to_string(3 * kept));
}

// The checksum of a held file is an extension an earlier reader skips: an
// owed spool done and the digest read back; a record of an earlier program
// (no extension) reads with no digest; an unknown extension is skipped.
TEST(JobRecordDigest, IsAnExtensionEarlierReadersSkip) {
    auto job = jobtest::fullJob(u"Report", "q", 3);
    job->dataDigest = std::vector<uint8_t>(32, 0xab);
    std::vector<uint8_t> record;
    job->writeRecord(record);
    CPrintJob read;
    ASSERT_TRUE(read.readRecord(record.data(), record.size()));
    EXPECT_EQ(read.dataDigest, job->dataDigest);
    EXPECT_EQ(read.spoolDoneOwed, 0);

    std::vector<uint8_t> plain;
    auto without = jobtest::fullJob(u"Report", "q", 3);
    without->writeRecord(plain);
    // What an earlier program wrote is the record up to spoolDoneOwed.
    ASSERT_EQ(record.size(), plain.size() + 1 + 2 + 32);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), record.begin()));
    ASSERT_TRUE(read.readRecord(plain.data(), plain.size()));
    EXPECT_TRUE(read.dataDigest.empty());

    std::vector<uint8_t> later = record;
    later.insert(later.begin() + std::ptrdiff_t(plain.size() + 1), {0x7f, 2, 9, 9});
    ASSERT_TRUE(read.readRecord(later.data(), later.size()));
    EXPECT_EQ(read.dataDigest, job->dataDigest);
}

// A held file is checked against its record before it is sent.
TEST(HeldFileCheck, FindsEveryDamage) {
    quorvel::testing::TempRoot root;
    const fs::path folder = root.path() / "drives" / "c" / "spool";
    fs::create_directories(folder);
    const std::u16string file = u"C:\\spool\\job.quorvel.x";
    const fs::path native = folder / "job.quorvel.x";
    const std::vector<uint8_t> data = randomBytes(22222, 1);
    writeBytes(native, data);
    uint64_t size = 0;
    std::vector<uint8_t> digest;
    ASSERT_TRUE(client::jobFileDigest(file, size, digest));
    ASSERT_EQ(size, data.size());
    std::string cause;
    EXPECT_TRUE(client::checkJobFile(file, size, digest, cause)) << cause;
    struct Case {
        const char* what;
        std::function<void()> damage;
        bool foundBySizeAlone;
        const char* cause;
    };
    const std::vector<Case> cases = {
        {"truncated", [&] { fs::resize_file(native, 11111); }, true, "has 11111 bytes where 22222"},
        {"emptied", [&] { fs::resize_file(native, 0); }, true, "has 0 bytes"},
        {"random bytes of the same size", [&] { writeBytes(native, randomBytes(22222, 2)); }, false,
         "checksum differs"},
        {"300 MB", [&] { sparseFile(native, 300ull << 20); }, true, "has 314572800 bytes"},
        {"a folder", [&] { fs::remove(native); fs::create_directory(native); }, true, "folder"},
        {"gone", [&] { fs::remove_all(native); }, true, "gone"},
    };
    for (const Case& c : cases) {
        fs::remove_all(native);
        writeBytes(native, data);
        c.damage();
        EXPECT_FALSE(client::checkJobFile(file, size, digest, cause)) << c.what;
        EXPECT_NE(cause.find(c.cause), std::string::npos) << c.what << ": " << cause;
        // An old record (size, no checksum).
        EXPECT_EQ(client::checkJobFile(file, size, {}, cause), !c.foundBySizeAlone) << c.what;
    }
}

// A record of an earlier program holds the SHA-256 of its data: it is read
// and checked as then (whole passes, a flipped byte or a cut fails). This
// program's checksum goes under a tag of its own (3), which such a program
// skips, checking the size alone.
TEST(HeldFileCheck, AnEarlierProgramsSha256IsStillChecked) {
    quorvel::testing::TempRoot root;
    const fs::path folder = root.path() / "drives" / "c" / "spool";
    fs::create_directories(folder);
    const std::u16string file = u"C:\\spool\\old.quorvel.x";
    const fs::path native = folder / "old.quorvel.x";
    const std::vector<uint8_t> data = randomBytes(33333, 3);
    std::vector<uint8_t> sha(32);
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), sha.data(), &length, EVP_sha256(), nullptr), 1);

    auto job = jobtest::fullJob(u"Report", "q", 3);
    job->spoolFileName = file;
    job->spoolFileSize = data.size();
    job->dataDigest = sha;
    std::vector<uint8_t> record;
    job->writeRecord(record);
    CPrintJob read;
    ASSERT_TRUE(read.readRecord(record.data(), record.size()));
    ASSERT_EQ(read.dataDigest, sha);
    EXPECT_EQ(record[record.size() - 34], client::kRecordExtensionDigest);

    struct Case {
        const char* what;
        std::function<void()> damage;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"whole", [] {}, true},
        {"a flipped byte", [&] {
             auto bytes = data;
             bytes[20000] ^= 1;
             writeBytes(native, bytes);
         }, false},
        {"cut", [&] { fs::resize_file(native, 100); }, false},
    };
    for (const Case& c : cases) {
        writeBytes(native, data);
        c.damage();
        std::string cause;
        EXPECT_EQ(client::checkJobFile(read.spoolFileName, read.spoolFileSize, read.dataDigest, cause), c.passes)
            << c.what << ": " << cause;
    }

    uint64_t size = 0;
    std::vector<uint8_t> sum;
    writeBytes(native, data);
    ASSERT_TRUE(client::jobFileDigest(file, size, sum));
    EXPECT_EQ(sum.size(), 16u);
    job->dataDigest = sum;
    record.clear();
    job->writeRecord(record);
    ASSERT_GE(record.size(), 18u);
    EXPECT_EQ(record[record.size() - 18], client::kRecordExtensionDataSum);
    EXPECT_EQ(record[record.size() - 17], 16);
    ASSERT_TRUE(read.readRecord(record.data(), record.size()));
    EXPECT_EQ(read.dataDigest, sum);
}
