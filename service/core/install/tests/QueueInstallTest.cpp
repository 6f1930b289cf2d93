/*
 * Drives client::installPrinter and installOrUpdatePrinter through success, refusal and failure,
 * and compares the returned code with what is left in the spooler and the registry and with the
 * status sent to the server in command 9. Tests start the service first, then alter the server's
 * script, stop a partner or plant a printer, and install. The report arrives after the call has
 * returned, so it is waited for before the recorded requests are cleared for another install. The
 * returned code and the reported status are separate numbers: 9 goes with status 4, 10 with status
 * 3.
 */
#include "service/core/install/tests/InstallTestSupport.h"

using namespace install_test;
using client::CregistryClient;
using client::kInstallFailed;
using client::kInstallNoSuchQueue;
using client::kInstallOk;
namespace sp = platform::spooler;

namespace {

// Enumerates twice: the first call has no buffer and only fetches the size into needed, so its
// error is expected and dropped; the second fills the list. If that one fails, the port counts as
// absent.
bool portExists(const std::u16string& name) {
    std::vector<sp::PortInfo> ports;
    uint32_t needed = 0, returned = 0;
    (void)sp::enumPorts(u"", 1, nullptr, 0, &needed, &returned);
    if (sp::enumPorts(u"", 1, &ports, needed, &needed, &returned) != sp::ERROR_SUCCESS) return false;
    for (const auto& p : ports)
        if (p.pPortName.str() == name) return true;
    return false;
}

// A type of its own gives these tests their suite name; the set-up is all Workstation's.
class QueueInstall : public Workstation {};

}  // namespace

TEST_F(QueueInstall, InstallsTheServersQueueWithItsPackageDriver) {
    startService();
    // Both strings are read and written by the call: the printer goes in empty and comes back with
    // the name from the server's data.
    std::u16string queue, printer = u"";
    queue = kQueue;
    ASSERT_EQ(client::installPrinter(*service_, queue, printer, false, u""), kInstallOk);
    EXPECT_EQ(printer, kPrinter);
    EXPECT_EQ(queue, kQueue);

    // The printer on the product port named by the queue, with the package's driver.
    ASSERT_TRUE(printerExists(kPrinter));
    EXPECT_EQ(getPrinterDriverName(kPrinter), kModel);
    EXPECT_EQ(getPrinterPortName(kPrinter), kQueue);
    EXPECT_EQ(getPrinterComment(kPrinter), u"Near the lifts");
    EXPECT_EQ(getPrinterLocation(kPrinter), u"Floor 2");

    // The records: the queue (with the server asked, not the one the data
    // named), the printer's link, the model's package and its file.
    EXPECT_TRUE(CregistryClient::regQueueExists(kQueue));
    EXPECT_EQ(CregistryClient::regReadQueueServerUUID(kQueue), client::testing::ServiceTestConfig{}.defaultServer);
    EXPECT_EQ(CregistryClient::regReadQueueModel(kQueue), kModel);
    EXPECT_EQ(CregistryClient::regReadQueueIp(kQueue), u"10.1.2.3");
    EXPECT_EQ(CregistryClient::regReadQueueConfigUUID(kQueue), u"config-1");
    EXPECT_EQ(CregistryClient::regReadPrinterQueueUuid(kPrinter), kQueue);
    EXPECT_EQ(CregistryClient::regReadModelDriverPackage(kModel), u16(kPackage));
    std::u16string file;
    ASSERT_TRUE(CregistryClient::regReadDriverPackageFileName(u16(kPackage), file));
    // The registry holds the Windows path, the next check looks for the same file under the root's
    // drives/c.
    EXPECT_EQ(file, u"C:\\Quorvel\\drivers\\maker.cab");
    EXPECT_TRUE(fs::exists(root_.path() / "drives/c/Quorvel/drivers/maker.cab"));

    // The conversation: command 8 by queue id, the client driver status, the report.
    auto requests = requestsOf(server_, 8);
    // Fatal, because the checks below index the first element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].text("queueIdentifier"), u8(kQueue));
    EXPECT_EQ(requests[0].text("text"), "");
    EXPECT_EQ(requests[0].number("value2"), 2);
    EXPECT_EQ(requests[0].number("installStatus"), 0);  // not an inbox model
    EXPECT_EQ(requests[0].number("installCode"), 0);    // no such driver yet
    // Also waits for the report. Without that, back() on the next line could meet an empty list,
    // and a late report could be taken for that of the second install.
    EXPECT_EQ(reportedStatus(server_), std::optional<int64_t>(0));
    EXPECT_EQ(requestsOf(server_, 9).back().text("text"), "report-1");

    // A second install finds it installed: 9, reported with status 4.
    server_.clearRequests();
    EXPECT_EQ(install(), 9u);
    EXPECT_EQ(reportedStatus(server_), std::optional<int64_t>(4));
}

