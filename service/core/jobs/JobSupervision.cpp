#include "service/core/jobs/JobSupervision.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/logging/Logging.h"
#include "foundation/src/pipe/CaptureTicket.h"
#include "foundation/src/pipe/ServicePipeMessages.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/spoolfolder/SpoolFolder.h"
#include "platform/files/Durable.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/core/jobs/CaptureKeys.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobIntake.h"
#include "service/core/jobs/JobList.h"
#include "service/core/jobs/JobStore.h"
#include "service/core/jobs/Redundancy.h"
#include "service/core/pipe/ServicePipeProtocol.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

namespace fs = std::filesystem;

// The event log's name for the start-up scan of the spool folder.
constexpr const char* kScan = "client::CQVLService::scanLeftoverSpoolFiles";

bool monitorServerContactPass(CQVLService& service) {
    JobPtr found;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        for (const JobPtr& job : service.jobList()) {
            if (job && job->redundancyHandled == 0 &&
                job->isServerContactTimedOut(int32_t(service.getServerReplyTimeout()))) {
                job->setRedundancyHandled();
                jobChanged(service, *job);
                found = job;
                break;
            }
        }
    }
    if (!found) return false;
    redundancyPrint(service, found);
    return true;
}

namespace {

// How long the timer watch may sleep before its next pass: until the first
// job's timer runs out, a second while the store has writes to retry; none
// (negative) while neither can come.
std::chrono::milliseconds timerWatchSleep(CQVLService& service) {
    const std::shared_ptr<JobStore> store = service.jobStore();
    std::lock_guard lock(CQVLService::jobListLock());
    if (store && store->hasPending()) return std::chrono::seconds(1);
    std::optional<int64_t> first;
    for (const JobPtr& job : service.jobList()) {
        if (!job || job->redundancyHandled != 0) continue;
        const auto due = job->serverContactDeadline(int32_t(service.getServerReplyTimeout()));
        if (due && (!first || *due < *first)) first = due;
    }
    if (!first) return std::chrono::milliseconds(-1);
    return std::chrono::seconds(std::max<int64_t>(*first - int64_t(jobTimerNow()), 0));
}

}  // namespace

void threadMonitorServerContactTimeout(CQVLService& service, ServiceThreadContext& context) {
    // Passes at least a second apart (so at most one job a second goes to
    // printing without the server), and only when a job's timer has run out
    // or the store has writes to retry: in between the thread sleeps until
    // the first deadline, and a timer started meanwhile wakes it.
    setJobTimersListener(&wakeServiceThreads);
    constexpr auto kBetweenPasses = std::chrono::seconds(1);
    auto nextPass = std::chrono::steady_clock::now() + kBetweenPasses;
    while (!context.shouldStop()) {
        const uint64_t wakes = serviceThreadWakes();
        const auto now = std::chrono::steady_clock::now();
        if (now < nextPass) {
            if (context.sleepFor(std::chrono::ceil<std::chrono::milliseconds>(nextPass - now))) break;
            continue;
        }
        const std::chrono::milliseconds sleep = timerWatchSleep(service);
        if (sleep.count() != 0) {
            if (context.sleepFor(sleep, wakes)) break;
            if (sleep.count() < 0 || std::chrono::steady_clock::now() - now < sleep) continue;  // woken
        }
        retryJobStore(service);
        monitorServerContactPass(service);
        nextPass = std::chrono::steady_clock::now() + kBetweenPasses;
    }
}

void jobExistOnServerCheck(CQVLService& service, uint64_t ageSeconds, std::chrono::milliseconds pause) {
    trans::CQVLCommClass request(service.getServerIp(), service.getServerPort(), 8);
    std::vector<std::string> uuids;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        for (const JobPtr& job : service.jobList()) {
            if (!job || !job->isExistenceCheckDue(ageSeconds)) continue;
            // An empty UUID would name no job of the server, and could drop
            // a job whose redundancy print worker still runs.
            if (!job->jobUuid.empty()) uuids.push_back(job->jobUuid);
        }
    }
    for (const std::string& uuid : uuids) {
        if (service.isStopping()) break;
        bool exists = true;
        if (request.jobExistOnServer(uuid, exists) == 0 && !exists) {
            std::lock_guard lock(CQVLService::jobListLock());
            if (ensureJobForUuid(service, uuid)) {
                deleteJobForServer(service, findJobByUuid(service, uuid), "jobExistOnServerCheck");
            }
        }
        std::this_thread::sleep_for(pause);
    }
}

