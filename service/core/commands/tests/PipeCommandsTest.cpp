/*
 * Runs the pipe command handlers in-process against the fixture's spooler, registry and scripted
 * print server. A test prepares printers and server answers, passes a request struct through
 * `run`, which calls the handler directly and returns the status byte of its reply, then compares
 * registry, spooler and the requests `server_` recorded. The fixture swaps the job monitor start
 * for a recorder; tests about monitors put their own function in that seam. Notices can reach the
 * server after the reply, so tests wait for a command before counting it, and clear earlier
 * requests where they would spoil a count.
 */
#include "service/core/commands/PipeCommands.h"

#include "foundation/src/config/ConfigKeys.h"
#include "service/core/install/tests/InstallTestSupport.h"
#include "service/core/jobs/JobList.h"
#include "service/core/jobs/JobSupervision.h"
#include "service/core/listeners/SpoolerJobMonitor.h"
#include "service/queues/printers/PrinterSecurity.h"
#include "testing/Eventually.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <type_traits>

using namespace install_test;
using client::CregistryClient;

namespace {

constexpr char16_t kOther[] = u"7d1f0a52-1111-4a2b-9c3d-00000000c002";
constexpr char16_t kLocal[] = u"Front Desk";

// Catches the reply a handler writes.
class Reply : public client::ServicePipeResponder {
public:
    explicit Reply(bool wanted = true) : ServicePipeResponder(wanted) {}
    // Stays empty when the handler writes nothing or bytes that do not decode, which is how a test
    // tells "no reply" from any status value.
    std::optional<uint8_t> code;

protected:
    void write(const std::vector<uint8_t>& bytes) override {
        client::ServicePipeReply r;
        if (client::decodeServicePipeReply(bytes.data(), bytes.size(), r)) code = r.status;
    }
};

// A handler that takes the service is handed `service`.
template <class M, class H>
std::optional<uint8_t> run(client::CQVLService* service, H handler, const M& message) {
    // Constructed as wanted even for requests whose own reply flag is 0, so an empty result there
    // comes from the handler's reading of that flag.
    Reply reply(true);
    // The handler's signature picks the branch at compile time: one that accepts the service first
    // gets it, any other is called with message, caller and responder alone. Tests can therefore
    // pass `service_.get()` in both cases.
    if constexpr (std::is_invocable_v<H, client::CQVLService&, const M&, const client::PipeCaller&,
                                      client::ServicePipeResponder&>) {
        // A null service is recorded as a test failure instead of being dereferenced; the result
        // is then empty.
        if (!service) ADD_FAILURE() << "the handler needs a service";
        else handler(*service, message, client::PipeCaller{}, reply);
    } else {
        handler(message, client::PipeCaller{}, reply);
    }
    return reply.code;
}

// Registry path of one queue, for tests that read or write a raw value such as the last-access
// stamp past the CregistryClient calls.
std::u16string queueKey(const std::u16string& queue) { return std::u16string(client::keys::kQueues) + u"\\" + queue; }

class PipeCommands : public Workstation {
protected:
    void SetUp() override {
        Workstation::SetUp();
        // Stands in for the monitor start: it notes the printer and returns true, so the hook
        // counts as watched and goes on. A test that needs another outcome assigns this seam
        // again.
        client::pipeCommandSeams(parts_).startJobMonitor = [this](client::CQVLService&, const std::u16string& printer) {
            // The hook can run on a watcher thread while the test thread reads the list, as in the
            // first-print test.
            std::lock_guard lock(monitoredLock_);
            monitored_.push_back(printer);
            return true;
        };
    }
    void TearDown() override {
        Workstation::TearDown();
    }
    // Creates a printer known to the spooler but with no queue in the registry. A failing ASSERT
    // here leaves only this helper, not the test that called it.
    void addLocalPrinter() {
        ASSERT_EQ(quorvel::testing::addTcpPort(u"IP_LOCAL", "127.0.0.1", 9), 0u);
        ASSERT_EQ(quorvel::testing::addPrinter(kLocal, u"IP_LOCAL"), 0u);
    }
    // Hooks kLocal as kOther with the listeners' monitor start, the monitor
    // running `body`.
    void hookWithTheListenersMonitor(client::JobMonitorBody body) {
        // `body` is captured by value because the seam is called after this function's parameter
        // is gone.
        client::pipeCommandSeams(parts_).startJobMonitor = [body](client::CQVLService& s,
                                                                  const std::u16string& printer) {
            return client::startJobMonitor(s, printer, body);
        };
        startService();
        // The printer and the server's answer must both be in place before the hook request, which
        // looks up the one and asks for the other.
        addLocalPrinter();
        scriptHookAccepted();
        // Answer 1 means that the hook went through and its monitor was started, so callers begin
        // with kLocal hooked as kOther.
        ASSERT_EQ(run(service_.get(), client::hookCommand, client::HookRequest{1, kLocal, 0, u"alice", u"WORK", 0}),
                  std::optional<uint8_t>(1));
    }
    // The server takes a hook request and names kOther its queue.
    void scriptHookAccepted() {
        script([](auto& s) {
            // 1 is the server's acceptance; the refusal test scripts 4 here instead. The text
            // carries the queue's UUID, which becomes the registry key of the hooked printer.
            s.hookResult = 1;
            s.hookText = u8(kOther);
        });
    }
    std::vector<std::u16string> monitored() {
        // Returns a copy made under the lock, so a comparison does not race with a hook still
        // running.
        std::lock_guard lock(monitoredLock_);
        return monitored_;
    }
    std::mutex monitoredLock_;
    std::vector<std::u16string> monitored_;
};

}  // namespace

