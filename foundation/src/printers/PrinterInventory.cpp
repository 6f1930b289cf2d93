/*
 * Reads what the spooler knows of one printer into an object, and builds a filtered list of such
 * objects. The constructor reads the printer's level 2 data first, because the port name in it
 * decides where the device's address is looked up: through an Xcv handle, in the registry, or in
 * the port name itself. Device settings and jobs are outside that snapshot; each request opens the
 * printer anew by its stored name. loadJobs must run before nextJob, which walks the shared job
 * list and empties it after the last entry. enumeratePrinterInventory constructs one object for
 * each printer its switches let through.
 */
#include "foundation/src/printers/PrinterInventory.h"

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/XcvData.h"
#include "platform/text/Text.h"

namespace sp = platform::spooler;

namespace {

constexpr char16_t kNotFound[] = u"Error : Printer Not Found!";
constexpr char16_t kHpPortsKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\HP Standard TCP/IP Port\\Ports\\";
// The key path is formatted into 1024 bytes: 511 characters and its NUL.
constexpr size_t kMaxKeyPath = 511;

// dmDuplex counts only when dmFields carries DM_DUPLEX, so the bit is tested first. With the bit
// set, 3 gives "Horizontal" and 2 gives "Vertical"; a number outside 1 to 3 gives an empty text,
// which getDeviceSettings keeps out of its caller's output.
std::u16string duplexText(const sp::DevMode& dm) {
    if (!(dm.dmFields & sp::DM_DUPLEX)) return u"Supported but turned off";
    switch (dm.dmDuplex) {
        case 3: return u"Horizontal";
        case 2: return u"Vertical";
        case 1: return u"Supported but turned off";
        default: return {};
    }
}

std::u16string decimal(uint32_t v) { return platform::text::toUtf16(std::to_string(v), platform::text::substitute); }

}  // namespace

// The conversion has to read message_, since the parameter has already been moved from. This
// relies on message_ being declared before utf8_ in the class, because members are initialised in
// that order. what() hands out a pointer into utf8_, so the pointer lasts as long as the exception
// object.
PrinterNotFoundException::PrinterNotFoundException(std::u16string message)
    : message_(std::move(message)), utf8_(platform::text::toUtf8(message_, platform::text::substitute)) {}

const char* PrinterNotFoundException::what() const noexcept { return utf8_.c_str(); }

CPrinterInventory::~CPrinterInventory() = default;

