// Job intake: captured jobs (service pipe messages 1 and 18), spooler jobs
// held by the job monitors and jobs the service makes itself, into the job list.
#include "service/core/jobs/JobIntake.h"
#include "service/core/jobs/RoomAgain.h"

#include <sys/statvfs.h>

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/logging/Logging.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/pipe/CaptureTicket.h"
#include "platform/files/Durable.h"
#include "platform/text/Text.h"
#include "service/core/base/ServiceThreads.h"
#include "service/core/jobs/CaptureKeys.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobIntakeShared.h"
#include "service/core/jobs/JobStore.h"
#include "service/queues/printers/QueuePorts.h"

namespace client {

using namespace intake;

namespace sp = platform::spooler;

namespace intake {

void directError(int line, const char* function, const std::string& text) {
    std::lock_guard lock(CQVLService::eventLogLock());
    jobEventLog(2, function, line, text);
}

QueueServer queueServerOf(const std::u16string& queueUuid) {
    return {CregistryClient::regReadQueueServerIp(queueUuid),
            uint16_t(CregistryClient::regReadQueueServerPort(queueUuid))};
}

void fillFromQueue(CPrintJob& job, const std::u16string& queueUuid) {
    job.queueUuid = queueUuid;
    job.followPrintQueue = CregistryClient::regReadQueueFollowPrint(queueUuid) ? 1 : 0;
    const QueueServer server = queueServerOf(queueUuid);
    job.serverAddress = server.address;
    job.serverPort = server.port;
}

}  // namespace intake

namespace {

// The keys of the captures taken in; null without a job store.
CaptureKeys* captureKeys(CQVLService& service, std::shared_ptr<JobStore>& store) {
    store = service.jobStore();
    return store && store->isOpen() ? &store->captureKeys() : nullptr;
}

// Waits until the job's record is on disk (the store's writes are retried
// meanwhile); false when the service stops first.
bool awaitJobStore(CQVLService& service, const JobPtr& job) {
    for (;;) {
        if (jobStoreError(*job).empty()) return true;
        for (int i = 0; i < 10; ++i) {
            if (service.isStopping()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        flushJobStore(service);
    }
}


// Spooler jobs a monitor keeps paused because the job store could not take
// them ("Waiting for room ..."): once the job data folder's file system has
// room again (RoomAgain.h), they are resumed and the spooler sends them
// again (one the store still cannot take is kept again, and looked after
// anew). Looked at once a second while any may be kept, on a thread that
// ends once they are resumed or none is left.
class RoomWatch {
public:
    void refused(CQVLService& service) {
        const std::optional<std::filesystem::path> folder = nativeJobPath(service.getJobDataDir());
        const std::optional<uint64_t> room = folder ? freeBytes(*folder) : std::nullopt;
        std::lock_guard lock(mu_);
        if (folder) folder_ = *folder;
        refusal_ = refusalWith(room.value_or(0), std::chrono::steady_clock::now(), refusal_);
        if (running_) return;
        try {
            service.startServiceThread(kThreadPipeWorker, u"", "roomWatch",
                                       [this](ServiceThreadContext& context) { run(context); });
            running_ = true;
        } catch (const std::exception& e) {
            jobEventLog(2, "client::CQVLService::jobQueueJobClient", __LINE__,
                        std::string("jobs kept paused for room in the job store are taken only when the spooler or "
                                    "the service starts again, or the next job is stored: ") +
                            e.what());
        }
    }

private:
    // How many looks between two counts of the jobs still kept.
    static constexpr int kLooksPerCount = 30;

    static std::optional<uint64_t> freeBytes(const std::filesystem::path& folder) {
        struct statvfs st {};
        if (folder.empty() || ::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
        return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
    }
    static bool keptForStore(const std::u16string&, uint32_t, const std::u16string& status) {
        return status == kKeptForJobStoreStatus;
    }

    // Needs nothing of the service but its stop (a test's service may go
    // without stopping its threads).
    void run(ServiceThreadContext& context) {
        for (int look = 1;; ++look) {
            bool resume = false;
            uint64_t now = 0;
            if (!context.sleepFor(std::chrono::seconds(1))) {
                std::filesystem::path folder;
                {
                    std::lock_guard lock(mu_);
                    folder = folder_;
                }
                const std::optional<uint64_t> room = freeBytes(folder);
                std::lock_guard lock(mu_);
                now = room.value_or(0);
                resume = room && roomAgain(refusal_, *room);
            }
            if (context.shouldStop() || (!resume && look % kLooksPerCount == 0 && countPausedJobs(keptForStore) == 0)) {
                std::lock_guard lock(mu_);
                running_ = false;
                return;
            }
            if (!resume) continue;
            // A refusal from here on starts the watch again.
            {
                std::lock_guard lock(mu_);
                running_ = false;
                refusal_.atOnce = false;
            }
            const size_t resumed = resumePausedJobs(keptForStore);
            if (resumed > 0)
                jobEventLog(0, "client::CQVLService::jobQueueJobClient", __LINE__,
                            std::to_string(resumed) + " spooler job(s) kept paused for room in the job store " +
                                "resumed: its folder has room again (" + std::to_string(now / 1024) +
                                " KiB free); the spooler sends them again and they are captured again");
            return;
        }
    }

    std::mutex mu_;
    bool running_ = false;
    std::filesystem::path folder_;  // the job data folder
    RoomRefusal refusal_;
};

RoomWatch& roomWatch() {
    static RoomWatch* watch = new RoomWatch;  // lives until the process exits
    return *watch;
}

bool acceptedByCheck(const SpoolDoneMessage& message) {
    const int answer = int(int32_t(message.preCheckResult));
    return message.afterCheck && !message.preCheckJobUuid.empty() &&
           (answer == PRINT_RES_OK || answer == PRINT_RES_OK_QUEUE_UPDATE);
}

}  // namespace

void removeCaptureTicket(const std::u16string& spoolFile, bool durable) {
    if (const auto native = nativeJobPath(spoolFile)) {
        std::filesystem::path ticket = *native;
        ticket += std::string(kCaptureTicketSuffix);
        // The monitor removes it too once it hears, and the next start's
        // scan settles one left.
        (void)platform::files::removeFile(ticket, durable);
    }
}

namespace {

// A capture is taken in once: a second one of the same spooler job (a
// spooler that printed it again after a crash, a ticket found again) is not
// announced again. False when this one is not to be taken in.
bool claimCapture(CQVLService& service, CaptureKeys* keys, const CaptureKey& key, const SpoolDoneMessage& message,
                  const JobPtr& job, JobPtr* dropped) {
    if (!keys) return true;
    switch (keys->claim(key)) {
        case CaptureKeys::Claim::claimed: return true;
        case CaptureKeys::Claim::busy:
            QUORVEL_LOG(0, 0, "capture " + captureKeyText(key) + " is being taken in already");
            return false;
        case CaptureKeys::Claim::taken:
            jobEventLog(0, "client::CQVLService::jobQueueJobClient", __LINE__,
                        describeCapture(*job) + " was taken in before; this second capture of it is dropped");
            deleteJobFile(message.spoolFile);
            removeCaptureTicket(message.spoolFile);
            // Handed over although cancelled (its pre-spool check was
            // answered): the cancel holds for the copy held. The spooler
            // job prints until its monitor has the answer, so a caller
            // that answers looks only after that.
            if (dropped)
                *dropped = job;
            else if (cancelledInSpooler(*job))
                cancelHeldCopies(service, *job);
            return false;
    }
    return false;
}

// What printing the job needs of its queue, and the facts of its data.
void fillFromItsQueue(CPrintJob& job, const std::u16string& queueUuid, const std::u16string& printerName,
                      const SpoolDoneMessage& message) {
    fillFromQueue(job, queueUuid);
    job.printerAddress = CregistryClient::regReadQueueIp(queueUuid);
    job.printerPort = readQueuePrinterPort(queueUuid);
    job.lprQueueName =
        platform::text::toUtf8(CregistryClient::regReadQueueLprName(queueUuid), platform::text::substitute);
    job.owner = message.owner;
    if (message.data) {
        // Taken by the monitor as it wrote the file: nothing of it is read here.
        job.spoolFileSize = message.data->size;
        job.dataDigest.assign(message.data->sum.begin(), message.data->sum.end());
    } else {
        job.takeDataFacts();
    }
    job.networkPrintProtocol = CregistryClient::regReadQueueNetworkPrintProtocol(queueUuid);
    job.secureMethod = CregistryClient::regReadQueueSecureMethod(queueUuid);
    job.uri = CregistryClient::regReadQueueUri(queueUuid);
    {
        std::lock_guard lock(CQVLService::installationLock());
        CregistryClient::regUpdateQueuePrinter(queueUuid, printerName);
    }
}

// Puts the job in the store. False when it is not taken in: a sender that
// keeps the job (`notStored` given) is told why and its spool file goes back
// to it; else the job waits with its data until the store can be written,
// or the next start when the service stops first.
bool storeCapture(CQVLService& service, const JobPtr& job, const std::optional<std::filesystem::path>& moved,
                  const SpoolDoneMessage& message, std::string* notStored) {
    const bool stored = addJobToList(service, job, moved);
    if (!stored && notStored) {
        // The sender keeps the job with its data, and removes its spool file
        // and ticket once it hears. Until then both stay, on disk: a service
        // that dies before its answer leaves a sender that takes the job as
        // handed over, and the next start takes it in from its ticket.
        *notStored = "the job store cannot be written (" + jobStoreError(*job) + ")";
        forgetJob(service, job);
        if (!moveJobFile(job->spoolFileName, message.spoolFile, true)) {
            // Its ticket's removal on disk first: one a power cut brought
            // back would name a spool file the sender deleted.
            removeCaptureTicket(message.spoolFile, true);
            deleteJobFile(job->spoolFileName);
        }
        directError(__LINE__, "client::CQVLService::jobQueueJobClient",
                    describeCapture(*job) + " is not taken in: " + *notStored +
                        "; the spooler keeps it paused with its data, and the service resumes it (to be captured "
                        "again) once the job store's folder has room again");
        return false;
    }
    if (!stored) {
        // Not on disk, so not held yet: neither announced nor given up. Its
        // file and its ticket stay; it is taken in once the store can be
        // written (a later write of any job retries it), or at the next start.
        const std::string file = platform::text::toUtf8(job->spoolFileName, platform::text::substitute);
        directError(__LINE__, "client::CQVLService::jobQueueJobClient",
                    describeCapture(*job) + " is not taken in yet: the job store cannot be written (" +
                        jobStoreError(*job) + "); the job is kept with its data in " + file +
                        " and announced once the store can be written");
        if (!awaitJobStore(service, job)) {
            forgetJob(service, job);
            jobEventLog(1, "client::CQVLService::jobQueueJobClient", __LINE__,
                        describeCapture(*job) + " is kept in " + file + " for the next start: the service stops");
            return false;
        }
        jobEventLog(0, "client::CQVLService::jobQueueJobClient", __LINE__,
                    describeCapture(*job) + " is in the job store now; it is taken in");
    }
    return true;
}

}  // namespace

JobPtr jobQueueJobClient(CQVLService& service, const SpoolDoneMessage& message, std::string* notStored,
                         JobPtr* dropped) {
    auto job = std::make_shared<CPrintJob>();
    job->intakeRunning = true;  // until the caller is done with it
    try {
        job->setPrintJobInfoFromPacked(message.printJobInfo.data(), message.printJobInfo.size());
    } catch (const std::exception& e) {
        // The spool file stays where the monitor left it.
        directError(__LINE__, "client::CQVLService::jobQueueJobClient",
                    std::string("spool-done message with a damaged job record dropped: ") + e.what());
        return nullptr;
    }

    std::shared_ptr<JobStore> store;
    CaptureKeys* keys = captureKeys(service, store);
    const CaptureKey key = captureKeyOf(job->printJobInfo);
    if (!claimCapture(service, keys, key, message, job, dropped)) return nullptr;
    struct Claim {
        CaptureKeys* keys;
        CaptureKey key;
        bool held = false;
        ~Claim() {
            if (keys && !held) keys->release(key);
        }
    } claim{keys, key};

    // The rename is flushed with the job's first record, ahead of it.
    std::optional<std::filesystem::path> moved;
    const std::u16string fileId = key.empty() ? createUuidTextW() : captureFileId(key, message.spoolFile);
    if (!job->takeSpoolFile(service.getSpoolPath(), message.spoolFile, fileId, &moved)) {
        // A file that is still there waits for the next start (its ticket
        // stays); one that is gone cannot be printed any more.
        const auto native = nativeJobPath(message.spoolFile);
        std::error_code ec;
        const bool there = native && std::filesystem::exists(*native, ec);
        directError(__LINE__, "client::CQVLService::jobQueueJobClient",
                    describeCapture(*job) + " not taken in: its spool file " +
                        platform::text::toUtf8(message.spoolFile, platform::text::substitute) +
                        (there ? " could not be moved into the spool folder; it is tried again at the next start"
                               : " is gone"));
        if (!there) removeCaptureTicket(message.spoolFile);
        std::lock_guard lock(CQVLService::jobListLock());
        service.jobList().push_back(job);
        removeJob(service, job, "jobQueueJobClient jobRenameSpooledFileWhenRecieved() failed");
        return nullptr;
    }
    job->sessionId = message.sessionId;
    job->spoolerJobId = -1;
    job->captureTag = message.captureTag;
    if (!message.afterCheck) {
        // Not announced yet: what its print request needs is kept with it.
        job->announcePending = 1;
        job->announce.logonIdLow = message.logonIdLow;
        job->announce.logonIdHigh = message.logonIdHigh;
        job->announce.narrowText = message.narrowText;
        job->announce.jobKind = message.jobKind;
    } else if (acceptedByCheck(message)) {
        // Accepted by its pre-spool check: held under the server's id from
        // its first record, the spool done owed.
        job->jobUuid = message.preCheckJobUuid;
        job->spoolDoneOwed = 1;
    }

    const std::u16string printerName = job->getPrinterName();
    const std::u16string queueUuid = CregistryClient::regReadPrinterQueueUuid(printerName);
    if (queueUuid.empty()) {
        directError(__LINE__, "client::CQVLService::jobQueueJobClient",
                    platform::text::toUtf8(printerName, platform::text::substitute) +
                        " is not a Quorvel printer, will not submit the job");
        std::lock_guard lock(CQVLService::jobListLock());
        service.jobList().push_back(job);
        removeJob(service, job, "jobQueueJobClient - this printer does not exist on the client");
        removeCaptureTicket(message.spoolFile);
        return nullptr;
    }

    fillFromItsQueue(*job, queueUuid, printerName, message);
    // A job the server deleted while it spooled is not taken in; a delete
    // that comes meanwhile waits until it is in the job list.
    PreSpoolAnswers* answers =
        acceptedByCheck(message) && keys && !key.empty() ? &store->preSpoolAnswers() : nullptr;
    if (answers && !answers->takeIn(key)) {
        logJobTrouble(1, *job, "not printed",
                      "the print server deleted it before it finished spooling (DELETE_JOB); it is neither held "
                      "nor printed");
        removeCaptureTicket(message.spoolFile, true);
        (void)deleteJobFile(job->spoolFileName);  // one left is removed by the next start's scan
        return nullptr;
    }
    struct TakingIn {
        PreSpoolAnswers* answers;
        CaptureKey key;
        ~TakingIn() {
            if (answers) answers->takenIn(key);
        }
    } takingIn{answers, key};
    if (!storeCapture(service, job, moved, message, notStored)) return nullptr;
    // Held on disk: the capture is the service's now.
    if (keys) keys->taken(key);
    claim.held = true;
    removeCaptureTicket(message.spoolFile);
    // A job printed through CUPS is named as CUPS names it, so that it can be
    // followed from CUPS's job to the server's.
    const std::string cupsJob = job->getCupsJobName();
    logJobStep(service, *job, "captured",
               std::to_string(job->spoolFileSize) + " bytes" + (cupsJob.empty() ? "" : ", CUPS job " + cupsJob));
    return job;
}

JobPtr createSpoolerJob(CQVLService& service, const sp::PrinterInfo& printer, const sp::JobInfo& spoolerJob,
                        uint32_t spoolerJobId) {
    auto job = std::make_shared<CPrintJob>();
    job->setPrintJobInfo(printer, spoolerJob);
    job->spoolerJobId = int32_t(spoolerJobId);
    const std::u16string printerName = job->getPrinterName();
    const std::u16string queueUuid = CregistryClient::regReadPrinterQueueUuid(printerName);
    if (queueUuid.empty()) return nullptr;
    fillFromQueue(*job, queueUuid);
    job->owner = service.getPrimaryDomain();
    job->spoolFileSize = spoolerJob.Size;
    {
        std::lock_guard lock(CQVLService::installationLock());
        CregistryClient::regUpdateQueuePrinter(queueUuid, printerName);
    }
    // The job's data stays paused in the spooler: a job the store cannot
    // take yet is still held (the write is retried). Its announcement
    // decides on a cancel meanwhile (spoolerJobAnnounced ends it).
    job->intakeRunning = true;
    addJobToList(service, job);
    return job;
}

JobPtr addJob(CQVLService& service, const std::u16string& userName, const std::u16string& documentName,
              const std::string& serverAddress, uint16_t serverPort, const std::u16string& spoolFilePath,
              const std::string& jobUuid, bool exempt, const SpoolDoneMessage::DataFacts* data) {
    std::string address = serverAddress;
    uint16_t port = serverPort;
    if (address.empty() || address == "0.0.0.0" || port == 0) {
        address = service.getServerIp();
        port = service.getServerPort();
    }
    auto job = std::make_shared<CPrintJob>(userName, documentName, address, port, exempt);
    job->spoolFileName = spoolFilePath;
    job->jobUuid = jobUuid;
    if (data) {
        job->spoolFileSize = data->size;
        job->dataDigest.assign(data->sum.begin(), data->sum.end());
    }
    if (!addJobToList(service, job)) {
        directError(__LINE__, "client::CQVLService::addJob",
                    "job " +
                        (jobUuid.empty() ? std::string("\"") +
                                               platform::text::toUtf8(documentName, platform::text::substitute) + "\""
                                         : jobUuid) +
                        " not taken: the job store cannot be written: " + jobStoreError(*job));
        forgetJob(service, job);
        return nullptr;
    }
    return job;
}

PreSpoolAnswers::ServerDelete deleteCheckedCapture(CQVLService& service, const std::string& jobUuid,
                                                   std::string* error) {
    std::shared_ptr<JobStore> store;
    CaptureKeys* keys = captureKeys(service, store);
    if (!keys) return PreSpoolAnswers::ServerDelete::none;
    const auto accepted = [](const PreSpoolAnswers::Answer& a) {
        return a.code == PRINT_RES_OK || a.code == PRINT_RES_OK_QUEUE_UPDATE;
    };
    return store->preSpoolAnswers().serverDeletes(
        jobUuid, accepted, [keys](const CaptureKey& key) { return keys->known(key); }, std::chrono::seconds(10),
        error);
}

void handleSpoolDone(CQVLService& service, const SpoolDoneMessage& message,
                     const std::function<void(uint8_t status, const std::string& text)>& answer) {
    std::string notStored;
    JobPtr dropped;
    const JobPtr job = jobQueueJobClient(service, message, answer ? &notStored : nullptr, answer ? &dropped : nullptr);
    struct IntakeOver {
        const JobPtr& job;
        ~IntakeOver() {
            if (!job) return;
            std::lock_guard lock(CQVLService::jobListLock());
            job->intakeRunning = false;
        }
    } over{job};
    if (acceptedByCheck(message)) {
        if (!notStored.empty())
            oweDeleteNotice(service, message);
        else
            deleteNoticeNotOwed(message.preCheckJobUuid);
    }
    if (!notStored.empty()) roomWatch().refused(service);
    if (answer) answer(notStored.empty() ? kSpoolDoneTaken : kSpoolDoneNotStored, notStored);
    if (dropped && cancelledInSpooler(*dropped)) cancelHeldCopies(service, *dropped);
    if (!job) return;
    // A user's cancel holds: such a job is not announced (or, announced by
    // a pre-spool check, not held, and the server is told).
    SpoolerEnd end = SpoolerEnd::cancelled;
    if (cancelledInSpooler(*job, true, &end)) {
        if (end == SpoolerEnd::forgotten)
            logJobTrouble(1, *job, "not printed",
                          "the spooler no longer holds job " + std::to_string(job->printJobInfo.job.JobId) +
                              " and no longer knows how it ended (it keeps the ends of its latest jobs only), so it "
                              "may have been cancelled; it is not announced (print it again if it was not cancelled)");
        else if (end == SpoolerEnd::dropped)
            logJobTrouble(2, *job, "not printed",
                          "the spooler dropped spooler job " + std::to_string(job->printJobInfo.job.JobId) +
                              " when it started again (it had not finished spooling, or its printer or its data "
                              "there was gone), so this capture of it is lost and not announced; print it again");
        else
            jobEventLog(0, "client::CQVLService::jobQueueJobClient", __LINE__,
                        describeCapture(*job) + " was cancelled in the spooler; it is not announced");
        if (acceptedByCheck(message)) tellServerCancelled(service, *job, message.preCheckJobUuid);
        std::lock_guard lock(CQVLService::jobListLock());
        removeJob(service, job, "jobQueueJobClient cancelled in the spooler");
        return;
    }
    if (!message.afterCheck) {
        announceCapture(service, job);
    } else {
        std::u16string printer;
        {
            std::lock_guard lock(CQVLService::jobListLock());
            printer = job->getPrinterName();
        }
        handlePrintResult(service, message.preCheckJobUuid, CregistryClient::regReadPrinterQueueUuid(printer), job,
                          message.jobKind, int(int32_t(message.preCheckResult)), "", message.thinClientAddress);
    }
}

}  // namespace client