TEST_F(PipeCommands, DeleteRemovesTheQueueAndTellsItsServer) {
    startService();
    ASSERT_EQ(install(), 1u);
    // Drops what the installation sent, leaving only requests caused by the delete.
    server_.clearRequests();
    // The second field says how to read the third: true for a queue UUID, false for a printer
    // name.
    client::DeleteRequest m{1, true, kQueue, u"alice", u"WORK", 0};
    EXPECT_EQ(run(service_.get(), client::deleteQueueCommand, m), std::optional<uint8_t>(1));
    EXPECT_FALSE(printerExists(kPrinter));
    EXPECT_FALSE(CregistryClient::regQueueExists(kQueue));
    // The handler's reply does not prove that the notice has arrived, hence the wait before
    // counting.
    ASSERT_TRUE(server_.waitForCommand(22, 1));
    auto notices = requestsOf(server_, 22);
    ASSERT_EQ(notices.size(), 1u);
    // 0 reports a deleted queue. The hook tests expect 1 in the same field when a hooked printer
    // was released instead.
    EXPECT_EQ(notices[0].number("value"), 0);
    EXPECT_EQ(notices[0].text("text1"), u8(kQueue));
    EXPECT_EQ(notices[0].text("text4"), "alice");
    EXPECT_EQ(notices[0].text("text5"), "WORK");

    // By the name of a printer that is no queue: 1, nothing changes.
    addLocalPrinter();
    EXPECT_EQ(
        run(service_.get(), client::deleteQueueCommand, client::DeleteRequest{1, false, kLocal, u"alice", u"WORK", 0}),
        std::optional<uint8_t>(1));
    EXPECT_TRUE(printerExists(kLocal));
}

TEST_F(PipeCommands, APinnedQueueOutlivesAutoDelete) {
    startService();
    ASSERT_EQ(install(), 1u);
    // The pin instead of a delete.
    EXPECT_EQ(
        run(service_.get(), client::deleteQueueCommand, client::DeleteRequest{1, true, kQueue, u"alice", u"WORK", 1}),
        std::optional<uint8_t>(1));
    EXPECT_TRUE(printerExists(kPrinter));
    // The pin is kept in the last-access stamp itself, as a reserved value, so no separate flag
    // has to be checked.
    EXPECT_EQ(CregistryClient::regReadQueueLastAccessed(kQueue), client::kPinnedLastAccessed);
    // A second queue last used long ago, a third never stamped.
    addLocalPrinter();
    // These queues are made by registry entries plus a spooler printer of the same name, without
    // an installation, since auto-delete has to remove both sides.
    client::QueueSettings s;
    s.printerName = kLocal;
    s.model = u"Generic / Text Only";
    ASSERT_TRUE(CregistryClient::regWriteQueue(kOther, s));
    ASSERT_EQ(quorvel::testing::addPrinter(u"Back Office", u"IP_LOCAL"), 0u);
    s.printerName = u"Back Office";
    // Written directly to give the queue an old stamp; with a limit of 30 days it is the one
    // candidate among the three queues.
    ASSERT_TRUE(regWriteQword(HKEY_LOCAL_MACHINE, queueKey(kOther), u"LastAccessedTimeStamp", 1000));
    const std::u16string fresh = u"7d1f0a52-1111-4a2b-9c3d-00000000c003";
    ASSERT_TRUE(CregistryClient::regWriteQueue(fresh, s));

    EXPECT_EQ(run(service_.get(), client::autoDeleteCommand, client::AutoDeleteRequest{1, 30}),
              std::optional<uint8_t>(1));
    EXPECT_FALSE(CregistryClient::regQueueExists(kOther));
    EXPECT_FALSE(printerExists(kLocal));
    EXPECT_TRUE(CregistryClient::regQueueExists(fresh));
    // A queue without a stamp is not taken for infinitely old: the run stamps it, so its age
    // counts from now on.
    EXPECT_NE(regReadQword(HKEY_LOCAL_MACHINE, queueKey(fresh), u"LastAccessedTimeStamp"), 0u);
    // Survives the same run because of the pin set above.
    EXPECT_TRUE(CregistryClient::regQueueExists(kQueue));
    // Nothing old is left; the largest day count does not wrap.
    EXPECT_EQ(run(service_.get(), client::autoDeleteCommand, client::AutoDeleteRequest{1, 0xFFFFFFFFu}),
              std::optional<uint8_t>(2));
    EXPECT_TRUE(printerExists(kPrinter));
}

