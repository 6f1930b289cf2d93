// Updates of an installed queue by the inbox routes: the INF through printui
// (method 0), the inbox driver through printui (method 1) and the INF
// through the manual installer (method 3).
#include "service/core/install/tests/PrintUiRouteSupport.h"

using namespace install_test;
using client::CregistryClient;
using client::kInstallFailed;
using client::kInstallOk;
using client::kStatusFailed;
using client::kStatusInstalled;

namespace {

constexpr uint32_t kQueued = 0x1, kKeepPrintedJobs = 0x100, kEnableBidi = 0x800;

struct UpdateCase {
    const char* name;
    uint16_t method;
    uint32_t bidiPort;     // a Standard TCP/IP port named after the printer, else the product port
    std::u16string model;  // the model the server's data names now
    uint32_t result;
    // The printer name the server's data gives now.
    std::u16string serverPrinter = kPrinter;
    // A temporary printer of an interrupted update is left on the queue's port.
    bool leftoverTemporaryPrinter = false;
    // The Standard TCP/IP port goes to the loopback address and is never reconfigured.
    uint32_t bidiPortLoopback = 0;
};

const std::u16string kRenamed = u"Office Printer Renamed";

const UpdateCase kUpdateCases[] = {
    {"inbox INF through printui, product port", client::kMethodInboxInfPrintUi, 0, kSecondModel, kInstallOk},
    {"inbox INF through printui, TCP/IP port", client::kMethodInboxInfPrintUi, 1, kSecondModel, kInstallOk},
    {"inbox driver through printui, product port", client::kMethodInboxPrintUi, 0, kSecondModel, kInstallOk},
    {"inbox driver through printui, TCP/IP port", client::kMethodInboxPrintUi, 1, kSecondModel, kInstallOk},
    {"inbox INF through the manual installer, product port", client::kMethodInboxInfManual, 0, kSecondModel,
     kInstallOk},
    {"inbox INF through the manual installer, TCP/IP port", client::kMethodInboxInfManual, 1, kSecondModel, kInstallOk},
    {"model missing from the inbox INF, printui", client::kMethodInboxInfPrintUi, 0, u"Maker Other", kInstallFailed},
    {"model missing from the inbox INF, inbox driver", client::kMethodInboxPrintUi, 1, u"Maker Other", kInstallFailed},
    {"model missing from the inbox INF, manual installer", client::kMethodInboxInfManual, 0, u"Maker Other",
     kInstallFailed},
    {"the data names the printer anew, printui", client::kMethodInboxPrintUi, 0, kSecondModel, kInstallOk, kRenamed},
    {"the data names the printer anew, manual installer", client::kMethodInboxInfManual, 1, kSecondModel, kInstallOk,
     kRenamed},
    {"a temporary printer left behind", client::kMethodInboxInfPrintUi, 0, kSecondModel, kInstallOk, kPrinter, true},
    {"TCP/IP port to the loopback address", client::kMethodInboxPrintUi, 1, kSecondModel, kInstallOk, kPrinter, false,
     1},
    {"a temporary printer left behind, model missing", client::kMethodInboxPrintUi, 1, u"Maker Other", kInstallFailed,
     kPrinter, true},
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class QueueUpdate : public PrintUiWorkstation, public ::testing::WithParamInterface<UpdateCase> {};

// What an update must leave as it was, or set, on the queue's printer.
struct QueueState {
    std::u16string driver, port, comment, location, link;
    std::u16string model, ip, lprName, configId, server;
    uint32_t portNumber = 0, attributes = 0;
    uint64_t lastAccessed = 0;
};

QueueState stateOfQueue() {
    QueueState s;
    s.driver = getPrinterDriverName(kPrinter);
    s.port = getPrinterPortName(kPrinter);
    s.comment = getPrinterComment(kPrinter);
    s.location = getPrinterLocation(kPrinter);
    s.link = CregistryClient::regReadPrinterQueueUuid(kPrinter);
    s.model = CregistryClient::regReadQueueModel(kQueue);
    s.ip = CregistryClient::regReadQueueIp(kQueue);
    s.lprName = CregistryClient::regReadQueueLprName(kQueue);
    s.configId = CregistryClient::regReadQueueConfigUUID(kQueue);
    s.server = CregistryClient::regReadQueueServerUUID(kQueue);
    s.portNumber = CregistryClient::regReadQueuePort(kQueue);
    getPrinterAttributes(kPrinter, s.attributes);
    s.lastAccessed = CregistryClient::regReadQueueLastAccessed(kQueue);
    return s;
}

}  // namespace

TEST_P(QueueUpdate, ChangesDriverAndSettingsAndKeepsThePrinter) {
    const UpdateCase& c = GetParam();
    SCOPED_TRACE(c.name);
    writeInboxInf({"Maker Office 2"});
    startPrintUiService({{u"bidiPort", c.bidiPort}, {u"bidiPortLoopback", c.bidiPortLoopback}});

    // Installed from the package (method 4) with the first model.
    ASSERT_EQ(install(), 1u);
    ASSERT_TRUE(server_.waitForCommand(9, 1));
    // Marks an update must not touch: the printed-jobs and queued
    // attributes and the last-accessed time.
    ASSERT_TRUE(addPrinterAttributes(kPrinter, kKeepPrintedJobs | kEnableBidi, kQueued));
    ASSERT_TRUE(CregistryClient::regPinQueueLastAccessed(kQueue));
    const QueueState before = stateOfQueue();
    ASSERT_EQ(before.driver, kModel);
    if (c.leftoverTemporaryPrinter) {
        ASSERT_EQ(quorvel::testing::addPrinter(client::kDriverUpdateTempPrinter, before.port), 0u);
    }

    server_.clearRequests();
    script([&](quorvel::testing::FakeServerScript& s) {
        auto& i = s.installation;
        i.info.wide2 = u"Floor 3";
        i.info.wide3 = u"Moved";
        i.info.wide1 = c.serverPrinter;
        i.info.wide5 = c.model;
        i.info.text8 = "10.9.8.7";
        i.info.text9 = "lp2";
        i.info.number10 = 9101;
        i.driver.text1 = "";
        i.driver.text4 = "config-2";
        i.driver.value7 = c.method;
        i.driverFile = "";
    });
    std::u16string queue = kQueue, printer;
    EXPECT_EQ(client::installPrinter(*service_, queue, printer, true, u""), c.result);
    EXPECT_EQ(printer, kPrinter);
    EXPECT_EQ(reportedStatus(server_),
              std::optional<int64_t>(c.result == kInstallOk ? kStatusInstalled : kStatusFailed));
    const QueueState after = stateOfQueue();

    // Kept in every case: the printer and its port, the queue record and
    // the printer's link to it, the marks.
    EXPECT_TRUE(printerExists(kPrinter));
    EXPECT_FALSE(printerExists(client::kDriverUpdateTempPrinter));
    EXPECT_EQ(after.port, before.port);
    EXPECT_EQ(after.link, kQueue);
    EXPECT_EQ(CregistryClient::regReadQueueLocalName(kQueue), kPrinter);
    if (c.serverPrinter != kPrinter) {
        EXPECT_FALSE(printerExists(c.serverPrinter));
    }
    EXPECT_TRUE(CregistryClient::regQueueExists(kQueue));
    EXPECT_EQ(after.lastAccessed, before.lastAccessed);
    EXPECT_EQ(after.attributes & (kKeepPrintedJobs | kQueued), kKeepPrintedJobs);
    EXPECT_EQ(after.server, before.server);

    if (c.result == kInstallOk) {
        // The new driver on the same printer; the record, comment and
        // location of the new data; the port follows the new address.
        EXPECT_EQ(after.driver, c.model);
        EXPECT_EQ(after.model, c.model);
        EXPECT_EQ(after.ip, u"10.9.8.7");
        EXPECT_EQ(after.lprName, u"lp2");
        EXPECT_EQ(after.portNumber, 9101u);
        EXPECT_EQ(after.configId, u"config-2");
        EXPECT_EQ(after.comment, u"Moved");
        EXPECT_EQ(after.location, u"Floor 3");
        // Bidirectional support stays only where the service asks for it.
        EXPECT_EQ(after.attributes & kEnableBidi, c.bidiPort && !c.bidiPortLoopback ? kEnableBidi : 0u);
        if (c.bidiPort) {
            EXPECT_EQ(after.port, kPrinter);
            auto config = quorvel::testing::tcpPortConfig(after.port);
            ASSERT_TRUE(config);
            EXPECT_EQ(u8(config->sztIPAddress), c.bidiPortLoopback ? "127.0.0.1" : "10.9.8.7");
            EXPECT_EQ(config->dwPortNumber, c.bidiPortLoopback ? 9100u : 9101u);
        } else {
            EXPECT_EQ(after.port, kQueue);
        }
    } else {
        // A failed update changes neither the driver nor the record.
        EXPECT_EQ(after.driver, before.driver);
        EXPECT_EQ(after.model, before.model);
        EXPECT_EQ(after.ip, before.ip);
        EXPECT_EQ(after.portNumber, before.portNumber);
        EXPECT_EQ(after.configId, before.configId);
        EXPECT_EQ(after.comment, before.comment);
        EXPECT_EQ(after.attributes, before.attributes);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueUpdate, ::testing::ValuesIn(kUpdateCases),
                         [](const ::testing::TestParamInfo<UpdateCase>& info) {
                             return "case" + std::to_string(info.index);
                         });

TEST_F(PrintUiWorkstation, AnUpdateWithoutTheQueuesPrinterIsNoSuccess) {
    writeInboxInf({"Maker Office 2"});
    startPrintUiService();
    ASSERT_EQ(install(), 1u);
    ASSERT_TRUE(server_.waitForCommand(9, 1));
    // The printer was removed on this workstation; the record is still there.
    ASSERT_TRUE(deletePrinter(kPrinter));
    for (const uint16_t method : {client::kMethodInboxInfPrintUi, client::kMethodInboxPrintUi,
                                  client::kMethodInboxInfManual}) {
        SCOPED_TRACE(method);
        server_.clearRequests();
        script([&](quorvel::testing::FakeServerScript& s) {
            s.installation.info.wide5 = kSecondModel;
            s.installation.driver.value7 = method;
            s.installation.driverFile = "";
        });
        std::u16string queue = kQueue, printer;
        EXPECT_EQ(client::installPrinter(*service_, queue, printer, true, u""), kInstallFailed);
        EXPECT_EQ(reportedStatus(server_), std::optional<int64_t>(1));
        EXPECT_FALSE(printerExists(kPrinter));
        EXPECT_FALSE(printerExists(client::kDriverUpdateTempPrinter));
        EXPECT_EQ(CregistryClient::regReadQueueModel(kQueue), kModel);
    }
}
