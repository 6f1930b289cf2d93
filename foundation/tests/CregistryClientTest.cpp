/*
 * Checks the static readers and writers of CregistryClient against registry keys that each test
 * builds for itself. The fixture creates the machine's product key and resets the one static flag,
 * and its helpers add servers, printers and queues on top. Many tests write through the client and
 * read the raw value back, or write raw values and read through the client, so that stored form
 * and returned value are checked apart. A central theme is the two-way tie between a queue and a
 * printer: the queue record names the printer, and the printer key holds the queue's id. Several
 * results depend on the sorted order of the queue keys.
 */
#include "foundation/src/config/CregistryClient.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/registry/Registry.h"
#include "testing/TempRoot.h"

namespace reg = platform::registry;
using client::CredundancyListEntry;
using client::CregistryClient;
using Names = std::vector<std::u16string>;

namespace {

const std::u16string kProduct = u"SOFTWARE\\Quorvel";
const std::u16string kQueues = u"SOFTWARE\\Quorvel\\Queues\\";
// Queues under the current user sit one level deeper than the machine's, below QuorvelClient, so a
// path built from kQueues does not find them there.
const std::u16string kUserQueues = u"SOFTWARE\\Quorvel\\QuorvelClient\\Queues\\";
const std::u16string kPrinters = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\";
const std::u16string kServers = u"SOFTWARE\\Quorvel\\Servers\\";
// The three ids sort in the order kQ1, kQ2, kQ3. Tests that expect the first match or a whole list
// in order rely on this.
const std::u16string kQ1 = u"11111111-1111-4111-8111-111111111111";
const std::u16string kQ2 = u"22222222-2222-4222-8222-222222222222";
const std::u16string kQ3 = u"33333333-3333-4333-8333-333333333333";

class CregistryClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The flag is static and regDetectMultipleServers does not clear it, so a test that leaves
        // it true would change how queue servers are resolved in the tests that run after it.
        CregistryClient::multipleServersDetected = false;
        // This key is made under the machine root only. Tests that need the current user's product
        // key create it themselves, and one test checks that a write fails without it.
        makeKey(HKEY_LOCAL_MACHINE, kProduct);
    }
    void makeKey(const RegRoot& root, const std::u16string& path) {
        RegKey key;
        ASSERT_EQ(regCreateKey(root, path, reg::KEY_ALL_ACCESS, key), 0u);
    }
    // Opening for reading does not create the key, so the check leaves the registry as it was.
    bool exists(const RegRoot& root, const std::u16string& path) {
        RegKey key;
        return regOpenKey(root, path, reg::KEY_READ, key) == 0;
    }
    // An empty ip leaves the value out altogether. The server key then exists with a port and a
    // name, but regServerExists reports false for it.
    void makeServer(const std::u16string& server, const std::u16string& ip, uint32_t port) {
        makeKey(HKEY_LOCAL_MACHINE, kServers + server);
        if (!ip.empty()) regWriteString(HKEY_LOCAL_MACHINE, kServers + server, u"ip", ip);
        regWriteDword(HKEY_LOCAL_MACHINE, kServers + server, u"port", port);
        regWriteString(HKEY_LOCAL_MACHINE, kServers + server, u"name", u"Server " + server);
    }
    // The driver given here is compared with the model of the queue when machine queues are
    // listed, so it must match makeQueue's model for the queue to appear.
    void makePrinter(const std::u16string& name, const std::u16string& driver) {
        makeKey(HKEY_LOCAL_MACHINE, kPrinters + name);
        regWriteString(HKEY_LOCAL_MACHINE, kPrinters + name, u"Printer Driver", driver);
    }
    void makeQueue(const std::u16string& queue, const std::u16string& printer, bool localPrinter,
                   const std::u16string& model = u"Model X") {
        client::QueueSettings s;
        s.printerName = printer;
        s.model = model;
        s.localPrinter = localPrinter;
        // False when the printer has no key to link; the queue is written all the same.
        CregistryClient::regWriteQueue(queue, s);
        // Because the writer's result is ignored above, this is the check that the queue record
        // was really made.
        ASSERT_TRUE(CregistryClient::regQueueExists(queue));
    }

    quorvel::testing::TempRoot root_;
};

// ---- Single-value settings ------------------------------------------------------

TEST_F(CregistryClientTest, SettingsDefaultsAndRules) {
    // Nothing but the empty product key exists at this point, so each reader must return its
    // default.
    EXPECT_EQ(CregistryClient::regReadTrayIconMode(), 0u);
    EXPECT_EQ(CregistryClient::regReadFollowPrintListMaxSize(), 0u);
    EXPECT_FALSE(CregistryClient::regReadShowTrayMenuLogout());
    EXPECT_FALSE(CregistryClient::regReadReInstallPrinters());
    EXPECT_FALSE(CregistryClient::regReadServiceConfigured());
    EXPECT_EQ(CregistryClient::regReadDefaultServer(), u"");
    EXPECT_EQ(CregistryClient::regReadClientUniqueId(), u"");

    // The value 1 does not count as configured. The writer stores 2, and after that the reader
    // returns true.
    regWriteDword(HKEY_LOCAL_MACHINE, kProduct, u"ServiceConfigured", 1);
    EXPECT_FALSE(CregistryClient::regReadServiceConfigured());
    EXPECT_TRUE(CregistryClient::regWriteServiceConfigured());
    EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, kProduct, u"ServiceConfigured"), 2u);
    EXPECT_TRUE(CregistryClient::regReadServiceConfigured());

    // Beyond 16 bits: refused (not cut to their low bits), the default used.
    regWriteDword(HKEY_LOCAL_MACHINE, kProduct, u"ClientMode", 0x10003);
    regWriteDword(HKEY_LOCAL_MACHINE, kProduct, u"ServerPrintTimeout", 0x10005);
    // Here 5 reads as true, unlike the localPrinter and followPrint values of a queue, where
    // nothing but 1 counts.
    regWriteDword(HKEY_LOCAL_MACHINE, kProduct, u"ShowTrayMenuSelfService", 5);
    EXPECT_EQ(CregistryClient::regReadClientMode(), 0);
    EXPECT_EQ(CregistryClient::regReadServerPrintTimeout(), 0);
    // 0xFFFF is the largest value that fits in 16 bits, so it has to be accepted unchanged.
    regWriteDword(HKEY_LOCAL_MACHINE, kProduct, u"ClientMode", 0xFFFF);
    regWriteDword(HKEY_LOCAL_MACHINE, kProduct, u"ServerPrintTimeout", 5);
    EXPECT_EQ(CregistryClient::regReadClientMode(), 0xFFFF);
    EXPECT_EQ(CregistryClient::regReadServerPrintTimeout(), 5);
    EXPECT_TRUE(CregistryClient::regReadShowTrayMenuSelfService());
}

