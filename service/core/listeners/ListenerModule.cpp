// The listeners' part of the service: the redundancy print worker and the
// job monitor of local-printer queues, for the job paths.
#include "service/core/listeners/ListenerModule.h"

#include "service/core/base/CQVLService.h"
#include "service/core/base/ServiceThreads.h"
#include "service/core/jobs/JobList.h"
#include "service/core/listeners/RedundancyPrintWorker.h"
#include "service/core/listeners/ServerListeners.h"
#include "service/core/listeners/SpoolerJobMonitor.h"

namespace client {

void registerListenerModule(ServiceParts& parts) {
    JobHooks& jobs = jobHooks(parts);
    jobs.redundancyPrintWorker = [](ServiceThreadContext& context, const JobPtr& job) {
        if (CQVLService* s = context.service()) threadRedundancyPrintWorker(*s, job);
    };
    jobs.spoolerJobMonitor = [](ServiceThreadContext& context, const std::u16string& printer) {
        if (CQVLService* s = context.service()) threadMonitorLocalPrinterJobs(*s, context, printer);
    };
}

}  // namespace client
