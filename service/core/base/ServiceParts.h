#pragma once
// What a service is made of: the steps of the service object and of its run
// that modules provide (ServiceHooks) and the bodies of the run's long-lived
// threads. The program builds one value in one place, assembleService()
// (service/core/program/ServiceAssembly.cpp), and refuses to start when a
// part the run needs is empty; a test builds the parts it exercises (a
// module's register function, or its own entries). The service object keeps
// its parts for its lifetime, and the modules reach them through the
// service they run in (CQVLService::parts()). The run itself starts no
// missing thread and skips a missing hook (or uses the default named below).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "service/core/base/ServiceThreads.h"

namespace client {

class CQVLService;
class CredundancyList;
struct JobHooks;                 // service/core/jobs/JobList.h
struct ServicePipeInstallHooks;  // service/core/pipe/PipeModule.h
struct ListenerHooks;            // service/core/listeners/ServerListeners.h
struct PipeCommandHooks;         // service/core/commands/PipeCommands.h
struct ServerCommandTable;       // service/core/listeners/ServerListeners.h
class ServicePipeDispatch;       // service/core/pipe/ServicePipeDispatch.h

// Steps of the service object and the run that other modules provide.
struct ServiceHooks {
    // Constructor: reads the job store into service.jobList() (no lock held;
    // no other thread runs), then revisits jobs left in redundancy printing.
    std::function<void(CQVLService&)> loadJobs;
    // Destructor: writes service.jobList() to the job store (job list lock held).
    std::function<void(CQVLService&)> saveJobs;
    // Constructor: parses the inbox INF (ntprint.inf); the result is kept
    // and given back by getInboxDriverPackage<T>().
    std::function<std::shared_ptr<void>(const std::u16string& infPath)> parseInboxDriverPackage;
    // Constructor: the follow-print list object (flag false); reset by the
    // stop sequence, which lets its destructor save the lists.
    std::function<std::shared_ptr<CredundancyList>()> createRedundancyList;

    // Run, step 2: replaces the server UUID on the queues; true when at least one was.
    std::function<bool(CQVLService&, const std::u16string& serverUuid)> replaceServerUuidOnQueues;
    // Run, step 7 (on a detached thread): see migratePrinterPortsThread.
    MigratePrinters migratePrinters;
    // Run, step 8: after the pipe listener has started, waits until the
    // service pipe exists: empty when it does, else why not (the start then
    // fails, as it must not report success without its pipe).
    std::function<std::string()> waitServicePipe;
    // Run, step 9: re-adopts leftover spool files (on the run's thread).
    std::function<void(CQVLService&)> scanLeftoverSpoolFiles;
    // Run, step 16: starts the job monitor of one local printer (kind 0).
    std::function<void(CQVLService&, const std::u16string& printerName)> startJobMonitor;
    // Run, step 17: starts the UNC job watcher of one printer (not in the thread list).
    std::function<void(CQVLService&, const std::u16string& printerName)> startPrinterChangeWatcher;
    // Run, step 18: creates a product port named by the queue UUID on the
    // monitor "Quorvel"; true when created. Default: the spooler's AddPortEx.
    std::function<bool(const std::u16string& queueUuid)> addProductPort;
    // Run, step 20: redundancy synchronisation (on the run's thread).
    std::function<void(CQVLService&)> redundancySync;
    // Stop, step 2: stops the job monitor of a printer. Default: asks the
    // first kind-0 entry keyed by the printer to stop; the entry stays until
    // the thread has ended, so the stop sequence waits for it.
    std::function<void(CQVLService&, const std::u16string& printerName)> stopPrinterMonitor;
    // Stop, step 2: purges the spooler jobs of a printer. Default: the
    // spooler's PRINTER_CONTROL_PURGE.
    std::function<bool(const std::u16string& printerName)> purgePrinter;
};

// A run thread of the service: its body (empty: not part of this service)
// and whether its start counts as done only once the thread has called
// reportRunThreadReady (a listener once its port is bound).
struct RunThreadPart {
    ServiceThread::Body body;
    bool reportsReady = false;
};

struct ServiceParts {
    ServiceHooks hooks;
    std::array<RunThreadPart, kRunThreadCount> runThreads;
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

    // Enters (or replaces; an empty body removes) the body of a run thread.
    void setRunThread(RunThread which, ServiceThread::Body body, bool reportsReady = false) {
        runThreads[static_cast<size_t>(which)] = {std::move(body), reportsReady};
    }
    const RunThreadPart& runThread(RunThread which) const { return runThreads[static_cast<size_t>(which)]; }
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
