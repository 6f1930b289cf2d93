#pragma once
// Installing, re-installing and updating the queues a print server publishes:
// one conversation with the server (commands 8 and 9), the port and driver
// of the local printer, its rights, attributes and configuration, and the
// queue's registry records.
//
// Callers hold the service's queue lock for the whole call.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace client {

class CQVLService;
struct ServiceParts;

// QueueInstallResult, also the status of the service pipe's install reply.
enum QueueInstallResult : uint32_t {
    kInstallOk = 1,                  // installed or updated
    kInstallFailed = 2,
    kInstallConfigNotApplied = 3,
    kInstallNoServerData = 4,
    kInstallRefused = 5,
    kInstallAlreadyInstalled = 9,
    kInstallPrinterNameTaken = 10,
    kInstallNoDriverForSystem = 11,
    kInstallNoSuchQueue = 13,
    kInstallClientTooOld = 16,
    kInstallServerUuidMismatch = 17,
};

// QueueInstallStatus, reported to the server by command 9.
enum QueueInstallStatus : uint8_t {
    kStatusInstalled = 0,
    kStatusFailed = 1,
    kStatusConfigNotApplied = 2,
    kStatusPrinterNameTaken = 3,
    kStatusAlreadyInstalled = 4,
};

// Install methods of the server's driver reply.
enum DriverInstallMethod : uint16_t {
    kMethodInboxInfPrintUi = 0,
    kMethodInboxPrintUi = 1,
    kMethodPackagePrintUi = 2,
    kMethodInboxInfManual = 3,
    kMethodPackageManual = 4,
    kMethodNoDriver = 5,
    kMethodNothing = 6,
    kMethodDriverInstalled = 7,
    kMethodPackagePrintUiClass = 8,
    kMethodPackageManualClass = 9,
    kMethodClientTooOld = 10,
};

// The queue's data as the server sent it (or the held data of a re-install).
struct QueueInstallData {
    std::string serverUuid;
    std::u16string printerName;
    std::u16string location;
    std::u16string comment;
    std::string queueId;
    std::u16string model;
    std::string reportId;
    std::string ip;
    std::string lprName;
    uint32_t port = 0;
    uint8_t followPrint = 0;
    std::u16string snmpCommunity;
    uint32_t snmpIndex = 0;
    uint32_t networkPrintProtocol = 0;
    uint32_t secureMethod = 0;
    std::u16string uri;
};

// Held queue data of a re-install (service pipe message 21).
struct QueueReinstallData {
    std::u16string printerName;
    std::u16string ip;
    std::u16string lprName;
    std::u16string model;
    uint32_t port = 0;
    uint32_t followPrint = 0;
    uint32_t networkPrintProtocol = 0;
    uint32_t secureMethod = 0;
    std::u16string uri;
};

// The server's driver reply.
struct DriverInstallInfo {
    std::string configId;
    std::string driverPackage;
    uint16_t printUiFlag = 0;
    uint16_t installMethod = kMethodInboxPrintUi;
    std::u16string packageFileName;
    uint8_t configFormat = 0;
    uint8_t driverMajorVersion = 0;
    // Present only when the server sent a configuration.
    std::optional<std::vector<uint8_t>> configData;
};

// The community of a re-install from held data.
inline constexpr char16_t kDefaultReadCommunity[] = u"public";
// The printer an update installs most drivers on first.
inline constexpr char16_t kDriverUpdateTempPrinter[] = u"QuorvelDriverUpdateTempPrinter";

// The whole installation or update (see the file comment). `queueId` and
// `printerName` are replaced by the server's data; `reinstall` is the held
// data of a re-install (null otherwise); an empty `serverUuid` means the
// DefaultServer setting.
uint32_t installOrUpdatePrinter(CQVLService& service, std::u16string& queueId, std::u16string& printerName,
                                bool update, const QueueReinstallData* reinstall, std::u16string serverUuid);

// The installation as the service pipe, the job paths and the listeners
// call it: installOrUpdatePrinter unless a test entered another.
struct InstallSeams {
    std::function<uint32_t(CQVLService&, std::u16string& queueId, std::u16string& printerName, bool update,
                           const QueueReinstallData* reinstall, const std::u16string& serverUuid)>
        installOrUpdatePrinter = client::installOrUpdatePrinter;
};
// The seams in a service's parts (entered when first asked for) and those
// of the service the callers run in.
InstallSeams& installSeams(ServiceParts& parts);
const InstallSeams& installSeams(const CQVLService& service);

// installOrUpdatePrinter without held data.
uint32_t installPrinter(CQVLService& service, std::u16string& queueId, std::u16string& printerName, bool update,
                        const std::u16string& serverUuid);

// The port and driver phase: true when the printer was installed (or, for
// an update, the new driver was).
bool installPortAndDriver(CQVLService& service, const QueueInstallData& data, const DriverInstallInfo& driver,
                          bool update);

// Extracts the package's recorded file (a cabinet) into TempDir\<package>\;
// `folder` receives that folder (ending in a backslash).
bool unpackDriverPackage(const CQVLService& service, const std::u16string& package, std::u16string& folder);

// True when the inbox INF the service read lists the model.
bool isInboxDriverModel(const CQVLService& service, const std::u16string& model);

}  // namespace client
