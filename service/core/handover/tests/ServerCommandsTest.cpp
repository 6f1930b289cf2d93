/*
 * Checks the print divert, the PostScript page count and the performance snapshot at two levels.
 * The Divert tests call divertCopy directly on folders under a temporary root, while the Commands
 * tests send real requests through a TestListener and inspect the answer the fake print server
 * records. The last group tests the snapshot's arithmetic, a live measurement and the lock probe
 * without any network. Paths such as C:\spool and drives/c/spool name the same folder, so a test
 * writes through one form and the service reads through the other.
 */
#include "platform/text/Text.h"
#include "service/core/handover/PerformanceSnapshot.h"
#include "service/core/handover/PostScriptCount.h"
#include "service/core/handover/PrintDivert.h"

#include <vector>

#include "service/core/handover/tests/HandoverTestSupport.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobIntake.h"
#include "testing/SmallDisk.h"

namespace handovertest {
namespace {

using quorvel::testing::FakePrintServer;
using quorvel::testing::RecordedRequest;

// The narrow and the wide constant hold the same id and must be changed together: one names the
// file on disk, the other builds the path given to addJob.
const std::string kJob = "7c1d2e3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5";
const std::u16string kJobW = u"7c1d2e3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5";

// ---- print divert ---------------------------------------------------------------------------

client::DivertRequest request(uint16_t kind, std::u16string sub = u"out", std::u16string first = u"job.prn",
                              std::u16string second = u"job.dat", std::string job = kJob) {
    // The values are matched to the struct by position: job, kind, sub-folder, first name, second
    // name.
    return client::DivertRequest{std::move(job), kind, std::move(sub), std::move(first), std::move(second)};
}

// Gives each test one held job file containing "JOBDATA", an existing divert sub-folder "out" and
// an empty temporary folder. Tests that need something missing ask for another name instead of
// removing these.
class Divert : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(spool() / (kJob + ".quorvel.h"), "JOBDATA");
        fs::create_directories(divert() / "out");
        fs::create_directories(temp());
    }
    fs::path drive() const { return root.path() / "drives" / "c"; }
    fs::path spool() const { return drive() / "spool"; }
    fs::path divert() const { return drive() / "divert"; }
    fs::path temp() const { return drive() / "tmp"; }
    // Only the request, the data and the divert folder vary; the spool and temporary folders are
    // fixed to the ones SetUp prepared.
    int16_t copy(const client::DivertRequest& r, const std::string& data = "HEADER",
                 const std::u16string& divertFolder = u"C:\\divert") {
        return client::divertCopy(r, reinterpret_cast<const uint8_t*>(data.data()),
                                  static_cast<uint32_t>(data.size()), u"C:\\spool", divertFolder, u"C:\\tmp");
    }
    quorvel::testing::TempRoot root;
};

// Kind 1 produces two files: the first name gets the job's content and the second name gets the
// data sent with the request.
TEST_F(Divert, KindOneCopiesTheFileAndWritesTheDataBeside) {
    EXPECT_EQ(copy(request(1)), client::DIVERT_COPIED);
    EXPECT_EQ(readFile(divert() / "out" / "job.prn"), "JOBDATA");
    EXPECT_EQ(readFile(divert() / "out" / "job.dat"), "HEADER");
    EXPECT_TRUE(fs::exists(spool() / (kJob + ".quorvel.h")));  // the job keeps its file
}

// Kind 2 produces one file, the data followed by the job: "HEADER" and "JOBDATA" become
// "HEADERJOBDATA". The second name is not used for output, and the temporary folder must be empty
// again.
TEST_F(Divert, KindTwoPutsTheDataInFrontAndLeavesNoTemporaryFile) {
    EXPECT_EQ(copy(request(2)), client::DIVERT_COPIED);
    EXPECT_EQ(readFile(divert() / "out" / "job.prn"), "HEADERJOBDATA");
    EXPECT_EQ(entriesIn(temp()), 0u);
}

