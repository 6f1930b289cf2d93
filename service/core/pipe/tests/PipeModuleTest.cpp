// The service pipe inside a service object: the registered listener thread,
// its workers in the thread list, the print-job-from-DLL request, the
// machine's follow-print lists.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/src/config/CredundancyList.h"
#include "platform/WinError.h"
#include "platform/ipc/Pipe.h"
#include "service/core/jobs/JobIntake.h"
#include "service/core/pipe/PipeModule.h"
#include "service/core/pipe/ServicePipeServer.h"
#include "testing/TempRoot.h"
#include "testing/service/ServiceTestSupport.h"

using namespace client;
namespace ipc = platform::ipc;
namespace win = platform::win;
using namespace std::chrono_literals;

namespace {

// A loopback port nobody listens on.
uint16_t closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class PipeModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceParts parts;
        registerPipeModule(parts);
        client::testing::ServiceTestConfig config;
        config.serverPort = closedPort();
        service_ = client::testing::makeTestService(parts, config);
        printRequestRetryDelay() = 10ms;
        ServiceThread::Body body = service_->parts().runThread(RunThread::NamedPipeListener).body;
        ASSERT_TRUE(body);
        listener_ = service_->startServiceThread(kThreadPipeListener, u"", "threadNamedPipeListener", body);
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (ipc::waitNamedPipe(kServicePipeName, 100ms) != win::ERROR_SUCCESS &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
    }

    void TearDown() override {
        CQVLService::stoppingFlag().store(1);
        if (listener_) {
            EXPECT_TRUE(listener_->waitEnded(60s));
        }
        std::vector<std::shared_ptr<ServiceThread>> workers;
        {
            std::lock_guard lock(CQVLService::threadListLock());
            for (auto& entry : service_->threadList()) workers.push_back(entry.thread);
        }
        for (auto& worker : workers) worker->waitEnded(60s);
        service_.reset();
        CQVLService::stoppingFlag().store(0);
    }

    void waitForWorkers() {
        std::vector<std::shared_ptr<ServiceThread>> workers;
        {
            std::lock_guard lock(CQVLService::threadListLock());
            for (auto& entry : service_->threadList())
                if (entry.kind == kThreadPipeWorker) workers.push_back(entry.thread);
        }
        for (auto& worker : workers) EXPECT_TRUE(worker->waitEnded(60s));
    }

    std::vector<uint8_t> exchange(const std::vector<uint8_t>& request) {
        std::vector<uint8_t> reply;
        EXPECT_EQ(exchangeServicePipeMessage(request.data(), request.size(), true, reply), 0u);
        return reply;
    }

    quorvel::testing::TempRoot root_;
    client::testing::TestService service_;
    std::shared_ptr<ServiceThread> listener_;
};

}  // namespace

TEST_F(PipeModuleTest, PrintJobFromDllWithoutTheServerIsAnswered4) {
    {
        std::ofstream file(root_.path() / "drives/c/spool/Quo1.tmp");
        file << "data";
    }
    PrintJobFromDllRequest request;
    request.userName = u"bob";
    request.owner = u"bob";
    request.document = u"doc";
    request.queueUuid = "22222222-2222-3333-4444-555555555555";
    request.spoolFile = u"C:\\spool\\Quo1.tmp";
    EXPECT_EQ(exchange(encodeServicePipeMessage(request)), (std::vector<uint8_t>{4, 2, 0, 0, 0, 0, 0}));

    // The worker went into the thread list as kind 2.
    EXPECT_NE(service_->findThread(kThreadPipeWorker, u""), nullptr);

    // A spool file outside the spool folder is refused: access denied.
    request.spoolFile = u"C:\\elsewhere\\Quo2.tmp";
    EXPECT_EQ(exchange(encodeServicePipeMessage(request)), (std::vector<uint8_t>{5, 2, 0, 0, 0, 0, 0}));
    // Another version is answered 15.
    EXPECT_EQ(exchange({15, 0, 0, 0, 1, 0, 0, 0}), (std::vector<uint8_t>{15, 2, 0, 0, 0, 0, 0}));
}

TEST_F(PipeModuleTest, ListenerEndsWithTheServiceAndTheListIsTheMachines) {
    std::shared_ptr<CredundancyList> lists = service_->getRedundancyList();
    ASSERT_NE(lists, nullptr);
    EXPECT_FALSE(lists->perUser());
    CQVLService::stoppingFlag().store(1);
    EXPECT_TRUE(listener_->waitEnded(60s));
    ipc::ClientPipe pipe;
    EXPECT_EQ(ipc::ClientPipe::open(kServicePipeName, pipe), win::ERROR_FILE_NOT_FOUND);
}

