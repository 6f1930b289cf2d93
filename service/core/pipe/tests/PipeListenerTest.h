/*
 * Runs the service's pipe listener as a service thread inside the test process and lets a test
 * talk to it as a client would. SetUp enters the parts, makes the service, starts the listener and
 * returns once the pipe name can be opened. Each request is then taken by a worker in the
 * service's thread list, which waitForWorkers and TearDown wait on. The stopping flag is shared by
 * all services of the process, so TearDown sets it to end the listener and clears it for the next
 * test.
 */
#pragma once
// A service whose pipe listener runs: the pipe module's parts, and what the
// test enters beyond them (enterParts), with the default server on a port
// nobody listens on. Requests go through the real pipe (exchange).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/src/pipe/ServicePipe.h"
#include "platform/WinError.h"
#include "platform/ipc/Pipe.h"
#include "service/core/pipe/PipeModule.h"
#include "testing/Eventually.h"
#include "testing/TempRoot.h"
#include "testing/service/ServiceTestSupport.h"

namespace client::testing {

class PipeListenerTest : public ::testing::Test {
protected:
    // The parts beyond the pipe module, entered before the service is made.
    virtual void enterParts(ServiceParts&) {}

    void SetUp() override {
        using namespace std::chrono_literals;
        ServiceParts parts;
        registerPipeModule(parts);
        enterParts(parts);
        ServiceTestConfig config;
        config.serverPort = quorvel::testing::freeLoopbackPort();  // nobody listens there
        service_ = makeTestService(parts, config);
        listener_ = service_->startServiceThread(kThreadPipeListener, u"", "threadNamedPipeListener",
                                                 [this](ServiceThreadContext& context) {
                                                     threadNamedPipeListener(*context.service(), context, made_);
                                                 });
        ASSERT_TRUE(quorvel::testing::eventually(
            [] { return platform::ipc::waitNamedPipe(kServicePipeName, 100ms) == platform::win::ERROR_SUCCESS; }));
    }

    // The listener thread holds a reference to this, so it has to outlive that thread; TearDown
    // waits for the thread first.
    ServicePipeStart made_;

    void TearDown() override {
        using namespace std::chrono_literals;
        CQVLService::setStopping(true);
        // Null when SetUp failed before starting the listener, since TearDown runs all the same.
        if (listener_) {
            EXPECT_TRUE(listener_->waitEnded(60s));
        }
        std::vector<std::shared_ptr<ServiceThread>> workers;
        {
            // The threads are copied under the lock and waited for without it, so that a thread
            // needing the list can still end.
            std::lock_guard lock(CQVLService::threadListLock());
            for (auto& entry : service_->threadList()) workers.push_back(entry.thread);
        }
        for (auto& worker : workers) worker->waitEnded(60s);
        service_.reset();
        CQVLService::setStopping(false);
    }

    // For requests sent without waiting for a reply: their handlers may still run when the client
    // call returns. Workers entered after the copy are not waited for.
    void waitForWorkers() {
        using namespace std::chrono_literals;
        std::vector<std::shared_ptr<ServiceThread>> workers;
        {
            std::lock_guard lock(CQVLService::threadListLock());
            for (auto& entry : service_->threadList())
                if (entry.kind == kThreadPipeWorker) workers.push_back(entry.thread);
        }
        for (auto& worker : workers) EXPECT_TRUE(worker->waitEnded(60s));
    }

    // Waits for the reply; a request that gets none gives an empty vector.
    std::vector<uint8_t> exchange(const std::vector<uint8_t>& request) {
        std::vector<uint8_t> reply;
        EXPECT_EQ(exchangeServicePipeMessage(request.data(), request.size(), true, reply), 0u);
        return reply;
    }

    ScopedServiceTimings timings_;
    quorvel::testing::TempRoot root_;
    TestService service_;
    std::shared_ptr<ServiceThread> listener_;
};

}  // namespace client::testing
