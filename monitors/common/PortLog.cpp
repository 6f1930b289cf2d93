#include "monitors/common/PortLog.h"

#include <cstdio>
#include <ctime>

#include "foundation/src/text/StringUtils.h"
#include "platform/files/LogFile.h"
#include "monitors/common/MonitorPipes.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"

namespace quorvel::monitors {

namespace sp = platform::spooler;

namespace {

struct JobValues {
    std::string document, user;
    long totalPages = 0;
    int color = 0, copies = 0, duplex = 0, collate = 0, paperSize = 0;
};

JobValues readJobValues(const std::u16string& printerName, uint32_t jobId) {
    JobValues v;
    if (printerName.empty()) return v;
    sp::ScopedPrinter printer;
    if (sp::openPrinter(printerName, printer.put()) != sp::ERROR_SUCCESS) return v;
    uint32_t needed = 0;
    if (sp::getJob(printer.get(), jobId, 2, nullptr, 0, &needed) != sp::ERROR_INSUFFICIENT_BUFFER) return v;
    sp::JobInfo job;
    if (sp::getJob(printer.get(), jobId, 2, &job, needed, &needed) != sp::ERROR_SUCCESS) return v;
    v.document = platform::text::toUtf8(job.pDocument.str(), platform::text::substitute);
    v.user = platform::text::toUtf8(job.pUserName.str(), platform::text::substitute);
    v.totalPages = long(job.TotalPages);
    if (job.pDevMode) {
        v.color = job.pDevMode->dmColor;
        v.copies = job.pDevMode->dmCopies;
        v.duplex = job.pDevMode->dmDuplex;
        v.collate = job.pDevMode->dmCollate;
        v.paperSize = job.pDevMode->dmPaperSize;
    }
    return v;
}

}  // namespace

void PortLog::configure(const Settings& settings) {
    std::lock_guard lock(settingsMu_);
    settings_ = settings;
}

bool PortLog::enabled() const {
    std::lock_guard lock(settingsMu_);
    return settings_.logSwitch != 0;
}

std::string PortLog::timestamp() const {
    Clock clock;
    {
        std::lock_guard lock(settingsMu_);
        clock = settings_.clock;
    }
    const std::time_t now = std::time(nullptr);
    if (now == std::time_t(-1)) return {};
    std::tm tm{};
    if (!(clock == Clock::Utc ? gmtime_r(&now, &tm) : localtime_r(&now, &tm))) return {};
    char buf[64];
    if (clock == Clock::Utc) {
        if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &tm) == 0) return {};
    } else {
        std::snprintf(buf, sizeof buf, "%d-%.2d-%.2d %.2d:%.2d:%.2d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    return buf;
}

std::string PortLog::banner() {
    const std::string dashes(38, '-');
    return dashes + "\nBuilt: " __DATE__ " " __TIME__ " x64 release\n" + dashes + "\n";
}

void PortLog::append(const std::string& text) {
    std::u16string folder;
    {
        std::lock_guard lock(settingsMu_);
        folder = settings_.spoolFolder;
    }
    if (folder.empty()) return;
    const auto native = nativePathOf(folder);
    if (!native) return;
    const std::string file = *native + "/quorvelportlog.txt";
    std::lock_guard lock(fileMu_);
    // Never through a planted link; readable by root and adm alone.
    (void)platform::files::appendLogFile(file, text);
}

void PortLog::writeLine(const std::string& function, const std::string& text) {
    Settings s;
    {
        std::lock_guard lock(settingsMu_);
        if (settings_.logSwitch == 0) return;
        s = settings_;
    }
    std::string entry;
    if (s.banner && s.logSwitch == 1) {
        std::lock_guard lock(fileMu_);
        if (!bannerWritten_) {
            bannerWritten_ = true;
            entry = banner();
        }
    }
    entry += timestamp() + function + " " + text + "\n";
    append(entry);
}

void PortLog::writeJobInfo(const std::u16string& printerName, uint32_t jobId, const std::u16string& userDomain,
                           const std::string& function, const std::string& text) {
    Settings s;
    {
        std::lock_guard lock(settingsMu_);
        if (settings_.logSwitch == 0) return;
        s = settings_;
    }
    const std::string time = timestamp();
    const JobValues v = readJobValues(printerName, jobId);
    if (!s.userFilter.empty() && platform::text::toUtf8(s.userFilter, platform::text::substitute) != v.user) return;
    std::string entry = time + function + " " + text + "\n";
    entry += "document name: \t" + v.document + "\n";
    entry += "printer: \t" + platform::text::toUtf8(printerName, platform::text::substitute) + "\n";
    entry += "jobid:   \t" + std::to_string(int32_t(jobId)) + "\n";
    entry += "username:\t" + v.user + "\n";
    entry += "domain:  \t" + platform::text::toUtf8(userDomain, platform::text::substitute) + "\n";
    entry += "totalpages:  \t" + std::to_string(v.totalPages) + "\n";
    entry += "dmcolor:  \t" + std::to_string(v.color) + "\n";
    entry += "dmcopies:  \t" + std::to_string(v.copies) + "\n";
    entry += "dmduplex:  \t" + std::to_string(v.duplex) + "\n";
    entry += "dmcollate:  \t" + std::to_string(v.collate) + "\n";
    entry += "dmpapersize:  \t" + std::to_string(v.paperSize) + "\n";
    if (function == "EndDocPort" && text == "end") entry += "\n";
    append(entry);
}

}  // namespace quorvel::monitors