void threadJobExistOnServerCheck(CQVLService& service, ServiceThreadContext& context) {
    const int32_t configured = int32_t(settings::number(settings::id(u"jobExistOnServerCheckAge")));
    if (context.sleepFor(std::chrono::seconds(2))) return;
    if (configured == 0) {
        // Switched off: nothing to do until the service stops.
        context.waitForStop();
        return;
    }
    const uint64_t age = configured < 3600 ? 3600 : uint64_t(configured);
    while (!context.shouldStop()) {
        jobExistOnServerCheck(service, age);
        if (context.sleepFor(std::chrono::seconds(3600))) return;
    }
}

namespace {

// The job's record is in the store on disk, nothing of it waiting (a
// service without an open store keeps no record to wait for).
bool recordOnDisk(CQVLService& service, const CPrintJob& job) {
    const std::shared_ptr<JobStore> store = service.jobStore();
    std::lock_guard lock(CQVLService::jobListLock());
    if (!store || !store->isOpen()) return job.store.error.empty();
    return job.store.key != 0 && !job.store.queued && job.store.error.empty();
}

}  // namespace

bool ensureJobForUuid(CQVLService& service, const std::string& jobUuid) {
    if (findJobByUuid(service, jobUuid)) return true;
    if (!platform::paths::isSinglePathElement(std::string_view(jobUuid))) return false;
    const std::u16string folder = service.getSpoolPath();
    for (const std::string_view suffix : {spoolfolder::kHandedOverSuffix, spoolfolder::kAcceptedSuffix}) {
        const std::u16string path = joinWindowsPath(
            folder, platform::text::toUtf16(jobUuid, platform::text::substitute) + spoolfolder::wide(suffix));
        const auto native = nativeJobPath(path);
        std::error_code ec;
        if (native && fs::is_regular_file(*native, ec)) {
            // A handed-over job reports to the server its hand-over named.
            HandOverOrigin origin;
            if (suffix == spoolfolder::kHandedOverSuffix) origin = readHandOverOrigin(*native).value_or(origin);
            const JobPtr job = addJob(service, u"", u"", origin.serverAddress, origin.serverPort, path, jobUuid, true);
            if (!job) return false;
            // Where it came from goes once its record holds it: the record
            // is written as the lock is left. One left goes at the next start.
            if (suffix == spoolfolder::kHandedOverSuffix)
                CQVLService::jobListLock().runAfterUnlock(
                    &job->jobUuid, [&service, job, file = handOverOriginPath(*native)] {
                        if (recordOnDisk(service, *job)) (void)platform::files::removeFile(file, false);
                    });
            return true;
        }
    }
    return false;
}

