/*
 * Builds log entries as single strings and appends each one to the configured file. The two write
 * methods copy the settings under their mutex and stop there when the switch is 0; the text then
 * passes through the escaping and goes to append() in one piece. A job entry also asks the spooler
 * for the job's values and can be dropped by the user filter. One mutex guards the settings,
 * another the file and the banner flag. Neither is recursive, so each is released before a helper
 * that takes it again is called.
 */
#include "monitors/common/PortLog.h"

#include <cstdio>
#include <ctime>

#include "foundation/src/text/StringUtils.h"
#include "platform/files/LogFile.h"
#include "platform/paths/Paths.h"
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

// Any step that fails returns the defaults, so the caller gets empty names and zeros instead of an
// error.
JobValues readJobValues(const std::u16string& printerName, uint32_t jobId) {
    JobValues v;
    if (printerName.empty()) return v;
    sp::ScopedPrinter printer;
    if (sp::openPrinter(printerName, printer.put()) != sp::ERROR_SUCCESS) return v;
    uint32_t needed = 0;
    // The first call passes no buffer and only asks for the size: the insufficient-buffer error is
    // the one good result here, and `needed` then sizes the second call.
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

std::filesystem::path PortLog::defaultFile() { return platform::paths::logDir() / "quorvelportlog.txt"; }

void PortLog::configure(const Settings& settings) {
    std::lock_guard lock(settingsMu_);
    settings_ = settings;
}

bool PortLog::enabled() const {
    std::lock_guard lock(settingsMu_);
    return settings_.logSwitch != 0;
}

// The result ends in a space, so callers append the function name directly. It is empty when the
// time cannot be had, and the entry then starts with the function name.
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
        // tm_year counts from 1900 and tm_mon from 0: 125 and 0 print as 2025-01.
        std::snprintf(buf, sizeof buf, "%d-%.2d-%.2d %.2d:%.2d:%.2d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    return buf;
}

std::string PortLog::banner() { return "Built: " __DATE__ " " __TIME__ " x64 release"; }

std::string PortLog::oneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would compare as negative and be escaped;
        // as unsigned they pass through unchanged. A byte 0x1B becomes the four characters \x1B.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) {
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        }
    }
    return out;
}

void PortLog::append(const std::string& text) {
    std::filesystem::path file;
    {
        // Only the path is copied under this lock, so configure() never waits for the disk. An
        // empty path writes nothing.
        std::lock_guard lock(settingsMu_);
        file = settings_.file;
    }
    if (file.empty()) return;
    // The log folder is made by the programs that write there first.
    if (file.parent_path() == platform::paths::logDir()) (void)platform::paths::ensureDir(file.parent_path());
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
    const std::string time = timestamp();
    std::string entry;
    if (s.banner && s.logSwitch == 1) {
        // This scope must end before append(), which locks fileMu_ itself.
        std::lock_guard lock(fileMu_);
        if (!bannerWritten_) {
            bannerWritten_ = true;
            entry = time + banner() + "\n";
        }
    }
    entry += time + oneLine(function) + " " + oneLine(text) + "\n";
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
    // The job is read before this test because its user name comes from the spooler. A job that
    // could not be read has an empty name, so a set filter drops its entry.
    if (!s.userFilter.empty() && platform::text::toUtf8(s.userFilter, platform::text::substitute) != v.user) return;
    std::string entry = time + oneLine(function) + " " + oneLine(text);
    entry += "\tdocument name: " + oneLine(v.document);
    entry += "\tprinter: " + oneLine(platform::text::toUtf8(printerName, platform::text::substitute));
    // Printed as signed: id 4294967295 appears as -1.
    entry += "\tjobid: " + std::to_string(int32_t(jobId));
    entry += "\tusername: " + oneLine(v.user);
    entry += "\tdomain: " + oneLine(platform::text::toUtf8(userDomain, platform::text::substitute));
    entry += "\ttotalpages: " + std::to_string(v.totalPages);
    entry += "\tdmcolor: " + std::to_string(v.color);
    entry += "\tdmcopies: " + std::to_string(v.copies);
    entry += "\tdmduplex: " + std::to_string(v.duplex);
    entry += "\tdmcollate: " + std::to_string(v.collate);
    entry += "\tdmpapersize: " + std::to_string(v.paperSize) + "\n";
    append(entry);
}

}  // namespace quorvel::monitors