CPrinterInventory::CPrinterInventory(const std::u16string& printerName) : printerName_(printerName) {
    sp::ScopedPrinter h;
    if (sp::openPrinter(printerName, h.put()) != sp::ERROR_SUCCESS) throw PrinterNotFoundException(kNotFound);
    uint32_t needed = 0;
    // The call without a buffer is meant to fail with ERROR_INSUFFICIENT_BUFFER and leave the size
    // in `needed`. Another answer gives no size to read with and counts as not found.
    if (sp::getPrinter(h.get(), 2, nullptr, 0, &needed) != sp::ERROR_INSUFFICIENT_BUFFER || needed == 0)
        throw PrinterNotFoundException(kNotFound);
    sp::PrinterInfo info;
    if (sp::getPrinter(h.get(), 2, &info, needed, &needed) != sp::ERROR_SUCCESS)
        throw PrinterNotFoundException(kNotFound);
    driverName_ = info.pDriverName.str();
    serverName_ = info.pServerName.str();
    shareName_ = info.pShareName.str();
    location_ = info.pLocation.str();
    comment_ = info.pComment.str();
    portName_ = info.pPortName.str();
    printProcessor_ = info.pPrintProcessor.str();
    averagePpm_ = info.AveragePPM;
    jobCount_ = info.cJobs;

    // The port's configuration, by its monitor.
    std::u16string monitor;
    // The result is not checked: a port without a known monitor leaves the name empty, and that
    // emptiness selects the last branch below.
    getPortMonitorName(portName_, monitor);
    portMonitor_ = monitor;
    if (isTcpMonitorDll(monitor)) {
        readXcvPortConfig(serverName_, portName_);
    } else if (isHpTcpMonitorDll(monitor)) {
        readHpPortConfig(portName_);
    } else if (monitor.empty() && !portName_.empty()) {
        const size_t colon = portName_.rfind(u':');
        // Searching backwards from position 0 can match only at the start, so these are prefix
        // tests. They keep web ports, whose names also contain a colon, out of the LPR branch.
        const bool http = portName_.rfind(u"http", 0) == 0 || portName_.rfind(u"HTTP", 0) == 0;
        // A name such as "printhost:raw" splits at its last colon into host "printhost" and queue
        // "raw", with 515, the LPR port. A name that ends in its colon, such as "LPT1:", has no
        // queue part and goes to the Xcv query instead.
        if (colon != std::u16string::npos && colon + 1 < portName_.size() && !http) {
            portMonitor_ = u"LPR Port";
            hostName_ = portName_.substr(0, colon);
            lprQueue_ = portName_.substr(colon + 1);
            portNumber_ = 515;
        } else {
            readXcvPortConfig(serverName_, portName_);
        }
    }

    // The driver of this machine's environment.
    if (sp::getPrinterDriver(h.get(), u"", 6, nullptr, 0, &needed) == sp::ERROR_INSUFFICIENT_BUFFER && needed > 0) {
        sp::DriverInfo d;
        if (sp::getPrinterDriver(h.get(), u"", 6, &d, needed, &needed) != sp::ERROR_SUCCESS)
            throw PrinterNotFoundException(kNotFound);
        environment_ = d.pEnvironment.str();
        driverPath_ = d.pDriverPath.str();
        dataFile_ = d.pDataFile.str();
        configFile_ = d.pConfigFile.str();
        helpFile_ = d.pHelpFile.str();
        driverMonitorName_ = d.pMonitorName.str();
        defaultDataType_ = d.pDefaultDataType.str();
    }
}

// Asks the port's monitor for its configuration. The handle name is ",XcvPort P" for a local port
// P and "\\srv\,XcvPort P" when the server name is "\\srv". The members are assigned only after
// the whole reply has been parsed, so a false result leaves them as they were.
bool CPrinterInventory::readXcvPortConfig(const std::u16string& serverName, const std::u16string& portName) {
    const std::u16string name =
        serverName.empty() ? u",XcvPort " + portName : serverName + u"\\,XcvPort " + portName;
    sp::ScopedPrinter xcv;
    if (sp::openPrinter(name, xcv.put()) != sp::ERROR_SUCCESS) return false;
    sp::ConfigInfoData1 in;
    in.dwVersion = 1;
    const auto inBytes = in.toBytes();
    std::vector<uint8_t> out(sp::PortData1::kSize, 0);
    uint32_t needed = 0, status = 0;
    // Two results count here: the return value tells whether the call got through, and `status`
    // tells what the monitor made of it. The reply is usable only when both report success.
    if (sp::xcvData(xcv.get(), u"GetConfigInfo", inBytes.data(), uint32_t(inBytes.size()), out.data(),
                    uint32_t(out.size()), &needed, &status) != sp::ERROR_SUCCESS ||
        status != sp::ERROR_SUCCESS)
        return false;
    sp::PortData1 d;
    if (!sp::PortData1::fromBytes(out.data(), out.size(), d)) return false;
    hostName_ = d.sztHostAddress;
    snmpCommunity_ = d.sztSNMPCommunity;
    lprQueue_ = d.sztQueue;
    ipAddress_ = d.sztIPAddress;
    // Zero is taken as not given, so the port number and device index keep their earlier values.
    if (d.dwPortNumber != 0) portNumber_ = d.dwPortNumber;
    if (d.dwSNMPDevIndex != 0) snmpIndex_ = d.dwSNMPDevIndex;
    return true;
}