TEST_F(PipeCommands, HookAndUnhookALocalPrinter) {
    // This setting makes the hook restrict the printer's rights; the checks on the security
    // descriptor below depend on it.
    startService({{u"RemoveLocalPrinterRights", 1}});
    addLocalPrinter();
    std::u16string ownerSddl;
    // Taken before the hook, as the reference for both the restriction and the later restoration.
    ASSERT_TRUE(getPrinterSecurityDescriptorSddl(kLocal, ownerSddl));
    scriptHookAccepted();
    client::HookRequest hook{1, kLocal, 0, u"alice", u"WORK", 0};
    EXPECT_EQ(run(service_.get(), client::hookCommand, hook), std::optional<uint8_t>(1));
    // Command 13 is the hook request. It carries the printer's driver and port as the spooler
    // reports them.
    auto requests = requestsOf(server_, 13);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].text("text3"), "WORK");
    EXPECT_EQ(requests[0].text("text6"), "Generic / Text Only");
    EXPECT_EQ(requests[0].text("text8"), "IP_LOCAL");
    // This mark separates a hooked local printer from an installed queue, and the delete further
    // down must keep the printer because of it.
    EXPECT_TRUE(CregistryClient::regReadQueueLocalPrinter(kOther));
    EXPECT_EQ(CregistryClient::regReadQueueModel(kOther), u"Generic / Text Only");
    // The link is stored in both directions: the queue entry describes the printer, and the
    // printer leads back to its UUID.
    EXPECT_EQ(CregistryClient::regReadPrinterQueueUuid(kLocal), kOther);
    EXPECT_EQ(monitored(), std::vector<std::u16string>{kLocal});
    // Rights restricted, the former ones kept.
    std::u16string sddl;
    ASSERT_TRUE(getPrinterSecurityDescriptorSddl(kLocal, sddl));
    EXPECT_NE(sddl, ownerSddl);
    // Without this saved copy the unhook could not give the owner back the former rights.
    EXPECT_TRUE(CregistryClient::regQueueRestoreDataExists(kOther));

    // Hooked already: 8 without the server; a printer that is not there: 7.
    server_.clearRequests();
    EXPECT_EQ(run(service_.get(), client::hookCommand, hook), std::optional<uint8_t>(8));
    EXPECT_EQ(run(service_.get(), client::hookCommand, client::HookRequest{1, u"Nobody", 0, u"alice", u"WORK", 0}),
              std::optional<uint8_t>(7));
    // Both refusals are decided locally, so the server sees neither of the two requests.
    EXPECT_TRUE(server_.requests().empty());

    // A delete by UUID of the hooked queue unhooks it and keeps the printer.
    EXPECT_EQ(
        run(service_.get(), client::deleteQueueCommand, client::DeleteRequest{1, true, kOther, u"alice", u"WORK", 0}),
        std::optional<uint8_t>(1));
    EXPECT_TRUE(printerExists(kLocal));
    EXPECT_FALSE(CregistryClient::regQueueExists(kOther));
    ASSERT_TRUE(getPrinterSecurityDescriptorSddl(kLocal, sddl));
    // The descriptor must match the one read before the hook exactly, not merely differ from the
    // restricted one.
    EXPECT_EQ(sddl, ownerSddl);
    ASSERT_TRUE(server_.waitForCommand(22, 1));
    EXPECT_EQ(requestsOf(server_, 22).at(0).number("value"), 1);

    // Unhook all with nothing hooked: 1.
    EXPECT_EQ(run(service_.get(), client::unhookCommand, client::UnhookRequest{1, u"", 1, u"alice", u"WORK"}),
              std::optional<uint8_t>(1));
}

