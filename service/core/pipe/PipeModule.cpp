// The service pipe's part of the service: the listener thread of the run,
// its workers in the thread list, the spool folders of the sender checks
// (entered by registerPipeModule) and the install and re-install requests.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

#include "foundation/src/config/CregistryClient.h"
#include "service/core/base/CQVLService.h"
#include "service/core/base/ServiceThreads.h"
#include "service/core/install/QueueInstall.h"
#include "service/core/pipe/PipeModule.h"
#include "service/core/pipe/ServicePipeServer.h"

namespace client {

namespace {

// `queueId` and `printerName` go in and out by reference: callers use whatever the installation
// leaves in them, the first to note the installer and the second for the reply.
uint32_t installOrUpdate(CQVLService& service, std::u16string& queueId, std::u16string& printerName, bool update,
                         const QueueReinstallData* reinstall, const std::u16string& serverUuid) {
    // One lock for the whole service, so that two pipe workers cannot change printer queues at the
    // same time.
    std::lock_guard lock(CQVLService::queueLock());
    return installSeams(service).installOrUpdatePrinter(service, queueId, printerName, update, reinstall, serverUuid);
}

// A queue the caller's request installed (installed, or installed without
// its configuration) is noted as the caller's.
void noteInstaller(uint32_t result, const std::u16string& queueId, const PipeCaller& caller) {
    if ((result == kInstallOk || result == kInstallConfigNotApplied) && !queueId.empty())
        recordQueueInstaller(queueId, caller);
}

}  // namespace

void installCommand(CQVLService& service, const InstallRequest& m, const PipeCaller& caller,
                    ServicePipeResponder& reply) {
    // The request has a single queue field; `byUuid` decides whether it is a UUID or a name, and
    // the other string starts empty.
    std::u16string queueId = m.byUuid ? m.queue : std::u16string();
    std::u16string printerName = m.byUuid ? std::u16string() : m.queue;
    // A request without a server UUID falls back to the default server in the registry.
    const std::u16string server = m.serverUuid ? *m.serverUuid : CregistryClient::regReadDefaultServer();
    const uint32_t result = installOrUpdate(service, queueId, printerName, false, nullptr, server);
    noteInstaller(result, queueId, caller);
    reply.status(static_cast<uint8_t>(result), printerName);
}

void reinstallQueueCommand(CQVLService& service, const ReinstallQueueRequest& m, const PipeCaller& caller,
                           ServicePipeResponder&) {
    // A follow-print queue needs no printer address. With followPrint 1 an empty ip is accepted;
    // with followPrint 0 both an ip and a port other than 0 are required.
    const bool complete = !m.queueUuid.empty() && !m.currentLocalName.empty() && !m.model.empty() &&
                          (m.followPrint == 1 || (!m.ip.empty() && m.port != 0));
    if (!complete) {
        service.writeEventLog("Reinstall of printer queue aborted, incomplete queue data", 0, 3);
        return;
    }
    // Lives on the stack and is passed by pointer, which is enough because the installation
    // finishes before this function returns.
    QueueReinstallData held{m.currentLocalName, m.ip,           m.lprName,      m.model, m.port, m.followPrint,
                            m.networkPrintProtocol, m.secureMethod, m.uri};
    std::u16string queueId = m.queueUuid;
    std::u16string printerName;
    // noteInstaller takes the queue id by reference, so it sees the value as the installation left
    // it, although both stand in one expression. The result goes no further, as this request is
    // not answered.
    noteInstaller(installOrUpdate(service, queueId, printerName, false, &held, std::u16string()), queueId, caller);
}

void ServicePipeStart::tell(bool created, const std::string& reason) {
    std::lock_guard lock(mutex_);
    told_ = true;
    // An empty reason means success to wait(), so a failure that comes without one is given a
    // text.
    why_ = created ? std::string() : (reason.empty() ? std::string("unknown reason") : reason);
    changed_.notify_all();
}

std::string ServicePipeStart::wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate covers a tell() that came before the wait as well as wake-ups without cause.
    if (!changed_.wait_for(lock, limit, [this] { return told_; }))
        return "the service pipe was not made within " + std::to_string(limit.count()) + " seconds";
    // Cleared so that the object can serve another start. The moved-from reason is not read again
    // until tell() has assigned a new one.
    told_ = false;
    return std::move(why_);
}

void threadNamedPipeListener(CQVLService& serviceRef, ServiceThreadContext& context, ServicePipeStart& start) {
    CQVLService* service = &serviceRef;
    ServicePipeServerOptions options;
    options.security = servicePipeSecurity(service->getPipeSecurityDescriptor());
    if (!options.security) {
        service->writeEventLog("The service pipe's security descriptor is not valid SDDL; the pipe is not served", 0,
                               3);
        // Told on each early return, otherwise the waiting run would sit out its whole limit and
        // report a time-out instead of the cause.
        start.tell(false, "the pipeSDDL setting is not valid SDDL");
        return;
    }
    // The table of this service; its workers keep it while they serve.
    const std::shared_ptr<const ServicePipeDispatch> dispatch = service->parts().pipeDispatch;
    if (!dispatch) {
        service->writeEventLog("The service is built without its service pipe's requests; the pipe is not served",
                               0, 3);
        start.tell(false, "the service has no service pipe dispatch");
        return;
    }
    // Captures `start` by reference, so the object has to outlive this listener.
    options.onFirstInstance = [&start](bool created, const std::string& why) { start.tell(created, why); };
    options.service = service;
    ServicePipeServer server(*dispatch, options);
    // Gives each worker a service thread of its own. The copy of `dispatch` in the thread's
    // function keeps the request table alive for as long as the worker runs.
    auto startWorker = [service, dispatch](std::function<void()> work) {
        try {
            service->startServiceThread(kThreadPipeWorker, u"", "threadNamedPipeWorker",
                                        [work = std::move(work), dispatch](ServiceThreadContext&) { work(); });
            return true;
        } catch (const std::system_error&) {
            // The system refused another thread; false tells the server that this work was not
            // taken, and the listener carries on.
            return false;
        }
    };
    // The stop of the service (or of this thread) ends the listener's wait.
    const ServiceThreadContext::OnStop onStop(context, [&server] { server.stop(); });
    if (!server.listen([&context] { return context.shouldStop(); }, startWorker)) {
        service->writeEventLog("The service pipe could not be created, error " + std::to_string(server.lastError()),
                               0, 3);
    }
}

void registerPipeModule(ServiceParts& parts) {
    ServicePipeDispatch& dispatch = servicePipeDispatch(parts);
    // The provider is called again for each check, so a changed spool path applies without
    // registering anew. A check made without a service gets only the port monitor's folder.
    dispatch.setSpoolFolders([](const CQVLService* service) {
        std::vector<std::u16string> folders;
        if (service) folders.push_back(service->getSpoolPath());
        folders.push_back(CregistryClient::regReadMonitorSpoolPath());
        return folders;
    });
}

}  // namespace client
