// The own monitor loaded by spoolerd: jobs printed to its ports are captured
// into spool files and handed to a stand-in service; ports are added,
// deleted and kept across restarts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "monitors/common/MonitorMessages.h"
#include "monitors/common/MonitorPipes.h"
#include "monitors/common/tests/MonitorTestSupport.h"
#include "platform/checksum/DataSum.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "testing/Eventually.h"
#include "testing/Files.h"
#include "testing/TempRoot.h"
#include "testing/spooler/SpoolerFixture.h"

namespace sp = platform::spooler;
namespace fs = std::filesystem;
using namespace quorvel::monitors;
using namespace quorvel::monitors::testing;
using namespace std::chrono_literals;

namespace {

// The session of the printing caller. A tray has to be started for the same number to get the
// messages about its jobs.
constexpr uint32_t kSession = 7;
const std::u16string kMonitorKey = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Quorvel";

// Each test calls start() itself, because the registry values it wants must be written before the
// daemon runs. Service and tray are started by the test too, so leaving one out is how a test
// makes it unreachable.
class OwnMonitorCaptureTest : public ::testing::Test {
protected:
    // `product` values go under SOFTWARE\Quorvel, `monitor` values under the monitor's own key. A
    // failed ASSERT in here returns from start() only, not from the test that called it.
    void start(std::initializer_list<std::pair<const char16_t*, uint32_t>> product = {},
               std::initializer_list<std::pair<const char16_t*, uint32_t>> monitor = {}) {
        RegKey k;
        ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", platform::registry::KEY_ALL_ACCESS, k), 0u);
        ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, kMonitorKey, platform::registry::KEY_ALL_ACCESS, k), 0u);
        for (const auto& [name, value] : product) regWriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", name, value);
        for (const auto& [name, value] : monitor) regWriteDword(HKEY_LOCAL_MACHINE, kMonitorKey, name, value);
        // Written after the `monitor` values, so it wins over a "log" passed there; tests read the
        // port log back through portLog().
        regWriteDword(HKEY_LOCAL_MACHINE, kMonitorKey, u"log", 1);
        spooler_ = std::make_unique<quorvel::testing::SpoolerDaemon>();
        ASSERT_TRUE(spooler_->running()) << spooler_->log();
        sp::MonitorInfo m;
        m.pName = std::u16string(u"Quorvel");
        m.pEnvironment = std::u16string(sp::kEnvironment);
        const std::string lib = QUORVELPORT_LIBRARY;
        m.pDLLName = std::u16string(lib.begin(), lib.end());
        ASSERT_EQ(sp::addMonitor(u"", 2, m), 0u) << spooler_->log();
        // The default port needs no adding, so this printer can be bound to it as soon as the
        // monitor is installed.
        addProductPrinter(u"QPrinter", u"Quorvel");
        // Read from the registry after the daemon has started. This is the spooler's own folder; a
        // test that sets SpoolPath finds its files elsewhere.
        spoolFolder_ = *platform::paths::toNative(
            regReadString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers",
                          u"DefaultSpoolDirectory"));
    }

    // A printer of the product's port with the queue record that makes it the
    // product's (the monitor keeps the jobs of one without a record paused).
    void addProductPrinter(const std::u16string& printer, const std::u16string& port) {
        ASSERT_EQ(quorvel::testing::addPrinter(printer, port), 0u) << spooler_->log();
        client::QueueSettings queue;
        queue.printerName = printer;
        queue.serverUuid = u"{5E6F0000-0000-4000-8000-000000000001}";
        // The last group is the printer name padded to 12 characters: "QPrinter" gives
        // "0000QPrinter", "QP1" gives nine zeros and the name. Distinct printers so get distinct
        // ids. A name must not exceed 12 characters, as the subtraction is unsigned.
        const std::u16string uuid = u"{5E6F0000-0000-4000-8000-" + std::u16string(12 - printer.size(), u'0') +
                                    printer + u"}";
        ASSERT_TRUE(client::CregistryClient::regWriteQueue(uuid, queue));
        // Reading the link back makes a broken setup fail here, not later as a job that stays
        // paused.
        ASSERT_EQ(client::CregistryClient::regReadPrinterQueueUuid(printer), uuid);
    }

    uint32_t print(const std::string& data, uint32_t pages = 0, const std::u16string& printer = u"QPrinter") {
        // The last three values are what the monitor's messages must carry back: session 7, logon
        // low 0x1234, logon high 1.
        sp::CallerScope owner({0, kSession, 0x1234, 0x1});
        uint32_t job = 0;
        // EXPECT, since ASSERT cannot be used in a function that returns a value. After a failure
        // the caller may get job id 0.
        EXPECT_EQ(quorvel::testing::printBytes(printer, data, u"doc.txt", &job, pages), 0u);
        return job;
    }

    std::vector<fs::path> spoolFiles() const {
        std::vector<fs::path> out;
        // With an error code a folder that cannot be opened yields an empty list instead of an
        // exception.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(spoolFolder_, ec))
            if (e.path().filename().string().rfind("Quo", 0) == 0) out.push_back(e.path());
        return out;
    }

    // True once no spool file is left. A job's own file goes with the job; a
    // file made ahead for a next job goes when the spooler closes the port,
    // just after the job has ended.
    bool spoolFolderEmptied() const {
        return quorvel::testing::eventually([&] { return spoolFiles().empty(); }, 30s);
    }

    std::string portLog() const { return readFile((platform::paths::logDir() / "quorvelportlog.txt").string()); }

    // Declared before the daemon and so destroyed after it: the daemon is gone before its root
    // folder goes.
    quorvel::testing::TempRoot root_;
    std::unique_ptr<quorvel::testing::SpoolerDaemon> spooler_;
    fs::path spoolFolder_;
};

}  // namespace