TEST_F(QueueInstall, UpdateReconfiguresTheStandardTcpIpPortWhenTheSettingsChanged) {
    // With bidiPort set the printer gets a Standard TCP/IP port named after itself, instead of the
    // product port named by the queue id.
    startService({{u"bidiPort", 1}});
    ASSERT_EQ(install(), 1u);
    const std::u16string port = getPrinterPortName(kPrinter);
    EXPECT_EQ(port, kPrinter);  // a Standard TCP/IP port named after the printer
    ASSERT_TRUE(isTcpMonitorPort(port));
    // Stops the test if there is no configuration, as the next line dereferences it.
    ASSERT_TRUE(quorvel::testing::tcpPortConfig(port));
    EXPECT_EQ(u8(quorvel::testing::tcpPortConfig(port)->sztIPAddress), "10.1.2.3");

    // Only these three fields change. The model and the package stay as installed, so the update
    // concerns the address, the port number and the comment.
    script([](quorvel::testing::FakeServerScript& s) {
        s.installation.info.text8 = "10.9.8.7";
        s.installation.info.number10 = 9101;
        s.installation.info.wide3 = u"Moved";
    });
    EXPECT_EQ(install(true), 1u);
    EXPECT_EQ(getPrinterPortName(kPrinter), port);  // the same port, new settings
    auto config = quorvel::testing::tcpPortConfig(port);
    ASSERT_TRUE(config);
    EXPECT_EQ(u8(config->sztIPAddress), "10.9.8.7");
    EXPECT_EQ(config->dwPortNumber, 9101u);
    EXPECT_EQ(CregistryClient::regReadQueueIp(kQueue), u"10.9.8.7");
    EXPECT_EQ(CregistryClient::regReadQueuePort(kQueue), 9101u);
    EXPECT_EQ(getPrinterComment(kPrinter), u"Moved");
    // The temporary printer belongs to driver updates and must not remain after one.
    EXPECT_FALSE(printerExists(client::kDriverUpdateTempPrinter));

    // An update of a queue the registry does not know asks nobody.
    ASSERT_TRUE(server_.waitForCommand(9, 2));
    // The reports of both installations are in by now; one arriving later would break the check
    // for an empty request list.
    server_.clearRequests();
    std::u16string unknown = u"00000000-0000-4000-8000-000000000099", printer;
    // The code is kInstallOk although nothing was done, so only the empty request list shows that
    // the server was left alone.
    EXPECT_EQ(client::installPrinter(*service_, unknown, printer, true, u""), kInstallOk);
    EXPECT_TRUE(server_.requests().empty());
}

