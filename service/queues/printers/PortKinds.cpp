// Port kinds, the migration of one printer's port and the printer migrator.
#include "service/queues/printers/PortKinds.h"


#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/system/OsUtils.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/queues/printers/PrinterUtils.h"
#include "service/queues/printers/QueuePorts.h"
#include "service/queues/printers/SpoolerCalls.h"

namespace sp = platform::spooler;
using client::CregistryClient;
using platform::text::substitute;
using platform::text::toUtf16;
using platform::text::toUtf8;

// ---- PortKind ------------------------------------------------------------------

std::string PortKind::typeName(uint32_t type) {
    // The single types are the bits 1, 2 and 4, and 7 is all of them together. Other combinations
    // have no name, so 3 gives "UNDEFINED".
    switch (type) {
        case TYPE_QUORVEL: return "QUORVEL";
        case TYPE_UUID: return "UUID";
        case TYPE_PRINTER_NAME: return "PRINTER_NAME";
        case TYPE_ALL: return "ALL";
        default: return "UNDEFINED";
    }
}

std::string PortKind::filterName(uint32_t filter) {
    switch (filter) {
        case FILTER_QUORVEL: return "[QUORVEL]";
        case FILTER_TCPIP: return "[TCP/IP]";
        case FILTER_ALL: return "[ALL]";
        default: return "[UNDEFINED]";
    }
}

// ---- CPortType -------------------------------------------------------------------

namespace {

// A UUID text (8-4-4-4-12 hexadecimal digits, any letter case) anywhere in the
// name: what the search for "([a-f\d]{8}(-[a-f\d]{4}){3}-[a-f\d]{12}?)",
// case-insensitive, finds.
bool containsUuid(const std::u16string& name) {
    static constexpr char kShape[] = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
    // sizeof counts the terminating zero, so one is taken off to leave the 36 characters of the
    // shape.
    constexpr size_t kLength = sizeof(kShape) - 1;
    auto fits = [](char16_t c, char shape) {
        if (shape == '-') return c == u'-';
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    };
    // Adding to start, instead of subtracting from the size, keeps the unsigned arithmetic from
    // wrapping on short names: for 10 characters, 0 + 36 <= 10 is false and the loop never runs.
    for (size_t start = 0; start + kLength <= name.size(); ++start) {
        size_t i = 0;
        while (i < kLength && fits(name[start + i], kShape[i])) ++i;
        if (i == kLength) return true;
    }
    return false;
}

}  // namespace

CPortType::CPortType(const std::u16string& portName, const std::u16string& printerName,
                     const std::u16string& monitorName)
    : printerName_(printerName), portName_(portName), monitorName_(monitorName) {
    // The queue id must be read first, because the address, port number and LPR name are looked up
    // by it. All four are read once here, so later registry changes do not reach this object.
    queueId_ = CregistryClient::regReadPrinterQueueUuid(printerName);
    ip_ = CregistryClient::regReadQueueIp(queueId_);
    port_ = CregistryClient::regReadQueuePort(queueId_);
    lprName_ = CregistryClient::regReadQueueLprName(queueId_);
    portClass_ = classifyMonitor(monitorName);
}

// The result becomes the filter half of getKind(). The product name is searched with exact case
// anywhere in the monitor name and is tested before the TCP/IP monitor. A result of 0 can be
// selected only by FILTER_ALL.
uint32_t CPortType::classifyMonitor(const std::u16string& monitorName) {
    if (monitorName.find(u"Quorvel") != std::u16string::npos) return PortKind::FILTER_QUORVEL;
    if (isTcpMonitorDll(monitorName)) return PortKind::FILTER_TCPIP;
    return PortKind::FILTER_UNDEFINED;
}

// The order of the tests decides the kind when several fit. A port that starts with the printer's
// name counts as named after the printer, even if it also starts with the product prefix or holds
// a UUID. Comparing only the beginning also recognises the numbered names createPort makes, such
// as "Office_1" for printer "Office".
std::unique_ptr<CPortType> CPortType::create(const std::u16string& portName, const std::u16string& printerName,
                                             const std::u16string& monitorName) {
    if (portName.compare(0, printerName.size(), printerName) == 0)
        return std::make_unique<CPrinterNamePortType>(portName, printerName, monitorName);
    if (portName.compare(0, 7, u"Quorvel") == 0)
        return std::make_unique<CQuorvelPortType>(portName, printerName, monitorName);
    if (containsUuid(portName)) return std::make_unique<CUuidPortType>(portName, printerName, monitorName);
    return nullptr;
}

