#pragma once
// The client configuration in the registry: the service's whole configuration
// in one call and one accessor per value of the queue, server, model,
// driver-package, follow-print and per-user records. All operations are
// static and stateless (apart from multipleServersDetected).
//
// On failure: none throws for a registry problem: failures show as false, 0,
// an empty text or an unchanged list.
//
// Names that become one element of a key path (queue UUIDs, printer, server,
// model and package names) must be a single key name: not empty, at most 255
// units, without "\" or a 0 unit. Any other name is refused like a missing
// key, so that it can never address a different key.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/src/config/CredundancyListEntry.h"
#include "foundation/src/registry/RegistryHelpers.h"

namespace client {

// The settings regWriteQueue stores; each one only when it is given.
struct QueueSettings {
    std::optional<std::u16string> printerName;
    std::optional<std::u16string> serverUuid;
    std::optional<std::u16string> ip;
    std::optional<uint16_t> port;
    std::optional<std::u16string> lprName;
    std::optional<std::u16string> snmpCommunity;
    std::optional<uint32_t> snmpIndex;
    std::optional<std::u16string> configUuid;
    std::optional<std::u16string> model;
    std::optional<bool> localPrinter;
    std::optional<uint32_t> followPrint;
    std::optional<uint32_t> networkPrintProtocol;
    std::optional<uint32_t> secureMethod;
    std::optional<std::u16string> uri;
};

// The restore data of a queue's printer settings.
struct QueueRestoreData {
    std::u16string userName;
    std::u16string domain;
    std::u16string dacl;
    uint32_t attributes = 0;
};

class CregistryClient {
public:
    // ---- Whole service configuration (under HKLM "SOFTWARE\Quorvel") ------
    // False at the first mandatory item that is missing; outputs not reached
    // stay untouched. redundancyMode may be null (then it is not read).
    // regReadConfigProblem() then says why, naming the store file, key or
    // value (the store's own error when it cannot be read at all).
    static bool regReadConfig(std::string& serverIp, uint16_t& serverPort, uint16_t& clientPort,
                              std::string& jobDataDir, std::u16string& driverDirectory, std::u16string& tempDir,
                              std::u16string& localeName, uint16_t& clientMode, std::u16string& defaultServer,
                              uint32_t* redundancyMode, uint32_t& unattended, uint16_t& handoffPort,
                              std::u16string& pipeSddl, std::u16string& productVersion,
                              uint32_t& serverReplyTimeout, uint16_t& rawListenPort, bool& preInstallExec,
                              bool& postInstallExec, uint32_t& preInstallExecTimeout,
                              uint32_t& postInstallExecTimeout, uint32_t& testPrintIntervalMs,
                              std::u16string& testPrintQueueUuid, std::u16string& printDivertTargetDirectory,
                              uint8_t& handOverPreference, uint32_t& removeLocalPrinterRights,
                              std::string& alwaysSendDriverId, std::string& alwaysSendConfigId,
                              uint32_t& printSendTimeout, uint32_t& printLprSendTimeout,
                              uint32_t& printLprReceiveTimeout, uint32_t& printCloseSocketTimeout, bool& logError,
                              bool& logWarning, bool& logInformational, uint32_t& retries, uint32_t& handoverGetAck,
                              uint32_t& mdumpType, bool& crashTest, bool& requestGuestPrint, bool& bidiPort,
                              bool& bidiPortLoopback, bool& revertToUuidPorts, bool& bidiPortOnFollowPrint,
                              bool& restrictNetworkPrinterRights, bool& printerAttributeQueued);
    // Why the last regReadConfig of this process returned false ("" before).
    static std::string regReadConfigProblem();
    // True when that was a setting missing or refused, false when the store
    // could not be read (which a later start may find mended).
    static bool regReadConfigRefused();
    // A value refused in words and read as its rule says (a default, off,
    // not set): standard error and a warning entry in the event log (a value
    // that ends the start is an error entry, said by regReadConfig); with
    // `once`, a message said before in this process is not said again.
    static void reportRefusedSetting(const std::string& message, int32_t line, bool once = false);
    // A DWORD of HKLM "SOFTWARE\Quorvel" from `low` to `high`; missing or 0
    // gives `fallback`, and so does any other value outside the range, which
    // is reported (reportRefusedSetting) with what is allowed.
    static uint32_t regReadSettingInRange(std::u16string_view name, uint32_t low, uint32_t high, uint32_t fallback,
                                          const std::string& unit);

