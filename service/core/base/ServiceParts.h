#pragma once
// The modules' tables a service runs with: the hooks through which a module
// reaches modules it does not link, the server command table and the
// service pipe's request table. The program builds one value in one place,
// assembleService() (service/core/program/ServiceAssembly.cpp); a test
// builds the parts it exercises. The service object keeps its parts for its
// lifetime, and the modules reach them through the service they run in
// (CQVLService::parts()). The run's own steps are not here: see
// service/core/program/ServiceRun.h.
#include <memory>

namespace client {

struct JobHooks;                 // service/core/jobs/JobList.h
struct ServicePipeInstallHooks;  // service/core/pipe/PipeModule.h
struct ListenerHooks;            // service/core/listeners/ServerListeners.h
struct PipeCommandHooks;         // service/core/commands/PipeCommands.h
struct ServerCommandTable;       // service/core/listeners/ServerListeners.h
class ServicePipeDispatch;       // service/core/pipe/ServicePipeDispatch.h

struct ServiceParts {
    // The modules' own hook tables, each reached through its module's
    // accessor (jobHooks, servicePipeInstallHooks, listenerHooks,
    // pipeCommandHooks, setServerCommandHandler, servicePipeDispatch); null
    // until entered. Copies of the parts share them.
    std::shared_ptr<JobHooks> jobs;
    std::shared_ptr<ServicePipeInstallHooks> pipeInstall;
    std::shared_ptr<ListenerHooks> listeners;
    std::shared_ptr<PipeCommandHooks> pipeCommands;
    std::shared_ptr<ServerCommandTable> serverCommands;
    // The service pipe's request table: the modules enter their handlers,
    // the run's pipe listener serves it.
    std::shared_ptr<ServicePipeDispatch> pipeDispatch;

};

// A module's table in the parts, made (all members empty) on first use: by
// the module's register function or a test, before the run.
template <class Table>
Table& enterPart(std::shared_ptr<Table>& slot) {
    if (!slot) slot = std::make_shared<Table>();
    return *slot;
}
// The table as the running service reads it; all empty when never entered.
template <class Table>
const Table& partOrEmpty(const std::shared_ptr<Table>& slot) {
    static const Table empty;
    return slot ? *slot : empty;
}

}  // namespace client
