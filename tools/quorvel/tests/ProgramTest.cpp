// The control program as a process: its requests arriving at a pipe server
// that stands in for the client service, the replies turned into exit codes
// and texts, and the commands it carries out itself against the registry and
// the spooler.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/security/Identity.h"
#include "platform/system/System.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "testing/ChildProcess.h"
#include "testing/TempRoot.h"
#include "testing/spooler/SpoolerFixture.h"
#include "tools/quorvel/tests/TestPipeServer.h"

namespace {

using namespace std::chrono_literals;
using client::CregistryClient;
namespace keys = client::keys;
using tools::testing::TestServicePipe;
namespace sp = platform::spooler;

// In lower case on purpose: a server's UUID is not upper-cased on its way through the program, so
// the key written here and the argument typed in a test have to agree.
const std::u16string kServer = u"5e7a0c1e-0000-4000-8000-00000000a001";

// Runs the program as a child process on a root directory made for the test. The test process
// works on the same root, so what it writes to the registry is what the program reads, and the
// other way round.
class QuorvelProgram : public ::testing::Test {
protected:
    // Takes the arguments by value, since the program's path is put in front of them. The result's
    // out holds standard output and standard error together, so success and failure texts are both
    // found there.
    client::testing::ChildResult run(std::vector<std::string> args) {
        args.insert(args.begin(), QUORVEL_PATH);
        return client::testing::runChild(args, root_.path() / "quorvel.out", 2min);
    }
    // An ASSERT leaves only this helper, not the test that called it, and needs a function
    // returning void.
    static void machineKey(std::u16string_view key) {
        RegKey k;
        ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, key, platform::registry::KEY_ALL_ACCESS, k), 0u);
    }
    // Makes one server known by its UUID and names it the default. No port is set here; the test
    // that checks the port writes its own.
    void configureServer() {
        const std::u16string key = std::u16string(keys::kServers) + u"\\" + kServer;
        machineKey(key);
        regWriteString(HKEY_LOCAL_MACHINE, key, u"ip", u"127.0.0.1");
        regWriteString(HKEY_LOCAL_MACHINE, keys::kProduct, u"DefaultServer", kServer);
    }
    // currentLocalName is where the program finds the printer of a queue, so this links the two
    // without an installation. The printer itself is not created.
    void configureQueue(const std::u16string& uuid, const std::u16string& printer) {
        const std::u16string key = std::u16string(keys::kQueues) + u"\\" + uuid;
        machineKey(key);
        regWriteString(HKEY_LOCAL_MACHINE, key, u"currentLocalName", printer);
    }

    quorvel::testing::TempRoot root_;
};

struct ServiceCase {
    std::vector<std::string> args;
    uint8_t reply;
    uint32_t exitCode;
    uint32_t type;
};

