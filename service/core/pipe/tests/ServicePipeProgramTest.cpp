// quorvelsrv serving its pipe: requests from the shared client's pipe
// functions reach the running program and are answered; the listener ends
// with the service.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "foundation/src/pipe/ServicePipe.h"
#include "platform/WinError.h"
#include "platform/ipc/Pipe.h"
#include "testing/ChildProcess.h"
#include "testing/service/ServiceTestSupport.h"
#include "service/core/pipe/ServicePipeProtocol.h"
#include "testing/TempRoot.h"
#include "testing/peers/Peers.h"
#include "testing/spooler/SpoolerFixture.h"

using namespace std::chrono_literals;
namespace ipc = platform::ipc;
namespace win = platform::win;

TEST(ServicePipeProgram, RunningServiceAnswersOnItsPipe) {
    quorvel::testing::TempRoot root;
    quorvel::testing::SpoolerDaemon spooler;
    ASSERT_TRUE(spooler.running()) << spooler.log();
    client::testing::ServiceTestConfig config;
    config.clientPort = quorvel::testing::peers::freeLoopbackPort();  // other tests run services at the same time
    client::testing::writeServiceConfig(config);
    const auto output = root.path() / "quorvelsrv.out";
    auto child = client::testing::startChild({QUORVELSRV_PATH, "--root", root.path().string(), "-z"}, output);
    ASSERT_TRUE(child.valid());
    bool up = false;
    for (int i = 0; i < 1200 && !up; ++i) {
        up = ipc::waitNamedPipe(kServicePipeName, 100ms) == win::ERROR_SUCCESS;
        if (!up && child.wait(100ms) == 0) break;  // ended early
    }
    ASSERT_TRUE(up) << client::testing::readText(output);

    // Another version of the print-job-from-DLL request: status 15.
    std::vector<uint8_t> reply;
    const std::vector<uint8_t> dll = {15, 0, 0, 0, 1, 0, 0, 0};
    ASSERT_EQ(exchangeServicePipeMessage(dll.data(), dll.size(), true, reply), 0u);
    EXPECT_EQ(reply, (std::vector<uint8_t>{15, 2, 0, 0, 0, 0, 0}));

    // A pre-spool check for a printer that is no queue of the product.
    client::PreSpoolCheckRequest check;
    check.printer = u"No such printer";
    const std::vector<uint8_t> request = client::encodeServicePipeMessage(check);
    ASSERT_EQ(exchangeServicePipeMessage(request.data(), request.size(), true, reply), 0u);
    EXPECT_EQ(reply, (std::vector<uint8_t>{1, 0, 0, 0, 0, 6, 0, 0, 0}));

    // An unknown type is dropped: no reply, and the service goes on.
    const std::vector<uint8_t> unknown = {30, 0, 0, 0, 1};
    ASSERT_EQ(exchangeServicePipeMessage(unknown.data(), unknown.size(), true, reply), 0u);
    EXPECT_TRUE(reply.empty());
    ASSERT_EQ(exchangeServicePipeMessage(dll.data(), dll.size(), true, reply), 0u);
    EXPECT_EQ(reply.size(), 7u);

    ::kill(child.id(), SIGTERM);
    ASSERT_EQ(child.wait(60s), 0u);
    EXPECT_EQ(child.exitCode(), 0u) << client::testing::readText(output);
    ipc::ClientPipe pipe;
    EXPECT_EQ(ipc::ClientPipe::open(kServicePipeName, pipe), win::ERROR_FILE_NOT_FOUND);
}