TEST_F(OwnMonitorCaptureTest, CapturedJobIsHandedToTheService) {
    start();
    auto service = startService();
    auto tray = startTray(kSession, u"10.9.8.7");
    ASSERT_TRUE(service->ok() && tray->ok());
    const uint32_t job = print("hello monitor", 2);
    // The message arrives from another process, so it is waited for; ASSERT ends the test before
    // messages()[0] could be read from an empty list.
    ASSERT_TRUE(service->waitForMessages(1, 60s)) << spooler_->log();
    const SpoolDone d = decodeSpoolDone(service->messages()[0]);
    EXPECT_EQ(d.type, 1u);
    EXPECT_EQ(d.jobId, job);
    EXPECT_EQ(d.tag, "a");
    EXPECT_EQ(d.userDomain, callerUserDomain());
    EXPECT_EQ(d.sessionId, kSession);
    EXPECT_EQ(d.logonLow, 0x1234u);
    EXPECT_EQ(d.logonHigh, 0x1u);
    EXPECT_EQ(d.reserved, "");
    EXPECT_EQ(d.separator, 0);
    // The address the tray was started with above: the monitor asked it and passed the answer on.
    EXPECT_EQ(d.address, "10.9.8.7");
    const auto native = platform::paths::toNative(d.spoolFile);
    ASSERT_TRUE(native);
    EXPECT_EQ(native->parent_path(), spoolFolder_);
    EXPECT_EQ(readFile(native->string()), "hello monitor");
    // Its size and checksum go with it, behind the record: the service reads nothing of it again.
    platform::checksum::DataSummer summer;
    summer.add("hello monitor", 13);
    const platform::checksum::DataSum sum = summer.sum();
    // After the two leading bytes comes the size in eight bytes, low byte first: 13 for "hello
    // monitor". The checksum is appended to it, computed here over the same text.
    Bytes facts = {1, 24, 13, 0, 0, 0, 0, 0, 0, 0};
    facts.insert(facts.end(), sum.begin(), sum.end());
    EXPECT_EQ(d.extensions, facts);
    const RecordSummary r = readRecord(d.record);
    EXPECT_EQ(r.printerName, u"QPrinter");
    EXPECT_EQ(r.portName, u"Quorvel");
    EXPECT_EQ(r.jobId, job);
    EXPECT_EQ(r.document, u"doc.txt");
    // Comparing the whole list also proves that the tray got nothing but the one address request.
    EXPECT_EQ(tray->messages(), std::vector<Bytes>{Bytes{TRAY_REMOTE_CLIENT_ADDRESS}});
    // A hand-over alone is not enough: the job must also leave the queue.
    EXPECT_TRUE(quorvel::testing::waitForJobEnd(job, 60s).has_value());
    // The job's entries in the port log, each on one line.
    const std::string log = portLog();
    EXPECT_NE(log.find("StartDocPort start\tdocument name: doc.txt\tprinter: QPrinter\tjobid: " + std::to_string(job)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("EndDocPort end\tdocument name: doc.txt"), std::string::npos) << log;
    EXPECT_NE(log.find("\tdmpapersize: "), std::string::npos);
}

// The port log of a monitor whose spool folder is not the spooler's is
// rotated by the packaged logrotate file, and written anew afterwards.
TEST_F(OwnMonitorCaptureTest, ThePortLogIsRotatedWhereverTheSpoolFolderIs) {
    // The native form of C:\elsewhere below the test root; the parent path of the first job's
    // spool file confirms the mapping.
    const fs::path elsewhere = root_.path() / "drives" / "c" / "elsewhere";
    fs::create_directories(elsewhere);
    {
        RegKey k;
        // The key is made here because start() has not run yet, and the value has to be in place
        // before the daemon starts. start() then finds the key existing and keeps the value.
        ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, kMonitorKey, platform::registry::KEY_ALL_ACCESS, k), 0u);
        ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, kMonitorKey, u"SpoolPath", u"C:\\elsewhere"));
    }
    start();
    auto service = startService();
    ASSERT_TRUE(service->ok());
    const uint32_t first = print("before the rotation");
    ASSERT_TRUE(service->waitForMessages(1, 60s)) << spooler_->log();
    EXPECT_EQ(platform::paths::toNative(decodeSpoolDone(service->messages()[0]).spoolFile)->parent_path(), elsewhere);
    // The first job has ended before the log is rotated, so its entries belong in the old file.
    ASSERT_TRUE(quorvel::testing::waitForJobEnd(first, 60s).has_value());

    const fs::path config = root_.path() / "logrotate.conf";
    std::string text = readFile(QUORVEL_LOGROTATE_IN);
    // The placeholder is 14 characters long. The loop ends when none is left, which needs a root
    // path that does not contain the placeholder itself.
    for (size_t at; (at = text.find("@QUORVEL_ROOT@")) != std::string::npos;)
        text.replace(at, 14, root_.path().string());
    quorvel::testing::writeFile(config, text);
    // -f rotates whatever the schedule says, and -s keeps the state in the test root instead of
    // the system's state file.
    const std::string command = "logrotate -f -s '" + (root_.path() / "logrotate.state").string() + "' '" +
                                config.string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const fs::path log = platform::paths::logDir() / "quorvelportlog.txt";
    const std::string rotated = readFile((log.string() + ".1"));
    EXPECT_NE(rotated.find("jobid: " + std::to_string(first)), std::string::npos) << rotated;
    // The rotation leaves no log behind, so the monitor has to create it for the next job. If it
    // went on writing to the old open file, the entries would land in the ".1" copy and the checks
    // below would fail.
    EXPECT_FALSE(fs::exists(log));

    const uint32_t second = print("after the rotation");
    ASSERT_TRUE(service->waitForMessages(2, 60s)) << spooler_->log();
    const std::string now = portLog();
    EXPECT_NE(now.find("jobid: " + std::to_string(second)), std::string::npos) << now;
    // The tab ends the number: without it, a first job 1 would be found in "jobid: 10" of the
    // second.
    EXPECT_EQ(now.find("jobid: " + std::to_string(first) + "\t"), std::string::npos) << now;
}