// Each row runs the program once and uses up one scripted reply, so row, reply and request share
// one index. The decoded checks after the loop count on this: a row inserted in the middle shifts
// their numbers.
TEST_F(QuorvelProgram, ServiceCommandsSendTheirRequestAndMapTheReply) {
    configureServer();
    TestServicePipe service;
    ASSERT_TRUE(service.ok());
    // With -wait, replies 1 and 9 end in exit code 0 and 2, 4, 6, 10 and 12 in 1. The option also
    // keeps /install and /replaceserveruuid from relaunching, so their exit codes are the real
    // ones.
    const ServiceCase cases[] = {
        {{"/hook", "-name", "Laser", "-wait"}, 1, 0, MESSAGE_TYPE_HOOK},
        {{"/hook", "-alllocal", "-auto", "-wait"}, 4, 1, MESSAGE_TYPE_HOOK},
        {{"/unhook", "-all", "-wait"}, 6, 1, MESSAGE_TYPE_UNHOOK},
        {{"/update", "-name", "Laser", "-wait"}, 9, 0, MESSAGE_TYPE_UPDATE},
        {{"/update", "-all", "-wait"}, 2, 1, MESSAGE_TYPE_UPDATE},
        {{"/delete", "-uuid", "abc-1", "-noautodelete", "-wait"}, 1, 0, MESSAGE_TYPE_DELETE},
        {{"/delete", "-all", "-name", "Laser", "-wait"}, 1, 0, MESSAGE_TYPE_DELETE_ALL},
        {{"/delete", "-daysold", "30", "-wait"}, 2, 1, MESSAGE_TYPE_AUTO_DELETE},
        {{"/migrate", "-normal", "-wait"}, 12, 1, MESSAGE_TYPE_MIGRATE},
        {{"/inventory", "-wait"}, 1, 0, MESSAGE_TYPE_INVENTORY},
        {{"/exec", "-command", "tool", "a b", "-wait"}, 1, 0, MESSAGE_TYPE_EXEC},
        {{"/cleanup", "-installeddrivers", "-cacheddrivers", "-wait"}, 1, 0, MESSAGE_TYPE_CLEANUP},
        {{"/replaceserveruuid", "-uuid", "old;new", "-wait"}, 2, 1, MESSAGE_TYPE_REPLACE_SERVER_UUID},
        {{"/install", "-queuename", "Office", "-wait"}, 10, 1, MESSAGE_TYPE_INSTALL},
        // Without -wait the service is not waited for: exit code 0 whatever it does.
        {{"/hook", "-name", "Laser"}, 2, 0, MESSAGE_TYPE_HOOK},
    };
    std::vector<std::pair<uint8_t, std::u16string>> replies;
    for (const ServiceCase& c : cases) replies.emplace_back(c.reply, u"");
    service.script(replies);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const ServiceCase& c = cases[i];
        const auto result = run(c.args);
        // False when the child did not finish within the time limit; its exit code would then mean
        // nothing.
        ASSERT_TRUE(result.ended) << c.args[0];
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args[0] << " " << i << "\n" << result.out;
        // The request has to be there before requests()[i] is read. In the last row the program
        // does not wait for the service, so it may end first.
        ASSERT_TRUE(service.waitFor(i + 1)) << c.args[0];
        // 99 takes the place of a type that cannot be read, so such a row fails with its number
        // instead of reading an empty optional.
        EXPECT_EQ(
            client::servicePipeMessageType(service.requests()[i].data(), service.requests()[i].size()).value_or(99),
            c.type)
            << i;
    }
    EXPECT_EQ(service.decoded<client::HookRequest>(0).printer, u"Laser");
    EXPECT_EQ(service.decoded<client::HookRequest>(0).replyFlag, 1);
    const auto hookAll = service.decoded<client::HookRequest>(1);
    EXPECT_EQ(hookAll.all, 1);
    // -auto arrives as monitorOnly, and -alllocal as all.
    EXPECT_EQ(hookAll.monitorOnly, 1);
    EXPECT_EQ(service.decoded<client::UnhookRequest>(2).all, 1);
    EXPECT_EQ(service.decoded<client::UpdateRequest>(3).printer, u"Laser");
    const auto del = service.decoded<client::DeleteRequest>(5);
    EXPECT_TRUE(del.byUuid);
    // Typed as abc-1: the parser upper-cases a queue's UUID before it is sent.
    EXPECT_EQ(del.queue, u"ABC-1");
    EXPECT_EQ(del.disableAutoDelete, 1);
    EXPECT_EQ(service.decoded<client::AutoDeleteRequest>(7).days, 30u);
    // The -normal option reaches the service under this name.
    EXPECT_EQ(service.decoded<client::MigrateRequest>(8).localPortPrinters, 1);
    const auto exec = service.decoded<client::ExecRequest>(10);
    EXPECT_EQ(exec.command, u"tool");
    EXPECT_EQ(exec.arguments, u"a b");
    const auto cleanup = service.decoded<client::CleanupRequest>(11);
    // Asked for by no option of its own: the driver options of /cleanup bring it along.
    EXPECT_EQ(cleanup.removeOrphanedQueues, 1);
    EXPECT_EQ(cleanup.removeUnusedDrivers, 1);
    EXPECT_EQ(cleanup.removeUnusedDriverPackages, 1);
    EXPECT_EQ(cleanup.replyFlag, 1);
    // Passed on as typed, semicolon and lower case included.
    EXPECT_EQ(service.decoded<client::ReplaceServerUuidRequest>(12).replacements, u"old;new");
    const auto install = service.decoded<client::InstallRequest>(13);
    EXPECT_FALSE(install.byUuid);
    EXPECT_EQ(install.queue, u"Office");
    // No server was chosen as active in this test; the one named here is the configured default.
    EXPECT_EQ(install.serverUuid.value_or(u""), kServer);
    // The row without -wait: the service is told that nobody waits for a reply.
    EXPECT_EQ(service.decoded<client::HookRequest>(14).replyFlag, 0);
}

