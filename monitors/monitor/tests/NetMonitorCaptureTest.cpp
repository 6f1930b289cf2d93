// The wrapping monitor loaded by spoolerd over the spooler's own Standard
// TCP/IP monitor: jobs of other printers reach a raw TCP sink through it;
// jobs of product printers are captured and handed to a stand-in service.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/src/registry/RegistryHelpers.h"
#include "monitors/common/MonitorMessages.h"
#include "monitors/common/tests/MonitorTestSupport.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/XcvData.h"
#include "testing/Eventually.h"
#include "testing/TempRoot.h"
#include "testing/peers/Peers.h"
#include "testing/spooler/SpoolerFixture.h"

namespace sp = platform::spooler;
namespace fs = std::filesystem;
using namespace quorvel::monitors;
using namespace quorvel::monitors::testing;
using namespace std::chrono_literals;

namespace {

// The session of the printing caller, and also the one the tray is started in, so a captured job
// can be matched to its user.
constexpr uint32_t kSession = 9;
const std::u16string kProduct = u"SOFTWARE\\Quorvel";
const std::u16string kPrinters = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\";

// Runs a real spooler daemon with the monitor library in it. Setup is split in two: SetUp writes
// the registry values each test needs, and the test calls start() itself once it has added its
// own, because the monitor reads its configuration while it initialises.
class NetMonitorCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sink_.start(true));
        RegKey k;
        ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, kProduct, platform::registry::KEY_ALL_ACCESS, k), 0u);
        regWriteString(HKEY_LOCAL_MACHINE, kProduct, u"SpoolPath", u"UseDefaultSpoolDirectory");
        // Switches the port log on, since the tests check the path a job took by the lines in it.
        regWriteDword(HKEY_LOCAL_MACHINE, kProduct, u"PortLog", 1);
    }

    void start() {
        spooler_ = std::make_unique<quorvel::testing::SpoolerDaemon>();
        ASSERT_TRUE(spooler_->running()) << spooler_->log();
        sp::MonitorInfo m;
        m.pName = std::u16string(u"Quorvel Net");
        m.pEnvironment = std::u16string(sp::kEnvironment);
        const std::string lib = QUORVELNETMON_LIBRARY;
        // Widens character by character, which is right only for an ASCII library path.
        m.pDLLName = std::u16string(lib.begin(), lib.end());
        ASSERT_EQ(sp::addMonitor(u"", 2, m), 0u) << spooler_->log();
        // A raw port of the wrapped monitor, added through its XcvData.
        sp::PortData1 d;
        d.sztPortName = u"QNET1";
        d.sztHostAddress = u"127.0.0.1";
        d.sztIPAddress = u"127.0.0.1";
        d.dwProtocol = sp::PROTOCOL_RAWTCP_TYPE;
        // The sink's own port, so whatever the wrapped monitor sends to its device ends up in
        // sink_.
        d.dwPortNumber = sink_.port();
        d.sztSNMPCommunity = u"public";
        d.dwSNMPDevIndex = 1;
        sp::PrinterDefaults def;
        def.DesiredAccess = sp::SERVER_ACCESS_ADMINISTER;
        sp::ScopedPrinter xcv;
        // The name addresses the monitor itself rather than a printer, and the handle is opened
        // with administer access for the AddPort request.
        ASSERT_EQ(sp::openPrinter(u",XcvMonitor Quorvel Net", xcv.put(), &def), 0u) << spooler_->log();
        const auto bytes = d.toBytes();
        // There are two results to check: the return value of the call and the status the monitor
        // writes. Starting status at 1 makes the check for 0 fail if nothing was written.
        uint32_t needed = 0, status = 1;
        ASSERT_EQ(sp::xcvData(xcv.get(), u"AddPort", bytes.data(), uint32_t(bytes.size()), nullptr, 0, &needed,
                              &status),
                  0u);
        ASSERT_EQ(status, 0u);
        spoolFolder_ = *platform::paths::toNative(regReadString(
            HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers", u"DefaultSpoolDirectory"));
    }

    // A printer on the port; with a queue UUID it belongs to a product queue.
    void addPrinter(const std::u16string& name, const std::u16string& queue = u"", uint32_t localPrinter = 0) {
        ASSERT_EQ(quorvel::testing::addPrinter(name, u"QNET1"), 0u) << spooler_->log();
        // A printer without the UUID belongs to no queue, so the monitor passes its jobs through.
        if (queue.empty()) return;
        RegKey k;
        ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, kProduct + u"\\Queues\\" + queue,
                               platform::registry::KEY_ALL_ACCESS, k),
                  0u);
        regWriteDword(HKEY_LOCAL_MACHINE, kProduct + u"\\Queues\\" + queue, u"localPrinter", localPrinter);
        // Links the printer to the queue key made above; isProductPrinter goes from the name to
        // this UUID and then to the queue's localPrinter value.
        ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, kPrinters + name, u"QuorvelUUID", queue));
    }

    uint32_t print(const std::u16string& printer, const std::string& data) {
        // Prints as a caller with a known session and logon id, 9 and 0x42, which the capture test
        // expects to find again in the message to the service.
        sp::CallerScope owner({0, kSession, 0x42, 0});
        uint32_t job = 0;
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_EQ(quorvel::testing::printBytes(printer, data, u"net.txt", &job), 0u);
        return job;
    }

    std::string portLog() const { return readFile((platform::paths::logDir() / "quorvelportlog.txt").string()); }

    quorvel::testing::TempRoot root_;
    quorvel::testing::peers::RawSink sink_;
    // Held by pointer so that start() decides when the daemon begins. Declared after root_ and
    // sink_, it is destroyed before them.
    std::unique_ptr<quorvel::testing::SpoolerDaemon> spooler_;
    fs::path spoolFolder_;
};

}  // namespace

