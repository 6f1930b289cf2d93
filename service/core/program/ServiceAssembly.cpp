// The one place where the modules' tables of quorvelsrv's service are
// filled: the hooks through which a module reaches modules it does not
// link, the server commands the listeners hand on, and the service pipe's
// requests. The run and its order are ServiceRun.cpp.
#include "service/core/program/ServiceAssembly.h"

#include "service/core/base/ServiceParts.h"
#include "service/core/commands/PipeCommands.h"
#include "service/core/counters/DeviceCounterModule.h"
#include "service/core/handover/HandoverModule.h"
#include "service/core/install/InstallModule.h"
#include "service/core/jobs/JobModule.h"
#include "service/core/listeners/ListenerModule.h"
#include "service/core/pipe/PipeModule.h"

namespace client {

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
    // The server commands carried out outside the listeners.
    registerHandoverCommands(parts);
    registerDeviceCounterCommand(parts);
    // The service pipe's queue, migration, inventory and exec commands.
    registerPipeCommands(parts);
    return parts;
}

}  // namespace client
