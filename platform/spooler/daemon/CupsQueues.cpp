#include "platform/spooler/daemon/CupsQueues.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/eventlog/Journal.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/spooler/cups/CupsMirror.h"
#include "platform/spooler/daemon/Store.h"
#include "platform/text/Text.h"

namespace platform::spooler::daemon {

namespace fs = std::filesystem;
namespace text = platform::text;
using platform::spooler::cups::Scheduler;

namespace {

constexpr char16_t kWithdrawnValue[] = u"CupsQueue";

std::string utf8(const std::u16string& s) { return text::toUtf8(s, text::substitute); }

bool withdrawn(const std::u16string& printer) {
    registry::Key key;
    if (registry::openKey(registry::Root::localMachine(), printerKeyPath(printer), registry::KEY_READ, key) !=
        ERROR_SUCCESS)
        return false;
    return readDword(key, kWithdrawnValue, 1) == 0;
}

uint32_t setWithdrawn(const std::u16string& printer, bool value) {
    registry::Key key;
    uint32_t rc =
        registry::openKey(registry::Root::localMachine(), printerKeyPath(printer), registry::KEY_ALL_ACCESS, key);
    if (rc != ERROR_SUCCESS) return rc;
    if (!value) {
        rc = key.deleteValue(kWithdrawnValue);
        return rc == platform::win::ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    }
    return writeDword(key, kWithdrawnValue, 0);
}

// At `priority` in the journal: a queue offered or taken away is routine
// (info), no scheduler to offer to is a notice, what fails a warning.
void log(int priority, const std::string& line) { eventlog::writeStderrLine(priority, "spoolerd: " + line); }

// A scheduler reached over TCP is tried again this often while it does not
// answer; one whose socket is there but does not answer yet (starting, or a
// dead one's file) every second, this many times.
constexpr std::chrono::minutes kTcpRetry{1};
constexpr int kStartingTries = 30;

std::string configuredServer() {
    registry::Key key;
    if (registry::openKey(registry::Root::localMachine(), kPrintKey, registry::KEY_READ, key) != ERROR_SUCCESS)
        return {};
    return utf8(readString(key, u"CupsServer"));
}

}  // namespace

void CupsQueues::start(std::function<bool(const std::u16string& ports)> productPort) {
    productPort_ = std::move(productPort);
    const bool byDefault = paths::root() == std::filesystem::path(paths::kDefaultRoot);
    enabled_ = spoolerSetting(u"CupsQueues", byDefault ? 1 : 0) != 0;
    claimedNames_ = spoolerSetting(u"CupsClaimedUserNames", 0) != 0;
    server_ = configuredServer();
    if (!enabled_) return;
    {
        std::lock_guard lock(mu_);
        all_ = true;
    }
    thread_ = std::thread(&CupsQueues::loop, this);
}

void CupsQueues::stop() {
    records_.stop();
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.set();
    if (thread_.joinable()) thread_.join();
    if (watch_ >= 0) ::close(watch_);
    watch_ = -1;
}

void CupsQueues::changed(const std::u16string& printer) {
    if (!enabled_) return;
    {
        std::lock_guard lock(mu_);
        pending_.insert(printer);
    }
    wake_.set();
}

void CupsQueues::loop() {
    for (;;) {
        bool all = false;
        std::set<std::u16string> names;
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            wake_.reset();
            all = all_;
            names.swap(pending_);
            all_ = false;
        }
        std::string report;
        if (all) {
            bringAllInLine(&report);
        } else {
            for (const auto& name : names)
                if (!bringInLine(name, &report) && schedulerAway()) break;
        }
        bool missed = false;
        {
            std::lock_guard lock(mu_);
            // What the scheduler did not hear of while it was away: all of
            // it is brought in line once it answers.
            if (unreachable_) all_ = true;
            missed = unreachable_;
        }
        if (missed) {
            waitForScheduler();
        } else if (waitForChange()) {
            std::lock_guard lock(mu_);
            all_ = true;
        }
    }
}

