// The queue commands of the service pipe with the real programs: quorvel
// asks, quorvelsrv answers, spoolerd holds the printers and the fake print
// server hears what the service tells it. An answer says what happened: a
// queue that is still there is not reported gone, to the user or the server.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/pipe/ServicePipe.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/TempRoot.h"
#include "testing/service/ServiceTestSupport.h"
#include "testing/e2e/CaptureChain.h"
#include "testing/spooler/SpoolerFixture.h"

namespace {

namespace fs = std::filesystem;
namespace sp = platform::spooler;
using namespace std::chrono_literals;
using client::CregistryClient;
using quorvel::testing::CaptureChain;
using quorvel::testing::eventually;

const std::string kQueue = platform::text::toUtf8(CaptureChain::kQueue, platform::text::substitute);
const std::u16string kModel = u"Generic / Text Only";

bool printerExists(const std::u16string& name) {
    sp::ScopedPrinter h;
    return sp::openPrinter(name, h.put()) == sp::ERROR_SUCCESS;
}

class QueueCommands : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(chain.setUp(&why) && chain.startService(&why)) << why;
    }
    client::testing::ChildResult quorvel(std::vector<std::string> args) {
        args.insert(args.begin(), {QUORVEL_PATH, "--root", root.path().string()});
        return client::testing::runChild(args, root.path() / "quorvel.out", 2min);
    }

    // A printer on a local port (a file under C:\\out) that the server lets
    // hook as `queue`.
    void addHookablePrinter(const std::u16string& printer, const std::u16string& file, const std::u16string& queue) {
        sp::PortInfo port;
        port.pName = u"C:\\out\\" + file;
        fs::create_directories(*platform::paths::toNative(u"C:\\out"));
        ASSERT_EQ(sp::addPortEx(u"", 1, port, u"Local Port"), sp::ERROR_SUCCESS);
        ASSERT_EQ(quorvel::testing::addPrinter(printer, port.pName.str()), sp::ERROR_SUCCESS);
        chain.server.configure([queue](quorvel::testing::FakeServerScript& s) {
            s.hookResult = 1;
            s.hookText = platform::text::toUtf8(queue, platform::text::substitute);
        });
    }

    quorvel::testing::TempRoot root;
    CaptureChain chain;
};

