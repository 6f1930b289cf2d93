/*
 * Checks the whole configuration without stopping at the first finding and sorts what it finds
 * into missing, refused, warnings and failing. checkConfiguration first tests the product key,
 * then reads every row of the settings table with that row's own reader, then the other servers
 * and queues, the port monitors and the service's spool folder. Refusals are not returned by the
 * readers but collected by a RefusalRecorder around each read, and the result of the read decides
 * which list they join. Only a store that cannot be read ends the check early.
 */
#include "foundation/src/config/ConfigCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/ConfigRows.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/paths/Paths.h"
#include "platform/registry/TypeName.h"
#include "platform/text/Text.h"

namespace client {

namespace {

using config::ProblemKind;

constexpr std::u16string_view kMonitors = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors";

std::string narrow(std::u16string_view text) { return platform::text::toUtf8(text, platform::text::substitute); }

std::string productValue(std::u16string_view name) { return "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\" + narrow(name); }

// Moves the lines over and empties the source, so no finding can be added twice.
void append(std::vector<std::string>& to, std::vector<std::string>& from) {
    for (auto& line : from) to.push_back(std::move(line));
    from.clear();
}

// A row's value below its own key (the spooler's rows name theirs).
std::string rowValue(const settings::Setting& row) {
    if (row.key.empty()) return productValue(row.name);
    return "HKEY_LOCAL_MACHINE\\" + narrow(row.key) + "\\" + narrow(row.name);
}

// Builds, for example, "HKEY_LOCAL_MACHINE\SOFTWARE\Quorvel\X (REG_DWORD)" for a number or switch
// row X without a key of its own. The bracket stays open until the end so that the default
// server's hint fits inside it.
std::string missingRow(const settings::Setting& row) {
    const bool number = row.type == settings::Type::Number || row.type == settings::Type::Switch;
    std::string text = rowValue(row) + (number ? " (REG_DWORD" : " (REG_SZ");
    if (row.rule == settings::Rule::DefaultServer) text += ": the UUID of the print server, a key below Servers";
    return text + ")";
}

// The default server's ip and port, each missing or refused as a start
// finds it, both looked at.
void checkDefaultServer(const std::u16string& server, ConfigCheck& check) {
    const std::string serverValue = productValue(u"Servers\\" + server);
    const config::ServerRecord record = config::readServerRecord(server);
    // The problem is tested before the empty value, so an address is listed as refused or as
    // missing, never as both. The port below follows the same order, with 0 standing for not set.
    if (!record.ipProblem.empty())
        check.refused.push_back(record.ipProblem);
    else if (record.ip.empty())
        check.missing.push_back(serverValue + "\\ip (REG_SZ: the print server's address)");
    if (!record.portProblem.empty())
        check.refused.push_back(record.portProblem);
    else if (record.port == 0)
        check.missing.push_back(serverValue + "\\port (REG_DWORD: the print server's port)");
}

// The other servers and the queues' printer ports, as they are read when
// a job or a command needs them (what they refuse is recorded).
void checkRecords(const std::u16string& defaultServer) {
    // The values read here are dropped; only the refusals matter, so the caller must have a
    // RefusalRecorder in place. The default server is left out because checkDefaultServer has
    // already reported on it.
    std::vector<std::u16string> names;
    CregistryClient::regListServers(names);
    for (const auto& server : names)
        if (!platform::text::equalsIgnoreCase(server, defaultServer)) (void)readServerEndpoint(server);
    // subKeyNames adds to the list, so without this the servers would be read as queues too.
    names.clear();
    keys::subKeyNames(HKEY_LOCAL_MACHINE, keys::kQueues, names);
    for (const auto& queue : names) (void)readQueuePrinterPort(queue);
}

// The spool folders of the product's port monitors registered with the
// spooler: a folder named that is not there fails every capture. (Until the
// spooler first ran, the spooler's default folder is not named yet.)
void checkMonitors(ConfigCheck& check) {
    std::vector<std::u16string> monitors;
    keys::subKeyNames(HKEY_LOCAL_MACHINE, kMonitors, monitors);
    for (const auto& monitor : monitors) {
        const std::u16string key = std::u16string(kMonitors) + u"\\" + monitor;
        const std::string driver = narrow(regReadString(HKEY_LOCAL_MACHINE, key, u"Driver"));
        // Only the file name of the driver decides whose monitor it is, whatever folder it lies
        // in. The two libraries keep their spool path in different places: one below the monitor's
        // own key, the other in the product key. Monitors with any other library are passed over.
        const std::string library = std::filesystem::path(driver).filename().string();
        std::u16string spool;
        if (library == "libquorvelport.so")
            spool = CregistryClient::regReadSpoolPath(key);
        else if (library == "libquorvelnetmon.so")
            spool = CregistryClient::regReadSpoolPath(std::u16string(keys::kProduct));
        else
            continue;
        // A monitor without a folder of its own falls back to the spooler's default.
        if (spool.empty()) spool = regReadString(HKEY_LOCAL_MACHINE, keys::kPrinters, u"DefaultSpoolDirectory");
        if (spool.empty()) continue;
        const auto native = platform::paths::toNative(spool);
        std::error_code ec;
        // The error_code form returns false instead of throwing, so a folder that cannot be
        // examined gets the warning too and the loop goes on.
        if (native && std::filesystem::is_directory(*native, ec)) continue;
        check.warnings.push_back("the spool folder " + narrow(spool) + (native ? " (" + native->string() + ")" : "") +
                                 " of the port monitor " + narrow(monitor) + " (" + library +
                                 ") is not a folder of this machine's system root: its captures fail");
    }
}

// The service's spool folder as its start reads and tests it.
void checkServiceSpoolFolder(ConfigCheck& check) {
    // Asks first whether the setting names a folder at all; the tests on disk further down make
    // sense only when it does.
    if (std::string why = spoolPathProblem(); !why.empty()) {
        why += ": the start reads it again for 90 seconds, then ends with exit status 1";
        // The spooler names its folder when it first runs, before the start.
        if (regReadString(HKEY_LOCAL_MACHINE, keys::kMonitor, u"SpoolPath") == u"UseDefaultSpoolDirectory")
            check.warnings.push_back(why + " (unless spoolerd, which names it when it first runs, has run by then)");
        else
            check.failing.push_back(why);
        return;
    }
    const std::u16string spool = CregistryClient::regReadMonitorSpoolPath();
    const auto native = platform::paths::toNative(spool);
    std::string why;
    std::error_code ec;
    // The first reason that applies is the one reported, from the general to the particular. An
    // error while looking counts as not existing. Creating files in a folder takes both write and
    // search permission, and AT_EACCESS tests them for the effective user, not the real one. errno
    // is read straight after the call that set it.
    if (!native)
        why = "is not a folder of this machine's system root";
    else if (!std::filesystem::exists(*native, ec))
        why = "does not exist";
    else if (!std::filesystem::is_directory(*native, ec))
        why = "is not a folder";
    else if (::faccessat(AT_FDCWD, native->c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        why = std::string("cannot be written: ") + std::strerror(errno);
    if (why.empty()) return;
    check.failing.push_back("the spool folder " + narrow(spool) + (native ? " (" + native->string() + ")" : "") +
                            " of the service (" + narrow(keys::kMonitor) + "\\SpoolPath) " + why +
                            ": the start ends with exit status 1");
}

}  // namespace

// Goes from the type to the content: a value of another type is reported as such, the marker
// UseDefaultSpoolDirectory is fine as long as the spooler's default is set, and any other text
// that is not empty is accepted. Whether the folder exists is not looked at here.
std::string spoolPathProblem() {
    const std::string value = "HKEY_LOCAL_MACHINE\\" + narrow(keys::kMonitor) + "\\SpoolPath";
    std::string wrongType;
    const std::u16string path = regReadStringTyped(HKEY_LOCAL_MACHINE, keys::kMonitor, u"SpoolPath", wrongType);
    if (!wrongType.empty())
        return value + " is " + platform::registry::storedAsOtherType(wrongType, platform::registry::REG_SZ);
    if (path == u"UseDefaultSpoolDirectory") {
        if (!regReadString(HKEY_LOCAL_MACHINE, keys::kPrinters, u"DefaultSpoolDirectory").empty()) return {};
        return value + " is UseDefaultSpoolDirectory, and HKEY_LOCAL_MACHINE\\" + narrow(keys::kPrinters) +
               "\\DefaultSpoolDirectory is not set";
    }
    if (!path.empty()) return {};
    uint32_t size = 0;  // asked with no buffer: the value's size, 0 when missing
    // Either a successful read or a reported size proves that the value is there, which tells an
    // empty value from one that was never set.
    const bool stored = regReadBinary(HKEY_LOCAL_MACHINE, keys::kMonitor, u"SpoolPath", nullptr, 0, &size) || size != 0;
    return value + (stored ? " is empty" : " is not set");
}

ConfigCheck checkConfiguration() {
    ConfigCheck check;
    ProblemKind kind = ProblemKind::None;
    // Without the product key no row can be read, so the check ends here: a missing key means not
    // configured yet, any other problem means unreadable.
    if (std::string why = config::productKeyProblem(kind); !why.empty()) {
        if (kind == ProblemKind::Missing)
            check.missing.push_back(why);
        else
            check.unreadable = why;
        return check;
    }
    try {
        // Carried from row to row: it is 0 until the MdumpType row has been read, and each later
        // row read by readConfigRow gets the value found. The order of the table therefore
        // matters.
        uint32_t mdumpType = 0;
        std::u16string defaultServer;
        for (const settings::Setting& row : settings::kTable) {
            std::vector<std::string> said;
            std::optional<settings::Value> value;
            {
                // The inner block ends the recorder's life before said is evaluated, so it covers
                // this one read and not those of checkDefaultServer below.
                config::RefusalRecorder recorder(said);
                value = row.reader == settings::Reader::Config ? config::readConfigRow(row, mdumpType, false)
                                                               : settings::read(row);
            }
            if (value) {
                // A row that still has a value although something was refused was read by its
                // rule, for example as a default, so the start goes on and the words are only
                // warnings.
                append(check.warnings, said);
                if (row.name == u"MdumpType") mdumpType = value->number;
                if (row.rule == settings::Rule::DefaultServer) {
                    defaultServer = value->text;
                    checkDefaultServer(defaultServer, check);
                }
                continue;
            }
            // Tells why the read just made gave no value, so no other configuration read may come
            // between the two.
            switch (config::lastProblemKind()) {
                case ProblemKind::Unreadable:
                    check.unreadable = CregistryClient::regReadConfigProblem();
                    // Findings of earlier rows stay in the result, but the rest of the table and
                    // the later checks are skipped.
                    return check;
                case ProblemKind::Refused:
                    // The words of the refusal, and of a wrong type before it.
                    append(check.refused, said);
                    if (check.refused.empty()) check.refused.push_back(CregistryClient::regReadConfigProblem());
                    break;
                default:
                    // A value of another type reads as missing: it is refused.
                    if (!said.empty()) {
                        append(check.refused, said);
                        break;
                    }
                    check.missing.push_back(missingRow(row));
                    // The server's record cannot be looked up without its UUID, so its ip and port
                    // are announced together with a placeholder in the path. That way the user
                    // learns of all three values at once.
                    if (row.rule == settings::Rule::DefaultServer)
                        check.missing.push_back(productValue(u"Servers\\<that UUID>") +
                                                "\\ip and port (REG_SZ and REG_DWORD: the print server's address and "
                                                "port)");
            }
        }
        // Refusals in these records are warnings, because the records are read when a job or
        // command needs them and not at the start.
        std::vector<std::string> said;
        {
            config::RefusalRecorder recorder(said);
            checkRecords(defaultServer);
        }
        append(check.warnings, said);
        checkMonitors(check);
        checkServiceSpoolFolder(check);
    } catch (const std::exception& e) {
        // What was found before the exception is kept, while the text set here makes
        // serviceStarts() false.
        check.unreadable = std::string("reading failed: ") + e.what();
    }
    return check;
}

}  // namespace client