// -verbose implies -wait, so the replies are waited for and /install does its work in this process
// instead of a detached copy.
TEST_F(QuorvelProgram, VerboseShowsTheResultText) {
    TestServicePipe service;
    ASSERT_TRUE(service.ok());
    // The text in the third reply is the name the printer was given; the program puts it on a
    // second line of its own.
    service.script({{1, u""}, {5, u""}, {1, u"Office (copy)"}});
    auto result = run({"/hook", "-name", "Laser", "-verbose"});
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.out, "Hook succeeded\n");
    result = run({"/hook", "-name", "Laser", "-verbose"});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.out, "Hook failed - Server replied UNAUTHORIZED\n");
    result = run({"/install", "-uuid", "q-1", "-verbose"});
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.out, "Installation of printer with UUID Q-1 succeeded\nPrinter was installed as Office (copy)\n");
}

// The answer's text stays as it is; the line after tells what it alone
// would hide.
TEST_F(QuorvelProgram, VerboseAddsWhatTheAnswerAloneDoesNotTell) {
    configureServer();
    regWriteDword(HKEY_LOCAL_MACHINE, std::u16string(keys::kServers) + u"\\" + kServer, u"port", 9555);
    const std::u16string laser = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Laser";
    machineKey(laser);
    // This value ties a printer to its queue. Laser has it and Nowhere does not, and that alone
    // makes the two deletes below read differently, as both get reply 1.
    regWriteString(HKEY_LOCAL_MACHINE, laser, u"QuorvelUUID", u"Q-1");
    TestServicePipe service;
    ASSERT_TRUE(service.ok());
    service.script({{1, u""}, {1, u""}, {4, u""}});
    auto result = run({"/delete", "-name", "Nowhere", "-verbose"});
    EXPECT_EQ(result.exitCode, 0u);
    // Only what is true: no "succeeded" for a delete that found nothing.
    EXPECT_EQ(result.out, "Nothing was deleted: no printer \"Nowhere\" belongs to a queue here.\n");
    // The queue was found before the request went out, so the usual text stands and no line is
    // added.
    result = run({"/delete", "-name", "Laser", "-verbose"});
    EXPECT_EQ(result.out, "Deletion of printer Laser succeeded\n");
    // Reply 4 means that the service could not reach the print server, so the line naming the
    // server follows the answer's text.
    result = run({"/update", "-all", "-verbose"});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.out, "Update all failed - Unable to contact server\nPrint server " +
                              platform::text::toUtf8(kServer, platform::text::substitute) + " at 127.0.0.1:9555.\n");
}

// No pipe server is created in this test, so there is nobody to take the request.
TEST_F(QuorvelProgram, NoServiceIsAPipeError) {
    const auto result = run({"/inventory", "-verbose"});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.out, "Pipe error - service not started?\n");
    // Without -wait the outcome is not waited for.
    EXPECT_EQ(run({"/inventory"}).exitCode, 0u);
    // With -wait a failure says why, as with -verbose.
    const auto waited = run({"/inventory", "-wait"});
    EXPECT_EQ(waited.exitCode, 1u);
    EXPECT_EQ(waited.out, "Pipe error - service not started?\n");
}

