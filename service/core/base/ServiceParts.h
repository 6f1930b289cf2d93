#pragma once
// What a service runs with besides its configuration: the calls from a
// module to one above it (filled by the program, which links them all), the
// modules' seams, the server command table and the service pipe's request
// table. The program builds one value in one place, assembleService()
// (service/core/program/ServiceAssembly.cpp); a test builds the parts it
// exercises. The service object keeps its parts for its lifetime, and the
// modules reach them through the service they run in (CQVLService::parts()).
// The run's own steps are not here: see service/core/program/ServiceRun.h.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace client {

class CQVLService;
class CPrintJob;
class ServiceThreadContext;
struct InstallSeams;             // service/core/install/QueueInstall.h
struct JobSeams;                 // service/core/jobs/JobList.h
struct ListenerSeams;            // service/core/listeners/ServerListeners.h
struct PipeCommandSeams;         // service/core/commands/PipeCommands.h
struct ServerCommandTable;       // service/core/listeners/ServerListeners.h
class ServicePipeDispatch;       // service/core/pipe/ServicePipeDispatch.h

// The calls a module makes to a module above it. The program fills every
// member (assembleService); a service that lacks one does not start
// (missingUpwardCall). A test sets those its module reaches.
struct UpwardCalls {
    // threadRedundancyPrintWorker (service/core/print/RedundancyPrintWorker.h):
    // prints a held job without the server; calls
    // releaseQueuedPrintThread(queue UUID) when it ends.
    std::function<void(CQVLService&, const std::shared_ptr<CPrintJob>& job)> redundancyPrintWorker;
    // printSpoolerJobWithoutServer (service/core/print/SpoolerRelease.h):
    // releases a job held in the spooler without the server and waits for
    // the spooler's end of it.
    std::function<void(CQVLService&, const std::shared_ptr<CPrintJob>& job)> printSpoolerJobWithoutServer;
};

// The name of the first member of `calls` that is not set; null when every
// one is.
inline const char* missingUpwardCall(const UpwardCalls& calls) {
    if (!calls.redundancyPrintWorker) return "redundancyPrintWorker";
    if (!calls.printSpoolerJobWithoutServer) return "printSpoolerJobWithoutServer";
    return nullptr;
}

struct ServiceParts {
    UpwardCalls upward;
    // The modules' seams, each reached through its module's accessor
    // (installSeams, jobSeams, listenerSeams, pipeCommandSeams): their
    // members are the real functions unless a test entered another. Null
    // until a test enters one. Copies of the parts share them.
    std::shared_ptr<InstallSeams> install;
    std::shared_ptr<JobSeams> jobs;
    std::shared_ptr<ListenerSeams> listeners;
    std::shared_ptr<PipeCommandSeams> pipeCommands;
    // The server command table: the assembly enters every command's row
    // (setServerCommands), the listeners carry each command out through it.
    std::shared_ptr<ServerCommandTable> serverCommands;
    // The service pipe's request table: the modules enter their handlers,
    // the run's pipe listener serves it.
    std::shared_ptr<ServicePipeDispatch> pipeDispatch;
};

// A module's table in the parts, made (with its defaults) on first use: by
// the module's register function or a test, before the run.
template <class Table>
Table& enterPart(std::shared_ptr<Table>& slot) {
    if (!slot) slot = std::make_shared<Table>();
    return *slot;
}
// The table as the running service reads it; its defaults when never entered.
template <class Table>
const Table& partOrEmpty(const std::shared_ptr<Table>& slot) {
    static const Table defaults;
    return slot ? *slot : defaults;
}

}  // namespace client