// The spooler stopped: the printer cannot be deleted, so neither is the
// queue; the user reads that it failed and the server hears nothing. Once
// the spooler is back, the same command deletes both and tells the server.
TEST_F(QueueCommands, ADeleteTheSpoolerDoesNotCarryOutKeepsTheQueueAndSaysSo) {
    const std::u16string queueKey = std::u16string(client::keys::kQueues) + u"\\" + CaptureChain::kQueue;
    ASSERT_TRUE(regWriteQword(HKEY_LOCAL_MACHINE, queueKey, u"LastAccessedTimeStamp", 1000));
    chain.spooler->stop();

    auto r = quorvel({"/delete", "-uuid", kQueue, "-wait", "-verbose"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    EXPECT_NE(r.out.find("failed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("succeeded"), std::string::npos) << r.out;
    // Auto delete of every queue unused for 0 days: none went.
    r = quorvel({"/delete", "-daysold", "0", "-wait"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    EXPECT_TRUE(chain.requestsFor(22).empty()) << "the server was told of a queue that is still there";

    ASSERT_TRUE(chain.spooler->start()) << chain.spooler->log();
    EXPECT_TRUE(CregistryClient::regQueueExists(CaptureChain::kQueue));
    EXPECT_TRUE(printerExists(CaptureChain::kPrinter));

    r = quorvel({"/delete", "-uuid", kQueue, "-wait", "-verbose"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_NE(r.out.find("succeeded"), std::string::npos) << r.out;
    EXPECT_FALSE(CregistryClient::regQueueExists(CaptureChain::kQueue));
    EXPECT_FALSE(printerExists(CaptureChain::kPrinter));
    ASSERT_TRUE(chain.waitForCommand(22));
    const auto told = chain.requestsFor(22);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(platform::text::equalsIgnoreCase(
        platform::text::toUtf16(told[0].text("text1"), platform::text::substitute), CaptureChain::kQueue))
        << told[0].toJson();
}

// A printer the spooler does not let the service delete: delete all leaves
// its queue, answers that it failed and tells the server nothing.
TEST_F(QueueCommands, ADeleteAllTheSpoolerRefusesKeepsTheQueueAndSaysSo) {
    // Everyone may see and print, nobody may delete; the service's account
    // may still change the rules.
    const auto setRules = [](const std::u16string& sddl) {
        return sp::setPrinterSecurity(CaptureChain::kPrinter, sp::DACL_SECURITY_INFORMATION, sddl);
    };
    ASSERT_EQ(setRules(u"D:(A;;SWRC;;;WD)(A;;RCWD;;;SY)"), sp::ERROR_SUCCESS);

    auto r = quorvel({"/delete", "-all", "-wait", "-verbose"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    EXPECT_TRUE(CregistryClient::regQueueExists(CaptureChain::kQueue));
    EXPECT_TRUE(printerExists(CaptureChain::kPrinter));
    EXPECT_TRUE(chain.requestsFor(22).empty()) << "the server was told of a queue that is still there";
    EXPECT_NE(r.out.find("not deleted"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"Follow Me\""), std::string::npos) << r.out;

    // With the rules back everything goes and the server hears of it.
    ASSERT_EQ(setRules(u"D:(A;;GA;;;WD)"), sp::ERROR_SUCCESS);
    r = quorvel({"/delete", "-all", "-wait", "-verbose"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_FALSE(CregistryClient::regQueueExists(CaptureChain::kQueue));
    ASSERT_TRUE(chain.waitForCommand(22));
}

// Delete all while the spooler is stopped cannot tell which printers there
// are: it deletes nothing, answers that it failed and says why, and the
// server hears nothing. With the spooler back it deletes the queue.
TEST_F(QueueCommands, ADeleteAllWhileTheSpoolerIsStoppedFailsAndSaysWhy) {
    chain.spooler->stop();

    auto r = quorvel({"/delete", "-all", "-wait", "-verbose"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    EXPECT_NE(r.out.find("Delete all failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("print spooler"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("succeeded"), std::string::npos) << r.out;
    EXPECT_TRUE(chain.requestsFor(22).empty()) << "the server was told of a queue that is still there";
    EXPECT_NE(chain.serviceLog().find("Delete all"), std::string::npos) << chain.serviceLog();

    ASSERT_TRUE(chain.spooler->start()) << chain.spooler->log();
    EXPECT_TRUE(CregistryClient::regQueueExists(CaptureChain::kQueue));
    EXPECT_TRUE(printerExists(CaptureChain::kPrinter));
    r = quorvel({"/delete", "-all", "-wait", "-verbose"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_FALSE(CregistryClient::regQueueExists(CaptureChain::kQueue));
    EXPECT_FALSE(printerExists(CaptureChain::kPrinter));
    ASSERT_TRUE(chain.waitForCommand(22));
}

// Each command that needs the spooler, while it is stopped: it fails, says
// that the spooler does not answer (not that the printer or queue is not
// there), and leaves the queue and the printer as they were.
TEST_F(QueueCommands, ACommandThatNeedsTheStoppedSpoolerSaysItDoesNotAnswer) {
    addHookablePrinter(u"Local P", u"local-p.prn", u"6f1c0e52-0000-4000-8000-0000000000e1");
    chain.spooler->stop();
    const std::vector<std::vector<std::string>> commands = {
        {"/hook", "-name", "Local P"},
        {"/delete", "-name", "Follow Me"},
        {"/delete", "-uuid", kQueue},
        {"/cleanup", "-registry"},
    };
    for (auto args : commands) {
        const std::string command = args[0] + " " + args[1];
        args.insert(args.end(), {"-wait", "-verbose"});
        const auto r = quorvel(args);
        ASSERT_TRUE(r.ended) << command << ": " << r.out;
        EXPECT_EQ(r.exitCode, 1u) << command << ": " << r.out;
        EXPECT_NE(r.out.find("the print spooler does not answer"), std::string::npos) << command << ": " << r.out;
        EXPECT_EQ(r.out.find("No such queue"), std::string::npos) << command << ": " << r.out;
    }
    EXPECT_TRUE(CregistryClient::regQueueExists(CaptureChain::kQueue));
    EXPECT_TRUE(CregistryClient::regReadPrinterQueueUuid(u"Local P").empty());
    EXPECT_TRUE(chain.requestsFor(22).empty()) << "the server was told of a queue that is still there";
    ASSERT_TRUE(chain.spooler->start()) << chain.spooler->log();
    EXPECT_TRUE(printerExists(CaptureChain::kPrinter));
}

// Unhook all while the spooler is stopped would drop the queue records and
// leave the printers' rights restricted: nothing is unhooked, the answer
// says why and the server hears nothing.
TEST_F(QueueCommands, AnUnhookAllWhileTheSpoolerIsStoppedKeepsTheHookedQueues) {
    const std::u16string queue = u"6f1c0e52-0000-4000-8000-0000000000d8";
    addHookablePrinter(u"Local U", u"unhook.prn", queue);
    auto r = quorvel({"/hook", "-name", "Local U", "-wait"});
    ASSERT_TRUE(r.ended && r.exitCode == 0) << r.out;
    ASSERT_TRUE(CregistryClient::regReadQueueLocalPrinter(queue));
    chain.spooler->stop();

    r = quorvel({"/unhook", "-all", "-wait", "-verbose"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    EXPECT_NE(r.out.find("Unhook all failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("print spooler"), std::string::npos) << r.out;
    EXPECT_TRUE(CregistryClient::regQueueExists(queue));
    EXPECT_TRUE(chain.requestsFor(22).empty()) << "the server was told of an unhook that did not happen";

    ASSERT_TRUE(chain.spooler->start()) << chain.spooler->log();
    r = quorvel({"/unhook", "-all", "-wait"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_FALSE(CregistryClient::regQueueExists(queue));
    EXPECT_TRUE(chain.waitForCommand(22));
}

// A clean-up while the spooler is away cannot tell which printers are gone:
// it keeps every queue and every model entry and answers that it failed.
TEST_F(QueueCommands, ACleanUpWhileTheSpoolerIsAwayKeepsQueuesAndModels) {
    ASSERT_TRUE(CregistryClient::regWriteModelDriverPackage(kModel, u"pkg-1"));
    chain.spooler->stop();

    auto r = quorvel({"/cleanup", "-registry", "-installeddrivers", "-wait"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    EXPECT_TRUE(CregistryClient::regQueueExists(CaptureChain::kQueue));
    std::vector<std::u16string> models;
    CregistryClient::regListInstalledModels(models);
    EXPECT_EQ(models, std::vector<std::u16string>{kModel});

    // With the spooler back the printer and its model are still in use.
    ASSERT_TRUE(chain.spooler->start()) << chain.spooler->log();
    r = quorvel({"/cleanup", "-registry", "-installeddrivers", "-wait"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_TRUE(CregistryClient::regQueueExists(CaptureChain::kQueue));
    models.clear();
    CregistryClient::regListInstalledModels(models);
    EXPECT_EQ(models, std::vector<std::u16string>{kModel});

    // A queue whose printer the spooler does not have goes.
    const std::u16string orphan = u"6f1c0e52-0000-4000-8000-0000000000c9";
    const std::u16string orphanKey = std::u16string(client::keys::kQueues) + u"\\" + orphan;
    client::testing::ensureMachineKey(orphanKey);
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, orphanKey, u"currentLocalName", u"Gone Printer"));
    r = quorvel({"/cleanup", "-registry", "-wait"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_FALSE(CregistryClient::regQueueExists(orphan));
    EXPECT_TRUE(CregistryClient::regQueueExists(CaptureChain::kQueue));
}

// A delete by UUID of a queue this machine never had deletes nothing and
// says so, and the server hears nothing; a queue record that names no
// printer is removed by clean-up and by a delete, which tells the server.
TEST_F(QueueCommands, ADeleteOfNoQueueSaysSoAndARecordWithoutPrinterCanGo) {
    auto r = quorvel({"/delete", "-uuid", "11111111-2222-3333-4444-555555555555", "-wait", "-verbose"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_NE(
        r.out.find("Nothing was deleted: this machine has no queue with UUID 11111111-2222-3333-4444-555555555555"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("succeeded"), std::string::npos) << r.out;

    const auto namelessRecord = [](const std::u16string& queue) {
        const std::u16string key = std::u16string(client::keys::kQueues) + u"\\" + queue;
        client::testing::ensureMachineKey(key);
        ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, key, u"ServerUUID", u"x"));
    };
    const std::u16string swept = u"6f1c0e52-0000-4000-8000-0000000000f1";
    namelessRecord(swept);
    r = quorvel({"/cleanup", "-registry", "-wait", "-verbose"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_FALSE(CregistryClient::regQueueExists(swept)) << r.out;
    EXPECT_TRUE(CregistryClient::regQueueExists(CaptureChain::kQueue));

    const std::u16string deleted = u"6f1c0e52-0000-4000-8000-0000000000f2";
    namelessRecord(deleted);
    r = quorvel({"/delete", "-uuid", platform::text::toUtf8(deleted, platform::text::substitute), "-wait", "-verbose"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_NE(r.out.find("succeeded"), std::string::npos) << r.out;
    EXPECT_FALSE(CregistryClient::regQueueExists(deleted));
    ASSERT_TRUE(chain.waitForCommand(22));
    const auto told = chain.requestsFor(22);
    ASSERT_EQ(told.size(), 1u) << "the server heard of a queue this machine never had";
    EXPECT_TRUE(platform::text::equalsIgnoreCase(
        platform::text::toUtf16(told[0].text("text1"), platform::text::substitute), deleted));
}

// A machine that never had a queue has nothing to clean up: that succeeds.
TEST_F(QueueCommands, ACleanUpWithoutAnyQueueSucceeds) {
    ASSERT_TRUE(regDeleteKeyTree(HKEY_LOCAL_MACHINE, client::keys::kQueues));
    auto r = quorvel({"/cleanup", "-registry", "-wait", "-verbose"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_NE(r.out.find("Cleanup succeeded"), std::string::npos) << r.out;
}

// Auto delete of two old queues, one of which the spooler refuses to delete:
// the other goes, the answer is a failure that names the one that stayed.
TEST_F(QueueCommands, AnAutoDeleteThatLeavesAQueueFails) {
    const std::u16string second = u"6f1c0e52-0000-4000-8000-0000000000f3";
    sp::PortInfo port;
    port.pName = second;
    ASSERT_EQ(sp::addPortEx(u"", 1, port, u"Quorvel"), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::addPrinter(u"Second Floor", second), sp::ERROR_SUCCESS);
    client::QueueSettings settings;
    settings.printerName = u"Second Floor";
    settings.model = kModel;
    ASSERT_TRUE(CregistryClient::regWriteQueue(second, settings));
    for (const std::u16string& q : {std::u16string(CaptureChain::kQueue), second})
        ASSERT_TRUE(regWriteQword(HKEY_LOCAL_MACHINE, std::u16string(client::keys::kQueues) + u"\\" + q,
                                  u"LastAccessedTimeStamp", 1000));
    // Nobody may delete the first printer.
    ASSERT_EQ(sp::setPrinterSecurity(CaptureChain::kPrinter, sp::DACL_SECURITY_INFORMATION,
                                     u"D:(A;;SWRC;;;WD)(A;;RCWD;;;SY)"),
              sp::ERROR_SUCCESS);

    auto r = quorvel({"/delete", "-daysold", "1", "-wait", "-verbose"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    EXPECT_NE(r.out.find("Auto delete failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"Follow Me\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("succeeded"), std::string::npos) << r.out;
    EXPECT_TRUE(CregistryClient::regQueueExists(CaptureChain::kQueue));
    EXPECT_FALSE(CregistryClient::regQueueExists(second)) << r.out;
    EXPECT_FALSE(printerExists(u"Second Floor"));
}

// The server ignores the printer: the hook did not happen, and the exit
// status says so as the text does.
TEST_F(QueueCommands, AHookTheServerIgnoresFails) {
    addHookablePrinter(u"Local P", u"ignored.prn", u"6f1c0e52-0000-4000-8000-0000000000f4");
    chain.server.configure([](quorvel::testing::FakeServerScript& s) { s.hookResult = 2; });
    auto r = quorvel({"/hook", "-name", "Local P", "-wait", "-verbose"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    EXPECT_NE(r.out.find("Hook failed - Server replied ignore"), std::string::npos) << r.out;
    EXPECT_FALSE(CregistryClient::regPrinterHasQueue(u"Local P"));
}

// The server has queue data for the printer (answer 3) but the installation
// it asks for fails: the printer stays hooked, its jobs held, and the answer
// says so (exit 3, done in part) as the event log does, not a bare failure.
TEST_F(QueueCommands, AHookWhoseInstallationFailsSaysThePrinterIsHooked) {
    const std::u16string queue = u"6f1c0e52-0000-4000-8000-0000000000f5";
    addHookablePrinter(u"Local I", u"installed.prn", queue);
    chain.server.configure([](quorvel::testing::FakeServerScript& s) {
        s.hookResult = 3;
        s.installation.answer = 0;  // the server declines the installation
    });
    auto r = quorvel({"/hook", "-name", "Local I", "-wait", "-verbose"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 3u) << r.out;
    EXPECT_NE(r.out.find("Printer \"Local I\" is hooked: its jobs are held for release. The installation the print "
                         "server asked for did not complete"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(CregistryClient::regPrinterHasQueue(u"Local I"));
    EXPECT_NE(chain.serviceLog().find("Local I\\\" is hooked as queue " +
                                      platform::text::toUtf8(queue, platform::text::substitute) +
                                      ": its jobs are held for release; but the installation the print server asked "
                                      "for failed"),
              std::string::npos)
        << chain.serviceLog();
    EXPECT_TRUE(chain.requestsFor(22).empty()) << "the server was told the printer is not hooked";
}

// A queue name the registry cannot hold: no record is written, so the hook
// fails and holds nothing; the server hears that the printer is not hooked.
TEST_F(QueueCommands, AHookWhoseRecordCannotBeWrittenFails) {
    addHookablePrinter(u"Local P", u"unwritten.prn", std::u16string(300, u'q'));
    auto r = quorvel({"/hook", "-name", "Local P", "-wait", "-verbose"});
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    EXPECT_NE(r.out.find("Hook failed"), std::string::npos) << r.out;
    EXPECT_FALSE(CregistryClient::regPrinterHasQueue(u"Local P"));
    EXPECT_NE(chain.serviceLog().find("could not be written; the printer is not hooked"), std::string::npos)
        << chain.serviceLog();
    ASSERT_TRUE(chain.waitForCommand(22));
    // A job printed now prints unheld, as on any printer.
    uint32_t job = 0;
    ASSERT_EQ(quorvel::testing::printBytes(u"Local P", "plain", u"plain.txt", &job), 0u);
    EXPECT_EQ(quorvel::testing::waitForJobEnd(job, 30s), std::optional<uint32_t>(sp::JOB_OUTCOME_PRINTED));
}

// Unhooking a local printer returns only once its job monitor has ended: a
// job printed right after the answer prints as on any printer, instead of
// being held for a queue that no longer exists.
TEST_F(QueueCommands, AJobPrintedRightAfterAnUnhookIsNotHeld) {
    const std::u16string printer = u"Local P";
    addHookablePrinter(printer, u"local.prn", u"6f1c0e52-0000-4000-8000-0000000000d7");

    for (int round = 0; round < 3; ++round) {
        const size_t announcedBefore = chain.requestsFor(1).size();
        auto r = quorvel({"/hook", "-name", "Local P", "-wait"});
        ASSERT_TRUE(r.ended && r.exitCode == 0) << r.out;
        // The monitor holds what is printed while the printer is hooked. It
        // starts after the answer: a job printed before it watches the
        // printer prints unheld, and one still spooling when it starts is
        // thrown away with the other jobs it does not hold.
        bool announced = false;
        for (int attempt = 0; attempt < 10 && !announced; ++attempt) {
            uint32_t held = 0;
            const uint32_t printed = quorvel::testing::printBytes(printer, "held", u"held.txt", &held);
            ASSERT_TRUE(printed == 0u || printed == platform::win::ERROR_PRINT_CANCELLED) << printed;
            announced = chain.waitForCommand(1, announcedBefore + 1, 3s);
        }
        ASSERT_TRUE(announced) << chain.serviceLog();

        r = quorvel({"/unhook", "-name", "Local P", "-wait"});
        ASSERT_TRUE(r.ended && r.exitCode == 0) << r.out;
        EXPECT_FALSE(CregistryClient::regPrinterHasQueue(printer));
        uint32_t after = 0;
        ASSERT_EQ(quorvel::testing::printBytes(printer, "after", u"after.txt", &after), 0u);
        EXPECT_EQ(quorvel::testing::waitForJobEnd(after, 30s), std::optional<uint32_t>(sp::JOB_OUTCOME_PRINTED))
            << "round " << round << ": held by a monitor of a printer no longer hooked";
        EXPECT_EQ(chain.requestsFor(1).size(), announcedBefore + 1) << "round " << round;
    }
}

// The tray program's request to install a user's queue again, as it builds
// it from a queue with a long printer name and URI (past 1000 bytes): the
// service reads it whole and asks the server for the queue.
TEST_F(QueueCommands, AReinstallRequestWithLongTextsIsCarriedOut) {
    const std::u16string queue = u"6f1c0e52-0000-4000-8000-0000000000e1";
    const std::u16string printer = u"Second floor " + std::u16string(207, u'p');
    const std::u16string uri = u"ipps://printer.example/" + std::u16string(227, u'u');
    std::vector<uint8_t> request;
    ASSERT_TRUE(buildReinstallQueueRequest(1, queue, printer, u"127.0.0.1", u"", kModel, 9100, 0, 4, 1, uri,
                                                   request));
    ASSERT_GT(request.size(), 1000u);
    ASSERT_LE(request.size(), 4096u);
    uint8_t code = 0;
    std::u16string text;
    ASSERT_TRUE(sendServicePipeRequest(request.data(), request.size(), code, text));
    ASSERT_TRUE(chain.waitForCommand(8, 1, 30s)) << chain.serviceLog();
    EXPECT_EQ(chain.requestsFor(8)[0].text("queueIdentifier"),
              platform::text::toUtf8(queue, platform::text::substitute));
}

#ifdef QUORVELCLIENT_PATH
// The tray program at start, with a user's queue whose settings make a
// reinstall request longer than the service reads: it is not asked for, the
// tray's log names it (and the user is shown it); the user's other queue is
// installed again through the service.
TEST_F(QueueCommands, TheTrayNamesAQueueTooLongToReinstall) {
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ReInstallPrinters", 1));
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ProductVersion", u"1.0"));
    RegKey user;
    ASSERT_EQ(regCreateKey(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel", 0xF003F, user), 0u);
    const auto userQueue = [](const std::u16string& queue, const std::u16string& printer, const std::u16string& uri) {
        ASSERT_TRUE(CregistryClient::regWriteUserQueue(queue, printer, u"127.0.0.1", 9100, u"", kModel, 0, 3, 0, uri));
        ASSERT_TRUE(CregistryClient::regWriteUserQueueInstall(queue, true));
    };
    userQueue(CaptureChain::kQueue, CaptureChain::kPrinter, u"");  // the machine's queue stays
    const std::u16string tooLong = u"6f1c0e52-0000-4000-8000-0000000000e2";
    userQueue(tooLong, u"Third floor " + std::u16string(1200, u'p'),
              u"ipp://printer.example/" + std::u16string(900, u'u'));
    const std::u16string fits = u"6f1c0e52-0000-4000-8000-0000000000e3";
    userQueue(fits, u"Fourth floor", u"ipp://printer.example/fourth");

    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto tray = client::testing::startChild({QUORVELCLIENT_PATH, "--root", root.path().string()},
                                            root.path() / "tray.out");
    ASSERT_TRUE(tray.valid());
    const fs::path log = root.path() / "drives" / "c" / "tmp" / "quorvelclient_log.txt";
    const std::string named = platform::text::toUtf8(tooLong, platform::text::substitute);
    EXPECT_TRUE(eventually([&] { return client::testing::readText(log).find(named) != std::string::npos; }, 60s))
        << client::testing::readText(log) << client::testing::readText(root.path() / "tray.out");
    EXPECT_NE(client::testing::readText(log).find("not installed again"), std::string::npos);
    ASSERT_TRUE(chain.waitForCommand(8, 1, 60s)) << chain.serviceLog();
    ::kill(tray.id(), SIGTERM);
    if (tray.wait(60s) != 0) (void)tray.terminate(9);
    const auto installs = chain.requestsFor(8);
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].text("queueIdentifier"), platform::text::toUtf8(fits, platform::text::substitute));
    EXPECT_TRUE(CregistryClient::regQueueExists(CaptureChain::kQueue));
}
#endif

}  // namespace