TEST_F(OwnMonitorCaptureTest, PreSpoolCheckThenSpoolDoneAfterCheck) {
    start({{u"PreSpoolCheck", 1}});
    // The service answers the check with this text and the code 2. Both must come back in the
    // hand-over, which ties it to the check.
    auto service = startService("5d1f3c2a-0b9e-4f61-8a77-2c4e9d0b1a22", 2);
    auto tray = startTray(kSession, u"");
    const uint32_t job = print("checked");
    // Two messages in a fixed order: the check before the job is spooled, the hand-over after it.
    ASSERT_TRUE(service->waitForMessages(2, 60s)) << spooler_->log();
    const auto messages = service->messages();
    const PreSpoolCheck c = decodePreSpoolCheck(messages[0]);
    EXPECT_EQ(c.type, 17u);
    EXPECT_EQ(c.fixed, 1u);
    EXPECT_EQ(c.printer, u"QPrinter");
    EXPECT_EQ(c.user, u"root");
    EXPECT_EQ(c.domain, callerUserDomain());
    EXPECT_EQ(c.document, u"doc.txt");
    EXPECT_FALSE(c.machine.empty());
    EXPECT_EQ(c.sessionId, kSession);
    EXPECT_EQ(c.logonLow, 0x1234u);
    EXPECT_EQ(c.logonHigh, 1u);
    EXPECT_EQ(c.reserved, "");
    EXPECT_EQ(c.end, 0);
    // After the end byte the job asked about: its id and submission time.
    EXPECT_EQ(c.spoolerJobId, job);
    EXPECT_GE(c.submittedYear, 2000u);
    EXPECT_TRUE(c.atEnd);
    // Six texts at two bytes a character on top of 82 fixed bytes; "QPrinter" alone adds 16. The
    // total catches extra or missing bytes that decoding field by field could miss.
    EXPECT_EQ(messages[0].size(), 62u + 20 + 2 * (c.printer.size() + c.user.size() + c.domain.size() +
                                                  c.document.size() + c.machine.size() + c.notifyName.size()));
    const SpoolDone d = decodeSpoolDone(messages[1]);
    // With the check on the hand-over has type 18 instead of 1 and carries the check's answer.
    EXPECT_EQ(d.type, 18u);
    EXPECT_EQ(d.preCheckText, "5d1f3c2a-0b9e-4f61-8a77-2c4e9d0b1a22");
    EXPECT_EQ(d.preCheckCode, 2u);
    EXPECT_EQ(d.jobId, job);
    EXPECT_EQ(d.address, "");
    EXPECT_EQ(readFile(platform::paths::toNative(d.spoolFile)->string()), "checked");
}

