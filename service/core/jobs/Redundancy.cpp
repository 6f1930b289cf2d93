/*
 * Decides what becomes of a job that has to go on without its print server, runs the print threads
 * of a queue one after another, and later reports the finished jobs to their servers.
 * redundancyPrint drops the job, releases it in the spooler, offers it for follow print or passes
 * it to directPrint, which enters a worker in the queue's order. A worker that cannot be started
 * leads to failUnstartedRedundancyPrint, which puts the job back on its reply timer or gives it
 * up. Finished jobs stay in the job list until redundancySync has had them confirmed. Callbacks,
 * tray messages and network calls run after the job list lock is released.
 */
#include "service/core/jobs/Redundancy.h"

#include <algorithm>
#include <vector>
#include <deque>
#include <map>
#include <mutex>

#include "foundation/src/config/CredundancyList.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/Logging.h"
#include "platform/text/Text.h"
#include "service/core/jobs/JobFiles.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

namespace {

// Print threads that wait for an earlier thread of their queue, by queue
// UUID in list order (under the print thread lock).
struct Waiter {
    // Called with the print thread and thread list locks held, so it must not take either of them
    // itself.
    std::function<std::shared_ptr<ServiceThread>()> start;
    std::function<void(const std::string& why)> failed;
};
// A queue has an entry here only while it has waiters: the deque is erased when its last one is
// taken. releaseQueuedPrintThread relies on this when it calls front() without a check for empty.
std::map<std::u16string, std::deque<Waiter>>& waitingStarters() {
    static std::map<std::u16string, std::deque<Waiter>> starters;
    return starters;
}

// A print thread that could not be started, told once the locks are released.
struct StartFailure {
    std::function<void(const std::string& why)> failed;
    std::string why;
};

// Must run without the print thread and thread list locks, because a callback such as
// failUnstartedRedundancyPrint takes the job list lock and writes to the event log. An empty
// callback is allowed; the failure is then just logged.
void tellStartFailures(const std::vector<StartFailure>& failures) {
    for (const StartFailure& f : failures) {
        QUORVEL_LOG(0, 0, "print thread could not be started: " + f.why);
        if (f.failed) f.failed(f.why);
    }
}

bool isPrintFamily(uint32_t kind) { return kind == kThreadRedundancyPrint || kind == kThreadRedundancyPrintOther; }

// The tray gets 2 when a timer ran out on the server and 1 when the server could not be reached.
void tellUser(const CQVLService& service, const CPrintJob& job, bool timedOut) {
    jobSeams(service).sendTrayMessage(job.sessionId, job.getUserName(), timedOut ? 2 : 1);
}

}  // namespace

// Passes the turn within a queue. The first listed entry of the queue's print family is taken as
// the caller's own, which holds because entries are appended and started in list order. Calling it
// from a thread that is not the running one would remove the wrong entry.
void releaseQueuedPrintThread(CQVLService& service, const std::u16string& queueUuid) {
    std::vector<StartFailure> failures;
    {
        // Print thread lock first, thread list lock second, the same order as in
        // registerQueuedPrintThread; taking them the other way round in one place could deadlock.
        std::lock_guard printLock(CQVLService::printThreadLock());
        std::lock_guard listLock(CQVLService::threadListLock());
        ThreadList& threads = service.threadList();
        const auto ofQueue = [&](const ThreadListEntry& e) { return isPrintFamily(e.kind) && e.key == queueUuid; };
        auto own = std::find_if(threads.begin(), threads.end(), ofQueue);
        if (own == threads.end()) return;
        threads.erase(own);
        // The next waiter runs; one whose thread cannot be made gives its
        // turn to the one after it.
        for (;;) {
            auto next = std::find_if(threads.begin(), threads.end(), ofQueue);
            auto found = waitingStarters().find(queueUuid);
            // With no further entry or no waiter the queue is idle, and the next registration
            // starts at once.
            if (next == threads.end() || found == waitingStarters().end()) break;
            // Taken out of the deque before it is started, so a start that throws cannot leave it
            // behind to be tried again.
            Waiter waiter = std::move(found->second.front());
            found->second.pop_front();
            if (found->second.empty()) waitingStarters().erase(found);
            try {
                next->thread = waiter.start();
                break;
            } catch (const std::exception& e) {
                // With A running and B and C waiting, A's end tries B; if B's start throws, B's
                // entry goes and the loop starts C. B's callback is only collected here and called
                // after the locks are released.
                threads.erase(next);
                failures.push_back({std::move(waiter.failed), e.what()});
            }
        }
    }
    tellStartFailures(failures);
}

