// The job monitor for printer connections: the watcher's memory of jobs, the
// watcher against a running spooler with the fake print server receiving
// command 53, the diagnostic log and the status texts.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/security/SecurityHelpers.h"
#include "foundation/src/system/OsUtils.h"
#include "libs/jobmonitor/JobMonitor.h"
#include "platform/files/LogFile.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/system/System.h"
#include "platform/text/Text.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"
#include "testing/spooler/SpoolerFixture.h"
#include "testing/Files.h"

using quorvel::testing::readFile;

namespace {

namespace sp = platform::spooler;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::FakePrintServer;
using quorvel::testing::RecordedRequest;

// Shared by setSpoolDirectory, which writes DefaultSpoolDirectory under this key, and by the
// verbose watcher test, which reads the same value back to find the log.
constexpr char16_t kPrintersKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";

// Splits with getline, so a final line end adds no element while an empty line in between is kept:
// "a b\n\nc d\n" gives "a b", "" and "c d". The log tests count on both.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// "YYYY-MM-DD hh:mm:ss " at the start of a log line.
bool hasTimePrefix(const std::string& line) {
    // Shorter lines are refused first. That keeps line[i] in range and lets callers use substr(20)
    // on a line that passed.
    if (line.size() < 20) return false;
    for (size_t i = 0; i < 20; ++i) {
        const char c = line[i];
        // Only the shape is checked, not the values: dashes at 4 and 7, colons at 13 and 16,
        // blanks at 10 and 19, digits elsewhere. A month of 99 would pass.
        const bool ok = (i == 4 || i == 7) ? c == '-' : i == 10 ? c == ' ' : (i == 13 || i == 16) ? c == ':'
                                                       : i == 19 ? c == ' '
                                                                 : (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Records the message boxes instead of showing them.
class MessageBoxRecorder {
public:
    // The installed function holds `this`, so the recorder must outlive every thread that may
    // still show a box. Tests that also run a watcher declare the recorder first, so that it is
    // destroyed last.
    MessageBoxRecorder() {
        setJobMonitorMessageBox([this](const std::string& text, const std::string& caption) {
            std::lock_guard lock(mu_);
            boxes_.emplace_back(text, caption);
            // Answers as if the user had pressed OK, so a report that asks before sending goes on
            // without waiting for anyone.
            return kMessageBoxOk;
        });
    }
    ~MessageBoxRecorder() { setJobMonitorMessageBox({}); }
    // Returns a copy made under the lock, since report threads may add boxes while the test looks
    // at them.
    std::vector<std::pair<std::string, std::string>> boxes() const {
        std::lock_guard lock(mu_);
        return boxes_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> boxes_;
};

// --- status texts ------------------------------------------------------------------------

TEST(JobStatusText, NamesTheSetBitsInTheirOrder) {
    // Each name is followed by a blank, the last one too, and bits without a name leave no trace.
    // 0x81 is 0x80 + 0x01 and gives two names; 0x1FFF sets thirteen bits but gives twelve names,
    // because 0x1000 has none.
    const struct {
        uint32_t status;
        const char* text;
    } cases[] = {
        {0, ""},
        {0x1000, ""},  // COMPLETE has no name
        {0xFFFF0000u, ""},
        {0x81, "JOB_STATUS_PAUSED JOB_STATUS_PRINTED "},
        {0x18, "JOB_STATUS_SPOOLING JOB_STATUS_PRINTING "},
        {0x180, "JOB_STATUS_PRINTED JOB_STATUS_DELETED "},
        // RESTART (0x800) comes before USER_INTERVENTION (0x400).
        {0xC00, "JOB_STATUS_RESTART JOB_STATUS_USER_INTERVENTION "},
        {0x1FFF,
         "JOB_STATUS_PAUSED JOB_STATUS_ERROR JOB_STATUS_DELETING JOB_STATUS_SPOOLING JOB_STATUS_PRINTING "
         "JOB_STATUS_OFFLINE JOB_STATUS_PAPEROUT JOB_STATUS_PRINTED JOB_STATUS_DELETED JOB_STATUS_BLOCKED_DEVQ "
         "JOB_STATUS_RESTART JOB_STATUS_USER_INTERVENTION "},
    };
    for (const auto& c : cases) EXPECT_EQ(jobStatusText(c.status), c.text) << std::hex << c.status;
}

// --- the watcher's memory ----------------------------------------------------------------------

constexpr uint32_t S = sp::JOB_STATUS_SPOOLING;
constexpr uint32_t P = sp::JOB_STATUS_PRINTING;
constexpr uint32_t D = sp::JOB_STATUS_PRINTED;
constexpr uint32_t DEL = sp::JOB_STATUS_DELETED;
constexpr uint32_t C = sp::JOB_STATUS_COMPLETE;

// One status notification and its expected outcome: the first three fields drive the call of
// onStatus and the fake read, the last two are compared with what it returns.
struct Step {
    uint32_t jobId;
    uint32_t status;
    bool readable;        // the spooler still has the job
    uint32_t pages;       // TotalPages of a read
    uint32_t reported;    // the job id reported, 0: none
    uint32_t reportPages; // its TotalPages
};

// The steps run in order against one JobWatchState, so each step depends on what the earlier ones
// left in memory. `owners` lists only the jobs whose owner differs from the default.
struct Scenario {
    const char* name;
    std::u16string watchedUser;
    std::map<uint32_t, std::u16string> owners;  // default "alice"
    std::vector<Step> steps;
};

// Traces the memory through whole job lives. In the first scenario job 5 is read with 0 pages,
// then with 2; at PRINTED it can no longer be read, so the remembered copy with 2 pages is
// reported. The later PRINTED and DELETED finds nothing remembered and reports nothing.
TEST(JobWatchState, ReportsEachCompletedJobOnce) {
    const std::vector<Scenario> scenarios = {
        {"two changes then completion: one report, a second completion: none",
         u"alice",
         {},
         {{5, S, true, 0, 0, 0}, {5, P, true, 2, 0, 0}, {5, D, false, 0, 5, 2}, {5, D | DEL, false, 0, 0, 0}}},
        {"a job with id 256 is reported",
         u"",
         {},
         {{256, S, true, 1, 0, 0}, {256, D, false, 0, 256, 1}, {256, D | DEL, false, 0, 0, 0}}},
        {"paused and printed (0x81) counts as printed",
         u"",
         {},
         {{7, P, true, 4, 0, 0}, {7, 0x81, false, 0, 7, 4}}},
        {"complete counts; a read at completion wins over the earlier one",
         u"",
         {},
         {{8, P, true, 1, 0, 0}, {8, C | P, true, 6, 8, 6}, {8, D, true, 6, 0, 0}}},
        {"the job that completed is reported, not another one read before",
         u"",
         {},
         {{10, S, true, 3, 0, 0}, {11, S, true, 0, 0, 0}, {11, D, false, 0, 11, 0}, {10, D, false, 0, 10, 3}}},
        {"interleaved completions are reported once each",
         u"",
         {},
         {{20, S, true, 1, 0, 0},
          {21, S, true, 2, 0, 0},
          {20, D, false, 0, 20, 1},
          {21, D, false, 0, 21, 2},
          {20, D | DEL, false, 0, 0, 0},
          {21, D | DEL, false, 0, 0, 0}}},
        {"a job of another user is not reported; the next own job is",
         u"alice",
         {{30, u"bob"}},
         {{30, S, true, 5, 0, 0}, {31, S, true, 0, 0, 0}, {30, D, false, 0, 0, 0}, {31, D, false, 0, 31, 0}}},
        {"the user name is compared exactly",
         u"alice",
         {{40, u"Alice"}},
         {{40, P, true, 1, 0, 0}, {40, D, false, 0, 0, 0}}},
        {"without a watched user every job is reported",
         u"",
         {{41, u"bob"}},
         {{41, P, true, 1, 0, 0}, {41, D, false, 0, 41, 1}}},
        {"a job never read is not reported",
         u"",
         {},
         {{50, S, false, 0, 0, 0}, {50, D, false, 0, 0, 0}}},
        {"a job deleted unprinted is forgotten",
         u"",
         {},
         {{60, S, true, 1, 0, 0}, {60, sp::JOB_STATUS_DELETING | DEL, false, 0, 0, 0}, {60, D, false, 0, 0, 0}}},
    };
    for (const auto& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        JobWatchState state(sc.watchedUser);
        for (size_t i = 0; i < sc.steps.size(); ++i) {
            const Step& st = sc.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            // Plays the spooler for a single step. An empty result stands for a job that is
            // already gone, and the id check proves that the state asks only about the job the
            // notification names.
            auto reader = [&](uint32_t id) -> std::optional<sp::JobInfo> {
                EXPECT_EQ(id, st.jobId);
                if (!st.readable) return std::nullopt;
                sp::JobInfo j;
                j.JobId = id;
                auto it = sc.owners.find(id);
                j.pUserName = it != sc.owners.end() ? it->second : std::u16string(u"alice");
                j.TotalPages = st.pages;
                return j;
            };
            auto got = state.onStatus(st.jobId, st.status, reader);
            // No report is compared as id 0, the value `reported` uses for none, so a scenario
            // cannot use 0 as a real job id. A mismatch ends the whole test, as the later steps
            // would build on a wrong state.
            ASSERT_EQ(got ? got->JobId : 0u, st.reported);
            if (got) {
                EXPECT_EQ(got->TotalPages, st.reportPages);
            }
        }
        // Whatever way a job ended (reported, owned by someone else, never readable or deleted
        // unprinted), nothing may stay behind, or the memory would grow with each such job.
        EXPECT_EQ(state.heldCount(), 0u);
    }
}

TEST(JobWatchState, HoldsABoundedNumberOfJobs) {
    JobWatchState state(u"");
    auto reader = [](uint32_t id) -> std::optional<sp::JobInfo> {
        sp::JobInfo j;
        j.JobId = id;
        return j;
    };
    // The jobs stay at SPOOLING and never complete, so only the limit can remove them. After 200
    // ids the count stands at the limit, the first job has been dropped and the newest is kept.
    for (uint32_t id = 1; id <= 200; ++id) state.onStatus(id, S, reader);
    EXPECT_EQ(state.heldCount(), JobWatchState::kMaxHeldJobs);
    EXPECT_FALSE(state.isHeld(1));
    EXPECT_TRUE(state.isHeld(200));
}

// --- the diagnostic log ----------------------------------------------------------------------------

class InventoryLogTest : public ::testing::Test {
protected:
    // Can be called repeatedly in one test; the key may exist already and the value is replaced.
    // The assertions return only from this helper, so a failure is recorded but the calling test
    // runs on.
    void setSpoolDirectory(const std::u16string& value) {
        RegKey key;
        ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, kPrintersKey, platform::registry::KEY_ALL_ACCESS, key), 0u);
        key.close();
        ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, kPrintersKey, u"DefaultSpoolDirectory", value));
    }
    quorvel::testing::TempRoot root_;
    // Declared after root_, so it is destroyed first and the message box function is reset while
    // the temporary root still exists.
    MessageBoxRecorder boxes_;
};

TEST_F(InventoryLogTest, AppendsTimedLinesToTheFolderOfTheRegistryOrTheSpoolFolder) {
    // No value: the spool folder of the system root.
    fs::create_directories(platform::paths::spoolDir());
    writeInventoryLog("first", "second");
    auto got = lines(readFile(platform::paths::spoolDir() / "quorvelinventorylog.txt"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(hasTimePrefix(got[0])) << got[0];
    // The two arguments are joined by one blank behind the 20 characters of the time prefix.
    EXPECT_EQ(got[0].substr(20), "first second");

    setSpoolDirectory(u"C:\\spool\\here");
    const fs::path folder = platform::paths::driveDir('c') / "spool" / "here";
    fs::create_directories(folder);
    // The line end in the text is kept and the log adds its own, so this call yields "a b" and an
    // empty line without a time prefix. Together with the next call that makes three lines.
    writeInventoryLog("a", "b\n");
    writeInventoryLog("c", "d");
    got = lines(readFile(folder / "quorvelinventorylog.txt"));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].substr(20), "a b");
    EXPECT_EQ(got[1], "");
    EXPECT_EQ(got[2].substr(20), "c d");
    EXPECT_TRUE(boxes_.boxes().empty());
}

// A link planted under the log's name is not followed; the log is kept from
// other users (it was made 0666).
TEST_F(InventoryLogTest, APlantedLinkIsNotFollowedAndTheLogIsClosedToOthers) {
    setSpoolDirectory(u"C:\\s");
    const fs::path folder = platform::paths::driveDir('c') / "s";
    fs::create_directories(folder);
    const fs::path target = root_.path() / "target";
    std::ofstream(target) << "untouched\n";
    fs::create_symlink(target, folder / "quorvelinventorylog.txt");
    writeInventoryLog("planted", "link");
    EXPECT_EQ(readFile(target), "untouched\n");
    // The refused link counts as a log that cannot be opened: the line is lost and one message box
    // tells of it.
    EXPECT_EQ(boxes_.boxes().size(), 1u);  // the line could not be written

    // Removes the link itself, not its target, so that the next write has to create a new file
    // whose mode can be checked.
    fs::remove(folder / "quorvelinventorylog.txt");
    ::umask(0);
    // With the umask at 0 the mode found below is exactly the one the log asked for. Under the
    // usual 022 a file requested as 0666 would lose bits and hide part of the difference. The
    // umask belongs to the whole process, so it is set back right after the write.
    writeInventoryLog("real", "file");
    ::umask(022);
    struct stat st {};
    // lstat looks at the entry itself, so a link under this name would not pass for the file
    // behind it.
    ASSERT_EQ(::lstat((folder / "quorvelinventorylog.txt").c_str(), &st), 0);
    // Others never get access. The group may read only when logFileGroup names one; gid_t(-1)
    // means there is none, and then the owner alone has access.
    EXPECT_EQ(st.st_mode & 0777, platform::files::logFileGroup() != gid_t(-1) ? 0640u : 0600u);
}

TEST_F(InventoryLogTest, ALongLineIsCutTo503Bytes) {
    setSpoolDirectory(u"C:\\s");
    fs::create_directories(platform::paths::driveDir('c') / "s");
    // Two-byte characters: the cut does not split one.
    std::string wide;
    // 400 characters of two bytes are 800 bytes, well past the limit once the prefix is added.
    for (int i = 0; i < 400; ++i) wide += "\xC3\xA9";
    writeInventoryLog("x", wide);
    const std::string text = readFile(platform::paths::driveDir('c') / "s" / "quorvelinventorylog.txt");
    // The time prefix and "x " take 22 bytes, which leaves 481 of 503. That is 240 whole
    // characters or 480 bytes, so the text ends at 502: a 503rd byte would be the first half of a
    // character. The range allows for the byte given up.
    EXPECT_LE(text.size(), 503u);
    EXPECT_GE(text.size(), 502u);
    EXPECT_EQ(text.substr(20, 2), "x ");
    // The last byte is the second half of a character, which shows that no character was split and
    // also that a cut line gets no line end.
    EXPECT_EQ(text.back(), '\xA9');
}

TEST_F(InventoryLogTest, AFolderThatCannotBeOpenedShowsAMessageBox) {
    // Covers a folder that does not exist, which the log does not create, and a network path. Each
    // lost line gives a message box of its own.
    for (const std::u16string folder : {u"C:\\missing\\folder", u"\\\\server\\share"}) {
        setSpoolDirectory(folder);
        writeInventoryLog("lost", "line");
    }
    const auto got = boxes_.boxes();
    ASSERT_EQ(got.size(), 2u);
    // The path follows "log file" without a blank and is shown in its Windows form as set in the
    // registry, not as the native path.
    EXPECT_EQ(got[0].first, "failed to open log fileC:\\missing\\folder\\quorvelinventorylog.txt");
    EXPECT_EQ(got[1].first, "failed to open log file\\\\server\\share\\quorvelinventorylog.txt");
    EXPECT_EQ(got[0].second, "Quorvelinventory");
}

TEST_F(InventoryLogTest, LinesOfManyThreadsNeverMix) {
    setSpoolDirectory(u"C:\\s");
    fs::create_directories(platform::paths::driveDir('c') / "s");
    constexpr int kThreads = 6, kLines = 150;
    {
        // The inner block ends by joining the threads, so all 900 lines are written before the
        // file is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i)
                    writeInventoryLog("thread" + std::to_string(t), std::string(200, char('a' + t)));
            });
    }
    const auto got = lines(readFile(platform::paths::driveDir('c') / "s" / "quorvelinventorylog.txt"));
    ASSERT_EQ(got.size(), size_t(kThreads * kLines));
    for (const auto& line : got) {
        ASSERT_TRUE(hasTimePrefix(line)) << line;
        // The 20 characters of the prefix and the 6 of "thread" put the thread's digit at index
        // 26. This works only while kThreads is at most 10. The full line is rebuilt from that
        // digit, so a single foreign byte fails the comparison. At 228 bytes the lines stay below
        // the 503 byte limit.
        const int t = line[26] - '0';
        ASSERT_EQ(line.substr(20), "thread" + std::to_string(t) + " " + std::string(200, char('a' + t)));
    }
}