// The registry readers give an empty text or 0 for a missing value, so unlike the Xcv query this
// overwrites the members whatever it finds. The queue is read only for port 515, after the port
// number is known.
void CPrinterInventory::readHpPortConfig(const std::u16string& portName) {
    std::u16string key = kHpPortsKey + portName;
    if (key.size() > kMaxKeyPath) key.resize(kMaxKeyPath);
    hostName_ = regReadString(HKEY_LOCAL_MACHINE, key, u"HostName");
    ipAddress_ = regReadString(HKEY_LOCAL_MACHINE, key, u"IPAddress");
    portNumber_ = regReadDword(HKEY_LOCAL_MACHINE, key, u"PortNumber");
    if (portNumber_ == 515) lprQueue_ = regReadString(HKEY_LOCAL_MACHINE, key, u"Queue");
    snmpCommunity_ = regReadString(HKEY_LOCAL_MACHINE, key, u"SNMP Community");
    snmpIndex_ = regReadDword(HKEY_LOCAL_MACHINE, key, u"SNMP Index");
}

// A missing DEVMODE bit does not act alike for each output: colour, duplex and collate then get a
// fixed text, while orientation, copies and paper size stay as the caller passed them.
bool CPrinterInventory::getDeviceSettings(std::u16string& colour, std::u16string& orientation,
                                          std::u16string& duplex, std::u16string& collate, uint16_t& copies,
                                          uint32_t& paperSize) {
    sp::ScopedPrinter h;
    if (sp::openPrinter(printerName_, h.put()) != sp::ERROR_SUCCESS) return false;
    uint32_t error = 0;
    if (sp::documentProperties(nullptr, h.get(), printerName_, nullptr, nullptr, 0, &error) <= 0) return false;
    sp::DevMode dm;
    // With DM_OUT_BUFFER alone the driver fills in its current defaults and shows no dialog.
    if (sp::documentProperties(nullptr, h.get(), printerName_, &dm, nullptr, sp::DM_OUT_BUFFER, &error) != sp::IDOK)
        return false;
    if (dm.dmFields & sp::DM_COLOR) {
        if (dm.dmColor == 2) colour = u"Color";
        if (dm.dmColor == 1) colour = u"B/W";
    } else {
        colour = u"Undefined";
    }
    if (dm.dmFields & sp::DM_ORIENTATION) {
        if (dm.dmOrientation == 2) orientation = u"Landscape";
        if (dm.dmOrientation == 1) orientation = u"Potrait";
    }
    if (dm.dmFields & sp::DM_DUPLEX) {
        // The range test keeps duplexText's empty result for unknown numbers from replacing the
        // caller's text.
        if (dm.dmDuplex >= 1 && dm.dmDuplex <= 3) duplex = duplexText(dm);
    } else {
        duplex = u"Supported but turned off";
    }
    if (dm.dmFields & sp::DM_COLLATE) {
        if (dm.dmCollate == 1) collate = u"Yes";
        if (dm.dmCollate == 0) collate = u"Suppoted but turned off";
    } else {
        collate = u"Not Supported";
    }
    if (dm.dmFields & sp::DM_COPIES) copies = uint16_t(dm.dmCopies);
    // Going through uint16_t prevents sign extension: a stored -1 becomes 65535, not 4294967295.
    if (dm.dmFields & sp::DM_PAPERSIZE) paperSize = uint32_t(uint16_t(dm.dmPaperSize));
    return true;
}

// Starts a new walk, dropping what is left of an earlier one even if the reading then fails. The
// job count is read afresh because the snapshot's jobCount_ may be out of date. An empty queue is
// a success with nothing to walk.
bool CPrinterInventory::loadJobs() {
    jobs_.clear();
    jobCursor_ = 0;
    sp::ScopedPrinter h;
    if (sp::openPrinter(printerName_, h.put()) != sp::ERROR_SUCCESS) return false;
    uint32_t needed = 0;
    if (sp::getPrinter(h.get(), 2, nullptr, 0, &needed) != sp::ERROR_INSUFFICIENT_BUFFER || needed == 0) return false;
    sp::PrinterInfo info;
    if (sp::getPrinter(h.get(), 2, &info, needed, &needed) != sp::ERROR_SUCCESS) return false;
    uint32_t count = 0;
    if (info.cJobs == 0) return true;
    // At most info.cJobs entries are asked for, so jobs queued beyond that count are not listed.
    uint32_t rc = sp::enumJobs(h.get(), 0, info.cJobs, 2, nullptr, 0, &needed, &count);
    if (rc == sp::ERROR_INSUFFICIENT_BUFFER)
        rc = sp::enumJobs(h.get(), 0, info.cJobs, 2, &jobs_, needed, &needed, &count);
    return rc == sp::ERROR_SUCCESS;
}

