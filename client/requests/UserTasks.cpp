/*
 * Applies stored device modes to the user's printers, starts change watchers for printer
 * connections, and reacts when the stored Short ID is cleared. The three tasks share no state and
 * do not depend on each other's order. The first two run through a list once and return how many
 * entries succeeded, while the Short ID watcher occupies its calling thread until it is stopped or
 * fails.
 */
#include "client/requests/UserTasks.h"

#include <thread>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/printers/PrinterInventory.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/security/SecurityHelpers.h"
#include "platform/spooler/Spooler.h"

namespace quorvel::tray {

namespace sp = platform::spooler;

namespace {
constexpr char16_t kClientKey[] = u"Software\\Quorvel\\QuorvelClient";
// A device mode bigger than this is not a device mode.
constexpr uint32_t kMaxDevmode = 1u << 20;
}  // namespace

bool applyUserDevmode(const std::u16string& printer, sp::DevMode& devMode) {
    sp::PrinterHandle h = nullptr;
    sp::PrinterDefaults defaults;
    defaults.DesiredAccess = sp::PRINTER_ACCESS_USE;
    if (sp::openPrinter(printer, &h, &defaults) != 0) return false;
    // The same structure is input and output: the driver merges the stored settings into a device
    // mode it accepts, and that result, not the raw stored bytes, is written below. The caller's
    // `devMode` is therefore changed.
    bool ok = sp::documentProperties(nullptr, h, printer, &devMode, &devMode, sp::DM_IN_BUFFER | sp::DM_OUT_BUFFER) ==
              sp::IDOK;
    if (ok) {
        sp::PrinterInfo info;
        info.pDevMode = devMode;
        ok = sp::setPrinter(h, 9, &info, 0) == 0;
    }
    // Reached on success and on failure alike, so the handle is released once it has been opened.
    sp::closePrinter(h);
    return ok;
}

int applyPerUserDevmodes() {
    std::vector<std::u16string> queues;
    client::CregistryClient::regListMachineQueues(queues);
    int applied = 0;
    for (const std::u16string& queue : queues) {
        const std::u16string printer = client::CregistryClient::regReadQueueLocalName(queue);
        // A queue without a local name has no printer to apply anything to. This and the later
        // checks skip just the one queue, so a bad entry does not stop the rest.
        if (printer.empty()) continue;
        const std::u16string key = u"SOFTWARE\\Quorvel\\Queues\\" + queue;
        if (regReadDword(HKEY_LOCAL_MACHINE, key, u"ApplyPerUserDevmode") != 1) continue;
        uint32_t size = 0;
        // The call without a buffer only asks for the size. The limit of 1,048,576 bytes is
        // checked before the buffer is allocated, so a wrong value in the registry cannot cause a
        // huge allocation.
        regReadBinary(HKEY_LOCAL_MACHINE, key, u"devmode", nullptr, 0, &size);
        if (size == 0 || size > kMaxDevmode) continue;
        std::vector<uint8_t> bytes(size);
        if (!regReadBinary(HKEY_LOCAL_MACHINE, key, u"devmode", bytes.data(), size, &size)) continue;
        sp::DevMode dm;
        if (!sp::DevMode::fromBytes(bytes.data(), bytes.size(), dm)) continue;
        if (applyUserDevmode(printer, dm)) ++applied;
    }
    return applied;
}

std::vector<JobMonitorTarget> uncPrinterTargets(const std::string& host, uint16_t port) {
    std::u16string user, domain;
    getLoggedOnUser(user, domain);
    CPrinterInventoryList list;
    enumeratePrinterInventory(list, sp::PRINTER_ENUM_CONNECTIONS, 1, 1, 1, 1, 1, 1);
    std::vector<JobMonitorTarget> out;
    for (const auto& p : list) {
        JobMonitorTarget t;
        t.printerName = p->getPrinterName();
        t.userName = user;
        t.serverAddress = host;
        t.serverPort = port;
        t.shareName = p->getShareName();
        t.serverName = p->getServerName();
        t.location = p->getLocation();
        t.comment = p->getComment();
        t.portMonitor = p->getPortMonitor();
        t.portName = p->getPortName();
        t.lprQueue = p->getLprQueue();
        t.snmpCommunity = p->getSnmpCommunity();
        t.portNumber = static_cast<uint16_t>(p->getPortNumber());
        t.snmpIndex = static_cast<uint8_t>(p->getSnmpIndex());
        // The IP address is preferred and the host name is used only when there is none; the
        // result is empty if both are.
        t.address = p->getIpAddress().empty() ? p->getHostName() : p->getIpAddress();
        out.push_back(std::move(t));
    }
    return out;
}

int monitorJobsUnc(const UncMonitorOptions& options) {
    // Blocks the calling thread, 10 seconds by default, so this belongs on a background thread.
    std::this_thread::sleep_for(options.delay);
    int started = 0;
    for (JobMonitorTarget& t : uncPrinterTargets(options.serverHost, options.serverPort)) {
        if (options.startWatcher) {
            // A refused start ends the loop and is not counted. If the third of five connections
            // is refused, two watchers run and 2 is returned.
            if (!options.startWatcher(std::move(t))) break;
        } else {
            try {
                // The record is moved into the thread's own closure, so it outlives this loop;
                // `mutable` is needed to move it on from there. Nothing joins the thread.
                std::thread([t = std::move(t)]() mutable { printerChangeWatcherThread(std::move(t)); }).detach();
            } catch (const std::system_error&) {
                break;
            }
        }
        ++started;
    }
    return started;
}

void monitorRequestGuestPrint(const GuestPrintOptions& options) {
    try {
        std::u16string previous = regReadString(HKEY_CURRENT_USER, kClientKey, u"ShortID");
        quorvel::logging::RegistryKeyWatcher watcher(HKEY_CURRENT_USER, kClientKey);
        // Caught below, so a key that cannot be opened ends in the same message box as other
        // errors.
        if (watcher.openResult() != 0) throw std::runtime_error("key");
        while (!options.running || options.running->load()) {
            // With a stop descriptor the wait has no time limit. Only `running` ends the loop
            // normally, so it must be false before the descriptor becomes readable.
            if (!watcher.waitForChange(options.stopFd >= 0 ? 0xFFFFFFFFu : 200, options.stopFd)) continue;
            std::u16string current = regReadString(HKEY_CURRENT_USER, kClientKey, u"ShortID");
            // The watcher reports changes to the key as a whole, so the value is compared here.
            // Going from "1234" to empty triggers the hooks; a first code, or one code replacing
            // another, only updates `previous`.
            if (!previous.empty() && current.empty()) {
                if (options.recreateSessions) options.recreateSessions();
                if (options.closeOpenMessageBox) options.closeOpenMessageBox();
            }
            previous = std::move(current);
        }
    } catch (const std::exception&) {
        if (options.ui) options.ui->showHtmlMessage(u"monitorRequestGuestPrint failed", u"Quorvel", 16);
    }
}

}  // namespace quorvel::tray