// A service that stops while it checks gives no reply: that is no refusal.
// The check is asked again once the service is back (which answers it as
// before), and the job spools; only when every attempt goes unanswered is
// the job given up as one without service contact.
TEST_F(OwnMonitorCaptureTest, ACheckWhoseReplyIsCutOffIsAskedAgain) {
    start({{u"PreSpoolCheck", 1}});
    // The third argument is how many checks go unanswered. Two here, so the service sees three
    // checks and then the hand-over: four messages.
    auto service = startService("0c8a4e21-7d3b-4b9f-9e51-6a2d8f4c3b10", 0, 2);
    auto tray = startTray(kSession, u"");
    const uint32_t job = print("asked again");
    ASSERT_TRUE(service->waitForMessages(4, 60s)) << spooler_->log();
    const auto messages = service->messages();
    // The same job id in all three shows one job asking again, not new jobs.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(decodePreSpoolCheck(messages[i]).spoolerJobId, job);
    const SpoolDone d = decodeSpoolDone(messages[3]);
    EXPECT_EQ(d.type, 18u);
    EXPECT_EQ(d.preCheckText, "0c8a4e21-7d3b-4b9f-9e51-6a2d8f4c3b10");
    EXPECT_EQ(d.jobId, job);
    EXPECT_EQ(readFile(platform::paths::toNative(d.spoolFile)->string()), "asked again");
    EXPECT_NE(portLog().find("did not answer the pre-spool check, it is asked again"), std::string::npos);
}

TEST_F(OwnMonitorCaptureTest, AServiceThatNeverAnswersTheCheckIsNoContact) {
    start({{u"PreSpoolCheck", 1}}, {{u"DeleteOnNoContact", 1}});
    // 1000 unanswered checks are far more than the monitor tries, so no attempt succeeds.
    auto service = startService("", 0, 1000);
    auto tray = startTray(kSession, u"");
    const uint32_t job = print("never answered");
    EXPECT_EQ(quorvel::testing::waitForJobEnd(job, 60s), sp::JOB_OUTCOME_DELETED) << spooler_->log();
    // The monitor gives up after three attempts. The count is final because the job has already
    // ended.
    EXPECT_EQ(service->messages().size(), 3u);
    EXPECT_TRUE(tray->waitForMessages(1, 30s));
    EXPECT_EQ(tray->messages()[0], Bytes{TRAY_SERVICE_UNREACHABLE});
    EXPECT_NE(portLog().find("StartDocPort ERROR: no service contact"), std::string::npos);
}