// --- the watcher against a spooler -------------------------------------------------------------------

// One watcher on a thread of the test; its reports run on threads the test
// joins, so that nothing is left running when a test ends.
class RunningWatcher {
public:
    // Starts the watcher with hooks that count subscriptions and take over its reports. Both hooks
    // hold `this` and run on the watcher's thread, so the object must stay in place until stop()
    // has joined that thread.
    explicit RunningWatcher(JobMonitorTarget target) {
        JobWatcherHooks hooks;
        hooks.watching = [this] {
            std::lock_guard lock(mu_);
            ++watching_;
            cv_.notify_all();
        };
        hooks.launch = [this](std::unique_ptr<JobReportTask> task) {
            std::lock_guard lock(mu_);
            // The document and the flags are copied out before the task is moved into its thread;
            // after the move `task` is empty.
            documents_.push_back(platform::text::toUtf8(task->data->document, platform::text::substitute));
            tasks_.push_back({task->verbose, task->showMessages});
            // The lambda is mutable because jobDetectedThread takes over the task, which has to be
            // moved out of the capture.
            reports_.emplace_back([t = std::move(task)]() mutable { jobDetectedThread(std::move(t)); });
            cv_.notify_all();
        };
        thread_ = std::jthread([target = std::move(target), hooks](std::stop_token stop) {
            printerChangeWatcherThread(target, stop, hooks);
        });
    }
    ~RunningWatcher() { stop(); }