TEST_F(CregistryClientTest, ClientUniqueIdNamesAnotherValue) {
    regWriteString(HKEY_LOCAL_MACHINE, kProduct, u"hostId", u"the-id");
    regWriteString(HKEY_LOCAL_MACHINE, kProduct, u"NONE", u"never");
    // clientUniqueId holds the name of another value in the same key, and the id is read from
    // there: hostId leads to the-id.
    regWriteString(HKEY_LOCAL_MACHINE, kProduct, u"clientUniqueId", u"hostId");
    EXPECT_EQ(CregistryClient::regReadClientUniqueId(), u"the-id");
    // A value called NONE does exist, so an empty result shows that the word stops the lookup
    // before that value is read.
    regWriteString(HKEY_LOCAL_MACHINE, kProduct, u"clientUniqueId", u"NONE");
    EXPECT_EQ(CregistryClient::regReadClientUniqueId(), u"");
    // A name that leads to no value gives an empty id, not the name itself.
    regWriteString(HKEY_LOCAL_MACHINE, kProduct, u"clientUniqueId", u"missingValue");
    EXPECT_EQ(CregistryClient::regReadClientUniqueId(), u"");
}

// ---- Servers, models, packages -------------------------------------------------------

TEST_F(CregistryClientTest, ServerRecordsAndMultipleServers) {
    makeServer(u"S1", u"10.0.0.1", 9292);
    makeServer(u"S2", u"", 9393);
    EXPECT_TRUE(CregistryClient::regServerExists(u"S1"));
    // The list of servers counts keys and not usable servers, so S2 is among the two found below
    // even though it does not count as existing.
    EXPECT_FALSE(CregistryClient::regServerExists(u"S2"));  // no ip
    EXPECT_EQ(CregistryClient::regReadServerPort(u"S1"), 9292u);
    EXPECT_EQ(CregistryClient::regReadServerName(u"S1"), u"Server S1");
    ServerEndpoint endpoint = readServerEndpoint(u"S1");
    EXPECT_EQ(endpoint.host, "10.0.0.1");
    EXPECT_EQ(endpoint.port, 9292u);
    Names servers;
    CregistryClient::regListServers(servers);
    EXPECT_EQ(servers.size(), 2u);

    EXPECT_FALSE(CregistryClient::multipleServersDetected);
    // The flag changes when detection is run, not when a second server key appears, which is why
    // it is still false just before this call.
    CregistryClient::regDetectMultipleServers();
    EXPECT_TRUE(CregistryClient::multipleServersDetected);
    // One server is left after this, yet running detection again keeps the flag true. Code that
    // sets it back, such as SetUp, has to do so directly.
    regDeleteMachineKeyTree(kServers + u"S2");
    CregistryClient::regDetectMultipleServers();
    EXPECT_TRUE(CregistryClient::multipleServersDetected);  // never cleared
}

TEST_F(CregistryClientTest, ModelsAndDriverPackages) {
    EXPECT_TRUE(CregistryClient::regWriteModelDriverPackage(u"HP LaserJet 4", u"pkg-\u00E9"));
    EXPECT_EQ(CregistryClient::regReadModelDriverPackage(u"HP LaserJet 4"), u"pkg-\u00E9");
    std::string package = "x";
    // The lookup ignores case but needs the whole name: the lower-case form is found, while the
    // shorter "hp laserjet" is not.
    EXPECT_TRUE(CregistryClient::regFindModelDriverPackage(u"hp laserjet 4", package));
    // The package name comes back as UTF-8, where U+00E9 becomes the two bytes C3 A9.
    EXPECT_EQ(package, "pkg-\xC3\xA9");
    EXPECT_FALSE(CregistryClient::regFindModelDriverPackage(u"hp laserjet", package));
    // A failed lookup empties the output, so the package found by the earlier call does not linger
    // in it.
    EXPECT_EQ(package, "");

    EXPECT_TRUE(CregistryClient::regWriteDriverPackageFileName(u"pkg", u"pkg.cab"));
    std::u16string file;
    EXPECT_TRUE(CregistryClient::regReadDriverPackageFileName(u"pkg", file));
    EXPECT_EQ(file, u"pkg.cab");
    EXPECT_FALSE(CregistryClient::regReadDriverPackageFileName(u"other", file));
    Names models, packages;
    CregistryClient::regListInstalledModels(models);
    CregistryClient::regListDriverPackages(packages);
    EXPECT_EQ(models, Names{u"HP LaserJet 4"});
    EXPECT_EQ(packages, Names{u"pkg"});
    EXPECT_TRUE(CregistryClient::regDeleteInstalledModel(u"HP LaserJet 4"));
    EXPECT_TRUE(CregistryClient::regDeleteDriverPackage(u"pkg"));
    // Deleting a package that is already gone counts as success, so the call can be repeated.
    EXPECT_TRUE(CregistryClient::regDeleteDriverPackage(u"pkg"));  // gone already
    // The vector still holds the model from the first listing. Emptying it makes the next check
    // depend on the registry alone.
    models.clear();
    CregistryClient::regListInstalledModels(models);
    EXPECT_TRUE(models.empty());
}