// The older product type and TYPE_ALL have no target name and give an empty string, as does a
// queue id that was read as empty. The migrate methods turn that into a failure result.
std::u16string CPortType::targetPortName(uint32_t type) const {
    if (type == PortKind::TYPE_UUID) return queueId_;
    if (type == PortKind::TYPE_PRINTER_NAME) return printerName_;
    return {};
}

// Expects one concrete filter and returns false for the undefined and the all value. portName is
// both input and output: on success it holds the name really used, which can differ from the one
// asked for.
bool CPortType::createPort(std::u16string& portName, uint32_t filter, uint32_t type, uint32_t& status) {
    if (portName.empty() || filter == PortKind::FILTER_UNDEFINED || filter == PortKind::FILTER_ALL) return false;
    for (uint32_t counter = 0;;) {
        // The outcome arrives both in the return value and in status, and only success in both
        // counts.
        if (addPort(portName, u"AddPort", filter, status) && status == 0) return true;
        // An existing port that no printer uses is taken over as it is.
        if (status == sp::ERROR_ALREADY_EXISTS && isPortInUse(portName) == 0) return true;
        // Only ports named after the printer may try other names. For "Office" the attempts are
        // "Office", then "Office_1" up to "Office_99"; the counter reaching 100 ends the loop.
        // Each name is built from printerName_, so suffixes do not pile up.
        if (type != PortKind::TYPE_PRINTER_NAME || ++counter >= 100) return false;
        portName = printerName_ + u"_" + toUtf16(std::to_string(counter), substitute);
    }
}

bool CPortType::addPort(const std::u16string& portName, const std::u16string& command, uint32_t filter,
                        uint32_t& status) {
    if (portName.empty()) return false;
    log_ << "- Creating port " << toUtf8(portName, substitute);
    bool ok = false;
    if (filter == PortKind::FILTER_QUORVEL) {
        sp::PortInfo info;
        info.pName = portName;
        const uint32_t rc = sp::addPortEx(u"", 1, info, kQuorvelMonitorName);
        ok = rc == sp::ERROR_SUCCESS;
        // Stored on success too, so that a zero replaces the error of an earlier attempt;
        // createPort tests status for zero.
        status = rc;
        // The port's settings are written only once the spooler has accepted the port.
        if (ok) writeQuorvelPortSettings(portName, ip_);
    } else if (filter == PortKind::FILTER_TCPIP) {
        // Follow-print queues have no address of their own; their ports point at this machine.
        ok = xcvPortCommand(command, portName, ip_.empty() ? u"127.0.0.1" : ip_, port_, lprName_,
                            kDefaultSnmpCommunity, 1, status);
    }
    if (ok)
        log_ << " - ok!\n";
    else
        log_ << " - fail! " << status << "\n";
    return ok;
}

// Reads the printer's level 2 data, changes the port name and writes the whole record back, so the
// other settings keep their values. Each step runs only if the one before succeeded, and rc holds
// the first error.
bool CPortType::setPort(const std::u16string& printerName, const std::u16string& portName, uint32_t& status) {
    if (printerName.empty() || portName.empty()) return false;
    log_ << "- Setting port " << toUtf8(portName, substitute) << " to printer " << toUtf8(printerName, substitute);
    sp::ScopedPrinter h;
    sp::PrinterInfo info;
    uint32_t rc = queues::detail::openPrinterAllAccess(printerName, h);
    if (rc == sp::ERROR_SUCCESS) rc = queues::detail::readPrinter(h.get(), 2, info);
    if (rc == sp::ERROR_SUCCESS) {
        // With no descriptor in the record, the update leaves the printer's security settings
        // alone.
        info.pSecurityDescriptor = nullptr;
        info.pPortName = portName;
        rc = sp::setPrinter(h.get(), 2, &info, 0);
    }
    const bool ok = rc == sp::ERROR_SUCCESS;
    // Written only on failure, so a success leaves the caller's value as it was.
    if (!ok) status = rc;
    if (ok)
        log_ << " - ok!\n";
    else
        log_ << " - fail! " << status << "\n";
    return ok;
}

