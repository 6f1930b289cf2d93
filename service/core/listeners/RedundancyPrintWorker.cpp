/*
 * Sends one held job straight to its printer, without the print server, and records how that
 * ended. The worker copies what it needs from the job under the job list lock, marks the attempt
 * as started, and sends with the lock released, so a slow printer does not hold up other users of
 * the list. It then takes the lock again to store the outcome and delete the spool file, releases
 * the queued print thread, logs the result and may show a tray balloon.
 */
#include "service/core/listeners/RedundancyPrintWorker.h"

#include <exception>
#include <mutex>

#include "platform/text/Text.h"
#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobList.h"
#include "service/core/jobs/Redundancy.h"
#include "service/core/listeners/HeldJobPrint.h"
#include "service/core/pipe/TrayNotify.h"

namespace client {

namespace {
// Outcomes kept in the job's redundancyStatus.
constexpr uint8_t kRedundancyPrinted = 0;
constexpr uint8_t kRedundancyNotSent = 3;  // unknown protocol, or a damaged file
constexpr uint8_t kRedundancyNoConnection = 4;
constexpr uint8_t kRedundancyTransferFailed = 5;
}  // namespace

void threadRedundancyPrintWorker(CQVLService& service, const JobPtr& job) {
    if (!job) return;
    HeldJobSend send;
    std::u16string printerName, queueUuid;
    uint32_t sessionId = 0;
    uint64_t fileSize = 0;
    std::vector<uint8_t> digest;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        send.protocol = getJobPrintProtocol(job.get());
        send.printerHost = platform::text::toUtf8(job->printerAddress, platform::text::substitute);
        send.printerPort = job->printerPort;
        send.secureMethod = job->secureMethod;
        send.queueText = send.protocol == trans::PrintProtocol::lpr
                             ? platform::text::toUtf16(job->lprQueueName, platform::text::substitute)
                             : job->uri;
        send.spoolFile = job->spoolFileName;
        send.userName = job->getUserName();
        send.documentName = job->getDocumentName();
        sessionId = job->sessionId;
        printerName = job->getPrinterName();
        queueUuid = job->queueUuid;
        fileSize = job->spoolFileSize;
        digest = job->dataDigest;
        // On disk before the first byte: a restart never prints it again.
        job->markRedundancyStarted();
        jobChanged(service, *job);
    }
    const std::u16string& document = send.documentName;
    // Stays at printed unless a step below changes it, so each failing path has to set its own
    // outcome.
    uint8_t outcome = kRedundancyPrinted;
    try {
        // Declared before the printer object, whose completion check refers to it: locals are
        // destroyed in reverse order, so the check outlives its user.
        HeldFileCheck fileCheck(send.spoolFile, fileSize, digest,
                                "\"" + platform::text::toUtf8(document, platform::text::substitute) + "\" of " +
                                    platform::text::toUtf8(send.userName, platform::text::substitute));
        auto print = makePrinter(service);
        print->setCompletionCheck([&fileCheck] { return fileCheck.passed(); });
        // A file that fails here is never offered to the printer. The flag is true for protocols
        // whose file is not checked while it is sent.
        if (!fileCheck.quickPassed(!HeldFileCheck::checkedWhileSending(send.protocol))) {
            outcome = kRedundancyNotSent;
        } else {
            fileCheck.start();
            if (connectPrinter(*print, send) != 0) {
                outcome = kRedundancyNoConnection;
            } else {
                JobAbort jobAbort(job, false);
                const std::optional<int32_t> result = sendHeldJob(service, *print, send, jobAbort.get());
                // No result, or a file check that fails by now, counts as not sent even if the
                // transfer itself went through. kPrintUnconfirmed counts as printed, so a missing
                // confirmation alone does not report the job as failed.
                if (!result || !fileCheck.passed())
                    outcome = kRedundancyNotSent;
                else if (*result != kPrintSent && *result != kPrintUnconfirmed)
                    outcome = kRedundancyTransferFailed;
            }
        }
    } catch (const std::exception& e) {
        service.writeEventLog(std::string("Exception in threadRedundancyPrintWorker thread: ") + e.what(), 0, 3);
        outcome = kRedundancyTransferFailed;
    }
    {
        // Reached after a failed send too: the spool file goes whatever the outcome, so the job
        // cannot be sent from it again.
        std::lock_guard lock(CQVLService::jobListLock());
        job->markRedundancyFinished();
        job->deleteSpoolFile();
        job->redundancyStatus = outcome;
        jobChanged(service, *job);
    }
    // Done after failures as well, and only once the job's final state is stored.
    releaseQueuedPrintThread(service, queueUuid);
    const std::string printer = send.printerHost + ":" + std::to_string(send.printerPort);
    switch (outcome) {
        case kRedundancyPrinted:
            logJobStep(service, *job, "printed", "without the print server; sent to " + printer);
            break;
        case kRedundancyNoConnection:
            logJobTrouble(2, *job, "failed to print", "without the print server; the printer " + printer +
                                                          " could not be reached; the job is dropped");
            break;
        case kRedundancyTransferFailed:
            logJobTrouble(2, *job, "failed to print", "without the print server; the transfer to the printer " +
                                                          printer + " broke off; the job is dropped");
            break;
        // Stands for kRedundancyNotSent, the one outcome without a case of its own.
        default:
            logJobTrouble(2, *job, "failed to print",
                          "without the print server; its spool file could not be sent; the job is dropped");
            break;
    }
    if (outcome == kRedundancyPrinted && service.getShowRedundancyFollowPrintSuccessBalloon())
        sendTrayJobSent(sessionId, document, printerName);
    else if (outcome != kRedundancyPrinted && service.getShowRedundancyFollowPrintFailureBalloon())
        sendTrayJobNotSent(sessionId, document, printerName);
}

}  // namespace client
