/*
 * Watches one printer's job status notifications and sends a report to the print server for each
 * job that finishes. The watcher loop passes every status to its JobWatchState, which keeps the
 * latest readable record of a pending job and hands back a job once, at its completion. That
 * record, the target's settings and the context taken at the start are merged into a task, which
 * the launcher runs on a thread of its own. Watcher and report threads share the inventory log and
 * the message box hook, each behind its own mutex. The printer must open at the start; later
 * losses are retried.
 */
#include "libs/jobmonitor/JobMonitor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "foundation/src/logging/Logging.h"
#include "foundation/src/network/IPAddress.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/security/SecurityHelpers.h"
#include "foundation/src/system/OsUtils.h"
#include "foundation/src/text/StringUtils.h"
#include "platform/files/LogFile.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "platform/sync/Event.h"
#include "trans/src/CQVLCommClass.h"

namespace sp = platform::spooler;
using namespace std::chrono_literals;

namespace {

constexpr char16_t kPrintersKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";
constexpr char kLogFileName[] = "quorvelinventorylog.txt";
// The line buffer holds 504 bytes with its terminator.
constexpr size_t kMaxLogLine = 503;

std::mutex& messageBoxMutex() {
    static std::mutex m;
    return m;
}
// Callers hold messageBoxMutex() while they touch the returned reference, since report threads
// read the hook while another thread may replace it.
JobMonitorMessageBox& messageBoxHook() {
    static JobMonitorMessageBox hook;
    return hook;
}

int defaultMessageBox(const std::string& text, const std::string& caption) {
    const std::string line = caption + ": " + text;
    QUORVEL_LOG(1, 0, line);
    std::cerr << line << '\n';
    return kMessageBoxOk;
}

int showMessageBox(const std::string& text, const std::string& caption) {
    // The hook is copied under the lock and called after its release. A box that waits for the
    // user thus doesn't block setJobMonitorMessageBox or other boxes, and a hook may set a new
    // hook without deadlock.
    JobMonitorMessageBox hook;
    {
        std::lock_guard lock(messageBoxMutex());
        hook = messageBoxHook();
    }
    return hook ? hook(text, caption) : defaultMessageBox(text, caption);
}

// Cuts to at most `size` bytes without splitting a UTF-8 sequence.
void cutUtf8(std::string& text, size_t size) {
    if (text.size() <= size) return;
    // The early return leaves text[size] as a valid index, and the loop steps back while the first
    // byte to be dropped is a continuation byte. For the bytes 61 C3 A9 and size 2, A9 moves end
    // to 1, where C3 starts a sequence, so just 61 stays.
    size_t end = size;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
}

std::mutex& inventoryLogMutex() {
    static std::mutex m;
    return m;
}


// The domain stays empty when the account lookup fails, and the watcher runs on with that.
JobMonitorContext takeContext() {
    JobMonitorContext c;
    uint32_t nameLength = 0;
    uint32_t domainLength = 0;
    // The first call passes no buffers and yields the lengths to allocate; the second fills them.
    // The name is fetched along with the domain but not kept.
    getTokenUserAndDomain(nullptr, &nameLength, nullptr, &domainLength);
    if (nameLength > 0 && domainLength > 0) {
        std::u16string name(nameLength, u'\0');
        std::u16string domain(domainLength, u'\0');
        if (getTokenUserAndDomain(name.data(), &nameLength, domain.data(), &domainLength)) {
            // Cuts the buffer to the length that the second call reported.
            domain.resize(domainLength);
            c.domain = std::move(domain);
        }
    }
    quorvel::os::getOsVersion(&c.osMajor, &c.osMinor, &c.servicePackMajor, &c.servicePackMinor,
                              &c.processorArchitecture, &c.productType);
    return c;
}

// An address that can't be parsed or resolved gives an empty text, so the exception doesn't end
// the watcher thread.
std::u16string resolveAddressText(const std::u16string& address) {
    try {
        return quorvel::network::IPAddress(address).toWideString();
    } catch (const std::exception&) {
        return {};
    }
}

bool openForJobs(const std::u16string& printerName, sp::ScopedPrinter& printer) {
    sp::PrinterDefaults defaults;
    defaults.DesiredAccess = sp::PRINTER_ACCESS_USE;
    return sp::openPrinter(printerName, printer.put(), &defaults) == sp::ERROR_SUCCESS;
}

std::optional<sp::JobInfo> readJob(sp::PrinterHandle printer, uint32_t jobId) {
    uint32_t needed = 0;
    // The size query has to fail with ERROR_INSUFFICIENT_BUFFER; any other result means there is
    // no record to read. The job may also vanish between the two calls, which the second check
    // turns into nullopt.
    if (sp::getJob(printer, jobId, 2, nullptr, 0, &needed) != sp::ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    sp::JobInfo job;
    if (sp::getJob(printer, jobId, 2, &job, needed, &needed) != sp::ERROR_SUCCESS) return std::nullopt;
    return job;
}

void launchDetached(std::unique_ptr<JobReportTask> task) {
    try {
        // The lambda is mutable because the task is moved out of its capture into
        // jobDetectedThread, which then owns it.
        std::thread([t = std::move(task)]() mutable { jobDetectedThread(std::move(t)); }).detach();
    } catch (const std::system_error& e) {
        // When the system can't start a thread, this report is dropped along with its task, and
        // the watcher goes on with the next job.
        QUORVEL_LOG(2, 0, std::string("print job report not started: ") + e.what());
    }
}

}  // namespace

void setJobMonitorMessageBox(JobMonitorMessageBox hook) {
    std::lock_guard lock(messageBoxMutex());
    messageBoxHook() = std::move(hook);
}

std::string jobStatusText(uint32_t status) {
    static constexpr struct {
        uint32_t bit;
        const char* name;
    } kNames[] = {
        {sp::JOB_STATUS_PAUSED, "JOB_STATUS_PAUSED "},
        {sp::JOB_STATUS_ERROR, "JOB_STATUS_ERROR "},
        {sp::JOB_STATUS_DELETING, "JOB_STATUS_DELETING "},
        {sp::JOB_STATUS_SPOOLING, "JOB_STATUS_SPOOLING "},
        {sp::JOB_STATUS_PRINTING, "JOB_STATUS_PRINTING "},
        {sp::JOB_STATUS_OFFLINE, "JOB_STATUS_OFFLINE "},
        {sp::JOB_STATUS_PAPEROUT, "JOB_STATUS_PAPEROUT "},
        {sp::JOB_STATUS_PRINTED, "JOB_STATUS_PRINTED "},
        {sp::JOB_STATUS_DELETED, "JOB_STATUS_DELETED "},
        {sp::JOB_STATUS_BLOCKED_DEVQ, "JOB_STATUS_BLOCKED_DEVQ "},
        {sp::JOB_STATUS_RESTART, "JOB_STATUS_RESTART "},
        {sp::JOB_STATUS_USER_INTERVENTION, "JOB_STATUS_USER_INTERVENTION "},
    };
    // Names follow the table's order, not the order of the bits' arrival: a status with PRINTING
    // and PAUSED set gives "JOB_STATUS_PAUSED JOB_STATUS_PRINTING ". Zero gives an empty text, and
    // bits outside the table add nothing.
    std::string text;
    for (const auto& n : kNames)
        if (status & n.bit) text += n.name;
    return text;
}

void writeInventoryLog(const std::string& first, const std::string& second) {
    std::u16string folderText;
    bool opened = false;
    {
        std::lock_guard lock(inventoryLogMutex());
        folderText = regReadString(HKEY_LOCAL_MACHINE, kPrintersKey, u"DefaultSpoolDirectory");
        std::optional<std::filesystem::path> folder;
        // Without a registry value the platform's spool folder is used. folderText is filled in
        // both cases because the failure message below shows it.
        if (folderText.empty()) {
            folder = platform::paths::spoolDir();
            folderText = platform::text::toUtf16(folder->string(), platform::text::substitute);
        } else {
            folder = platform::paths::toNative(folderText);
        }
        // Never through a planted link; readable by root and adm alone.
        const int fd = folder ? platform::files::openLogFile(*folder / kLogFileName) : -1;
        if (fd >= 0) {
            opened = true;
            const std::time_t now = std::time(nullptr);
            std::tm t{};
            localtime_r(&now, &t);
            // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 give "2024-03"; %.2d pads
            // the other parts to two digits.
            std::string line = quorvel::text::formatString("%d-%.2d-%.2d %.2d:%.2d:%.2d ", t.tm_year + 1900,
                                                           t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
            line += first;
            line += ' ';
            line += second;
            line += '\n';
            cutUtf8(line, kMaxLogLine);
            // One write per line: appends of other processes cannot land inside it.
            (void)platform::files::writeWhole(fd, line);
            ::close(fd);
        }
    }
    // The box waits for the user: shown outside the lock.
    if (!opened)
        showMessageBox("failed to open log file" + platform::text::toUtf8(folderText, platform::text::substitute) +
                           "\\" + kLogFileName,
                       "Quorvelinventory");
}

// --- the watcher's memory --------------------------------------------------------------

bool JobWatchState::reported(uint32_t jobId) const {
    return std::find(reported_.begin(), reported_.end(), jobId) != reported_.end();
}

void JobWatchState::hold(uint32_t jobId, sp::JobInfo job) {
    auto it = held_.find(jobId);
    if (it != held_.end()) {
        // The record is replaced but its order number kept, so a job's age counts from when it was
        // first held, not from its last status.
        it->second.job = std::move(job);
        return;
    }
    // Bounds the memory for jobs that never reach a final status. With 64 jobs held under orders 0
    // to 63, a new id drops the one with order 0, even if its record was refreshed a moment ago.
    if (held_.size() >= kMaxHeldJobs) {
        auto oldest = std::min_element(held_.begin(), held_.end(),
                                       [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
        held_.erase(oldest);
    }
    held_.emplace(jobId, Held{std::move(job), nextOrder_++});
}

std::optional<sp::JobInfo> JobWatchState::onStatus(uint32_t jobId, uint32_t status, const JobReader& read) {
    if (reported(jobId)) return std::nullopt;
    // Tested before DELETED, so a status that carries both PRINTED and DELETED counts as a
    // completed job.
    const bool done = (status & (sp::JOB_STATUS_PRINTED | sp::JOB_STATUS_COMPLETE)) != 0;
    if (!done) {
        if (status & sp::JOB_STATUS_DELETED) {
            // Gone without being printed.
            held_.erase(jobId);
            return std::nullopt;
        }
        // Each status before completion refreshes the held copy, as the spooler may drop the job
        // before its final notification is handled. A failed read leaves the earlier copy in
        // place.
        if (auto job = read(jobId)) hold(jobId, std::move(*job));
        return std::nullopt;
    }
    // Noted before the read and the user check, so a job that finishes with PRINTED and then
    // COMPLETE in separate notifications gives one report, and another user's job isn't examined
    // again. The 65th id pushes out the oldest.
    reported_.push_back(jobId);
    if (reported_.size() > kRememberedReports) reported_.pop_front();
    // Read again at completion, since values such as the page count can have changed since the
    // held copy was made. The held copy is the fallback, and its entry goes away either way.
    std::optional<sp::JobInfo> job = read(jobId);
    auto it = held_.find(jobId);
    if (it != held_.end()) {
        if (!job) job = std::move(it->second.job);
        held_.erase(it);
    }
    if (!job) return std::nullopt;
    // The owner is known just from the record, so the filter comes after the read. The comparison
    // is exact, including case.
    if (!userName_.empty() && job->pUserName.str() != userName_) return std::nullopt;
    return job;
}

// --- reports -----------------------------------------------------------------------------

PrintJobData makePrintJobData(const JobMonitorTarget& target, const JobMonitorContext& context,
                              const sp::JobInfo& job) {
    PrintJobData d;
    // Any value other than 1 becomes 0, so a target flag of 2 is sent as 0.
    d.reportFlag = target.reportFlag == 1 ? 1 : 0;
    d.osMajor = context.osMajor;
    d.osMinor = context.osMinor;
    d.servicePackMajor = context.servicePackMajor;
    d.servicePackMinor = context.servicePackMinor;
    d.processorArchitecture = context.processorArchitecture;
    // A job may come without a device mode; colour, copies, duplex and paper size then keep the
    // defaults of PrintJobData.
    if (job.pDevMode) {
        d.color = static_cast<uint16_t>(job.pDevMode->dmColor);
        d.copies = static_cast<uint16_t>(job.pDevMode->dmCopies);
        d.duplex = static_cast<uint16_t>(job.pDevMode->dmDuplex);
        d.paperSize = static_cast<uint16_t>(job.pDevMode->dmPaperSize);
    }
    d.printerName = job.pPrinterName.str();
    // Keeps the low 16 bits: 65535 pages pass unchanged, while 70000 become 4464.
    d.totalPages = static_cast<uint16_t>(job.TotalPages & 0xFFFF);
    d.userName = job.pUserName.str();
    d.domain = context.domain;
    d.document = job.pDocument.str();
    d.driverName = job.pDriverName.str();
    d.machineName = target.useFixedMachineName == 1 ? target.fixedMachineName : job.pMachineName.str();
    d.notifyName = job.pNotifyName.str();
    d.shareName = target.shareName;
    d.serverName = target.serverName;
    d.location = target.location;
    d.comment = target.comment;
    d.portMonitor = target.portMonitor;
    d.portName = target.portName;
    d.address = target.address;
    d.resolvedAddress = context.resolvedAddress;
    d.lprQueue = target.lprQueue;
    d.portNumber = target.portNumber;
    d.snmpCommunity = target.snmpCommunity;
    d.snmpIndex = target.snmpIndex;
    d.productType = context.productType;
    d.jobSize = job.Size;
    return d;
}

int jobDetectedThread(std::unique_ptr<JobReportTask> task) {
    if (!task || !task->data) return 1;
    std::unique_ptr<trans::CQVLCommClass> connection;
    try {
        // A constructor that throws ends the report with 1, before any box or log line.
        connection = std::make_unique<trans::CQVLCommClass>(task->serverAddress, task->serverPort);
    } catch (const std::exception&) {
        return 1;
    }
    const bool verbose = task->verbose != 0;
    // Boxes need both switches: showMessages has no effect unless verbose is set.
    const bool messages = verbose && task->showMessages != 0;
    if (verbose) {
        // The send below waits until this box returns, so a hook that waits for the user delays
        // the report. The answer isn't looked at.
        if (messages) showMessageBox("Press OK to send data to server", "Print job detected");
        writeInventoryLog("sending print job info to server for printer " +
                              platform::text::toUtf8(task->data->printerName, platform::text::substitute),
                          platform::text::toUtf8(task->data->document, platform::text::substitute));
    }
    // The result chooses the text of the closing box and nothing else; the return value stays 0
    // after a failed send, and nothing here retries.
    const int result = connection->sendPrintJobInfo(*task->data);
    if (messages) {
        const char* text =
            result == 0 ? "Successfully sent print job data to server" : "Failed to send print job data to server";
        showMessageBox(text, text);
    }
    return 0;
}

// --- the watcher ---------------------------------------------------------------------------

int printerChangeWatcherThread(JobMonitorTarget target) {
    // A default-made stop token has no stop state, so stop_requested() stays false and the loop
    // has no end of its own.
    return printerChangeWatcherThread(std::move(target), std::stop_token{});
}

int printerChangeWatcherThread(JobMonitorTarget target, std::stop_token stop, JobWatcherHooks hooks) {
    JobMonitorContext context = takeContext();
    sp::ScopedPrinter printer;
    // A printer that can't be opened at the start ends the watcher, whereas one lost later is
    // tried again every second.
    if (!openForJobs(target.printerName, printer)) return 0;
    // Resolved once, so a host name that gets another address later is still reported with this
    // one.
    context.resolvedAddress = resolveAddressText(target.address);

    const JobReportLauncher launch = hooks.launch ? hooks.launch : JobReportLauncher(launchDetached);
    const bool verbose = target.verbose != 0;
    const std::string printerUtf8 = platform::text::toUtf8(target.printerName, platform::text::substitute);
    JobWatchState state(target.userName);
    sp::PrinterNotifyOptions options;
    options.Version = 2;
    // The subscription names the job status field alone, and the registration below passes 0 as
    // its change flags, so job status is all that is asked for.
    options.Types.push_back({sp::JOB_NOTIFY_TYPE, {sp::JOB_NOTIFY_FIELD_STATUS}});
    // A stop request ends the waits at once (the stop token sets the event).
    platform::sync::Event stopped;
    // Declared after the event, so it is destroyed first, and its destructor waits for a callback
    // still running on another thread; the event thus outlives every use. If stop was already
    // requested, the callback runs right here.
    std::stop_callback onStop(stop, [&stopped] { stopped.set(); });
    const auto sleepFor = [&stopped](std::chrono::milliseconds time) { stopped.wait(time); };
    sp::ChangeHandle change = nullptr;

    while (!stop.stop_requested()) {
        if (!change) {
            // After a failed read the printer and its notification are made
            // anew: a spooler that was restarted has forgotten both.
            if (!printer && !openForJobs(target.printerName, printer)) {
                sleepFor(1000ms);
                continue;
            }
            if (sp::findFirstPrinterChangeNotification(printer.get(), 0, 0, &options, &change) != sp::ERROR_SUCCESS) {
                change = nullptr;
                printer.reset();
                sleepFor(1000ms);
                continue;
            }
            // Called once the registration stands, so a caller that waits for this hook can print
            // without losing the job's notifications.
            if (hooks.watching) hooks.watching();
        }
        // Waits without a time limit; a stop request ends the wait through the event's descriptor.
        const uint32_t waited = sp::waitForPrinterChange(change, -1, stopped.fd());
        if (waited == sp::WAIT_TIMEOUT || stop.stop_requested()) continue;
        uint32_t flags = 0;
        sp::PrinterNotifyInfo info;
        if (waited != 0 || sp::findNextPrinterChangeNotification(change, &flags, nullptr, &info) != sp::ERROR_SUCCESS) {
            // The notification handle is closed before the printer handle it was made from. The
            // null values send the next round through the set-up above, while state keeps its held
            // jobs and reported ids across the reconnect.
            sp::findClosePrinterChangeNotification(change);
            change = nullptr;
            printer.reset();
            sleepFor(1000ms);
            continue;
        }
        for (const auto& entry : info.aData) {
            // One notification can carry several entries, and each is handled on its own, in the
            // order received.
            if (entry.Type != sp::JOB_NOTIFY_TYPE || entry.Field != sp::JOB_NOTIFY_FIELD_STATUS) continue;
            const uint32_t jobId = entry.Id;
            const uint32_t status = entry.adwData[0];
            if (verbose)
                writeInventoryLog("printer event notification detected on " + printerUtf8,
                                  jobStatusText(status) + "\n");
            auto job = state.onStatus(jobId, status, [&](uint32_t id) { return readJob(printer.get(), id); });
            if (!job) continue;
            // The task gets its own copies of the values, because a detached report thread may
            // still run after this watcher and its target are gone.
            auto task = std::make_unique<JobReportTask>();
            task->serverAddress = target.serverAddress;
            task->serverPort = target.serverPort;
            task->data = std::make_unique<PrintJobData>(makePrintJobData(target, context, *job));
            task->verbose = target.verbose;
            // With verbose set, product type 3 gets the log without boxes. Without verbose the
            // value 1 has no effect, as jobDetectedThread tests verbose first.
            task->showMessages = verbose ? (context.productType == 3 ? 0 : 1) : 1;
            launch(std::move(task));
        }
    }
    // The handle is null when the stop came during a pause between attempts, so there may be
    // nothing to close.
    if (change) sp::findClosePrinterChangeNotification(change);
    return 0;
}