    // ---- Queue records -----------------------------------------------------
    // The plain readers read the machine record; the ForRoot readers read the
    // machine record for HKEY_LOCAL_MACHINE and the per-user record otherwise.
    static std::u16string regReadQueueModel(const std::u16string& queue);
    static std::u16string regReadQueueModelForRoot(const RegRoot& root, const std::u16string& queue);
    static std::u16string regReadQueueIp(const std::u16string& queue);
    static std::u16string regReadQueueIpForRoot(const RegRoot& root, const std::u16string& queue);
    static std::u16string regReadQueueLprName(const std::u16string& queue);
    static std::u16string regReadQueueLprNameForRoot(const RegRoot& root, const std::u16string& queue);
    static std::u16string regReadQueueUri(const std::u16string& queue);
    static std::u16string regReadQueueUriForRoot(const RegRoot& root, const std::u16string& queue);
    static uint32_t regReadQueueNetworkPrintProtocol(const std::u16string& queue);
    static uint32_t regReadQueueNetworkPrintProtocolForRoot(const RegRoot& root, const std::u16string& queue);
    static uint32_t regReadQueueSecureMethod(const std::u16string& queue);
    static uint32_t regReadQueueSecureMethodForRoot(const RegRoot& root, const std::u16string& queue);
    static uint32_t regReadQueuePort(const std::u16string& queue);
    static uint32_t regReadQueuePortForRoot(const RegRoot& root, const std::u16string& queue);
    // True only for the value 1.
    static bool regReadQueueFollowPrint(const std::u16string& queue);
    static bool regReadQueueFollowPrintForRoot(const RegRoot& root, const std::u16string& queue);
    static std::u16string regReadQueueCurrentLocalNameForRoot(const RegRoot& root, const std::u16string& queue);
    static std::u16string regReadQueueSnmpCommunity(const std::u16string& queue);
    static uint32_t regReadQueueSnmpIndex(const std::u16string& queue);
    static std::u16string regReadQueueConfigUUID(const std::u16string& queue);
    static std::u16string regReadQueueServerUUID(const std::u16string& queue);
    // True only for the value 1.
    static bool regReadQueueLocalPrinter(const std::u16string& queue);