TEST_F(PipeCommands, HookRefusedOrWithoutServerLeavesNothing) {
    startService();
    addLocalPrinter();
    // The server's 4 is translated, not passed through: the client is answered 5. The 4 expected
    // after the server is stopped means that it could not be reached.
    script([](auto& s) { s.hookResult = 4; });
    client::HookRequest hook{1, kLocal, 0, u"alice", u"WORK", 0};
    EXPECT_EQ(run(service_.get(), client::hookCommand, hook), std::optional<uint8_t>(5));
    server_.stop();
    EXPECT_EQ(run(service_.get(), client::hookCommand, hook), std::optional<uint8_t>(4));
    // Checked after both failures, so neither may leave a registry link or a started monitor
    // behind.
    EXPECT_FALSE(CregistryClient::regPrinterHasQueue(kLocal));
    EXPECT_TRUE(monitored().empty());
}

TEST_F(PipeCommands, UpdateByPrinterName) {
    startService();
    ASSERT_EQ(install(), 1u);
    // text8 of the installation answer holds the printer's address, and an update copies it into
    // the queue's registry entry. Each round scripts a new address so that a skipped update shows.
    script([](auto& s) { s.installation.info.text8 = "10.9.8.7"; });
    EXPECT_EQ(run(service_.get(), client::updateCommand, client::UpdateRequest{1, kPrinter, 0, 0}),
              std::optional<uint8_t>(1));
    EXPECT_EQ(CregistryClient::regReadQueueIp(kQueue), u"10.9.8.7");
    EXPECT_EQ(run(service_.get(), client::updateCommand, client::UpdateRequest{1, u"Nobody", 0, 0}),
              std::optional<uint8_t>(7));
    // Every queue of the machine.
    script([](auto& s) { s.installation.info.text8 = "10.5.5.5"; });
    EXPECT_EQ(run(service_.get(), client::updateCommand, client::UpdateRequest{1, u"", 1, 0}),
              std::optional<uint8_t>(1));
    EXPECT_EQ(CregistryClient::regReadQueueIp(kQueue), u"10.5.5.5");
}

TEST_F(PipeCommands, CleanUpRemovesUnusedModelsAndPackagesOnly) {
    startService();
    ASSERT_EQ(install(), 1u);
    // A model entry with no queue using it, tied to a package that nothing else needs.
    ASSERT_TRUE(CregistryClient::regWriteModelDriverPackage(u"Unused Model", u"old-pkg"));
    // Unused Model no longer names old-pkg once its key is gone.
    const fs::path oldFile = root_.path() / "drives/c/Quorvel/drivers/old.cab";
    // The package leaves three traces: the cab file, the unpacked folder and the registry entry
    // naming the cab. The clean-up has to find all of them.
    writeFile(oldFile, "old");
    writeFile(root_.path() / "drives/c/Quorvel/temp/old-pkg/old.inf", "old");
    ASSERT_TRUE(CregistryClient::regWriteDriverPackageFileName(u"old-pkg", u"C:\\Quorvel\\drivers\\old.cab"));

    // Only the reply flag: nothing changes.
    EXPECT_EQ(run(service_.get(), client::cleanupCommand, client::CleanupRequest{0, 0, 0, 1}),
              std::optional<uint8_t>(1));
    std::vector<std::u16string> models;
    CregistryClient::regListInstalledModels(models);
    // The model of the installed queue and Unused Model; a request with neither selection set must
    // leave both.
    EXPECT_EQ(models.size(), 2u);

    EXPECT_EQ(run(service_.get(), client::cleanupCommand, client::CleanupRequest{0, 1, 1, 1}),
              std::optional<uint8_t>(1));
    // Emptied first so the second listing is compared alone.
    models.clear();
    CregistryClient::regListInstalledModels(models);
    EXPECT_EQ(models, std::vector<std::u16string>{kModel});
    // The installed queue still uses this driver, so its model, package and cab file have to
    // outlast the clean-up.
    EXPECT_TRUE(isPrinterDriverInstalled(kModel));
    std::vector<std::u16string> packages;
    CregistryClient::regListDriverPackages(packages);
    EXPECT_EQ(packages, std::vector<std::u16string>{u16(kPackage)});
    EXPECT_FALSE(fs::exists(oldFile));
    EXPECT_FALSE(fs::exists(root_.path() / "drives/c/Quorvel/temp/old-pkg"));
    EXPECT_TRUE(fs::exists(root_.path() / "drives/c/Quorvel/drivers/maker.cab"));
    // No reply without the flag.
    EXPECT_EQ(run(service_.get(), client::cleanupCommand, client::CleanupRequest{1, 1, 1, 0}), std::nullopt);
}