void registerQueuedPrintThread(CQVLService& service, uint32_t kind, const std::u16string& queueUuid,
                               std::function<std::shared_ptr<ServiceThread>()> starter,
                               std::function<void(const std::string& why)> failed) {
    std::vector<StartFailure> failures;
    {
        std::lock_guard printLock(CQVLService::printThreadLock());
        std::lock_guard listLock(CQVLService::threadListLock());
        ThreadList& threads = service.threadList();
        // Looked up before the new entry is added, which would otherwise make the queue look busy
        // to itself.
        const bool busy = std::any_of(threads.begin(), threads.end(), [&](const ThreadListEntry& e) {
            return isPrintFamily(e.kind) && e.key == queueUuid;
        });
        // The entry holds the place in the queue's order from now on; its thread pointer stays
        // null until its turn comes. Entry and waiter are added under the same locks, so the two
        // lists keep the same order for a queue.
        threads.push_back(ThreadListEntry{nullptr, kind, queueUuid});
        if (busy) {
            waitingStarters()[queueUuid].push_back(Waiter{std::move(starter), std::move(failed)});
            return;
        }
        // Started under the locks: a thread that ends at once waits for them
        // before it removes its own entry.
        auto entry = std::prev(threads.end());
        try {
            entry->thread = starter();
        } catch (const std::exception& e) {
            // Takes the entry out again, or the queue would count as busy with no thread to
            // release it.
            threads.erase(entry);
            failures.push_back({std::move(failed), e.what()});
        }
    }
    tellStartFailures(failures);
}

// Reads the queue UUID under the job list lock but registers without it. The two callbacks hold
// the job pointer, so the job object outlives a wait behind other threads of its queue even if it
// leaves the job list meanwhile.
void directPrint(CQVLService& service, const JobPtr& job) {
    if (!job) return;
    std::u16string queueUuid;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        queueUuid = job->queueUuid;
    }
    auto body = service.parts().upward.redundancyPrintWorker;
    CQVLService* self = &service;
    registerQueuedPrintThread(
        service, kThreadRedundancyPrint, queueUuid,
        [body, job, self] {
            return ServiceThread::start(
                "threadRedundancyPrintWorker", [body, job](ServiceThreadContext& context) {
                    if (CQVLService* s = context.service()) body(*s, job);
                },
                self);
        },
        [self, job](const std::string& why) { failUnstartedRedundancyPrint(*self, job, why); });
}

namespace {

// Failed print-thread starts per job (by job UUID), under the job list lock.
std::map<std::string, int>& unstartedAttempts() {
    // Keyed by job UUID and kept in memory, so the counts begin again at zero when the process
    // restarts. An entry is erased here only when the job is given up.
    static std::map<std::string, int> attempts;
    return attempts;
}

}  // namespace