bool CupsQueues::waitForChange() {
    std::string why;
    if (watch_ < 0) watch_ = Scheduler(server_).watch(&why);
    if (watch_ < 0) {
        // Gone since it answered (reloading, stopping): said and waited for
        // as a scheduler away, and everything is brought in line when it
        // answers.
        logUnreachable(why);
        return false;
    }
    pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {watch_, POLLIN, 0}};
    const bool withWake = wake_.fd() >= 0;
    for (;;) {
        const int rc = ::poll(withWake ? fds : fds + 1, withWake ? 2 : 1, withWake ? -1 : 100);
        if (wake_.isSet()) return false;
        if (rc > 0 && fds[1].revents) break;
    }
    // Ended by the scheduler (or a word of its own, which it never sends
    // unasked): its rules may be other now.
    ::close(watch_);
    watch_ = -1;
    return true;
}

void CupsQueues::logOutcome(const std::u16string& printer, int priority, const std::string& line) {
    {
        std::lock_guard lock(mu_);
        std::string& last = lastLogged_[printer];
        if (last == line) return;
        last = line;
    }
    log(priority, line);
}

void CupsQueues::waitForScheduler() {
    const fs::path socket = server_.empty() ? fs::path(cups::kDefaultSocket)
                            : server_[0] == '/' ? fs::path(server_)
                                                : fs::path();
    if (socket.empty()) {
        (void)wake_.wait(kTcpRetry);
        return;
    }
    // A scheduler makes its socket when it starts: its folder (or the nearest
    // one above that exists) is watched for it.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    std::error_code ec;
    fs::path dir = socket.parent_path();
    while (!fs::is_directory(dir, ec) && dir.has_relative_path()) dir = dir.parent_path();
    if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
        if (watch >= 0) ::close(watch);
        (void)wake_.wait(kTcpRetry);
        return;
    }
    // Made before the watch, or there and not answering yet.
    if (fs::exists(socket, ec) && startingTries_ < kStartingTries) {
        ++startingTries_;
        ::close(watch);
        (void)wake_.wait(std::chrono::seconds(1));
        return;
    }
    pollfd fds[2] = {{watch, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    while (::poll(fds, wake_.fd() < 0 ? 1 : 2, wake_.fd() < 0 ? 100 : -1) == 0 && !wake_.isSet()) {
    }
    ::close(watch);
    startingTries_ = 0;
}

void CupsQueues::logUnreachable(const std::string& why) {
    std::lock_guard lock(mu_);
    unreachable_ = true;
    unreachableWhy_ = why;
    if (unreachableLogged_) return;
    unreachableLogged_ = true;
    log(eventlog::kJournalNotice, why + ": the printers are not offered to applications until it answers");
}

bool CupsQueues::bringInLine(const std::u16string& printer, std::string* report) {
    const Scheduler scheduler(server_);
    std::string why;
    if (!scheduler.reachable(&why)) {
        logUnreachable(why);
        *report = why;
        return false;
    }
    {
        std::lock_guard lock(mu_);
        if (unreachableLogged_)
            log(eventlog::kJournalInfo, "the CUPS scheduler at " + scheduler.server() + " answers again");
        unreachableLogged_ = false;
        unreachable_ = false;
        startingTries_ = 0;
    }
    const auto stored = findPrinter(printer);
    bool ok = true;
    auto take = [&](const std::u16string& name) {
        if (scheduler.withdraw(utf8(name), &why)) {
            *report = "printer \"" + utf8(name) + "\" is not offered to applications";
        } else {
            *report = why;
            ok = false;
        }
        logOutcome(name, ok ? eventlog::kJournalInfo : eventlog::kJournalWarning, *report);
    };
    // A name that is gone, withdrawn or now spelt otherwise loses its queue.
    if (!stored || withdrawn(*stored)) {
        take(printer);
        if (stored && *stored != printer) take(*stored);
        return ok;
    }
    if (*stored != printer) take(printer);
    PrinterRecord rec;
    if (loadPrinter(*stored, rec) != ERROR_SUCCESS) return ok;
    why.clear();
    if (waitsForRecord(rec.name)) {
        // Watched from before the withdrawal: a record written meanwhile brings it in line again.
        records_.add(rec.name);
        const bool gone = scheduler.withdraw(utf8(rec.name), &why);
        *report = "printer \"" + utf8(rec.name) + "\" is not offered to applications: it is on a port of the " +
                  utf8(kProductMonitor) + " monitor and no queue record names it, so its jobs are kept paused; " +
                  "it is offered once one does" + (gone ? "" : " (" + why + ")");
        logOutcome(rec.name, eventlog::kJournalWarning, *report);
        return false;
    }
    if (scheduler.offer({utf8(rec.name), utf8(rec.location)}, claimedNames_, &why)) {
        *report = "printer \"" + utf8(rec.name) + "\" is offered to applications as CUPS queue \"" +
                  cups::queueName(utf8(rec.name)) + "\" at " + scheduler.server() +
                  (why.empty() ? "" : " (" + why + ")");
        // Offered with a reservation is worth a warning.
        logOutcome(rec.name, why.empty() ? eventlog::kJournalInfo : eventlog::kJournalWarning, *report);
        if (why.empty()) {
            // A scheduler that takes claimed names again is said again.
            std::lock_guard lock(mu_);
            claimedLogged_ = false;
        }
        return ok;
    }
    // A scheduler that ended the connection or went away meanwhile
    // (reloading, stopping) says nothing of the printer: everything is
    // brought in line once it answers again.
    std::string away;
    if (why.find(cups::kConnectionEnded) != std::string::npos || !scheduler.reachable(&away)) {
        *report = away.empty() ? why : away;
        logUnreachable(*report);
        return false;
    }
    *report = "printer \"" + utf8(rec.name) + "\" is not offered to applications: " + why;
    // That the scheduler takes claimed names is said once; the rest once per
    // printer.
    if (why.find(cups::kNoProof) == std::string::npos) {
        logOutcome(rec.name, eventlog::kJournalWarning, *report);
        return false;
    }
    bool first = false;
    {
        std::lock_guard lock(mu_);
        first = !claimedLogged_;
        claimedLogged_ = true;
        lastLogged_[rec.name] = *report;
    }
    if (first) log(eventlog::kJournalWarning, "the printers are not offered to applications: " + why);
    return false;
}

bool CupsQueues::waitsForRecord(const std::u16string& printer) {
    const auto stored = findPrinter(printer);
    PrinterRecord rec;
    return stored && loadPrinter(*stored, rec) == ERROR_SUCCESS && productPort_ && productPort_(rec.portName) &&
           !hasQueueRecord(rec.name);
}

bool CupsQueues::schedulerAway() {
    std::lock_guard lock(mu_);
    return unreachable_;
}

bool CupsQueues::bringAllInLine(std::string* report) {
    const Scheduler scheduler(server_);
    std::string why;
    const auto mirrors = scheduler.mirrors(&why);
    if (!mirrors) {
        logUnreachable(why);
        *report = why;
        return false;
    }
    bool ok = true;
    std::string lines;
    auto add = [&](bool done, const std::string& line) {
        ok = ok && done;
        if (!lines.empty()) lines += "\n";
        lines += line;
    };
    // Queues of printers this spooler no longer has.
    for (const auto& [queue, printer] : *mirrors) {
        const std::u16string name = text::toUtf16(printer, text::substitute);
        const auto stored = findPrinter(name);
        if (stored && *stored == name && !withdrawn(*stored)) continue;
        std::string line;
        add(bringInLine(name, &line), line);
    }
    std::vector<std::u16string> kept;
    for (const auto& name : listPrinters()) {
        if (withdrawn(name)) {
            kept.push_back(name);
            continue;
        }
        std::string line;
        add(bringInLine(name, &line), line);
    }
    for (const auto& name : kept)
        add(true, "printer \"" + utf8(name) + "\" is not offered: it was withdrawn (spoolctl cups-offer \"" +
                      utf8(name) + "\" offers it)");
    *report = lines.empty() ? "the spooler has no printers" : lines;
    return ok;
}

std::string CupsQueues::state(const std::u16string& printer) {
    if (!enabled_)
        return "not offered to applications: CupsQueues is 0 (spoolerd reads it at its start)";
    const auto stored = findPrinter(printer);
    if (!stored) return "there is no printer \"" + utf8(printer) + "\"";
    if (withdrawn(*stored))
        return "not offered to applications: withdrawn (spoolctl cups-offer \"" + utf8(*stored) + "\" offers it)";
    std::lock_guard lock(mu_);
    if (unreachable_) return "not offered to applications: " + unreachableWhy_;
    const auto last = lastLogged_.find(*stored);
    if (last == lastLogged_.end()) return "not offered yet: spoolerd is bringing it in line with CUPS";
    // The logged line without the printer's name it starts with.
    const std::string named = "printer \"" + utf8(*stored) + "\" ";
    return last->second.rfind(named, 0) == 0 ? last->second.substr(named.size()) : last->second;
}

bool CupsQueues::offer(const std::u16string& printer, std::string* report) {
    if (printer.empty()) return bringAllInLine(report);
    return choose(printer, true, report);
}

bool CupsQueues::withdraw(const std::u16string& printer, std::string* report) { return choose(printer, false, report); }

// All of it or none: the printer's setting changes only once the scheduler
// has done what it says, so that what CUPS has stays what the setting says.
bool CupsQueues::choose(const std::u16string& printer, bool offer, std::string* report) {
    const auto stored = findPrinter(printer);
    if (!stored) {
        *report = "there is no printer \"" + utf8(printer) + "\"";
        return false;
    }
    const bool wasWithdrawn = withdrawn(*stored);
    const bool change = wasWithdrawn == offer;
    const std::string nothing = offer ? "nothing was offered: " : "nothing was withdrawn: ";
    if (change) {
        if (const uint32_t rc = setWithdrawn(*stored, !offer); rc != ERROR_SUCCESS) {
            *report = nothing + "the printer's setting could not be written: " + platform::win::describeError(rc);
            return false;
        }
    }
    if (bringInLine(*stored, report)) return true;
    const uint32_t undo = change ? setWithdrawn(*stored, wasWithdrawn) : ERROR_SUCCESS;
    if (undo != ERROR_SUCCESS) {
        *report = "CUPS did not follow (" + *report + "), yet the printer's setting says " +
                  (offer ? "offered" : "withdrawn") + ": it could not be set back: " +
                  platform::win::describeError(undo);
        return false;
    }
    *report = nothing + *report;
    if (change)
        *report += "; printer \"" + utf8(*stored) + (offer ? "\" stays withdrawn" : "\" keeps its CUPS queue");
    return false;
}

}  // namespace platform::spooler::daemon

namespace platform::spooler::daemon {

bool CupsQueues::withdrawAll(std::string* report) {
    const Scheduler scheduler(configuredServer());
    std::string why;
    const auto mirrors = scheduler.mirrors(&why);
    if (!mirrors) {
        *report = why + ": no CUPS queue was withdrawn";
        return false;
    }
    bool ok = true;
    std::string lines;
    for (const auto& [queue, printer] : *mirrors) {
        if (!lines.empty()) lines += "\n";
        // A queue of another name with the backend's device is an
        // administrator's own: it is left to the administrator.
        if (queue != cups::queueName(printer)) {
            lines += "CUPS queue \"" + queue + "\" prints to printer \"" + printer +
                     "\" but is not one the spooler made: it stays (lpadmin -x " + queue + " removes it)";
            continue;
        }
        const bool done = scheduler.withdraw(printer, &why);
        ok = ok && done;
        lines += done ? "CUPS queue \"" + queue + "\" of printer \"" + printer + "\" withdrawn" : why;
    }
    *report = lines.empty() ? "the CUPS scheduler at " + scheduler.server() + " has no queue of this spooler" : lines;
    return ok;
}

}  // namespace platform::spooler::daemon
