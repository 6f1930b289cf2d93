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
using client::ServiceParts;

TEST(ServiceAssembly, EveryPartTheRunNeedsIsEntered) {
    EXPECT_EQ(missingServiceParts(client::assembleService()), std::vector<std::string>{});
}

TEST(ServiceAssembly, AnEmptyPartIsNamedUntilTheAssemblyEntersItAgain) {
    struct Case {
        const char* name;
        std::function<void(ServiceParts&)> drop;
    };
    const Case cases[] = {
        {"ServiceHooks::loadJobs", [](ServiceParts& p) { p.hooks.loadJobs = nullptr; }},
        {"ServiceHooks::waitServicePipe", [](ServiceParts& p) { p.hooks.waitServicePipe = nullptr; }},
        {"ServiceHooks::migratePrinters", [](ServiceParts& p) { p.hooks.migratePrinters = nullptr; }},
        {"ServiceHooks::parseInboxDriverPackage", [](ServiceParts& p) { p.hooks.parseInboxDriverPackage = nullptr; }},
        {"JobHooks::spoolerJobMonitor", [](ServiceParts& p) { client::jobHooks(p).spoolerJobMonitor = nullptr; }},
        {"JobHooks::installPrinter", [](ServiceParts& p) { client::jobHooks(p).installPrinter = nullptr; }},
        {"ServicePipeInstallHooks::installOrUpdatePrinter",
         [](ServiceParts& p) { client::servicePipeInstallHooks(p).installOrUpdatePrinter = nullptr; }},
        {"threadNamedPipeListener",
         [](ServiceParts& p) { p.setRunThread(client::RunThread::NamedPipeListener, nullptr); }},
        {"threadJobExistOnServerCheck",
         [](ServiceParts& p) { p.setRunThread(client::RunThread::JobExistOnServerCheck, nullptr); }},
        {"server command 39", [](ServiceParts& p) { client::setServerCommandHandler(p, 39, {}); }},
        {"server command 24", [](ServiceParts& p) { client::setServerCommandHandler(p, 24, {}); }},
        {"MESSAGE_TYPE_HOOK",
         [](ServiceParts& p) { client::servicePipeDispatch(p).registerHandler(MESSAGE_TYPE_HOOK, {}); }},
        {"MESSAGE_TYPE_SPOOL_DONE",
         [](ServiceParts& p) { client::servicePipeDispatch(p).registerHandler(MESSAGE_TYPE_SPOOL_DONE, {}); }},
    };
    for (const Case& c : cases) {
        ServiceParts parts = client::assembleService();
        c.drop(parts);
        EXPECT_EQ(missingServiceParts(parts), std::vector<std::string>{c.name}) << c.name;
    }
    EXPECT_EQ(missingServiceParts(client::assembleService()), std::vector<std::string>{});
}

// The pipe's requests are served from the dispatch in the parts: parts
// without one miss every request type the run needs.
TEST(ServiceAssembly, PartsWithoutThePipeDispatchMissEveryPipeMessage) {
    ServiceParts parts = client::assembleService();
    ASSERT_NE(parts.pipeDispatch, nullptr);
    parts.pipeDispatch.reset();
    const std::vector<std::string> missing = missingServiceParts(parts);
    EXPECT_EQ(missing.size(), 21u);
    for (const std::string& name : missing) EXPECT_EQ(name.rfind("MESSAGE_TYPE_", 0), 0u) << name;
    EXPECT_NE(std::find(missing.begin(), missing.end(), "MESSAGE_TYPE_INSTALL"), missing.end());
}

}  // namespace
