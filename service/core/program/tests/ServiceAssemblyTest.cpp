// The service assembly: every call upward is set, every request type of the
// service pipe has its handler, and so has every server command the
// listeners hand on.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <variant>

#include "foundation/src/pipe/ServicePipeMessages.h"
#include "service/core/commands/PipeCommands.h"
#include "service/core/install/QueueInstall.h"
#include "service/core/jobs/JobList.h"
#include "service/core/listeners/ServerListeners.h"
#include "service/core/pipe/ServicePipeDispatch.h"
#include "service/core/program/ServiceAssembly.h"

namespace {

TEST(ServiceAssembly, EveryCallUpwardIsSet) {
    const client::ServiceParts parts = client::assembleService();
    EXPECT_EQ(client::missingUpwardCall(parts.upward), nullptr) << client::missingUpwardCall(parts.upward);
}

// A module's seams that no test entered are the real functions: none is
// left out.
TEST(ServiceAssembly, EveryModuleSeamHasTheRealFunction) {
    const client::InstallSeams install;
    EXPECT_TRUE(install.installOrUpdatePrinter);
    const client::JobSeams jobs;
    EXPECT_TRUE(jobs.removePrinterQueue && jobs.sendTrayMessage && jobs.sendTrayFollowPrintRequest &&
                jobs.saveFollowPrintLists && jobs.printerPresence);
    const client::ListenerSeams listeners;
    EXPECT_TRUE(listeners.sendMessageRequest && listeners.sendFollowPrintEntry && listeners.stopService);
    const client::PipeCommandSeams commands;
    EXPECT_TRUE(commands.hookAfterFirstPrint && commands.startJobMonitor);
}

template <size_t... I>
std::set<uint32_t> typesOf(std::index_sequence<I...>) {
    std::set<uint32_t> types;
    (types.insert(client::servicePipeMessageType(client::ServicePipeMessage(std::in_place_index<I>))), ...);
    return types;
}

// The request table has one row for every request type the pipe's reader
// takes, and the assembled dispatch serves exactly those.
TEST(ServiceAssembly, PipeRequestTableIsEveryTypeThePipeReads) {
    std::set<uint32_t> readable = typesOf(std::make_index_sequence<std::variant_size_v<client::ServicePipeMessage>>());
    client::SpoolDoneMessage afterCheck;
    afterCheck.afterCheck = true;
    readable.insert(client::servicePipeMessageType(afterCheck));
    std::set<uint32_t> rows;
    for (const client::PipeRequest& row : client::pipeRequests()) {
        EXPECT_TRUE(rows.insert(row.type).second) << "twice: " << row.type;
        EXPECT_TRUE(static_cast<bool>(row.handler)) << row.type;
    }
    EXPECT_EQ(rows, readable);
    const client::ServiceParts parts = client::assembleService();
    ASSERT_NE(parts.pipeDispatch, nullptr);
    for (uint32_t type = 0; type <= 0xFF; ++type)
        EXPECT_EQ(parts.pipeDispatch->hasHandler(type), readable.count(type) == 1) << type;
}

// Every command of the print server's dispatch list has its handler, and
// nothing else has one: any other command is closed unanswered.
TEST(ServiceAssembly, ServerCommandTableIsTheWholeDispatchList) {
    const std::set<int> dispatchList = {3, 12, 18, 23, 24, 26, 34, 39, 43, 45, 54, 60, 65};
    std::set<int> rows;
    for (const client::ServerCommand& row : client::serverCommands()) {
        EXPECT_TRUE(rows.insert(row.command).second) << "twice: " << row.command;
        EXPECT_NE(row.handler, nullptr) << row.command;
    }
    EXPECT_EQ(rows, dispatchList);
    const client::ServiceParts parts = client::assembleService();
    for (int command = -1; command <= 0xFFFF; ++command)
        EXPECT_EQ(static_cast<bool>(client::serverCommandHandler(parts, command)), dispatchList.count(command) == 1)
            << command;
}

}  // namespace
