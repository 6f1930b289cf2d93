// The service assembly: every call upward is set, every request type of the
// service pipe has its handler, and so has every server command the
// listeners hand on.
#include <gtest/gtest.h>

#include "foundation/src/pipe/ServicePipe.h"
#include "service/core/commands/PipeCommands.h"
#include "service/core/jobs/JobList.h"
#include "service/core/listeners/ServerListeners.h"
#include "service/core/pipe/ServicePipeDispatch.h"
#include "service/core/program/ServiceAssembly.h"

namespace {

TEST(ServiceAssembly, EveryPipeRequestHasItsHandler) {
    const client::ServiceParts parts = client::assembleService();
    ASSERT_NE(parts.pipeDispatch, nullptr);
    for (uint32_t type : {MESSAGE_TYPE_INSTALL, MESSAGE_TYPE_SPOOL_DONE, MESSAGE_TYPE_DELETE, MESSAGE_TYPE_DELETE_ALL,
                          MESSAGE_TYPE_HOOK, MESSAGE_TYPE_UNHOOK, MESSAGE_TYPE_MIGRATE, MESSAGE_TYPE_MIGRATE_CONNECTION,
                          MESSAGE_TYPE_UPDATE, MESSAGE_TYPE_INVENTORY, MESSAGE_TYPE_EXEC, MESSAGE_TYPE_AUTO_DELETE,
                          MESSAGE_TYPE_PRINT_JOB_FROM_DLL, MESSAGE_TYPE_CLEANUP, MESSAGE_TYPE_PRE_SPOOL_CHECK,
                          MESSAGE_TYPE_SPOOL_DONE_AFTER_CHECK, MESSAGE_TYPE_FOLLOW_PRINT_CHOICE,
                          MESSAGE_TYPE_FOLLOW_PRINT_CANCEL, MESSAGE_TYPE_REINSTALL_QUEUE, MESSAGE_TYPE_REDUNDANCY_SYNC,
                          MESSAGE_TYPE_REPLACE_SERVER_UUID})
        EXPECT_TRUE(parts.pipeDispatch->hasHandler(type)) << type;
}

TEST(ServiceAssembly, EveryCallUpwardIsSet) {
    const client::ServiceParts parts = client::assembleService();
    EXPECT_EQ(client::missingUpwardCall(parts.upward), nullptr) << client::missingUpwardCall(parts.upward);
}

// A module's seams that no test entered are the real functions: none is
// left out.
TEST(ServiceAssembly, EveryModuleSeamHasTheRealFunction) {
    const client::JobSeams jobs;
    EXPECT_TRUE(jobs.removePrinterQueue && jobs.configureStandardTcpIpPort && jobs.sendTrayMessage &&
                jobs.sendTrayFollowPrintRequest && jobs.saveFollowPrintLists && jobs.printerPresence);
    const client::ListenerSeams listeners;
    EXPECT_TRUE(listeners.sendMessageRequest && listeners.sendFollowPrintEntry && listeners.stopService);
    const client::PipeCommandSeams commands;
    EXPECT_TRUE(commands.hookAfterFirstPrint && commands.startJobMonitor);
}

TEST(ServiceAssembly, EveryServerCommandOfOtherModulesHasItsHandler) {
    const client::ServiceParts parts = client::assembleService();
    for (int command : {23, 24, 34, 39, 43, 54}) EXPECT_TRUE(client::serverCommandHandler(parts, command)) << command;
}

}  // namespace
