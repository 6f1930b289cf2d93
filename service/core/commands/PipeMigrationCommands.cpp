// The service pipe's migration, inventory and exec commands.
#include <memory>
#include <mutex>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/network/IPAddress.h"
#include "foundation/src/printers/PrinterInventory.h"
#include "foundation/src/system/OsUtils.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/core/base/CQVLService.h"
#include "service/core/commands/PipeCommands.h"
#include "service/core/install/QueueInstall.h"
#include "service/queues/printers/PrinterUtils.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

namespace sp = platform::spooler;

namespace {

constexpr uint32_t kExecSeconds = 120;

// Brings a printer found on this machine into the form that migration and inventory share. The
// host name stands in when there is no IP address, and without either the resolved address stays
// empty, so nothing is looked up.
MigrationPrinter recordOf(const CPrinterInventory& p) {
    MigrationPrinter r;
    r.printerName = p.getPrinterName();
    r.shareName = p.getShareName();
    r.serverName = p.getServerName();
    r.driverName = p.getDriverName();
    r.location = p.getLocation();
    r.comment = p.getComment();
    r.portMonitor = p.getPortMonitor();
    r.portName = p.getPortName();
    r.address = p.getIpAddress().empty() ? p.getHostName() : p.getIpAddress();
    r.resolvedAddress = r.address.empty() ? std::u16string()
                                          : platform::text::toUtf16(quorvel::network::IPAddress(r.address).toString(),
                                                                    platform::text::substitute);
    r.lprQueue = p.getLprQueue();
    r.portNumber = static_cast<uint16_t>(p.getPortNumber());
    r.snmpCommunity = p.getSnmpCommunity();
    r.snmpIndex = static_cast<uint8_t>(p.getSnmpIndex());
    return r;
}

// Turns the shared record into the entry sent to the server. The queue UUID is passed separately
// because the record has no place for it; an empty one is sent for printers that come with an
// inventory request.
trans::InventoryPrinterEntry entryOf(const MigrationPrinter& p, std::string queueUuid) {
    trans::InventoryPrinterEntry e;
    e.entryText = std::move(queueUuid);
    e.printerName = p.printerName;
    e.shareName = p.shareName;
    e.serverName = p.serverName;
    e.driverName = p.driverName;
    e.location = p.location;
    e.comment = p.comment;
    e.portMonitor = p.portMonitor;
    e.portName = p.portName;
    e.address = p.address;
    e.resolvedAddress = platform::text::toUtf8(p.resolvedAddress, platform::text::substitute);
    e.lprQueue = p.lprQueue;
    e.portNumber = p.portNumber;
    e.snmpCommunity = p.snmpCommunity;
    e.snmpIndex = p.snmpIndex;
    return e;
}

// The same record, filled from a printer that the pipe client describes. Numbers are cut to the
// record's width: a port of 74636 (65536 + 9100) becomes 9100.
MigrationPrinter recordOf(const InventoryPrinter& p) {
    MigrationPrinter r;
    r.printerName = p.printerName;
    r.shareName = p.shareName;
    r.serverName = p.serverName;
    r.driverName = p.driverName;
    r.location = p.location;
    r.comment = p.comment;
    r.portMonitor = p.portMonitor;
    r.portName = p.portName;
    r.address = p.address;
    r.resolvedAddress = p.resolvedAddress;
    r.lprQueue = p.lprQueue;
    r.portNumber = static_cast<uint16_t>(p.portNumber & 0xFFFF);
    r.snmpCommunity = p.snmpCommunity;
    r.snmpIndex = static_cast<uint8_t>(p.snmpIndex & 0xFF);
    return r;
}

std::u16string printerQueueUuid(const std::u16string& printer) {
    return CregistryClient::regReadPrinterQueueUuid(printer);
}

}  // namespace

// Asks the server what to do with the printer, carries it out and reports the outcome under the
// reference the server gave. With `connection` true the printer itself is never deleted here, but
// its replacement queue is still installed when the server asks for one.
uint8_t migratePrinter(CQVLService& service, const MigrationPrinter& printer, const std::u16string& user,
                       const std::u16string& domain, const std::u16string& defaultPrinter, bool connection) {
    auto comm = std::make_unique<trans::CQVLCommClass>(service.getServerIp(), service.getServerPort());
    const OsVersionFacts& os = service.getOsVersion();
    int action = 0;
    std::string reference, answeredQueue;
    if (comm->sendCommand20(
            service.getComputerName(), user, domain, static_cast<int16_t>(service.getClientMode()), os.major, os.minor,
            os.servicePackMajor, os.servicePackMinor, os.processorArchitecture, service.getLocaleName(), os.productType,
            entryOf(printer, platform::text::toUtf8(printerQueueUuid(printer.printerName), platform::text::substitute)),
            action, reference, answeredQueue) != 0)
        return 4;
    uint8_t result;
    // Actions 2 and 3 start from 1 (done), and the work below replaces that if it goes wrong. An
    // action not listed, 0 and 4 included, gives 12, which ends a migration of several printers.
    switch (action) {
    case 1: result = 6; break;
    case 2:
    case 3: result = 1; break;
    case 5: result = 5; break;
    default: result = 12; break;
    }
    if (action == 2) {
        // Held from the removal of the old printer through the installation and the report, so
        // that other work under this lock does not see the state in between.
        std::lock_guard lock(CQVLService::queueLock());
        // Stays true for a connection, where there is nothing to delete, so the installation goes
        // ahead.
        bool removed = true;
        if (!connection) {
            const bool iPrint =
                printer.portMonitor == kIPrintDirectMonitor || printer.portMonitor == kIPrintServerMonitor;
            removed = iPrint ? deleteIPrintQueue(printer.printerName) : deletePrinter(printer.printerName);
        }
        // The old printer is still there, so no new queue is installed; the server is told 2.
        if (!removed) {
            result = 2;
            comm->sendCommand21(reference, 2);
        } else {
            std::u16string queue = platform::text::toUtf16(answeredQueue, platform::text::substitute), name;
            const uint32_t installed = installPrinter(service, queue, name, false, std::u16string());
            // From here the status is the installation's own result, not one of the codes chosen
            // above.
            result = static_cast<uint8_t>(installed);
            // If the replaced printer was the user's default, the new queue's UUID is stored so
            // that the default can follow it. The installation lock is taken while the queue lock
            // is held; code that needs both must keep this order.
            if ((installed == 1 || installed == 3) && printer.printerName == defaultPrinter) {
                std::lock_guard install(CQVLService::installationLock());
                CregistryClient::regWriteMigrationDefaultPrinterUUID(
                    platform::text::toUtf16(answeredQueue, platform::text::substitute));
            }
            comm->sendCommand21(reference, installed == 1 || installed == 9 ? 0 : 1);
        }
    } else if (action == 3 && !connection) {
        std::lock_guard lock(CQVLService::queueLock());
        const bool removed = printer.portMonitor == kIPrintDirectMonitor ? deleteIPrintQueue(printer.printerName)
                                                                          : deletePrinter(printer.printerName);
        if (removed) {
            comm->sendCommand21(reference, 0);
        } else {
            result = 2;
            comm->sendCommand21(reference, 2);
        }
    }
    return result;
}

