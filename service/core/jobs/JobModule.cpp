// The job paths' part of the service: the handlers of the service pipe
// messages of the print path (print job from DLL, spool done,
// pre-spool check, follow-print choice and cancel, redundancy sync).
#include "service/core/jobs/JobModule.h"

#include <mutex>

#include "foundation/src/config/CregistryClient.h"
#include "platform/text/Text.h"
#include "service/common/FileHelpers.h"
#include "service/core/base/CQVLService.h"
#include "service/core/base/ServiceThreads.h"
#include "service/core/jobs/JobIntake.h"
#include "service/core/jobs/JobList.h"
#include "service/core/jobs/JobSupervision.h"
#include "service/core/jobs/QueueMaintenance.h"
#include "service/core/jobs/Redundancy.h"
#include "service/core/pipe/ServicePipeDispatch.h"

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

// The owner of a held job, for the sender check of the follow-print choice
// and cancel.
std::optional<std::u16string> jobOwner(CQVLService* service, const std::string& jobUuid) {
    // A null service and an unknown job give the same empty result, so the caller cannot tell the
    // two apart. The name is copied into the result before the lock is released.
    if (!service) return std::nullopt;
    std::lock_guard lock(CQVLService::jobListLock());
    const JobPtr job = findJobByUuid(*service, jobUuid);
    if (!job) return std::nullopt;
    return job->getUserName();
}

}  // namespace

// Runs in fixed steps: enter the job, take over its spool file, fill in its fields, ask the
// server, answer. Status 2 means it ended before the server was asked; later outcomes go through
// printJobFromDllStatus.
void printJobFromDllCommand(CQVLService& service, const PrintJobFromDllRequest& m, const PipeCaller&,
                            ServicePipeResponder& reply) {
    JobPtr job = addJob(service, m.userName, m.document, service.getServerIp(), service.getServerPort(),
                        m.spoolFile, std::string(), false);
    if (!job || !job->jobRenameSpooledFileWhenRecieved(service.getSpoolPath(), m.spoolFile)) {
        // Only a failed rename leaves a job in the list to take out; a null job never got that
        // far.
        if (job) {
            std::lock_guard lock(CQVLService::jobListLock());
            removeJob(service, job,
                      "threadNamedPipeWorker MESSAGE_TYPE_PRINT_JOB_FROM_DLL jobRenameSpooledFileWhenRecieved failed");
        }
        reply.status(2);
        return;
    }
    {
        // requestPrint takes this lock itself and may sleep between retries, so the lock ends with
        // this block. No jobChanged is needed here: requestPrint calls it before it announces the
        // job.
        std::lock_guard lock(CQVLService::jobListLock());
        job->owner = m.owner;
        job->queueUuid = platform::text::toUtf16(m.queueUuid, platform::text::substitute);
        job->spoolFileSize = getFileSize(job->spoolFileName);
    }
    // Blocks through all retries, so the pipe client waits for them: with getRetries() at 2, up to
    // three attempts. This job kind gets the longer connect timeout (8 instead of 4) and sends no
    // system, driver or configuration fields.
    const int code = requestPrint(service, job, m.sessionId, 0, 0, std::string(), kJobKindNoRedundancy,
                                  m.thinClientAddress, m.flag != 0, m.number, m.wideText, m.narrowText);
    reply.status(printJobFromDllStatus(code));
}

void spoolDoneCommand(CQVLService& service, const SpoolDoneMessage& m, const PipeCaller&, ServicePipeResponder& reply) {
    // The callback holds the responder by reference, so it must not be run after this handler has
    // returned.
    handleSpoolDone(service, m, [&reply](uint8_t status, const std::string& text) {
        reply.status(status, platform::text::toUtf16(text, platform::text::substitute));
    });
}

void preSpoolCheckCommand(CQVLService& service, const PreSpoolCheckRequest& m, const PipeCaller&,
                          ServicePipeResponder& reply) {
    std::string jobUuid;
    int code = PRINT_RES_NO_CONTACT;
    bool repeated = false;
    handlePreSpoolCheck(service, m, jobUuid, code, &repeated);
    // The answer goes out before the result is handled, so the caller does not wait for that work.
    reply.preSpoolCheck(jobUuid, uint32_t(code));
    // Handles only a first answer that names a job and is neither a success nor a lost contact,
    // for example PRINT_RES_ACCESS_DENIED with a UUID. A check refused because its job was deleted
    // has an empty UUID and stops here too. No job object exists yet, hence the null.
    if (!repeated && !jobUuid.empty() && code != PRINT_RES_OK && code != PRINT_RES_OK_QUEUE_UPDATE &&
        code != PRINT_RES_NO_CONTACT)
        handlePrintResult(service, jobUuid, CregistryClient::regReadPrinterQueueUuid(m.printer), nullptr, m.jobKind,
                          code, "", "");
}

void followPrintChoiceCommand(CQVLService& service, const FollowPrintChoice& m, const PipeCaller&,
                              ServicePipeResponder&) {
    // Declared outside the block so that this reference keeps the job alive for directPrint after
    // the lock is left.
    JobPtr job;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        job = findJobByUuid(service, m.jobUuid);
        if (!job) return;
        job->queueUuid = m.queueUuid;
        job->setPrinterName(m.printerName);
        job->printerAddress = m.printerAddress;
        job->lprQueueName = m.lprQueue;
        job->printerPort = m.port;
        job->networkPrintProtocol = m.networkPrintProtocol;
        job->secureMethod = m.secureMethod;
        job->uri = m.uri;
        // Called under the lock, so the chosen printer reaches the job store as the lock is left,
        // before directPrint starts.
        jobChanged(service, *job);
    }
    directPrint(service, job);
}

void followPrintCancelCommand(CQVLService& service, const FollowPrintCancel& m, const PipeCaller&,
                              ServicePipeResponder&) {
    std::lock_guard lock(CQVLService::jobListLock());
    const JobPtr job = findJobByUuid(service, m.jobUuid);
    if (!job) return;
    // The job itself stays in the list; only its file goes, and the changed record is written when
    // the lock is left at the end.
    job->deleteSpoolFile();
    job->markRedundancySkipped();
    job->redundancyStatus = 1;
    jobChanged(service, *job);
}

void redundancySyncCommand(CQVLService& service, const RedundancySyncRequest&, const PipeCaller&,
                           ServicePipeResponder& reply) {
    redundancySync(service);
    reply.status(1);
}

void registerJobModule(ServiceParts& parts) {
    servicePipeDispatch(parts).setJobOwnerLookup(jobOwner);
}

}  // namespace client
