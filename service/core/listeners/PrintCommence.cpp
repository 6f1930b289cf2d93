/*
 * Answers the server's release of a held job and starts its printing. Both handlers bring their
 * command into the same argument record and pass it to answerPrintCommence(), so the two commands
 * share one set of checks. That function waits for a job still being announced, finds it by its
 * id, and refuses it when it is gone, already printed, printing or being deleted. An accepted job
 * is marked busy under the job list lock before the answer goes out, and the print worker starts
 * only once the answer was sent.
 */
#include "service/core/listeners/PrintCommence.h"

#include <mutex>
#include <string>
#include <utility>

#include "platform/text/Text.h"
#include "service/core/jobs/Announcing.h"
#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobIntake.h"

namespace client {

trans::CQVLCommClass::PrintCommenceExArguments printCommenceFromCommand3(
    const std::string& printerHost, const std::string& lprQueueName, uint16_t printerPort, const std::string& jobUuid,
    const std::string& secondUuid, const std::u16string& userName, const std::u16string& documentName,
    int32_t lprJobNumber) {
    trans::CQVLCommClass::PrintCommenceExArguments a;
    a.jobUuid = jobUuid;
    a.secondUuid = secondUuid;
    a.printerHost = printerHost;
    a.printerPort = printerPort;
    // Command 3 brings neither a TLS method nor a protocol number, so the first is set to none and
    // the second follows from whether a queue name was given.
    a.secureMethod = 0;
    a.protocol = uint32_t(trans::protocolForLprQueue(!lprQueueName.empty()));
    a.queueText = platform::text::toUtf16(lprQueueName, platform::text::substitute);
    a.lprJobNumber = lprJobNumber;
    a.userName = userName;
    a.documentName = documentName;
    return a;
}

void handlePrintCommence(CQVLService& service, trans::CQVLCommClass& connection) {
    std::string host, lprQueue, jobUuid, secondUuid;
    uint16_t port = 0;
    std::u16string user, document;
    int32_t number = 0;
    // A command that does not parse ends here, before any job is looked up or marked.
    if (connection.parseCommand3(host, lprQueue, port, jobUuid, secondUuid, user, document, number) != 0) return;
    answerPrintCommence(service, connection,
                        printCommenceFromCommand3(host, lprQueue, port, jobUuid, secondUuid, user, document, number));
}

void handlePrintCommenceEx(CQVLService& service, trans::CQVLCommClass& connection) {
    trans::CQVLCommClass::PrintCommenceExArguments a;
    if (connection.parseCommand65(a) != 0) return;
    answerPrintCommence(service, connection, a);
}

int16_t answerPrintCommence(CQVLService& service, trans::CQVLCommClass& connection,
                            const trans::CQVLCommClass::PrintCommenceExArguments& a) {
    // A release may come as soon as the server answered the announcement.
    awaitAnnouncedJob(service, a.jobUuid);
    JobPtr job;
    {
        std::unique_lock lock(CQVLService::jobListLock());
        // An empty id is never searched for, as it could match a job that has no id yet.
        job = a.jobUuid.empty() ? nullptr : findJobByUuid(service, a.jobUuid);
        if (job && job->isSpoolerJob()) {
            // The lock is let go while the spooler is asked and the server may be told, so other
            // threads can use the job list meanwhile. The flags tested further down are read after
            // it is taken again, so a delete or print that began in between is still noticed.
            lock.unlock();
            const int present = findSpoolerJob(*job);
            // Gone before any release (cancelled, or dropped by a spooler that
            // restarted, its end unknown) and not printed: the server is told,
            // as by the cancel watch.
            if (present == 0 && spoolerJobEnd(*job) != SpoolerJobEnd::printed) cancelHeldSpoolerJob(service, job);
            lock.lock();
            if (present == 0) {
                removeJobByUuid(service, a.jobUuid, "PRINT_COMMENCE - local job did not exist in Spooler");
                // With the pointer cleared, the tests below are skipped and the release is
                // answered like one for an unknown job.
                job.reset();
            }
        }
        // Tested before the busy flag, so a job that redundancy mode has handled gets 8 even if it
        // is also busy or being deleted.
        if (job && job->redundancyHandled == 1) {
            lock.unlock();
            connection.getPrintCommenceSendResult(SJR_JOB_3RD);
            service.writeEventLog("PRINT_COMMENCE - job does exists, but is already printed in redundancy mode (" +
                                      a.jobUuid + ") SJR_JOB_3RD",
                                  0, 2);
            return SJR_JOB_3RD;
        }
        // A second release for a job that is still printing ends here with 9, and the first print
        // goes on undisturbed.
        if (job && (job->deletePending == 1 || job->busy == 1)) {
            lock.unlock();
            connection.getPrintCommenceSendResult(SJR_JOB_ERROR);
            service.writeEventLog(
                "PRINT_COMMENCE - job does exists, but is already printing/deleting (" + a.jobUuid + ") SJR_JOB_ERROR",
                0, 3);
            return SJR_JOB_ERROR;
        }
        if (job) {
            // Set under the same hold of the lock as the tests above. Of two releases arriving
            // together, one sets the flag and the other then finds it; setting it after unlocking
            // would let both print the job.
            job->busy = 1;
            job->stopServerTimers();
        }
    }
    if (!job) {
        connection.getPrintCommenceSendResult(SJR_JOB_ERROR);
        service.writeEventLog("PRINT_COMMENCE - Print job does not exist on client (" + a.jobUuid + ") SJR_JOB_ERROR",
                              0, 3);
        return SJR_JOB_ERROR;
    }
    if (connection.getPrintCommenceSendResult(SJR_JOB_OK) == 0) {
        logJobStep(service, *job, "released",
                   "to the printer " + a.printerHost + ":" + std::to_string(a.printerPort) + " (protocol " +
                       std::to_string(a.protocol) + ")");
        if (!startPrintNormalWorker(service, a)) {
            service.writeEventLog("PRINT_COMMENCE - print worker could not be started (" + a.jobUuid + ")", 0, 3);
            std::lock_guard jobs(CQVLService::jobListLock());
            // No worker will clear the flag in this case, so it is cleared here; otherwise every
            // later release of the job would be refused as busy. The server already has its 7, and
            // the return value stays the same.
            job->busy = 0;
        }
    } else {
        service.writeEventLog("PRINT_COMMENCE - getPrintCommenceSendResult failed", 0, 3);
    }
    // The refusals have all returned above, so only a release that passed the checks resets this.
    service.followPrintOffline().store(0);
    return SJR_JOB_OK;
}

}  // namespace client
