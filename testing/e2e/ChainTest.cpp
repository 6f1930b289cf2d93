// The whole print path with the real programs, each in its own process where
// one exists: spoolerd with the own port monitor and a product queue on its
// port, quorvelsrv in console mode, the fake print server (in this process)
// and a socat raw sink as the printer.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/core/base/testing/ChildProcess.h"
#include "service/core/base/testing/ServiceTestSupport.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"
#include "testing/peers/Peers.h"
#include "testing/spooler/SpoolerFixture.h"

namespace {

namespace fs = std::filesystem;
namespace sp = platform::spooler;
namespace peers = quorvel::testing::peers;
using namespace std::chrono_literals;
using quorvel::testing::RecordedRequest;

const std::u16string kQueue = u"6f1c0e52-0000-4000-8000-0000000000c1";
const std::u16string kPrinter = u"Follow Me";
const std::u16string kDocument = u"Quarterly report.pdf";
const std::string kJobUuid = "0c4b7f3e-5d2a-4e61-9b8c-7a1f2e3d4c5b";

// Polls `pred` until it holds (true) or a generous time is up.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

// Bytes of every value, as a binary document would have them.
std::string documentBytes(size_t size) {
    std::mt19937 random(20261213);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = char(i < 256 ? i : random() & 0xff);
    return data;
}

// True when process `pid` holds a socket listening on the port (IPv4 or
// IPv6, any local address), read from /proc without connecting to it.
bool listensOn(pid_t pid, uint16_t port) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    std::vector<std::string> sockets;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0)
                sockets.push_back("socket:[" + inode + "]");
        }
    }
    if (sockets.empty()) return false;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = fs::read_symlink(fd.path(), ec);
        if (!ec && std::find(sockets.begin(), sockets.end(), target.string()) != sockets.end()) return true;
    }
    return false;
}