    // Waits until the watcher has subscribed `n` times.
    bool waitWatching(int n = 1) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 30s, [&] { return watching_ >= n; });
    }
    // Launched means that the report thread was started, not that its data has arrived. Tests that
    // look at the requests also wait for the server.
    bool waitLaunched(size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 60s, [&] { return documents_.size() >= n; });
    }
    std::vector<std::string> documents() {
        std::lock_guard lock(mu_);
        return documents_;
    }
    std::vector<std::pair<uint8_t, uint8_t>> verboseAndShow() {
        std::lock_guard lock(mu_);
        return tasks_;
    }
    // The watcher is joined first, because only its thread adds to reports_; after that the list
    // can be walked without the lock. Taking mu_ here could block for good, with the launch hook
    // waiting for the lock while this thread waits for the watcher. A second call, such as the
    // destructor's, finds nothing left to join.
    void stop() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        for (auto& r : reports_) r.join();
        reports_.clear();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int watching_ = 0;
    std::vector<std::string> documents_;
    std::vector<std::pair<uint8_t, uint8_t>> tasks_;
    std::vector<std::thread> reports_;
    std::jthread thread_;
};

class JobMonitorSpoolerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server must be up before target() is called, which takes the port from it. A failure
        // here keeps the test body from running.
        ASSERT_TRUE(server_.start());
    }

    // Starts the spooler; its first job gets `firstJobId` when given.
    void startSpooler(uint32_t firstJobId = 0) {
        quorvel::testing::SpoolerDaemon::Options options;
        // Creating the daemon and starting it are separate steps, so that the number file is
        // already in place when the spooler starts.
        options.startNow = false;
        spooler_ = std::make_unique<quorvel::testing::SpoolerDaemon>(options);
        if (firstJobId) {
            fs::create_directories(platform::paths::spoolDir());
            // The temporary stream is closed at the end of this statement, so the number is on
            // disk before start(). With firstJobId 0 no file is written and the spooler numbers
            // its jobs itself.
            std::ofstream(platform::paths::spoolDir() / "NEXTJOB") << firstJobId;
        }
        ASSERT_TRUE(spooler_->start()) << spooler_->log();
        sp::PortInfo port;
        // The port is added before the printer, which refers to it by this name.
        port.pName = u"C:\\out\\office.prn";
        ASSERT_EQ(sp::addPortEx(u"", 1, port, u"Local Port"), sp::ERROR_SUCCESS);
        // Printed jobs are kept: a job on a file port is printed and gone within
        // milliseconds, before a watcher on a busy machine can read it.
        ASSERT_EQ(quorvel::testing::addPrinter(u"Office", u"C:\\out\\office.prn", u"Generic / Text Only",
                                               sp::PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS),
                  sp::ERROR_SUCCESS);
    }

    // Holds just what a watcher needs to find the printer, pick out our jobs and reach the fake
    // server; tests set further fields on the copy they get. The user name must match the
    // spooler's owner name exactly, as the comparison is case sensitive.
    JobMonitorTarget target() const {
        JobMonitorTarget t;
        t.printerName = u"Office";
        t.userName = platform::text::toUtf16(userName(), platform::text::substitute);
        t.serverAddress = "127.0.0.1";
        t.serverPort = server_.port();
        return t;
    }

    // The account name the spooler records as the owner of our jobs.
    static std::string userName() {
        passwd pw{};
        passwd* res = nullptr;
        std::vector<char> buf(16384);
        // getpwuid_r returns 0 for an unknown user as well and then leaves `res` null, so both are
        // checked. The name points into `buf` and is copied into the returned string before the
        // buffer goes.
        if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return "";
        return res->pw_name;
    }

    // Prints as an application would, with a device mode of its own.
    static uint32_t print(const std::u16string& document, const std::string& data, uint32_t pages,
                          const std::optional<sp::DevMode>& devMode = std::nullopt) {
        sp::PrinterDefaults defaults;
        defaults.DesiredAccess = sp::PRINTER_ACCESS_USE;
        defaults.pDevMode = devMode;
        sp::ScopedPrinter h;
        EXPECT_EQ(sp::openPrinter(u"Office", h.put(), &defaults), sp::ERROR_SUCCESS);
        sp::DocInfo doc;
        doc.pDocName = document;
        uint32_t id = 0;
        EXPECT_EQ(sp::startDocPrinter(h.get(), 1, doc, &id), sp::ERROR_SUCCESS);
        // The page count of the job comes from these calls alone and not from the data: two rounds
        // with 11 bytes give totalPages 2 and jobSize 11.
        for (uint32_t i = 0; i < pages; ++i) {
            EXPECT_EQ(sp::startPagePrinter(h.get()), sp::ERROR_SUCCESS);
            EXPECT_EQ(sp::endPagePrinter(h.get()), sp::ERROR_SUCCESS);
        }
        uint32_t written = 0;
        EXPECT_EQ(sp::writePrinter(h.get(), data.data(), uint32_t(data.size()), &written), sp::ERROR_SUCCESS);
        EXPECT_EQ(sp::endDocPrinter(h.get()), sp::ERROR_SUCCESS);
        // Returns only once the job is marked as printed, so jobs printed one after another also
        // complete in that order. It relies on the printer keeping its printed jobs; otherwise the
        // job could vanish before it is looked at.
        EXPECT_TRUE(quorvel::testing::waitForJob(u"Office", id, 60s, [](const sp::JobInfo& j) {
            return (j.Status & sp::JOB_STATUS_PRINTED) != 0;
        }));
        return id;
    }

    // The order matters at the end of a test: members are destroyed in reverse, so the spooler
    // goes first, then the server, and the temporary root last.
    quorvel::testing::TempRoot root_;
    FakePrintServer server_;
    std::unique_ptr<quorvel::testing::SpoolerDaemon> spooler_;
};