TEST_F(CregistryClientTest, ModelWriterNeedsTheProductKey) {
    // This removes the key that SetUp made. The writer must then fail without creating it again.
    regDeleteMachineKeyTree(kProduct);
    EXPECT_FALSE(CregistryClient::regWriteModelDriverPackage(u"M", u"P"));
    EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, kProduct));
}

TEST_F(CregistryClientTest, NamesThatWouldAddressAnotherKeyAreRefused) {
    // This subkey is what a delete would hit if the name "Keep\\Sub" were taken as a path, so it
    // must still be there after the loop.
    makeKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\InstalledModels\\Keep\\Sub");
    makeQueue(kQ1, u"P1", false);
    regWriteDword(HKEY_LOCAL_MACHINE, kProduct, u"secret", 42);
    // An empty name would address the parent key, and a backslash would lead to another level. The
    // last name has 256 characters, one more than a registry key name may have.
    for (const std::u16string& bad : Names{u"", u"..\\..", u"Keep\\Sub", u"a\\", std::u16string(256, u'q')}) {
        // The trace names the failing input in the test output. Copying character by character
        // into narrow text works because the names are plain ASCII.
        SCOPED_TRACE(std::string(bad.begin(), bad.end()));
        EXPECT_FALSE(CregistryClient::regDeleteInstalledModel(bad));
        EXPECT_FALSE(CregistryClient::regDeleteDriverPackage(bad));
        EXPECT_FALSE(CregistryClient::regDeleteQueue(bad));
        EXPECT_FALSE(CregistryClient::regWriteQueue(bad, client::QueueSettings{}));
        EXPECT_FALSE(CregistryClient::regWriteModelDriverPackage(bad, u"p"));
        EXPECT_FALSE(CregistryClient::regQueueExists(bad));
        EXPECT_EQ(CregistryClient::regReadServerIp(bad), u"");
        EXPECT_FALSE(CregistryClient::regWriteUserQueueInstall(bad, true));
    }
    // "\..\" style names do not reach the product key's values either.
    EXPECT_EQ(CregistryClient::regReadQueuePort(u"..\\.."), 0u);
    EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\InstalledModels\\Keep\\Sub"));
    EXPECT_TRUE(CregistryClient::regQueueExists(kQ1));
}

TEST_F(CregistryClientTest, SpoolPath) {
    const std::u16string monitor = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Quorvel";
    makeKey(HKEY_LOCAL_MACHINE, monitor);
    makeKey(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers");
    regWriteString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers",
                   u"DefaultSpoolDirectory", u"C:\\Windows\\spool\\PRINTERS");
    // Without a SpoolPath value the result is empty, although a default spool directory is already
    // set under the Printers key.
    EXPECT_EQ(CregistryClient::regReadMonitorSpoolPath(), u"");
    // This exact word is not a path. It tells the reader to take DefaultSpoolDirectory from the
    // Printers key; other text, such as C:\spool below, is returned as it stands.
    regWriteString(HKEY_LOCAL_MACHINE, monitor, u"SpoolPath", u"UseDefaultSpoolDirectory");
    EXPECT_EQ(CregistryClient::regReadMonitorSpoolPath(), u"C:\\Windows\\spool\\PRINTERS");
    regWriteString(HKEY_LOCAL_MACHINE, monitor, u"SpoolPath", u"C:\\spool");
    EXPECT_EQ(CregistryClient::regReadMonitorSpoolPath(), u"C:\\spool");
}

// ---- Queue records ---------------------------------------------------------------------