// Without (false) and with (true) the monitor's pre-spool check: the print
// request goes out after the job has spooled, or before.
class Chain : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        server.queuePrintAnswer({0, kJobUuid});
        ASSERT_TRUE(server.start());

        client::testing::ServiceTestConfig config;
        config.serverPort = server.port();
        client::testing::writeServiceConfig(config);
        regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ServerReplyTimeout", 60);
        regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kMonitor, u"log", 1);
        regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"PreSpoolCheck", GetParam() ? 1 : 0);

        // The spooler loads the own monitor; the product queue prints to a
        // port of that monitor named as the queue.
        spooler = std::make_unique<quorvel::testing::SpoolerDaemon>();
        ASSERT_TRUE(spooler->running()) << spooler->log();
        sp::MonitorInfo monitor;
        monitor.pName = std::u16string(u"Quorvel");
        monitor.pEnvironment = std::u16string(sp::kEnvironment);
        monitor.pDLLName = platform::text::toUtf16(QUORVELPORT_LIBRARY);
        ASSERT_EQ(sp::addMonitor(u"", 2, monitor), 0u) << spooler->log();
        sp::PortInfo port;
        port.pName = kQueue;
        ASSERT_EQ(sp::addPortEx(u"", 1, port, u"Quorvel"), 0u) << spooler->log();
        ASSERT_EQ(quorvel::testing::addPrinter(kPrinter, kQueue), 0u) << spooler->log();

        client::QueueSettings queue;
        queue.printerName = kPrinter;
        queue.serverUuid = config.defaultServer;
        queue.ip = u"127.0.0.1";
        queue.port = 9100;
        queue.lprName = u"";
        queue.followPrint = 0;
        queue.localPrinter = false;
        queue.networkPrintProtocol = 0;
        queue.model = u"Generic / Text Only";
        ASSERT_TRUE(client::CregistryClient::regWriteQueue(kQueue, queue));
        ASSERT_EQ(client::CregistryClient::regReadPrinterQueueUuid(kPrinter), kQueue);

        spoolFolder = *platform::paths::toNative(config.spoolPath);
        startService();
    }

    void TearDown() override {
        stopService();
        spooler.reset();
        server.stop();
    }

    // Starts quorvelsrv on a free ClientPort; another port when the one
    // picked was taken before the service could bind it.
    void startService() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            clientPort = peers::freeLoopbackPort();
            regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ClientPort", clientPort);
            service = client::testing::startChild({QUORVELSRV_PATH, "--root", root.path().string(), "-z"},
                                                  serviceOutput());
            ASSERT_TRUE(service.valid());
            eventually([&] {
                return !service.running() ||
                       (client::testing::readText(serviceOutput()).find("Quorvel startup successful") !=
                            std::string::npos &&
                        listensOn(service.id(), clientPort));
            });
            if (service.running()) {
                ASSERT_TRUE(listensOn(service.id(), clientPort)) << serviceLog();
                return;
            }
            if (client::testing::readText(serviceOutput()).find("Unable to bind to client listen port") ==
                std::string::npos)
                break;
        }
        FAIL() << "quorvelsrv did not start\n" << serviceLog();
    }

    // SIGTERM as the service manager sends it; the exit code of the run.
    uint32_t stopService() {
        if (!service.valid() || !service.running()) return service.valid() ? service.exitCode() : 0;
        ::kill(service.id(), SIGTERM);
        if (service.wait(60s) != 0) {
            service.terminate(9);
            ADD_FAILURE() << "quorvelsrv did not stop\n" << serviceLog();
        }
        return service.exitCode();
    }

    // Prints as an application of `owner` does (the caller when uid is
    // the caller's own).
    uint32_t print(const std::string& data, uint32_t pages, const sp::CallerIdentity& owner = {::geteuid(), 0, 0, 0}) {
        sp::CallerScope scope(owner);
        uint32_t job = 0;
        EXPECT_EQ(quorvel::testing::printBytes(kPrinter, data, kDocument, &job, pages), 0u) << spooler->log();
        return job;
    }

    std::vector<RecordedRequest> requestsFor(uint16_t command) const {
        std::vector<RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.command == command) out.push_back(r);
        return out;
    }
    bool waitForCommand(uint16_t command, size_t count = 1) const {
        return eventually([&] { return requestsFor(command).size() >= count; });
    }

    int16_t commence(uint16_t printerPort) {
        trans::CQVLCommClass::PrintCommenceExArguments a;
        a.jobUuid = kJobUuid;
        a.secondUuid = "00000000-0000-4000-8000-000000000002";
        a.printerHost = "127.0.0.1";
        a.printerPort = printerPort;
        a.protocol = 1;  // raw TCP
        a.lprJobNumber = -1;
        int16_t code = -1;
        uint32_t error = 0;
        const int result = server.commence("127.0.0.1", clientPort, a, code, error, 3);
        return result == 0 ? code : int16_t(-100 - result);
    }

    // The held job's spool files: the service renames the monitor's file
    // after the job's UUID.
    std::vector<fs::path> heldFiles() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(spoolFolder, ec))
            if (e.path().filename().string().rfind(kJobUuid, 0) == 0) out.push_back(e.path());
        return out;
    }

    fs::path serviceOutput() const { return root.path() / "quorvelsrv.out"; }
    std::string serviceLog() const {
        return client::testing::readText(serviceOutput()) +
               client::testing::readText(root.path() / "log" / "eventlog.log");
    }

    quorvel::testing::TempRoot root;
    quorvel::testing::FakePrintServer server;
    std::unique_ptr<quorvel::testing::SpoolerDaemon> spooler;
    platform::process::Process service;
    uint16_t clientPort = 0;
    fs::path spoolFolder;
};

