// The one place where quorvelsrv is put together. The service object and
// its run (service/core/base/ServiceRun.cpp) call what is entered here:
//   making the service object   inbox INF reader, follow-print lists, job store
//   run, steps 2 - 7            server UUID replacement, port migration
//   run, steps 8 - 15           the long-lived threads, in RunThread order
//   run, steps 16 - 20          job monitors, product ports, redundancy sync
//   stop                        job store, purge of local printers' jobs
// and the listeners and the service pipe dispatch the requests of the
// server and of the local programs to the handlers entered here.
#include "service/core/program/ServiceAssembly.h"

#include <functional>

#include "foundation/src/pipe/ServicePipe.h"
#include "service/core/base/ServiceParts.h"
#include "service/core/commands/PipeCommands.h"
#include "service/core/counters/DeviceCounterModule.h"
#include "service/core/handover/HandoverModule.h"
#include "service/core/install/InstallModule.h"
#include "service/core/jobs/JobList.h"
#include "service/core/jobs/JobModule.h"
#include "service/core/listeners/ListenerModule.h"
#include "service/core/listeners/ServerListeners.h"
#include "service/core/pipe/PipeModule.h"
#include "service/core/pipe/ServicePipeDispatch.h"
#include "service/queues/drivers/DriverPackageInfo.h"
#include "service/queues/printers/PortKinds.h"
#include "service/queues/printers/PrinterUtils.h"
#include "service/queues/printers/QueuePorts.h"