TEST_F(OwnMonitorCaptureTest, RefusedJobIsDeletedWithoutSpoolFile) {
    start({{u"PreSpoolCheck", 1}});
    auto service = startService("", kPreCheckNotProductPrinter);
    const uint32_t job = print("refused");
    EXPECT_EQ(quorvel::testing::waitForJobEnd(job, 60s), sp::JOB_OUTCOME_DELETED) << spooler_->log();
    // Only the check arrived; no hand-over followed the refusal. It is counted after the job's
    // end, when none can come any more.
    EXPECT_EQ(service->messages().size(), 1u);
    EXPECT_TRUE(spoolFolderEmptied());
}

TEST_F(OwnMonitorCaptureTest, UnreachableServiceAtEndKeepsTheJobPausedUntilTheServiceIsBack) {
    // The service is waited for a second, then the job is kept for it.
    start({{u"ServicePipeWaitSeconds", 1}});
    auto tray = startTray(kSession, u"");
    // No service runs yet. Without PreSpoolCheck the job is captured first, and the missing
    // service is noticed only in EndDocPort, as the log check below confirms.
    const uint32_t job = print("nobody listens");
    EXPECT_TRUE(tray->waitForMessages(2, 60s)) << spooler_->log();
    // The order counts: the address is asked for first, then the user is told that the job is
    // kept.
    EXPECT_EQ(tray->messages(),
              (std::vector<Bytes>{Bytes{TRAY_REMOTE_CLIENT_ADDRESS}, Bytes{TRAY_SERVICE_UNREACHABLE_JOB_KEPT}}));
    EXPECT_TRUE(quorvel::testing::waitForJob(u"QPrinter", job, 30s, [](const sp::JobInfo& j) {
        return (j.Status & sp::JOB_STATUS_PAUSED) != 0;
    })) << spooler_->log();
    EXPECT_NE(portLog().find("EndDocPort ERROR: no service contact"), std::string::npos);
    // The service comes back: the job is sent again and handed over once.
    auto service = startService();
    ASSERT_TRUE(service->ok());
    ASSERT_TRUE(service->waitForMessages(1, 60s)) << spooler_->log();
    EXPECT_EQ(decodeSpoolDone(service->messages()[0]).jobId, job);
    EXPECT_EQ(quorvel::testing::waitForJobEnd(job, 60s), sp::JOB_OUTCOME_PRINTED) << spooler_->log();
    // waitForMessages returns at the first message, so a second hand-over would show only after
    // some more time.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(service->messages().size(), 1u);
}

