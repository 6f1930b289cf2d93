// The print-job-from-DLL request (service pipe message 15) through the
// service pipe of a service with the pipe and job modules.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "service/core/jobs/JobIntake.h"
#include "service/core/jobs/JobModule.h"
#include "service/core/pipe/tests/PipeListenerTest.h"

using namespace client;
using namespace std::chrono_literals;

namespace {

class PrintJobFromDllTest : public client::testing::PipeListenerTest {
protected:
    void enterParts(ServiceParts& parts) override {
        registerJobModule(parts);
        servicePipeDispatch(parts).on<PrintJobFromDllRequest>(MESSAGE_TYPE_PRINT_JOB_FROM_DLL, printJobFromDllCommand);
        timings_->printRequestRetry = 10ms;
    }
};

}  // namespace

TEST_F(PrintJobFromDllTest, WithoutTheServerIsAnswered4) {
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