void CPortType::deletePort(const std::u16string& portName) {
    // Logged before the checks, so this line records the attempt; a port that is still in use
    // stays.
    log_ << "- Deleting " << toUtf8(portName, substitute) << "\n";
    if (portName.empty() || isPortInUse(portName) != 0) return;
    startPortDeletion(portName);
}

// Must run before moveTo, which overwrites portName_ with the new name.
void CPortType::logMigrating(const std::u16string& newName) {
    log_ << "Migrating: " << toUtf8(portName_, substitute) << " >> " << toUtf8(newName, substitute) << "\n";
}

// The order keeps the printer on a working port: create the new port, switch the printer, and only
// then delete the old one. Deleting earlier would find the old port still in use by this very
// printer. If creating or switching fails, the method returns with the old port and portName_
// untouched.
uint32_t CPortType::moveTo(const std::u16string& newName, const PortKind& target, uint32_t& status, bool deleteOld) {
    // A copy, because createPort may change it, for example from "Office" to "Office_1". The
    // printer must then be set to the changed name.
    std::u16string name = newName;
    if (!createPort(name, target.filter, target.type, status)) return kMigrateFailed;
    if (!setPort(printerName_, name, status)) return kMigrateFailed;
    if (deleteOld) deletePort(portName_);
    portName_ = name;
    return kMigrateDone;
}

uint32_t CQuorvelPortType::migrate(const PortKind& target, uint32_t& status) {
    const std::u16string newName = targetPortName(target.type);
    // Only names are compared, here and in the other two migrate methods; the monitor behind the
    // port plays no part in this test.
    if (newName == portName_) return kMigrateNothing;
    if (newName.empty()) return kMigrateFailed;
    logMigrating(newName);
    // The shared port "Quorvel" stays for the other printers.
    return moveTo(newName, target, status, portName_ != u"Quorvel");
}

uint32_t CUuidPortType::migrate(const PortKind& target, uint32_t& status) {
    const std::u16string newName = targetPortName(target.type);
    if (newName == portName_) return kMigrateNothing;
    if (newName.empty()) return kMigrateFailed;
    logMigrating(newName);
    return moveTo(newName, target, status, true);
}

uint32_t CPrinterNamePortType::migrate(const PortKind& target, uint32_t& status) {
    const std::u16string newName = targetPortName(target.type);
    if (newName == portName_) return kMigrateNothing;
    // Logs before testing for an empty name, unlike the other two kinds, so the text shows the old
    // port with nothing after the arrow. The separate result code lets Migrate report this case in
    // its own words.
    logMigrating(newName);
    if (newName.empty()) return kMigrateEmptyTarget;
    return moveTo(newName, target, status, true);
}

// ---- CPrinterMigrator ------------------------------------------------------------

CPrinterMigrator::CPrinterMigrator(uint8_t logFlags, uint8_t followPrint)
    : logFlags_(logFlags), followPrint_(followPrint) {
    collectPrinters();
}

// Joins printers to ports by port name and keeps those that have a queue, the wanted follow-print
// setting and a recognised kind. If either list cannot be read, nothing is collected and Migrate
// returns 0.
void CPrinterMigrator::collectPrinters() {
    std::vector<sp::PrinterInfo> printers;
    std::vector<sp::PortInfo> ports;
    if (queues::detail::enumLocalPrinters(printers) != sp::ERROR_SUCCESS ||
        queues::detail::enumLocalPorts(ports) != sp::ERROR_SUCCESS)
        return;
    for (const sp::PrinterInfo& printer : printers) {
        const std::u16string& name = printer.pPrinterName.str();
        for (const sp::PortInfo& port : ports) {
            // Letter case is ignored here, while create compares names with exact case.
            if (!platform::text::equalsIgnoreCase(port.pPortName.view(), printer.pPortName.view())) continue;
            if (!CregistryClient::regPrinterHasQueue(name)) continue;
            const bool followPrint =
                CregistryClient::regReadQueueFollowPrint(CregistryClient::regReadPrinterQueueUuid(name));
            // The comparison with zero turns the byte into a bool, so any nonzero flag means
            // follow-print.
            if (followPrint != (followPrint_ != 0)) continue;
            if (auto kind = CPortType::create(printer.pPortName.str(), name, port.pMonitorName.str()))
                portTypes_.push_back(std::move(kind));
        }
    }
}