// An existing target is never overwritten. Kind 1 writes the data file before it copies the job,
// so job.dat exists even though the call reports a failed copy; kind 2 fails without leaving its
// temporary file.
TEST_F(Divert, ExistingTargetIsKept) {
    writeFile(divert() / "out" / "job.prn", "OLD");
    EXPECT_EQ(copy(request(1)), client::DIVERT_COPY_FAILED);
    EXPECT_EQ(readFile(divert() / "out" / "job.prn"), "OLD");
    EXPECT_EQ(readFile(divert() / "out" / "job.dat"), "HEADER");  // written already
    EXPECT_EQ(copy(request(2)), client::DIVERT_COPY_FAILED);
    EXPECT_EQ(readFile(divert() / "out" / "job.prn"), "OLD");
    EXPECT_EQ(entriesIn(temp()), 0u);
}

// Each disk holds 64 KB while the large input is 200 * 1024 = 204800 bytes, so the write starts
// and then runs out of space. A file cut short must not stay behind looking like a complete one.
TEST_F(Divert, AWriteOnAFullDiskFailsAndLeavesNoShorterFile) {
    quorvel::testing::SmallDisk out(divert() / "out", "64k");
    quorvel::testing::SmallDisk tmp(temp(), "64k");
    // Mounting needs privileges, so the test is skipped rather than failed where it cannot be
    // done.
    if (!out.mounted() || !tmp.mounted()) GTEST_SKIP() << "no tmpfs here (needs root)";
    const std::string big(200 * 1024, 'J');
    struct Case {
        const char* name;
        uint16_t kind;
        std::string job;
        std::string data;
        int16_t result;
        std::vector<std::string> left;  // files in the divert sub-folder afterwards
    };
    // The expected leftovers follow from the order of work. In case 1 the six bytes of data fit
    // and stay as job.dat, then the copy fails. In case 2 the data fails first, so the job is not
    // copied at all. In case 3 the temporary file fails before the target folder is touched.
    const Case cases[] = {
        {"kind 1, the job's file does not fit", 1, big, "HEADER", client::DIVERT_COPY_FAILED, {"job.dat"}},
        {"kind 1, the data file does not fit", 1, "JOBDATA", big, client::DIVERT_NO_DATA_FILE, {}},
        {"kind 2, the temporary file does not fit", 2, big, "HEADER", client::DIVERT_COPY_FAILED, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(spool() / (kJob + ".quorvel.h"), c.job);
        std::string failure;
        EXPECT_EQ(client::divertCopy(request(c.kind), reinterpret_cast<const uint8_t*>(c.data.data()),
                                     uint32_t(c.data.size()), u"C:\\spool", u"C:\\divert", u"C:\\tmp", &failure),
                  c.result);
        // The system's own error text has to reach the caller, so that the failure can be told
        // from other reasons for the same result code.
        EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(divert() / "out")) left.push_back(e.path().filename().string());
        // At most one file is expected, so the unspecified order of a directory listing does not
        // matter.
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(entriesIn(temp()), 0u);
        // The cases share the folder: job.dat left by case 1 would break the empty list that case
        // 2 expects.
        for (const auto& e : fs::directory_iterator(divert() / "out")) fs::remove(e.path());
    }
}

// One refused request with its expected result. The name becomes part of the test's name, so it
// must be unique and use only letters, digits and underscores.
struct DivertCase {
    const char* name;
    client::DivertRequest request;
    std::u16string divertFolder;
    int16_t result;
};

class DivertOutcomes : public Divert, public ::testing::WithParamInterface<DivertCase> {};

// Whatever the result, nothing may be left anywhere. The drive's root is counted as well because a
// name such as "../../a" below C:\divert\out would resolve to C:\a, which a look at the divert
// folder alone would miss.
TEST_P(DivertOutcomes, ResultAndNothingOutsideTheDivertFolder) {
    const DivertCase& c = GetParam();
    const size_t before = entriesIn(drive());
    EXPECT_EQ(copy(c.request, "HEADER", c.divertFolder), c.result);
    EXPECT_EQ(entriesIn(divert() / "out"), 0u);
    EXPECT_EQ(entriesIn(temp()), 0u);
    EXPECT_EQ(entriesIn(drive()), before);
    // The one entry is the job file from SetUp, which a refused request must neither remove nor
    // add to.
    EXPECT_EQ(entriesIn(spool()), 1u);
}