void migrateCommand(CQVLService& service, const MigrateRequest& m, const PipeCaller&, ServicePipeResponder& reply) {
    // With neither group asked for, the command ends without sending any status.
    if (m.localPortPrinters != 1 && m.productQueues != 1) return;
    CPrinterInventoryList selected;
    std::vector<MigrationPrinter> printers;
    if (m.localPortPrinters == 1) {
        enumeratePrinterInventory(selected, sp::PRINTER_ENUM_LOCAL, 1, 0, 1, 0, 0, 0);
        for (const auto& p : selected) printers.push_back(recordOf(*p));
    }
    if (m.productQueues == 1) {
        enumeratePrinterInventory(selected, sp::PRINTER_ENUM_LOCAL, 0, 0, 0, 1, 1, 0);
        for (const auto& p : selected) printers.push_back(recordOf(*p));
    }
    // Also the answer when no printer was found.
    uint8_t result = 1;
    for (const auto& p : printers) {
        const uint8_t r = migratePrinter(service, p, m.user, m.domain, m.defaultPrinter, false);
        // One status stands for all printers. 2 and 5 stay once they are set; another failure
        // gives way to a later one, and a success never clears it. Results of 6, 2, 4 and 1
        // therefore reply 2.
        if (result != 2 && result != 5 && r != 1) result = r;
        // 12 ends the run and the remaining printers are left alone. The reply is still 2 or 5 if
        // an earlier printer had set that.
        if (r == 12) break;
    }
    reply.status(result);
}

void migrateConnectionCommand(CQVLService& service, const MigrateConnectionRequest& m, const PipeCaller&,
                              ServicePipeResponder& reply) {
    // The printer comes from the request and is not looked up here. As a single printer, its
    // status is the reply.
    reply.status(migratePrinter(service, recordOf(m.printer), m.user, m.domain, m.defaultPrinter, true));
}

// Builds one inventory for the server from the printers named in the request and those found on
// this machine. The queue lock is held from the start until the server has answered, so queue
// changes made under that lock wait for it.
void inventoryCommand(CQVLService& service, const InventoryRequest& m, const PipeCaller&, ServicePipeResponder& reply) {
    std::lock_guard lock(CQVLService::queueLock());
    auto comm = std::make_unique<trans::CQVLCommClass>(service.getServerIp(), service.getServerPort());
    const OsVersionFacts& os = service.getOsVersion();
    comm->setInventoryRecord(m.user, m.domain, service.getClientMode(), service.getLocaleName(),
                             service.getComputerName(), os.major, os.minor, os.servicePackMajor, os.servicePackMinor,
                             os.processorArchitecture, os.productType);
    // These printers are described by the caller, so no queue UUID is looked up for them.
    for (const auto& p : m.printers) comm->addInventoryPrinter(entryOf(recordOf(p), std::string()));
    CPrinterInventoryList local;
    enumeratePrinterInventory(local, sp::PRINTER_ENUM_LOCAL, 1, 1, 1, 1, 1, 1);
    for (const auto& p : local) {
        const MigrationPrinter r = recordOf(*p);
        // For local printers the UUID is read from the registry by printer name.
        comm->addInventoryPrinter(
            entryOf(r, platform::text::toUtf8(printerQueueUuid(r.printerName), platform::text::substitute)));
    }
    reply.status(comm->sendCommand15() == 0 ? 1 : 4);
}

void execCommand(const ExecRequest& m, const PipeCaller&, ServicePipeResponder& reply) {
    // "&&" in either text is refused with 2 before anything is started. The caller cannot tell
    // this from a run that failed, which gives 2 as well.
    if (m.command.find(u"&&") != std::u16string::npos || m.arguments.find(u"&&") != std::u16string::npos) {
        reply.status(2);
        return;
    }
    // Folder and command are joined with nothing between them, so the folder must end in a
    // separator. Only the program path is quoted: "C:\App\" with "tool.exe" and "-x" gives
    // "C:\App\tool.exe" -x, and arguments with spaces must bring their own quotes.
    const std::u16string line =
        u"\"" + CregistryClient::regReadInstallDir() + m.command + u"\" " + m.arguments;
    reply.status(quorvel::os::runProcessAndWait(line, kExecSeconds) == 0 ? 1 : 2);
}

}  // namespace client
