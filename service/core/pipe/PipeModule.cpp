// Plugs the service pipe into the service: the listener thread of the run,
// its workers in the thread list, the spool folders of the sender checks,
// the print-job-from-DLL request and the machine's follow-print lists.
#include <system_error>

#include "client/lists/CredundancyList.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/text/StringUtils.h"
#include "service/core/base/CQVLService.h"
#include "service/core/base/FileHelpers.h"
#include "service/core/base/ServiceThreads.h"
#include "service/core/jobs/JobIntake.h"
#include "service/core/jobs/JobList.h"
#include "service/core/pipe/ServicePipeServer.h"

namespace client {

namespace {

// The status of a print-job-from-DLL reply for a PrintResultCode.
uint8_t printJobFromDllStatus(int code) {
    switch (code) {
        case PRINT_RES_NO_CONTACT: return 4;
        case PRINT_RES_OK: return 1;
        case PRINT_RES_ACCESS_DENIED: return 5;
        default: return 13;
    }
}

void printJobFromDll(const PrintJobFromDllRequest& m, const PipeCaller&, ServicePipeResponder& reply) {
    CQVLService* service = getService();
    if (!service) return;
    JobPtr job = addJob(*service, m.userName, m.document, service->getServerIp(), service->getServerPort(),
                        m.spoolFile, std::string(), false);
    if (!job || !job->jobRenameSpooledFileWhenRecieved(service->getSpoolPath(), m.spoolFile)) {
        if (job) {
            std::lock_guard lock(CQVLService::jobListLock());
            removeJob(*service, job,
                      "threadNamedPipeWorker MESSAGE_TYPE_PRINT_JOB_FROM_DLL jobRenameSpooledFileWhenRecieved failed");
        }
        reply.status(2);
        return;
    }
    {
        std::lock_guard lock(CQVLService::jobListLock());
        job->owner = m.owner;
        job->queueUuid = quorvel::text::fromUtf8(m.queueUuid);
        job->spoolFileSize = getFileSize(job->spoolFileName);
    }
    const int code = requestPrint(*service, job, m.sessionId, 0, 0, std::string(), kJobKindNoRedundancy,
                                  m.thinClientAddress, m.flag != 0, m.number, m.wideText, m.narrowText);
    reply.status(printJobFromDllStatus(code));
}

void threadNamedPipeListener(ServiceThreadContext& context) {
    CQVLService* service = getService();
    if (!service) return;
    ServicePipeServerOptions options;
    options.security = servicePipeSecurity(service->getPipeSecurityDescriptor());
    if (!options.security) return;
    ServicePipeServer server(servicePipeDispatch(), options);
    auto startWorker = [service](std::function<void()> work) {
        try {
            service->startServiceThread(kThreadPipeWorker, u"", "threadNamedPipeWorker",
                                        [work = std::move(work)](ServiceThreadContext&) { work(); });
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    };
    if (!server.listen([&context] { return context.shouldStop(); }, startWorker)) {
        service->writeEventLog("The service pipe could not be created, error " + std::to_string(server.lastError()),
                               0, 3);
    }
}

const bool registered = [] {
    registerRunThread(RunThread::NamedPipeListener, threadNamedPipeListener);

    ServicePipeDispatch& dispatch = servicePipeDispatch();
    dispatch.setSpoolFolders([] {
        std::vector<std::u16string> folders;
        if (CQVLService* service = getService()) folders.push_back(service->getSpoolPath());
        folders.push_back(CregistryClient::regReadMonitorSpoolPath());
        return folders;
    });
    dispatch.on<PrintJobFromDllRequest>(MESSAGE_TYPE_PRINT_JOB_FROM_DLL, printJobFromDll);

    ServiceHooks& hooks = serviceHooks();
    if (!hooks.createRedundancyList) {
        hooks.createRedundancyList = [] { return std::make_shared<CredundancyList>(false); };
    }
    return true;
}();

}  // namespace

}  // namespace client
