// The service pipe inside a service object: the registered listener thread,
// its workers in the thread list, the install requests, the machine's
// follow-print lists.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/src/config/CredundancyList.h"
#include "platform/WinError.h"
#include "platform/ipc/Pipe.h"
#include "service/core/install/QueueInstall.h"
#include "service/core/pipe/PipeModule.h"
#include "service/core/pipe/ServicePipeServer.h"
#include "service/core/pipe/tests/PipeListenerTest.h"
#include "testing/TempRoot.h"
#include "testing/service/ServiceTestSupport.h"

using namespace client;
namespace ipc = platform::ipc;
namespace win = platform::win;
using namespace std::chrono_literals;

namespace {

class PipeModuleTest : public client::testing::PipeListenerTest {
protected:
    // Runs between registerPipeModule and the making of the service, so both handlers are in the
    // dispatch before the first request can arrive.
    void enterParts(ServiceParts& parts) override {
        servicePipeDispatch(parts).on<InstallRequest>(MESSAGE_TYPE_INSTALL, installCommand);
        servicePipeDispatch(parts).on<ReinstallQueueRequest>(MESSAGE_TYPE_REINSTALL_QUEUE, reinstallQueueCommand);
    }
};

}  // namespace

TEST_F(PipeModuleTest, ListenerEndsWithTheServiceAndTheListIsTheMachines) {
    std::shared_ptr<CredundancyList> lists = service_->getRedundancyList();
    ASSERT_NE(lists, nullptr);
    EXPECT_FALSE(lists->perUser());
    // The listener has to end on the flag alone, with no client connecting to wake it. TearDown
    // sets the flag again, which changes nothing.
    CQVLService::setStopping(true);
    EXPECT_TRUE(listener_->waitEnded(60s));
    ipc::ClientPipe pipe;
    // Not found, rather than busy, shows that no instance of the pipe is left once the listener
    // has ended.
    EXPECT_EQ(ipc::ClientPipe::open(kServicePipeName, pipe), win::ERROR_FILE_NOT_FOUND);
}

TEST_F(PipeModuleTest, InstallAndReinstallGoToTheInstallerUnderTheQueueLock) {
    struct Call {
        std::u16string queueId, printerName, server;
        bool update = true;
        bool reinstall = false;
        QueueReinstallData held;
        bool queueLockHeld = false;
    };
    // Guards calls: the seam runs on the pipe's worker threads, while the test reads the list on
    // its own.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Call> calls;
    // Stands in for the installer, so the requests run through the real pipe and command code but
    // install nothing. It notes its arguments as they came in, before it changes printerName.
    installSeams(service_->parts()).installOrUpdatePrinter =
        [&](CQVLService&, std::u16string& queueId, std::u16string& printerName, bool update,
            const QueueReinstallData* reinstall, const std::u16string& server) -> uint32_t {
        Call call{queueId, printerName,          server,
                  update,  reinstall != nullptr, reinstall ? *reinstall : QueueReinstallData{}};
        // The lock is tried from another thread, because trying it on the thread that may already
        // hold it proves nothing: a recursive lock would be granted and a plain one is undefined.
        // If the other thread gets the lock, it gives it back and queueLockHeld becomes false.
        call.queueLockHeld = !std::async(std::launch::async, [] {
                                  if (!CQVLService::queueLock().try_lock()) return false;
                                  CQVLService::queueLock().unlock();
                                  return true;
                              }).get();
        // The name is handed back through the reference and becomes the text of the reply. For Q-1
        // it is "Office Q-1", 10 units, so the reply's length field is 2 x 10 + 2 = 22, after the
        // status 9 returned below.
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
    // Lacks an address and leaves followPrint at its default, so it must be refused. The second
    // request differs only in its UUID and in followPrint = 1, which makes that field the reason
    // it passes.
    incomplete.queueUuid = u"Q-3";
    incomplete.currentLocalName = u"Copy";
    incomplete.model = u"Model";
    ReinstallQueueRequest followPrint = incomplete;
    followPrint.queueUuid = u"Q-4";
    followPrint.followPrint = 1;
    std::vector<uint8_t> none;
    // Sent without waiting for an answer, so both calls may return before their workers have done
    // anything.
    for (const auto& request : {incomplete, followPrint}) {
        const std::vector<uint8_t> bytes = encodeServicePipeMessage(request);
        EXPECT_EQ(exchangeServicePipeMessage(bytes.data(), bytes.size(), false, none), 0u);
    }
    {
        std::unique_lock lock(mutex);
        // Waits for the one install that is expected. The lock is released at the end of this
        // block, as a worker may still need it to note a call.
        EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return calls.size() >= 3; }));
    }
    // Without this wait, a wrong install of the incomplete request could come after the count
    // below and go unnoticed.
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
    // The dispatch is taken out before the service is made from the parts, so the listener finds
    // none when it starts.
    parts.pipeDispatch.reset();
    auto service = client::testing::makeTestService(parts);
    ServicePipeStart made;
    std::shared_ptr<ServiceThread> listener =
        service->startServiceThread(kThreadPipeListener, u"", "threadNamedPipeListener",
                                    [&made](ServiceThreadContext& context) {
                                        threadNamedPipeListener(*context.service(), context, made);
                                    });
    // The stopping flag is never set here: the listener has to give up by itself.
    EXPECT_TRUE(listener->waitEnded(60s));
    // The reason reaches the starter through the ServicePipeStart object, which the listener
    // thread fills in by reference.
    EXPECT_EQ(made.wait(60s), "the service has no service pipe dispatch");
    ipc::ClientPipe pipe;
    EXPECT_EQ(ipc::ClientPipe::open(kServicePipeName, pipe), win::ERROR_FILE_NOT_FOUND);
}