// The scripted reply is a failure, yet the exit code is 0: the process started here ends once it
// has launched its copy, and only the copy learns the answer.
TEST_F(QuorvelProgram, LongCommandsRelaunchDetachedWithWait) {
    TestServicePipe service;
    ASSERT_TRUE(service.ok());
    service.script({{4, u""}});
    const auto result = run({"/install", "-uuid", "abc"});
    EXPECT_TRUE(result.ended);
    EXPECT_EQ(result.exitCode, 0u);
    // The detached copy does the work, waiting for the reply.
    ASSERT_TRUE(service.waitFor(1));
    const auto install = service.decoded<client::InstallRequest>(0);
    // The command line has no -wait; the flag shows that the copy was given one.
    EXPECT_EQ(install.replyFlag, 1);
    EXPECT_TRUE(install.byUuid);
    EXPECT_EQ(install.queue, u"ABC");
}

TEST_F(QuorvelProgram, HelpAndInvalidCommandLines) {
    // Running although nothing should reach it: the check for an empty request list further down
    // would prove little without a service to receive requests.
    TestServicePipe service;
    ASSERT_TRUE(service.ok());
    auto result = run({"/?", "install"});
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.out.rfind("Quorvel.exe install command help.\n", 0), 0u) << result.out;
    // A surplus word turns the request for one topic into the overview, still with exit code 0.
    result = run({"/?", "install", "extra"});
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.out.rfind("Quorvel.exe /? help.\n", 0), 0u) << result.out;
    EXPECT_EQ(run({}).exitCode, 1u);
    EXPECT_EQ(run({}).out, "No command given; see quorvel --help or quorvel /?\n");
    // The fixed text, then why on the line after; no command is an unknown one.
    result = run({"-verbose"});
    EXPECT_EQ(result.exitCode, 2u);
    EXPECT_EQ(result.out,
              "Invalid command line\n\"-verbose\" is no command: the command comes first; see quorvel /?\n");
    // A missing value is a known kind of mistake, so without -verbose only the exit code tells of
    // it.
    result = run({"/hook", "-name"});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.out, "");
    // No -verbose here either, but an unknown command is reported regardless.
    result = run({"/INSTALL", "-uuid", "abc", "-wait"});
    EXPECT_EQ(result.exitCode, 2u);
    EXPECT_EQ(result.out,
              "Invalid command line\nunknown command \"/INSTALL\" (commands are case-sensitive); see quorvel /?\n");
    result = run({"--help"});
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_NE(result.out.find("--root DIR"), std::string::npos);
    EXPECT_TRUE(service.requests().empty());
    // The per-user key exists after any start.
    RegKey key;
    // Made at start-up, before the program looks at its arguments, so help and refused lines
    // create it too.
    EXPECT_EQ(regOpenKey(HKEY_CURRENT_USER, keys::kUserProduct, platform::registry::KEY_READ, key), 0u);
}

TEST_F(QuorvelProgram, RootOptionPlacesTheRegistry) {
    quorvel::testing::TempRoot other;  // now the process's root
    // The child is started directly so that --root can name root_ while the newer root is in
    // force. The option has to win over it.
    const auto result = client::testing::runChild(
        {QUORVEL_PATH, "--root", root_.path().string(), "/cleanup", "-userregistry", "-verbose"},
        other.path() / "out.txt");
    EXPECT_EQ(result.exitCode, 0u) << result.out;
    // The registry directory appears under the root given by the option.
    EXPECT_TRUE(std::filesystem::exists(root_.path() / "registry"));
}

