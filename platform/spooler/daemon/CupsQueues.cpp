#include "platform/spooler/daemon/CupsQueues.h"

#include <cstdio>

#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/spooler/cups/CupsMirror.h"
#include "platform/spooler/daemon/Store.h"
#include "platform/text/Text.h"

namespace platform::spooler::daemon {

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

void log(const std::string& line) { std::fprintf(stderr, "spoolerd: %s\n", line.c_str()); }

}  // namespace

void CupsQueues::start() {
    const bool byDefault = paths::root() == std::filesystem::path(paths::kDefaultRoot);
    enabled_ = spoolerSetting(u"CupsQueues", byDefault ? 1 : 0) != 0;
    {
        registry::Key key;
        if (registry::openKey(registry::Root::localMachine(), kPrintKey, registry::KEY_READ, key) == ERROR_SUCCESS)
            server_ = utf8(readString(key, u"CupsServer"));
    }
    if (!enabled_) return;
    server_ = Scheduler(server_).server();
    {
        std::lock_guard lock(mu_);
        all_ = true;
    }
    thread_ = std::thread(&CupsQueues::loop, this);
}

void CupsQueues::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void CupsQueues::changed(const std::u16string& printer) {
    if (!enabled_) return;
    {
        std::lock_guard lock(mu_);
        pending_.insert(printer);
    }
    cv_.notify_all();
}

void CupsQueues::loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return stopping_ || all_ || !pending_.empty(); });
        if (stopping_) return;
        const bool all = all_;
        std::set<std::u16string> names;
        names.swap(pending_);
        all_ = false;
        lock.unlock();
        std::string report;
        if (all) {
            bringAllInLine(&report);
        } else {
            for (const auto& name : names)
                if (!bringInLine(name, &report)) break;
        }
        lock.lock();
    }
}

void CupsQueues::logUnreachable(const std::string& why) {
    std::lock_guard lock(mu_);
    if (unreachableLogged_) return;
    unreachableLogged_ = true;
    log(why + ": the printers are not offered to applications ('spoolctl cups-offer' offers them once it runs)");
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
        unreachableLogged_ = false;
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
        log(*report);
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
    if (scheduler.offer({utf8(rec.name), utf8(rec.location)}, &why)) {
        *report = "printer \"" + utf8(rec.name) + "\" is offered to applications as CUPS queue \"" +
                  cups::queueName(utf8(rec.name)) + "\" at " + scheduler.server() +
                  (why.empty() ? "" : " (" + why + ")");
    } else {
        *report = "printer \"" + utf8(rec.name) + "\" is not offered to applications: " + why;
        ok = false;
    }
    log(*report);
    return ok;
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
    for (const auto& name : listPrinters()) {
        if (withdrawn(name)) continue;
        std::string line;
        add(bringInLine(name, &line), line);
    }
    *report = lines.empty() ? "the spooler has no printers to offer" : lines;
    return ok;
}

bool CupsQueues::offer(const std::u16string& printer, std::string* report) {
    if (server_.empty()) server_ = Scheduler("").server();
    if (printer.empty()) return bringAllInLine(report);
    const auto stored = findPrinter(printer);
    if (!stored) {
        *report = "there is no printer \"" + utf8(printer) + "\"";
        return false;
    }
    if (const uint32_t rc = setWithdrawn(*stored, false); rc != ERROR_SUCCESS) {
        *report = "the printer's setting could not be written: " + platform::win::describeError(rc);
        return false;
    }
    return bringInLine(*stored, report);
}

bool CupsQueues::withdraw(const std::u16string& printer, std::string* report) {
    if (server_.empty()) server_ = Scheduler("").server();
    const auto stored = findPrinter(printer);
    if (stored) {
        if (const uint32_t rc = setWithdrawn(*stored, true); rc != ERROR_SUCCESS) {
            *report = "the printer's setting could not be written: " + platform::win::describeError(rc);
            return false;
        }
    }
    return bringInLine(stored ? *stored : printer, report);
}

}  // namespace platform::spooler::daemon