// The same missing sub-folder gives different results by kind: kind 1 fails on the data file,
// which it writes first, and kind 2 only when the finished file is to be put in place. Path-like
// names end in the same codes as a missing folder or job, so they have no result of their own.
INSTANTIATE_TEST_SUITE_P(
    Requests, DivertOutcomes,
    ::testing::Values(
        DivertCase{"NoDivertFolder", request(1), u"", client::DIVERT_NO_FOLDER},
        DivertCase{"KindThree", request(3), u"C:\\divert", client::DIVERT_BAD_KIND},
        DivertCase{"KindOneMissingSubFolder", request(1, u"missing"), u"C:\\divert",
                   client::DIVERT_NO_DATA_FILE},
        DivertCase{"KindTwoMissingSubFolder", request(2, u"missing"), u"C:\\divert",
                   client::DIVERT_COPY_FAILED},
        DivertCase{"KindTwoMissingJobFile",
                   request(2, u"out", u"a", u"b", "00000000-0000-4000-8000-000000000000"), u"C:\\divert",
                   client::DIVERT_NO_JOB_FILE},
        DivertCase{"PathLikeSubFolder", request(1, u"..\\..", u"a", u"b"), u"C:\\divert",
                   client::DIVERT_NO_DATA_FILE},
        DivertCase{"PathLikeFileNames", request(1, u"out", u"../../a", u"../../b"), u"C:\\divert",
                   client::DIVERT_NO_DATA_FILE},
        DivertCase{"PathLikeFirstNameKindTwo", request(2, u"out", u"..\\a"), u"C:\\divert",
                   client::DIVERT_COPY_FAILED},
        DivertCase{"PathLikeJobUuid", request(2, u"out", u"a", u"b", "../spool/x"), u"C:\\divert",
                   client::DIVERT_NO_JOB_FILE}),
    [](const ::testing::TestParamInfo<DivertCase>& i) { return std::string(i.param.name); });

// ---- the commands over the network -----------------------------------------------------------

class Commands : public ::testing::Test {
protected:
    // The configuration and both registry folders are written before the service is made, so they
    // are in place whenever it reads them. The fake server starts even earlier because its port
    // goes into that configuration.
    void SetUp() override {
        quorvel::logging::setEventLogSourceName(u"QuorvelClientService");
        ASSERT_TRUE(server.start());
        client::testing::ServiceTestConfig config;
        config.serverPort = server.port();
        client::testing::writeServiceConfig(config);
        regWriteString(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"printDivertTargetDirectory", u"C:\\divert");
        regWriteString(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"TempDir", u"C:\\tmp");
        service = client::testing::makeTestService(config, false);
        listener = std::make_unique<TestListener>(*service);
        ASSERT_TRUE(listener->start());
        timings->performanceSample = std::chrono::milliseconds(200);
    }
    void TearDown() override {
        // Destroying the listener joins its workers, which use the service by reference, so this
        // has to come before the jobs and the service go.
        listener.reset();
        clearJobs(*service);
        service.reset();
        server.stop();
    }
    fs::path spool() const { return root.path() / "drives" / "c" / "spool"; }

    // A held job needs both halves: the file in the spool folder and the entry in the job list
    // whose path points to it.
    void holdJob(const std::string& bytes) {
        writeFile(spool() / (kJob + ".quorvel.h"), bytes);
        client::addJob(*service, u"alice", u"doc", "", 0, u"C:\\spool\\" + kJobW + u".quorvel.h", kJob, false);
    }
    // Waits for the first request and expects exactly one of the given command. It uses EXPECT
    // because a fatal assertion cannot stand in a function that returns a value, and it returns an
    // empty record when nothing came, so the caller's checks fail instead of reading past an empty
    // list.
    RecordedRequest only(uint16_t command) {
        EXPECT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
        auto r = requestsOf(server, command);
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? RecordedRequest{} : r.front();
    }
    // Sends the page count request and returns its answer, command 35, which the service sends to
    // the fake server over a separate connection. The 0 expected here only says that the request
    // itself went through.
    RecordedRequest pageCount(const std::string& job, int16_t kind) {
        uint32_t a = 0, b = 0;
        EXPECT_EQ(server.exchangeNewAddress("127.0.0.1", listener->port(), job, 30, kind, "127.0.0.1", server.port(),
                                            a, b),
                  0);
        return only(35);
    }

