/*
 * Answers questions about printers, ports and paused jobs through the spooler API, and changes the
 * default printer, a printer's port or a paused job's state. Variable-sized data is mostly read in
 * two calls: one without a buffer that must fail with ERROR_INSUFFICIENT_BUFFER and gives the
 * size, then one that fetches the data. The TCP monitor checks build on this, going from printer
 * to port name to monitor file. Failures mostly come back as false, an empty text or zero;
 * printerPresence and printServerError give the spooler's error code. Handles are held in
 * ScopedPrinter for the length of a call.
 */
#include "foundation/src/printers/PrinterHelpers.h"

#include <vector>

#include "platform/WinError.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"

namespace sp = platform::spooler;

namespace {

// Longest port name setPrinterPort accepts: 499 units pass, 500 are refused before the printer is
// opened.
constexpr size_t kMaxPortName = 499;

bool openFor(const std::u16string& name, uint32_t access, sp::ScopedPrinter& out) {
    sp::PrinterDefaults defaults;
    defaults.DesiredAccess = access;
    return sp::openPrinter(name, out.put(), &defaults) == sp::ERROR_SUCCESS;
}

// GetPrinter level 2 (size, then data).
bool readLevel2(const std::u16string& printerName, sp::PrinterInfo& info) {
    sp::ScopedPrinter h;
    if (!openFor(printerName, sp::PRINTER_ACCESS_USE, h)) return false;
    uint32_t needed = 0;
    // Any other result, success included, means there is no size to work with. If the data grows
    // between the two calls, the second one fails and so does the read.
    if (sp::getPrinter(h.get(), 2, nullptr, 0, &needed) != sp::ERROR_INSUFFICIENT_BUFFER) return false;
    return sp::getPrinter(h.get(), 2, &info, needed, &needed) == sp::ERROR_SUCCESS;
}

// With position 0, rfind tries the start of the string and does not search further.
bool startsWith(const std::u16string& s, const char16_t* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

bool setDefaultPrinter(const std::u16string& printerName) {
    return sp::setDefaultPrinter(printerName) == sp::ERROR_SUCCESS;
}

// Empty both when there is no default printer and when the call fails; hasDefaultPrinter tells the
// first case apart.
std::u16string getDefaultPrinter() {
    std::u16string name;
    uint32_t needed = 0;
    if (sp::getDefaultPrinter(&name, 512, &needed) != sp::ERROR_SUCCESS) return {};
    return name;
}

// ERROR_FILE_NOT_FOUND is the one result taken as "no default"; after any other error the answer
// is true.
bool hasDefaultPrinter() {
    std::u16string name;
    uint32_t needed = 0;
    return sp::getDefaultPrinter(&name, 512, &needed) != sp::ERROR_FILE_NOT_FOUND;
}

// False for every failure to open, not just an unknown name. Use printerPresence where a refused
// or unreachable printer must not be taken for a missing one.
bool printerExists(const std::u16string& printerName) {
    sp::ScopedPrinter h;
    return openFor(printerName, sp::PRINTER_ACCESS_USE, h);
}

// `error` may be null; otherwise it receives the code on success too. An invalid name is the sole
// proof of absence, and other failures leave the question open as Unknown.
PrinterPresence printerPresence(const std::u16string& printerName, uint32_t* error) {
    sp::ScopedPrinter h;
    const uint32_t rc = sp::openPrinter(printerName, h.put());
    if (error) *error = rc;
    if (rc == sp::ERROR_SUCCESS) return PrinterPresence::Present;
    return rc == platform::win::ERROR_INVALID_PRINTER_NAME ? PrinterPresence::Absent : PrinterPresence::Unknown;
}

bool printerUsesDriver(const std::u16string& printerName, const std::u16string& driverName) {
    // getPrinterDriverName gives an empty text for a missing printer, which would equal an empty
    // driverName without this check.
    if (!printerExists(printerName)) return false;
    return getPrinterDriverName(printerName) == driverName;
}

bool canReadPrintServer() { return printServerError() == 0; }

uint32_t printServerError() {
    sp::PrinterDefaults defaults;
    defaults.DesiredAccess = sp::SERVER_READ;
    sp::ScopedPrinter h;
    // The empty name opens the local print server instead of a printer.
    return sp::openPrinter(u"", h.put(), &defaults);
}

std::u16string getPrinterLocation(const std::u16string& printerName) {
    sp::PrinterInfo info;
    return readLevel2(printerName, info) ? info.pLocation.str() : std::u16string();
}

std::u16string getPrinterDriverName(const std::u16string& printerName) {
    sp::PrinterInfo info;
    return readLevel2(printerName, info) ? info.pDriverName.str() : std::u16string();
}

std::u16string getPrinterComment(const std::u16string& printerName) {
    sp::PrinterInfo info;
    return readLevel2(printerName, info) ? info.pComment.str() : std::u16string();
}

std::u16string getPrinterPortName(const std::u16string& printerName) {
    // An empty name would open the print server, which has no port, so it is turned away first.
    if (printerName.empty()) return {};
    sp::ScopedPrinter h;
    if (sp::openPrinter(printerName, h.put()) != sp::ERROR_SUCCESS) return {};
    uint32_t needed = 0;
    if (sp::getPrinter(h.get(), 2, nullptr, 0, &needed) != sp::ERROR_INSUFFICIENT_BUFFER || needed == 0) return {};
    sp::PrinterInfo info;
    if (sp::getPrinter(h.get(), 2, &info, needed, &needed) != sp::ERROR_SUCCESS) return {};
    return info.pPortName.str();
}

// Reads the level 5 data, replaces the port name and writes the record back, so the other level 5
// settings keep their values. PRINTER_ALL_ACCESS is asked for at the open because the same handle
// does the write.
bool setPrinterPort(const std::u16string& printerName, const std::u16string& portName) {
    if (portName.size() > kMaxPortName) return false;
    sp::ScopedPrinter h;
    if (!openFor(printerName, sp::PRINTER_ALL_ACCESS, h)) return false;
    uint32_t needed = 0;
    if (sp::getPrinter(h.get(), 5, nullptr, 0, &needed) != sp::ERROR_INSUFFICIENT_BUFFER) return false;
    sp::PrinterInfo info;
    if (sp::getPrinter(h.get(), 5, &info, needed, &needed) != sp::ERROR_SUCCESS) return false;
    info.pPortName = portName;
    return sp::setPrinter(h.get(), 5, &info, 0) == sp::ERROR_SUCCESS;
}

// Looks at the prefix alone, and case counts: "LPT1:" matches, "lpt1:" does not.
bool isLocalPortName(const std::u16string& portName) {
    return startsWith(portName, u"COM") || startsWith(portName, u"USB") || startsWith(portName, u"DOT") ||
           startsWith(portName, u"LPT");
}

// Case is ignored, but the whole text must match, so a file name with a folder in front gives
// false.
bool isTcpMonitorDll(const std::u16string& monitorFile) {
    return platform::text::upper(monitorFile) == u"TCPMON.DLL";
}

bool isHpTcpMonitorDll(const std::u16string& monitorFile) {
    return platform::text::upper(monitorFile) == u"HPTCPMON.DLL";
}

// monitorName is cleared first, so it is empty whenever the result is false. Port names are
// compared exactly, and a port without a description is passed over.
bool getPortMonitorName(const std::u16string& portName, std::u16string& monitorName) {
    monitorName.clear();
    uint32_t needed = 0, count = 0;
    if (sp::enumPorts(u"", 2, nullptr, 0, &needed, &count) != sp::ERROR_INSUFFICIENT_BUFFER) return false;
    std::vector<sp::PortInfo> ports;
    if (sp::enumPorts(u"", 2, &ports, needed, &needed, &count) != sp::ERROR_SUCCESS) return false;
    for (const auto& p : ports) {
        if (p.pPortName == portName && !p.pDescription.isNull()) {
            monitorName = p.pMonitorName.str();
            return true;
        }
    }
    return false;
}

bool isTcpMonitorPort(const std::u16string& portName) {
    std::u16string monitor;
    return getPortMonitorName(portName, monitor) && isTcpMonitorDll(monitor);
}

bool printerUsesTcpMonitor(const std::u16string& printerName) {
    const std::u16string port = getPrinterPortName(printerName);
    return !port.empty() && isTcpMonitorPort(port);
}

namespace {

// Runs `act` on the paused jobs of every local printer that `pick` chooses;
// how many it returned true for.
size_t forPausedJobs(const PausedJobPick& pick,
                     const std::function<bool(sp::PrinterHandle, sp::JobInfo&)>& act) {
    std::vector<sp::PrinterInfo> printers;
    uint32_t needed = 0, count = 0;
    if (sp::enumPrinters(sp::PRINTER_ENUM_LOCAL, u"", 1, nullptr, 0, &needed, &count) !=
            sp::ERROR_INSUFFICIENT_BUFFER ||
        sp::enumPrinters(sp::PRINTER_ENUM_LOCAL, u"", 1, &printers, needed, &needed, &count) != sp::ERROR_SUCCESS)
        return 0;
    size_t done = 0;
    for (const auto& p : printers) {
        sp::ScopedPrinter printer;
        if (sp::openPrinter(p.pName.str(), printer.put()) != sp::ERROR_SUCCESS) continue;
        std::vector<sp::JobInfo> jobs;
        // An empty queue needs no buffer, so the size call does not report one as too small and
        // the printer is skipped. A printer that fails here or at the open does not stop the
        // others.
        if (sp::enumJobs(printer.get(), 0, 0xFFFFFFFFu, 2, nullptr, 0, &needed, &count) !=
                sp::ERROR_INSUFFICIENT_BUFFER ||
            sp::enumJobs(printer.get(), 0, 0xFFFFFFFFu, 2, &jobs, needed, &needed, &count) != sp::ERROR_SUCCESS)
            continue;
        // The order matters: `pick` is asked about paused jobs alone, and `act` runs just on those
        // it chose.
        for (sp::JobInfo& j : jobs)
            if ((j.Status & sp::JOB_STATUS_PAUSED) && pick(p.pName.str(), j.JobId, j.pStatus.str()) &&
                act(printer.get(), j))
                ++done;
    }
    return done;
}

}  // namespace

size_t resumePausedJobs(const PausedJobPick& pick) {
    return forPausedJobs(pick, [](sp::PrinterHandle printer, sp::JobInfo& j) {
        j.pStatus = std::u16string();
        // Position 0 is the Windows value for "unspecified", which leaves the job's place in the
        // queue as it is.
        j.Position = 0;
        j.Priority = 0;
        // Jobs whose resume fails are not counted, so the total can be lower than countPausedJobs
        // gives for the same pick.
        return sp::setJob(printer, j.JobId, 1, &j, sp::JOB_CONTROL_RESUME) == sp::ERROR_SUCCESS;
    });
}

// Walks the same jobs as resumePausedJobs with an action that changes nothing, so the result is
// the number picked.
size_t countPausedJobs(const PausedJobPick& pick) {
    return forPausedJobs(pick, [](sp::PrinterHandle, sp::JobInfo&) { return true; });
}