TEST_F(CregistryClientTest, WriteQueueStoresWhatIsGivenAndLinksThePrinter) {
    // The printer key has to exist before the queue is written, because regWriteQueue returns
    // false when there is no printer to link.
    makePrinter(u"Office", u"Model X");
    client::QueueSettings s;
    s.printerName = u"Office";
    s.serverUuid = u"S1";
    s.ip = u"10.1.1.1";
    s.port = 9100;
    s.lprName = u"lp";
    s.snmpCommunity = u"public";
    s.snmpIndex = 3;
    s.configUuid = u"cfg";
    s.model = u"Model X";
    s.localPrinter = true;
    s.followPrint = 7;  // anything but 1 is stored as 0
    s.networkPrintProtocol = 2;
    s.secureMethod = 1;
    s.uri = u"ipp://p/ipp";
    EXPECT_TRUE(CregistryClient::regWriteQueue(kQ1, s));
    // Writing the queue also stores its id in the printer's key. Together with the printer name in
    // the queue record this lets either side be found from the other.
    EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, kPrinters + u"Office", u"QuorvelUUID"), kQ1);
    EXPECT_EQ(CregistryClient::regReadQueueIp(kQ1), u"10.1.1.1");
    EXPECT_EQ(CregistryClient::regReadQueuePort(kQ1), 9100u);
    EXPECT_EQ(CregistryClient::regReadQueueLprName(kQ1), u"lp");
    EXPECT_EQ(CregistryClient::regReadQueueSnmpCommunity(kQ1), u"public");
    EXPECT_EQ(CregistryClient::regReadQueueSnmpIndex(kQ1), 3u);
    EXPECT_EQ(CregistryClient::regReadQueueConfigUUID(kQ1), u"cfg");
    EXPECT_EQ(CregistryClient::regReadQueueServerUUID(kQ1), u"S1");
    EXPECT_EQ(CregistryClient::regReadQueueModel(kQ1), u"Model X");
    EXPECT_TRUE(CregistryClient::regReadQueueLocalPrinter(kQ1));
    EXPECT_FALSE(CregistryClient::regReadQueueFollowPrint(kQ1));
    // The raw value is read because regReadQueueFollowPrint would return false for a stored 7 as
    // well. This shows that the writer turned the 7 into 0.
    EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, kQueues + kQ1, u"followPrint"), 0u);
    EXPECT_EQ(CregistryClient::regReadQueueNetworkPrintProtocol(kQ1), 2u);
    EXPECT_EQ(CregistryClient::regReadQueueSecureMethod(kQ1), 1u);
    EXPECT_EQ(CregistryClient::regReadQueueUri(kQ1), u"ipp://p/ipp");
    EXPECT_EQ(CregistryClient::regReadQueueLocalName(kQ1), u"Office");

    // Settings that differ, and the update writers.
    EXPECT_FALSE(CregistryClient::regQueuePortSettingsDiffer(kQ1, u"10.1.1.1", 9100, u"lp", u"public", 3, 2, 1,
                                                             u"ipp://p/ipp"));
    // The port name differs just in case, LP against lp, and that is enough to count as a
    // difference.
    EXPECT_TRUE(CregistryClient::regQueuePortSettingsDiffer(kQ1, u"10.1.1.1", 9100, u"LP", u"public", 3, 2, 1,
                                                            u"ipp://p/ipp"));
    // A queue that does not exist reports no difference, so a false result does not prove that the
    // queue is there.
    EXPECT_FALSE(CregistryClient::regQueuePortSettingsDiffer(kQ2, u"x", 1, u"", u"", 0, 0, 0, u""));
    EXPECT_TRUE(CregistryClient::regUpdateQueue(kQ1, u"10.2.2.2", 515, u"q", u"c", 4, 1, 0, u""));
    EXPECT_EQ(CregistryClient::regReadQueuePort(kQ1), 515u);
    // The update covers the connection settings; the model written earlier stays.
    EXPECT_EQ(CregistryClient::regReadQueueModel(kQ1), u"Model X");
    // Neither update function creates a queue. Both return false for kQ2, and it still does not
    // exist afterwards.
    EXPECT_FALSE(CregistryClient::regUpdateQueue(kQ2, u"10.2.2.2", 515, u"q", u"c", 4, 1, 0, u""));
    EXPECT_FALSE(CregistryClient::regUpdateQueuePrinter(kQ2, u"Office"));
    EXPECT_FALSE(CregistryClient::regQueueExists(kQ2));
}

TEST_F(CregistryClientTest, UpdatingAQueuesPrinterToWhatIsStoredWritesNothing) {
    makeKey(HKEY_LOCAL_MACHINE, kQueues + kQ1);
    makeKey(HKEY_LOCAL_MACHINE, kPrinters + u"Office");
    makeKey(HKEY_LOCAL_MACHINE, kPrinters + u"Annex");
    // The first call writes both sides, so the repeated call below finds nothing left to change.
    ASSERT_TRUE(CregistryClient::regUpdateQueuePrinter(kQ1, u"Office"));
    namespace reg = platform::registry;
    reg::Key printer, queue;
    // The handles need KEY_NOTIFY as well as KEY_READ, because waiting for changes on a key
    // requires that right.
    ASSERT_EQ(reg::openKey(reg::Root{}, kPrinters + u"Office", reg::KEY_READ | reg::KEY_NOTIFY, printer),
              platform::win::ERROR_SUCCESS);
    ASSERT_EQ(reg::openKey(reg::Root{}, kQueues + kQ1, reg::KEY_READ | reg::KEY_NOTIFY, queue),
              platform::win::ERROR_SUCCESS);
    // Both waits are armed before the call under test, so a write made during the call cannot slip
    // past.
    for (const reg::Key* k : {&printer, &queue})
        ASSERT_EQ(k->armChangeWait(false, reg::REG_NOTIFY_CHANGE_LAST_SET), platform::win::ERROR_SUCCESS);
    // The zero timeout makes this a poll: success means that a value changed since the wait was
    // armed, and any other result means that none did.
    auto changed = [](const reg::Key& k) {
        return k.waitForChange(false, reg::REG_NOTIFY_CHANGE_LAST_SET, std::chrono::milliseconds(0)) ==
               platform::win::ERROR_SUCCESS;
    };

    EXPECT_TRUE(CregistryClient::regUpdateQueuePrinter(kQ1, u"Office"));
    EXPECT_FALSE(changed(printer));
    EXPECT_FALSE(changed(queue));
    // Another printer is linked and named as before.
    EXPECT_TRUE(CregistryClient::regUpdateQueuePrinter(kQ1, u"Annex"));
    EXPECT_TRUE(changed(queue));
    EXPECT_EQ(CregistryClient::regReadQueueLocalName(kQ1), u"Annex");
    EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, kPrinters + u"Annex", u"QuorvelUUID"), kQ1);
    // A link lost from the printer is written again.
    ASSERT_TRUE(regDeleteValue(HKEY_LOCAL_MACHINE, kPrinters + u"Annex", u"QuorvelUUID"));
    EXPECT_TRUE(CregistryClient::regUpdateQueuePrinter(kQ1, u"Annex"));
    EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, kPrinters + u"Annex", u"QuorvelUUID"), kQ1);
}

