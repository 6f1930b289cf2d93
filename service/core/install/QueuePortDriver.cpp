// The port and driver phase of a queue installation, and the driver
// packages it unpacks.
#include <mutex>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "platform/WinError.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"
#include "service/common/FileHelpers.h"
#include "service/core/base/CQVLService.h"
#include "service/core/cabinet/CabinetFile.h"
#include "service/core/install/QueueInstall.h"
#include "service/queues/drivers/DriverPackageInfo.h"
#include "service/queues/drivers/InfPrinterInstaller.h"
#include "service/queues/drivers/PrintUiInstall.h"
#include "service/queues/printers/PrinterUtils.h"
#include "service/queues/printers/QueuePorts.h"

namespace client {


// The answer is false both when the service has no inbox driver package and when the package does
// not list the model.
bool isInboxDriverModel(const CQVLService& service, const std::u16string& model) {
    auto inbox = service.getInboxDriverPackage();
    return inbox && inbox->hasModel(model);
}

// The package's file must already be on record, which is why both package routes call
// recordPackageFile first. `folder` is already filled in when making the folder or extracting the
// cabinet fails, so use it only after a true result.
bool unpackDriverPackage(const CQVLService& service, const std::u16string& package, std::u16string& folder) {
    std::u16string file;
    if (!CregistryClient::regReadDriverPackageFileName(package, file)) return false;
    // The package name comes from the server: it must stay one folder name.
    if (!platform::paths::isSinglePathElement(package)) return false;
    folder = service.getTempDir();
    // The separator is added only where it is missing: a TempDir ending in "temp" and the package
    // "maker-pkg" give a folder ending in "temp\maker-pkg\".
    if (folder.empty() || folder.back() != u'\\') folder += u'\\';
    folder += package + u"\\";
    const auto native = platform::paths::toNative(folder);
    if (!native) return false;
    std::error_code ec;
    // create_directories also returns false when the folder already exists, with `ec` clear. Only
    // false together with an error is a failure, so a package can be unpacked again into its old
    // folder.
    if (!std::filesystem::create_directories(*native, ec) && ec) return false;
    CCabinetFile cabinet;
    return cabinet.extract(platform::text::toUtf8(file, platform::text::substitute),
                           platform::text::toUtf8(folder, platform::text::substitute));
}

namespace {

// Holds references to the caller's data, so it must not outlive installPortAndDriver. `port`
// starts empty; preparePort fills it before installDriver reads it.
struct PhaseContext {
    const QueueInstallData& data;
    const DriverInstallInfo& driver;
    bool update;
    CQVLService& service;
    std::u16string queueId;
    std::u16string port;
};

// Either condition alone selects the loopback address, because || binds tighter than ?:. The
// loopback setting therefore overrides an ip the server did send.
std::u16string portAddress(const QueueInstallData& d, const CQVLService& service) {
    return d.ip.empty() || service.getBidiPortLoopback() ? u"127.0.0.1"
                                                         : platform::text::toUtf16(d.ip, platform::text::substitute);
}

// Gives the queue its port; returns whether a new port was made.
bool preparePort(PhaseContext& c) {
    const QueueInstallData& d = c.data;
    const CQVLService& s = c.service;
    const std::u16string address = portAddress(d, s);
    const std::u16string ip = platform::text::toUtf16(d.ip, platform::text::substitute),
                         lpr = platform::text::toUtf16(d.lprName, platform::text::substitute);
    if (c.update) {
        // The ip is compared as the server sent it, empty included, not as the loopback address
        // portAddress puts in its place. With the loopback setting on, the comparison is skipped
        // and nothing counts as changed.
        const bool changed = !s.getBidiPortLoopback() &&
                             CregistryClient::regQueuePortSettingsDiffer(c.queueId, ip, d.port, lpr, d.snmpCommunity,
                                                                         d.snmpIndex, d.networkPrintProtocol,
                                                                         d.secureMethod, d.uri);
        // The port is looked up through the local printer recorded for the queue. An empty name
        // means there is no port to keep, and the update goes on to make one as a first
        // installation does.
        c.port = getPrinterPortName(CregistryClient::regReadQueueLocalName(c.queueId));
        if (!c.port.empty()) {
            // Only a standard TCP/IP port is reconfigured in place; a port of another kind stays
            // as it is. Either way the result is false, since no port was made.
            if (isTcpMonitorPort(c.port) && !s.getBidiPortLoopback() && changed)
                configureStandardTcpIpPort(c.port, address, d.port, lpr, d.snmpCommunity, d.snmpIndex, c.service);
            return false;
        }
    }
    // A standard port needs the first setting when the server sent an ip, and the follow-print
    // setting when it did not. With an empty ip, getBidiPort alone is not enough. If creation
    // fails, control falls through to the monitor port.
    if ((s.getBidiPort() && !d.ip.empty()) || (d.ip.empty() && s.getBidiPortOnFollowPrint())) {
        if (createStandardTcpIpPort(d.printerName, c.port, address, d.port, lpr, d.snmpCommunity, d.snmpIndex))
            return true;
    }
    addQuorvelMonitorPort(c.port, d.queueId, address);
    // A port bearing the monitor's own name does not count as new, so a failed installation will
    // not delete it.
    return c.port != kQuorvelMonitorName;
}

// After a successful update install: the temporary printer goes, the
// queue's printer takes the new driver. False when it could not (the
// printer is gone, say): the update did not happen.
bool switchDriver(const PhaseContext& c, bool madeTemporary) {
    // Deleting the printer leaves its driver installed, and the queue's printer needs that driver
    // next. The result is not checked: installDriver removes a leftover at the start of the next
    // update.
    if (madeTemporary) deletePrinter(kDriverUpdateTempPrinter);
    // The local name is read by queue id, so the existing printer is found even if the server now
    // sends another printer name.
    return setPrinterDriver(CregistryClient::regReadQueueLocalName(c.queueId), c.data.model);
}

// Records the package's file in the driver folder. The server names both:
// a name that is not one path element is refused (false), so that neither
// the unpacking nor the clean-up can reach another file. Without a file name
// the record of an earlier transfer stays.
bool recordPackageFile(const PhaseContext& c) {
    const std::u16string package = platform::text::toUtf16(c.driver.driverPackage, platform::text::substitute);
    const std::u16string& file = c.driver.packageFileName;
    // This check comes before the empty-file return, so even a package that relies on an earlier
    // record must have a valid name.
    if (!platform::paths::isSinglePathElement(package)) return false;
    if (file.empty()) return true;
    if (!platform::paths::isSinglePathElement(file)) return false;
    std::lock_guard lock(CQVLService::installationLock());
    CregistryClient::regWriteDriverPackageFileName(package, c.service.getDriverDirectory() + u"\\" + file);
    return true;
}

// Both package routes call this only after the driver is in and the printer is added or switched.
// A failed attempt thus leaves the model's earlier record unchanged.
void recordModelPackage(const PhaseContext& c) {
    std::lock_guard lock(CQVLService::installationLock());
    CregistryClient::regWriteModelDriverPackage(
        c.data.model, platform::text::toUtf16(c.driver.driverPackage, platform::text::substitute));
}

// `printer` is the temporary printer for an update and the queue's own printer otherwise. The
// commands are always given the queue's printer name.
bool packageWithPrintUi(const PhaseContext& c, const std::u16string& printer) {
    const std::u16string package = platform::text::toUtf16(c.driver.driverPackage, platform::text::substitute);
    if (!recordPackageFile(c)) return false;
    std::u16string folder;
    if (!unpackDriverPackage(c.service, package, folder)) {
        std::u16string file;
        if (CregistryClient::regReadDriverPackageFileName(package, file)) {
            c.service.writeEventLog("driver unpacking failed, deleting driver archive: " +
                                        platform::text::toUtf8(file, platform::text::substitute),
                                    0, 3);
            // The record is dropped only if the deletion succeeded, so an archive that could not
            // be deleted can still be found through it.
            if (deleteFileIfExists(file)) CregistryClient::regDeleteDriverPackage(package);
        }
        return false;
    }
    const CQVLService& s = c.service;
    // Runs after unpacking because the command is given the unpacked folder. Its outcome is not
    // looked at, so a failing command does not stop the installation.
    if (s.getPreInstallExec())
        runInstallExecCommand(u"QUORVELPREINSTALLEXEC", folder, s.getPreInstallExecTimeout(), c.driver.driverPackage,
                              c.data.model, c.data.printerName, c.update);
    const bool installed = installPrinterWithExistingDriver(printer, c.data.model, folder, c.driver.printUiFlag,
                                                            false, c.port);
    if (!installed) return false;
    if (c.update && !switchDriver(c, true)) return false;
    recordModelPackage(c);
    // Reached only when the installation, and for an update the driver switch, succeeded.
    if (s.getPostInstallExec())
        runInstallExecCommand(u"QUORVELPOSTINSTALLEXEC", folder, s.getPostInstallExecTimeout(),
                              c.driver.driverPackage, c.data.model, c.data.printerName, c.update);
    return true;
}

// Installs the driver without a printer, so an update needs no temporary one and switchDriver gets
// false. The package's commands are not run on this route.
bool packageWithInfInstaller(const PhaseContext& c, bool checkPrinterClass) {
    const std::u16string package = platform::text::toUtf16(c.driver.driverPackage, platform::text::substitute);
    if (!recordPackageFile(c)) return false;
    std::u16string folder;
    if (!unpackDriverPackage(c.service, package, folder)) return false;
    DriverPackageInfo info;
    const std::u16string inf = info.findDriverPackageInf(c.data.model, folder, checkPrinterClass, true);
    if (inf.empty()) return false;
    CInfPrinterInstaller installer;
    if (!installer.installDriver(inf, c.data.model, checkPrinterClass ? 1 : 0)) return false;
    // An update keeps the existing printer and changes its driver; a first installation adds the
    // printer on the prepared port.
    if (c.update ? !switchDriver(c, false) : !installer.addPrinter(c.data.model, c.port, c.data.printerName))
        return false;
    recordModelPackage(c);
    return true;
}

bool installDriver(PhaseContext& c) {
    const std::u16string& model = c.data.model;
    // Under the temporary name the new driver is tried out first, and the queue's printer keeps
    // its old driver until that has worked.
    const std::u16string printer = c.update ? std::u16string(kDriverUpdateTempPrinter) : c.data.printerName;
    // A temporary printer left by an interrupted update would pass for the
    // one this update installs: it goes first, or the update fails.
    if (c.update && printerExists(printer) && (!deletePrinter(printer) || printerExists(printer))) return false;
    const std::u16string ntprint = c.service.getNtPrintInfPath();
    bool installed = false;
    // Routes that create a printer during an update pass true to switchDriver so that it is
    // deleted; those that install only the driver pass false.
    switch (c.driver.installMethod) {
    case kMethodInboxInfPrintUi:
        installed = installPrinterWithInfDriver(printer, model, ntprint, c.driver.printUiFlag, c.port);
        return installed && (!c.update || switchDriver(c, true));
    case kMethodInboxPrintUi:
        installed = installPrinterWithInboxDriver(printer, model, c.port);
        return installed && (!c.update || switchDriver(c, true));
    case kMethodPackagePrintUi:
    case kMethodPackagePrintUiClass:
        return packageWithPrintUi(c, printer);
    case kMethodInboxInfManual: {
        CInfPrinterInstaller installer;
        if (!installer.installDriver(ntprint, model, 1)) return false;
        if (c.update) return switchDriver(c, false);
        return installer.addPrinter(model, c.port, c.data.printerName);
    }
    case kMethodPackageManual:
    case kMethodPackageManualClass:
        // Method 9 makes the flag true and installDriver's last argument 1; method 4 gives false
        // and 0.
        return packageWithInfInstaller(c, c.driver.installMethod == kMethodPackageManualClass);
    case kMethodDriverInstalled: {
        CInfPrinterInstaller installer;
        // The driver is expected to be present already. For an update, a failed add ends here with
        // the queue's printer unchanged.
        installed = installer.addPrinter(model, c.port, printer);
        return installed && (!c.update || switchDriver(c, true));
    }
    // Methods 5, 6 and 10 and unknown values end here as failures, so a newly made port can still
    // be cleaned up by the caller.
    default:
        return false;
    }
}

}  // namespace

bool installPortAndDriver(CQVLService& service, const QueueInstallData& data, const DriverInstallInfo& driver,
                          bool update) {
    PhaseContext c{data, driver, update, service, platform::text::toUtf16(data.queueId, platform::text::substitute),
                   {}};
    // The port comes first because the routes that create a printer attach it to c.port.
    const bool newPort = preparePort(c);
    const bool installed = installDriver(c);
    // A failed install leaves no port of its own behind.
    if (!installed && !update && newPort && !printerExists(data.printerName) && isPortInUse(c.port) == 0)
        startPortDeletion(c.port);
    return installed;
}

}  // namespace client
