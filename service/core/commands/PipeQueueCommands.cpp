// The service pipe's queue commands and the operations behind hooking and
// unhooking a local printer.
#include <algorithm>
#include <csignal>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/logging/Logging.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/printers/PrinterInventory.h"
#include "foundation/src/text/StringUtils.h"
#include "platform/WinError.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/common/FileHelpers.h"
#include "service/core/base/CQVLService.h"
#include "service/core/commands/PipeCommands.h"
#include "service/core/install/QueueInstall.h"
#include "service/core/jobs/JobSupervision.h"
#include "service/core/jobs/QueueMaintenance.h"
#include "service/core/listeners/SpoolerJobMonitor.h"
#include "service/queues/printers/PrinterSecurity.h"
#include "service/queues/printers/PrinterUtils.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

namespace sp = platform::spooler;

namespace {

constexpr uint32_t kAttributeQueued = 0x1;
constexpr uint32_t kAttributeDirect = 0x2;
constexpr uint32_t kAttributeKeepPrintedJobs = 0x100;

uint8_t okOr2(bool ok) { return ok ? 1 : 2; }

// A command that did not do what was asked: the event log says why.
void commandFailed(const char* command, const std::string& why) {
    quorvel::logging::logToEventLog(2, "PipeQueueCommands.cpp", command, __LINE__,
                                    std::string(command) + " failed: " + why);
}

// Answers 2 naming the queues (printers) that should have gone and stayed.
void replyNotDeleted(const char* command, const std::vector<std::u16string>& kept, ServicePipeResponder& reply) {
    std::u16string names;
    for (const auto& name : kept) names += (names.empty() ? u"\"" : u", \"") + name + u"\"";
    const std::u16string why =
        u"not deleted (the spooler did not delete the printer, or its queue record stayed): " + names;
    commandFailed(command, platform::text::toUtf8(why, platform::text::substitute));
    reply.status(2, why);
}

// A command that needs the spooler, while the spooler does not answer: it
// fails at once, the answer saying why (and what was left as it was).
bool refusedWithoutSpooler(const char* command, const std::string& consequence, ServicePipeResponder& reply) {
    const uint32_t rc = printServerError();
    if (rc == 0) return false;
    const std::string why = "the print spooler does not answer (" + platform::win::describeError(rc) + "); " +
                            consequence;
    commandFailed(command, why);
    reply.status(2, platform::text::toUtf16(why, platform::text::substitute));
    return true;
}

bool windows8OrLater(const CQVLService& service) {
    const OsVersionFacts& os = service.getOsVersion();
    return os.major >= 10 || (os.major == 6 && os.minor >= 2);
}

// Tells a server that a queue was removed (kind 0) or unhooked (1).
void notifyQueueGone(const CQVLService& service, const std::string& ip, uint16_t port, const std::u16string& queue,
                     int16_t kind, const std::u16string& user, const std::u16string& domain) {
    auto comm = std::make_unique<trans::CQVLCommClass>(ip, port);
    comm->sendCommand22(platform::text::toUtf8(queue, platform::text::substitute), kind, std::string(),
                        service.getComputerName(), user, domain);
}

void notifyQueueServer(const CQVLService& service, const std::u16string& queue, const std::u16string& user,
                       const std::u16string& domain) {
    const ServerEndpoint server = readServerEndpoint(CregistryClient::regReadQueueServerUuid(queue));
    notifyQueueGone(service, server.host, server.port, queue, 0, user, domain);
}

// The driver names of every printer of the workstation (local printers and
// connections); false when the spooler does not list them.
bool printerDriverNames(std::vector<std::u16string>& out) {
    out.clear();
    const uint32_t flags = sp::PRINTER_ENUM_LOCAL | sp::PRINTER_ENUM_CONNECTIONS;
    std::vector<sp::PrinterInfo> printers;
    uint32_t needed = 0, count = 0;
    const uint32_t rc = sp::enumPrinters(flags, u"", 2, nullptr, 0, &needed, &count);
    if (rc == sp::ERROR_SUCCESS) return true;  // no printers at all
    if (rc != sp::ERROR_INSUFFICIENT_BUFFER ||
        sp::enumPrinters(flags, u"", 2, &printers, needed, &needed, &count) != sp::ERROR_SUCCESS)
        return false;
    for (const auto& p : printers) out.push_back(p.pDriverName.str());
    return true;
}

// Printers on local ports (COM, USB, DOT, LPT) that are no queue of the product.
std::vector<std::u16string> localPortPrinters() {
    CPrinterInventoryList list;
    enumeratePrinterInventory(list, sp::PRINTER_ENUM_LOCAL, 1, 0, 1, 0, 0, 0);
    std::vector<std::u16string> names;
    for (const auto& p : list) names.push_back(p->getPrinterName());
    return names;
}

// Unhook of one printer or queue; the type-5 work under the queue lock.
bool unhookOne(CQVLService& service, std::u16string queueUuid, std::u16string printer, const std::u16string& user,
               const std::u16string& domain, std::u16string* why = nullptr) {
    if (!queueUuid.empty()) printer = CregistryClient::regReadQueueLocalName(queueUuid);
    if (!printerExists(printer)) return false;
    if (queueUuid.empty()) queueUuid = CregistryClient::regReadPrinterQueueUuid(printer);
    if (queueUuid.empty() || !CregistryClient::regReadQueueLocalPrinter(queueUuid)) return false;
    return unhookQueue(service, queueUuid, user, domain, why);
}

}  // namespace