TEST_F(PipeCommands, MigrateAConnection) {
    startService();
    client::MigrateConnectionRequest m;
    m.replyFlag = 1;
    m.user = u"alice";
    m.domain = u"WORK";
    // The same name as the connection being migrated, so the user's default printer has to follow
    // it to the new queue.
    m.defaultPrinter = u"\\\\old\\Office";
    m.printer.printerName = u"\\\\old\\Office";
    m.printer.driverName = u"Old Driver";
    // Only the low 16 bits reach the server: 0x12345 (74565) arrives as 0x2345 (9029).
    m.printer.portNumber = 0x12345;  // passed on narrowed
    // Action 2: the queue the server names is installed.
    script([](auto& s) {
        s.migrationResult = 2;
        // The server's reference for this migration; the client returns it with the outcome so the
        // two can be matched.
        s.migrationText1 = "ref-1";
        s.migrationText2 = u8(kQueue);
    });
    EXPECT_EQ(run(service_.get(), client::migrateConnectionCommand, m), std::optional<uint8_t>(1));
    EXPECT_TRUE(printerExists(kPrinter));
    // The new default is remembered as a queue UUID, not as the old connection's name.
    EXPECT_EQ(CregistryClient::regReadMigrationDefaultPrinterUUID(), kQueue);
    auto migration = requestsOf(server_, 20);
    ASSERT_EQ(migration.size(), 1u);
    EXPECT_EQ(migration[0].text("printer.printerName"), "\\\\old\\Office");
    EXPECT_EQ(migration[0].number("printer.portNumber"), 0x2345);
    // The outcome may follow the reply, and other commands may come first. Each round waits for
    // one request more than there are now, up to 50 ms, so 100 rounds give about 5 seconds.
    for (int i = 0; i < 100 && requestsOf(server_, 21).empty(); ++i)
        server_.waitForRequests(server_.requests().size() + 1, std::chrono::milliseconds(50));
    auto outcome = requestsOf(server_, 21);
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].text("reference"), "ref-1");
    // 0 reports success.
    EXPECT_EQ(outcome[0].number("outcome"), 0);

    // Action 3 for a connection: nothing removed, nothing sent; 4: disabled.
    server_.clearRequests();
    script([](auto& s) { s.migrationResult = 3; });
    EXPECT_EQ(run(service_.get(), client::migrateConnectionCommand, m), std::optional<uint8_t>(1));
    script([](auto& s) { s.migrationResult = 4; });
    // Action 4 turns into answer 12, and like action 3 it sends no outcome, as the next check
    // shows for both.
    EXPECT_EQ(run(service_.get(), client::migrateConnectionCommand, m), std::optional<uint8_t>(12));
    EXPECT_TRUE(requestsOf(server_, 21).empty());
    server_.stop();
    EXPECT_EQ(run(service_.get(), client::migrateConnectionCommand, m), std::optional<uint8_t>(4));
}

TEST_F(PipeCommands, InventoryWithoutConnectionsSendsTheMachinesPrinters) {
    startService();
    ASSERT_EQ(install(), 1u);
    server_.clearRequests();
    // The empty list stands for a user without connections; the handler then falls back to the
    // printers of the machine.
    client::InventoryRequest m{1, u"alice", u"WORK", {}};
    EXPECT_EQ(run(service_.get(), client::inventoryCommand, m), std::optional<uint8_t>(1));
    ASSERT_TRUE(server_.waitForCommand(15, 1));
    auto sent = requestsOf(server_, 15);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].number("printers"), 1);
    EXPECT_EQ(sent[0].text("printer0.printerName"), u8(kPrinter));
    EXPECT_EQ(sent[0].text("userName"), "alice");
    server_.stop();
    // With the server gone the same request is answered 4, so the send result does reach the
    // caller.
    EXPECT_EQ(run(service_.get(), client::inventoryCommand, m), std::optional<uint8_t>(4));
}

