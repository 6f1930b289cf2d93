/*
 * Answers two administrator commands on the given streams and returns a status number to the
 * caller. One turns the lists of a configuration check into marked lines and a single verdict. The
 * other loads the job store, prints its jobs as a tab-separated table, and then names the job
 * files that no listed job refers to. That last step relies on the whole store having been read,
 * so a partial load ends the command before it. Results go to out, and the reasons for giving none
 * go to err.
 */
#include "service/core/program/AdminCommands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <vector>

#include "foundation/src/config/ConfigCheck.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/spoolfolder/SpoolFolder.h"
#include "platform/paths/Paths.h"
#include "platform/service/Service.h"
#include "platform/text/Text.h"
#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobStore.h"

namespace client {

namespace fs = std::filesystem;

// An unreadable configuration ends the command before any list is printed. Otherwise the lines of
// all four lists are shown, but only the gravest kind decides the verdict and the status.
int checkConfigurationCommand(std::ostream& out, std::ostream& err) {
    const ConfigCheck check = checkConfiguration();
    if (!check.unreadable.empty()) {
        err << "quorvelsrv: the configuration cannot be checked: " << check.unreadable << std::endl;
        return 1;
    }
    for (const auto& line : check.missing) out << "missing: " << line << "\n";
    for (const auto& line : check.refused) out << "error: " << line << "\n";
    for (const auto& line : check.failing) out << "error: " << line << "\n";
    for (const auto& line : check.warnings) out << "warning: " << line << "\n";
    int status = 0;
    // The order of these branches is the ranking: refused, missing, failing, usable. With one
    // refused and two missing values, three lines are printed above, yet only the refusal is
    // summed up and returned. Warnings alone leave the status at 0.
    if (!check.refused.empty()) {
        out << "quorvelsrv: the configuration is refused: the service ends at its start with exit status "
            << platform::service::kExitConfigurationRefused << " until each value marked error is mended\n";
        status = platform::service::kExitConfigurationRefused;
    } else if (!check.missing.empty()) {
        out << "quorvelsrv: not configured yet: the service is not started until each setting marked missing is "
               "set\n";
        status = kExitNotConfigured;
    } else if (!check.failing.empty()) {
        out << "quorvelsrv: the service does not start: its start ends with exit status 1 until each value marked "
               "error is mended\n";
        status = 1;
    } else {
        out << "quorvelsrv: the configuration is usable: the service starts"
            << (check.warnings.empty() ? "" : ", reading each value marked warning as it says") << "\n";
    }
    out.flush();
    return status;
}

namespace {

std::string narrow(const std::u16string& text) { return platform::text::toUtf8(text, platform::text::substitute); }

// Tabs and line breaks of a text would break the line's columns.
std::string field(std::string text) {
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    // An empty column gets a dash, so it stays visible. A text of one tab has become a space by
    // now and is not replaced.
    return text.empty() ? "-" : text;
}

// Where the job is in its life, from what the store keeps.
std::string stateOf(const CPrintJob& job) {
    // The first match wins, so the order matters: a job marked deleted by the server reads as that
    // even if it is also busy or held in the spooler.
    if (job.deletedByServer)
        return "deleted by the print server: never printed; its data is being removed (while it cannot be, each "
               "start tries again)";
    if (job.deletePending) return "being deleted";
    // Tested before the start time: a job with both times set reads as done, not as still
    // printing.
    if (job.redundancyEndTime != 0) return "done without the server; the server is told at its next contact";
    if (job.redundancyStartTime != 0) return "printing without the server";
    if (job.busy) return "printing";
    if (job.announcePending) return "captured; not yet announced to the server";
    if (job.jobUuid.empty()) return "no server job yet";
    if (job.spoolDoneOwed) return "announced; the spool done is sent at the next start";
    if (job.isSpoolerJob()) return "held in the spooler (its job " + std::to_string(job.spoolerJobId) + ")";
    return "held: waits for its release";
}

// The seconds since 1970 of the job's submission; 0 when it has none.
int64_t submittedAt(const CPrintJob& job) {
    const platform::spooler::SystemTime& t = job.printJobInfo.job.Submitted;
    // A year of 0 stands for no submission time.
    if (t.wYear == 0) return 0;
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    tm.tm_year = t.wYear - 1900;
    tm.tm_mon = t.wMonth - 1;
    tm.tm_mday = t.wDay;
    tm.tm_hour = t.wHour;
    tm.tm_min = t.wMinute;
    tm.tm_sec = t.wSecond;
    // timegm takes the fields as UTC, so the result does not depend on the machine's time zone.
    return int64_t(timegm(&tm));
}

// Shows at most two units and cuts off the rest: 3700 seconds give 1h1m, 90000 give 1d1h. A time
// ahead of the clock counts as 0s, an unknown one as a dash.
std::string ageOf(int64_t since, int64_t now) {
    if (since <= 0) return "-";
    const int64_t s = std::max<int64_t>(0, now - since);
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return std::to_string(s / 60) + "m";
    if (s < 86400) return std::to_string(s / 3600) + "h" + std::to_string(s / 60 % 60) + "m";
    return std::to_string(s / 86400) + "d" + std::to_string(s / 3600 % 24) + "h";
}

// The files of held jobs (SpoolFolder.h) in `folder` that no job names.
std::vector<fs::path> filesOfNoJob(const fs::path& folder, const std::set<fs::path>& named) {
    std::vector<fs::path> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        if (!spoolfolder::isJobFileName(e.path().filename().string()) || !e.is_regular_file(ec)) continue;
        // Paths are compared as they are spelled, not resolved on disk.
        if (!named.count(e.path())) left.push_back(e.path());
    }
    // A directory is read in no fixed order; sorting keeps the output the same from run to run.
    std::sort(left.begin(), left.end());
    return left;
}

}  // namespace