TEST_F(CregistryClientTest, LocalPrinterAndFollowPrintCountOnlyTheValueOne) {
    makeKey(HKEY_LOCAL_MACHINE, kQueues + kQ1);
    // These values cover zero, a small number and all bits set. None of them marks the queue as
    // local, so kQ1 is still found as a network queue each time.
    for (uint32_t value : {0u, 2u, 0xFFFFFFFFu}) {
        regWriteDword(HKEY_LOCAL_MACHINE, kQueues + kQ1, u"localPrinter", value);
        regWriteDword(HKEY_LOCAL_MACHINE, kQueues + kQ1, u"followPrint", value);
        EXPECT_FALSE(CregistryClient::regReadQueueLocalPrinter(kQ1));
        EXPECT_FALSE(CregistryClient::regReadQueueFollowPrint(kQ1));
        EXPECT_EQ(CregistryClient::regFindFirstNetworkQueue(), kQ1);
    }
    // With the value 1 the only queue becomes local, and the search for a network queue returns an
    // empty string.
    regWriteDword(HKEY_LOCAL_MACHINE, kQueues + kQ1, u"localPrinter", 1);
    EXPECT_TRUE(CregistryClient::regReadQueueLocalPrinter(kQ1));
    EXPECT_EQ(CregistryClient::regFindFirstNetworkQueue(), u"");
}

TEST_F(CregistryClientTest, PrinterLinkGoesToTheFirstQueueInOrder) {
    makePrinter(u"Shared", u"Model X");
    // kQ2 is created before kQ1, so finding kQ1 first shows that the sorted order of the keys
    // decides and not the order of creation.
    makeKey(HKEY_LOCAL_MACHINE, kQueues + kQ2);
    makeKey(HKEY_LOCAL_MACHINE, kQueues + kQ1);
    regWriteString(HKEY_LOCAL_MACHINE, kQueues + kQ1, u"currentLocalName", u"Shared");
    regWriteString(HKEY_LOCAL_MACHINE, kQueues + kQ2, u"currentLocalName", u"Shared");
    regWriteString(HKEY_LOCAL_MACHINE, kQueues + kQ3, u"currentLocalName", u"shared");
    // The printer has no link yet, so the reader searches the queues for one that names it. It
    // then stores the match in the printer's key, as the next line shows.
    EXPECT_EQ(CregistryClient::regReadPrinterQueueUuid(u"Shared"), kQ1);
    EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, kPrinters + u"Shared", u"QuorvelUUID"), kQ1);
    // Once a link is stored it takes priority: kQ2 is returned although kQ1 sorts first and names
    // the same printer.
    regWriteString(HKEY_LOCAL_MACHINE, kPrinters + u"Shared", u"QuorvelUUID", kQ2);
    EXPECT_EQ(CregistryClient::regReadPrinterQueueUuid(u"Shared"), kQ2);  // read directly now
    EXPECT_TRUE(CregistryClient::regPrinterHasQueue(u"Shared"));
    EXPECT_FALSE(CregistryClient::regPrinterHasQueue(u"Nobody"));
    // Printer of a queue without currentLocalName: found through the link.
    regDeleteValue(HKEY_LOCAL_MACHINE, kQueues + kQ2, u"currentLocalName");
    EXPECT_EQ(CregistryClient::regReadQueueLocalName(kQ2), u"Shared");
    // kQ3 has a currentLocalName, but no printer key holds its id. This search follows the
    // printers' links, so it finds nothing.
    EXPECT_EQ(CregistryClient::regFindPrinterOfQueue(kQ3), u"");
}

TEST_F(CregistryClientTest, QueueLists) {
    makePrinter(u"Local1", u"Model X");
    makePrinter(u"Net1", u"Model X");
    makePrinter(u"WrongDriver", u"Other");
    makeQueue(kQ1, u"Local1", true);
    makeQueue(kQ2, u"Net1", false);
    makeQueue(kQ3, u"WrongDriver", false);
    // No key is made for the printer Gone, so this queue shows which lists demand an existing
    // printer.
    makeQueue(u"44444444-4444-4444-8444-444444444444", u"Gone", true);
    Names machine;
    CregistryClient::regListMachineQueues(machine);
    // Here the printer must exist and its driver must equal the queue's model. That drops kQ3,
    // whose driver is Other, and the queue of the missing printer.
    EXPECT_EQ(machine, (Names{kQ1, kQ2}));
    Names local, network, names;
    CregistryClient::regListInstalledLocalPrinters(local);
    CregistryClient::regListInstalledNetworkPrinters(network);
    CregistryClient::regListLocalPrinterNames(names);
    EXPECT_EQ(local, Names{kQ1});
    // The network list does not compare drivers, so kQ3 is included.
    EXPECT_EQ(network, (Names{kQ2, kQ3}));
    // The names come from the queue records without a look at the printer keys, so Gone is listed
    // here but its queue is absent from the local list above.
    EXPECT_EQ(names, (Names{u"Local1", u"Gone"}));
}

