// The one place where the modules' tables of quorvelsrv's service are
// filled: the hooks through which a module reaches modules it does not
// link, the server commands the listeners hand on, and the service pipe's
// requests. The run and its order are ServiceRun.cpp.
#include "service/core/program/ServiceAssembly.h"

#include "service/core/base/ServiceParts.h"
#include "service/core/commands/PipeCommands.h"
#include "service/core/counters/DeviceCounterCommand.h"
#include "service/core/handover/Handover.h"
#include "service/core/handover/PerformanceSnapshot.h"
#include "service/core/handover/PostScriptCount.h"
#include "service/core/handover/PrintDivert.h"
#include "service/core/install/InstallModule.h"
#include "service/core/jobs/JobModule.h"
#include "service/core/listeners/ListenerModule.h"
#include "service/core/listeners/PrintCommence.h"
#include "service/core/listeners/ServerListeners.h"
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

}  // namespace

std::span<const ServerCommand> serverCommands() { return kServerCommands; }

ServiceParts assembleService() {
    ServiceParts parts;
    // The service pipe's install requests and the sender checks' spool folders.
    registerPipeModule(parts);
    // The job paths: the print path's pipe messages and their tray messages.
    registerJobModule(parts);
    // Queue installation for the pipe's install requests and the print path.
    registerInstallModule(parts);
    // The print workers and the spooler job monitors of the job paths.
    registerListenerModule(parts);
    setServerCommands(parts, serverCommands());
    // The service pipe's queue, migration, inventory and exec commands.
    registerPipeCommands(parts);
    return parts;
}

}  // namespace client