namespace client {

namespace {

// The service object parses the inbox INF (ntprint.inf) once when it is made.
void registerDriverPackageReader(ServiceParts& parts) {
    parts.hooks.parseInboxDriverPackage = [](const std::u16string& infPath) -> std::shared_ptr<void> {
        return parseInboxDriverPackage(infPath);
    };
}

// The run's steps that the queue utilities carry out: the printer port
// migration, the product ports of a first start and the purge of a
// printer's jobs at stop.
void registerQueueUtilities(ServiceParts& parts) {
    ServiceHooks& hooks = parts.hooks;
    hooks.migratePrinters = [](uint8_t logFlags, uint8_t followPrint, PortKindSelector from, PortKindSelector to) {
        PortKind fromKind;
        fromKind.type = from.type;
        fromKind.filter = from.filter;
        PortKind toKind;
        toKind.type = to.type;
        toKind.filter = to.filter;
        CPrinterMigrator(logFlags, followPrint).Migrate(fromKind, toKind);
    };
    hooks.addProductPort = [](const std::u16string& queueUuid) {
        platform::spooler::PortInfo info;
        info.pName = queueUuid;
        return addPortExW(u"", 1, info, u"Quorvel") != 0;
    };
    hooks.purgePrinter = [](const std::u16string& printer) { return ::purgePrinter(printer); };
}

struct Part {
    const char* name;
    std::function<bool()> present;
};

template <class Hook>
Part hook(const char* name, const Hook& member) {
    return {name, [&member] { return static_cast<bool>(member); }};
}

std::vector<Part> requiredParts(const ServiceParts& all) {
    const ServiceHooks& service = all.hooks;
    const JobHooks& jobs = partOrEmpty(all.jobs);
    std::vector<Part> parts = {
        hook("ServiceHooks::loadJobs", service.loadJobs),
        hook("ServiceHooks::saveJobs", service.saveJobs),
        hook("ServiceHooks::parseInboxDriverPackage", service.parseInboxDriverPackage),
        hook("ServiceHooks::createRedundancyList", service.createRedundancyList),
        hook("ServiceHooks::replaceServerUuidOnQueues", service.replaceServerUuidOnQueues),
        hook("ServiceHooks::migratePrinters", service.migratePrinters),
        hook("ServiceHooks::waitServicePipe", service.waitServicePipe),
        hook("ServiceHooks::scanLeftoverSpoolFiles", service.scanLeftoverSpoolFiles),
        hook("ServiceHooks::startJobMonitor", service.startJobMonitor),
        hook("ServiceHooks::addProductPort", service.addProductPort),
        hook("ServiceHooks::redundancySync", service.redundancySync),
        hook("ServiceHooks::purgePrinter", service.purgePrinter),
        hook("JobHooks::installPrinter", jobs.installPrinter),
        hook("JobHooks::removePrinterQueue", jobs.removePrinterQueue),
        hook("JobHooks::configureStandardTcpIpPort", jobs.configureStandardTcpIpPort),
        hook("JobHooks::sendTrayMessage", jobs.sendTrayMessage),
        hook("JobHooks::sendTrayFollowPrintRequest", jobs.sendTrayFollowPrintRequest),
        hook("JobHooks::redundancyPrintWorker", jobs.redundancyPrintWorker),
        hook("JobHooks::spoolerJobMonitor", jobs.spoolerJobMonitor),
        hook("ServicePipeInstallHooks::installOrUpdatePrinter", partOrEmpty(all.pipeInstall).installOrUpdatePrinter),
    };
    for (int i = 0; i < kRunThreadCount; ++i) {
        const auto which = static_cast<RunThread>(i);
        parts.push_back({runThreadName(which), [&all, which] { return static_cast<bool>(all.runThread(which).body); }});
    }
    static const std::pair<int, const char*> kServerCommands[] = {
        {23, "server command 23"}, {24, "server command 24"}, {34, "server command 34"},
        {39, "server command 39"}, {43, "server command 43"}, {54, "server command 54"},
    };
    for (const auto& [command, name] : kServerCommands) {
        const int c = command;
        parts.push_back({name, [&all, c] { return static_cast<bool>(serverCommandHandler(all, c)); }});
    }
#define PIPE_MESSAGE(type) {#type, [&all] { return all.pipeDispatch && all.pipeDispatch->hasHandler(type); }}
    const Part pipeMessages[] = {
        PIPE_MESSAGE(MESSAGE_TYPE_INSTALL),
        PIPE_MESSAGE(MESSAGE_TYPE_SPOOL_DONE),
        PIPE_MESSAGE(MESSAGE_TYPE_DELETE),
        PIPE_MESSAGE(MESSAGE_TYPE_DELETE_ALL),
        PIPE_MESSAGE(MESSAGE_TYPE_HOOK),
        PIPE_MESSAGE(MESSAGE_TYPE_UNHOOK),
        PIPE_MESSAGE(MESSAGE_TYPE_MIGRATE),
        PIPE_MESSAGE(MESSAGE_TYPE_MIGRATE_CONNECTION),
        PIPE_MESSAGE(MESSAGE_TYPE_UPDATE),
        PIPE_MESSAGE(MESSAGE_TYPE_INVENTORY),
        PIPE_MESSAGE(MESSAGE_TYPE_EXEC),
        PIPE_MESSAGE(MESSAGE_TYPE_AUTO_DELETE),
        PIPE_MESSAGE(MESSAGE_TYPE_PRINT_JOB_FROM_DLL),
        PIPE_MESSAGE(MESSAGE_TYPE_CLEANUP),
        PIPE_MESSAGE(MESSAGE_TYPE_PRE_SPOOL_CHECK),
        PIPE_MESSAGE(MESSAGE_TYPE_SPOOL_DONE_AFTER_CHECK),
        PIPE_MESSAGE(MESSAGE_TYPE_FOLLOW_PRINT_CHOICE),
        PIPE_MESSAGE(MESSAGE_TYPE_FOLLOW_PRINT_CANCEL),
        PIPE_MESSAGE(MESSAGE_TYPE_REINSTALL_QUEUE),
        PIPE_MESSAGE(MESSAGE_TYPE_REDUNDANCY_SYNC),
        PIPE_MESSAGE(MESSAGE_TYPE_REPLACE_SERVER_UUID),
    };
#undef PIPE_MESSAGE
    parts.insert(parts.end(), std::begin(pipeMessages), std::end(pipeMessages));
    return parts;
}

}  // namespace

ServiceParts assembleService() {
    ServiceParts parts;
    // Making the service object: the inbox INF, the follow-print lists and
    // the job store; the run's pipe listener (step 8) and the wait for its pipe.
    registerDriverPackageReader(parts);
    registerPipeModule(parts);
    // The job paths: job store, leftover spool files (step 9), the server
    // contact and job existence threads (steps 14, 15), job monitors (step
    // 16), redundancy sync (step 20) and the print path's pipe messages.
    registerJobModule(parts);
    // Port migration (step 7), product ports (step 18), purge at stop.
    registerQueueUtilities(parts);
    // Queue installation for the pipe's install requests and the print path.
    registerInstallModule(parts);
    // The listeners and the test print (steps 10 - 13), the print workers
    // and the spooler job monitors.
    registerListenerModule(parts);
    // The server commands carried out outside the listeners.
    registerHandoverCommands(parts);
    registerDeviceCounterCommand(parts);
    // The service pipe's queue, migration, inventory and exec commands.
    registerPipeCommands(parts);
    return parts;
}

std::vector<std::string> missingServiceParts(const ServiceParts& parts) {
    std::vector<std::string> missing;
    for (const Part& part : requiredParts(parts))
        if (!part.present()) missing.emplace_back(part.name);
    return missing;
}

}  // namespace client