    client::testing::ScopedServiceTimings timings;
    quorvel::testing::TempRoot root;
    FakePrintServer server;
    client::testing::TestService service;
    std::unique_ptr<TestListener> listener;
};

TEST_F(Commands, DivertCopyLandsInTheDivertFolderAndReportsOne) {
    // Confirms that the registry value reached the service, so a later failure is not mistaken for
    // a fault in the copying.
    ASSERT_EQ(service->getPrintDivertTargetDirectory(), u"C:\\divert");
    holdJob("JOBDATA");
    fs::create_directories(root.path() / "drives" / "c" / "divert" / "out");
    const std::string header = "PJL HEADER";
    // Kind 1 over the network: the file names travel in the request, the header bytes follow as
    // its data, and the outcome comes back as command 55 with the job's id.
    server.jobData("127.0.0.1", listener->port(), kJob, 1, u"out", u"job.prn", u"job.dat", "127.0.0.1",
                   server.port(), std::vector<uint8_t>(header.begin(), header.end()));
    RecordedRequest r = only(55);
    EXPECT_EQ(r.text("text"), kJob);
    EXPECT_EQ(r.number("value"), client::DIVERT_COPIED);
    const fs::path out = root.path() / "drives" / "c" / "divert" / "out";
    EXPECT_EQ(readFile(out / "job.prn"), "JOBDATA");
    EXPECT_EQ(readFile(out / "job.dat"), header);
    // Diverting makes a copy, so the job is still in the list afterwards.
    EXPECT_EQ(jobCount(*service), 1u);
}

TEST_F(Commands, PageCountOfAHeldPostScriptJob) {
    // The three %%Page comments give 3 pages, and NumCopies 2 in the setup section gives 2 copies;
    // the two figures are reported separately and not multiplied.
    holdJob("%!PS-Adobe-3.0\n%%BeginSetup\n%%BeginNonPPDFeature: NumCopies 2\n%%EndSetup\n"
            "%%Page: 1 1\nshowpage\n%%Page: 2 2\nshowpage\n%%Page: 3 3\nshowpage\n%%EOF\n");
    RecordedRequest r = pageCount(kJob, 0);
    EXPECT_EQ(r.number("layout"), 1);
    EXPECT_EQ(r.text("text"), kJob);
    EXPECT_EQ(r.number("value1"), 3);  // pages
    EXPECT_EQ(r.number("value2"), 2);  // copies
    EXPECT_EQ(r.number("kind"), client::PS_COUNT_OK);
}

TEST_F(Commands, PageCountOfANonPostScriptJob) {
    // The content opens with an escape character instead of "%!", so it is reported as not
    // PostScript, with a page figure of 0.
    holdJob("\x1b%-12345X@PJL\nPCL data");
    RecordedRequest r = pageCount(kJob, 0);
    EXPECT_EQ(r.number("kind"), client::PS_COUNT_NOT_POSTSCRIPT);
    EXPECT_EQ(r.number("value1"), 0);
}

// A job that is not in the list still gets an answer in layout 1, so the server is not left
// waiting.
TEST_F(Commands, PageCountOfAJobNotHeld) {
    RecordedRequest r = pageCount(kJob, 0);
    EXPECT_EQ(r.number("layout"), 1);
    EXPECT_EQ(r.number("kind"), client::PS_COUNT_NO_JOB);
}