TEST_F(PipeCommands, ExecRunsProgramsOfTheInstallFolder) {
    startService();
    const fs::path dir = root_.path() / "drives/c/Program Files/Quorvel";
    fs::create_directories(dir);
    writeFile(dir / "exit3.sh", "#!/bin/sh\nexit 3\n");
    // Touches its first argument, so the marker file proves both that the program ran and that the
    // argument arrived.
    writeFile(dir / "exit0.sh", "#!/bin/sh\ntouch \"$1\"\nexit 0\n");
    // The scripts are started as programs and need the execute permission.
    fs::permissions(dir / "exit3.sh", fs::perms::owner_all);
    fs::permissions(dir / "exit0.sh", fs::perms::owner_all);
    // Requests name a program without a folder; it is looked up under this registry value.
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"InstallDir",
                               u"C:\\Program Files\\Quorvel\\"));
    const std::string marker = (root_.path() / "ran").string();
    EXPECT_EQ(run(service_.get(), client::execCommand, client::ExecRequest{1, u"exit0.sh", u16(marker)}),
              std::optional<uint8_t>(1));
    EXPECT_TRUE(fs::exists(marker));
    // A program that ran but ended with a nonzero code, here 3, is answered 2; its own code is not
    // passed on.
    EXPECT_EQ(run(service_.get(), client::execCommand, client::ExecRequest{1, u"exit3.sh", u""}),
              std::optional<uint8_t>(2));
    // Removed so that its absence after the next request shows that the program did not run.
    fs::remove(marker);
    EXPECT_EQ(run(service_.get(), client::execCommand, client::ExecRequest{1, u"exit0.sh", u16(marker) + u" && b"}),
              std::optional<uint8_t>(2));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(PipeCommands, ReplaceServerUuidWithAnOddListAnswers2) {
    startService();
    EXPECT_EQ(run(service_.get(), client::replaceServerUuidCommand, client::ReplaceServerUuidRequest{1, u"a;b;c"}),
              std::optional<uint8_t>(2));
}