// Values are compared for equality, not as bit masks; only the two ALL values act as wildcards.
// The selector {TYPE_ALL, FILTER_QUORVEL} accepts {TYPE_PRINTER_NAME, FILTER_QUORVEL} but rejects
// the same type with FILTER_TCPIP.
bool CPrinterMigrator::matches(const PortKind& kind, const PortKind& selector) {
    return (selector.filter == PortKind::FILTER_ALL || selector.filter == kind.filter) &&
           (selector.type == PortKind::TYPE_ALL || selector.type == kind.type);
}

std::string CPrinterMigrator::describeMigration(const PortKind& from, const PortKind& to) {
    return "Migrating from " + from.toString() + " >> " + to.toString();
}

uint32_t CPrinterMigrator::Migrate(const PortKind& from, const PortKind& to) {
    // __LINE__ expands inside the lambda, so entries written through it carry this place and not
    // that of the call.
    auto entry = [](int32_t level, const std::string& text) {
        quorvel::logging::logToEventLog(level, "CPrinterMigrator", "CPrinterMigrator::Migrate", __LINE__, text);
    };
    // The pass itself is detail (every start makes two); what it changed is news.
    auto detail = [](const std::string& text) {
        quorvel::logging::logDetailToEventLog("CPrinterMigrator", "CPrinterMigrator::Migrate", __LINE__, text);
    };
    if (logFlags_ & LOG_INFORMATION) detail(describeMigration(from, to));
    uint32_t count = 0;
    for (const auto& kind : portTypes_) {
        if (!matches(kind->getKind(), from)) continue;
        // Starts at zero for each printer, so an error from one never shows up in the report of
        // the next. A failure also does not stop the loop.
        uint32_t status = 0;
        const uint32_t result = kind->migrate(to, status);
        // kMigrateNothing matches none of the branches: a printer already on its target port is
        // neither counted nor logged.
        if (result == kMigrateDone) {
            ++count;
            if (logFlags_ & LOG_INFORMATION) entry(0, kind->logText() + "Migration OK!");
        } else if (result == kMigrateFailed) {
            if (logFlags_ & LOG_WARNING)
                entry(1, quorvel::os::formatErrorMessage(kind->logText() + "Migration FAIL!", status));
        } else if (result == kMigrateEmptyTarget) {
            if (logFlags_ & LOG_WARNING)
                entry(1, quorvel::os::formatErrorMessage(kind->logText() + "Migration FAIL! Target name was empty",
                                                         status));
        }
    }
    if (count == 0 && (logFlags_ & LOG_INFORMATION)) detail("Nothing to migrate");
    return count;
}

// The bidirectional setting outranks revertToUuidPorts, and followPrint decides which of the two
// bidirectional flags is read. With it on, product ports of every type move to TCP/IP ports named
// after the printer, whatever revertToUuidPorts says.
std::pair<PortKind, PortKind> selectPortMigration(bool followPrint, bool bidiPort, bool revertToUuidPorts,
                                                  bool bidiPortOnFollowPrint) {
    const PortKind productPorts{PortKind::TYPE_ALL, PortKind::FILTER_QUORVEL};
    const PortKind printerNameTcp{PortKind::TYPE_PRINTER_NAME, PortKind::FILTER_TCPIP};
    const PortKind uuidProduct{PortKind::TYPE_UUID, PortKind::FILTER_QUORVEL};
    if (followPrint ? bidiPortOnFollowPrint : bidiPort) return {productPorts, printerNameTcp};
    // The way back: only TCP/IP ports named after the printer are selected, and they return to
    // product ports named by the queue id.
    if (revertToUuidPorts) return {printerNameTcp, uuidProduct};
    // With both settings off, only ports of the older naming move, to product ports named by the
    // queue id.
    return {PortKind{PortKind::TYPE_QUORVEL, PortKind::FILTER_QUORVEL}, uuidProduct};
}