    static bool regQueueExists(const std::u16string& queue);
    static bool regQueueRestoreDataExists(const std::u16string& queue);
    static bool regWriteQueueServerUUID(const std::u16string& queue, const std::u16string& serverUuid);
    // ServerUUID when that server exists (or several servers are known),
    // else DefaultServer.
    static std::u16string regReadQueueServerUuid(const std::u16string& queue);
    static std::u16string regReadQueueServerIp(const std::u16string& queue);
    static uint32_t regReadQueueServerPort(const std::u16string& queue);
    static std::u16string regReadQueueServerConfigUUID(const std::u16string& queue);
    static std::u16string regReadQueueDriverPackage(const std::u16string& queue);
    // currentLocalName, else the printer linked to the queue.
    static std::u16string regReadQueueLocalName(const std::u16string& queue);
    // The printer's QuorvelUUID, else regLinkPrinterToQueue (which may link it).
    static std::u16string regReadPrinterQueueUuid(const std::u16string& printerName);
    static std::u16string regLinkPrinterToQueue(const std::u16string& printerName);
    static std::u16string regFindPrinterOfQueue(const std::u16string& queue);
    static bool regPrinterHasQueue(const std::u16string& printerName);
    static void regDeleteQueuesOfPrinter(const std::u16string& printerName);
    static void regListQueues(const RegRoot& root, std::vector<std::u16string>& list, bool installOnly);
    static void regListMachineQueues(std::vector<std::u16string>& list);
    static void regListQueuesOfRoot(const RegRoot& root, std::vector<std::u16string>& list);
    static void regListInstalledLocalPrinters(std::vector<std::u16string>& list);
    static void regListInstalledNetworkPrinters(std::vector<std::u16string>& list);
    static void regListLocalPrinterNames(std::vector<std::u16string>& list);
    static std::u16string regFindFirstNetworkQueue();
    // True when everything given was stored (every write is attempted).
    static bool regWriteQueue(const std::u16string& queue, const QueueSettings& settings);
    static bool regUpdateQueue(const std::u16string& queue, const std::u16string& ip, uint16_t port,
                               const std::u16string& lprName, const std::u16string& snmpCommunity,
                               uint32_t snmpIndex, uint32_t networkPrintProtocol, uint32_t secureMethod,
                               const std::u16string& uri);
    static bool regUpdateQueuePrinter(const std::u16string& queue, const std::u16string& printerName);
    static bool regWriteUserQueue(const std::u16string& queue, const std::u16string& printerName,
                                  const std::u16string& ip, uint32_t port, const std::u16string& lprName,
                                  const std::u16string& model, uint32_t followPrint, uint32_t networkPrintProtocol,
                                  uint32_t secureMethod, const std::u16string& uri);
    static bool regWriteUserQueueInstall(const std::u16string& queue, bool install);
    static bool regDeleteQueue(const std::u16string& queue);
    static bool regWriteQueueRestoreData(const std::u16string& queue, const std::u16string& userName,
                                         const std::u16string& domain, const std::u16string& dacl,
                                         uint32_t attributes);
    static bool regReadQueueRestoreData(const std::u16string& queue, std::u16string& userName,
                                        std::u16string& domain, std::u16string& dacl, uint32_t& attributes);
    static void regTouchQueueLastAccessed(const std::u16string& queue);
    static bool regPinQueueLastAccessed(const std::u16string& queue);
    // The stored time; a missing one is written as now and returned.
    static uint64_t regReadQueueLastAccessed(const std::u16string& queue);
    static bool regQueuePortSettingsDiffer(const std::u16string& queue, const std::u16string& ip, uint32_t port,
                                           const std::u16string& lprName, const std::u16string& snmpCommunity,
                                           uint32_t snmpIndex, uint32_t networkPrintProtocol,
                                           uint32_t secureMethod, const std::u16string& uri);

    // ---- Servers, models, driver packages ------------------------------------
    // A server's ip and port, checked when they are read: an ip that is not
    // a host name or IP address reads as "" and a port above 65535 as 0,
    // each reported once per value (reportRefusedSetting) with what is
    // allowed. The Problem functions give those words ("" for a good value).
    static std::u16string regReadServerIp(const std::u16string& server);
    static uint32_t regReadServerPort(const std::u16string& server);
    static std::string regServerIpProblem(const std::u16string& server, const std::u16string& ip);
    static std::string regServerPortProblem(const std::u16string& server, uint32_t port);
    // The words refusing a TCP port value (1 to 65535) named `valueName`;
    // "" for a good one.
    static std::string tcpPortProblem(const std::string& valueName, uint32_t port);
    static std::u16string regReadServerName(const std::u16string& server);
    static bool regServerExists(const std::u16string& server);
    static void regListServers(std::vector<std::u16string>& list);
    static void regDetectMultipleServers();
    static std::u16string regReadModelDriverPackage(const std::u16string& model);
    // Case-insensitive search of the installed models; package as UTF-8.
    static bool regFindModelDriverPackage(const std::u16string& model, std::string& package);
    static bool regWriteModelDriverPackage(const std::u16string& model, const std::u16string& package);
    static void regListInstalledModels(std::vector<std::u16string>& list);
    static bool regDeleteInstalledModel(const std::u16string& model);
    static bool regWriteDriverPackageFileName(const std::u16string& package, const std::u16string& fileName);
    static bool regReadDriverPackageFileName(const std::u16string& package, std::u16string& fileName);
    static void regListDriverPackages(std::vector<std::u16string>& list);
    static bool regDeleteDriverPackage(const std::u16string& package);
    // SpoolPath of the key (under HKLM); "UseDefaultSpoolDirectory" gives the
    // spooler's DefaultSpoolDirectory.
    static std::u16string regReadSpoolPath(const std::u16string& keyPath);
    static std::u16string regReadMonitorSpoolPath();