TEST_F(JobMonitorSpoolerTest, EachPrintedJobReachesTheServerOnceAsCommand53) {
    startSpooler(256);
    JobMonitorTarget t = target();
    t.reportFlag = 1;
    t.shareName = u"share-\u00e9";
    t.serverName = u"\\\\printhost";
    t.location = u"2nd floor";
    t.comment = u"by the door";
    t.portMonitor = u"Standard TCP/IP Port";
    t.portName = u"IP_10.0.0.9";
    t.lprQueue = u"lpq1";
    t.snmpCommunity = u"public";
    t.portNumber = 9100;
    t.snmpIndex = 7;
    t.address = u"localhost";
    RunningWatcher watcher(t);
    // Nothing may be printed before the watcher has subscribed, or the first status changes of a
    // job could pass unseen.
    ASSERT_TRUE(watcher.waitWatching());

    sp::DevMode devMode;
    devMode.setDeviceName(u"Office");
    // dmFields tells which of the members below are set. They come back from the server as color
    // 2, copies 3, duplex 2 and paperSize 9.
    devMode.dmFields = sp::DM_COLOR | sp::DM_COPIES | sp::DM_DUPLEX | sp::DM_PAPERSIZE;
    devMode.dmColor = sp::DMCOLOR_COLOR;
    devMode.dmCopies = 3;
    devMode.dmDuplex = sp::DMDUP_VERTICAL;
    devMode.dmPaperSize = sp::DMPAPER_A4;
    // The first job has id 256 and is reported all the same.
    EXPECT_EQ(print(u"first report", "eleven byte", 2, devMode), 256u);
    print(u"second report", "more data here", 1);
    ASSERT_TRUE(watcher.waitLaunched(2));
    ASSERT_TRUE(server_.waitForRequests(2, 60s));
    watcher.stop();

    // Two status changes, a completion and a second completion per job: one report each.
    EXPECT_EQ(watcher.documents(), (std::vector<std::string>{"first report", "second report"}));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Each report is sent from its own thread, so the two requests may arrive in either order; the
    // document name decides which is which.
    const RecordedRequest& r = requests[0].text("document") == "first report" ? requests[0] : requests[1];
    EXPECT_EQ(r.command, 53);
    EXPECT_EQ(r.version, 1);
    uint32_t major = 0, minor = 0;
    uint16_t spMajor = 0, spMinor = 0, arch = 0;
    uint8_t productType = 0;
    quorvel::os::getOsVersion(&major, &minor, &spMajor, &spMinor, &arch, &productType);
    uint32_t nameLength = 64, domainLength = 64;
    std::u16string name(64, u'\0'), domain(64, u'\0');
    ASSERT_TRUE(getTokenUserAndDomain(name.data(), &nameLength, domain.data(), &domainLength));
    // domainLength goes in as the room in the buffer and comes back as the length of the name.
    // Without the cut the unused zeros would be part of the expected text.
    domain.resize(domainLength);

    // jobSize is the byte count of the data, 11 for "eleven byte". The version and product values
    // are asked from the system, so the test does not depend on the machine it runs on.
    const std::map<std::string, int64_t> numbers = {
        {"reportFlag", 1}, {"osMajor", major}, {"osMinor", minor}, {"servicePackMajor", spMajor},
        {"servicePackMinor", spMinor}, {"processorArchitecture", arch}, {"color", 2}, {"copies", 3},
        {"duplex", 2}, {"paperSize", 9}, {"totalPages", 2}, {"portNumber", 9100}, {"snmpIndex", 7},
        {"productType", productType}, {"jobSize", 11}};
    for (const auto& [field, value] : numbers) EXPECT_EQ(r.number(field), value) << field;
    const std::map<std::string, std::string> texts = {
        {"printerName", "Office"},
        {"userName", userName()},
        {"domain", platform::text::toUtf8(domain, platform::text::substitute)},
        {"document", "first report"},
        {"driverName", "Generic / Text Only"},
        {"machineName", "\\\\" + platform::text::toUtf8(platform::system::computerName(), platform::text::substitute)},
        {"notifyName", userName()},
        {"shareName", "share-\xC3\xA9"},
        {"serverName", "\\\\printhost"},
        {"location", "2nd floor"},
        {"comment", "by the door"},
        {"portMonitor", "Standard TCP/IP Port"},
        {"portName", "IP_10.0.0.9"},
        {"address", "localhost"},
        {"resolvedAddress", "127.0.0.1"},
        {"lprQueue", "lpq1"},
        {"snmpCommunity", "public"}};
    for (const auto& [field, value] : texts) EXPECT_EQ(r.text(field), value) << field;
    // Takes the request that `r` does not refer to, by comparing addresses.
    const RecordedRequest& second = &r == &requests[0] ? requests[1] : requests[0];
    EXPECT_EQ(second.text("document"), "second report");
    EXPECT_EQ(second.number("totalPages"), 1);
    EXPECT_EQ(second.number("jobSize"), 14);
}