TEST_F(QuorvelProgram, SetActiveServerAndUserCleanup) {
    // Run before configureServer, so the server has no entry yet and must be refused.
    auto result = run({"/setactiveserver", "-uuid", "5e7a0c1e-0000-4000-8000-00000000a001", "-wait", "-verbose"});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.out, "Failed to set active server, server not configured on client!\n");
    configureServer();
    result = run({"/setactiveserver", "-uuid", "5e7a0c1e-0000-4000-8000-00000000a001", "-verbose"});
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.out, "Active server successfully set.\n");
    // The choice is stored per user, while the servers themselves are configured for the machine.
    EXPECT_EQ(regReadString(HKEY_CURRENT_USER, keys::kUserProduct, u"ActiveServer"), kServer);

    // No service runs in this test. Success therefore shows that -userregistry was carried out
    // locally and -installeddrivers was not sent.
    result = run({"/cleanup", "-userregistry", "-installeddrivers", "-wait", "-verbose"});
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.out, "Cleanup successful\n");
    RegKey key;
    // Start-up creates the key and the command removes it afterwards, so it is gone when the
    // program ends.
    EXPECT_NE(regOpenKey(HKEY_CURRENT_USER, keys::kUserProduct, platform::registry::KEY_READ, key), 0u);
    // Nothing to delete is a success too.
    result = run({"/cleanup", "-userregistry", "-wait"});
    EXPECT_EQ(result.exitCode, 0u);
}

// Adds a running spooler with two printers, Office and Lab, for the commands that set the default
// printer or read connections. Tests switch between the two to see whether a run changed anything.
class QuorvelLocalCommands : public QuorvelProgram {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its spooler and printers.
        ASSERT_TRUE(spooler_.running()) << spooler_.log();
        ASSERT_EQ(quorvel::testing::addTcpPort(u"P1", "127.0.0.1", 9), 0u);
        ASSERT_EQ(quorvel::testing::addPrinter(u"Office", u"P1"), 0u);
        ASSERT_EQ(quorvel::testing::addPrinter(u"Lab", u"P1"), 0u);
    }
    // root_ belongs to the base class, so it is created before the spooler and removed after it.
    quorvel::testing::SpoolerDaemon spooler_;
};

TEST_F(QuorvelLocalCommands, SetDefaultByNameOnceUnlessForced) {
    auto result = run({"/setdefault", "-name", "Office", "-verbose"});
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.out, "Default printer successfully set.\n");
    EXPECT_EQ(getDefaultPrinter(), u"Office");
    // Starts as the opposite of the expected value, so that the check fails unless the call really
    // writes it.
    bool isUuid = true;
    EXPECT_EQ(CregistryClient::regReadDefaultPrinter(isUuid), u"Office");
    EXPECT_FALSE(isUuid);

    // Changes the default behind the program's back. Its record still says Office, so the next run
    // takes the work as done and leaves Lab in place.
    ASSERT_TRUE(setDefaultPrinter(u"Lab"));
    result = run({"/setdefault", "-name", "Office", "-verbose"});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.out,
              "This default has already been set once for this user, use -force to force setting of the default "
              "printer.\n");
    EXPECT_EQ(getDefaultPrinter(), u"Lab");
    // Without -wait the same outcome ends with 0.
    EXPECT_EQ(run({"/setdefault", "-name", "Office"}).exitCode, 0u);
    // -force skips the comparison with the record, so Office is set again.
    EXPECT_EQ(run({"/setdefault", "-name", "Office", "-force", "-wait"}).exitCode, 0u);
    EXPECT_EQ(getDefaultPrinter(), u"Office");
    // A printer that does not exist.
    result = run({"/setdefault", "-name", "Nowhere", "-verbose"});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.out, "Default printer failed to be set.\n");
}

