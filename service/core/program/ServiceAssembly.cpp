// The one place where quorvelsrv's service is put together: the calls from
// a module to one above it, and the two literal tables of what the service
// is asked: the server commands the listeners look up and the service
// pipe's requests. The run and its order are ServiceRun.cpp.
#include "service/core/program/ServiceAssembly.h"

#include "service/core/base/ServiceParts.h"
#include "service/core/commands/PipeCommands.h"
#include "service/core/counters/DeviceCounterCommand.h"
#include "service/core/handover/Handover.h"
#include "service/core/handover/PerformanceSnapshot.h"
#include "service/core/handover/PostScriptCount.h"
#include "service/core/handover/PrintDivert.h"
#include "service/core/install/QueueInstall.h"
#include "service/core/jobs/JobModule.h"
#include "service/core/listeners/PrintCommence.h"
#include "service/core/print/RedundancyPrintWorker.h"
#include "service/core/print/SpoolerRelease.h"
#include "service/core/listeners/ServerListeners.h"
#include "service/core/listeners/SpoolerJobMonitor.h"
#include "service/core/pipe/PipeModule.h"

namespace client {

namespace {

// Every command the print server sends to ClientPort (HandoffPort passes on
// 24 alone); a command that is not here is closed unanswered.
constexpr ServerCommand kServerCommands[] = {
    {3, "PRINT_COMMENCE", handlePrintCommence},
    {12, "DELETE_JOB", handleDeleteJob},
    {18, "queue install, update or removal", handleQueueChange},
    {23, "hand-over request", handleHandOverRequest},
    {24, "hand-over ticket", handleHandOverTicket},
    {26, "QUORVEL_CLIENT_MESSAGEREQUEST", handleClientMessageRequest},
    {34, "page and copy count", handlePostScriptCount},
    {39, "device counters", [](CQVLService& s, trans::CQVLCommClass& c) { runDeviceCounterCommand(s, c); }},
    {43, "performance snapshot", handlePerformanceSnapshot},
    {45, "ticket time estimate", handleTicketTimeEstimate},
    {54, "print divert", handlePrintDivert},
    {60, "follow-print entry", handleFollowPrintEntry},
    {65, "PRINT_COMMENCE with UUIDs", handlePrintCommenceEx},
};

// Every request type of the service pipe (the reply, and who may send
// which, are ServicePipeDispatch.h); a type that is not here is dropped.
const PipeRequest kPipeRequests[] = {
    {MESSAGE_TYPE_INSTALL, pipeHandler(installCommand)},
    {MESSAGE_TYPE_SPOOL_DONE, pipeHandler(spoolDoneCommand)},
    {MESSAGE_TYPE_DELETE, pipeHandler(deleteQueueCommand)},
    {MESSAGE_TYPE_DELETE_ALL, pipeHandler(deleteAllCommand)},
    {MESSAGE_TYPE_HOOK, pipeHandler(hookCommand)},
    {MESSAGE_TYPE_UNHOOK, pipeHandler(unhookCommand)},
    {MESSAGE_TYPE_MIGRATE, pipeHandler(migrateCommand)},
    {MESSAGE_TYPE_MIGRATE_CONNECTION, pipeHandler(migrateConnectionCommand)},
    {MESSAGE_TYPE_UPDATE, pipeHandler(updateCommand)},
    {MESSAGE_TYPE_INVENTORY, pipeHandler(inventoryCommand)},
    {MESSAGE_TYPE_EXEC, pipeHandler(execCommand)},
    {MESSAGE_TYPE_AUTO_DELETE, pipeHandler(autoDeleteCommand)},
    {MESSAGE_TYPE_PRINT_JOB_FROM_DLL, pipeHandler(printJobFromDllCommand)},
    {MESSAGE_TYPE_CLEANUP, pipeHandler(cleanupCommand)},
    {MESSAGE_TYPE_PRE_SPOOL_CHECK, pipeHandler(preSpoolCheckCommand)},
    {MESSAGE_TYPE_SPOOL_DONE_AFTER_CHECK, pipeHandler(spoolDoneCommand)},
    {MESSAGE_TYPE_FOLLOW_PRINT_CHOICE, pipeHandler(followPrintChoiceCommand)},
    {MESSAGE_TYPE_FOLLOW_PRINT_CANCEL, pipeHandler(followPrintCancelCommand)},
    {MESSAGE_TYPE_REINSTALL_QUEUE, pipeHandler(reinstallQueueCommand)},
    {MESSAGE_TYPE_REDUNDANCY_SYNC, pipeHandler(redundancySyncCommand)},
    {MESSAGE_TYPE_REPLACE_SERVER_UUID, pipeHandler(replaceServerUuidCommand)},
};

}  // namespace

std::span<const ServerCommand> serverCommands() { return kServerCommands; }

std::span<const PipeRequest> pipeRequests() { return kPipeRequests; }

ServiceParts assembleService() {
    ServiceParts parts;
    // Printing without the server, of both kinds of held jobs.
    parts.upward.redundancyPrintWorker = threadRedundancyPrintWorker;
    parts.upward.printSpoolerJobWithoutServer = printSpoolerJobWithoutServer;
    // The sender checks' spool folders.
    registerPipeModule(parts);
    // The job owners of the sender checks.
    registerJobModule(parts);
    setServerCommands(parts, serverCommands());
    servicePipeDispatch(parts).registerHandlers(pipeRequests());
    return parts;
}

}  // namespace client