// Counts the failed start and then either gives the job another wait or ends it, all under one
// hold of the job list lock so that no other thread sees a half-changed job. The texts for the
// event log are copied out for use after the lock.
void failUnstartedRedundancyPrint(CQVLService& service, const JobPtr& job, const std::string& why) {
    if (!job) return;
    std::string jobUuid, queue;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        const int attempt = ++unstartedAttempts()[job->jobUuid];
        if (attempt < kRedundancyStartAttempts && service.getServerReplyTimeout() != 0) {
            // A transient shortage: the job and its file stay; it is tried
            // again when its reply timer runs out.
            job->redundancyHandled = 0;
            // The shift doubles the wait: attempts 1 to 4 wait 2, 4, 8 and 16 seconds, and the
            // fifth failure falls through to giving up. The handled mark is cleared first because
            // the job is to come through redundancy printing again.
            job->restartReplyTimer(kRedundancyStartRetrySeconds << (attempt - 1));
            jobChanged(service, *job);
            QUORVEL_LOG(1, 0, "the print thread of job " + job->jobUuid + " could not be started (" + why +
                                  "); it is tried again later");
            wakeServiceThreads();
            return;
        }
        // Forgets the count, so the map does not keep entries of jobs that were given up.
        unstartedAttempts().erase(job->jobUuid);
        job->markRedundancySkipped();
        job->deleteSpoolFile();
        // The job stays in the list with this status, which syncRecordOf sends as jobFlag.
        job->redundancyStatus = 3;
        jobChanged(service, *job);
        jobUuid = job->jobUuid;
        queue = platform::text::toUtf8(job->queueUuid, platform::text::substitute);
    }
    service.writeEventLog("The print thread of job " + jobUuid + " on queue " + queue + " could not be started " +
                              std::to_string(kRedundancyStartAttempts) + " times; the job is not printed: " + why,
                          0, 3);
}

namespace {

// Why the job goes on without its server, as its timers stand (lock held):
// the server was reached when a timer ran out, else it could not be.
std::string withoutServerCause(CQVLService& service, const CPrintJob& job, bool timedOut) {
    // Without a time-out the cause noted on the job is used, or a general text if none was noted.
    if (!timedOut) return job.noContactCause.empty() ? "the print server cannot be reached" : job.noContactCause;
    // Has to come before the timer checks: a failed start restarts the reply timer, so its running
    // out would otherwise be blamed on a silent server.
    if (unstartedAttempts().count(job.jobUuid) != 0)
        return "its print thread could not be started before; it is tried again";
    const uint32_t replyLimit = service.getServerReplyTimeout();
    if (replyLimit != 0 && job.replyTimerStart != 0) {
        // A time-out set on the job itself goes before the service-wide limit, so the text names
        // the number of seconds that really applied.
        if (job.replyTimeout != 0)
            return "the print server gave no word of it within the " + std::to_string(job.replyTimeout) +
                   " s it had estimated";
        return "the print server took it but gave no answer within ServerReplyTimeout (" +
               std::to_string(replyLimit) + " s)";
    }
    return "the print server did not release it within ServerPrintTimeout (" + std::to_string(job.printTimeout) +
           " s)";
}

}  // namespace