TEST_F(PipeCommands, MigrateTheMachinesLocalPortPrinters) {
    startService();
    ASSERT_EQ(quorvel::testing::addTcpPort(u"LPT9:", "127.0.0.1", 9), 0u);
    ASSERT_EQ(quorvel::testing::addPrinter(u"Label A", u"LPT9:"), 0u);
    ASSERT_EQ(quorvel::testing::addPrinter(u"Label B", u"LPT9:"), 0u);
    ASSERT_EQ(install(), 1u);  // a product queue, not selected by the local-port flag
    // Waits for the installation's last expected request before clearing; arriving later, it would
    // be counted with the migration's.
    ASSERT_TRUE(server_.waitForCommand(9, 1));
    server_.clearRequests();

    // Neither selection: no reply at all.
    EXPECT_EQ(run(service_.get(), client::migrateCommand, client::MigrateRequest{1, 0, 0, u"alice", u"WORK", u""}),
              std::nullopt);
    EXPECT_TRUE(server_.requests().empty());

    // Migration disabled on the server: stops after the first printer.
    script([](auto& s) { s.migrationResult = 4; });
    EXPECT_EQ(run(service_.get(), client::migrateCommand, client::MigrateRequest{1, 1, 0, u"alice", u"WORK", u""}),
              std::optional<uint8_t>(12));
    ASSERT_TRUE(server_.waitForCommand(20, 1));
    // Two printers qualify, but a single question is enough to learn that migration is off, so the
    // second is not asked about.
    EXPECT_EQ(requestsOf(server_, 20).size(), 1u);

    // Remove only (action 3): both printers go, each reported done.
    server_.clearRequests();
    script([](auto& s) { s.migrationResult = 3; });
    EXPECT_EQ(run(service_.get(), client::migrateCommand, client::MigrateRequest{1, 1, 0, u"alice", u"WORK", u""}),
              std::optional<uint8_t>(1));
    EXPECT_FALSE(printerExists(u"Label A"));
    EXPECT_FALSE(printerExists(u"Label B"));
    EXPECT_TRUE(printerExists(kPrinter));
    // One outcome per removed printer, and both may come after the reply.
    ASSERT_TRUE(server_.waitForCommand(21, 2));
    for (const auto& r : requestsOf(server_, 21)) EXPECT_EQ(r.number("outcome"), 0);

    // The monitor-only hook watches local-port printers without the server.
    ASSERT_EQ(quorvel::testing::addPrinter(u"Label C", u"LPT9:"), 0u);
    std::mutex m;
    std::vector<std::u16string> watched;
    // Replaces the real watcher with one that notes the printer and returns. It runs on a service
    // thread, hence the lock, and it refers to locals of this test.
    client::pipeCommandSeams(parts_).hookAfterFirstPrint = [&](client::CQVLService&, const std::atomic<uint8_t>*,
                                                               std::u16string printer) {
        std::lock_guard lock(m);
        watched.push_back(printer);
    };
    server_.clearRequests();
    EXPECT_EQ(run(service_.get(), client::hookCommand, client::HookRequest{1, u"", 0, u"alice", u"WORK", 1}),
              std::optional<uint8_t>(1));
    // The handler answers before its watcher thread has necessarily run; this allows it 200 times
    // 10 ms, about 2 seconds.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(m);
            if (!watched.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(m);
    // Label A and Label B are gone and the installed queue is not on a local port, so one printer
    // remains to watch.
    EXPECT_EQ(watched, std::vector<std::u16string>{u"Label C"});
    EXPECT_TRUE(server_.requests().empty());
    // The watcher is a thread of the service: the service's stop waits for it.
    EXPECT_NE(service_->findThread(client::kThreadHookWatcher, u"Label C"), nullptr);
}

TEST_F(PipeCommands, MonitorOnlyHookHooksAPrinterAfterItsFirstPrint) {
    startService();
    constexpr char16_t kLabel[] = u"Label D";
    platform::spooler::PortInfo port;
    // A local port that prints to a file, so jobs finish without a device. The folder has to exist
    // before the first page.
    port.pName = std::u16string(u"C:\\out\\label.prn");
    fs::create_directories(root_.path() / "drives/c/out");
    ASSERT_EQ(platform::spooler::addPortEx(u"", 1, port, u"Local Port"), 0u);
    ASSERT_EQ(quorvel::testing::addPrinter(kLabel, u"C:\\out\\label.prn"), 0u);
    scriptHookAccepted();
    // Calls the real watcher function on a thread of the test, with the service's own stopping
    // flag as its way to end early.
    std::thread watcher(
        [&] { client::threadHookAfterFirstPrint(*service_, &client::CQVLService::stoppingFlag(), kLabel); });
    // Joins on every way out, including a failed ASSERT: destroying a std::thread that is still
    // joinable terminates the process.
    struct Join {
        std::thread& t;
        ~Join() {
            // Ends a watcher that saw no print.
            client::CQVLService::stoppingFlag().store(1);
            t.join();
        }
    } join{watcher};
    // Nothing has been printed yet, so the waiting watcher must not have hooked anything.
    EXPECT_FALSE(CregistryClient::regPrinterHasQueue(kLabel));
    // The watcher may start after a print: print until it has seen one.
    bool hooked = false;
    // At most 30 pages, each followed by up to 40 waits of 50 ms, so a page gets 2 seconds to be
    // noticed and the whole loop about a minute.
    for (int i = 0; i < 30 && !hooked; ++i) {
        uint32_t job = 0;
        ASSERT_EQ(quorvel::testing::printBytes(kLabel, "first page", u"first", &job), 0u);
        for (int w = 0; w < 40 && !hooked; ++w) {
            hooked = !requestsOf(server_, 13).empty();
            if (!hooked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(hooked);
    const auto requests = requestsOf(server_, 13);
    // Several pages may have been printed by now, but they must lead to one hook request only.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].number("value"), 1);  // the first-print flag
    EXPECT_EQ(requests[0].text("text8"), "C:\\out\\label.prn");
    // The request is recorded before the hook is complete; the registry can be checked once the
    // watcher has returned.
    watcher.join();
    // Gives Join a joinable thread again, because joining a finished and already joined one
    // throws, here from a destructor.
    watcher = std::thread([] {});
    EXPECT_EQ(CregistryClient::regReadPrinterQueueUuid(kLabel), kOther);
    EXPECT_TRUE(CregistryClient::regReadQueueLocalPrinter(kOther));
    EXPECT_EQ(monitored(), std::vector<std::u16string>{kLabel});
}

// A hook whose job monitor cannot start would let the printer's jobs print
// unheld: it is taken back, answered as failed and the server told.
TEST_F(PipeCommands, AHookWhoseMonitorCannotStartIsTakenBack) {
    client::pipeCommandSeams(parts_).startJobMonitor = [](client::CQVLService&, const std::u16string&) {
        return false;
    };
    startService({{u"RemoveLocalPrinterRights", 1}});
    addLocalPrinter();
    std::u16string ownerSddl;
    ASSERT_TRUE(getPrinterSecurityDescriptorSddl(kLocal, ownerSddl));
    scriptHookAccepted();
    // The server had accepted the hook, so this 2 comes from the failed monitor start alone.
    EXPECT_EQ(run(service_.get(), client::hookCommand, client::HookRequest{1, kLocal, 0, u"alice", u"WORK", 0}),
              std::optional<uint8_t>(2));
    EXPECT_FALSE(CregistryClient::regQueueExists(kOther));
    EXPECT_FALSE(CregistryClient::regPrinterHasQueue(kLocal));
    std::u16string sddl;
    ASSERT_TRUE(getPrinterSecurityDescriptorSddl(kLocal, sddl));
    // Taking the hook back includes the rights: the restriction applied earlier must be undone.
    EXPECT_EQ(sddl, ownerSddl);
    ASSERT_TRUE(server_.waitForCommand(22, 1));
    // The same value as for an ordinary unhook, so the server drops its side too.
    EXPECT_EQ(requestsOf(server_, 22).at(0).number("value"), 1);
}

// An unhook whose job monitor does not stop in time changes nothing and
// says so: the queue stays hooked, its monitor goes on, the server hears
// nothing.
TEST_F(PipeCommands, AnUnhookWhoseMonitorDoesNotStopChangesNothing) {
    // Outlives the monitor body, which holds a reference to it; the test therefore waits for the
    // monitor's end before returning.
    std::atomic<bool> release{false};
    const client::JobMonitorBody deaf = [&release](client::CQVLService&, client::ServiceThreadContext&,
                                                   const std::u16string&) {
        // Deaf to stop requests until released.
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    // A failed ASSERT in the helper would return only from the helper; this wrapper ends the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(hookWithTheListenersMonitor(deaf));
    server_.clearRequests();
    EXPECT_EQ(run(service_.get(), client::unhookCommand, client::UnhookRequest{1, kLocal, 0, u"alice", u"WORK"}),
              std::optional<uint8_t>(2));
    EXPECT_TRUE(CregistryClient::regReadQueueLocalPrinter(kOther));
    EXPECT_TRUE(requestsOf(server_, 22).empty());
    const auto monitor = service_->findThread(client::kThreadJobMonitor, kLocal);
    ASSERT_TRUE(monitor);
    // The unhook did ask the monitor to stop. After giving up it must withdraw that request, or
    // the printer would lose its monitor as soon as the body looked.
    EXPECT_FALSE(monitor->stopRequested());
    release = true;
    EXPECT_TRUE(monitor->waitEnded(std::chrono::seconds(10)));
}

// An unhook while a job the monitor found is still being announced changes
// nothing: the server could still be asked to print a job the unhook would
// purge. The printer is watched again, and once the announcement has ended
// the unhook goes through.
TEST_F(PipeCommands, AnUnhookWaitsForTheAnnouncementsOfItsMonitor) {
    std::atomic<bool> release{false};
    std::atomic<int> monitors{0};
    std::atomic<bool> announcing{false};
    const client::JobMonitorBody monitor = [&](client::CQVLService&, client::ServiceThreadContext& context,
                                               const std::u16string& printer) {
        // Counts starts of the body: 1 for the hook, 2 once the failed unhook has had the printer
        // watched again.
        ++monitors;
        client::CQVLService* s = context.service();
        // The exchange lets only the first monitor start an announcement; the restarted one must
        // not add another that would hold up the second unhook.
        if (s && !announcing.exchange(true))
            s->startServiceThread(client::kThreadJobMonitorJob, printer, "announce",
                                  [&release](client::ServiceThreadContext&) {
                                      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                  });
        while (!context.shouldStop()) context.sleepFor(std::chrono::milliseconds(50));
    };
    ASSERT_NO_FATAL_FAILURE(hookWithTheListenersMonitor(monitor));
    ASSERT_TRUE(quorvel::testing::eventually([&] { return announcing.load(); }));
    server_.clearRequests();
    const client::UnhookRequest unhook{1, kLocal, 0, u"alice", u"WORK"};
    EXPECT_EQ(run(service_.get(), client::unhookCommand, unhook), std::optional<uint8_t>(2));
    EXPECT_TRUE(CregistryClient::regReadQueueLocalPrinter(kOther));
    EXPECT_TRUE(requestsOf(server_, 22).empty());
    EXPECT_TRUE(quorvel::testing::eventually([&] { return monitors.load() == 2; }))
        << "the printer is not watched again";

    release = true;
    // Sent without waiting for the announcement to finish: the unhook itself has to allow for the
    // few milliseconds until that thread sees the release.
    EXPECT_EQ(run(service_.get(), client::unhookCommand, unhook), std::optional<uint8_t>(1));
    EXPECT_FALSE(CregistryClient::regQueueExists(kOther));
    ASSERT_TRUE(server_.waitForCommand(22, 1));
}