TEST_F(CregistryClientTest, UserQueues) {
    makeKey(HKEY_CURRENT_USER, kProduct);
    // follow-print 0 without port: nothing is written.
    EXPECT_FALSE(CregistryClient::regWriteUserQueue(kQ1, u"P", u"10.0.0.1", 0, u"", u"M", 0, 0, 0, u""));
    EXPECT_FALSE(exists(HKEY_CURRENT_USER, kUserQueues + kQ1));
    // follow-print 1 without ip and port: written without them.
    EXPECT_TRUE(CregistryClient::regWriteUserQueue(kQ1, u"P", u"", 0, u"", u"M", 1, 0, 0, u""));
    EXPECT_EQ(CregistryClient::regReadQueueModelForRoot(HKEY_CURRENT_USER, kQ1), u"M");
    EXPECT_TRUE(CregistryClient::regReadQueueFollowPrintForRoot(HKEY_CURRENT_USER, kQ1));
    RegKey key;
    // The key is opened directly because a reader that returns a default could not tell a missing
    // value from an empty or zero one.
    ASSERT_EQ(regOpenKey(HKEY_CURRENT_USER, kUserQueues + kQ1, reg::KEY_READ, key), 0u);
    std::vector<uint8_t> data;
    EXPECT_NE(key.getValue(u"ip", nullptr, data), 0u);
    EXPECT_NE(key.getValue(u"port", nullptr, data), 0u);
    key.close();
    EXPECT_TRUE(CregistryClient::regWriteUserQueue(kQ2, u"P2", u"10.0.0.2", 9100, u"lp", u"M2", 0, 2, 1, u"u"));
    EXPECT_EQ(CregistryClient::regReadQueuePortForRoot(HKEY_CURRENT_USER, kQ2), 9100u);
    EXPECT_EQ(CregistryClient::regReadQueueCurrentLocalNameForRoot(HKEY_CURRENT_USER, kQ2), u"P2");

    EXPECT_TRUE(CregistryClient::regWriteUserQueueInstall(kQ2, true));
    // kQ3 has no record yet. Writing its install mark creates the key, which is why kQ3 turns up
    // in the full list below.
    EXPECT_TRUE(CregistryClient::regWriteUserQueueInstall(kQ3, false));
    Names all, install;
    CregistryClient::regListQueuesOfRoot(HKEY_CURRENT_USER, all);
    // With true as the last argument just the queues marked for installation are listed. kQ1 has
    // no mark and kQ3 is marked false, so kQ2 remains.
    CregistryClient::regListQueues(HKEY_CURRENT_USER, install, true);
    EXPECT_EQ(all, (Names{kQ1, kQ2, kQ3}));
    EXPECT_EQ(install, Names{kQ2});
}

TEST_F(CregistryClientTest, DeleteQueueStopsAtTheFirstGapInTheFollowPrintList) {
    makePrinter(u"P", u"Model X");
    makeQueue(kQ1, u"P", false);
    CregistryClient::regWriteQueueRestoreData(kQ1, u"user", u"DOM", u"D:(A;;GA;;;WD)", 8);
    CredundancyListEntry entry;
    // Index 2 is left out on purpose. Deletion removes 0 and 1, stops at the gap and leaves 3, and
    // with that entry remaining the queue is not fully deleted and the call returns false.
    for (uint32_t n : {0u, 1u, 3u}) ASSERT_TRUE(CregistryClient::regWriteFollowPrintListEntry(n, kQ1, 5, entry));
    EXPECT_FALSE(CregistryClient::regDeleteQueue(kQ1));
    EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, kQueues + kQ1 + u"\\followPrintList\\3"));
    EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, kQueues + kQ1 + u"\\followPrintList\\0"));
    // The failure does not undo the rest: the restore data and the printer's link to the queue are
    // gone as well.
    EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, kQueues + kQ1 + u"\\restoredata"));
    EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, kPrinters + u"P", u"QuorvelUUID"), u"");

    // This is the same situation without a gap. The single entry at index 0 goes, nothing is left
    // below the queue, and the deletion succeeds.
    makeQueue(kQ2, u"P", false);
    CregistryClient::regWriteFollowPrintListEntry(0, kQ2, 5, entry);
    EXPECT_TRUE(CregistryClient::regDeleteQueue(kQ2));
    EXPECT_FALSE(CregistryClient::regQueueExists(kQ2));
}

TEST_F(CregistryClientTest, DeleteQueuesOfPrinterDeletesOnlyTheFirstMatch) {
    makePrinter(u"P", u"Model X");
    makeQueue(kQ1, u"P", false);
    makeQueue(kQ2, u"P", false);
    // Both queues name the printer P. One call deletes kQ1, the first in key order, and leaves kQ2
    // in place.
    CregistryClient::regDeleteQueuesOfPrinter(u"P");
    EXPECT_FALSE(CregistryClient::regQueueExists(kQ1));
    EXPECT_TRUE(CregistryClient::regQueueExists(kQ2));
}