TEST_F(NetMonitorCaptureTest, OtherPrintersPassThroughToTheDevice) {
    start();
    addPrinter(u"Plain");
    // Has a queue, but one marked as a local printer, so it must pass through just like the
    // printer without a queue.
    addPrinter(u"LocalQueue", u"{A1}", 1);
    auto service = startService();
    const uint32_t first = print(u"Plain", "plain bytes|");
    // "plain bytes|" is 12 bytes and "local queue" another 11, hence the 23 awaited below. The
    // wait counts the total received, not the bytes of one job.
    ASSERT_TRUE(sink_.waitForBytes(12, 60s)) << spooler_->log();
    EXPECT_TRUE(quorvel::testing::waitForJobEnd(first, 60s).has_value());
    print(u"LocalQueue", "local queue");
    ASSERT_TRUE(sink_.waitForBytes(23, 60s)) << spooler_->log();
    EXPECT_EQ(sink_.received(), "plain bytes|local queue");
    // The service was running and reachable, so an empty list shows that neither job was captured.
    EXPECT_TRUE(service->messages().empty());
    const std::string log = portLog();
    EXPECT_NE(log.find("Built: "), std::string::npos) << log;
    EXPECT_NE(log.find("StartDocPort passthrough begin printer name: Plain\n"), std::string::npos) << log;
    EXPECT_NE(log.find("StartDocPort passthrough end printer name: Plain call succeeded\n"), std::string::npos);
    EXPECT_NE(log.find("WritePort this is not a Quorvel port \n"), std::string::npos);
    EXPECT_NE(log.find("OpenPort \n"), std::string::npos);
}

TEST_F(NetMonitorCaptureTest, ProductPrinterJobIsCaptured) {
    regWriteDword(HKEY_LOCAL_MACHINE, kProduct, u"PortDeleteJobOnSpoolDone", 1);
    start();
    addPrinter(u"Product", u"{B2}");
    auto service = startService();
    // The tray supplies the client address that is expected in the message as "thin-7".
    auto tray = startTray(kSession, u"thin-7");
    const uint32_t job = print(u"Product", "captured data");
    ASSERT_TRUE(service->waitForMessages(1, 60s)) << spooler_->log();
    const SpoolDone d = decodeSpoolDone(service->messages()[0]);
    EXPECT_EQ(d.type, 1u);
    EXPECT_EQ(d.jobId, job);
    EXPECT_EQ(d.sessionId, kSession);
    EXPECT_EQ(d.logonLow, 0x42u);
    EXPECT_EQ(d.address, "thin-7");
    // The file is read through the path in the message, as the receiver would find it, and must
    // hold the printed bytes unchanged.
    EXPECT_EQ(readFile(platform::paths::toNative(d.spoolFile)->string()), "captured data");
    const RecordSummary r = readRecord(d.record);
    EXPECT_EQ(r.printerName, u"Product");
    EXPECT_EQ(r.portName, u"QNET1");
    EXPECT_EQ(r.document, u"net.txt");
    // PortDeleteJobOnSpoolDone: the spooler job is deleted after the hand-over.
    EXPECT_EQ(quorvel::testing::waitForJobEnd(job, 60s), sp::JOB_OUTCOME_DELETED);
    // Nothing reached the device.
    EXPECT_FALSE(sink_.waitForBytes(1, 500ms));
    const std::string log = portLog();
    EXPECT_NE(log.find("StartDocPort printer name: Product\n"), std::string::npos) << log;
    EXPECT_NE(log.find("WritePort this is a Quorvel port \n"), std::string::npos) << log;
    EXPECT_NE(log.find("EndDocPort Getting thin client IP\t"), std::string::npos) << log;
    EXPECT_NE(log.find("EndDocPort end\t"), std::string::npos) << log;
}

// The job is kept paused in the spooler, and the user told so.
TEST_F(NetMonitorCaptureTest, ServiceUnreachableAtEndDoc) {
    // With no wait for the service, and none started in this test, the hand-over gives up quickly.
    regWriteDword(HKEY_LOCAL_MACHINE, kProduct, u"ServicePipeWaitSeconds", 0);
    start();
    addPrinter(u"Product", u"{C3}");
    auto tray = startTray(kSession, u"");
    const uint32_t job = print(u"Product", "lost?");
    // Two messages are awaited because the one checked is the second; the first is left unchecked.
    ASSERT_TRUE(tray->waitForMessages(2, 60s)) << spooler_->log();
    EXPECT_EQ(tray->messages()[1], Bytes{TRAY_SERVICE_UNREACHABLE_JOB_KEPT});
    // The job must still exist in the paused state, which is looked for by polling since it is set
    // in another process.
    EXPECT_TRUE(quorvel::testing::waitForJob(u"Product", job, 30s, [](const sp::JobInfo& j) {
        return (j.Status & sp::JOB_STATUS_PAUSED) != 0;
    })) << spooler_->log();
    // The capture's own files, named with the prefix "Quo", must be gone from the spool folder.
    // The check is repeated because the removal may come after the tray message.
    EXPECT_TRUE(quorvel::testing::eventually([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(spoolFolder_, ec))
            if (e.path().filename().string().rfind("Quo", 0) == 0) return false;
        return true;
    }));
}