TEST_F(QuorvelLocalCommands, SetDefaultByUuidRetriesUntilTheTimeIsUp) {
    // Name wins over UUID.
    configureQueue(u"Q-1", u"Lab");
    // Leaves Office as both default and record. The UUID run that follows asks for something else,
    // so it needs no -force, and Lab as the result shows that it took effect.
    EXPECT_EQ(run({"/setdefault", "-name", "Office", "-uuid", "q-1", "-wait"}).exitCode, 0u);
    EXPECT_EQ(getDefaultPrinter(), u"Office");
    // By UUID (upper-cased): the queue's printer; recorded as a UUID.
    EXPECT_EQ(run({"/setdefault", "-uuid", "q-1", "-wait"}).exitCode, 0u);
    EXPECT_EQ(getDefaultPrinter(), u"Lab");
    bool isUuid = false;
    EXPECT_EQ(CregistryClient::regReadDefaultPrinter(isUuid), u"Q-1");
    EXPECT_TRUE(isUuid);
    // A queue without a printer, with a timeout: tried at 0 and 2 seconds.
    const auto start = std::chrono::steady_clock::now();
    // No queue Q-2 is configured, so the name lookup stays empty and the spooler is not asked.
    // -verbose implies -wait, which keeps a run with a timeout in this process, where its duration
    // can be measured.
    const auto result = run({"/setdefault", "-uuid", "q-2", "-timeout", "2", "-verbose"});
    // Timeout 2 makes the loop sleep once for 2 seconds, which gives the lower bound.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.out, "Default printer failed to be set.\n");
}

TEST_F(QuorvelLocalCommands, MigrateDefaultPrinterOncePerUser) {
    // Nothing is recorded yet, and that counts as a failure: exit code 1.
    auto result = run({"/migratedefaultprinter", "-verbose"});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.out, "Nothing to do, old default printer setting has not been recorded by migration process.\n");
    configureQueue(u"Q-9", u"Lab");
    // The recorded UUID belongs to the machine, whereas the note that it was taken over is kept
    // per user.
    regWriteString(HKEY_LOCAL_MACHINE, keys::kProduct, u"MigrationDefaultPrinterUUID", u"Q-9");
    result = run({"/migratedefaultprinter", "-verbose"});
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.out, "Default printer successfully migrated.\n");
    EXPECT_EQ(getDefaultPrinter(), u"Lab");
    EXPECT_EQ(CregistryClient::regReadMigratedDefaultPrinterUUID(), u"Q-9");
    // Moves the default away, so that the next run would show up if it set Lab again.
    ASSERT_TRUE(setDefaultPrinter(u"Office"));
    result = run({"/migratedefaultprinter", "-verbose"});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.out, "Nothing to do, default printer already migrated for this user.\n");
    EXPECT_EQ(run({"/migratedefaultprinter", "-force", "-wait"}).exitCode, 0u);
    EXPECT_EQ(getDefaultPrinter(), u"Lab");
    // A recorded queue whose printer is gone.
    regWriteString(HKEY_LOCAL_MACHINE, keys::kProduct, u"MigrationDefaultPrinterUUID", u"Q-0");
    // Q-0 differs from the Q-9 this user took over, so the run gets past the "already migrated"
    // check without -force and fails at the name lookup.
    result = run({"/migratedefaultprinter", "-verbose"});
    EXPECT_EQ(result.out, "Default printer migration failure. (Should not happen.)\n");
}