// Each case makes one change to the good queue and expects the same clean state afterwards: no
// queue record, no printer, no port.
TEST_F(QueueInstall, RefusalsAndFailuresLeaveNothingInstalled) {
    startService();
    struct Case {
        const char* name;
        std::function<void(quorvel::testing::FakeServerScript&)> change;
        uint32_t result;
        // Empty when the client must send no command 9 at all, which is expected only of the first
        // three cases.
        std::optional<int64_t> report;
    };
    const fs::path broken = fs::path(server_.fileFolder()) / "broken.cab";
    writeFile(broken, "this is not a cabinet");
    // Different causes can share a code: value7 = 10 and value11 = 3 both give 16, and the package
    // and data errors all give 2 with status 1.
    const Case cases[] = {
        {"server declines", [](auto& s) { s.installation.answer = 0; }, 13, std::nullopt},
        {"server refuses", [](auto& s) { s.installation.answer = 7; }, 5, std::nullopt},
        {"no driver for this system", [](auto& s) { s.installation.driver.value7 = 5; }, 11, std::nullopt},
        {"nothing to install", [](auto& s) { s.installation.driver.value7 = 6; }, 2, 1},
        {"client too old", [](auto& s) { s.installation.driver.value7 = 10; }, 16, 1},
        {"driver too new", [](auto& s) { s.installation.driver.value11 = 3; }, 16, 1},
        {"broken package", [&](auto& s) { s.installation.driverFile = broken.string(); }, 2, 1},
        {"package name leaving its folder", [](auto& s) { s.installation.driver.text1 = "..\\..\\evil"; }, 2, 1},
        {"model not in the package", [](auto& s) { s.installation.info.wide5 = u"Maker Other"; }, 2, 1},
        // The server answered: data naming no usable printer is a failed
        // installation (2, said to the server), not "Unable to contact server".
        {"no printer name in the data", [](auto& s) { s.installation.info.wide1.clear(); }, 2, 1},
        {"printer name that cannot be one", [](auto& s) { s.installation.info.wide1 = u"a\\b"; }, 2, 1},
        {"queue id that cannot name a key", [](auto& s) { s.installation.info.text4 = "x\\y"; }, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to the good queue first, so that a case carries only its own change and not those
        // of the cases before it.
        resetScript();
        script(c.change);
        server_.clearRequests();
        EXPECT_EQ(install(), c.result);
        // Where no report is expected, this uses up the short wait that follows command 8, as
        // absence can only be shown by waiting.
        EXPECT_EQ(reportedStatus(server_), c.report);
        EXPECT_FALSE(CregistryClient::regQueueExists(kQueue));
        EXPECT_FALSE(printerExists(kPrinter));
        // Port deletion may finish after install has returned; looking for the port without this
        // wait could still find it.
        ASSERT_TRUE(waitForPortDeletions(std::chrono::seconds(60)));
        EXPECT_FALSE(portExists(kQueue));
    }
}

// A printer on a foreign port has taken the name. The client returns 10 and reports 3, unlike the
// 9 and 4 for its own installed queue, and the printer stays on IP_1.
TEST_F(QueueInstall, APrinterOfTheSameNameThatIsNotTheProductsIsKept) {
    startService();
    ASSERT_EQ(quorvel::testing::addTcpPort(u"IP_1", "127.0.0.1", 9), 0u);
    ASSERT_EQ(quorvel::testing::addPrinter(kPrinter, u"IP_1"), 0u);
    EXPECT_EQ(install(), 10u);
    EXPECT_EQ(reportedStatus(server_), std::optional<int64_t>(3));
    EXPECT_EQ(getPrinterPortName(kPrinter), u"IP_1");
    EXPECT_FALSE(CregistryClient::regQueueExists(kQueue));
}

TEST_F(QueueInstall, ByPrinterNameWhenTheServerNoLongerHasTheQueue) {
    startService();
    ASSERT_EQ(install(), 1u);
    script([](auto& s) { s.installation.answer = 4; });
    // With the queue id left empty, the client asks by printer name instead.
    std::u16string queue, printer = kPrinter;
    EXPECT_EQ(client::installPrinter(*service_, queue, printer, false, u""), kInstallNoSuchQueue);
    // The server's side of the conversation ends when the connection closes.
    ASSERT_TRUE(server_.waitForCommand(8, 2));
    // This is the second command 8; the first, from the install above, was sent by queue id. Here
    // the printer's name travels in the text field.
    EXPECT_EQ(requestsOf(server_, 8).back().text("text"), u8(kPrinter));
    // Answer 4 does more than fail the call: the printer and the record made by the first install
    // are removed as well.
    EXPECT_FALSE(printerExists(kPrinter));
    EXPECT_FALSE(CregistryClient::regQueueExists(kQueue));
}

TEST_F(QueueInstall, WithoutTheServer) {
    startService();
    // Stopped only after startService, which needs the port of the running server.
    server_.stop();
    // With neither a server nor held data there is nothing to install from.
    EXPECT_EQ(install(), 4u);
    EXPECT_FALSE(CregistryClient::regQueueExists(kQueue));

    // Held data of a re-install: the inbox driver through printui, which this
    // workstation lacks: failed, the record removed again.
    client::QueueReinstallData held;
    held.printerName = kPrinter;
    held.ip = u"10.1.2.3";
    held.model = u"Generic Laser";
    held.port = 9100;
    std::u16string queue = kQueue, printer;
    EXPECT_EQ(client::installOrUpdatePrinter(*service_, queue, printer, false, &held, u""), kInstallFailed);
    // The name is taken from the held data even though the installation fails.
    EXPECT_EQ(printer, kPrinter);
    EXPECT_FALSE(CregistryClient::regQueueExists(kQueue));
}

TEST_F(QueueInstall, ServerUuidMismatchWithSeveralServers) {
    startService();
    // The script's server name is wrong in the other tests too, but matters only with this flag
    // set. TearDown clears it.
    CregistryClient::multipleServersDetected = true;
    EXPECT_EQ(install(), 17u);
    EXPECT_EQ(reportedStatus(server_), std::optional<int64_t>(1));
    EXPECT_FALSE(CregistryClient::regQueueExists(kQueue));
    EXPECT_TRUE(eventLogHas("Server reported itself as having serverUUID: server-as-sent."));

    // The data naming the server asked installs.
    script([](auto& s) { s.installation.info.text7 = u8(client::testing::ServiceTestConfig{}.defaultServer); });
    // Only the server's name has changed since the refusal, so that refusal left nothing that
    // blocks a new try.
    EXPECT_EQ(install(), 1u);
}

// In the printui method a failed unpacking must undo the download: both the archive in the driver
// directory and the package's file name in the registry go, so no record points to a missing file.
TEST_F(QueueInstall, APrintUiPackageThatCannotBeUnpackedIsRemoved) {
    startService();
    const fs::path broken = fs::path(server_.fileFolder()) / "broken.cab";
    writeFile(broken, "this is not a cabinet");
    script([&](auto& s) {
        s.installation.driver.value7 = client::kMethodPackagePrintUi;
        s.installation.driverFile = broken.string();
    });
    EXPECT_EQ(install(), 2u);
    EXPECT_TRUE(eventLogHas("driver unpacking failed, deleting driver archive: C:\\Quorvel\\drivers\\broken.cab"));
    EXPECT_FALSE(fs::exists(root_.path() / "drives/c/Quorvel/drivers/broken.cab"));
    std::u16string file;
    EXPECT_FALSE(CregistryClient::regReadDriverPackageFileName(u16(kPackage), file));
    EXPECT_FALSE(CregistryClient::regQueueExists(kQueue));
}

TEST_F(QueueInstall, ASpoolerThatDoesNotAnswerStopsBeforeTheServer) {
    startService();
    spooler_.stop();
    // The set-up allows two tries 10 ms apart, so this returns quickly although the logged text
    // speaks of 30 seconds.
    EXPECT_EQ(install(), 2u);
    EXPECT_TRUE(eventLogHas("Attempted installation of printer queue with id: " + u8(kQueue) +
                            "\nSpooler did not respond after 30 seconds, aborting installation."));
    // Shows the order of steps: the spooler is checked before the first request goes out.
    EXPECT_TRUE(server_.requests().empty());
}

#ifdef LAUNCHER_PATH
// Counterpart of the held-data part of WithoutTheServer: the same call succeeds once the inbox INF
// offers the model and the helper is in the install folder. Built only where LAUNCHER_PATH is
// defined, since the helper is linked from there.
TEST_F(QueueInstall, ReinstallFromHeldDataWithoutTheServerUsesTheInboxDriver) {
    // The inbox INF offers the model; the configuration helper runs printui.
    const fs::path inf = root_.path() / "drives/c/Windows/inf";
    writeFile(inf / "ntprint.inf", utf16le(makerInf()));
    writeFile(inf / "makerdrv.dll", "maker driver");
    writeFile(inf / "maker.gpd", "maker data");
    const fs::path programs = root_.path() / "drives/c/Program Files/Quorvel";
    fs::create_directories(programs);
    // InstallDir, written below, must name this folder, or the helper is not found.
    fs::create_symlink(LAUNCHER_PATH, programs / "quorvelconfig");
    startService();
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"InstallDir",
                               u"C:\\Program Files\\Quorvel\\"));
    server_.stop();

    client::QueueReinstallData held;
    held.printerName = kPrinter;
    held.ip = u"10.1.2.3";
    held.lprName = u"lp1";
    held.model = kModel;
    held.port = 515;
    held.networkPrintProtocol = 2;
    std::u16string queue = kQueue, printer;
    EXPECT_EQ(client::installOrUpdatePrinter(*service_, queue, printer, false, &held, u""), kInstallOk);
    EXPECT_EQ(printer, kPrinter);
    ASSERT_TRUE(printerExists(kPrinter));
    EXPECT_EQ(getPrinterDriverName(kPrinter), kModel);
    // bidiPort is not set, so the printer is on the product port, named by the queue id.
    EXPECT_EQ(getPrinterPortName(kPrinter), kQueue);
    // No server was reached; the record takes the configured one.
    EXPECT_EQ(CregistryClient::regReadQueueServerUUID(kQueue), client::testing::ServiceTestConfig{}.defaultServer);
    EXPECT_EQ(CregistryClient::regReadQueueLprName(kQueue), u"lp1");
    EXPECT_EQ(CregistryClient::regReadQueuePort(kQueue), 515u);
    // The held data sets neither the community nor the index. These are defaults, not the equal
    // values in the script of the stopped server.
    EXPECT_EQ(CregistryClient::regReadQueueSnmpCommunity(kQueue), u"public");
    EXPECT_EQ(CregistryClient::regReadQueueSnmpIndex(kQueue), 1u);
    EXPECT_EQ(CregistryClient::regReadQueueNetworkPrintProtocol(kQueue), 2u);
}
#endif