int listHeldJobsCommand(std::ostream& out, std::ostream& err) {
    const std::u16string jobDataDir = settings::text(settings::id(u"jobDataDir"));
    const auto folder = nativeJobPath(jobDataDir);
    if (jobDataDir.empty() || !folder) {
        err << "quorvelsrv: no job store: jobDataDir is "
            << (jobDataDir.empty() ? "not set" : "not usable: \"" + narrow(jobDataDir) + "\"") << std::endl;
        return 1;
    }
    // The store's folder is root's alone: unreadable, it would read as empty.
    if (::access(folder->c_str(), R_OK | X_OK) != 0 && errno != ENOENT) {
        err << "quorvelsrv: the job store in " << folder->string() << " cannot be read: " << std::strerror(errno)
            << (::geteuid() != 0 ? " (it is root's: run as root)" : "") << std::endl;
        return 1;
    }
    JobList jobs;
    const JobStoreResult loaded = loadJobs(narrow(jobDataDir), jobs);
    std::vector<std::shared_ptr<CPrintJob>> held(jobs.begin(), jobs.end());
    // Oldest first. Jobs without a submission time have the key 0 and so lead the list, in the
    // order they were loaded; the file time used for their age below does not move them.
    std::stable_sort(held.begin(), held.end(),
                     [](const auto& a, const auto& b) { return submittedAt(*a) < submittedAt(*b); });
    const int64_t now = int64_t(std::time(nullptr));
    std::set<fs::path> named;
    out << "JOB\tSTATE\tSIZE\tAGE\tUSER\tQUEUE\tPRINTER\tCUPS JOB\tDOCUMENT\n";
    for (const auto& job : held) {
        int64_t since = submittedAt(*job);
        const auto file = job->spoolFileName.empty() ? std::nullopt : platform::paths::toNative(job->spoolFileName);
        // Noted even if the file is gone, since the search for files of no job needs each name the
        // store holds.
        if (file) named.insert(*file);
        std::error_code ec;
        // Without a submission time, the age counts from the spool file's last write. If that
        // cannot be read either, since stays 0 and the age is a dash.
        if (since == 0 && file) {
            const auto written = fs::last_write_time(*file, ec);
            if (!ec)
                since = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::file_clock::to_sys(written).time_since_epoch())
                            .count();
        }
        // The values follow the header's order. State, size and age need no field(), as they are
        // never empty and hold no tabs.
        out << field(job->jobUuid) << '\t' << stateOf(*job) << '\t' << job->spoolFileSize << '\t' << ageOf(since, now)
            << '\t' << field(narrow(job->getUserName())) << '\t' << field(narrow(job->queueUuid)) << '\t'
            << field(narrow(job->getPrinterName())) << '\t' << field(job->getCupsJobName()) << '\t'
            << field(narrow(job->getDocumentName())) << '\n';
    }
    out.flush();
    if (!loaded.ok) {
        // Files of jobs the store could not give are not "not held": a
        // start takes them in.
        err << "quorvelsrv: the job store cannot be read whole: " << loaded.message
            << (::geteuid() != 0 && loaded.message.find(std::strerror(EACCES)) != std::string::npos
                    ? " (it is root's: run as root)"
                    : "")
            << "\nquorvelsrv: the jobs listed are those it could read; held files no listed job names are not "
               "judged"
            << std::endl;
        return 1;
    }
    // A set, so a folder that is both configured and used by jobs is searched once. The folders of
    // the named files are added because jobs may lie outside the configured one.
    std::set<fs::path> folders;
    if (auto spool = platform::paths::toNative(CregistryClient::regReadMonitorSpoolPath())) folders.insert(*spool);
    for (const auto& file : named) folders.insert(file.parent_path());
    for (const auto& f : folders)
        for (const auto& file : filesOfNoJob(f, named)) {
            std::error_code ec;
            out << "not held: " << file.string() << " (" << fs::file_size(file, ec)
                << " bytes): no held job names it\n";
        }
    out.flush();
    // Files that no job names are only reported; they do not change the status.
    return 0;
}

}  // namespace client
