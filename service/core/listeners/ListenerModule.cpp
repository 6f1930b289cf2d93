// The listeners' part of the service: the run's listener and test-print
// threads, the redundancy print worker and the job monitor of local-printer
// queues.
#include "service/core/listeners/ListenerModule.h"

#include "service/core/base/CQVLService.h"
#include "service/core/base/ServiceThreads.h"
#include "service/core/jobs/JobList.h"
#include "service/core/listeners/PrintCommence.h"
#include "service/core/listeners/ServerListeners.h"
#include "service/core/listeners/SpoolerJobMonitor.h"

namespace client {

void registerListenerModule(ServiceParts& parts) {
    // The start is done once ClientPort is bound (or could not be).
    parts.setRunThread(
        RunThread::ClientListenSocket,
        [](ServiceThreadContext& context) {
            if (CQVLService* s = context.service())
                threadClientListenSocket(*s, context);
            else
                reportRunThreadReady();
        },
        true);
    parts.setRunThread(RunThread::ClientListenSocketRAW, [](ServiceThreadContext& context) {
        if (CQVLService* s = context.service()) threadClientListenSocketRAW(*s, context);
    });
    parts.setRunThread(RunThread::ClientListenSocketHandoffOnly, [](ServiceThreadContext& context) {
        if (CQVLService* s = context.service()) threadClientListenSocketHandoffOnly(*s, context);
    });
    parts.setRunThread(RunThread::TestPrint, [](ServiceThreadContext& context) {
        if (CQVLService* s = context.service()) threadTestPrint(*s, context);
    });

    JobHooks& jobs = jobHooks(parts);
    jobs.redundancyPrintWorker = [](ServiceThreadContext& context, const JobPtr& job) {
        if (CQVLService* s = context.service()) threadRedundancyPrintWorker(*s, job);
    };
    jobs.spoolerJobMonitor = [](ServiceThreadContext& context, const std::u16string& printer) {
        if (CQVLService* s = context.service()) threadMonitorLocalPrinterJobs(*s, context, printer);
    };
}

}  // namespace client
