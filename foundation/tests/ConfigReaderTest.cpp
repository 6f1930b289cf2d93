/*
 * Tests how the client's configuration is read from the registry store, and how the configuration
 * check reports on the same store. The fixture writes a smallest valid configuration; a test then
 * changes single values, calls the reader and looks at the outputs, whose presets show which ones
 * were reached. Problems are also looked for in stderr, the event log and regReadConfigProblem().
 * The table-driven tests reuse one store for several rows, so each row begins by writing the
 * smallest configuration again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "foundation/src/config/ConfigCheck.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/logging/EventLog.h"
#include "platform/eventlog/EventLog.h"
#include "platform/text/Text.h"
#include "platform/paths/Paths.h"
#include "testing/TempRoot.h"

namespace reg = platform::registry;
namespace fs = std::filesystem;
using client::CregistryClient;

namespace {

const std::u16string kProduct = u"SOFTWARE\\Quorvel";
// Serves both as the value of DefaultServer and as the name of the server's key below Servers; the
// two must agree for the reader to find ip and port.
const std::u16string kServer = u"6B1C8E1A-0000-4000-8000-000000000001";

// Every output of regReadConfig, preset to values the reader never produces.
struct Config {
    std::string serverIp = "untouched";
    uint16_t serverPort = 1, clientPort = 1;
    std::string jobDataDir = "untouched";
    std::u16string driverDirectory = u"untouched", tempDir = u"untouched", localeName = u"untouched";
    uint16_t clientMode = 77;
    std::u16string defaultServer = u"untouched";
    uint32_t redundancyMode = 77, unattended = 77;
    uint16_t handoffPort = 77;
    std::u16string pipeSddl = u"untouched", productVersion = u"untouched";
    uint32_t serverReplyTimeout = 77;
    uint16_t rawListenPort = 77;
    // The switches start as true because the tests of the defaults expect false: an output that
    // was not written would show.
    bool preInstallExec = true, postInstallExec = true;
    uint32_t preInstallExecTimeout = 77, postInstallExecTimeout = 77, testPrintIntervalMs = 77;
    std::u16string testPrintQueueUuid = u"untouched", printDivertTargetDirectory = u"untouched";
    uint8_t handOverPreference = 77;
    uint32_t removeLocalPrinterRights = 77;
    std::string alwaysSendDriverId = "untouched", alwaysSendConfigId = "untouched";
    uint32_t printSendTimeout = 77, printLprSendTimeout = 77, printLprReceiveTimeout = 77,
             printCloseSocketTimeout = 77;
    bool logError = true, logWarning = true, logInformational = true;
    uint32_t retries = 77, handoverGetAck = 77, mdumpType = 77;
    bool crashTest = true, requestGuestPrint = true, bidiPort = true, bidiPortLoopback = true,
         revertToUuidPorts = true, bidiPortOnFollowPrint = true, restrictNetworkPrinterRights = true,
         printerAttributeQueued = true;

    // Passes the members in the order of the reader's parameters. Many neighbours have the same
    // type, so two swapped arguments would still compile. Without withRedundancy a null pointer
    // goes in and redundancyMode keeps its preset 77.
    bool read(bool withRedundancy = true) {
        return CregistryClient::regReadConfig(
            serverIp, serverPort, clientPort, jobDataDir, driverDirectory, tempDir, localeName, clientMode,
            defaultServer, withRedundancy ? &redundancyMode : nullptr, unattended, handoffPort, pipeSddl,
            productVersion, serverReplyTimeout, rawListenPort, preInstallExec, postInstallExec, preInstallExecTimeout,
            postInstallExecTimeout, testPrintIntervalMs, testPrintQueueUuid, printDivertTargetDirectory,
            handOverPreference, removeLocalPrinterRights, alwaysSendDriverId, alwaysSendConfigId, printSendTimeout,
            printLprSendTimeout, printLprReceiveTimeout, printCloseSocketTimeout, logError, logWarning,
            logInformational, retries, handoverGetAck, mdumpType, crashTest, requestGuestPrint, bidiPort,
            bidiPortLoopback, revertToUuidPorts, bidiPortOnFollowPrint, restrictNetworkPrinterRights,
            printerAttributeQueued);
    }
};

// The framework builds a new fixture, and with it a new TempRoot, for each test. The helpers are
// public because the lambdas in the case tables call them from outside the class.
class ConfigReaderTest : public ::testing::Test {
public:
    void makeKey(const std::u16string& path) {
        RegKey key;
        // A failed ASSERT leaves this helper only; the calling test goes on with the failure
        // recorded.
        ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, path, reg::KEY_ALL_ACCESS, key), 0u);
    }
    // Writes below the product key only. Values of servers, queues and the spooler are written
    // with the registry functions directly.
    void setDword(const std::u16string& name, uint32_t value) {
        ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, kProduct, name, value));
    }
    void setText(const std::u16string& name, const std::u16string& value) {
        ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, kProduct, name, value));
    }
    // The smallest configuration that reads completely.
    void writeMinimal() {
        // Calling this again puts back the values it names, but leaves other values set earlier in
        // the same test as they are.
        makeKey(kProduct);
        makeKey(kProduct + u"\\Servers\\" + kServer);
        setDword(u"ClientPort", 9191);
        setText(u"jobDataDir", u"C:\\jobs");
        setText(u"DefaultServer", kServer);
        regWriteString(HKEY_LOCAL_MACHINE, kProduct + u"\\Servers\\" + kServer, u"ip", u"printserver.example");
        // 0x2345 is 9029; its two bytes differ, so a swapped byte order would not go unnoticed.
        regWriteDword(HKEY_LOCAL_MACHINE, kProduct + u"\\Servers\\" + kServer, u"port", 0x2345);
    }

    quorvel::testing::TempRoot root_;
};

TEST_F(ConfigReaderTest, NoProductKeyFailsAfterTheInstallSwitches) {
    Config c;
    EXPECT_FALSE(c.read());
    // The four install outputs are written before the missing product key ends the call, so they
    // change although the result is false.
    EXPECT_FALSE(c.preInstallExec);
    EXPECT_FALSE(c.postInstallExec);
    EXPECT_EQ(c.preInstallExecTimeout, 0u);
    EXPECT_EQ(c.postInstallExecTimeout, 0u);
    EXPECT_EQ(c.clientPort, 1);  // not reached
    EXPECT_EQ(c.rawListenPort, 77);
}

TEST_F(ConfigReaderTest, MinimalConfigurationGivesTheDefaults) {
    writeMinimal();
    Config c;
    ASSERT_TRUE(c.read());
    EXPECT_EQ(c.clientPort, 9191);
    EXPECT_EQ(c.serverIp, "printserver.example");
    EXPECT_EQ(c.serverPort, 0x2345);
    EXPECT_EQ(c.defaultServer, kServer);
    EXPECT_EQ(c.jobDataDir, "C:\\jobs");
    EXPECT_EQ(c.testPrintIntervalMs, 0u);
    EXPECT_EQ(c.testPrintQueueUuid, u"TEST");
    // None of these four is set in the store: 3600, 30, 30 and 10 are the reader's own defaults,
    // not zero as for most numbers here.
    EXPECT_EQ(c.printSendTimeout, 3600u);
    EXPECT_EQ(c.printLprSendTimeout, 30u);
    EXPECT_EQ(c.printLprReceiveTimeout, 30u);
    EXPECT_EQ(c.printCloseSocketTimeout, 10u);
    EXPECT_EQ(c.redundancyMode, 0u);
    EXPECT_EQ(c.handOverPreference, 0);
    EXPECT_EQ(c.localeName, u"");
    EXPECT_EQ(c.pipeSddl, u"");
    EXPECT_EQ(c.alwaysSendDriverId, "");
    EXPECT_FALSE(c.logError);
    EXPECT_FALSE(c.crashTest);
    EXPECT_FALSE(c.printerAttributeQueued);
    std::u16string common = platform::paths::knownFolderWindowsPath(platform::paths::KnownFolder::CommonAppData);
    // With no DriverDirectory in the store the path is built below the common application data
    // folder, and the read itself creates it, as the directory test below shows.
    EXPECT_EQ(c.driverDirectory, common + u"\\Quorvel Technologies\\Quorvel Client\\driverpackages");
    auto native = platform::paths::toNative(c.driverDirectory);
    ASSERT_TRUE(native);
    EXPECT_TRUE(fs::is_directory(*native));
    std::u16string temp = platform::paths::knownFolderWindowsPath(platform::paths::KnownFolder::Temp);
    // The default temp folder ends in a backslash. A configured TempDir is handed out as written,
    // without one added (see ValueRules).
    EXPECT_EQ(c.tempDir, temp + u"\\");
}

TEST_F(ConfigReaderTest, ValueRules) {
    writeMinimal();
    // This value is in seconds and the output in milliseconds: 5 becomes 5000.
    setDword(u"testPrintInterval", 5);
    // 0xFFFFFFFF reads as 0 here, whereas MdumpType below keeps the same number unchanged.
    setDword(u"PrintSendTimeout", 0xFFFFFFFF);
    setDword(u"PrintLPRProtocolSendTimeout", 120);
    setDword(u"HandOverPreference", 0x102);  // refused (not cut to its low byte): 0
    // This value outweighs CrashTest: with 0xFFFFFFFF the crash test stays off although CrashTest
    // is 1, and with 1, further down, it is on.
    setDword(u"MdumpType", 0xFFFFFFFF);
    setDword(u"CrashTest", 1);
    // A switch need not be exactly 1: 7 reads as true.
    setDword(u"LogWarning", 7);
    setDword(u"RedundancyMode", 2);
    setText(u"TempDir", u"D:\\nowhere");
    // The word stands for the default location, so the resulting path holds the same company and
    // client folders as with no value at all.
    setText(u"DriverDirectory", u"CommonAppDataFolder");
    // The bytes C3 A9 are one non-ASCII letter in UTF-8; the narrow output must give back the same
    // two bytes.
    regWriteStringUtf8(HKEY_LOCAL_MACHINE, kProduct, u"alwaysSendDriverID", "drv-\xC3\xA9");
    Config c;
    ASSERT_TRUE(c.read());
    EXPECT_EQ(c.testPrintIntervalMs, 5000u);
    EXPECT_EQ(c.printSendTimeout, 0u);
    EXPECT_EQ(c.printLprSendTimeout, 120u);
    EXPECT_EQ(c.handOverPreference, 0);
    EXPECT_EQ(c.mdumpType, 0xFFFFFFFFu);
    EXPECT_FALSE(c.crashTest);
    EXPECT_TRUE(c.logWarning);
    EXPECT_EQ(c.redundancyMode, 2u);
    EXPECT_EQ(c.tempDir, u"D:\\nowhere");
    EXPECT_EQ(c.alwaysSendDriverId, "drv-\xC3\xA9");
    EXPECT_NE(c.driverDirectory.find(u"\\Quorvel Technologies\\Quorvel Client\\driverpackages"), std::u16string::npos);

    // 0xFF is the largest number that fits the 8-bit output and is accepted, unlike 0x102 above.
    setDword(u"HandOverPreference", 0xFF);
    setDword(u"MdumpType", 1);
    // The value in milliseconds goes before the one in seconds, which is still 5 in the store: the
    // result is 250, not 5000.
    setDword(u"testPrintIntervalms", 250);
    // A new object brings back the presets. The store still holds RedundancyMode 2, so 77 at the
    // end proves that a null pointer skips this output.
    Config d;
    ASSERT_TRUE(d.read(false));
    EXPECT_EQ(d.handOverPreference, 0xFF);
    EXPECT_TRUE(d.crashTest);
    EXPECT_EQ(d.testPrintIntervalMs, 250u);
    EXPECT_EQ(d.redundancyMode, 77u);  // not asked for
}

TEST_F(ConfigReaderTest, EachMandatoryItemFailsTheCall) {
    struct Case {
        // breakIt spoils one item of the smallest configuration, and check looks at which outputs
        // were written before the read stopped. The checks thereby fix the order in which the
        // reader works.
        const char* name;
        std::function<void(ConfigReaderTest&)> breakIt;
        std::function<void(const Config&)> check;
    };
    const std::u16string serverKey = kProduct + u"\\Servers\\" + kServer;
    const Case cases[] = {
        {"ClientPort 0", [](ConfigReaderTest& t) { t.setDword(u"ClientPort", 0); },
         [](const Config& c) { EXPECT_EQ(c.clientPort, 1); }},
        {"jobDataDir empty", [](ConfigReaderTest& t) { t.setText(u"jobDataDir", u""); },
         [](const Config& c) {
             EXPECT_EQ(c.jobDataDir, "untouched");
             // The test print settings are already written when jobDataDir ends the read.
             EXPECT_EQ(c.testPrintQueueUuid, u"TEST");
         }},
        {"DefaultServer empty", [](ConfigReaderTest& t) { t.setText(u"DefaultServer", u""); },
         [](const Config& c) { EXPECT_EQ(c.serverIp, "untouched"); }},
        {"server without ip",
         [serverKey](ConfigReaderTest&) { regDeleteValue(HKEY_LOCAL_MACHINE, serverKey, u"ip"); },
         [](const Config& c) {
             EXPECT_EQ(c.serverIp, "untouched");
             // The server's UUID is handed out before its record is read, so it is there although
             // the address is missing.
             EXPECT_EQ(c.defaultServer, kServer);
         }},
        {"server port 0", [serverKey](ConfigReaderTest&) { regWriteDword(HKEY_LOCAL_MACHINE, serverKey, u"port", 0); },
         [](const Config& c) {
             // The address is read before the port, so a bad port leaves serverIp written and
             // serverPort at its preset; clientMode comes later and is not reached.
             EXPECT_EQ(c.serverIp, "printserver.example");
             EXPECT_EQ(c.serverPort, 1);
             EXPECT_EQ(c.clientMode, 77);
         }},
        {"ClientPort 70000", [](ConfigReaderTest& t) { t.setDword(u"ClientPort", 70000); },
         [](const Config& c) {
             // Cut to 16 bits, 70000 would be 4464, a valid port. The preset 1 shows that nothing
             // was written.
             EXPECT_EQ(c.clientPort, 1);
             EXPECT_EQ(CregistryClient::regReadConfigProblem(),
                       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\ClientPort 70000 is refused: allowed is a TCP port, 1 "
                       "to 65535.");
         }},
        {"server port 0xFFFFFFFF",
         [serverKey](ConfigReaderTest&) { regWriteDword(HKEY_LOCAL_MACHINE, serverKey, u"port", 0xFFFFFFFFu); },
         [](const Config& c) {
             EXPECT_EQ(c.serverPort, 1);
             // The refused number is named unsigned and in full, as 4294967295 and not as -1.
             EXPECT_NE(CregistryClient::regReadConfigProblem().find("\\port 4294967295 is refused: allowed is a TCP "
                                                                    "port, 1 to 65535."),
                       std::string::npos);
         }},
        {"server ip that is no host name",
         [serverKey](ConfigReaderTest&) { regWriteString(HKEY_LOCAL_MACHINE, serverKey, u"ip", u"print server!"); },
         [](const Config& c) {
             // The space and the exclamation mark cannot stand in a host name, and the text is no
             // address either.
             EXPECT_EQ(c.serverIp, "untouched");
             EXPECT_NE(CregistryClient::regReadConfigProblem().find("\\ip \"print server!\" is refused: allowed is an "
                                                                    "IPv4 or IPv6 address, or a host name"),
                       std::string::npos);
         }},
        {"server ip 0.0.0.0",
         [serverKey](ConfigReaderTest&) { regWriteString(HKEY_LOCAL_MACHINE, serverKey, u"ip", u"0.0.0.0"); },
         [](const Config& c) {
             EXPECT_EQ(c.serverIp, "untouched");
             EXPECT_NE(CregistryClient::regReadConfigProblem().find("\\ip \"0.0.0.0\" is refused: it names no server"),
                       std::string::npos)
                 << CregistryClient::regReadConfigProblem();
         }},
        {"server ip ::",
         [serverKey](ConfigReaderTest&) { regWriteString(HKEY_LOCAL_MACHINE, serverKey, u"ip", u"::"); },
         [](const Config& c) { EXPECT_EQ(c.serverIp, "untouched"); }},
        {"driver folder outside the root",
         [](ConfigReaderTest& t) { t.setText(u"DriverDirectory", u"\\\\server\\share\\drivers"); },
         [](const Config& c) { EXPECT_EQ(c.tempDir, u"untouched"); }},
    };
    quorvel::logging::setEventLogSourceName(u"CQVLService");
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Repairs what the previous row broke. DriverDirectory is not among the values written
        // here, so the row that sets it stands last; a row after it would still carry the share
        // path.
        writeMinimal();
        tc.breakIt(*this);
        Config c;
        // The log grows from row to row, so only the records from this index on belong to this
        // read.
        const size_t before = platform::eventlog::readEventLog().size();
        EXPECT_FALSE(c.read());
        tc.check(c);
        // A start that fails says why in the event log.
        const auto records = platform::eventlog::readEventLog();
        ASSERT_GT(records.size(), before);
        const std::string problem = CregistryClient::regReadConfigProblem();
        // The problem may stand inside a longer entry and in any of the new records, so each one
        // is searched for it.
        bool named = false;
        for (size_t i = before; i < records.size(); ++i)
            named = named || platform::text::toUtf8(records[i].text(), platform::text::substitute).find(problem) !=
                                 std::string::npos;
        EXPECT_TRUE(named) << problem;
    }
}

// A number stored as text (or any other type) is refused in words, once,
// and reads as not set.
TEST_F(ConfigReaderTest, ASettingOfTheWrongTypeIsRefusedInWords) {
    writeMinimal();
    quorvel::logging::setEventLogSourceName(u"CQVLService");
    // regWriteString stores the value as REG_SZ although the setting is a number.
    setText(u"ListenerReceiveTimeout", u"abc");
    // Capturing must begin before the read, since the refusal is written to stderr while the
    // setting is read.
    testing::internal::CaptureStderr();
    // The arguments after the name are the lowest and highest allowed value, the fallback and the
    // unit for the message. A value of the wrong type gives the fallback 10.
    EXPECT_EQ(CregistryClient::regReadSettingInRange(u"ListenerReceiveTimeout", 1, 600, 10, "seconds"), 10u);
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string words =
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\ListenerReceiveTimeout is refused: it is stored as REG_SZ \"abc\", "
        "where a number (REG_DWORD) is allowed";
    EXPECT_NE(said.find(words), std::string::npos) << said;
    std::string log;
    // The records are joined into one text, so the words are found whichever entry holds them.
    for (const auto& r : platform::eventlog::readEventLog())
        log += platform::text::toUtf8(r.text(), platform::text::substitute);
    EXPECT_NE(log.find(words), std::string::npos);
    // A number stored as a number is read as before.
    setDword(u"ListenerReceiveTimeout", 30);
    // The new value has the same name and replaces the text along with its type, so 30, which lies
    // within 1 to 600, is read.
    EXPECT_EQ(CregistryClient::regReadSettingInRange(u"ListenerReceiveTimeout", 1, 600, 10, "seconds"), 30u);
}

// The one endpoint reader of the tray, the search program and intake: a
// value out of range is refused (port 0, host ""), never cut to 16 bits.
TEST_F(ConfigReaderTest, TheEndpointReaderRefusesWhatIsNoEndpoint) {
    writeMinimal();
    const std::u16string key = kProduct + u"\\Servers\\" + kServer;
    struct Case {
        const char16_t* ip;
        uint32_t port;
        const char* host;
        uint16_t readPort;
        const char* problem;
    };
    // Host and port are judged apart: a refused port reads as 0 beside a good host, and a refused
    // host reads as "" beside a good port. 65536 + 9191 is 74727, which cut to 16 bits would pass
    // as 9191.
    const Case cases[] = {
        {u"10.1.2.3", 9191, "10.1.2.3", 9191, ""},
        {u"10.1.2.3", 70000, "10.1.2.3", 0, "port 70000 is refused: allowed is a TCP port, 1 to 65535."},
        {u"10.1.2.3", 65536 + 9191, "10.1.2.3", 0, "is refused"},
        {u"10.1.2.3", 0, "10.1.2.3", 0, "port is missing or 0"},
        {u"0.0.0.0", 9191, "", 9191, "it names no server"},
        {u"print server!", 9191, "", 9191, "is refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.port));
        regWriteString(HKEY_LOCAL_MACHINE, key, u"ip", c.ip);
        regWriteDword(HKEY_LOCAL_MACHINE, key, u"port", c.port);
        // The key is the same for every row; both values are overwritten above, so nothing of the
        // previous row remains.
        const ServerEndpoint e = readServerEndpoint(kServer);
        EXPECT_EQ(e.host, c.host);
        EXPECT_EQ(e.port, c.readPort);
        // The first row alone is expected to be usable; in the others the host or the port was
        // turned down.
        EXPECT_EQ(e.usable(), std::string(c.problem).empty());
        EXPECT_NE(e.problem.find(c.problem), std::string::npos) << e.problem;
    }
    // No key of this name was made: an unknown server gives an endpoint that is not usable instead
    // of an exception.
    EXPECT_FALSE(readServerEndpoint(u"no-such-server").usable());

    // A queue's printer port, as intake reads it.
    const std::u16string queue = u"6f1c0e52-0000-4000-8000-0000000000c1";
    makeKey(kProduct + u"\\Queues\\" + queue);
    regWriteDword(HKEY_LOCAL_MACHINE, kProduct + u"\\Queues\\" + queue, u"port", 70000);
    testing::internal::CaptureStderr();
    // This reader returns a bare port, so 0 stands for a refused value and the reason goes to
    // stderr, which is why it is captured here.
    EXPECT_EQ(readQueuePrinterPort(queue), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Queues\\" + platform::text::toUtf8(queue, platform::text::substitute) +
                  "\\port 70000 is refused: allowed is a TCP port, 1 to 65535."),
              std::string::npos);
    regWriteDword(HKEY_LOCAL_MACHINE, kProduct + u"\\Queues\\" + queue, u"port", 9100);
    EXPECT_EQ(readQueuePrinterPort(queue), 9100);
}

// 0 turns these listeners off; a value that is no port does the same
// instead of being cut to another port.
TEST_F(ConfigReaderTest, ListenerPortsAboveThePortRangeTurnTheirListenerOff) {
    writeMinimal();
    setDword(u"HandoffPort", 70000);
    setDword(u"RAWListenPort", 0xFFFFFFFF);
    Config c;
    // Unlike a bad ClientPort, a bad listener port does not fail the read. Cut to 16 bits the two
    // values would have been 4464 and 65535.
    ASSERT_TRUE(c.read());
    EXPECT_EQ(c.handoffPort, 0);
    EXPECT_EQ(c.rawListenPort, 0);
    // 65535 is the highest port and still accepted. The same Config is read again, so both outputs
    // must be overwritten.
    setDword(u"HandoffPort", 65535);
    setDword(u"RAWListenPort", 9100);
    ASSERT_TRUE(c.read());
    EXPECT_EQ(c.handoffPort, 65535);
    EXPECT_EQ(c.rawListenPort, 9100);
}

// Servers other than the default one are checked when they are read.
TEST_F(ConfigReaderTest, ServerRecordsOutOfRangeReadAsMissing) {
    writeMinimal();
    const std::u16string key = kProduct + u"\\Servers\\" + kServer;
    // 300 letters are valid characters but more than a DNS name may have, which is 253.
    regWriteString(HKEY_LOCAL_MACHINE, key, u"ip", std::u16string(300, u'a'));
    regWriteDword(HKEY_LOCAL_MACHINE, key, u"port", 70000);
    EXPECT_EQ(CregistryClient::regReadServerIp(kServer), u"");
    EXPECT_EQ(CregistryClient::regReadServerPort(kServer), 0u);
    // The record itself still exists; only its two values read as missing. Existence therefore
    // does not mean that a server can be reached with them.
    EXPECT_TRUE(CregistryClient::regServerExists(kServer));
    regWriteString(HKEY_LOCAL_MACHINE, key, u"ip", u"10.1.2.3");
    regWriteDword(HKEY_LOCAL_MACHINE, key, u"port", 65535);
    EXPECT_EQ(CregistryClient::regReadServerIp(kServer), u"10.1.2.3");
    EXPECT_EQ(CregistryClient::regReadServerPort(kServer), 65535u);
}

TEST_F(ConfigReaderTest, SettingsInRangeOutsideItGiveTheFallback) {
    writeMinimal();
    // The setting is not in the store yet, which gives the fallback just as a value out of range
    // does.
    EXPECT_EQ(CregistryClient::regReadSettingInRange(u"ListenerReceiveTimeout", 1, 600, 10, "seconds"), 10u);
    setDword(u"ListenerReceiveTimeout", 601);
    // 601 is one above the limit and gives the fallback 10; it is not lowered to 600.
    EXPECT_EQ(CregistryClient::regReadSettingInRange(u"ListenerReceiveTimeout", 1, 600, 10, "seconds"), 10u);
    setDword(u"ListenerReceiveTimeout", 600);
    // The upper limit itself is allowed.
    EXPECT_EQ(CregistryClient::regReadSettingInRange(u"ListenerReceiveTimeout", 1, 600, 10, "seconds"), 600u);
}

TEST_F(ConfigReaderTest, CompanyFolderSymlinkIsReplacedByARealFolder) {
    writeMinimal();
    std::u16string common = platform::paths::knownFolderWindowsPath(platform::paths::KnownFolder::CommonAppData);
    auto company = platform::paths::toNative(common + u"\\Quorvel Technologies");
    ASSERT_TRUE(company);
    fs::path target = root_.path() / "elsewhere";
    fs::create_directories(target);
    // This file shows afterwards whether the link alone was removed or the folder behind it was
    // emptied as well.
    std::ofstream(target / "keep.txt") << "data";
    // The link can only be made when its parent exists, and it must be in place before read()
    // creates the driver-package folder below it.
    fs::create_directories(company->parent_path());
    fs::create_directory_symlink(target, *company);

    Config c;
    ASSERT_TRUE(c.read());
    EXPECT_FALSE(fs::is_symlink(*company));
    // The folders below the company folder are made in the new real folder and not through the
    // link.
    EXPECT_TRUE(fs::is_directory(*company / "Quorvel Client" / "driverpackages"));
    EXPECT_TRUE(fs::exists(target / "keep.txt"));
}

TEST_F(ConfigReaderTest, AdministratorsDriverFolderIsCreated) {
    writeMinimal();
    setText(u"DriverDirectory", u"C:\\Drivers\\Packages");
    Config c;
    ASSERT_TRUE(c.read());
    // A configured folder is used as written; the company and client subfolders belong to the
    // default path only.
    EXPECT_EQ(c.driverDirectory, u"C:\\Drivers\\Packages");
    auto native = platform::paths::toNative(c.driverDirectory);
    ASSERT_TRUE(native);
    // read() made the folder: nothing before it in this test creates one.
    EXPECT_TRUE(fs::is_directory(*native));
}

// The configuration check reads what a start reads and goes on past each
// finding: a required setting not set is missing; a value that ends the start
// is refused in the words the start says; a value read as its rule says, and
// a port monitor without a spool folder, are warnings. It writes and makes
// nothing: no event-log entry, no driver-package folder.
TEST_F(ConfigReaderTest, TheCheckNamesEachFindingInTheWordsOfTheStart) {
    struct Case {
        // Each row changes the smallest configuration and lists what checkConfiguration() must
        // report. A kind left empty must report no line at all, as the number of lines is compared
        // too.
        const char* what;
        std::function<void(ConfigReaderTest&)> make;  // on the smallest configuration
        std::vector<std::string> missing, refused, warnings;  // a part of each line, in order
    };
    const std::u16string serverKey = kProduct + u"\\Servers\\" + kServer;
    const std::string server = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Servers\\" +
                               platform::text::toUtf8(kServer, platform::text::substitute);
    const std::u16string queue = u"6f1c0e52-0000-4000-8000-0000000000c1";
    const std::u16string other = u"6B1C8E1A-0000-4000-8000-000000000002";
    const Case cases[] = {
        {"the smallest configuration", [](ConfigReaderTest&) {}, {}, {}, {}},
        {"not configured yet",
         [](ConfigReaderTest&) {
             // Two values are removed but three lines are expected: without DefaultServer the
             // server's key is not known, so its ip and port are named with a placeholder for the
             // UUID.
             regDeleteValue(HKEY_LOCAL_MACHINE, kProduct, u"ClientPort");
             regDeleteValue(HKEY_LOCAL_MACHINE, kProduct, u"DefaultServer");
         },
         {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\ClientPort (REG_DWORD)",
          "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\DefaultServer (REG_SZ: the UUID of the print server",
          "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Servers\\<that UUID>\\ip and port"},
         {},
         {}},
        {"ClientPort 70000", [](ConfigReaderTest& t) { t.setDword(u"ClientPort", 70000); },
         {},
         {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\ClientPort 70000 is refused: allowed is a TCP port, 1 to 65535."},
         {}},
        {"ClientPort stored as text", [](ConfigReaderTest& t) { t.setText(u"ClientPort", u"seventy"); },
         {},
         {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\ClientPort is refused: it is stored as REG_SZ \"seventy\""},
         {}},
        // Read as not set: the start goes on, and says so as a warning.
        {"LogInformational stored as text", [](ConfigReaderTest& t) { t.setText(u"LogInformational", u"1"); },
         {},
         {},
         {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\LogInformational is refused: it is stored as REG_SZ \"1\""}},
        {"three findings at once",
         [](ConfigReaderTest& t) {
             // One finding of each kind in one run; the empty DefaultServer again gives two
             // missing lines, so four lines come out in all.
             t.setDword(u"ClientPort", 70001);
             t.setText(u"DefaultServer", u"");
             t.setDword(u"ListenerReceiveTimeout", 5000);
         },
         {"\\DefaultServer (REG_SZ", "Servers\\<that UUID>\\ip and port"},
         {"\\ClientPort 70001 is refused"},
         {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\ListenerReceiveTimeout 5000 is refused: allowed are 1 to 600 "
          "seconds"}},
        {"the default server's ip and port",
         [serverKey](ConfigReaderTest&) {
             // The check reports both values, whereas a start ends at the first. The ip must come
             // first in the list, because the start's problem is compared with the front entry
             // below.
             regWriteString(HKEY_LOCAL_MACHINE, serverKey, u"ip", u"print server!!");
             regWriteDword(HKEY_LOCAL_MACHINE, serverKey, u"port", 70002);
         },
         {},
         {server + "\\ip \"print server!!\" is refused", server + "\\port 70002 is refused"},
         {}},
        {"the default server without an ip",
         [serverKey](ConfigReaderTest&) { regDeleteValue(HKEY_LOCAL_MACHINE, serverKey, u"ip"); },
         {server + "\\ip (REG_SZ"},
         {},
         {}},
        {"the driver-package folder outside the root",
         [](ConfigReaderTest& t) { t.setText(u"DriverDirectory", u"\\\\server\\share\\drivers"); },
         {},
         {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel: the driver-package folder \\\\server\\share\\drivers cannot be "
          "made or used"},
         {}},
        {"another server and a queue",
         [&](ConfigReaderTest& t) {
             // Neither this server nor the queue is needed to read the configuration, so their bad
             // ports are warnings and read() still succeeds.
             t.makeKey(kProduct + u"\\Servers\\" + other);
             regWriteString(HKEY_LOCAL_MACHINE, kProduct + u"\\Servers\\" + other, u"ip", u"10.1.2.3");
             regWriteDword(HKEY_LOCAL_MACHINE, kProduct + u"\\Servers\\" + other, u"port", 70003);
             t.makeKey(kProduct + u"\\Queues\\" + queue);
             regWriteDword(HKEY_LOCAL_MACHINE, kProduct + u"\\Queues\\" + queue, u"port", 70004);
         },
         {},
         {},
         {"Servers\\6B1C8E1A-0000-4000-8000-000000000002\\port 70003 is refused",
          "Queues\\6f1c0e52-0000-4000-8000-0000000000c1\\port 70004 is refused"}},
        {"a port monitor whose spool folder is not there",
         [](ConfigReaderTest& t) {
             const std::u16string monitor = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Quorvel";
             t.makeKey(monitor);
             regWriteString(HKEY_LOCAL_MACHINE, monitor, u"Driver", u"/usr/lib/quorvel/libquorvelport.so");
             // Nothing in this test makes this folder. The settings themselves are in order, so
             // the finding is a warning and read() returns true.
             regWriteString(HKEY_LOCAL_MACHINE, monitor, u"SpoolPath", u"C:\\spool\\none");
         },
         {},
         {},
         {"the spool folder C:\\spool\\none ("}},
        {"a setting of the spooler is read below the spooler's key, not the product's",
         [](ConfigReaderTest& t) {
             // The bad value below the product key must give no line. The one below the spooler's
             // key is reported, and the expected text names that key and its value "on".
             t.setText(u"CupsQueues", u"yes");
             t.makeKey(std::u16string(client::settings::kSpoolerKey));
             regWriteString(HKEY_LOCAL_MACHINE, std::u16string(client::settings::kSpoolerKey), u"CupsQueues", u"on");
         },
         {},
         {},
         {"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\CupsQueues is refused: it is stored as "
          "REG_SZ \"on\""}},
    };
    quorvel::logging::setEventLogSourceName(u"CQVLService");
    // The default driver-package folder. checkConfiguration() must leave it absent, while a
    // successful read() creates it.
    const auto drivers = platform::paths::toNative(
        platform::paths::knownFolderWindowsPath(platform::paths::KnownFolder::CommonAppData) +
        u"\\Quorvel Technologies\\Quorvel Client\\driverpackages");
    ASSERT_TRUE(drivers);
    auto expectLines = [](const std::vector<std::string>& lines, const std::vector<std::string>& parts,
                          const char* kind) {
        // Stops this lambda when the counts differ, so the loop does not index past the shorter
        // list.
        ASSERT_EQ(lines.size(), parts.size()) << kind << ": " << ::testing::PrintToString(lines);
        for (size_t i = 0; i < parts.size(); ++i) EXPECT_NE(lines[i].find(parts[i]), std::string::npos) << lines[i];
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Earlier rows set values that writeMinimal() does not write, such as LogInformational and
        // DriverDirectory. Deleting the whole tree keeps them out of this row.
        regDeleteMachineKeyTree(kProduct);
        regDeleteMachineKeyTree(u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors");
        // Only the one value is deleted here, as the spooler's key is also the parent of the
        // Monitors tree removed above.
        regDeleteValue(HKEY_LOCAL_MACHINE, std::u16string(client::settings::kSpoolerKey), u"CupsQueues");
        // The read() at the end of the previous row may have made the driver-package folder. It
        // must be gone, or the test below that the check makes none would fail.
        fs::remove_all(root_.path() / "drives");
        writeMinimal();
        tc.make(*this);
        // Serves twice: the check must leave the count as it is, and the entries from this index
        // on are those of the read() that follows.
        const size_t entries = platform::eventlog::readEventLog().size();
        // Must run before read(), which writes to the event log and makes folders, the two things
        // the check is tested not to do.
        const client::ConfigCheck check = client::checkConfiguration();
        EXPECT_EQ(check.unreadable, "");
        expectLines(check.missing, tc.missing, "missing");
        expectLines(check.refused, tc.refused, "refused");
        expectLines(check.warnings, tc.warnings, "warnings");
        // A spool folder that fails the start is found after the settings.
        EXPECT_EQ(check.serviceStarts(), tc.missing.empty() && tc.refused.empty() && check.failing.empty());
        EXPECT_EQ(platform::eventlog::readEventLog().size(), entries);
        EXPECT_FALSE(fs::exists(*drivers));
        // The start fails where the check says it does, for the first
        // refused value in the same words (its cause, never the "missing" it
        // reads as): an error entry. What the check calls a warning is a
        // warning entry.
        testing::internal::CaptureStderr();
        Config c;
        // The same store is now read for real, and its result must agree with the check. The
        // failing list plays no part, because read() deals with the settings only.
        EXPECT_EQ(c.read(), check.missing.empty() && check.refused.empty());
        (void)testing::internal::GetCapturedStderr();
        if (!check.refused.empty()) {
            // Only the first refused line is compared: the start ends there, while the check went
            // on to collect the rest.
            EXPECT_NE(CregistryClient::regReadConfigProblem().find(check.refused.front()), std::string::npos)
                << CregistryClient::regReadConfigProblem();
        }
        const auto records = platform::eventlog::readEventLog();
        for (size_t i = entries; i < records.size(); ++i) {
            const std::string text = platform::text::toUtf8(records[i].text(), platform::text::substitute);
            // An entry that repeats a warning line must have the warning type, and one that
            // repeats the first refused line the error type. Entries that match neither are not
            // judged.
            for (const auto& line : check.warnings)
                if (text.find(line) != std::string::npos)
                    EXPECT_EQ(records[i].type, platform::eventlog::EVENTLOG_WARNING_TYPE) << text;
            if (!check.refused.empty() && text.find(check.refused.front()) != std::string::npos)
                EXPECT_EQ(records[i].type, platform::eventlog::EVENTLOG_ERROR_TYPE) << text;
        }
    }
}

// Before the package made the product key: that one line.
TEST_F(ConfigReaderTest, TheCheckOfAnEmptyStoreNamesTheKey) {
    // No key was made in this test, so the check meets a store without the product key.
    const client::ConfigCheck check = client::checkConfiguration();
    // One line for the key replaces the separate lines for each required setting, which would all
    // be missing for the same cause.
    ASSERT_EQ(check.missing.size(), 1u);
    // rfind() with position 0 tests the beginning of the line; what follows "in " is left open.
    EXPECT_EQ(check.missing[0].rfind("the key HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel does not exist in ", 0), 0u);
    EXPECT_TRUE(check.refused.empty());
    EXPECT_TRUE(check.warnings.empty());
}

}  // namespace