// Jobs on three ports wait in the monitor for a stopped service: the
// spooler's other requests to the monitor answer meanwhile, and a stop of
// the spooler does not wait for them; the jobs stay queued and reach the
// service once both run again.
TEST_F(OwnMonitorCaptureTest, JobsWaitingForTheServiceHoldNeitherThePortListNorTheStop) {
    // 300 seconds outlast the time limits below, so the jobs are still waiting when the port list
    // and the stop are measured.
    start({{u"ServicePipeWaitSeconds", 300}});
    std::vector<uint32_t> jobs{print("first")};
    for (const char16_t* port : {u"P1", u"P2"}) {
        sp::PortInfo info;
        info.pName = std::u16string(port);
        ASSERT_EQ(sp::addPortEx(u"", 1, info, u"Quorvel"), 0u) << spooler_->log();
        const std::u16string printer = std::u16string(u"Q") + port;
        addProductPrinter(printer, port);
        // The text is built from the count before the push: "job 1" for P1 and "job 2" for P2.
        jobs.push_back(print("job " + std::to_string(jobs.size()), 0, printer));
    }
    ASSERT_TRUE(quorvel::testing::eventually([&] {
        size_t waiting = 0;
        // Counts the "EndDocPort start" entries, one for each job that has reached its hand-over.
        // The log is read anew for every find; as it only grows, an earlier position stays valid.
        for (size_t at = portLog().find("EndDocPort start"); at != std::string::npos;
             at = portLog().find("EndDocPort start", at + 1))
            ++waiting;
        return waiting >= 3;
    }, 60s)) << portLog();

    // Before, the port list waited for every hand-over in turn.
    auto started = std::chrono::steady_clock::now();
    uint32_t needed = 0, returned = 0;
    (void)sp::enumPorts(u"", 2, nullptr, 0, &needed, &returned);
    std::vector<sp::PortInfo> ports;
    EXPECT_EQ(sp::enumPorts(u"", 2, &ports, needed, &needed, &returned), sp::ERROR_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // At least three, since the list covers the ports of other monitors as well.
    EXPECT_GE(ports.size(), 3u);

    // Before, the stop waited for the monitor's calls (20 s and more).
    started = std::chrono::steady_clock::now();
    spooler_->stop(120s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

    // The service is up before the spooler, so the restarted jobs find it at once.
    auto service = startService();
    ASSERT_TRUE(service->ok());
    ASSERT_TRUE(spooler_->start()) << spooler_->log();
    ASSERT_TRUE(service->waitForMessages(3, 120s)) << spooler_->log();
    // A set, because the order in which three ports deliver is not fixed. Equal ids show that the
    // jobs kept theirs across the restart.
    std::set<uint32_t> handedOver;
    for (const auto& m : service->messages()) handedOver.insert(decodeSpoolDone(m).jobId);
    EXPECT_EQ(handedOver, std::set<uint32_t>(jobs.begin(), jobs.end()));
}

TEST_F(OwnMonitorCaptureTest, UnreachableServiceAtStartWithDeleteOnNoContact) {
    // The check makes the monitor need the service already in StartDocPort, and a wait of 0
    // seconds makes it give up there at once. DeleteOnNoContact then deletes the job, where the
    // test above without it found the job kept and paused.
    start({{u"PreSpoolCheck", 1}, {u"ServicePipeWaitSeconds", 0}}, {{u"DeleteOnNoContact", 1}});
    auto tray = startTray(kSession, u"");
    const uint32_t job = print("no contact");
    EXPECT_EQ(quorvel::testing::waitForJobEnd(job, 60s), sp::JOB_OUTCOME_DELETED) << spooler_->log();
    EXPECT_TRUE(tray->waitForMessages(1, 30s));
    // The notice is the first message: the job fails before the tray is asked for an address.
    EXPECT_EQ(tray->messages()[0], Bytes{TRAY_SERVICE_UNREACHABLE});
    EXPECT_TRUE(spoolFolderEmptied());
}

TEST_F(OwnMonitorCaptureTest, PortsAreAddedDeletedAndKept) {
    start();
    // The names of this monitor's ports. Level 2 is needed because level 1 has no monitor name to
    // filter by, and sorting makes the result independent of the list order, which is newest
    // first.
    auto names = [] {
        std::vector<sp::PortInfo> ports;
        uint32_t needed = 0, returned = 0;
        (void)sp::enumPorts(u"", 2, nullptr, 0, &needed, &returned);
        EXPECT_EQ(sp::enumPorts(u"", 2, &ports, needed, &needed, &returned), sp::ERROR_SUCCESS);
        std::vector<std::u16string> out;
        for (const auto& p : ports)
            if (p.pMonitorName == u"Quorvel") out.push_back(p.pPortName.str());
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(), std::vector<std::u16string>{u"Quorvel"});
    sp::PortInfo p1;
    p1.pName = std::u16string(u"P1");
    ASSERT_EQ(sp::addPortEx(u"", 1, p1, u"Quorvel"), 0u) << spooler_->log();
    // A name the spooler lists already (another monitor's) adds nothing.
    sp::PortInfo nul;
    nul.pName = std::u16string(u"nul:");
    // The call succeeds although nothing is added; the next line shows that the port list is
    // unchanged.
    EXPECT_EQ(sp::addPortEx(u"", 1, nul, u"Quorvel"), 0u);
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"P1", u"Quorvel"}));
    RegKey k;
    EXPECT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, kMonitorKey + u"\\Ports\\P1", platform::registry::KEY_READ, k), 0u);
    // The default port has no key: it is inserted on every load and skipped on every save.
    EXPECT_NE(regOpenKey(HKEY_LOCAL_MACHINE, kMonitorKey + u"\\Ports\\Quorvel", platform::registry::KEY_READ, k), 0u);

    spooler_->stop();
    ASSERT_TRUE(spooler_->start()) << spooler_->log();
    // After the restart P1 can come only from its registry key, as the list in memory is gone.
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"P1", u"Quorvel"}));
    EXPECT_EQ(sp::deletePort(u"", nullptr, u"P1"), 0u);
    EXPECT_EQ(names(), std::vector<std::u16string>{u"Quorvel"});
    // With the key gone as well, a later start would not bring the port back.
    EXPECT_NE(regOpenKey(HKEY_LOCAL_MACHINE, kMonitorKey + u"\\Ports\\P1", platform::registry::KEY_READ, k), 0u);
}

