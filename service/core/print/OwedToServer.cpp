#include "service/core/print/OwedToServer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "foundation/src/spoolfolder/SpoolFolder.h"
#include "platform/text/Text.h"
#include "platform/files/Durable.h"
#include "service/core/base/ServiceThreads.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobIntake.h"
#include "service/core/jobs/JobList.h"
#include "service/core/print/PrintWorker.h"
#include "service/core/print/PrintWorker.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFunction = "client::CQVLService::sendWhatTheServerIsOwed";

// The marks of the spool folder; one cut off while it was written goes.
std::vector<fs::path> owedResultMarks(CQVLService& service) {
    std::vector<fs::path> marks;
    const auto folder = nativeJobPath(service.getSpoolPath());
    if (!folder) return marks;
    std::error_code ec;
    for (fs::directory_iterator it(*folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (spoolfolder::endsWith(name, spoolfolder::kOwedResultSuffix))
            marks.push_back(it->path());
        else if (spoolfolder::endsWith(name, spoolfolder::kOwedResultWritingSuffix))
            (void)platform::files::removeFile(it->path(), false);  // never read; the next start tries again
    }
    return marks;
}

// A result "printed" (outcome 4) is written before the job's own mark of
// that (CPrintJob::printedWhole): a job a stop cut off between the two is
// marked now, before the listeners start, so that a delete is answered as
// too late.
void markPrintedJobs(CQVLService& service, const std::vector<fs::path>& marks) {
    for (const fs::path& mark : marks) {
        const auto owed = readOwedResult(mark);
        if (!owed || owed->outcome != kPrintResultPrinted) continue;
        std::lock_guard lock(CQVLService::jobListLock());
        const JobPtr job = findJobByUuid(service, owed->jobUuid);
        if (!job || job->printedWhole || job->deletePending) continue;
        job->printedWhole = 1;
        jobChanged(service, *job);
    }
}

// Held jobs whose spool done a stop cut off.
std::vector<JobPtr> jobsOwedSpoolDone(CQVLService& service) {
    std::vector<JobPtr> owed;
    std::lock_guard lock(CQVLService::jobListLock());
    for (const JobPtr& job : service.jobList())
        if (job && job->spoolDoneOwed && !job->jobUuid.empty()) owed.push_back(job);
    return owed;
}

// Captures of the job store whose announcement a stop cut off (never a job
// taken in since, which its intake announces); each is the announcement's
// until it is sent, which decides on a cancel.
std::vector<JobPtr> capturesCutOff(CQVLService& service) {
    std::vector<JobPtr> cutOff;
    std::lock_guard lock(CQVLService::jobListLock());
    for (const JobPtr& job : service.jobList()) {
        if (!job || !job->loadedAtStart || job->isSpoolerJob() || job->serviceCreated != 0 ||
            job->deletePending != 0 || !job->jobUuid.empty() || job->redundancyHandled != 0)
            continue;
        job->intakeRunning = true;
        cutOff.push_back(job);
    }
    return cutOff;
}

// A capture of the job store whose announcement a stop cut off. It is
// announced (again): a print request that may have reached the server
// without its answer being kept left the server a job this workstation
// cannot name (its id was in the lost answer), so nothing the server sends
// for it finds a job here; the new request holds the job. Only when the
// server does not answer now does the job go the way of one whose server
// cannot be reached.
void announceCutOff(CQVLService& service, const JobPtr& job) {
    bool pending = false;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        // Still as the store had it (nothing else took it meanwhile).
        if (findJobIndex(service, job.get()) < 0 || !job->jobUuid.empty() || job->redundancyHandled != 0 ||
            job->deletePending != 0)
            return;
        pending = job->announcePending != 0;
    }
    const std::string what = "job \"" + platform::text::toUtf8(job->getDocumentName(), platform::text::substitute) +
                             "\" of " + platform::text::toUtf8(job->getUserName(), platform::text::substitute);
    if (pending)
        jobEventLog(0, kFunction, __LINE__,
                    what +
                        " was held when the service stopped, before its print request was sent; it is "
                        "announced now");
    else
        jobEventLog(1, kFunction, __LINE__,
                    what +
                        " was held when the service stopped while announcing it; its print request may have "
                        "reached the server without its answer being kept, so it is announced again (the "
                        "server keeps the earlier request unanswered: the workstation cannot name it)");
    announceCapture(service, job);
}


// Each capture whose spooler job the user cancelled while the service was
// away goes first; the others are announced. A stop leaves the rest to the
// next start.
void announceCutOffCaptures(const ServiceThreadContext& context, CQVLService& service,
                            const std::vector<JobPtr>& cutOff) {
    cancelHeldCopiesCancelledInSpooler(service, cutOff);
    for (const JobPtr& job : cutOff) {
        if (context.shouldStop()) return;
        announceCutOff(service, job);
        std::lock_guard lock(CQVLService::jobListLock());
        job->intakeRunning = false;
    }
}

// Each job still in the list is told; the ones whose server could not be
// reached are returned. A stop leaves the rest owed in the store for the
// next start.
std::vector<JobPtr> sendSpoolDones(const ServiceThreadContext& context, CQVLService& service,
                                   const std::vector<JobPtr>& jobs) {
    std::vector<JobPtr> again;
    for (const JobPtr& job : jobs) {
        if (context.shouldStop()) return {};
        {
            std::lock_guard lock(CQVLService::jobListLock());
            if (findJobIndex(service, job.get()) < 0) continue;  // gone meanwhile
        }
        if (sendOwedSpoolDone(service, job))
            jobEventLog(0, kFunction, __LINE__,
                        "job " + describeJob(*job) +
                            ": the server is told now that it is spooled (a stop had cut that notice off)");
        else
            again.push_back(job);
    }
    return again;
}