TEST_F(CregistryClientTest, RestoreDataAndLastAccess) {
    makeQueue(kQ1, u"", false);
    makeKey(HKEY_LOCAL_MACHINE, kQueues + kQ1);
    EXPECT_FALSE(CregistryClient::regQueueRestoreDataExists(kQ1));
    EXPECT_TRUE(CregistryClient::regWriteQueueRestoreData(kQ1, u"u", u"d", u"dacl", 9));
    EXPECT_TRUE(CregistryClient::regQueueRestoreDataExists(kQ1));
    std::u16string user, domain, dacl;
    uint32_t attributes = 0;
    EXPECT_TRUE(CregistryClient::regReadQueueRestoreData(kQ1, user, domain, dacl, attributes));
    // Joining the three texts with a bar checks them in one comparison and would also show two
    // values swapped.
    EXPECT_EQ(user + u"|" + domain + u"|" + dacl, u"u|d|dacl");
    EXPECT_EQ(attributes, 9u);
    // An empty access list makes the read fail even though the user, domain and attributes are
    // stored.
    CregistryClient::regWriteQueueRestoreData(kQ1, u"u", u"d", u"", 9);
    EXPECT_FALSE(CregistryClient::regReadQueueRestoreData(kQ1, user, domain, dacl, attributes));

    // The time is taken before the calls that stamp the queue, so it is a lower limit for the
    // results; the 60 seconds allow for a slow run.
    auto now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    uint64_t stamp = CregistryClient::regReadQueueLastAccessed(kQ1);
    EXPECT_GE(stamp, now);
    EXPECT_LE(stamp, now + 60);
    // The raw value is read to show that the stamp is also stored in the registry and not just
    // returned.
    EXPECT_NE(regReadQword(HKEY_LOCAL_MACHINE, kQueues + kQ1, u"LastAccessedTimeStamp"), 0u);
    EXPECT_TRUE(CregistryClient::regPinQueueLastAccessed(kQ1));
    // A pin is the largest signed 64-bit number, so a pinned queue looks newer than any real time.
    EXPECT_EQ(CregistryClient::regReadQueueLastAccessed(kQ1), 0x7FFFFFFFFFFFFFFFull);
    // A touch writes the time over a pin and over an old stamp.
    for (const uint64_t before : {uint64_t(0x7FFFFFFFFFFFFFFFull), uint64_t(1000)}) {
        ASSERT_TRUE(regWriteQword(HKEY_LOCAL_MACHINE, kQueues + kQ1, u"LastAccessedTimeStamp", before));
        CregistryClient::regTouchQueueLastAccessed(kQ1);
        // Read directly, so the check sees what the touch stored and does not depend on
        // regReadQueueLastAccessed.
        stamp = regReadQword(HKEY_LOCAL_MACHINE, kQueues + kQ1, u"LastAccessedTimeStamp");
        EXPECT_GE(stamp, now);
        EXPECT_LE(stamp, now + 60);
    }
}

TEST_F(CregistryClientTest, QueueServerResolution) {
    makeServer(u"S1", u"10.0.0.1", 9292);
    makeServer(u"DEF", u"10.0.0.9", 9999);
    regWriteString(HKEY_LOCAL_MACHINE, kProduct, u"DefaultServer", u"DEF");
    regWriteString(HKEY_LOCAL_MACHINE, kServers + u"DEF", u"ConfigUUID", u"cfg-def");
    makeKey(HKEY_LOCAL_MACHINE, kQueues + kQ1);
    // The queue names no server, so the default one is used. The spelling matters:
    // regReadQueueServerUuid resolves the server, while regReadQueueServerUUID, used in an earlier
    // test, returned S1 without any record of that server.
    EXPECT_EQ(CregistryClient::regReadQueueServerUuid(kQ1), u"DEF");
    CregistryClient::regWriteQueueServerUUID(kQ1, u"S1");
    EXPECT_EQ(CregistryClient::regReadQueueServerUuid(kQ1), u"S1");
    EXPECT_EQ(CregistryClient::regReadQueueServerIp(kQ1), u"10.0.0.1");
    // GONE has no server record. While the flag is false the queue falls back to DEF, and the port
    // and configuration id are taken from DEF as well.
    CregistryClient::regWriteQueueServerUUID(kQ1, u"GONE");
    EXPECT_EQ(CregistryClient::regReadQueueServerUuid(kQ1), u"DEF");
    EXPECT_EQ(CregistryClient::regReadQueueServerPort(kQ1), 9999u);
    EXPECT_EQ(CregistryClient::regReadQueueServerConfigUUID(kQ1), u"cfg-def");
    // With the flag set the stored id is returned as it is, even if no such server exists or the
    // id is empty, and the default is not used.
    CregistryClient::multipleServersDetected = true;
    EXPECT_EQ(CregistryClient::regReadQueueServerUuid(kQ1), u"GONE");
    CregistryClient::regWriteQueueServerUUID(kQ1, u"");
    EXPECT_EQ(CregistryClient::regReadQueueServerUuid(kQ1), u"");

    // The package is found in two steps: the queue names the model M, and the record of M names
    // pkgM.
    regWriteString(HKEY_LOCAL_MACHINE, kQueues + kQ1, u"model", u"M");
    CregistryClient::regWriteModelDriverPackage(u"M", u"pkgM");
    EXPECT_EQ(CregistryClient::regReadQueueDriverPackage(kQ1), u"pkgM");
}

// ---- Follow-print list entries ------------------------------------------------------