TEST_F(OwnMonitorCaptureTest, ServerUnreachableWithRedundancyKeepsTheJobQueued) {
    start({{u"PreSpoolCheck", 1}, {u"RedundancyMode", 2}});
    // The service answers the check, but reports the server as unreachable; in mode 2 the monitor
    // then does not take the job.
    auto service = startService("", kPreCheckUnreachable);
    const uint32_t job = print("held back");
    // StartDocPort fails and the spooler tries again: only checks arrive.
    ASSERT_TRUE(service->waitForMessages(2, 60s)) << spooler_->log();
    // 17 is the type of the check. Two of them and no 18 mean that the job was tried again and
    // never handed over.
    for (const auto& m : service->messages()) EXPECT_EQ(m[0], 17);
    // The job stays queued, not deleted.
    EXPECT_TRUE(quorvel::testing::waitForJob(u"QPrinter", job, 30s, [](const sp::JobInfo& j) {
        return (j.Status & sp::JOB_STATUS_DELETING) == 0;
    }));
    // Each attempt takes its spool file away again (none piles up).
    EXPECT_TRUE(spoolFolderEmptied());
}

TEST_F(OwnMonitorCaptureTest, ServerUnreachableWithoutRedundancySpools) {
    // Same answer as in the test above, only the mode differs: with 1 the job is captured all the
    // same.
    start({{u"PreSpoolCheck", 1}, {u"RedundancyMode", 1}});
    auto service = startService("", kPreCheckUnreachable);
    const uint32_t job = print("spooled anyway");
    ASSERT_TRUE(service->waitForMessages(2, 60s)) << spooler_->log();
    const SpoolDone d = decodeSpoolDone(service->messages()[1]);
    EXPECT_EQ(d.type, 18u);
    // The unreachable code goes along with the hand-over, with an empty text because the service
    // gave none.
    EXPECT_EQ(d.preCheckCode, kPreCheckUnreachable);
    EXPECT_EQ(d.preCheckText, "");
    EXPECT_EQ(d.jobId, job);
}

TEST_F(OwnMonitorCaptureTest, ClearDevModeDropsTheOwnersDeviceMode) {
    start({{u"clearDevMode", 1}});
    auto service = startService();
    {
        sp::ScopedPrinter printer;
        ASSERT_EQ(sp::openPrinter(u"QPrinter", printer.put()), 0u);
        sp::PrinterInfo info;
        sp::DevMode dm;
        dm.setDeviceName(u"QPrinter");
        // dmFields names the members that are valid; without DM_COPIES the 4 would not count.
        dm.dmFields = sp::DM_COPIES;
        dm.dmCopies = 4;
        info.pDevMode = dm;
        // Level 9 sets the device mode of the current user, not the printer's default; the value
        // read below is where it is stored.
        ASSERT_EQ(sp::setPrinter(printer.get(), 9, &info, 0), 0u);
    }
    const auto perUser = [] {
        // With no buffer only the size comes back; it stays 0 when the value does not exist.
        uint32_t needed = 0;
        regReadBinary(platform::registry::Root::user(0), u"Printers\\DevModePerUser", u"QPrinter", nullptr, 0,
                      &needed);
        return needed;
    };
    // Proves that the value was there, as otherwise the final check would pass without anything
    // having been cleared.
    ASSERT_GT(perUser(), 0u);
    print("with copies");
    ASSERT_TRUE(service->waitForMessages(1, 60s)) << spooler_->log();
    const SpoolDone d = decodeSpoolDone(service->messages()[0]);
    // The job kept the owner's device mode; afterwards it is gone.
    EXPECT_EQ(readRecord(d.record).copies, 4);
    // Polled for up to 10 seconds (200 times 50 ms), as the value may be removed only after the
    // hand-over has arrived.
    for (int i = 0; i < 200 && perUser() != 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(perUser(), 0u);
}