// The spool dones whose server could not be reached, tried again less and
// less often until each is told or the stop comes.
void sendSpoolDonesAgain(const ServiceThreadContext& context, std::vector<JobPtr> left) {
    auto pause = std::chrono::seconds(30);
    while (!left.empty()) {
        jobEventLog(1, kFunction, __LINE__,
                    std::to_string(left.size()) + " held job(s) whose server could not be told that they are "
                    "spooled; tried again in " + std::to_string(pause.count()) + " s");
        if (context.sleepFor(pause)) return;
        CQVLService* s = context.service();
        if (!s) return;
        left = sendSpoolDones(context, *s, left);
        pause = std::min(pause * 2, std::chrono::seconds(600));
    }
}

// Each mark once: sent, it goes; one that cannot be read goes too. A stop
// leaves the rest for the next start. How many were sent.
size_t sendPrintResults(const ServiceThreadContext& context, const std::vector<fs::path>& marks) {
    size_t sent = 0;
    for (const fs::path& mark : marks) {
        if (context.shouldStop()) return sent;
        bool blank = false;
        const auto owed = readOwedResult(mark, &blank);
        if (!owed) {
            // A blank one was cut off by a power cut as it was made, before
            // any byte of its print went out.
            if (!blank)
                jobEventLog(1, kFunction, __LINE__,
                            "The print result mark " + mark.string() + " cannot be read; it is removed.");
            printResultPaid(mark);
            continue;
        }
        trans::CQVLCommClass report(owed->serverAddress, owed->serverPort);
        const bool cut = owed->outcome == SJR_PRINTING_ABORTED;
        // Outcome 4 kept before the printer's confirmation: its last byte may
        // have gone, so it may have printed.
        const bool unconfirmed = owed->unconfirmed && owed->outcome == kPrintResultPrinted;
        const std::string about =
            cut           ? "The print of job " + owed->jobUuid + " was cut short by the service's stop"
            : unconfirmed ? "The print of job " + owed->jobUuid +
                                " was cut off by the service's stop after its last byte may have reached the "
                                "printer (whether the printer confirmed it is not known)"
                          : "The result of the print of job " + owed->jobUuid + " (command 5, outcome " +
                                std::to_string(owed->outcome) + ") did not reach the server before the stop";
        if (report.sendCommand5(owed->jobUuid, owed->totalPages, owed->outcome) == 0) {
            printResultPaid(mark);
            ++sent;
            const char* told = cut ? "; the server was told now that it did not print (command 5, outcome 13)."
                               : unconfirmed
                                   ? "; the server was told now that it printed, unconfirmed (command 5, outcome 4), "
                                     "so that a release again does not print it twice."
                                   : "; it was sent now.";
            jobEventLog(1, kFunction, __LINE__, about + told);
        } else {
            jobEventLog(2, kFunction, __LINE__,
                        about + "; the server " + owed->serverAddress + ":" + std::to_string(owed->serverPort) +
                            " cannot be reached now; it is told at the next start.");
        }
    }
    return sent;
}

}  // namespace

void sendWhatTheServerIsOwed(CQVLService& service) {
    std::vector<fs::path> results = owedResultMarks(service);
    keepSpareMarks(service, results);
    markPrintedJobs(service, results);
    // Listed first: the marks these workers write are theirs to send.
    if (const size_t waiting = settleCutOffReleases(service, results))
        service.startWork().begin()->settled(countOf(waiting, "spooler release(s) a stop cut off waited for again"));
    std::vector<JobPtr> cutOff = capturesCutOff(service);
    std::vector<JobPtr> spoolDones = jobsOwedSpoolDone(service);
    if (cutOff.empty() && spoolDones.empty() && results.empty()) return;
    try {
        service.startServiceThread(
            kThreadTcpWorker, u"", "sendWhatTheServerIsOwed",
            [cutOff, spoolDones = std::move(spoolDones), results = std::move(results),
             part = service.startWork().begin()](ServiceThreadContext& context) mutable {
                CQVLService* s = context.service();
                if (!s || context.shouldStop()) return;
                announceCutOffCaptures(context, *s, cutOff);
                part->settled(countOf(cutOff.size(), "announcement(s) a stop cut off sent"));
                if (context.shouldStop()) return;
                std::vector<JobPtr> left = sendSpoolDones(context, *s, spoolDones);
                const size_t sent = sendPrintResults(context, results);
                // The first round is the start's; the rounds after it are not.
                part->settled(countOf(spoolDones.size() - left.size(), "spool done(s) owed sent"));
                part->settled(countOf(sent, "print result(s) owed sent"));
                part->settled(countOf(left.size(), "spool done(s) owed tried again later"));
                if (context.shouldStop()) return;
                part.reset();
                sendSpoolDonesAgain(context, std::move(left));
            });
    } catch (const std::exception& e) {
        // The cancel watch looks at the captures not announced.
        {
            std::lock_guard lock(CQVLService::jobListLock());
            for (const JobPtr& job : cutOff) job->intakeRunning = false;
        }
        jobEventLog(2, kFunction, __LINE__,
                    std::string("What the server is owed (announcements, spool dones and print results a stop cut "
                                "off) is sent at the next start: ") +
                        e.what());
    }
}

}  // namespace client