TEST_F(JobMonitorSpoolerTest, JobsOfAnotherUserAreNotReported) {
    startSpooler();
    JobMonitorTarget t = target();
    t.useFixedMachineName = 1;
    t.fixedMachineName = u"KIOSK-7";
    RunningWatcher watcher(t);
    ASSERT_TRUE(watcher.waitWatching());
    {
        // The other identity applies only inside this block, so the job after it is printed as the
        // test's own user again.
        sp::CallerScope other({4242, 7, 70, 0});
        print(u"theirs", "x", 3);
    }
    // Printed last and waited for, so the count below is not taken before the foreign job is done.
    // It also shows that a job without pages is reported.
    print(u"mine", "y", 0);
    ASSERT_TRUE(watcher.waitLaunched(1));
    ASSERT_TRUE(server_.waitForRequests(1, 60s));
    watcher.stop();
    EXPECT_EQ(watcher.documents(), std::vector<std::string>{"mine"});
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The fixed name is sent as it is, without the two backslashes that come before the computer
    // name.
    EXPECT_EQ(requests[0].text("machineName"), "KIOSK-7");
    EXPECT_EQ(requests[0].number("reportFlag"), 0);
}

TEST_F(JobMonitorSpoolerTest, AWatcherOfAPrinterThatCannotBeOpenedEndsAtOnce) {
    startSpooler();
    JobMonitorTarget t = target();
    t.printerName = u"No Such Printer";
    std::stop_source stop;
    // Runs on a thread of its own so that a watcher that does not end shows up as a timeout.
    auto result = std::async(std::launch::async, [&] { return printerChangeWatcherThread(t, stop.get_token()); });
    const bool ended = result.wait_for(30s) == std::future_status::ready;
    // Requested whether or not the watcher has ended: if it still runs, get() below would
    // otherwise wait for it without limit.
    stop.request_stop();
    EXPECT_TRUE(ended);
    EXPECT_EQ(result.get(), 0);
}