// The job is held and its file starts as PostScript, so the different answer comes from the kind
// alone: kind 1 is answered in version 3 with a "kind" of -11 in place of a count result.
TEST_F(Commands, PageCountOfAnotherKindAnswersVersionThree) {
    holdJob("%!PS-Adobe-3.0\n");
    RecordedRequest r = pageCount(kJob, 1);
    EXPECT_EQ(r.version, 3);
    EXPECT_EQ(r.number("value1"), 2);
    EXPECT_EQ(r.number("value4"), 0);
    EXPECT_EQ(r.number("kind"), -11);
}

TEST_F(Commands, PerformanceSnapshotGoesBackAsCommand44) {
    server.callBack("127.0.0.1", listener->port(), "snapshot-7");
    RecordedRequest r = only(44);
    EXPECT_EQ(r.number("code"), 1);
    EXPECT_EQ(r.text("text1"), "");
    // The version is converted to UTF-8 with the same substitution rule for unpaired surrogates,
    // so both sides compare as equal bytes.
    EXPECT_EQ(r.text("text2"), platform::text::toUtf8(service->getProductVersion(), platform::text::substitute));
    // The figures depend on the machine, so only limits are checked. The handler runs on a worker
    // while the test waits, which makes two threads the least possible.
    EXPECT_GE(r.number("value1"), 2);   // threads: at least this test's and the worker
    EXPECT_GE(r.number("value2"), 3);   // open descriptors
    EXPECT_GT(r.number("value3"), 0);   // private working set, kilobytes
    EXPECT_GE(r.number("value4"), 0);   // CPU per cent
    EXPECT_LE(r.number("value4"), 100);
    EXPECT_EQ(r.text("text"), "snapshot-7");
}

// ---- snapshot figures ---------------------------------------------------------------------------

TEST(PerformanceFigures, RoundingAndKilobytes) {
    client::PerformanceSnapshot s;
    // A half rounds up: 12.5 gives 13, where rounding to the even neighbour would give 12.
    s.cpu = 12.5;
    EXPECT_EQ(client::roundedCpu(s), 13);
    s.cpu = 12.49;
    EXPECT_EQ(client::roundedCpu(s), 12);
    // Kilobytes are counted in 1024 bytes and the rest is dropped: 10000000 / 1024 = 9765.625
    // gives 9765.
    s.privateWorkingSet = 10000000;
    EXPECT_EQ(client::workingSetKilobytes(s), 9765);
}

// The busy thread makes sure that CPU time is used during the 100 ms sample, so the figure must be
// above zero, and it also provides the second thread the count expects.
TEST(PerformanceFigures, SnapshotOfThisProcessIsSane) {
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        // Volatile makes each addition a real access that the compiler may not drop.
        volatile uint64_t x = 0;
        while (!stop) x = x + 1;
    });
    client::PerformanceSnapshot s;
    // This must not be an ASSERT: an early return would skip the join, and destroying a thread
    // that is still joinable ends the process.
    EXPECT_TRUE(client::takePerformanceSnapshot(s, std::chrono::milliseconds(100)));
    stop = true;
    busy.join();
    EXPECT_GE(s.threadCount, 2u);
    EXPECT_GE(s.handleCount, 3u);
    EXPECT_GT(s.privateWorkingSet, 0u);
    EXPECT_GT(s.cpu, 0.0);
    // The small margin allows for floating-point rounding at full load.
    EXPECT_LE(s.cpu, 100.0 + 1e-6);
}

// The probe has to run on another thread because the lock is recursive: the thread that holds it
// could simply take it again and nothing would be tested.
TEST(PerformanceFigures, LockProbeWaitsForAHeldLock) {
    std::atomic<bool> probed{false};
    std::unique_lock<std::recursive_mutex> held(client::CQVLService::installationLock());
    std::thread t([&] {
        client::probeServiceLocks();
        probed = true;
    });
    // The pause gives the probe time to reach the lock. If the thread starts late, the flag is
    // still false, so a slow machine cannot make the next check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(probed.load());
    held.unlock();
    t.join();
    EXPECT_TRUE(probed.load());
}

}  // namespace
}  // namespace handovertest