TEST_P(Chain, APrintedDocumentIsAnnouncedHeldAndSentToTheDeviceOnCommence) {
    const std::string data = documentBytes(300 * 1024 + 17);
    // An application of another user (an ordinary account of every Debian
    // system) prints in session 3.
    const passwd* owner = ::getpwnam("daemon");
    ASSERT_NE(owner, nullptr);
    const std::string ownerName = owner->pw_name;
    const uint32_t spoolerJob = print(data, 2, {owner->pw_uid, 3, 0x5678, 0x2});

    // Print request, then spool done, both at the fake server.
    ASSERT_TRUE(waitForCommand(2)) << serviceLog();
    const auto request = requestsFor(1);
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].text("documentName"), platform::text::toUtf8(kDocument));
    EXPECT_EQ(request[0].text("userName"), ownerName);
    EXPECT_EQ(request[0].text("notifyName"), ownerName);
    // Session and logon id of the job's owner.
    EXPECT_EQ(request[0].number("jobValue1"), 3);
    EXPECT_EQ(request[0].number("jobValue2"), 0x5678);
    EXPECT_EQ(request[0].number("jobValue3"), 0x2);
    EXPECT_EQ(request[0].text("queueName"), platform::text::toUtf8(kQueue));
    EXPECT_EQ(request[0].text("queueModel"), "Generic / Text Only");
    const auto spoolDone = requestsFor(2);
    ASSERT_EQ(spoolDone.size(), 1u);
    EXPECT_EQ(spoolDone[0].text("jobReference"), kJobUuid);
    EXPECT_EQ(spoolDone[0].number("jobSize"), int64_t(data.size()));
    EXPECT_EQ(spoolDone[0].number("totalPages"), 2);
    EXPECT_GT(spoolDone[0].sequence, request[0].sequence);

    // The spooler is done with the job; the service holds its file.
    EXPECT_TRUE(quorvel::testing::waitForJobEnd(spoolerJob, 60s).has_value()) << spooler->log();
    ASSERT_TRUE(eventually([&] { return heldFiles().size() == 1; }));
    EXPECT_EQ(peers::readFile(heldFiles()[0]), data);

    peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    EXPECT_EQ(commence(sink.port()), 7);  // SJR_JOB_OK
    ASSERT_TRUE(waitForCommand(5)) << serviceLog();
    ASSERT_TRUE(sink.waitForExit(60s));
    EXPECT_TRUE(sink.received() == data) << "received " << sink.received().size() << " of " << data.size() << " bytes";

    const auto status = requestsFor(4);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].number("status"), 0);
    EXPECT_EQ(status[0].text("jobText"), kJobUuid);
    const auto result = requestsFor(5);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].text("jobText"), kJobUuid);
    EXPECT_EQ(result[0].number("outcome"), 4);
    EXPECT_EQ(result[0].number("pageCount"), 2);

    // A printed job stays held until the server deletes it.
    EXPECT_EQ(heldFiles().size(), 1u);
    int8_t answer = -1;
    ASSERT_EQ(server.deleteJob("127.0.0.1", clientPort, kJobUuid, {}, answer), 0);
    EXPECT_EQ(answer, 1);
    EXPECT_TRUE(eventually([&] { return heldFiles().empty(); })) << serviceLog();

    EXPECT_EQ(stopService(), 0u) << serviceLog();
}

TEST_P(Chain, ADeletedJobNeverReachesTheDeviceAndItsSpoolFileGoes) {
    const uint32_t spoolerJob = print(documentBytes(4096), 1);
    ASSERT_TRUE(waitForCommand(2)) << serviceLog();
    EXPECT_TRUE(quorvel::testing::waitForJobEnd(spoolerJob, 60s).has_value()) << spooler->log();
    ASSERT_TRUE(eventually([&] { return heldFiles().size() == 1; }));

    int8_t answer = -1;
    ASSERT_EQ(server.deleteJob("127.0.0.1", clientPort, kJobUuid, {}, answer), 0);
    EXPECT_EQ(answer, 1);
    EXPECT_TRUE(eventually([&] { return heldFiles().empty(); })) << serviceLog();

    // A later PRINT_COMMENCE finds no job: nothing is sent.
    peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    EXPECT_EQ(commence(sink.port()), 9);  // SJR_JOB_ERROR
    // Once the service has ended no worker can still be printing.
    EXPECT_EQ(stopService(), 0u) << serviceLog();
    EXPECT_EQ(sink.received(), "");
    EXPECT_TRUE(requestsFor(4).empty());
    EXPECT_TRUE(requestsFor(5).empty());
    EXPECT_TRUE(heldFiles().empty());
}

TEST_P(Chain, AHeldJobOutlivesARestartOfTheService) {
    const std::string data = documentBytes(64 * 1024);
    const uint32_t spoolerJob = print(data, 1);
    ASSERT_TRUE(waitForCommand(2)) << serviceLog();
    EXPECT_TRUE(quorvel::testing::waitForJobEnd(spoolerJob, 60s).has_value()) << spooler->log();
    ASSERT_TRUE(eventually([&] { return heldFiles().size() == 1; }));

    // The job store keeps the job while the service is down.
    ASSERT_EQ(stopService(), 0u) << serviceLog();
    startService();
    peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    EXPECT_EQ(commence(sink.port()), 7) << serviceLog();
    ASSERT_TRUE(waitForCommand(5)) << serviceLog();
    ASSERT_TRUE(sink.waitForExit(60s));
    EXPECT_TRUE(sink.received() == data) << "received " << sink.received().size() << " of " << data.size() << " bytes";
    EXPECT_EQ(requestsFor(5)[0].number("outcome"), 4);
    EXPECT_EQ(requestsFor(1).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Capture, Chain, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "PreSpoolCheck" : "SpoolDone");
});

}  // namespace