// Takes the job list lock in short stretches and releases it before each call that leaves this
// code, such as the tray, the spooler print and directPrint. A null job is ignored.
void redundancyPrint(CQVLService& service, const JobPtr& job) {
    if (!job) return;
    bool timedOut = false;
    bool spoolerJob = false;
    std::u16string queueUuid;
    std::string cause;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        timedOut = job->isServerContactTimedOut(int32_t(service.getServerReplyTimeout()));
        // Worked out before the next two steps, which clear the noted cause and stop the timers it
        // is built from.
        cause = withoutServerCause(service, *job, timedOut);
        job->noContactCause.clear();
        if (timedOut) job->stopServerTimers();
        spoolerJob = job->isSpoolerJob();
        queueUuid = job->queueUuid;
    }
    const uint32_t mode = service.getRedundancyMode();

    // The two kinds of job read the mode differently. Mode 1 still releases a job held in the
    // spooler but drops one held as a file; mode 2 drops both and mode 0 prints both.
    if (spoolerJob) {
        if (mode == 2) {
            logJobTrouble(2, *job, "dropped", cause + " and RedundancyMode 2 forbids printing without it");
            {
                std::lock_guard lock(CQVLService::jobListLock());
                removeJob(service, job, "redundancyPrint RedundancyMode=2 disallow");
            }
            // The job has left the list by now, but the caller's shared pointer keeps it alive for
            // the message.
            tellUser(service, *job, timedOut);
            return;
        }
        {
            std::lock_guard lock(CQVLService::jobListLock());
            // Marked and announced as changed before the print call, which may take long and runs
            // without the lock.
            job->setRedundancyHandled();
            job->markRedundancyStarted();
            jobChanged(service, *job);
        }
        logJobTrouble(1, *job, "released in the spooler without the print server", cause);
        service.parts().upward.printSpoolerJobWithoutServer(service, job);
        return;
    }

    if (mode != 0) {
        logJobTrouble(2, *job, "dropped",
                      cause + " and RedundancyMode " + std::to_string(mode) + " forbids printing without it");
        {
            std::lock_guard lock(CQVLService::jobListLock());
            removeJob(service, job, "redundancyPrint RedundancyMode>=1 disallow");
        }
        tellUser(service, *job, timedOut);
        return;
    }

    if (CregistryClient::regReadQueueFollowPrint(queueUuid)) {
        // The exchange lets only the job that turns the flag from 0 to 1 save the lists; later
        // ones find 1 and skip the write.
        if (service.followPrintOffline().exchange(1) == 0) {
            jobSeams(service).saveFollowPrintLists(service);
        }
        std::string jobUuid;
        std::u16string document, user;
        uint32_t session = 0;
        {
            std::lock_guard lock(CQVLService::jobListLock());
            // The job gets a fresh UUID here, and the tray request carries this one. Whoever looks
            // the job up after the offer must use the new UUID. The other values are copied so
            // that the request can be sent without the lock.
            job->jobUuid = createUuidText();
            job->setRedundancyHandled();
            // Keeps the queue the job came from; syncRecordOf sends it as jobText.
            job->redundancyQueue = platform::text::toUtf8(job->queueUuid, platform::text::substitute);
            jobChanged(service, *job);
            jobUuid = job->jobUuid;
            document = job->getDocumentName();
            session = job->sessionId;
            user = job->getUserName();
        }
        const bool asked = jobSeams(service).sendTrayFollowPrintRequest(session, user, queueUuid, document, jobUuid);
        if (asked)
            logJobTrouble(1, *job, "offered for follow print without the print server", cause);
        else
            logJobTrouble(2, *job, "dropped", cause + " and no desktop session took the follow-print request");
        // Nobody can pick the job up, so its file is deleted, but the job itself stays listed with
        // status 3 instead of being removed.
        if (!asked) {
            std::lock_guard lock(CQVLService::jobListLock());
            job->markRedundancySkipped();
            job->deleteSpoolFile();
            job->redundancyStatus = 3;
            jobChanged(service, *job);
        }
        return;
    }

    {
        std::lock_guard lock(CQVLService::jobListLock());
        // Set before the worker is registered, so the job already counts as handled while it waits
        // behind others of its queue.
        job->setRedundancyHandled();
        jobChanged(service, *job);
    }
    logJobTrouble(1, *job, kToBePrintedWithoutServer, cause + "; it goes to the queue's printer directly");
    directPrint(service, job);
}

// ---- redundancy synchronisation -----------------------------------------------------------