namespace {

// A file nobody holds open for writing (a monitor keeps its spool files,
// the one it makes ahead for its next job, and the ticket of a job it
// hands over locked).
bool unlocked(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Reads a capture ticket: its spool-done message, which must name the
// spool file beside it. False with the reason.
bool readTicket(const fs::path& ticket, const fs::path& spool, SpoolDoneMessage& message, std::string& why) {
    const int fd = ::open(ticket.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        why = std::string("it cannot be read: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    // Only what a monitor (root, or the service's own user) wrote is taken.
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) || st.st_size < 4 ||
        st.st_size > off_t(kServicePipeMaxRequest)) {
        ::close(fd);
        why = "it is not a ticket written by a port monitor";
        return false;
    }
    std::vector<uint8_t> bytes(size_t(st.st_size));
    const ssize_t n = ::read(fd, bytes.data(), bytes.size());
    ::close(fd);
    ServicePipeMessage decoded;
    if (n != ssize_t(bytes.size()) ||
        decodeServicePipeMessage(bytes.data(), bytes.size(), decoded) != DecodeResult::Ok ||
        !std::holds_alternative<SpoolDoneMessage>(decoded)) {
        why = "it does not hold a spool-done message";
        return false;
    }
    message = std::get<SpoolDoneMessage>(std::move(decoded));
    const auto named = nativeJobPath(message.spoolFile);
    if (!named || *named != spool) {
        why = "it names another file (" + platform::text::toUtf8(message.spoolFile, platform::text::substitute) + ")";
        return false;
    }
    return true;
}

// The job a ticket's spool-done message packs; null when it tells none.
std::unique_ptr<CPrintJob> ticketPrintJob(const SpoolDoneMessage& message) {
    auto job = std::make_unique<CPrintJob>();
    try {
        job->setPrintJobInfoFromPacked(message.printJobInfo.data(), message.printJobInfo.size());
    } catch (const std::exception&) {
        return nullptr;
    }
    return job;
}

// What the ticket tells of its job, for the event log.
std::string ticketJob(const SpoolDoneMessage& message) {
    const auto job = ticketPrintJob(message);
    return job ? describeCapture(*job) : "a job of unknown document and user";
}

// The intake file a ticket's capture is taken in under (the name is made
// from its capture key); empty when it has no key (its name is made at
// random) or the ticket tells no job.
std::string intakeNameOf(const SpoolDoneMessage& message) {
    const auto job = ticketPrintJob(message);
    const CaptureKey key = job ? captureKeyOf(job->printJobInfo) : CaptureKey{};
    if (key.empty()) return {};
    return platform::text::toUtf8(captureFileId(key, message.spoolFile), platform::text::substitute) +
           std::string(spoolfolder::kIntakeSuffix);
}

// A capture ticket as the start found it: read once, after the folder was
// listed; a ticket its monitor still holds (it hands the capture over) is
// read too, and may be half written.
struct FoundTicket {
    fs::path path;
    fs::path spool;
    bool held = false;
    bool read = false;
    SpoolDoneMessage message;
    std::string why;  // when not read
};

std::vector<FoundTicket> readTickets(const fs::path& folder, const std::vector<std::string>& names) {
    std::vector<FoundTicket> tickets;
    for (const std::string& name : names) {
        FoundTicket& t = tickets.emplace_back();
        t.path = folder / name;
        t.spool = folder / name.substr(0, name.size() - spoolfolder::kCaptureTicketSuffix.size());
        t.held = !unlocked(t.path);
        t.read = readTicket(t.path, t.spool, t.message, t.why);
    }
    return tickets;
}

// The intake files the capture tickets lead to, those a monitor still hands
// over included; nullopt when a ticket's cannot be told.
std::optional<std::set<std::string>> ticketedIntakeFiles(const std::vector<FoundTicket>& tickets) {
    std::set<std::string> names;
    for (const FoundTicket& t : tickets) {
        const std::string intake = t.read ? intakeNameOf(t.message) : std::string();
        // An unreadable ticket nobody holds is no capture (the scan removes it).
        if (intake.empty() && (t.read || t.held)) return std::nullopt;
        if (!intake.empty()) names.insert(intake);
    }
    return names;
}

// Intake files ("<id>.quorvel.2") that no job's record names and no capture
// ticket leads to: a job that ended left it (its record goes before its
// file), or an intake cut off after its ticket went. What job it was is
// nowhere: it is removed. The tickets were read after the folder was listed
// and the records are looked at after that: a capture taken in meanwhile had
// its ticket listed (a capture's ticket comes before its intake file and
// goes only after its record) or has its record.
// How many were removed.
size_t removeOrphanIntakeFiles(CQVLService& service, const fs::path& folder, const std::vector<std::string>& names,
                               const std::vector<FoundTicket>& tickets) {
    if (names.empty()) return 0;
    const std::shared_ptr<JobStore> store = service.jobStore();
    if (!store || !store->isOpen()) return 0;  // the records are not known
    const auto ticketed = ticketedIntakeFiles(tickets);
    if (!ticketed) return 0;
    std::vector<fs::path> orphans;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        std::set<fs::path> named;
        for (const JobPtr& job : service.jobList())
            if (job && !job->spoolFileName.empty())
                if (const auto file = nativeJobPath(job->spoolFileName)) named.insert(*file);
        for (const std::string& name : names)
            if (!ticketed->count(name) && !named.count(folder / name)) orphans.push_back(folder / name);
    }
    size_t gone = 0;
    for (const fs::path& file : orphans) {
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        if (ec) continue;
        std::string why;
        const bool removed = platform::files::removeFile(file, true, &why) == 0;
        gone += removed;
        jobEventLog(size > 0 ? 1 : 0, kScan, __LINE__,
                    "intake file " + file.string() + " (" + std::to_string(size) +
                        " bytes) is named by no job's record and no capture ticket: its job ended, or its "
                        "intake was cut off after the capture was settled; " +
                        (removed ? std::string("it is removed") : "it could not be removed: " + why));
    }
    return gone;
}

// A job whose print without the server had not begun when the service
// stopped: it takes its turn now (one a cancel removed meanwhile stays gone).
void printWaitingJob(CQVLService& service, const JobPtr& job) {
    {
        std::lock_guard lock(CQVLService::jobListLock());
        if (findJobIndex(service, job.get()) < 0 || job->redundancyStartTime != 0 || job->redundancyEndTime != 0)
            return;
    }
    logJobTrouble(1, *job, kToBePrintedWithoutServer,
                  "its turn had not come when the service stopped; it goes to the queue's printer directly now");
    directPrint(service, job);
}

// Jobs a monitor keeps paused in the spooler because the job store could not
// take them (an earlier run's store was full): the store may have room now.
// A job it still cannot take is kept paused again. How many were resumed.
size_t resumeJobsKeptForStore(CQVLService& service) {
    const std::shared_ptr<JobStore> store = service.jobStore();
    if (!store || !store->isOpen()) return 0;
    const size_t resumed = resumePausedJobs(
        [](const std::u16string&, uint32_t, const std::u16string& status) { return status == kKeptForJobStoreStatus; });
    if (resumed > 0)
        jobEventLog(0, kScan, __LINE__,
                    std::to_string(resumed) +
                        " spooler job(s) kept paused for room in the job store resumed; they are captured again");
    return resumed;
}

// The spool folder's names as the start found them, by kind.
struct Leftovers {
    std::vector<std::string> heldJobs;  // the ids of held jobs' files
    std::vector<std::string> tickets, captures, intakeFiles, origins;
};

// A hand-over a crash cut short: never a job's file.
void removeCutReceiving(const fs::path& folder) {
    (void)platform::files::removeTree(folder);  // the next start tries again
}

// A job's compressed copy of a hand-over that did not end.
void removeLeftPacked(const fs::path& file) {
    if (platform::files::removeFile(file, false) == 0)
        jobEventLog(0, "client::CQVLService::handOver", __LINE__,
                    "removed " + file.string() + ", left by a hand-over that did not end");
}

// Each name of the spool folder by its kind (spoolfolder::kSpoolKinds):
// what needs no other name is handled at once, the rest is listed. Nullopt
// when the folder cannot be read.
std::optional<Leftovers> listLeftovers(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    Leftovers found;
    for (const auto& entry : it) {
        std::error_code typeError;
        const std::string name = entry.path().filename().string();
        switch (spoolfolder::kindOf(name, entry.is_directory(typeError))) {
            case spoolfolder::Kind::receivingFolder:
                removeCutReceiving(entry.path());
                break;
            case spoolfolder::Kind::packedCopy:
                removeLeftPacked(entry.path());
                break;
            case spoolfolder::Kind::captureTicket:
                found.tickets.push_back(name);
                break;
            case spoolfolder::Kind::monitorFile:
                found.captures.push_back(name);
                break;
            case spoolfolder::Kind::intakeFile:
                found.intakeFiles.push_back(name);
                break;
            case spoolfolder::Kind::handOverOrigin:
                found.origins.push_back(name);
                break;
            case spoolfolder::Kind::acceptedFile:
            case spoolfolder::Kind::handedOverFile:
                found.heldJobs.emplace_back(spoolfolder::heldJobId(name).substr(0, 255));
                break;
            // Kept for the administrator, or settled by the step that made it.
            case spoolfolder::Kind::leftCapture:
            case spoolfolder::Kind::copyPart:
                break;
            // The start step that sends what the server is owed reads them.
            case spoolfolder::Kind::owedResult:
            case spoolfolder::Kind::owedResultWriting:
            case spoolfolder::Kind::spareMark:
                break;
            case spoolfolder::Kind::none:
                break;
        }
    }
    return found;
}

// Each held job's file has its job. Where a handed-over job came from stays
// only beside a file the store could not take now (the next start takes
// it); what a hand-over cut off before its file had its name left goes.
void takeHeldFiles(CQVLService& service, const fs::path& folder, const Leftovers& found) {
    {
        std::lock_guard lock(CQVLService::jobListLock());
        for (const std::string& uuid : found.heldJobs) ensureJobForUuid(service, uuid);
    }  // their records are written as the lock is left
    for (const std::string& name : found.origins) {
        const std::string uuid = name.substr(0, name.size() - spoolfolder::kHandOverOriginSuffix.size());
        const fs::path jobFile = folder / (uuid + std::string(spoolfolder::kHandedOverSuffix));
        std::error_code fileError;
        bool recorded;
        {
            std::lock_guard lock(CQVLService::jobListLock());
            const JobPtr job = findJobByUuid(service, uuid);
            recorded = job && recordOnDisk(service, *job);
        }
        if (recorded || !fs::exists(jobFile, fileError))
            (void)platform::files::removeFile(folder / name, false);  // the next start tries again
    }
}

// Captures a stop cut off between the monitor and the job store: their
// tickets hold the spool-done message; one whose monitor still hands it
// over (locked) is left to that monitor. The messages to take in.
std::vector<SpoolDoneMessage> adoptTickets(std::vector<FoundTicket>& found) {
    std::vector<SpoolDoneMessage> adopted;
    std::error_code ec;
    for (FoundTicket& t : found) {
        if (t.held) continue;
        if (!t.read) {
            jobEventLog(2, kScan, __LINE__,
                        "capture ticket " + t.path.string() + " removed: " + t.why + "; its spool file " +
                            t.spool.string() + (fs::exists(t.spool, ec) ? " is kept" : " is gone"));
            (void)platform::files::removeFile(t.path, false);  // the next start tries again
            continue;
        }
        jobEventLog(
            0, kScan, __LINE__,
            ticketJob(t.message) + " was captured but not yet held when the service stopped; it is taken in now");
        adopted.push_back(std::move(t.message));
    }
    return adopted;
}

// Spool files without a ticket: an empty one is a job that never began
// (or a file made ahead by a monitor that ended); one with data is a job
// its monitor did not hand over, which the spooler still has and sends
// again.
struct SettledCaptures {
    size_t removed = 0, left = 0;
};
SettledCaptures settleUnticketedCaptures(CQVLService& service, const fs::path& folder,
                                         const std::vector<std::string>& captures) {
    SettledCaptures settled;
    std::error_code ec;
    for (const std::string& name : captures) {
        const fs::path spool = folder / name;
        if (fs::exists(folder / (name + std::string(spoolfolder::kCaptureTicketSuffix)), ec) || !unlocked(spool))
            continue;
        const auto size = fs::file_size(spool, ec);
        if (ec) continue;
        if (size == 0) {
            settled.removed += removeEmptyCapture(spool);
            continue;
        }
        const std::shared_ptr<JobStore> store = service.jobStore();
        settleLeftCapture(spool, size, store && store->isOpen() ? &store->captureKeys() : nullptr);
        ++settled.left;
    }
    return settled;
}

// The jobs of the store the start looks at again. Captures held whose
// spooler job (printed again after a crash of the spooler) the user
// cancelled while the service was away are looked at first: the cancel
// watch's own first look runs beside this and could come after a waiting
// job's print began. Jobs a stop found waiting for their turn to print
// without the server (nothing of them sent yet) take their turn again.
// Captures whose announcement a stop cut off are the next step's, which
// sends what the server is owed.
struct HeldAtStart {
    std::vector<JobPtr> held, waitingToPrint;
};
HeldAtStart heldAtStart(CQVLService& service) {
    HeldAtStart jobs;
    std::lock_guard lock(CQVLService::jobListLock());
    for (const JobPtr& job : service.jobList()) {
        if (!job || !job->loadedAtStart || job->isSpoolerJob() || job->serviceCreated != 0 || job->deletePending != 0)
            continue;
        if (job->jobUuid.empty() && job->redundancyHandled == 0) continue;  // its announcement was cut off
        jobs.held.push_back(job);
        if (job->redundancyHandled == 1 && job->redundancyStartTime == 0 && job->redundancyEndTime == 0 &&
            job->redundancyQueue.empty())
            jobs.waitingToPrint.push_back(job);
    }
    return jobs;
}

// Off the start's path, as messages of the pipe are: the jobs held at the
// start, then the captures adopted, then the jobs kept paused for the store.
void takeInOffThePath(CQVLService& service, std::vector<SpoolDoneMessage> adopted, HeldAtStart jobs,
                      const std::shared_ptr<StartWork::Part>& part) {
    try {
        service.startServiceThread(
            kThreadPipeWorker, u"", "adoptCaptures",
            [adopted = std::move(adopted), jobs = std::move(jobs), part](ServiceThreadContext& context) {
                CQVLService* s = context.service();
                if (!s || context.shouldStop()) return;
                cancelHeldCopiesCancelledInSpooler(*s, jobs.held);
                for (const JobPtr& job : jobs.waitingToPrint) {
                    if (context.shouldStop()) return;
                    printWaitingJob(*s, job);
                }
                part->settled(
                    countOf(jobs.waitingToPrint.size(), "job(s) waiting to print without the server given their turn"));
                for (const SpoolDoneMessage& message : adopted) {
                    if (context.shouldStop()) return;
                    handleSpoolDone(*s, message);
                }
                part->settled(countOf(adopted.size(), "capture(s) a stop left taken in"));
                if (context.shouldStop()) return;
                part->settled(countOf(resumeJobsKeptForStore(*s), "spooler job(s) kept for room resumed"));
            });
    } catch (const std::exception& e) {
        jobEventLog(2, kScan, __LINE__, std::string("left captures are taken in at the next start: ") + e.what());
    }
}

}  // namespace

void scanLeftoverSpoolFiles(CQVLService& service) {
    const std::shared_ptr<StartWork::Part> part = service.startWork().begin();
    const auto folder = nativeJobPath(service.getSpoolPath());
    if (!folder) return;
    const std::optional<Leftovers> found = listLeftovers(*folder);
    if (!found) return;
    takeHeldFiles(service, *folder, *found);
    std::vector<FoundTicket> tickets = readTickets(*folder, found->tickets);
    part->settled(countOf(removeOrphanIntakeFiles(service, *folder, found->intakeFiles, tickets),
                          "intake file(s) of no job removed"));
    std::vector<SpoolDoneMessage> adopted = adoptTickets(tickets);
    const SettledCaptures captures = settleUnticketedCaptures(service, *folder, found->captures);
    part->settled(countOf(captures.removed, "capture file(s) that held no job removed"));
    part->settled(countOf(captures.left, "capture file(s) a monitor did not hand over settled"));
    takeInOffThePath(service, std::move(adopted), heldAtStart(service), part);
}

}  // namespace client
