/*
 * Sends one job straight to its printer without the print server, then deletes its spool file
 * whether or not it printed. The job's fields are copied under the job list lock, the transfer
 * runs with the lock released, and the lock is taken again to store the outcome. The queue is
 * released after that, and only then are the log and the tray told, so both report a settled
 * result.
 */
#include "service/core/print/RedundancyPrintWorker.h"

#include <exception>
#include <mutex>

#include "platform/text/Text.h"
#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobList.h"
#include "service/core/jobs/Redundancy.h"
#include "service/core/print/HeldJobPrint.h"
#include "service/core/pipe/TrayNotify.h"

namespace client {

namespace {
// Outcomes kept in the job's redundancyStatus.
constexpr uint8_t kRedundancyPrinted = 0;
constexpr uint8_t kRedundancyNotSent = 3;  // unknown protocol, or a damaged file
constexpr uint8_t kRedundancyNoConnection = 4;
constexpr uint8_t kRedundancyTransferFailed = 5;
}  // namespace

// Blocks the calling thread until the transfer ends. A null job returns at once, before any queue
// is released.
void threadRedundancyPrintWorker(CQVLService& service, const JobPtr& job) {
    if (!job) return;
    HeldJobSend send;
    send.worker = kRedundancyWorkerLog;
    std::u16string printerName, queueUuid;
    uint32_t sessionId = 0;
    {
        // Copies all that the transfer and the later messages need, so that users of the job list
        // don't wait on a slow printer.
        std::lock_guard lock(CQVLService::jobListLock());
        send.protocol = getJobPrintProtocol(job.get());
        send.printerHost = platform::text::toUtf8(job->printerAddress, platform::text::substitute);
        send.printerPort = job->printerPort;
        send.secureMethod = job->secureMethod;
        // LPR addresses a queue by name; the other protocols get the job's URI in the same field.
        send.queueText = send.protocol == trans::PrintProtocol::lpr
                             ? platform::text::toUtf16(job->lprQueueName, platform::text::substitute)
                             : job->uri;
        send.spoolFile = job->spoolFileName;
        send.userName = job->getUserName();
        send.documentName = job->getDocumentName();
        sessionId = job->sessionId;
        printerName = job->getPrinterName();
        queueUuid = job->queueUuid;
        send.spoolFileSize = job->spoolFileSize;
        send.dataDigest = job->dataDigest;
        // On disk before the first byte: a restart never prints it again.
        job->markRedundancyStarted();
        jobChanged(service, *job);
    }
    const std::u16string& document = send.documentName;
    const std::string printer = send.printerHost + ":" + std::to_string(send.printerPort);
    // Starts as printed, so only a branch that finds a failure has to change it.
    uint8_t outcome = kRedundancyPrinted;
    std::string why;  // of an outcome other than printed, or of a print the printer did not confirm
    send.jobText = "\"" + platform::text::toUtf8(document, platform::text::substitute) + "\" of " +
                   platform::text::toUtf8(send.userName, platform::text::substitute);
    try {
        const HeldJobPrinted printed = printHeldJob(service, job, send, false);
        const std::optional<int32_t>& result = printed.result;
        // The step is tested before the result: an empty result means an unknown protocol only
        // once a damaged file and an unreachable printer are ruled out.
        if (printed.step == HeldJobStep::damaged) {
            outcome = kRedundancyNotSent;
            why = "its spool file did not pass its check (see the entry before)";
        } else if (printed.step == HeldJobStep::unreachable) {
            outcome = kRedundancyNoConnection;
            why = "the printer " + printer + " cannot be reached: " + connectFailureCause(printed.connected);
        } else if (!result) {
            outcome = kRedundancyNotSent;
            why = "its print protocol is unknown";
        } else if (*result == kPrintUnconfirmed) {
            // Only the reason is set. The outcome stays 0, so the job is logged as printed but
            // unconfirmed and gets the success balloon.
            why = "the printer " + printer + " took the whole job but gave no answer";
        } else if (*result != kPrintSent) {
            outcome = kRedundancyTransferFailed;
            why = sendFailureCause(*result, printer);
            if (*result == kPrintAborted && service.isStopping()) why += " by the service's stop";
        }
    } catch (const std::exception& e) {
        // The exception becomes outcome 5 instead of leaving the function, so the spool file is
        // still deleted and the queue still released.
        service.writeEventLog(std::string("Exception in threadRedundancyPrintWorker thread: ") + e.what(), 0, 3);
        outcome = kRedundancyTransferFailed;
        why = std::string("the print was broken off: ") + e.what();
    }
    {
        // Finish mark, file deletion and status share one hold of the lock, so others holding it
        // see them together; jobChanged comes last to pass on the final state.
        std::lock_guard lock(CQVLService::jobListLock());
        job->markRedundancyFinished();
        job->deleteSpoolFile();
        job->redundancyStatus = outcome;
        jobChanged(service, *job);
    }
    // Reached after success, failure and a caught exception alike, with the lock already let go.
    releaseQueuedPrintThread(service, queueUuid);
    // Once, now that it has happened: the job went to its printer or did not.
    if (outcome != kRedundancyPrinted)
        logJobTrouble(2, *job, "failed to print", "without the print server; " + why + "; the job is dropped");
    else if (!why.empty())
        logJobTrouble(1, *job, "printed without the print server, unconfirmed", why);
    else
        logJobTrouble(1, *job, "printed without the print server", "sent to the printer " + printer);
    // Each result has its own setting; with it off, the log entry above is the only notice given
    // here.
    if (outcome == kRedundancyPrinted && service.getShowRedundancyFollowPrintSuccessBalloon())
        sendTrayJobSent(sessionId, send.userName, document, printerName);
    else if (outcome != kRedundancyPrinted && service.getShowRedundancyFollowPrintFailureBalloon())
        sendTrayJobNotSent(sessionId, send.userName, document, printerName);
}

}  // namespace client