TEST_F(PipeModuleTest, InstallAndReinstallGoToTheInstallerUnderTheQueueLock) {
    // Without an installer an install is answered as failed.
    EXPECT_EQ(exchange(encodeServicePipeMessage(InstallRequest{1, true, u"Q-1", std::nullopt})),
              (std::vector<uint8_t>{2, 2, 0, 0, 0, 0, 0}));

    struct Call {
        std::u16string queueId, printerName, server;
        bool update = true;
        bool reinstall = false;
        QueueReinstallData held;
        bool queueLockHeld = false;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Call> calls;
    ServicePipeInstallHooks& hooks = servicePipeInstallHooks(service_->parts());
    hooks.installOrUpdatePrinter = [&](std::u16string& queueId, std::u16string& printerName, bool update,
                                       const QueueReinstallData* reinstall, const std::u16string& server) -> uint32_t {
        Call call{queueId, printerName, server, update, reinstall != nullptr, reinstall ? *reinstall : QueueReinstallData{}};
        call.queueLockHeld = !std::async(std::launch::async, [] {
                                  if (!CQVLService::queueLock().try_lock()) return false;
                                  CQVLService::queueLock().unlock();
                                  return true;
                              }).get();
        printerName = u"Office " + queueId;
        std::lock_guard lock(mutex);
        calls.push_back(call);
        cv.notify_all();
        return 9;
    };

    // By UUID, no server: the DefaultServer; the reply names the printer.
    EXPECT_EQ(exchange(encodeServicePipeMessage(InstallRequest{1, true, u"Q-1", std::nullopt})),
              (std::vector<uint8_t>{9, 22, 0, 0, 0, 'O', 0, 'f', 0, 'f', 0, 'i', 0, 'c', 0, 'e', 0, ' ', 0, 'Q', 0,
                                    '-', 0, '1', 0, 0, 0}));
    // By printer name with a server.
    std::vector<uint8_t> reply = exchange(encodeServicePipeMessage(InstallRequest{1, false, u"Laser", u"S-2"}));
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 9);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].queueId, u"Q-1");
        EXPECT_EQ(calls[0].server, client::testing::ServiceTestConfig().defaultServer);
        EXPECT_FALSE(calls[0].update);
        EXPECT_FALSE(calls[0].reinstall);
        EXPECT_TRUE(calls[0].queueLockHeld);
        EXPECT_EQ(calls[1].queueId, u"");
        EXPECT_EQ(calls[1].printerName, u"Laser");
        EXPECT_EQ(calls[1].server, u"S-2");
    }

    // Re-install: incomplete data (not follow-print, no address) is refused;
    // a follow-print queue without address and port is installed.
    ReinstallQueueRequest incomplete;
    incomplete.queueUuid = u"Q-3";
    incomplete.currentLocalName = u"Copy";
    incomplete.model = u"Model";
    ReinstallQueueRequest followPrint = incomplete;
    followPrint.queueUuid = u"Q-4";
    followPrint.followPrint = 1;
    std::vector<uint8_t> none;
    for (const auto& request : {incomplete, followPrint}) {
        const std::vector<uint8_t> bytes = encodeServicePipeMessage(request);
        EXPECT_EQ(exchangeServicePipeMessage(bytes.data(), bytes.size(), false, none), 0u);
    }
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return calls.size() >= 3; }));
    }
    waitForWorkers();
    std::lock_guard lock(mutex);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].queueId, u"Q-4");
    EXPECT_TRUE(calls[2].reinstall);
    EXPECT_EQ(calls[2].held.printerName, u"Copy");
    EXPECT_EQ(calls[2].held.followPrint, 1u);
    EXPECT_EQ(calls[2].server, u"");
}

// The listener serves the dispatch of the service it runs in: a service
// whose parts have none makes no pipe and tells the run why.
TEST(PipeModuleParts, AServiceWithoutItsPipeDispatchServesNoPipe) {
    quorvel::testing::TempRoot root;
    ServiceParts parts;
    registerPipeModule(parts);
    ASSERT_NE(parts.pipeDispatch, nullptr);
    parts.pipeDispatch.reset();
    auto service = client::testing::makeTestService(parts);
    std::shared_ptr<ServiceThread> listener = service->startServiceThread(
        kThreadPipeListener, u"", "threadNamedPipeListener", parts.runThread(RunThread::NamedPipeListener).body);
    EXPECT_TRUE(listener->waitEnded(60s));
    EXPECT_EQ(parts.hooks.waitServicePipe(), "the service has no service pipe dispatch");
    ipc::ClientPipe pipe;
    EXPECT_EQ(ipc::ClientPipe::open(kServicePipeName, pipe), win::ERROR_FILE_NOT_FOUND);
}
