// Jobs the CUPS backend holds until CUPS counts their CUPS job done, settled
// by CUPS's state of it when the backend is gone first (killed while it
// waited for the verdict, or stopped): a job the spooler has whole is never
// left paused for ever, nor deleted while CUPS counts it done.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/eventlog/Journal.h"
#include "platform/files/Durable.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/cups/CupsMirror.h"
#include "platform/spooler/daemon/Spooler.h"

namespace platform::spooler::daemon {

namespace {

// IPP job-state values (cups::Scheduler::jobState).
constexpr int kCanceled = 7;
constexpr int kAborted = 8;
constexpr int kCompleted = 9;

// How long a CUPS job lost with its backend is followed until CUPS ends it.
constexpr std::chrono::minutes kLostWatch{10};

// Passes without an answer from CUPS after which a held job goes on, as the
// backend lets it (a scheduler that does not answer keeps no verdict).
constexpr int kUnanswered = 5;

// Held by the backend, still spooling or whole.
bool heldForVerdict(const Job& j) {
    return j.paused && !j.deleting && j.info.pStatus.view() == cups::kHeldForVerdict;
}

void log(int priority, const std::string& line) { eventlog::writeStderrLine(priority, "spoolerd: " + line); }

// The lost CUPS jobs on disk, so that a restart of the spooler follows them
// on: 12 bytes each, the CUPS job (u32) and when it was lost (i64, seconds
// since 1970), in the machine's byte order. Written whole at each change.
std::filesystem::path lostFile() { return paths::spoolDir() / "CUPSLOST"; }

int64_t wallSeconds(std::chrono::steady_clock::time_point at) {
    using namespace std::chrono;
    const auto wall = system_clock::now() - duration_cast<system_clock::duration>(steady_clock::now() - at);
    return duration_cast<seconds>(wall.time_since_epoch()).count();
}

}  // namespace

void Spooler::loadLostCupsJobs() {
    using namespace std::chrono;
    std::ifstream in(lostFile(), std::ios::binary);
    uint8_t record[12];
    const int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    std::lock_guard lock(verdictMu_);
    while (in.read(reinterpret_cast<char*>(record), sizeof record)) {
        uint32_t cupsJob = 0;
        int64_t lost = 0;
        std::memcpy(&cupsJob, record, 4);
        std::memcpy(&lost, record + 4, 8);
        // One lost in the future (a clock set back) is followed from now.
        const int64_t age = std::clamp<int64_t>(now - lost, 0, duration_cast<seconds>(kLostWatch).count());
        lostCupsJobs_[cupsJob] = steady_clock::now() - seconds(age);
    }
}

void Spooler::saveLostCupsJobsLocked() {
    std::string bytes;
    for (const auto& [cupsJob, at] : lostCupsJobs_) {
        const int64_t lost = wallSeconds(at);
        bytes.append(reinterpret_cast<const char*>(&cupsJob), 4);
        bytes.append(reinterpret_cast<const char*>(&lost), 8);
    }
    std::string why;
    if (files::writeWhole(lostFile(), bytes, &why) != 0)
        log(eventlog::kJournalWarning, lostFile().string() + " cannot be written (" + why +
                                           "): the CUPS jobs lost with their backend are followed only while the "
                                           "spooler runs");
}

void Spooler::watchVerdicts() {
    std::lock_guard lock(verdictMu_);
    verdictAgain_ = true;
    if (verdictRunning_ || stopRequested_) return;
    if (verdictThread_.joinable()) verdictThread_.join();  // ended
    verdictRunning_ = true;
    verdictThread_ = std::thread(&Spooler::verdictLoop, this);
}

void Spooler::verdictLoop() {
    const cups::Scheduler scheduler(cupsQueues_.server());
    std::map<uint32_t, int> unanswered;  // spooler job -> passes without CUPS's answer
    for (;;) {
        {
            std::lock_guard lock(verdictMu_);
            verdictAgain_ = false;
        }
        if (stopEvent_.wait(std::chrono::seconds(1)) || stopRequested_) break;
        std::vector<std::pair<std::shared_ptr<Job>, uint32_t>> held;  // whole jobs, their CUPS jobs
        bool any = false;
        {
            std::lock_guard lock(mu_);
            for (const auto& [id, j] : jobs_) {
                if (!heldForVerdict(*j)) continue;
                any = true;
                if (j->spooling) continue;  // its backend ends it, or the spooler drops it with its connection
                if (const auto cupsJob = cups::cupsJobOf(j->info.pParameters.view())) held.emplace_back(j, *cupsJob);
            }
        }
        any = settleLostCupsJobs(scheduler) || any;
        if (!any) {
            std::lock_guard lock(verdictMu_);
            if (verdictAgain_) continue;
            break;
        }
        std::map<uint32_t, int> still;
        for (const auto& [j, cupsJob] : held) {
            const std::optional<int> state = scheduler.jobState(int(cupsJob));
            const int passes = state ? 0 : unanswered[j->id] + 1;
            still[j->id] = passes;
            std::lock_guard lock(mu_);
            if (jobs_.count(j->id) && heldForVerdict(*j) && !j->spooling) settleVerdict(j, state, passes);
        }
        unanswered.swap(still);
    }
    std::lock_guard lock(verdictMu_);
    verdictRunning_ = false;
}

void Spooler::lostCupsJob(uint32_t cupsJob) {
    {
        std::lock_guard lock(verdictMu_);
        lostCupsJobs_[cupsJob] = std::chrono::steady_clock::now();
        saveLostCupsJobsLocked();
    }
    log(eventlog::kJournalInfo, "CUPS job " + std::to_string(cupsJob) +
                                    " was dropped while it spooled (its backend went away): it is run again in CUPS "
                                    "should CUPS count it done");
    watchVerdicts();
}

void Spooler::cupsJobTaken(uint32_t cupsJob) {
    std::lock_guard lock(verdictMu_);
    if (lostCupsJobs_.erase(cupsJob)) saveLostCupsJobsLocked();
}

bool Spooler::settleLostCupsJobs(const cups::Scheduler& scheduler) {
    std::vector<uint32_t> lost;
    {
        std::lock_guard lock(verdictMu_);
        const auto old = std::chrono::steady_clock::now() - kLostWatch;
        const size_t followed = lostCupsJobs_.size();
        for (auto it = lostCupsJobs_.begin(); it != lostCupsJobs_.end();) {
            if (it->second < old) {
                log(eventlog::kJournalWarning, "CUPS job " + std::to_string(it->first) +
                                                   " was dropped while it spooled and CUPS has not ended it since: "
                                                   "no longer followed");
                it = lostCupsJobs_.erase(it);
            } else {
                lost.push_back((it++)->first);
            }
        }
        if (lostCupsJobs_.size() != followed) saveLostCupsJobsLocked();
    }
    for (const uint32_t cupsJob : lost) {
        const std::optional<int> state = scheduler.jobState(int(cupsJob));
        if (state != kCompleted && state != kCanceled && state != kAborted) continue;
        bool inSpooler = false;  // a later run of it
        {
            std::lock_guard lock(mu_);
            for (const auto& [id, j] : jobs_)
                if (!j->deleting && cups::cupsJobOf(j->info.pParameters.view()) == cupsJob) inSpooler = true;
        }
        {
            std::lock_guard lock(verdictMu_);
            if (!lostCupsJobs_.count(cupsJob)) continue;  // taken meanwhile
            if (state == kCompleted && inSpooler) continue;
            lostCupsJobs_.erase(cupsJob);
            saveLostCupsJobsLocked();
        }
        if (state != kCompleted) continue;  // cancelled or aborted in CUPS: nothing is owed
        std::string why;
        if (scheduler.restartJob(int(cupsJob), &why))
            log(eventlog::kJournalNotice, "CUPS job " + std::to_string(cupsJob) +
                                              " counted done although the spooler lost it with its backend: "
                                              "CUPS runs it again");
        else
            log(eventlog::kJournalWarning, "CUPS job " + std::to_string(cupsJob) +
                                               " counted done although the spooler lost it with its backend, and it "
                                               "cannot be run again: " + why);
    }
    std::lock_guard lock(verdictMu_);
    return !lostCupsJobs_.empty();
}

void Spooler::settleVerdict(const std::shared_ptr<Job>& j, std::optional<int> state, int unanswered) {
    const std::string job = "job " + std::to_string(j->id) + " held until CUPS counts its CUPS job done";
    if (state == kCanceled || state == kAborted) {
        // Its cancel holds once it is on disk; until then the next pass tries again.
        if (cancelJobLocked(*j) != 0) return;
        if (!j->printing) removeJobLocked(j);
        wake();
        log(eventlog::kJournalInfo, job + " is deleted: CUPS " + (state == kCanceled ? "cancelled" : "aborted") +
                                        " it");
        return;
    }
    if (state != kCompleted && unanswered < kUnanswered) return;
    j->paused = false;
    j->info.pStatus = WStr();
    updateStatus(*j);
    records_.persist(*j);
    emitJob(*j, PRINTER_CHANGE_SET_JOB, {JOB_NOTIFY_FIELD_STATUS, JOB_NOTIFY_FIELD_STATUS_STRING});
    wake();
    log(eventlog::kJournalInfo, job + " goes on: " +
                                    (state ? std::string("CUPS counts it completed")
                                           : "CUPS did not answer " + std::to_string(unanswered) + " times") +
                                    ", and its backend had not let it go");
}

}  // namespace platform::spooler::daemon