// The inventory sends each address through IPAddress: a printer without an
// address gets "0.0.0.0" as its resolved address.
TEST_F(QuorvelLocalCommands, InventoryResolvesAMissingAddressToZeros) {
    // A printer on a port that has no network address.
    ASSERT_EQ(quorvel::testing::addPrinter(u"Plain", u"NUL:"), 0u);
    const std::u16string me = platform::system::computerName();
    // The connections lead to this machine's own printers, so no second computer is needed.
    ASSERT_EQ(sp::addPrinterConnection(u"\\\\" + me + u"\\Plain"), 0u);
    ASSERT_EQ(sp::addPrinterConnection(u"\\\\" + me + u"\\Office"), 0u);
    TestServicePipe service;
    ASSERT_TRUE(service.ok());
    service.script({{1, u""}});
    EXPECT_EQ(run({"/inventory", "-wait"}).exitCode, 0u);
    ASSERT_TRUE(service.waitFor(1));
    const auto inventory = service.decoded<client::InventoryRequest>(0);
    std::map<std::u16string, std::pair<std::u16string, std::u16string>> addresses;
    // Keyed by printer name, so the check does not depend on the order in which the connections
    // are listed.
    for (const auto& p : inventory.printers) addresses[p.printerName] = {p.address, p.resolvedAddress};
    // The three local printers are not among them: the inventory asks for connections only.
    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_EQ(addresses[u"\\\\" + me + u"\\Plain"], std::make_pair(std::u16string(), std::u16string(u"0.0.0.0")));
    EXPECT_EQ(addresses[u"\\\\" + me + u"\\Office"],
              std::make_pair(std::u16string(u"127.0.0.1"), std::u16string(u"127.0.0.1")));
}

TEST_F(QuorvelLocalCommands, MigrateConnectionsOneRequestEach) {
    const std::u16string me = platform::system::computerName();
    const std::u16string office = u"\\\\" + me + u"\\Office", lab = u"\\\\" + me + u"\\Lab";
    // No connections: nothing to do, success.
    auto result = run({"/migrate", "-unc", "-verbose"});
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.out, "Nothing to do\n");

    ASSERT_EQ(sp::addPrinterConnection(office), 0u);
    ASSERT_EQ(sp::addPrinterConnection(lab), 0u);
    // No service: the first request fails and the walk stops.
    result = run({"/migrate", "-unc", "-normal", "-verbose"});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.out, "Pipe error - service not started?\n");

    TestServicePipe service;
    ASSERT_TRUE(service.ok());
    // The first connection is migrated (and removed), the second fails; then
    // the request of type 6 follows.
    service.script({{1, u""}, {7, u""}, {1, u""}});
    // The exit code is 0 although one connection got reply 7, because the request that follows the
    // walk replaces its result.
    result = run({"/migrate", "-unc", "-quorvel", "-verbose"});
    EXPECT_EQ(result.exitCode, 0u) << result.out;
    EXPECT_EQ(result.out, "Migrate succeeded\n");
    ASSERT_TRUE(service.waitFor(3));
    const auto first = service.decoded<client::MigrateConnectionRequest>(0);
    const auto second = service.decoded<client::MigrateConnectionRequest>(1);
    EXPECT_EQ(first.replyFlag, 1);
    EXPECT_EQ(first.printer.driverName, u"Generic / Text Only");
    std::vector<std::u16string> names{first.printer.printerName, second.printer.printerName};
    // Either connection may come first. Sorting puts Lab before Office, as in the expected list.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{lab, office}));
    EXPECT_EQ(service.decoded<client::MigrateRequest>(2).productQueues, 1);
    std::vector<sp::PrinterInfo> list;
    uint32_t needed = 0, count = 0;
    // Asks the spooler itself which connections are left.
    ASSERT_EQ(sp::enumPrinters(sp::PRINTER_ENUM_CONNECTIONS, u"", 2, &list, 1u << 20, &needed, &count), 0u);
    ASSERT_EQ(list.size(), 1u);
    // The connection answered with 7 is kept; the one answered with 1 has been deleted.
    EXPECT_EQ(list[0].pPrinterName, second.printer.printerName);

    // Migration disabled on the server stops the walk: no request of type 6.
    service.script({{12, u""}});
    // One connection is left from the run before, so one request is sent, and reply 12 ends the
    // walk despite -normal.
    result = run({"/migrate", "-unc", "-normal", "-wait", "-verbose"});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.out, "Migration disabled on server (for this workstation)\n");
    ASSERT_TRUE(service.waitFor(4));
    // Three requests from the earlier run and this one; a fifth would mean that the walk's result
    // had been ignored.
    EXPECT_EQ(service.requests().size(), 4u);
}

}  // namespace
