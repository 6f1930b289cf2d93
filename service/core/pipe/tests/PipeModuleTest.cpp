// The service pipe inside a service object: the registered listener thread,
// its workers in the thread list, the print-job-from-DLL request, the
// machine's follow-print lists.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "client/lists/CredundancyList.h"
#include "platform/WinError.h"
#include "platform/ipc/Pipe.h"
#include "service/core/base/testing/ServiceTestSupport.h"
#include "service/core/jobs/JobIntake.h"
#include "service/core/pipe/ServicePipeServer.h"
#include "testing/TempRoot.h"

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
        client::testing::ServiceTestConfig config;
        config.serverPort = closedPort();
        service_ = client::testing::makeTestService(config);
        printRequestRetryDelay() = 10ms;
        ServiceThread::Body body = registeredRunThread(RunThread::NamedPipeListener);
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

    // A spool file outside the spool folder is refused: no reply.
    request.spoolFile = u"C:\\elsewhere\\Quo2.tmp";
    EXPECT_TRUE(exchange(encodeServicePipeMessage(request)).empty());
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
