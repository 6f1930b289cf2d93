// The installation and update of a queue: the conversation with the print
// server, the checks before anything is installed, the registry records and
// the report of the outcome.
#include "service/core/install/QueueInstall.h"

#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/system/OsUtils.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/core/base/CQVLService.h"
#include "service/core/base/ServiceParts.h"
#include "service/core/base/ServiceTimings.h"
#include "service/queues/printers/PrinterUtils.h"
#include "service/queues/printers/QueueConfiguration.h"
#include "trans/src/CQVLCommClass.h"

namespace client {


namespace {

constexpr char kInstallFunction[] = "client::CQVLService::installOrUpdatePrinter";

// Opens the print server itself, by an empty name, until it answers or the tries are used up. It
// sleeps between tries but not after the last, so 3 tries mean 2 pauses; with 0 tries it returns
// false at once.
bool spoolerAnswers() {
    namespace sp = platform::spooler;
    const ServiceTimings::Install t = serviceTimings().install;
    for (uint32_t i = 0; i < t.spoolerTries; ++i) {
        sp::PrinterDefaults defaults;
        defaults.DesiredAccess = 0x20002;
        sp::ScopedPrinter server;
        if (sp::openPrinter(u"", server.put(), &defaults) == sp::ERROR_SUCCESS) return true;
        if (i + 1 < t.spoolerTries) std::this_thread::sleep_for(t.spoolerRetry);
    }
    return false;
}

// The reply's fields are named by type and position, and this is where they get their meaning; a
// change in the reply's layout has to be followed here. The text fields stay UTF-8 and the wide
// ones UTF-16.
void fromServerReply(const trans::PrinterInstallInfo& i, QueueInstallData& d) {
    d.serverUuid = i.text7;
    d.printerName = i.wide1;
    d.location = i.wide2;
    d.comment = i.wide3;
    d.queueId = i.text4;
    d.model = i.wide5;
    d.reportId = i.text6;
    d.ip = i.text8;
    d.lprName = i.text9;
    d.port = i.number10;
    d.followPrint = static_cast<uint8_t>(i.value11);
    d.snmpCommunity = i.wide12;
    d.snmpIndex = i.number13;
    d.networkPrintProtocol = i.number14;
    d.secureMethod = i.number15;
    d.uri = i.wide16;
}

// Builds the same data from what the caller kept, for when the server cannot be reached. Location,
// comment and report id are not filled in, and the report id is not missed because nothing is
// reported to a server that did not answer. The server id is the default one from the registry.
void fromHeldData(const QueueReinstallData& h, const std::u16string& queueId, QueueInstallData& d) {
    d.serverUuid = platform::text::toUtf8(CregistryClient::regReadDefaultServer(), platform::text::substitute);
    d.printerName = h.printerName;
    d.queueId = platform::text::toUtf8(queueId, platform::text::substitute);
    d.model = h.model;
    d.ip = platform::text::toUtf8(h.ip, platform::text::substitute);
    d.lprName = platform::text::toUtf8(h.lprName, platform::text::substitute);
    d.port = h.port;
    d.followPrint = static_cast<uint8_t>(h.followPrint);
    d.snmpCommunity = kDefaultReadCommunity;
    d.snmpIndex = 1;
    d.networkPrintProtocol = h.networkPrintProtocol;
    d.secureMethod = h.secureMethod;
    d.uri = h.uri;
}

// The server id is a parameter of its own because the two callers differ: a new queue is recorded
// with the id that was asked for, an update with the one in the queue data. Without a driver reply
// the configuration id is empty.
QueueSettings queueRecord(const QueueInstallData& d, const std::u16string& server, const DriverInstallInfo& driver) {
    QueueSettings s;
    s.printerName = d.printerName;
    s.ip = platform::text::toUtf16(d.ip, platform::text::substitute);
    s.port = static_cast<uint16_t>(d.port);
    s.lprName = platform::text::toUtf16(d.lprName, platform::text::substitute);
    s.snmpCommunity = d.snmpCommunity;
    s.snmpIndex = d.snmpIndex;
    s.serverUuid = server;
    s.configUuid = platform::text::toUtf16(driver.configId, platform::text::substitute);
    s.model = d.model;
    s.followPrint = d.followPrint;
    s.networkPrintProtocol = d.networkPrintProtocol;
    s.secureMethod = d.secureMethod;
    s.uri = d.uri;
    return s;
}

// Reduces the result to the status the server is told. Results without a case of their own, such
// as a server id mismatch, are reported as a plain failure.
uint8_t statusOf(uint32_t result) {
    switch (result) {
    case kInstallOk: return kStatusInstalled;
    case kInstallConfigNotApplied: return kStatusConfigNotApplied;
    case kInstallPrinterNameTaken: return kStatusPrinterNameTaken;
    case kInstallAlreadyInstalled: return kStatusAlreadyInstalled;
    default: return kStatusFailed;
    }
}

// Reads the driver reply; the package file goes into the DriverDirectory folder.
bool receiveDriver(trans::CQVLCommClass& comm, const CQVLService& service, DriverInstallInfo& driver) {
    // A configured folder that has no native form ends the exchange before the reply is read.
    const auto folder = platform::paths::toNative(service.getDriverDirectory());
    if (!folder) return false;
    (void)platform::paths::ensureDir(*folder);  // writing into it says why it failed
    // The call below allocates the configuration block and hands over its ownership, so it is
    // freed on each way out.
    std::unique_ptr<uint8_t[]> block;
    uint32_t blockLength = 0;
    uint16_t printUiFlag = 0, method = 0, format = 0, unused1 = 0, major = 0, unused2 = 0;
    std::u16string fileName;
    std::string package, configId;
    if (comm.receivePrinterDriver(package, platform::text::toUtf16(folder->string(), platform::text::substitute),
                                  fileName, configId, &block, blockLength, method, printUiFlag, format, unused1, major,
                                  unused2) != 0)
        return false;
    driver.configId = configId;
    driver.driverPackage = package;
    driver.printUiFlag = printUiFlag;
    driver.installMethod = method;
    driver.packageFileName = fileName;
    // Only the low byte is the format: 0x0102 would be kept as 2.
    driver.configFormat = static_cast<uint8_t>(format & 0xFF);
    driver.driverMajorVersion = static_cast<uint8_t>(major & 0xFF);
    // Without a block configData stays unset, so the later phase can tell "no configuration sent"
    // from actual data.
    if (block && blockLength > 0) driver.configData.emplace(block.get(), block.get() + blockLength);
    return true;
}

// The service settings and the machine's version the last phase reads.
queues::QueueConfigurationSettings queueConfigurationSettings(const CQVLService& service) {
    queues::QueueConfigurationSettings s;
    s.restrictNetworkPrinterRights = service.getRestrictNetworkPrinterRights();
    s.bidiPort = service.getBidiPort();
    s.bidiPortLoopback = service.getBidiPortLoopback();
    s.printerAttributeQueued = service.getPrinterAttributeQueued();
    // Only the major and minor version are wanted; the null pointers leave out the other figures.
    quorvel::os::getOsVersion(&s.osMajor, &s.osMinor, nullptr, nullptr, nullptr, nullptr);
    return s;
}

}  // namespace

InstallSeams& installSeams(ServiceParts& parts) { return enterPart(parts.install); }

const InstallSeams& installSeams(const CQVLService& service) { return partOrEmpty(service.parts().install); }

// The form for callers without held queue data, so a server that cannot be reached ends it with
// kInstallNoServerData.
uint32_t installPrinter(CQVLService& service, std::u16string& queueId, std::u16string& printerName, bool update,
                        const std::u16string& serverUuid) {
    return installOrUpdatePrinter(service, queueId, printerName, update, nullptr, serverUuid);
}

// Installs or updates one queue. One connection carries the request, the queue data and the
// driver, in that order, while the outcome goes back over a second one. queueId and printerName
// are both input and output: either may identify the queue, and once queue data is there both are
// overwritten with its values, even if a later step fails. Held data in reinstall replaces the
// server's data only when the server cannot be reached. The function itself takes the installation
// lock just around registry writes.
uint32_t installOrUpdatePrinter(CQVLService& service, std::u16string& queueId, std::u16string& printerName,
                                bool update, const QueueReinstallData* reinstall, std::u16string serverUuid) {
    // 1-3: server, spooler, an update of an unknown queue.
    if (serverUuid.empty()) serverUuid = CregistryClient::regReadDefaultServer();
    if (!spoolerAnswers()) {
        const std::string what = queueId.empty() ? "Attempted installation of printer queue: " +
                                                       platform::text::toUtf8(printerName, platform::text::substitute)
                                                 : "Attempted installation of printer queue with id: " +
                                                       platform::text::toUtf8(queueId, platform::text::substitute);
        // The log entry is an extra: an exception while writing it is swallowed, so the caller
        // still gets kInstallFailed.
        std::lock_guard lock(CQVLService::eventLogLock());
        try {
            quorvel::logging::logToEventLog(
                2, __FILE__, kInstallFunction, __LINE__,
                what + "\nSpooler did not respond after 30 seconds, aborting installation.");
        } catch (const std::exception&) {
        }
        return kInstallFailed;
    }
    // An update of a queue this machine does not have counts as done, and the server is not
    // contacted.
    if (update && !CregistryClient::regQueueExists(queueId)) return kInstallOk;

    // 4-6: command 8 and the queue data.
    const ServerEndpoint endpoint = readServerEndpoint(serverUuid);
    auto comm = std::make_unique<trans::CQVLCommClass>(endpoint.host, endpoint.port);
    const OsVersionFacts& os = service.getOsVersion();
    int answer = 0;
    // The queue is asked for by id if there is one and by printer name otherwise. Command 8 also
    // describes the system and the client mode to the server.
    const bool reached =
        comm->sendCommand8(queueId.empty() ? printerName : std::u16string(),
                           platform::text::toUtf8(queueId, platform::text::substitute),
                           static_cast<int16_t>(service.getClientMode()), os.major, os.minor, os.servicePackMajor,
                           os.servicePackMinor, os.processorArchitecture, service.getLocaleName(), os.productType,
                           std::string(), 0, 2, 0, answer) == 0;
    QueueInstallData data;
    // Without held data there is nothing to install from when the server is out of reach. With
    // held data the flow goes on and reached decides the source.
    if (!reinstall && !reached) return kInstallNoServerData;
    if (!reinstall && answer != 1) {
        // Answer 4 also cleans up here: the local queue is removed, found through the printer name
        // if the caller gave no id. Answer 0 gives the same result but leaves the local queue
        // alone.
        if (answer == 4) {
            std::u16string gone = queueId;
            if (gone.empty() && !printerName.empty()) gone = CregistryClient::regReadPrinterQueueUuid(printerName);
            if (!gone.empty()) removePrinterQueue(gone);
            return kInstallNoSuchQueue;
        }
        return answer == 0 ? kInstallNoSuchQueue : kInstallRefused;
    }
    if (!reached) {
        fromHeldData(*reinstall, queueId, data);
    } else {
        trans::PrinterInstallInfo info;
        if (comm->getPrinterInstallInfo(info) != 0) return kInstallNoServerData;
        fromServerReply(info, data);
    }
    // A caller who asked by printer name learns the queue's id here, and the registry steps below
    // all use this value as their key.
    queueId = platform::text::toUtf16(data.queueId, platform::text::substitute);
    // An update works on the queue's own printer whatever name the data
    // gives it now, so the record keeps naming that printer.
    if (update) {
        // If the queue is recorded as "Office" and the server now calls it "Office 2", the update
        // stays with "Office" as long as that printer exists. Otherwise the new name is used.
        const std::u16string local = CregistryClient::regReadQueueLocalName(queueId);
        if (!local.empty() && printerExists(local)) data.printerName = local;
    }
    printerName = data.printerName;

    // Tells the server the outcome and returns the same result, so it can stand in a return
    // statement. Nothing is sent if the server was not reached or for the four results listed. A
    // failed send is ignored, since it does not change what happened on this machine.
    auto report = [&](uint32_t result) {
        if (reached && result != kInstallNoServerData && result != kInstallRefused &&
            result != kInstallNoDriverForSystem && result != kInstallNoSuchQueue) {
            trans::CQVLCommClass reporter(endpoint.host, endpoint.port);
            reporter.sendCommand9(data.reportId, static_cast<int8_t>(statusOf(result)));
        }
        return result;
    };

    // A printer name or queue id that cannot name a key or printer is refused
    // before anything is written. The server did answer: this is a failed
    // installation (said to the server), not a server out of reach.
    if (!platform::paths::isSinglePathElement(queueId) || printerName.empty() ||
        printerName.find_first_of(u"\\,") != std::u16string::npos) {
        // Backslash and comma are refused in the name: "Floor 2, left" ends here, and so does
        // "\\host\queue". An empty name or an id that is more than one path element does too.
        service.writeEventLog(
            "Queue installation failed: the server's queue data names no usable printer (printer "
            "name \"" +
                platform::text::toUtf8(printerName, platform::text::substitute) + "\", queue id \"" +
                platform::text::toUtf8(queueId, platform::text::substitute) + "\")",
            0, 3);
        return report(kInstallFailed);
    }

    // 8: the server check.
    const std::string asked = platform::text::toUtf8(serverUuid, platform::text::substitute);
    // The ids are compared only once several servers have been detected. The comparison is exact,
    // so a difference in upper and lower case alone counts as a mismatch.
    if (CregistryClient::multipleServersDetected.load()) {
        if (data.serverUuid != asked) {
            service.writeEventLog(
                "Queue installation failed due to incorrectly configured client.\nDisallowing queue installation "
                "since the serverUUID in client registry does not match what the server sent during the queue "
                "installation.\nServer reported itself as having serverUUID: " +
                    data.serverUuid + ".\nServerUUID configured in client registry: " + asked,
                0, 3);
            return report(kInstallServerUuidMismatch);
        }
    } else {
        // With a single server its own statement is replaced by the id that was asked for, which
        // is then also what an update writes into the record.
        data.serverUuid = asked;
    }

    // 9: install only, what is already there.
    if (!update) {
        // A recorded queue whose printer exists is already installed. A record whose printer is
        // gone is a leftover: it is removed and the installation goes on.
        if (CregistryClient::regQueueExists(queueId)) {
            if (printerExists(CregistryClient::regReadQueueLocalName(queueId))) return report(kInstallAlreadyInstalled);
            removePrinterQueue(queueId);
        }
        if (printerExists(printerName)) {
            // A printer of this name that belongs to no recorded queue is not ours to replace, so
            // the installation stops. If another queue owns it, that queue is removed to free the
            // name.
            const std::u16string owner = CregistryClient::regReadPrinterQueueUuid(printerName);
            if (owner.empty()) return report(kInstallPrinterNameTaken);
            removePrinterQueue(owner);
        }
        // Clears other records that still name this printer, so that the new record will be the
        // only one pointing to it.
        CregistryClient::regDeleteQueuesOfPrinter(printerName);
    }

    // 10-12: the driver.
    std::string knownPackage;
    CregistryClient::regFindModelDriverPackage(data.model, knownPackage);
    DriverInstallInfo driver;
    if (reached) {
        // The server hears whether the driver is installed, whether the model is an inbox one and
        // which package is known, and only then sends its driver reply; the two calls cannot
        // change places. If the server was not reached, both are skipped and driver keeps its
        // defaults.
        if (comm->sendInstallStatus(isPrinterDriverInstalled(data.model) ? 1 : 0,
                                    isInboxDriverModel(service, data.model) ? 1 : 0, knownPackage) != 0)
            return kInstallNoServerData;
        if (!receiveDriver(*comm, service, driver)) return kInstallNoServerData;
    }
    if (driver.installMethod == kMethodClientTooOld) return report(kInstallClientTooOld);
    // Version 2 is the highest accepted; a driver with version 3 is refused before a record is
    // written.
    if (driver.driverMajorVersion > 2) {
        service.writeEventLog(
            "Server sent driver with too new major version when installing queue (unexpected server behaviour)", 0, 3);
        return report(kInstallClientTooOld);
    }

    // 13-16: record, port and driver, configuration.
    const std::u16string server = serverUuid;
    // A new queue is recorded before its port and driver are installed, and the record is taken
    // back below if that fails. An update writes only after success, so a failed update leaves the
    // old record as it was.
    if (!update) {
        std::lock_guard lock(CQVLService::installationLock());
        CregistryClient::regWriteQueue(queueId, queueRecord(data, server, driver));
    }
    uint32_t result = kInstallFailed;
    // Runs without the installation lock held here; the lock covers only the registry writes
    // before and after it.
    if (installPortAndDriver(service, data, driver, update)) {
        result = kInstallOk;
        if (update) {
            std::lock_guard lock(CQVLService::installationLock());
            CregistryClient::regWriteQueue(
                queueId,
                queueRecord(data, platform::text::toUtf16(data.serverUuid, platform::text::substitute), driver));
        }
        queues::QueueConfigurationInput input;
        input.printerName = data.printerName;
        input.location = data.location;
        input.comment = data.comment;
        input.model = data.model;
        input.queueId = queueId;
        input.ip = platform::text::toUtf16(data.ip, platform::text::substitute);
        input.update = update;
        input.configData = driver.configData;
        input.configFormat = driver.configFormat;
        input.configId = driver.configId;
        // The configuration phase starts from kInstallOk and its return value becomes the final
        // result, so a queue can be installed and recorded and still report something other than
        // success.
        result = queues::applyQueueRightsAndConfiguration(input, queueConfigurationSettings(service), result,
                                                          service);
    } else {
        // When the server had no driver for this system the result says so, and report() then
        // sends nothing; other failures are reported as failed.
        result = driver.installMethod == kMethodNoDriver ? kInstallNoDriverForSystem : kInstallFailed;
        // Takes back the record written above, so that a failed installation is not later found as
        // an existing queue. An update keeps its record.
        if (!update) {
            std::lock_guard lock(CQVLService::installationLock());
            CregistryClient::regDeleteQueue(queueId);
        }
    }
    // 17-18: the report; the conversation ends with the request object.
    return report(result);
}

}  // namespace client
