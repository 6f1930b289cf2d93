#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <system_error>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/WinError.h"
#include "platform/eventlog/Journal.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/text/Text.h"

namespace client {

namespace fs = std::filesystem;

namespace {

// A setting stored as anything but a number is refused in words (once) and
// reads as not set.
uint32_t dword(std::u16string_view name) {
    std::string wrongType;
    const uint32_t value = regReadDwordTyped(HKEY_LOCAL_MACHINE, keys::kProduct, name, wrongType);
    if (!wrongType.empty())
        CregistryClient::reportRefusedSetting("HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\" +
                                                  platform::text::toUtf8(name, platform::text::substitute) +
                                                  " is refused: it is stored as " + wrongType +
                                                  ", where a number (REG_DWORD) is allowed; it is read as not set.",
                                              __LINE__, true);
    return value;
}
bool flag(std::u16string_view name) { return dword(name) != 0; }
std::u16string text(std::u16string_view name) { return regReadString(HKEY_LOCAL_MACHINE, keys::kProduct, name); }

// 0xFFFFFFFF means no time-out (0); missing or 0 gives the default.
uint32_t timeoutSeconds(std::u16string_view name, uint32_t defaultSeconds) {
    uint32_t value = dword(name);
    if (value == 0xFFFFFFFFu) return 0;
    return value == 0 ? defaultSeconds : value;
}

constexpr const char* kFunction = "client::CregistryClient::regReadConfig";

std::mutex gProblemMutex;
std::string gProblem;

void setProblem(std::string why) {
    std::lock_guard lock(gProblemMutex);
    gProblem = std::move(why);
}

// Records why the configuration cannot be used; false. When the product key
// itself cannot be opened, that is the reason, in the store's own words.
bool refuse(const std::string& what) {
    RegKey key;
    const uint32_t rc = regOpenKey(HKEY_LOCAL_MACHINE, keys::kProduct, platform::registry::KEY_READ, key);
    std::string why;
    if (rc == platform::win::ERROR_FILE_NOT_FOUND) {
        if (platform::paths::rootExists(&why))
            why = "the key HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel does not exist in " +
                  (platform::paths::registryDir() / "machine.db").string();
    } else if (rc != platform::win::ERROR_SUCCESS) {
        why = platform::registry::lastErrorText();
        if (why.empty()) why = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel: " + platform::win::describeError(rc);
    } else {
        why = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel: " + what;
    }
    // A start that fails says why in the event log too.
    try {
        quorvel::logging::logToEventLog(2, "ClientRegistry", kFunction, __LINE__,
                                        "the configuration cannot be used: " + why);
    } catch (const std::exception&) {
        // No event source set up in this process: the caller shows the reason.
    }
    setProblem(std::move(why));
    return false;
}

// `out` (standard output unless said) first, then the event log (level 1
// warning, 2 error). Where the journal gets the event log's copy, the
// stream's would be the same message again: left out.
void report(int32_t level, const std::string& message, bool addLineEnd, int32_t line,
            std::ostream& out = std::cout) {
    if (!platform::eventlog::journalHasEventLog()) {
        out << message;
        if (addLineEnd) out << std::endl;
    }
    try {
        quorvel::logging::logToEventLog(level, "ClientRegistry", kFunction, line, message);
    } catch (const std::exception&) {
        // No event source set up in this process: the stream has it.
    }
}

// A value refused in words, then the reason regReadConfig fails.
bool refuseValue(const std::string& message, int32_t line) {
    CregistryClient::reportRefusedSetting(message, line);
    setProblem(message);
    return false;
}

// A port of a listener that 0 turns off: more than 65535 is refused in words
// and turns the listener off.
uint16_t optionalListenerPort(std::u16string_view name, const char* listener, int32_t line) {
    const uint32_t value = dword(name);
    if (value <= 0xFFFF) return static_cast<uint16_t>(value);
    CregistryClient::reportRefusedSetting("HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\" + platform::text::toUtf8(name, platform::text::substitute) +
                                              " " + std::to_string(value) +
                                              " is refused: allowed is a TCP port, 1 to 65535, or 0 for no " +
                                              listener + "; the " + listener + " does not start.",
                                          line);
    return 0;
}

std::optional<fs::path> nativeFolder(const std::u16string& windowsPath) { return platform::paths::toNative(windowsPath); }

// Verifies the driver-package folder and creates it when needed.
bool verifyDriverFolder(const std::u16string& folder, const std::u16string& companyFolder) {
    try {
        auto native = nativeFolder(folder);
        if (!native) throw fs::filesystem_error("not a local path", std::make_error_code(std::errc::invalid_argument));
        if (fs::exists(*native) && fs::is_directory(*native)) return true;
        if (!companyFolder.empty()) {
            auto company = nativeFolder(companyFolder);
            if (company && fs::is_symlink(*company)) {
                if (!fs::remove(*company)) {
                    report(2, "Unable to remove driverDirectory directory symlink!", true, __LINE__);
                    return false;
                }
                report(1,
                       "Removed problematic directory symlink caused by Windows 10 updating to version 1709? "
                       "(would block driverDirectory check)",
                       true, __LINE__);
                if (fs::create_directories(*native) || fs::is_directory(*native)) return true;
                report(2, "Unable to create driver directory (1)!", true, __LINE__);
                return false;
            }
            if (fs::create_directories(*native) || fs::is_directory(*native)) return true;
            report(2, "Unable to create driver directory (2)!", true, __LINE__);
            return false;
        }
        if (fs::create_directories(*native) || fs::is_directory(*native)) return true;
        report(2, "Unable to create driver directory (3)!", true, __LINE__);
        return false;
    } catch (const fs::filesystem_error& e) {
        report(2,
               "Unable to create or verify driverDirectory: " + platform::text::toUtf8(folder, platform::text::substitute) + "\nboost error message: " +
                   e.code().message() + "\n",
               false, __LINE__);
        return false;
    }
}

}  // namespace

bool CregistryClient::regReadConfig(
    std::string& serverIp, uint16_t& serverPort, uint16_t& clientPort, std::string& jobDataDir,
    std::u16string& driverDirectory, std::u16string& tempDir, std::u16string& localeName, uint16_t& clientMode,
    std::u16string& defaultServer, uint32_t* redundancyMode, uint32_t& unattended, uint16_t& handoffPort,
    std::u16string& pipeSddl, std::u16string& productVersion, uint32_t& serverReplyTimeout, uint16_t& rawListenPort,
    bool& preInstallExec, bool& postInstallExec, uint32_t& preInstallExecTimeout, uint32_t& postInstallExecTimeout,
    uint32_t& testPrintIntervalMs, std::u16string& testPrintQueueUuid, std::u16string& printDivertTargetDirectory,
    uint8_t& handOverPreference, uint32_t& removeLocalPrinterRights, std::string& alwaysSendDriverId,
    std::string& alwaysSendConfigId, uint32_t& printSendTimeout, uint32_t& printLprSendTimeout,
    uint32_t& printLprReceiveTimeout, uint32_t& printCloseSocketTimeout, bool& logError, bool& logWarning,
    bool& logInformational, uint32_t& retries, uint32_t& handoverGetAck, uint32_t& mdumpType, bool& crashTest,
    bool& requestGuestPrint, bool& bidiPort, bool& bidiPortLoopback, bool& revertToUuidPorts,
    bool& bidiPortOnFollowPrint, bool& restrictNetworkPrinterRights, bool& printerAttributeQueued) {
    try {
        preInstallExec = flag(u"preInstallExec");
        postInstallExec = flag(u"postInstallExec");
        preInstallExecTimeout = dword(u"preInstallExecTimeout");
        postInstallExecTimeout = dword(u"postInstallExecTimeout");

        uint32_t port = dword(u"ClientPort");
        if (port == 0) return refuse("ClientPort is missing or 0");
        if (port > 0xFFFF)
            return refuseValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\ClientPort " + std::to_string(port) +
                                   " is refused: allowed is a TCP port, 1 to 65535.",
                               __LINE__);
        clientPort = static_cast<uint16_t>(port);
        rawListenPort = optionalListenerPort(u"RAWListenPort", "RAW listener", __LINE__);

        testPrintIntervalMs = dword(u"testPrintIntervalms");
        if (testPrintIntervalMs == 0) testPrintIntervalMs = dword(u"testPrintInterval") * 1000;
        testPrintQueueUuid = text(u"testPrintQueueUUID");
        if (testPrintQueueUuid.empty()) testPrintQueueUuid = u"TEST";

        // There are no short (8.3) names here: the path is used as configured.
        std::u16string jobData = text(u"jobDataDir");
        if (jobData.empty()) return refuse("jobDataDir is missing or empty");
        (void)platform::text::toUtf8(jobData, jobDataDir, platform::text::report);  // empty when it does not convert

        driverDirectory = text(u"DriverDirectory");
        std::u16string companyFolder;
        if (driverDirectory.empty() || driverDirectory == u"CommonAppDataFolder") {
            std::u16string commonAppData =
                platform::paths::knownFolderWindowsPath(platform::paths::KnownFolder::CommonAppData);
            if (commonAppData.empty()) return refuse("no common application-data folder");
            companyFolder = commonAppData + u"\\Quorvel Technologies";
            driverDirectory = companyFolder + u"\\Quorvel Client\\driverpackages";
        }
        if (!verifyDriverFolder(driverDirectory, companyFolder))
            return refuse("the driver-package folder " + platform::text::toUtf8(driverDirectory, platform::text::substitute) + " cannot be made or used");

        tempDir = text(u"TempDir");
        if (tempDir.empty() || tempDir == u"UseDefaultTempDirectory") {
            std::u16string temp = platform::paths::knownFolderWindowsPath(platform::paths::KnownFolder::Temp);
            if (temp.empty()) return refuse("no temporary folder");
            if (temp.back() != u'\\') temp.push_back(u'\\');
            tempDir = temp;
        }

        localeName = regReadLocaleName();
        defaultServer = regReadDefaultServer();
        if (defaultServer.empty()) return refuse("DefaultServer is missing or empty");
        const std::string serverKey = "Servers\\" + platform::text::toUtf8(defaultServer, platform::text::substitute);
        auto serverKeyPath = keys::child(keys::kServers, defaultServer);
        const std::u16string ipValue =
            serverKeyPath ? regReadString(HKEY_LOCAL_MACHINE, *serverKeyPath, u"ip") : std::u16string();
        if (ipValue.empty()) return refuse(serverKey + ": ip of the default server is missing or empty");
        if (std::string why = regServerIpProblem(defaultServer, ipValue); !why.empty())
            return refuseValue(why, __LINE__);
        serverIp = platform::text::toUtf8(ipValue, platform::text::substitute);
        const uint32_t serverPortValue =
            serverKeyPath ? regReadDword(HKEY_LOCAL_MACHINE, *serverKeyPath, u"port") : 0;
        if (serverPortValue == 0) return refuse(serverKey + ": port of the default server is missing or 0");
        if (std::string why = regServerPortProblem(defaultServer, serverPortValue); !why.empty())
            return refuseValue(why, __LINE__);
        serverPort = static_cast<uint16_t>(serverPortValue);
        clientMode = regReadClientMode();
        if (redundancyMode) *redundancyMode = dword(u"RedundancyMode");

        unattended = dword(u"Unattended");
        handoffPort = optionalListenerPort(u"HandoffPort", "hand-over listener", __LINE__);
        pipeSddl = text(u"pipeSDDL");
        productVersion = text(u"productVersion");
        serverReplyTimeout = dword(u"ServerReplyTimeout");
        printDivertTargetDirectory = text(u"printDivertTargetDirectory");
        handOverPreference = static_cast<uint8_t>(dword(u"HandOverPreference"));
        removeLocalPrinterRights = dword(u"RemoveLocalPrinterRights");
        alwaysSendDriverId = regReadStringUtf8(HKEY_LOCAL_MACHINE, keys::kProduct, u"alwaysSendDriverID");
        alwaysSendConfigId = regReadStringUtf8(HKEY_LOCAL_MACHINE, keys::kProduct, u"alwaysSendConfigID");
        printSendTimeout = timeoutSeconds(u"PrintSendTimeout", 3600);
        printLprSendTimeout = timeoutSeconds(u"PrintLPRProtocolSendTimeout", 30);
        printLprReceiveTimeout = timeoutSeconds(u"PrintLPRProtocolReceiveTimeout", 30);
        printCloseSocketTimeout = timeoutSeconds(u"PrintCloseSocketTimeout", 10);
        logError = flag(u"LogError");
        logWarning = flag(u"LogWarning");
        logInformational = flag(u"LogInformational");
        retries = dword(u"Retries");
        handoverGetAck = dword(u"HandoverGetAck");
        mdumpType = dword(u"MdumpType");
        crashTest = mdumpType == 0xFFFFFFFFu ? false : flag(u"CrashTest");
        requestGuestPrint = flag(u"RequestGuestPrint");
        bidiPort = flag(u"bidiPort");
        bidiPortLoopback = flag(u"bidiPortLoopback");
        revertToUuidPorts = flag(u"revertToUuidPorts");
        bidiPortOnFollowPrint = flag(u"bidiPortOnFollowPrint");
        restrictNetworkPrinterRights = flag(u"RestrictNetworkPrinterRights");
        printerAttributeQueued = flag(u"PrinterAttributeQueued");
        setProblem(std::string());
        return true;
    } catch (const std::exception& e) {
        return refuse(std::string("reading failed: ") + e.what());
    }
}

void CregistryClient::reportRefusedSetting(const std::string& message, int32_t line, bool once) {
    static std::mutex mutex;
    static std::set<std::string> said;
    if (once) {
        std::lock_guard lock(mutex);
        if (said.size() < 1000 && !said.insert(message).second) return;
    }
    report(2, message, true, line, std::cerr);
}

uint32_t CregistryClient::regReadSettingInRange(std::u16string_view name, uint32_t low, uint32_t high,
                                                uint32_t fallback, const std::string& unit) {
    const uint32_t value = dword(name);
    if (value == 0) return fallback;
    if (value >= low && value <= high) return value;
    reportRefusedSetting("HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\" + platform::text::toUtf8(name, platform::text::substitute) + " " +
                             std::to_string(value) + " is refused: allowed are " + std::to_string(low) + " to " +
                             std::to_string(high) + " " + unit + ", or 0 for " + std::to_string(fallback) +
                             "; " + std::to_string(fallback) + " " + unit + " is used.",
                         __LINE__);
    return fallback;
}

std::string CregistryClient::regReadConfigProblem() {
    std::lock_guard lock(gProblemMutex);
    return gProblem;
}

}  // namespace client
