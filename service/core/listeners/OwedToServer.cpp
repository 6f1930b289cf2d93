/*
 * Keeps and settles the notices that a stop of the service kept from the server. owePrintResult()
 * writes a print's result as a small mark file in the spool folder, and printResultPaid() removes
 * it once the result is delivered. At a start, sendWhatTheServerIsOwed() collects the jobs with an
 * owed spool done and the marks on disk, then hands both lists to one service thread. That thread
 * sends the spool dones, then each mark once, and then retries the remaining spool dones until
 * none is left or the service stops. Job state is read under the job list lock, which is released
 * before anything is sent.
 */
#include "service/core/listeners/OwedToServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <utility>
#include <vector>

#include "foundation/src/pipe/SpoolFolder.h"
#include "platform/files/DurableState.h"
#include "service/core/base/ServiceThreads.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobIntake.h"
#include "service/core/jobs/JobList.h"
#include "service/core/listeners/PrintCommence.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFunction = "client::CQVLService::sendWhatTheServerIsOwed";

// Reads the five lines in the order owePrintResult() writes them: address, port, job id, pages,
// outcome. A missing line, a number that does not parse or one out of range gives nullopt, and the
// caller then drops the mark.
std::optional<OwedPrintResult> readOwedResult(const fs::path& mark) {
    std::ifstream in(mark);
    OwedPrintResult owed;
    std::string port, pages, outcome;
    if (!std::getline(in, owed.serverAddress) || !std::getline(in, port) || !std::getline(in, owed.jobUuid) ||
        !std::getline(in, pages) || !std::getline(in, outcome))
        return std::nullopt;
    try {
        const unsigned long p = std::stoul(port), n = std::stoul(pages), o = std::stoul(outcome);
        // The ranges are checked before the casts below, which would otherwise cut the values
        // silently: port 65537 would become 1. A negative number is refused too, because stoul
        // turns "-1" into the largest unsigned value, which is above 127.
        if (p == 0 || p > 65535 || n > 65535 || o > 127) return std::nullopt;
        owed.serverPort = uint16_t(p);
        owed.totalPages = uint16_t(n);
        owed.outcome = int8_t(o);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return owed;
}

// The marks of the spool folder; one cut off while it was written goes.
std::vector<fs::path> owedResultMarks(CQVLService& service) {
    std::vector<fs::path> marks;
    const auto folder = nativeJobPath(service.getSpoolPath());
    if (!folder) return marks;
    std::error_code ec;
    // The error code forms are used so that a missing or unreadable folder ends the loop without
    // an exception; the marks found up to then are still returned.
    for (fs::directory_iterator it(*folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (spoolfolder::endsWith(name, spoolfolder::kOwedResultSuffix))
            marks.push_back(it->path());
        else if (spoolfolder::endsWith(name, spoolfolder::kOwedResultWritingSuffix))
            platform::files::removeFile(it->path(), false);
    }
    return marks;
}

// Held jobs whose spool done a stop cut off.
std::vector<JobPtr> jobsOwedSpoolDone(CQVLService& service) {
    std::vector<JobPtr> owed;
    std::lock_guard lock(CQVLService::jobListLock());
    // A job without an id is passed over, as the notice could not tell the server which job it
    // means.
    for (const JobPtr& job : service.jobList())
        if (job && job->spoolDoneOwed && !job->jobUuid.empty()) owed.push_back(job);
    return owed;
}

// Each job still in the list is told; the ones whose server could not be
// reached are returned. A stop leaves the rest owed in the store for the
// next start.
std::vector<JobPtr> sendSpoolDones(const ServiceThreadContext& context, CQVLService& service,
                                   const std::vector<JobPtr>& jobs) {
    std::vector<JobPtr> again;
    for (const JobPtr& job : jobs) {
        // An empty list also ends the caller's retry loop, so a stop is not followed by another
        // pause.
        if (context.shouldStop()) return {};
        {
            std::lock_guard lock(CQVLService::jobListLock());
            // The list may have changed since the jobs were collected, above all after a pause of
            // minutes, so each one is looked up again before its send.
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

// Each mark once: sent, it goes; one that cannot be read goes too. A stop
// leaves the rest for the next start.
void sendPrintResults(const ServiceThreadContext& context, const std::vector<fs::path>& marks) {
    for (const fs::path& mark : marks) {
        if (context.shouldStop()) return;
        const auto owed = readOwedResult(mark);
        if (!owed) {
            jobEventLog(1, kFunction, __LINE__,
                        "The print result mark " + mark.string() + " cannot be read; it is removed.");
            // Removed because it would be just as unreadable at every later start.
            printResultPaid(mark);
            continue;
        }
        trans::CQVLCommClass report(owed->serverAddress, owed->serverPort);
        const bool cut = owed->outcome == SJR_PRINTING_ABORTED;
        const std::string about =
            cut ? "The print of job " + owed->jobUuid + " was cut short by the service's stop"
                : "The result of the print of job " + owed->jobUuid + " (command 5, outcome " +
                      std::to_string(owed->outcome) + ") did not reach the server before the stop";
        // The mark goes only after the send succeeded. In the other order, a failed send would
        // lose the result for good; this way the mark stays and the next start finds it.
        if (report.sendCommand5(owed->jobUuid, owed->totalPages, owed->outcome) == 0) {
            printResultPaid(mark);
            jobEventLog(1, kFunction, __LINE__,
                        about + (cut ? "; the server was told now that it did not print (command 5, outcome 13)."
                                     : "; it was sent now."));
        } else {
            jobEventLog(2, kFunction, __LINE__,
                        about + "; the server " + owed->serverAddress + ":" + std::to_string(owed->serverPort) +
                            " cannot be reached now; it is told at the next start.");
        }
    }
}

}  // namespace

std::optional<fs::path> owePrintResult(CQVLService& service, const OwedPrintResult& owed,
                                       std::optional<fs::path> mark) {
    // Sets apart two marks for the same job whose clock readings are equal, so that one does not
    // overwrite the other.
    static std::atomic<uint64_t> serial{0};
    const auto folder = nativeJobPath(service.getSpoolPath());
    if (!folder) return std::nullopt;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A mark passed in is written again under its own name, so one print keeps one mark even when
    // its outcome changes. Only a new mark gets a name made of job id, time and serial, ending in
    // the suffix that owedResultMarks() looks for.
    if (!mark)
        mark = *folder / (owed.jobUuid + "-" + std::to_string(std::chrono::nanoseconds(now).count()) + "-" +
                          std::to_string(serial.fetch_add(1)) + std::string(spoolfolder::kOwedResultSuffix));
    // One value per line, in the order readOwedResult() expects; change the two together. The
    // outcome goes out as a number, because std::to_string() widens the int8_t to int.
    const std::string text = owed.serverAddress + "\n" + std::to_string(owed.serverPort) + "\n" + owed.jobUuid + "\n" +
                             std::to_string(owed.totalPages) + "\n" + std::to_string(owed.outcome) + "\n";
    std::string error;
    if (!writeFileDurably(*mark, reinterpret_cast<const uint8_t*>(text.data()), text.size(), true, &error)) {
        jobEventLog(1, "client::CQVLService::threadPrintNormalWorker", __LINE__,
                    "The print of job " + owed.jobUuid + " has no mark for its result: " + error);
        return std::nullopt;
    }
    return mark;
}

void printResultPaid(const std::optional<fs::path>& mark) {
    // Takes what owePrintResult() returned as it is: without a mark there is nothing to remove.
    if (mark) platform::files::removeFile(*mark, false);
}

void sendWhatTheServerIsOwed(CQVLService& service) {
    // Both lists are taken here, before the thread starts, so marks written later are not sent by
    // it. Calling this while prints run would also pick up their marks, which lie in the same
    // folder under the same suffix.
    std::vector<JobPtr> spoolDones = jobsOwedSpoolDone(service);
    std::vector<fs::path> results = owedResultMarks(service);
    if (spoolDones.empty() && results.empty()) return;
    try {
        service.startServiceThread(
            kThreadTcpWorker, u"", "sendWhatTheServerIsOwed",
            [spoolDones = std::move(spoolDones), results = std::move(results)](ServiceThreadContext& context) {
                CQVLService* s = context.service();
                if (!s || context.shouldStop()) return;
                std::vector<JobPtr> left = sendSpoolDones(context, *s, spoolDones);
                sendPrintResults(context, results);
                auto pause = std::chrono::seconds(30);
                while (!left.empty()) {
                    jobEventLog(1, kFunction, __LINE__,
                                std::to_string(left.size()) + " held job(s) whose server could not be told that "
                                "they are spooled; tried again in " + std::to_string(pause.count()) + " s");
                    if (context.sleepFor(pause)) return;
                    // Fetched again after each pause, since the service may have gone while the
                    // thread slept.
                    s = context.service();
                    if (!s) return;
                    left = sendSpoolDones(context, *s, left);
                    // The pause doubles up to ten minutes: 30, 60, 120, 240 and 480 s, then 600 s
                    // each time, as 960 is cut to 600.
                    pause = std::min(pause * 2, std::chrono::seconds(600));
                }
            });
    } catch (const std::exception& e) {
        // Nothing is lost when the thread cannot be started: the marks are still on disk and the
        // jobs still carry their owed bit.
        jobEventLog(2, kFunction, __LINE__,
                    std::string("What the server is owed (spool dones and print results a stop cut off) is sent at "
                                "the next start: ") +
                        e.what());
    }
}

}  // namespace client