bool CPrinterInventory::nextJob(uint32_t& jobId, std::u16string& document, std::u16string& userName,
                                uint32_t& totalPages, uint32_t& pagesPrinted, uint32_t& paperSize,
                                std::u16string& duplex, std::u16string& colour, std::u16string& status,
                                std::u16string& submitted) {
    if (jobCursor_ >= jobs_.size()) return false;
    // `j` refers into jobs_, so its fields must all be copied out before the list is cleared
    // below. After the last job the list is empty and the cursor 0, and the next call returns
    // false until loadJobs runs again.
    const sp::JobInfo& j = jobs_[jobCursor_++];
    jobId = j.JobId;
    document = j.pDocument.str();
    userName = j.pUserName.str();
    totalPages = j.TotalPages;
    pagesPrinted = j.PagesPrinted;
    const sp::DevMode dm = j.pDevMode ? *j.pDevMode : sp::DevMode{};
    paperSize = j.pDevMode ? uint32_t(uint16_t(dm.dmPaperSize)) : 0;
    duplex = j.pDevMode ? duplexText(dm) : u"Supported but turned off";
    colour = std::u16string(1, char16_t(uint16_t(j.pDevMode ? dm.dmColor : 0)));
    status = j.pStatus.str();
    submitted = decimal(j.Submitted.wDay) + u"/" + decimal(j.Submitted.wMonth) + u"/" + decimal(j.Submitted.wYear);
    if (jobCursor_ >= jobs_.size()) {
        // The walk is over: the jobs are let go.
        jobs_.clear();
        jobs_.shrink_to_fit();
        jobCursor_ = 0;
    }
    return true;
}

bool CPrinterInventory::nextPair(std::u16string& first, std::u16string& second) {
    if (pairCursor_ >= pairFirst_.size() || pairCursor_ >= pairSecond_.size()) return false;
    first = pairFirst_[pairCursor_];
    second = pairSecond_[pairCursor_];
    ++pairCursor_;
    return true;
}

// A switch is on only when it equals 1. For a product printer with a local queue, selectProduct =
// 1 and productNotLocalPrinter = 1 are not enough; productLocalPrinter must be 1 too.
uint32_t enumeratePrinterInventory(CPrinterInventoryList& list, uint32_t enumFlags, uint8_t selectNonProduct,
                                   uint8_t nonProductNetworkPorts, uint8_t nonProductLocalPorts,
                                   uint8_t selectProduct, uint8_t productNotLocalPrinter,
                                   uint8_t productLocalPrinter) {
    list.clear();
    uint32_t needed = 0, count = 0;
    std::vector<sp::PrinterInfo> printers;
    (void)sp::enumPrinters(enumFlags, u"", 2, nullptr, 0, &needed, &count);
    if (sp::enumPrinters(enumFlags, u"", 2, &printers, needed, &needed, &count) != sp::ERROR_SUCCESS) return 0;
    for (const auto& p : printers) {
        const std::u16string name = p.pPrinterName.str();
        const bool product = client::CregistryClient::regPrinterHasQueue(name);
        // The queue is looked up only for product printers; the others are judged by their port
        // name.
        const bool queueLocal =
            product &&
            client::CregistryClient::regReadQueueLocalPrinter(client::CregistryClient::regReadPrinterQueueUuid(name));
        const bool portLocal = isLocalPortName(p.pPortName.str());
        const bool take = product ? selectProduct == 1 && ((productNotLocalPrinter == 1 && !queueLocal) ||
                                                           (productLocalPrinter == 1 && queueLocal))
                                  : selectNonProduct == 1 && ((nonProductNetworkPorts == 1 && !portLocal) ||
                                                              (nonProductLocalPorts == 1 && portLocal));
        if (!take) continue;
        try {
            list.add(std::make_unique<CPrinterInventory>(name));
        } catch (const std::exception&) {
            // A printer that cannot be read (gone meanwhile) is left out.
        }
    }
    return uint32_t(list.size());
}