TEST_F(CregistryClientTest, FollowPrintEntryRoundTrip) {
    CredundancyListEntry entry;
    entry.printerName = u"Floor 2";
    entry.printerLocation = u"Room 201";
    entry.printerModel = u"Model X";
    // The bytes E2 82 AC are the euro sign in UTF-8, so the round trip also covers a character
    // outside ASCII in a narrow field.
    entry.printerId = "id-\xE2\x82\xAC";
    entry.queueId = "queue-1";
    entry.printerIp = u"10.0.0.5";
    entry.printerLPRPort = u"lp1";
    entry.printerNetPort = 9100;
    entry.printerComment = u"comment";
    entry.NetworkPrintProtocol = 3;
    entry.SecureMethod = 1;
    entry.Uri = u"ipps://p";
    entry.sessionId = 4;  // not stored
    makeKey(HKEY_LOCAL_MACHINE, kQueues + kQ1);
    // Index 3 is written without 0 to 2 before it, so a single entry can be stored and read at any
    // of these positions by itself.
    EXPECT_TRUE(CregistryClient::regWriteFollowPrintListEntry(3, kQ1, 1700000000, entry));
    CredundancyListEntry back;
    // Setting 9 beforehand shows that the read leaves sessionId alone: it returns neither the 4 of
    // the written entry nor a reset value.
    back.sessionId = 9;
    uint64_t stamp = 0;
    EXPECT_TRUE(CregistryClient::regReadFollowPrintListEntry(3, kQ1, back, stamp));
    EXPECT_EQ(stamp, 1700000000u);
    EXPECT_EQ(back.sessionId, 9u);
    // sessionId is made equal by hand, so that the comparison of whole entries covers the stored
    // fields.
    back.sessionId = entry.sessionId;
    EXPECT_EQ(back, entry);

    CredundancyListEntry untouched;
    // A failed read must leave the caller's entry as it was, so this name has to survive.
    untouched.printerName = u"keep";
    EXPECT_FALSE(CregistryClient::regReadFollowPrintListEntry(4, kQ1, untouched, stamp));
    EXPECT_EQ(untouched.printerName, u"keep");
    // The queue comes before the index here, the reverse of the read and write calls. A second
    // delete returns false, unlike the deletion of a driver package.
    EXPECT_TRUE(CregistryClient::regDeleteFollowPrintListEntry(kQ1, 3));
    EXPECT_FALSE(CregistryClient::regDeleteFollowPrintListEntry(kQ1, 3));
}

TEST_F(CregistryClientTest, FollowPrintEntriesOfTheCurrentUser) {
    CredundancyListEntry entry;
    entry.printerName = u"mine";
    // No key was made for the current user beforehand, so this write has to create the whole path
    // itself, below kUserQueues and not kQueues.
    EXPECT_TRUE(CregistryClient::regWriteFollowPrintListEntry(HKEY_CURRENT_USER, 0, kQ1, 1, entry));
    EXPECT_TRUE(exists(HKEY_CURRENT_USER, kUserQueues + kQ1 + u"\\followPrintList\\0"));
    EXPECT_FALSE(exists(HKEY_CURRENT_USER, kQueues + kQ1));
    CredundancyListEntry back;
    uint64_t stamp = 0;
    EXPECT_TRUE(CregistryClient::regReadFollowPrintListEntry(HKEY_CURRENT_USER, 0, kQ1, back, stamp));
    EXPECT_EQ(back.printerName, u"mine");
}

// ---- Per-user state ---------------------------------------------------------------------

TEST_F(CregistryClientTest, PerUserState) {
    EXPECT_FALSE(CregistryClient::regWriteActiveServer(u"S1"));  // no user key yet
    makeKey(HKEY_CURRENT_USER, kProduct);
    // The server has no ip, so it does not count as existing. The active server is stored all the
    // same, but reading it gives the default until the ip is added.
    makeServer(u"S1", u"", 1);
    regWriteString(HKEY_LOCAL_MACHINE, kProduct, u"DefaultServer", u"DEF");
    EXPECT_TRUE(CregistryClient::regWriteActiveServer(u"S1"));
    EXPECT_EQ(CregistryClient::regReadActiveServer(), u"DEF");  // S1 has no ip
    regWriteString(HKEY_LOCAL_MACHINE, kServers + u"S1", u"ip", u"10.0.0.1");
    EXPECT_EQ(CregistryClient::regReadActiveServer(), u"S1");

    bool isUuid = false;
    EXPECT_EQ(CregistryClient::regReadDefaultPrinter(isUuid), u"");
    // With nothing stored the name is empty and the flag is true, so callers have to test the text
    // before they trust the flag.
    EXPECT_TRUE(isUuid);
    EXPECT_TRUE(CregistryClient::regWriteDefaultPrinter(kQ1, true));
    EXPECT_EQ(CregistryClient::regReadDefaultPrinter(isUuid), kQ1);
    EXPECT_TRUE(isUuid);
    EXPECT_TRUE(CregistryClient::regWriteDefaultPrinter(u"Office", false));
    // Storing a name clears the stored id. The reader then goes on to the name and sets the flag
    // to false.
    EXPECT_EQ(regReadString(HKEY_CURRENT_USER, kProduct, u"DefaultPrinterUUID"), u"");
    EXPECT_EQ(CregistryClient::regReadDefaultPrinter(isUuid), u"Office");
    EXPECT_FALSE(isUuid);

    EXPECT_TRUE(CregistryClient::regWriteBackupDefaultPrinterName(u"Old"));
    EXPECT_EQ(CregistryClient::regReadBackupDefaultPrinterName(), u"Old");
    EXPECT_TRUE(CregistryClient::regWriteMigratedDefaultPrinterUUID(kQ2));
    EXPECT_EQ(CregistryClient::regReadMigratedDefaultPrinterUUID(), kQ2);
    // This name differs from the Migrated pair above by a few letters. Its value is kept in the
    // machine's product key, as the raw read below confirms.
    EXPECT_TRUE(CregistryClient::regWriteMigrationDefaultPrinterUUID(kQ3));
    EXPECT_EQ(CregistryClient::regReadMigrationDefaultPrinterUUID(), kQ3);
    EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, kProduct, u"MigrationDefaultPrinterUUID"), kQ3);

    regWriteString(HKEY_LOCAL_MACHINE, kProduct, u"PlainTextAuthDomain", u"MACHINE");
    EXPECT_EQ(CregistryClient::regReadPlainTextAuthDomain(), u"MACHINE");
    // The machine value is still present, so getting USER back shows that the current user's value
    // takes priority over it.
    regWriteString(HKEY_CURRENT_USER, kProduct, u"PlainTextAuthDomain", u"USER");
    EXPECT_EQ(CregistryClient::regReadPlainTextAuthDomain(), u"USER");
}

}  // namespace