PipeCommandSeams::PipeCommandSeams()
    : hookAfterFirstPrint(threadHookAfterFirstPrint),
      startJobMonitor([](CQVLService& service, const std::u16string& printerName) {
          return client::startJobMonitor(service, printerName);
      }) {}

PipeCommandSeams& pipeCommandSeams(ServiceParts& parts) { return enterPart(parts.pipeCommands); }

const PipeCommandSeams& pipeCommandSeams(const CQVLService& service) {
    return partOrEmpty(service.parts().pipeCommands);
}

// ---- hooking ---------------------------------------------------------------------

namespace {

// How long an unhook waits for the printer's job monitor to end. The
// monitor looks at its stop request at least twice a second.
constexpr std::chrono::seconds kMonitorStopWait{10};

enum class MonitorStop { NoMonitor, Ended, StillRunning };

// Asks the printer's job monitor to stop and waits, within the bound, until
// it no longer acts on the printer.
MonitorStop stopMonitorAndWait(CQVLService& service, const std::u16string& printerName) {
    // A cooperative stop: the monitor's entry stays until it has ended, so
    // that a service stop waits for it.
    const std::shared_ptr<ServiceThread> monitor = service.requestThreadStop(kThreadJobMonitor, printerName);
    if (!monitor) return MonitorStop::NoMonitor;
    if (monitor->waitEnded(kMonitorStopWait)) return MonitorStop::Ended;
    // It goes on watching the printer, which stays hooked.
    monitor->withdrawStop();
    return monitor->ended() ? MonitorStop::Ended : MonitorStop::StillRunning;
}

}  // namespace