namespace {

// An end time of zero means the print is still waiting or running, and such a job is left out of
// the synchronisation.
bool finishedRedundancyJob(const CPrintJob& job) { return job.redundancyHandled == 1 && job.redundancyEndTime != 0; }

// Called with the job list lock held, since it reads the job's fields directly. Driver package and
// configuration are read from the queue's registry entry now, so they are those of the time of
// reporting, not of printing.
trans::SyncJobRecord syncRecordOf(CQVLService& service, const CPrintJob& job) {
    trans::SyncJobRecord r;
    const OsVersionFacts& os = service.getOsVersion();
    r.userName = job.getUserName();
    r.domain = job.owner;
    r.documentName = job.getDocumentName();
    r.clientIdentifier = service.getClientUniqueId();
    r.queueName = platform::text::toUtf8(job.queueUuid, platform::text::substitute);
    r.driverPackageId =
        platform::text::toUtf8(CregistryClient::regReadQueueDriverPackage(job.queueUuid), platform::text::substitute);
    r.configurationId =
        platform::text::toUtf8(CregistryClient::regReadQueueConfigUUID(job.queueUuid), platform::text::substitute);
    r.clientMode = int16_t(service.getClientMode());
    r.osMajor = int32_t(os.major);
    r.osMinor = int32_t(os.minor);
    r.servicePackMajor = int16_t(os.servicePackMajor);
    r.servicePackMinor = int16_t(os.servicePackMinor);
    r.processorArchitecture = int16_t(os.processorArchitecture);
    r.osProductType = os.productType;
    r.localeName = service.getLocaleName();
    r.jobReference = job.jobUuid;
    r.totalPages = job.getTotalPages();
    r.jobSize = uint32_t(job.spoolFileSize);
    r.paperSize = job.getPaperSize();
    r.duplex = job.getDuplex();
    r.colour = job.getColor();
    r.spareNumber = 0;
    r.firstJobTime = uint32_t(job.redundancyStartTime);
    r.secondJobTime = uint32_t(job.redundancyEndTime);
    r.jobText = job.redundancyQueue;
    r.jobFlag = int8_t(job.redundancyStatus);
    return r;
}

}  // namespace

// Works in three steps: collect the records under the job list lock, send them without it, then
// lock again to remove what was sent. A slow server therefore does not hold up other users of the
// job list.
void syncRedundancyForServer(CQVLService& service, const std::u16string& serverUuid) {
    const ServerEndpoint server = readServerEndpoint(serverUuid);
    trans::CQVLCommClass request(server.host, server.port, 8);
    std::vector<JobPtr> sent;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        for (const JobPtr& job : service.jobList()) {
            if (!job || !finishedRedundancyJob(*job)) continue;
            if (CregistryClient::regReadQueueServerUuid(job->queueUuid) != serverUuid) continue;
            request.addSyncJobRecord(syncRecordOf(service, *job));
            sent.push_back(job);
        }
    }
    if (sent.empty()) return;
    // Without a confirmation the jobs stay in the list and go out again with the next
    // synchronisation.
    if (request.sendRedundancySync() != 0) return;
    // Only what the server was told: a job that finished meanwhile waits
    // for the next synchronisation.
    std::lock_guard lock(CQVLService::jobListLock());
    // The list may have changed during the exchange, so a job that is no longer in it is skipped.
    for (const JobPtr& job : sent)
        if (findJobIndex(service, job.get()) >= 0) removeJob(service, job, "redundancySync");
}

// Holds the synchronisation lock to the end, so two runs cannot report the same jobs side by side.
// The job list lock is released before the servers are asked, because syncRedundancyForServer
// takes it itself.
void redundancySync(CQVLService& service) {
    std::vector<std::u16string> servers;
    CregistryClient::regListServers(servers);
    std::lock_guard syncLock(CQVLService::redundancySyncLock());
    {
        std::lock_guard lock(CQVLService::jobListLock());
        // Chosen in one pass over the list, then removed.
        std::vector<JobPtr> orphaned;
        // A finished job whose queue points to a server that is not configured has nobody to be
        // reported to, so it is dropped unreported.
        for (const JobPtr& job : service.jobList())
            if (job && finishedRedundancyJob(*job) &&
                std::find(servers.begin(), servers.end(), CregistryClient::regReadQueueServerUuid(job->queueUuid)) ==
                    servers.end())
                orphaned.push_back(job);
        for (const JobPtr& job : orphaned) removeJob(service, job, "redundancySync");
    }
    // A server that does not confirm keeps its own jobs waiting and does not stop the servers
    // after it.
    for (const std::u16string& server : servers) syncRedundancyForServer(service, server);
}

}  // namespace client