    // Set once at start-up when two or more servers are configured; never cleared.
    static std::atomic<bool> multipleServersDetected;

    // ---- Follow-print list entries ------------------------------------------
    // HKEY_CURRENT_USER keeps them below "Quorvel\QuorvelClient", any other
    // root below "Quorvel".
    static bool regWriteFollowPrintListEntry(const RegRoot& root, uint32_t entry, const std::u16string& queue,
                                             uint64_t timestamp, CredundancyListEntry item);
    static bool regReadFollowPrintListEntry(const RegRoot& root, uint32_t entry, const std::u16string& queue,
                                            CredundancyListEntry& item, uint64_t& timestamp);
    static bool regDeleteFollowPrintListEntry(const std::u16string& queue, const RegRoot& root, uint32_t entry);
    static bool regWriteFollowPrintListEntry(uint32_t entry, const std::u16string& queue, uint64_t timestamp,
                                             CredundancyListEntry item);
    static bool regReadFollowPrintListEntry(uint32_t entry, const std::u16string& queue,
                                            CredundancyListEntry& item, uint64_t& timestamp);
    static bool regDeleteFollowPrintListEntry(const std::u16string& queue, uint32_t entry);

    // ---- Per-user state -------------------------------------------------------
    static bool regWriteActiveServer(const std::u16string& server);
    static std::u16string regReadActiveServer();
    static bool regWriteDefaultPrinter(const std::u16string& value, bool isUuid);
    static std::u16string regReadDefaultPrinter(bool& isUuid);
    static bool regWriteBackupDefaultPrinterName(const std::u16string& name);
    static std::u16string regReadBackupDefaultPrinterName();
    static bool regWriteMigratedDefaultPrinterUUID(const std::u16string& queue);
    static std::u16string regReadMigratedDefaultPrinterUUID();
    static bool regWriteMigrationDefaultPrinterUUID(const std::u16string& queue);
    static std::u16string regReadMigrationDefaultPrinterUUID();
    static std::u16string regReadPlainTextAuthDomain();

    // ---- Single-value settings ------------------------------------------------
    static uint32_t regReadTrayIconMode();
    static uint32_t regReadFollowPrintListMaxSize();
    static uint32_t regReadFollowPrintListMaxDays();
    static bool regReadShowOnlyUserQueuesInFpRedundancy();
    static bool regReadEnablePeerVerification();
    static uint16_t regReadClientMode();
    static uint16_t regReadServerPrintTimeout();
    static bool regReadServiceConfigured();  // true only for the value 2
    static bool regWriteServiceConfigured();  // writes 2
    static bool regReadShowTrayMenuLogout();
    static bool regReadShowTrayMenuSelfService();
    static bool regReadShowTrayMenuStartQuorvelSearch();
    static bool regReadShowTrayMenuClientBilling();
    static bool regReadClientBillingBrowse();
    static bool regReadBackupPrinters();
    static bool regReadReInstallPrinters();
    static std::u16string regReadDefaultServer();
    static std::u16string regReadLocaleName();
    static std::u16string regReadInstallDir();
    static std::u16string regReadClientBillingDefaultTime();
    static std::u16string regReadClientUniqueId();
    static std::u16string regReadMachineGuid();
};

}  // namespace client

// A server's address (UTF-8) and port, from its record, checked as
// regReadServerIp and regReadServerPort check them: a value refused is
// reported once in words, reads as "" or 0, and `problem` says why the
// endpoint cannot be used (never a port cut to 16 bits).
struct ServerEndpoint {
    std::string host;
    uint16_t port = 0;
    std::string problem;
    bool usable() const { return problem.empty(); }
};
ServerEndpoint readServerEndpoint(const std::u16string& server);
// A queue's printer port ("port" of its key), checked the same way: a value
// above 65535 is reported once and reads as 0.
uint16_t readQueuePrinterPort(const std::u16string& queue);