TEST_F(JobMonitorSpoolerTest, AWatcherOutlivesASpoolerRestart) {
    startSpooler();
    RunningWatcher watcher(target());
    ASSERT_TRUE(watcher.waitWatching());
    spooler_->stop();
    ASSERT_TRUE(spooler_->start()) << spooler_->log();
    // The count goes on from the first subscription, so 2 means the watcher has subscribed again
    // to the restarted spooler. Only then may a job be printed.
    ASSERT_TRUE(watcher.waitWatching(2));
    print(u"after restart", "r", 1);
    ASSERT_TRUE(watcher.waitLaunched(1));
    ASSERT_TRUE(server_.waitForRequests(1, 60s));
    watcher.stop();
    EXPECT_EQ(watcher.documents(), std::vector<std::string>{"after restart"});
}

TEST_F(JobMonitorSpoolerTest, VerboseWatchersLogAndShowMessagesOnlyOnWorkstations) {
    startSpooler();
    // This test does not set the folder itself; it takes the registry value found after
    // startSpooler, so that it looks where the log is written.
    const fs::path log = *platform::paths::toNative(
        regReadString(HKEY_LOCAL_MACHINE, kPrintersKey, u"DefaultSpoolDirectory")) / "quorvelinventorylog.txt";
    // The log follows `verbose` alone, while message boxes need both `verbose` and the product
    // type WinNT.
    const struct {
        const char* productType;
        uint8_t verbose;
        bool logged;
        bool boxes;
    } cases[] = {
        {"WinNT", 1, true, true},
        {"ServerNT", 1, true, false},
        {"WinNT", 0, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.productType) + " verbose " + std::to_string(c.verbose));
        RegKey key;
        ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                               platform::registry::KEY_ALL_ACCESS, key),
                  0u);
        key.close();
        // Written before the watcher is created, so that it is in place whenever the watcher or a
        // report looks at it.
        ASSERT_TRUE(regWriteStringUtf8(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                                       u"ProductType", c.productType));
        // Log and requests are cleared for each case, since the checks below count from nothing; a
        // missing log is no error here.
        fs::remove(log);
        server_.clearRequests();
        // Declared before the watcher, so that it outlives the report threads that show boxes
        // through it.
        MessageBoxRecorder boxes;
        JobMonitorTarget t = target();
        t.verbose = c.verbose;
        RunningWatcher watcher(t);
        ASSERT_TRUE(watcher.waitWatching());
        const std::string document = "verbose " + std::to_string(++n);
        print(platform::text::toUtf16(document, platform::text::substitute), "z", 1);
        ASSERT_TRUE(watcher.waitLaunched(1));
        ASSERT_TRUE(server_.waitForRequests(1, 60s));
        // The server can have the request while the report thread has yet to show its last box.
        // stop() joins that thread, so log and boxes are complete when they are read.
        watcher.stop();

        const auto logLines = lines(readFile(log));
        if (!c.logged) {
            EXPECT_FALSE(fs::exists(log));
        } else {
            // One line per status notification (each followed by an empty
            // line), and the line of the report.
            std::vector<std::string> texts;
            for (const auto& line : logLines)
                if (!line.empty()) {
                    EXPECT_TRUE(hasTimePrefix(line)) << line;
                    texts.push_back(line.substr(20));
                }
            // At least the SPOOLING and PRINTED notifications and the report line. How many status
            // changes are seen in between can vary, so only the first line is checked by position
            // and the others are searched for.
            ASSERT_GE(texts.size(), 3u);
            EXPECT_EQ(texts.front(), "printer event notification detected on Office JOB_STATUS_SPOOLING ");
            EXPECT_NE(std::find(texts.begin(), texts.end(),
                                "printer event notification detected on Office JOB_STATUS_PRINTED "),
                      texts.end());
            EXPECT_NE(std::find(texts.begin(), texts.end(),
                                "sending print job info to server for printer Office " + document),
                      texts.end());
        }
        using Boxes = std::vector<std::pair<std::string, std::string>>;
        // Order counts: the question comes before the sending, the result after it, with the same
        // words as text and caption.
        const Boxes expected = c.boxes ? Boxes{{"Press OK to send data to server", "Print job detected"},
                                               {"Successfully sent print job data to server",
                                                "Successfully sent print job data to server"}}
                                       : Boxes{};
        EXPECT_EQ(boxes.boxes(), expected);
    }
}

TEST(JobDetectedThread, ReportsAFailedSendInAMessageBox) {
    quorvel::testing::TempRoot root;
    // A verbose report also writes to the log. Without this folder that would fail and add message
    // boxes, and the count of two below would be wrong.
    fs::create_directories(platform::paths::spoolDir());
    MessageBoxRecorder boxes;
    // A port nobody listens on.
    uint16_t port = 0;
    {
        // The probe is started only to learn a port that was free; once it is destroyed at the end
        // of the block, connecting there fails.
        FakePrintServer probe;
        ASSERT_TRUE(probe.start());
        port = probe.port();
    }
    auto task = std::make_unique<JobReportTask>();
    task->serverAddress = "127.0.0.1";
    task->serverPort = port;
    task->data = std::make_unique<PrintJobData>();
    task->data->printerName = u"P";
    task->verbose = 1;
    task->showMessages = 1;
    // Called directly on the test's thread, without watcher or spooler. The result is 0 although
    // the send failed; the failure shows only in the second box, after the question in the first.
    EXPECT_EQ(jobDetectedThread(std::move(task)), 0);
    const auto got = boxes.boxes();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].first, "Failed to send print job data to server");
    EXPECT_EQ(got[1].second, "Failed to send print job data to server");
}

}  // namespace
