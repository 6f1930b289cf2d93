/*
 * Loads the client's start-up configuration from the product's machine key and explains why a
 * start cannot go on. regReadConfig walks the settings table, has config::readConfigRow apply each
 * selected row's rule, stores the result in the caller's variable and, at the DefaultServer row,
 * also fetches that server's ip and port. The first unusable value ends the walk; its reason and
 * kind go into one mutex-guarded, process-wide record that the accessors near the end return. A
 * thread-local recorder lets a check run the same reading code while collecting messages instead
 * of printing and logging them.
 */
#include <array>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <system_error>
#include <variant>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/ConfigRows.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/WinError.h"
#include "platform/eventlog/Journal.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/registry/TypeName.h"
#include "platform/text/Text.h"

namespace client {

namespace fs = std::filesystem;
namespace reg = platform::registry;

// `kind` is written only when the open fails, so a caller can pass in its own default and keep it
// when the key opens.
std::string config::productKeyProblem(ProblemKind& kind) {
    RegKey key;
    const uint32_t rc = regOpenKey(HKEY_LOCAL_MACHINE, keys::kProduct, platform::registry::KEY_READ, key);
    if (rc == platform::win::ERROR_SUCCESS) return {};
    std::string why;
    if (rc == platform::win::ERROR_FILE_NOT_FOUND) {
        kind = ProblemKind::Missing;
        // "Not found" covers both a missing system root and a missing key. The root is tested
        // first: if it is absent the text from rootExists is returned, otherwise the key is named
        // together with the database file it was looked for in.
        if (platform::paths::rootExists(&why))
            why = "the key HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel does not exist in " +
                  (platform::paths::registryDir() / "machine.db").string();
        return why;
    }
    kind = ProblemKind::Unreadable;
    // The store's own error text is preferred as the more exact one; the description of the return
    // code is used only when that text is empty.
    why = platform::registry::lastErrorText();
    if (why.empty()) why = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel: " + platform::win::describeError(rc);
    return why;
}

namespace {

constexpr const char* kFunction = "client::CregistryClient::regReadConfig";

using config::ProblemKind;

// Guards gProblem and gProblemKind together, so that a reason is not paired with the kind of
// another failure while a different thread records its own.
std::mutex gProblemMutex;
std::string gProblem;
ProblemKind gProblemKind = ProblemKind::None;

// An empty reason forces the kind to None whatever was passed in, so the stored kind never claims
// a problem that has no text.
void setProblem(std::string why, ProblemKind kind) {
    std::lock_guard lock(gProblemMutex);
    gProblem = std::move(why);
    gProblemKind = gProblem.empty() ? ProblemKind::None : kind;
}

// Where refused values are said instead (RefusalRecorder); null: said.
thread_local std::vector<std::string>* tRecorder = nullptr;

// Records why the configuration cannot be used (`kind`: a setting missing,
// or one refused); false. When the product key itself cannot be opened,
// that is the reason, in the store's own words.
bool refuse(const std::string& what, ProblemKind kind = ProblemKind::Missing) {
    // The key is tested again on each refusal because an unopenable key makes every value look
    // missing. In that case productKeyProblem replaces both the text and the kind: "ClientPort is
    // missing or 0" becomes the reason the key did not open.
    std::string why = config::productKeyProblem(kind);
    if (why.empty()) why = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel: " + what;
    // A start that fails says why in the event log too (a check does not).
    if (!tRecorder) {
        try {
            quorvel::logging::logToEventLog(2, "ClientRegistry", kFunction, __LINE__,
                                            "the configuration cannot be used: " + why);
        } catch (const std::exception&) {
            // No event source set up in this process: the caller shows the reason.
        }
    }
    // Recorded even while a recorder is active, so lastProblemKind also works after a check. It
    // has to follow the logging, because `why` is moved from here.
    setProblem(std::move(why), kind);
    return false;
}

// `out` (standard output unless said) first, then the event log (level 1
// warning, 2 error). Where the journal gets the event log's copy, the
// stream's would be the same message again: left out.
void report(int32_t level, const std::string& message, bool addLineEnd, int32_t line,
            std::ostream& out = std::cout) {
    if (tRecorder) return;  // a check says what it finds itself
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

// A value refused in words at error priority (it ends the start), then the
// reason regReadConfig fails.
bool refuseValue(const std::string& message, int32_t line) {
    // Under a recorder the message is collected here and report then returns at once; without one,
    // report prints and logs it. The problem record is set both ways. Unlike refuse, the product
    // key is not tested again, since the message already says what is wrong with a value that was
    // found.
    if (tRecorder) tRecorder->push_back(message);
    report(2, message, true, line, std::cerr);
    setProblem(message, ProblemKind::Refused);
    return false;
}

std::optional<fs::path> nativeFolder(const std::u16string& windowsPath) {
    return platform::paths::toNative(windowsPath);
}

// Verifies the driver-package folder and creates it when needed; without
// `make`, only that it is a local path and, where it exists, a folder.
bool verifyDriverFolder(const std::u16string& folder, const std::u16string& companyFolder, bool make) {
    // Errors thrown by the filesystem calls and the one thrown here for a path that is not local
    // end in the same handler, which reports the folder and returns false.
    try {
        auto native = nativeFolder(folder);
        if (!native) throw fs::filesystem_error("not a local path", std::make_error_code(std::errc::invalid_argument));
        if (fs::exists(*native) && fs::is_directory(*native)) return true;
        // Nothing is created in a check: a path that does not exist yet passes, while one that
        // exists but is no folder fails.
        if (!make) return !fs::exists(*native);
        // companyFolder is filled only when the default location is in use. For a configured path
        // it is empty, so the removal of a link below never touches a folder the configuration
        // names.
        if (!companyFolder.empty()) {
            auto company = nativeFolder(companyFolder);
            // Reached only when the driver folder is not usable as it stands, so a link that leads
            // to a working folder is left alone. fs::remove deletes the link itself, not what it
            // points to.
            if (company && fs::is_symlink(*company)) {
                // A link in the way of the driver folder, not kept state.
                if (!fs::remove(*company)) {
                    report(2, "Unable to remove driverDirectory directory symlink!", true, __LINE__);
                    return false;
                }
                report(1,
                       "Removed problematic directory symlink caused by Windows 10 updating to version 1709? "
                       "(would block driverDirectory check)",
                       true, __LINE__);
                // create_directories returns false when the folder is already there, for instance
                // because another process made it in between. The is_directory test keeps that
                // from counting as a failure.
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
        // No line end is added, because the message already closes with one.
        report(2,
               "Unable to create or verify driverDirectory: " +
                   platform::text::toUtf8(folder, platform::text::substitute) +
                   "\nboost error message: " + e.code().message() + "\n",
               false, __LINE__);
        return false;
    }
}

// An output of regReadConfig; monostate for a row it does not fill.
using Output = std::variant<std::monostate, bool*, uint8_t*, uint16_t*, uint32_t*, std::u16string*, std::string*>;

// Numbers are cut to the output's width (checked rows are checked before).
void store(const Output& out, const settings::Value& v) {
    // At most one of these matches, as a variant holds a single alternative; monostate matches
    // none and nothing is written. A number wider than its target keeps the low bits: 65537 stored
    // to a uint16_t gives 1. A new output type needs an alternative in Output and a line here.
    if (auto p = std::get_if<bool*>(&out)) **p = v.number != 0;
    if (auto p = std::get_if<uint8_t*>(&out)) **p = static_cast<uint8_t>(v.number);
    if (auto p = std::get_if<uint16_t*>(&out)) **p = static_cast<uint16_t>(v.number);
    if (auto p = std::get_if<uint32_t*>(&out)) **p = v.number;
    if (auto p = std::get_if<std::u16string*>(&out)) **p = v.text;
    if (auto p = std::get_if<std::string*>(&out)) **p = v.utf8;
}

// Turns the false of refuse or refuseValue into the empty result of readConfigRow, so that
// recording the reason and leaving stay one statement. The argument itself is not used.
std::optional<settings::Value> failed(bool) { return std::nullopt; }

std::string valuePath(const settings::Setting& row) {
    return "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\" + platform::text::toUtf8(row.name, platform::text::substitute);
}

// A required value stored as another type: why it is refused, in the words
// of its type (never "missing"); "" when it is not.
std::string otherTypeProblem(const settings::Setting& row) {
    // Numbers and switches must be stored as REG_DWORD, anything else as REG_SZ. The typed readers
    // are called only for the type they report in wrongType; the value they return is dropped.
    const bool number = row.type == settings::Type::Number || row.type == settings::Type::Switch;
    std::string wrongType;
    if (number)
        (void)regReadDwordTyped(HKEY_LOCAL_MACHINE, keys::kProduct, row.name, wrongType);
    else
        (void)regReadStringTyped(HKEY_LOCAL_MACHINE, keys::kProduct, row.name, wrongType);
    // Stays empty for a value that is absent as well, which leaves it to the caller to report that
    // one as missing.
    if (wrongType.empty()) return {};
    return valuePath(row) + " is refused: it is " +
           reg::storedAsOtherType(wrongType, number ? reg::REG_DWORD : reg::REG_SZ) + ".";
}

}  // namespace

// Returns the row's value, or nothing after the reason has been recorded through refuse or
// refuseValue. Rules without a case of their own take what settings::read gives and cannot fail
// here.
std::optional<settings::Value> config::readConfigRow(const settings::Setting& row, uint32_t mdumpType, bool make) {
    using settings::Rule;
    const std::string name = platform::text::toUtf8(row.name, platform::text::substitute);
    settings::Value v;
    switch (row.rule) {
    case Rule::RequiredPort:
        // The type is tested before the number, so a port stored as text is refused as the wrong
        // type and not reported as missing.
        if (std::string why = otherTypeProblem(row); !why.empty()) return failed(refuseValue(why, __LINE__));
        v.number = settings::stored(row);
        if (v.number == 0) return failed(refuse(name + " is missing or 0"));
        // Without this test store would cut the number to 16 bits: 65536 would silently become
        // port 0 and 65537 port 1.
        if (v.number > 0xFFFF)
            return failed(refuseValue(valuePath(row) + " " + std::to_string(v.number) +
                                          " is refused: allowed is a TCP port, 1 to 65535.",
                                      __LINE__));
        return v;
    case Rule::Required:
    case Rule::DefaultServer:
        if (std::string why = otherTypeProblem(row); !why.empty()) return failed(refuseValue(why, __LINE__));
        v = settings::read(row);
        if (v.text.empty()) return failed(refuse(name + " is missing or empty"));
        // There are no short (8.3) names here: a path is used as configured.
        (void)platform::text::toUtf8(v.text, v.utf8, platform::text::report);  // empty when it does not convert
        return v;
    case Rule::IntervalMs:
        v = settings::read(row);
        // Zero stands for "not set": the testPrintInterval row is then used instead, multiplied by
        // 1000, so a stored 30 gives 30000. That row needs no output of its own for this reason.
        if (v.number == 0) v.number = settings::stored(settings::row(settings::id(u"testPrintInterval"))) * 1000;
        return v;
    case Rule::DriverFolder: {
        v = settings::read(row);
        std::u16string companyFolder;
        // An empty value and the literal CommonAppDataFolder both select the default. With
        // C:\ProgramData as the common folder, the result is C:\ProgramData\Quorvel
        // Technologies\Quorvel Client\driverpackages.
        if (v.text.empty() || v.text == u"CommonAppDataFolder") {
            std::u16string commonAppData =
                platform::paths::knownFolderWindowsPath(platform::paths::KnownFolder::CommonAppData);
            if (commonAppData.empty()) return failed(refuse("no common application-data folder", ProblemKind::Refused));
            companyFolder = commonAppData + u"\\Quorvel Technologies";
            v.text = companyFolder + u"\\Quorvel Client\\driverpackages";
        }
        // verifyDriverFolder reports the details itself; refuse then records the general reason
        // that makes the start fail.
        if (!verifyDriverFolder(v.text, companyFolder, make))
            return failed(refuse("the driver-package folder " +
                                     platform::text::toUtf8(v.text, platform::text::substitute) +
                                     " cannot be made or used",
                                 ProblemKind::Refused));
        return v;
    }
    case Rule::TempFolder:
        v = settings::read(row);
        if (v.text.empty() || v.text == u"UseDefaultTempDirectory") {
            std::u16string temp = platform::paths::knownFolderWindowsPath(platform::paths::KnownFolder::Temp);
            if (temp.empty()) return failed(refuse("no temporary folder", ProblemKind::Refused));
            // The default folder is handed out with a closing backslash, and one that already ends
            // in it gets no second. back() needs a non-empty string, which the test above ensures.
            // A configured path is returned as it was read.
            if (temp.back() != u'\\') temp.push_back(u'\\');
            v.text = temp;
        }
        return v;
    case Rule::UnlessNoDumps:
        // For this mdumpType the store is not read at all and the row yields a default-constructed
        // Value, which still counts as success.
        if (mdumpType == 0xFFFFFFFFu) return v;
        return settings::read(row);
    default:
        return settings::read(row);
    }
}

// Shared by the start and the configuration check, so it records and reports nothing itself:
// problems are returned as text in the record and the caller decides what they mean.
config::ServerRecord config::readServerRecord(const std::u16string& server) {
    config::ServerRecord record;
    std::string ipType;
    std::string portType;
    // A server name that is no single key name gives no path. The record then stays empty, which
    // callers see as a missing ip and port.
    if (const auto key = keys::child(keys::kServers, server)) {
        record.ip = regReadStringTyped(HKEY_LOCAL_MACHINE, *key, u"ip", ipType);
        record.port = regReadDwordTyped(HKEY_LOCAL_MACHINE, *key, u"port", portType);
    }
    // A value of another type is there: refused, never missing.
    const std::string serverValue = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Servers\\" +
                                    platform::text::toUtf8(server, platform::text::substitute) + "\\";
    // A wrong type is looked at first, because the value then counts as present although no usable
    // text came back. The content is checked only for a non-empty ip; a missing one leaves
    // ipProblem empty. The port follows the same order, with 0 as missing.
    if (!ipType.empty())
        record.ipProblem = serverValue + "ip is refused: it is " + reg::storedAsOtherType(ipType, reg::REG_SZ) + ".";
    else if (!record.ip.empty())
        record.ipProblem = CregistryClient::regServerIpProblem(server, record.ip);
    if (!portType.empty())
        record.portProblem =
            serverValue + "port is refused: it is " + reg::storedAsOtherType(portType, reg::REG_DWORD) + ".";
    else if (record.port != 0)
        record.portProblem = CregistryClient::regServerPortProblem(server, record.port);
    return record;
}

namespace {

// The default server's ip and port, each refused when missing or not usable.
bool readDefaultServerEndpoint(const std::u16string& defaultServer, std::string& serverIp, uint16_t& serverPort) {
    const std::string serverKey = "Servers\\" + platform::text::toUtf8(defaultServer, platform::text::substitute);
    const config::ServerRecord record = config::readServerRecord(defaultServer);
    // For each value the refusal is tested before the missing case, since a value of the wrong
    // type may have left the field empty too. The ip is settled before the port, so serverIp is
    // already written when the port fails.
    if (!record.ipProblem.empty()) return refuseValue(record.ipProblem, __LINE__);
    if (record.ip.empty()) return refuse(serverKey + ": ip of the default server is missing or empty");
    serverIp = platform::text::toUtf8(record.ip, platform::text::substitute);
    if (!record.portProblem.empty()) return refuseValue(record.portProblem, __LINE__);
    if (record.port == 0) return refuse(serverKey + ": port of the default server is missing or 0");
    serverPort = static_cast<uint16_t>(record.port);
    return true;
}

}  // namespace

// Returns false at the first row that cannot be used. Outputs of rows handled before it already
// hold new values and the rest keep what the caller had in them, so after a failure the set must
// not be used as a whole.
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
    // Where each row of the table goes; rows without an output are read by
    // another row's rule (testPrintInterval) or not asked for.
    using settings::id;
    // Indexed by table id, so outputs[i] belongs to kTable[i]. The size comes from the id of
    // PrinterAttributeQueued, and rows after that one are not visited; an output with a higher id
    // needs a larger array.
    const std::array<Output, settings::id(u"PrinterAttributeQueued") + 1> outputs = [&] {
        std::array<Output, settings::id(u"PrinterAttributeQueued") + 1> o{};
        o[id(u"preInstallExec")] = &preInstallExec;
        o[id(u"postInstallExec")] = &postInstallExec;
        o[id(u"preInstallExecTimeout")] = &preInstallExecTimeout;
        o[id(u"postInstallExecTimeout")] = &postInstallExecTimeout;
        o[id(u"ClientPort")] = &clientPort;
        o[id(u"RAWListenPort")] = &rawListenPort;
        o[id(u"testPrintIntervalms")] = &testPrintIntervalMs;
        o[id(u"testPrintQueueUUID")] = &testPrintQueueUuid;
        o[id(u"jobDataDir")] = &jobDataDir;
        o[id(u"DriverDirectory")] = &driverDirectory;
        o[id(u"TempDir")] = &tempDir;
        o[id(u"LocaleName")] = &localeName;
        o[id(u"DefaultServer")] = &defaultServer;
        o[id(u"ClientMode")] = &clientMode;
        // With a null pointer the entry stays monostate, so the row is skipped and not even read.
        if (redundancyMode) o[id(u"RedundancyMode")] = redundancyMode;
        o[id(u"Unattended")] = &unattended;
        o[id(u"HandoffPort")] = &handoffPort;
        o[id(u"pipeSDDL")] = &pipeSddl;
        o[id(u"productVersion")] = &productVersion;
        o[id(u"ServerReplyTimeout")] = &serverReplyTimeout;
        o[id(u"printDivertTargetDirectory")] = &printDivertTargetDirectory;
        o[id(u"HandOverPreference")] = &handOverPreference;
        o[id(u"RemoveLocalPrinterRights")] = &removeLocalPrinterRights;
        o[id(u"alwaysSendDriverID")] = &alwaysSendDriverId;
        o[id(u"alwaysSendConfigID")] = &alwaysSendConfigId;
        o[id(u"PrintSendTimeout")] = &printSendTimeout;
        o[id(u"PrintLPRProtocolSendTimeout")] = &printLprSendTimeout;
        o[id(u"PrintLPRProtocolReceiveTimeout")] = &printLprReceiveTimeout;
        o[id(u"PrintCloseSocketTimeout")] = &printCloseSocketTimeout;
        o[id(u"LogError")] = &logError;
        o[id(u"LogWarning")] = &logWarning;
        o[id(u"LogInformational")] = &logInformational;
        o[id(u"Retries")] = &retries;
        o[id(u"HandoverGetAck")] = &handoverGetAck;
        o[id(u"MdumpType")] = &mdumpType;
        o[id(u"CrashTest")] = &crashTest;
        o[id(u"RequestGuestPrint")] = &requestGuestPrint;
        o[id(u"bidiPort")] = &bidiPort;
        o[id(u"bidiPortLoopback")] = &bidiPortLoopback;
        o[id(u"revertToUuidPorts")] = &revertToUuidPorts;
        o[id(u"bidiPortOnFollowPrint")] = &bidiPortOnFollowPrint;
        o[id(u"RestrictNetworkPrinterRights")] = &restrictNetworkPrinterRights;
        o[id(u"PrinterAttributeQueued")] = &printerAttributeQueued;
        return o;
    }();
    try {
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const settings::Setting& row = settings::kTable[i];
            if (row.reader != settings::Reader::Config || std::holds_alternative<std::monostate>(outputs[i]))
                continue;
            // mdumpType is an output of this same loop and is passed anew on each turn. A row with
            // the UnlessNoDumps rule therefore sees the stored setting only when MdumpType comes
            // earlier in the table, otherwise the caller's initial value.
            std::optional<settings::Value> value = config::readConfigRow(row, mdumpType, true);
            if (!value) return false;
            store(outputs[i], *value);
            if (row.rule == settings::Rule::DefaultServer &&
                !readDefaultServerEndpoint(value->text, serverIp, serverPort))
                return false;
        }
        // Clears the reason of an earlier failed attempt, which the accessors would otherwise go
        // on returning after a successful read.
        setProblem(std::string(), ProblemKind::None);
        return true;
    } catch (const std::exception& e) {
        // Recorded as Unreadable, so regReadConfigRefused answers false, unless refuse finds that
        // the product key does not open and puts that kind in its place.
        refuse(std::string("reading failed: ") + e.what(), ProblemKind::Unreadable);
        return false;
    }
}

void CregistryClient::reportRefusedSetting(const std::string& message, int32_t line, bool once) {
    static std::mutex mutex;
    static std::set<std::string> said;
    // Tested before the list of messages already said, so a message met during a check does not
    // silence a later real warning.
    if (tRecorder) {
        tRecorder->push_back(message);
        return;
    }
    if (once) {
        std::lock_guard lock(mutex);
        // Caps the memory used: once 1000 different messages are held, the size test fails first,
        // nothing more is added and every message is reported again, even a repeated one. The lock
        // is released before reporting.
        if (said.size() < 1000 && !said.insert(message).second) return;
    }
    report(1, message, true, line, std::cerr);
}

// Builds a row for this one call, so a setting without a table entry gets the same InRange
// handling as the others. The initialisers are positional and must follow the field order of
// settings::Setting.
uint32_t CregistryClient::regReadSettingInRange(std::u16string_view name, uint32_t low, uint32_t high,
                                                uint32_t fallback, const std::string& unit) {
    return settings::read({name, settings::Type::Number, settings::Rule::InRange, settings::When::PerUse,
                           settings::Reader::Own, low, high, fallback, unit})
        .number;
}

std::string CregistryClient::regReadConfigProblem() {
    std::lock_guard lock(gProblemMutex);
    return gProblem;
}

// Missing counts as refused too, because both last until somebody changes the configuration.
// Unreadable does not, as a later start may succeed.
bool CregistryClient::regReadConfigRefused() {
    const ProblemKind kind = config::lastProblemKind();
    return kind == ProblemKind::Missing || kind == ProblemKind::Refused;
}

config::ProblemKind config::lastProblemKind() {
    std::lock_guard lock(gProblemMutex);
    return gProblemKind;
}

// Keeps the recorder that was active before and puts it back at the end, so recorders can be
// nested. They must end in reverse order and on the thread that made them, as tRecorder is
// thread-local, and `into` has to outlive the recorder.
config::RefusalRecorder::RefusalRecorder(std::vector<std::string>& into) : outer_(tRecorder) { tRecorder = &into; }
config::RefusalRecorder::~RefusalRecorder() { tRecorder = outer_; }

}  // namespace client
