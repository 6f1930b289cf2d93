// The service assembly: complete as built, and a part the run needs that is
// empty is named (quorvelsrv then refuses to start).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "service/core/base/ServiceThreads.h"
#include "service/core/jobs/JobList.h"
#include "service/core/listeners/ServerListeners.h"
#include "service/core/pipe/PipeModule.h"
#include "service/core/pipe/ServicePipeDispatch.h"
#include "service/core/program/ServiceAssembly.h"

namespace {

using client::missingServiceParts;

TEST(ServiceAssembly, EveryPartTheRunNeedsIsEntered) {
    client::assembleService();
    EXPECT_EQ(missingServiceParts(), std::vector<std::string>{});
}

TEST(ServiceAssembly, AnEmptyPartIsNamedUntilTheAssemblyEntersItAgain) {
    struct Case {
        const char* name;
        std::function<void()> drop;
    };
    const Case cases[] = {
        {"ServiceHooks::loadJobs", [] { client::serviceHooks().loadJobs = nullptr; }},
        {"ServiceHooks::waitServicePipe", [] { client::serviceHooks().waitServicePipe = nullptr; }},
        {"ServiceHooks::migratePrinters", [] { client::serviceHooks().migratePrinters = nullptr; }},
        {"ServiceHooks::parseInboxDriverPackage", [] { client::serviceHooks().parseInboxDriverPackage = nullptr; }},
        {"JobHooks::spoolerJobMonitor", [] { client::jobHooks().spoolerJobMonitor = nullptr; }},
        {"JobHooks::installPrinter", [] { client::jobHooks().installPrinter = nullptr; }},
        {"ServicePipeInstallHooks::installOrUpdatePrinter",
         [] { client::servicePipeInstallHooks().installOrUpdatePrinter = nullptr; }},
        {"threadNamedPipeListener",
         [] { client::registerRunThread(client::RunThread::NamedPipeListener, nullptr); }},
        {"threadJobExistOnServerCheck",
         [] { client::registerRunThread(client::RunThread::JobExistOnServerCheck, nullptr); }},
        {"server command 39", [] { client::setServerCommandHandler(39, {}); }},
        {"server command 24", [] { client::setServerCommandHandler(24, {}); }},
        {"MESSAGE_TYPE_HOOK", [] { client::servicePipeDispatch().registerHandler(MESSAGE_TYPE_HOOK, {}); }},
        {"MESSAGE_TYPE_SPOOL_DONE",
         [] { client::servicePipeDispatch().registerHandler(MESSAGE_TYPE_SPOOL_DONE, {}); }},
    };
    for (const Case& c : cases) {
        client::assembleService();
        c.drop();
        EXPECT_EQ(missingServiceParts(), std::vector<std::string>{c.name}) << c.name;
    }
    client::assembleService();
    EXPECT_EQ(missingServiceParts(), std::vector<std::string>{});
}

}  // namespace