void threadHookAfterFirstPrint(CQVLService& service, const std::atomic<uint8_t>* stopping,
                               const std::u16string& printerName) {
    const auto stopped = [stopping] { return stopping && stopping->load() != 0; };
    // Sleeps in short steps; true when the service stops meanwhile.
    const auto pause = [&](std::chrono::milliseconds total) {
        for (auto slept = std::chrono::milliseconds(0); slept < total; slept += std::chrono::milliseconds(100)) {
            if (stopped()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return stopped();
    };
    sp::PrinterDefaults all;
    all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
    sp::ScopedPrinter printer;
    while (sp::openPrinter(printerName, printer.put(), &all) != sp::ERROR_SUCCESS) {
        if (pause(std::chrono::milliseconds(3000))) return;
    }
    sp::PrinterNotifyOptions options;
    options.Version = 2;
    options.Types.push_back({sp::JOB_NOTIFY_TYPE, {sp::JOB_NOTIFY_FIELD_STATUS}});
    sp::ChangeHandle change = nullptr;
    bool printed = false;
    while (!printed && !stopped()) {
        if (!change && sp::findFirstPrinterChangeNotification(printer.get(), 0, 0, &options, &change) !=
                           sp::ERROR_SUCCESS) {
            // The spooler restarted or the printer went: open it again.
            change = nullptr;
            if (pause(std::chrono::milliseconds(3000))) break;
            (void)sp::openPrinter(printerName, printer.put(), &all);  // a failure meets the next round
            continue;
        }
        const uint32_t waited = sp::waitForPrinterChange(change, 1000);
        if (waited == sp::WAIT_TIMEOUT) continue;
        uint32_t flags = 0;
        sp::PrinterNotifyInfo data;
        if (waited != 0 || sp::findNextPrinterChangeNotification(change, &flags, nullptr, &data) != sp::ERROR_SUCCESS) {
            sp::findClosePrinterChangeNotification(change);
            change = nullptr;
            if (pause(std::chrono::milliseconds(100))) break;
            continue;
        }
        for (const auto& item : data.aData)
            if (item.Type == sp::JOB_NOTIFY_TYPE && item.Field == sp::JOB_NOTIFY_FIELD_STATUS &&
                (item.adwData[0] & (sp::JOB_STATUS_PRINTED | sp::JOB_STATUS_COMPLETE)))
                printed = true;
    }
    if (change) sp::findClosePrinterChangeNotification(change);
    printer.reset();
    if (printed) hookPrinter(service, printerName, std::u16string(), std::u16string(), stopping, 1);
}

void startHookedPrinterMonitor(CQVLService& service, const std::atomic<uint8_t>* stopping,
                               const std::u16string& printerName) {
    auto body = pipeCommandSeams(service).hookAfterFirstPrint;
    // A thread of the service: the service's stop waits for it.
    try {
        service.startServiceThread(kThreadHookWatcher, printerName, "threadHookAfterFirstPrint",
                                   [body, stopping, printerName](ServiceThreadContext& context) {
                                       if (CQVLService* s = context.service()) body(*s, stopping, printerName);
                                   });
    } catch (const std::system_error& e) {
        QUORVEL_LOG(2, 0, std::string("the first-print watcher of a printer could not start: ") + e.what());
    }
}

void restrictPrinterRights(const CQVLService& service, const std::u16string& queueUuid,
                           const std::u16string& printerName) {
    std::u16string user, domain, sddl;
    uint32_t attributes = 0;
    getObjectOwnerName(user, domain, printerName, SE_PRINTER);
    takeObjectOwnership(printerName, SE_PRINTER, u"SYSTEM", u"NT AUTHORITY");
    getPrinterSecurityDescriptorSddl(printerName, sddl);
    getPrinterAttributes(printerName, attributes);
    {
        std::lock_guard lock(CQVLService::installationLock());
        CregistryClient::regWriteQueueRestoreData(queueUuid, user, domain, sddl, attributes);
    }
    setObjectSecuritySddl(printerName, windows8OrLater(service) ? kHookedPrinterSddl62 : kHookedPrinterSddl);
    addPrinterAttributes(printerName, kAttributeQueued, 0);
    addPrinterAttributes(printerName, 0, kAttributeDirect);
    addPrinterAttributes(printerName, 0, kAttributeKeepPrintedJobs);
}

bool restorePrinterRights(const std::u16string& queueUuid) {
    const std::u16string printer = CregistryClient::regReadQueueLocalName(queueUuid);
    std::u16string user, domain, dacl;
    uint32_t attributes = 0;
    CregistryClient::regReadQueueRestoreData(queueUuid, user, domain, dacl, attributes);
    bool result = true;
    if (dacl.empty() || !setObjectSecuritySddl(printer, dacl)) {
        result = false;
        addObjectAccessEntry(printer);
    }
    if (user.empty() || domain.empty() || !takeObjectOwnership(printer, SE_PRINTER, user, domain))
        takeObjectOwnership(printer, SE_PRINTER, u"Administrators", u"BUILTIN");
    // The hold is the hook's, whatever the printer had before.
    attributes &= ~sp::PRINTER_ATTRIBUTE_HOLD_FOR_RELEASE;
    if (attributes == 0 || !setPrinterAttributes(printer, attributes)) {
        result = false;
        addPrinterAttributes(printer, 0, kAttributeQueued);
    }
    return result;
}

uint8_t hookPrinter(CQVLService& service, const std::u16string& printerName, const std::u16string& user,
                    const std::u16string& domain,
                    const std::atomic<uint8_t>* /*stopping: the service's, taken by the job monitor*/,
                    uint8_t firstPrint) {
    if (CregistryClient::regPrinterHasQueue(printerName)) return 8;
    if (!printerExists(printerName)) return 7;
    std::u16string port, driver;
    {
        sp::PrinterDefaults defaults;
        defaults.DesiredAccess = sp::PRINTER_ALL_ACCESS;
        sp::ScopedPrinter h;
        if (sp::openPrinter(printerName, h.put(), &defaults) != sp::ERROR_SUCCESS) return 7;
        port = getPrinterPortName(printerName);
        driver = getPrinterDriverName(printerName);
        if (driver.empty()) return 7;
    }
    auto comm = std::make_unique<trans::CQVLCommClass>(service.getServerIp(), service.getServerPort());
    std::string queueId;
    int code = 0;
    if (comm->sendCommand13(std::string(), service.getComputerName(), domain, user, printerName, driver,
                            std::string(), port, std::string(), queueId, code, static_cast<int8_t>(firstPrint)) != 0)
        return 4;
    if (code == 4) return 5;
    if (code != 1 && code != 3) return 6;
    std::u16string queue = platform::text::toUtf16(queueId, platform::text::substitute);
    // The server's queue id becomes a key name: one element or nothing.
    if (queue.empty() || queue.find(u'\\') != std::u16string::npos) return 6;
    uint8_t result = 1;
    bool written = false;
    {
        std::lock_guard lock(CQVLService::installationLock());
        QueueSettings s;
        s.printerName = printerName;
        s.serverUuid = service.getDefaultServer();
        s.model = driver;
        s.localPrinter = true;
        written = CregistryClient::regWriteQueue(queue, s);
    }
    if (!written) {
        // Without its record the printer is no queue: its jobs would print unheld.
        (void)CregistryClient::regDeleteQueue(queue);
        commandFailed("Hook", "the queue record of printer \"" +
                                  platform::text::toUtf8(printerName, platform::text::substitute) +
                                  "\" could not be written; the printer is not hooked");
        notifyQueueGone(service, service.getServerIp(), service.getServerPort(), queue, 1, user, domain);
        return 2;
    }
    if (code == 3) {
        std::lock_guard lock(CQVLService::queueLock());
        std::u16string name = printerName;
        result = static_cast<uint8_t>(installPrinter(service, queue, name, true, std::u16string()));
    }
    const bool restricted = service.getRemoveLocalPrinterRights();
    if (restricted) restrictPrinterRights(service, queue, printerName);
    // From here on the spooler creates every job of the printer held, so
    // that nothing prints before the server's release, whatever the service
    // is doing; the monitor takes in what came before.
    const bool holding = addPrinterAttributes(printerName, sp::PRINTER_ATTRIBUTE_HOLD_FOR_RELEASE, 0);
    const bool monitoring = holding && pipeCommandSeams(service).startJobMonitor(service, printerName);
    if (!monitoring) {
        // Nothing would hold the printer's jobs: the hook is taken back.
        if (holding) (void)addPrinterAttributes(printerName, 0, sp::PRINTER_ATTRIBUTE_HOLD_FOR_RELEASE);
        if (restricted && CregistryClient::regQueueRestoreDataExists(queue)) (void)restorePrinterRights(queue);
        (void)CregistryClient::regDeleteQueue(queue);
        commandFailed("Hook", "printer \"" + platform::text::toUtf8(printerName, platform::text::substitute) +
                                  (holding ? "\": its job monitor could not start"
                                           : "\": the spooler did not let its jobs be held") +
                                  "; the printer is not hooked");
        notifyQueueGone(service, service.getServerIp(), service.getServerPort(), queue, 1, user, domain);
        return 2;
    }
    // The record stays (the printer is hooked) whatever the installation gave:
    // the answer's code is then the installation's, and this says the rest.
    if (result != 1)
        quorvel::logging::logToEventLog(
            1, "PipeQueueCommands.cpp", "Hook", __LINE__,
            "Printer \"" + platform::text::toUtf8(printerName, platform::text::substitute) + "\" is hooked as queue " +
                platform::text::toUtf8(queue, platform::text::substitute) +
                ": its jobs are held for release; but the installation the print server asked for failed (result " +
                std::to_string(result) + "); \"quorvel /update -name\" with the printer's name tries it again");
    return result;
}

bool unhookQueue(CQVLService& service, const std::u16string& queueUuid, const std::u16string& user,
                 const std::u16string& domain, std::u16string* why) {
    const std::u16string printer = CregistryClient::regReadQueueLocalName(queueUuid);
    bool result = true;
    // The printer is given back only once its monitor and the announcements
    // it started no longer act on its jobs; otherwise nothing changes.
    const std::string named = "printer \"" + platform::text::toUtf8(printer, platform::text::substitute) + "\"";
    const auto refuse = [&](const std::string& reason) {
        commandFailed("Unhook", reason);
        if (why) *why = platform::text::toUtf16(reason, platform::text::substitute);
        return false;
    };
    switch (stopMonitorAndWait(service, printer)) {
        case MonitorStop::StillRunning:
            return refuse("the job monitor of " + named + " did not stop within " +
                          std::to_string(kMonitorStopWait.count()) + " s; the printer stays hooked");
        case MonitorStop::Ended:
            if (!service.waitThreadsEnded(kThreadJobMonitorJob, printer, kMonitorStopWait)) {
                // Its monitor watches the printer again.
                const bool watched = pipeCommandSeams(service).startJobMonitor(service, printer);
                return refuse("jobs of " + named + " were still being announced to the print server after " +
                              std::to_string(kMonitorStopWait.count()) + " s; the printer stays hooked" +
                              (watched ? "" : " (its job monitor could not start again)"));
            }
            break;
        case MonitorStop::NoMonitor: break;
    }
    // The printer prints again at once: its new jobs are no longer held.
    if (!addPrinterAttributes(printer, 0, sp::PRINTER_ATTRIBUTE_HOLD_FOR_RELEASE) && printerExists(printer)) {
        const bool watched = pipeCommandSeams(service).startJobMonitor(service, printer);
        return refuse("the spooler did not stop holding the jobs of " + named + "; the printer stays hooked" +
                      (watched ? "" : " (its job monitor could not start again)"));
    }
    if (CregistryClient::regQueueRestoreDataExists(queueUuid) && !restorePrinterRights(queueUuid)) result = false;
    if (!CregistryClient::regDeleteQueue(queueUuid)) result = false;
    purgePrinter(printer);
    notifyQueueGone(service, service.getServerIp(), service.getServerPort(), queueUuid, 1, user, domain);
    return result;
}

// ---- handlers --------------------------------------------------------------------

void unhookCommand(CQVLService& service, const UnhookRequest& m, const PipeCaller&, ServicePipeResponder& reply) {
    // An unhook without the spooler would drop the queue records and leave
    // the printers' rights restricted, with nobody left to give them back.
    if (m.all == 1 && refusedWithoutSpooler("Unhook all", "no printer was unhooked", reply)) return;
    bool result;
    std::u16string why;
    {
        std::lock_guard lock(CQVLService::queueLock());
        if (m.all == 1) {
            result = true;
            std::vector<std::u16string> queues;
            CregistryClient::regListInstalledLocalPrinters(queues);
            for (const auto& q : queues) {
                std::u16string reason;
                result = unhookQueue(service, q, m.user, m.domain, &reason) && result;
                if (!reason.empty()) why += (why.empty() ? u"" : u"\n") + reason;
            }
        } else {
            result = unhookOne(service, std::u16string(), m.printer, m.user, m.domain, &why);
        }
    }
    reply.status(okOr2(result), result ? std::u16string() : why);
}

void deleteQueueCommand(CQVLService& service, const DeleteRequest& m, const PipeCaller&, ServicePipeResponder& reply) {
    std::u16string queue;
    if (m.byUuid) {
        queue = m.queue;
    } else {
        if (service.getCrashTest() && quorvel::text::toUpperWide(m.queue) == u"CRASHTEST") {
            std::raise(SIGFPE);
            return;
        }
        queue = CregistryClient::regReadPrinterQueueUuid(m.queue);
    }
    // Without the spooler no printer can go, nor its queue with it.
    const bool spoolerWork = !queue.empty() && CregistryClient::regQueueExists(queue) && m.disableAutoDelete != 1;
    if (spoolerWork && refusedWithoutSpooler("Delete", "the queue was not deleted", reply)) return;
    if (!queue.empty() && CregistryClient::regReadQueueLocalPrinter(queue)) {
        bool result;
        std::u16string why;
        {
            std::lock_guard lock(CQVLService::queueLock());
            result = unhookOne(service, queue, std::u16string(), m.user, m.domain, &why);
        }
        reply.status(okOr2(result), result ? std::u16string() : why);
        return;
    }
    bool result = true;
    // A queue this machine does not have: nothing to delete, nobody to tell.
    if (queue.empty() || !CregistryClient::regQueueExists(queue)) {
        result = true;
    } else if (m.disableAutoDelete == 1) {
        result = CregistryClient::regPinQueueLastAccessed(queue);
    } else {
        {
            std::lock_guard lock(CQVLService::queueLock());
            result = removePrinterQueue(queue);
        }
        // The server hears of a queue only once it is gone.
        if (result) notifyQueueServer(service, queue, m.user, m.domain);
    }
    reply.status(okOr2(result));
}

void deleteAllCommand(CQVLService& service, const DeleteAllRequest& m, const PipeCaller&, ServicePipeResponder& reply) {
    // Without the spooler nothing can be deleted, and no printer may be
    // taken for gone: the answer says so instead of "succeeded".
    if (refusedWithoutSpooler("Delete all", "no queue was deleted", reply)) return;
    std::vector<std::u16string> kept;
    {
        std::lock_guard lock(CQVLService::queueLock());
        std::vector<std::u16string> queues;
        CregistryClient::regListInstalledNetworkPrinters(queues);
        for (const auto& q : queues) {
            const std::u16string printer = CregistryClient::regReadQueueLocalName(q);
            if (removePrinterQueue(q)) {
                notifyQueueServer(service, q, m.user, m.domain);
            } else {
                kept.push_back(printer.empty() ? q : printer);
            }
        }
    }
    if (kept.empty()) {
        reply.status(1);
        return;
    }
    replyNotDeleted("Delete all", kept, reply);
}

void hookCommand(CQVLService& service, const HookRequest& m, const PipeCaller&, ServicePipeResponder& reply) {
    const std::atomic<uint8_t>* stopping = &CQVLService::stoppingFlag();
    if (m.monitorOnly == 1) {
        for (const auto& printer : localPortPrinters()) startHookedPrinterMonitor(service, stopping, printer);
        reply.status(1);
        return;
    }
    // A printer the spooler does not answer for is not "no such queue".
    if (refusedWithoutSpooler("Hook", "no printer was hooked", reply)) return;
    std::lock_guard lock(CQVLService::queueLock());
    uint8_t result = 1;
    if (m.all == 1) {
        for (const auto& printer : localPortPrinters()) {
            const uint8_t r = hookPrinter(service, printer, m.user, m.domain, stopping, 0);
            if (r != 1) result = r;
        }
    } else {
        result = hookPrinter(service, m.printer, m.user, m.domain, stopping, 0);
    }
    reply.status(result);
}

void updateCommand(CQVLService& service, const UpdateRequest& m, const PipeCaller&, ServicePipeResponder& reply) {
    uint32_t result = 1;
    {
        std::lock_guard lock(CQVLService::queueLock());
        std::u16string printer = m.printer;
        if (m.allLocal == 1 || m.all == 1) {
            std::vector<std::u16string> queues;
            if (m.allLocal == 1) {
                CregistryClient::regListInstalledLocalPrinters(queues);
            } else {
                CregistryClient::regListMachineQueues(queues);
            }
            for (auto queue : queues) {
                const std::u16string server =
                    m.allLocal == 1 ? std::u16string() : CregistryClient::regReadQueueServerUuid(queue);
                const uint32_t r = installPrinter(service, queue, printer, true, server);
                if (r != 1) result = r;
            }
        } else {
            std::u16string queue = printerExists(printer) ? CregistryClient::regReadPrinterQueueUuid(printer)
                                                          : std::u16string();
            result = queue.empty() ? 7
                                   : installPrinter(service, queue, printer, true,
                                                    CregistryClient::regReadQueueServerUuid(queue));
        }
    }
    reply.status(static_cast<uint8_t>(result));
}

void autoDeleteCommand(const AutoDeleteRequest& m, const PipeCaller&, ServicePipeResponder& reply) {
    const int64_t days = std::min(m.days, kAutoDeleteMaxDays);
    std::vector<std::u16string> queues;
    CregistryClient::regListMachineQueues(queues);
    bool removed = false;
    std::vector<std::u16string> kept;
    for (const auto& q : queues) {
        const uint64_t last = CregistryClient::regReadQueueLastAccessed(q);
        if (last == kPinnedLastAccessed) continue;
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        if (static_cast<int64_t>(last) + days * 86400 < now) {
            std::lock_guard lock(CQVLService::queueLock());
            const std::u16string printer = CregistryClient::regReadQueueLocalName(q);
            if (removePrinterQueue(q)) {
                removed = true;
            } else {
                kept.push_back(printer.empty() ? q : printer);
            }
        }
    }
    if (kept.empty()) {
        reply.status(okOr2(removed));
        return;
    }
    // A queue that should have gone and stayed is a failure, whatever else went.
    replyNotDeleted("Auto delete", kept, reply);
}

void cleanupCommand(CQVLService& service, const CleanupRequest& m, const PipeCaller&, ServicePipeResponder& reply) {
    // Which printers are gone, and which models are unused, only the spooler tells.
    if ((m.removeOrphanedQueues == 1 || m.removeUnusedDrivers == 1) &&
        refusedWithoutSpooler("Cleanup", "nothing was cleaned up", reply))
        return;
    uint8_t result = 1;
    if (m.removeOrphanedQueues == 1 && !removeQueuesWithoutPrinter(service)) result = 2;
    std::vector<std::u16string> drivers;
    if (m.removeUnusedDrivers == 1 && !printerDriverNames(drivers)) {
        // Without the printer list no model is known to be unused.
        result = 2;
    } else if (m.removeUnusedDrivers == 1) {
        std::vector<std::u16string> models;
        CregistryClient::regListInstalledModels(models);
        for (const auto& model : models) {
            if (std::find(drivers.begin(), drivers.end(), model) != drivers.end()) continue;
            if (isPrinterDriverInstalled(model) &&
                sp::deletePrinterDriverEx(u"", u"", model, 1, 0) != sp::ERROR_SUCCESS) {
                result = 2;
                continue;
            }
            if (!CregistryClient::regDeleteInstalledModel(model)) result = 2;
        }
    }
    if (m.removeUnusedDriverPackages == 1) {
        std::vector<std::u16string> models, packages, used;
        CregistryClient::regListInstalledModels(models);
        for (const auto& model : models) {
            std::u16string p = CregistryClient::regReadModelDriverPackage(model);
            if (!p.empty()) used.push_back(std::move(p));
        }
        CregistryClient::regListDriverPackages(packages);
        for (const auto& package : packages) {
            if (std::find(used.begin(), used.end(), package) != used.end()) continue;
            // The registry's package names become folder names: one element only.
            if (platform::paths::isSinglePathElement(package))
                deleteFolderRecursive(service.getTempDir() + u"\\" + package + u"\\");
            std::u16string file;
            if (CregistryClient::regReadDriverPackageFileName(package, file)) {
                if (!deleteFileIfExists(file)) {
                    result = 2;
                    continue;
                }
            } else {
                result = 2;
            }
            if (!CregistryClient::regDeleteDriverPackage(package)) result = 2;
        }
    }
    if (m.replyFlag == 1) reply.status(result);
}

void replaceServerUuidCommand(const ReplaceServerUuidRequest& m, const PipeCaller&, ServicePipeResponder& reply) {
    reply.status(okOr2(replaceServerUuidOnQueues(m.replacements)));
}

}  // namespace client
