#pragma once
// What quorvelsrv starts, in what order: the service object with its job
// store, the run (startListenerThreadsAndWaitForShutdown) and its stop
// sequence. In ServiceRun.cpp, startListenerThreadsAndWaitForShutdown lists
// the steps in their order, numbered, each a named function of that file; a
// step either does its work itself or calls its module's function through
// ServiceSeams below, whose members are the real functions unless a test
// sets another.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/spooler/Spooler.h"
#include "service/core/base/CQVLService.h"
#include "service/core/base/ServiceThreads.h"
#include "service/core/handover/Handover.h"
#include "service/core/jobs/CancelWatch.h"
#include "service/core/jobs/JobList.h"
#include "service/core/jobs/JobSupervision.h"
#include "service/core/jobs/QueueMaintenance.h"
#include "service/core/jobs/Redundancy.h"
#include "service/core/print/OwedToServer.h"
#include "service/core/listeners/ServerListeners.h"
#include "service/core/listeners/SpoolerJobMonitor.h"
#include "service/core/pipe/PipeModule.h"
#include "service/queues/printers/PrinterUtils.h"
#include "service/queues/printers/QueuePorts.h"

namespace platform::service {
class StatusHandle;
struct ServiceStatus;
}  // namespace platform::service

namespace client {

// A port kind {type bits, filter} as the printer migration selects it
// (type 1 product, 2 UUID, 4 printer name, 7 all; filter 1 product, 2 TCP/IP).
struct PortKindSelector {
    uint32_t type = 0;
    uint32_t filter = 0;
    friend bool operator==(const PortKindSelector&, const PortKindSelector&) = default;
};
struct PortMigration {
    PortKindSelector from;
    PortKindSelector to;
    friend bool operator==(const PortMigration&, const PortMigration&) = default;
};
// The migration the run asks for: bidi {7,1} -> {4,2}; else revert {4,2} ->
// {2,1}; else {1,1} -> {2,1}.
PortMigration portMigrationFor(bool bidiPort, bool revertToUuidPorts);

// The port migration of CPrinterMigrator for one kind of printers.
void migratePrinterPorts(uint8_t logFlags, uint8_t followPrint, PortKindSelector from, PortKindSelector to);

using RunThreadBody = std::function<void(CQVLService&, ServiceThreadContext&)>;

// What the run calls in the modules, in the order of the run; a test
// replaces a member to watch or stand in for a step.
struct ServiceSeams {
    // Making the service object: the job store into the job list; at its
    // end the job list into the store.
    std::function<void(CQVLService&)> loadJobs = loadJobStore;
    std::function<void(CQVLService&)> saveJobs = saveJobStore;

    // The server UUID replacement; true when a queue's was replaced.
    std::function<bool(const std::u16string& replacements)> replaceServerUuidOnQueues =
        client::replaceServerUuidOnQueues;
    // The port migration (on a detached thread): the ordinary (followPrint
    // 0) or follow-print (1) printers whose port kind `from` selects become
    // the kind `to`. Log flags: 2 information, 4 warning, 8 error.
    std::function<void(uint8_t logFlags, uint8_t followPrint, PortKindSelector from, PortKindSelector to)>
        migratePrinters = migratePrinterPorts;
    // The service pipe's listener; it tells `made` whether it made the pipe.
    std::function<void(CQVLService&, ServiceThreadContext&, ServicePipeStart& made)> namedPipeListener =
        threadNamedPipeListener;
    // Leftovers of a killed run (on the run's thread): spool files, capture
    // tickets and hand-over copies.
    std::function<void(CQVLService&)> scanLeftoverSpoolFiles = client::scanLeftoverSpoolFiles;
    // What the server is owed after a stop cut it off (it starts the thread
    // that sends it).
    std::function<void(CQVLService&)> sendWhatTheServerIsOwed = client::sendWhatTheServerIsOwed;
    // The listeners of ClientPort (it reports when it is bound), RAWListenPort
    // and HandoffPort; the test print; the three job watchers.
    RunThreadBody clientListenSocket = threadClientListenSocket;
    RunThreadBody clientListenSocketRAW = threadClientListenSocketRAW;
    RunThreadBody clientListenSocketHandoffOnly = threadClientListenSocketHandoffOnly;
    RunThreadBody testPrint = threadTestPrint;
    RunThreadBody monitorServerContactTimeout = threadMonitorServerContactTimeout;
    RunThreadBody jobExistOnServerCheck = threadJobExistOnServerCheck;
    // The watch for cancels in the spooler of jobs whose capture is held.
    RunThreadBody watchCancels = threadWatchCancelsOfHeldCaptures;
    // The job monitor of one local printer; false when it could not start.
    std::function<bool(CQVLService&, const std::u16string& printerName)> startJobMonitor =
        [](CQVLService& service, const std::u16string& printerName) {
            return client::startJobMonitor(service, printerName);
        };
    // First start: a product port named by the queue UUID on the monitor
    // "Quorvel"; true when made.
    std::function<bool(const std::u16string& queueUuid)> addProductPort = [](const std::u16string& queueUuid) {
        platform::spooler::PortInfo info;
        info.pName = queueUuid;
        return addPortExW(u"", 1, info, u"Quorvel") != 0;
    };
    // The redundancy synchronisation (on the run's thread).
    std::function<void(CQVLService&)> redundancySync = client::redundancySync;
};

// The service's initialisation: the service object with its parts (its
// constructor; throws as it does), then the job store read into it. Throws
// std::runtime_error "the service is built without its <name>" when a call
// upward of the parts is not set (missingUpwardCall).
std::unique_ptr<CQVLService> makeService(ServiceParts parts, bool consoleOutput,
                                         const platform::service::StatusHandle* statusHandle,
                                         platform::service::ServiceStatus* status,
                                         const ServiceSeams& seams = ServiceSeams());
// Writes the job list to the job store (under the job list lock), then
// destroys the object.
void destroyService(std::unique_ptr<CQVLService> service, const ServiceSeams& seams = ServiceSeams());

// The run of the service object: finishes the start-up, starts the threads
// in their order, waits for `shutdown` while it reaps ended threads, and
// stops them. Returns after the stop; asks for the end of the process
// (RunResult::exitCode) when the spool folder cannot be read or written or
// the service pipe cannot be made.
[[nodiscard]] RunResult startListenerThreadsAndWaitForShutdown(CQVLService& service, ServiceSemaphore& shutdown,
                                                               bool consoleOutput,
                                                               const ServiceSeams& seams = ServiceSeams());

// Sets the recovery actions: restart, restart, then restart (reset period 0)
// or nothing (reset period one day). False when the service is not
// registered or the actions cannot be written (which the log names).
bool setServiceRecoveryActions(const std::string& serviceName, bool restartOnThirdFailure);

}  // namespace client
