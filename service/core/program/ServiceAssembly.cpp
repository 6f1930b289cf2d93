// The one place where quorvelsrv's service is put together: the calls from
// a module to one above it, the server commands the listeners hand on, and
// the service pipe's requests. The run and its order are ServiceRun.cpp.
#include "service/core/program/ServiceAssembly.h"

#include "service/core/base/ServiceParts.h"
#include "service/core/commands/PipeCommands.h"
#include "service/core/counters/DeviceCounterModule.h"
#include "service/core/handover/HandoverModule.h"
#include "service/core/install/QueueInstall.h"
#include "service/core/jobs/JobModule.h"
#include "service/core/listeners/PrintCommence.h"
#include "service/core/listeners/SpoolerJobMonitor.h"
#include "service/core/pipe/PipeModule.h"

namespace client {

ServiceParts assembleService() {
    ServiceParts parts;
    // Queue installation for the pipe's install requests, server command 18
    // and the print path; the print worker and the spooler job monitors of
    // the job paths.
    parts.upward.installOrUpdatePrinter = installOrUpdatePrinter;
    parts.upward.redundancyPrintWorker = threadRedundancyPrintWorker;
    parts.upward.spoolerJobMonitor = threadMonitorLocalPrinterJobs;
    // The service pipe's install requests and the sender checks' spool folders.
    registerPipeModule(parts);
    // The job paths: the print path's pipe messages.
    registerJobModule(parts);
    // The server commands carried out outside the listeners.
    registerHandoverCommands(parts);
    registerDeviceCounterCommand(parts);
    // The service pipe's queue, migration, inventory and exec commands.
    registerPipeCommands(parts);
    return parts;
}

}  // namespace client
