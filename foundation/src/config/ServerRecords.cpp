/*
 * Reads, checks and writes the registry records of print servers, installed printer models and
 * driver packages below HKEY_LOCAL_MACHINE. A record is a subkey named after its server, model or
 * package; keys::child builds the path, and a name that gives no path ends in an empty result or
 * false. The checks return a problem text, empty when the value is fine, so the single-value
 * readers and readServerEndpoint share the same rules and wording. Refused values go to
 * reportRefusedSetting and reach the caller as empty text or 0.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/ConfigRows.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/network/IPAddress.h"
#include "foundation/src/text/StringUtils.h"
#include "platform/WinError.h"
#include "platform/text/Text.h"

namespace client {

namespace reg = platform::registry;

// Starts false; regDetectMultipleServers sets it and does not take it back when servers disappear
// later. Atomic, so that threads may read it while detection runs.
std::atomic<bool> CregistryClient::multipleServersDetected{false};

namespace {

std::u16string serverString(const std::u16string& server, std::u16string_view name) {
    auto key = keys::child(keys::kServers, server);
    return key ? regReadString(HKEY_LOCAL_MACHINE, *key, name) : std::u16string();
}

// Creates the record's key below an existing "SOFTWARE\Quorvel" and stores one text.
bool writeRecordString(std::u16string_view parent, const std::u16string& name, std::u16string_view valueName,
                       const std::u16string& value) {
    // The order matters: the product key must open first, so a machine without it gets no stray
    // record key. If the final write fails, the new record key stays behind without the value, and
    // the caller sees false.
    auto path = keys::child(parent, name);
    if (!path) return false;
    RegKey product;
    if (regOpenKey(HKEY_LOCAL_MACHINE, keys::kProduct, reg::KEY_ALL_ACCESS, product) != platform::win::ERROR_SUCCESS) {
        return false;
    }
    product.close();
    RegKey record;
    if (regCreateKey(HKEY_LOCAL_MACHINE, *path, reg::KEY_ALL_ACCESS, record) != platform::win::ERROR_SUCCESS) {
        return false;
    }
    record.close();
    return regWriteString(HKEY_LOCAL_MACHINE, *path, valueName, value);
}

// The value as a message shows it: printable, cut after 64 characters
// (with the whole length).
// 0.0.0.0 or :: (in any spelling the address parser takes).
bool isUnspecifiedAddress(const std::string& text) {
    // inet_pton returns 1 only for a complete address of the family, so a host name or empty text
    // fails both attempts and counts as specified. Testing the parsed bytes makes "::" and
    // "0:0:0:0:0:0:0:0" equal.
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4.s_addr == 0;
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_UNSPECIFIED(&v6);
    return false;
}

// Quotes a value for a message and keeps it short. With 70 plain letters the result holds the
// first 64, then "...", the closing quote and " (70 characters)".
std::string shownText(const std::u16string& value) {
    const std::string text = platform::text::toUtf8(value, platform::text::substitute);
    std::string out = "\"";
    size_t shown = 0;
    for (unsigned char c : text) {
        // In UTF-8 a byte of the form 10xxxxxx continues a character. Cutting only at a byte that
        // starts one lets the 64th character keep its remaining bytes, so the message stays valid
        // UTF-8.
        if (shown >= 64 && (c & 0xC0) != 0x80) {
            out += "...";
            break;
        }
        // Control characters become '?', so a stored line break cannot split the message over
        // several lines.
        if (c < 0x20 || c == 0x7F)
            out += '?';
        else
            out += static_cast<char>(c);
        if ((c & 0xC0) != 0x80) ++shown;
    }
    out += "\"";
    if (value.size() > 64) out += " (" + std::to_string(value.size()) + " characters)";
    return out;
}

// Builds the full value path for messages. Unconvertible characters in the server name are
// substituted, so the result is for reading and not for opening the key.
std::string serverValueName(const std::u16string& server, const char* value) {
    const std::string uuid = platform::text::toUtf8(server, platform::text::substitute);
    return "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Servers\\" + uuid + "\\" + value;
}

}  // namespace

std::string CregistryClient::regServerIpProblem(const std::u16string& server, const std::u16string& ip) {
    std::string text;  // empty when the value is no UTF-16 text
    (void)platform::text::toUtf8(ip, text, platform::text::report);
    if (isUnspecifiedAddress(text))
        return serverValueName(server, "ip") + " " + shownText(ip) +
               " is refused: it names no server (the address of any interface); allowed is " +
               quorvel::network::kHostNameOrAddressRule + " of the server.";
    // Text that could not be converted is empty here although ip is not. It therefore skips this
    // return and the "missing" message below, and ends as refused.
    if (!text.empty() && quorvel::network::isHostNameOrAddress(text)) return {};
    if (ip.empty()) return serverValueName(server, "ip") + " is missing or empty";
    return serverValueName(server, "ip") + " " + shownText(ip) + " is refused: allowed is " +
           quorvel::network::kHostNameOrAddressRule + ".";
}

std::string CregistryClient::regServerPortProblem(const std::u16string& server, uint32_t port) {
    return tcpPortProblem(serverValueName(server, "port"), port);
}

// Port 0 and an absent value share one message, because the DWORD readers here deliver 0 for both.
// 443 gives an empty text, 65536 the refusal with the number.
std::string CregistryClient::tcpPortProblem(const std::string& valueName, uint32_t port) {
    if (port >= 1 && port <= 0xFFFF) return {};
    if (port == 0) return valueName + " is missing or 0";
    return valueName + " " + std::to_string(port) + " is refused: allowed is a TCP port, 1 to 65535.";
}

// An absent address returns empty without a report; a refused one is reported first. The caller
// gets empty text in both cases.
std::u16string CregistryClient::regReadServerIp(const std::u16string& server) {
    std::u16string ip = serverString(server, u"ip");
    if (ip.empty()) return ip;
    const std::string problem = regServerIpProblem(server, ip);
    if (problem.empty()) return ip;
    reportRefusedSetting(problem, __LINE__, true);
    return {};
}

uint32_t CregistryClient::regReadServerPort(const std::u16string& server) {
    auto key = keys::child(keys::kServers, server);
    const uint32_t port = key ? regReadDword(HKEY_LOCAL_MACHINE, *key, u"port") : 0;
    // 0 passes through silently as "not set", while 70000 is reported and turned into 0. The
    // result thus fits 16 bits.
    if (port <= 0xFFFF) return port;
    reportRefusedSetting(regServerPortProblem(server, port), __LINE__, true);
    return 0;
}

std::u16string CregistryClient::regReadServerName(const std::u16string& server) {
    return serverString(server, u"name");
}

// Tests the stored text without checking it, so a server whose address regReadServerIp refuses
// still exists here.
bool CregistryClient::regServerExists(const std::u16string& server) { return !serverString(server, u"ip").empty(); }

void CregistryClient::regListServers(std::vector<std::u16string>& list) {
    keys::subKeyNames(HKEY_LOCAL_MACHINE, keys::kServers, list);
}

void CregistryClient::regDetectMultipleServers() {
    std::vector<std::u16string> servers;
    regListServers(servers);
    // Counts the subkeys without looking at their addresses, so incomplete records count too.
    if (servers.size() >= 2) multipleServersDetected = true;
}

std::u16string CregistryClient::regReadModelDriverPackage(const std::u16string& model) {
    auto key = keys::child(keys::kInstalledModels, model);
    return key ? regReadString(HKEY_LOCAL_MACHINE, *key, u"DriverPackage") : std::u16string();
}

// Finds the model regardless of case by comparing upper-case forms. True means the model is
// installed; package may still be empty when its record names none.
bool CregistryClient::regFindModelDriverPackage(const std::u16string& model, std::string& package) {
    package.clear();
    std::vector<std::u16string> models;
    if (!keys::subKeyNames(HKEY_LOCAL_MACHINE, keys::kInstalledModels, models)) return false;
    const std::u16string wanted = quorvel::text::toUpperWide(model);
    for (const std::u16string& name : models) {
        if (name.size() != wanted.size() || quorvel::text::toUpperWide(name) != wanted) continue;
        // Uses the name as listed in the registry, not the caller's spelling.
        auto key = keys::child(keys::kInstalledModels, name);
        if (key) package = regReadStringUtf8(HKEY_LOCAL_MACHINE, *key, u"DriverPackage");
        return true;
    }
    return false;
}

bool CregistryClient::regWriteModelDriverPackage(const std::u16string& model, const std::u16string& package) {
    return writeRecordString(keys::kInstalledModels, model, u"DriverPackage", package);
}

void CregistryClient::regListInstalledModels(std::vector<std::u16string>& list) {
    keys::subKeyNames(HKEY_LOCAL_MACHINE, keys::kInstalledModels, list);
}

bool CregistryClient::regDeleteInstalledModel(const std::u16string& model) {
    auto key = keys::child(keys::kInstalledModels, model);
    // Removes the record's key with everything below it. Without a path from keys::child nothing
    // is deleted.
    return key && regDeleteMachineKeyTree(*key);
}

bool CregistryClient::regWriteDriverPackageFileName(const std::u16string& package, const std::u16string& fileName) {
    return writeRecordString(keys::kDriverPackages, package, u"FileName", fileName);
}

bool CregistryClient::regReadDriverPackageFileName(const std::u16string& package, std::u16string& fileName) {
    auto key = keys::child(keys::kDriverPackages, package);
    // fileName is overwritten in every case, so a false result leaves it empty and not with an
    // earlier value.
    fileName = key ? regReadString(HKEY_LOCAL_MACHINE, *key, u"FileName") : std::u16string();
    return !fileName.empty();
}

void CregistryClient::regListDriverPackages(std::vector<std::u16string>& list) {
    keys::subKeyNames(HKEY_LOCAL_MACHINE, keys::kDriverPackages, list);
}

bool CregistryClient::regDeleteDriverPackage(const std::u16string& package) {
    auto key = keys::child(keys::kDriverPackages, package);
    return key && regDeleteMachineKeyTree(*key);
}

std::u16string CregistryClient::regReadSpoolPath(const std::u16string& keyPath) {
    // The network monitor's value in the product key, any other in a port
    // monitor's key.
    const bool product = quorvel::text::compareNoCase(keyPath.c_str(), std::u16string(keys::kProduct).c_str()) == 0;
    const settings::Setting& row =
        settings::row(product ? settings::id(u"SpoolPath") : settings::id(u"SpoolPath", settings::kPortMonitorKey));
    std::u16string path = settings::readAt(row, keyPath).text;
    // This exact text is a marker, not a directory: it sends the reader to the default spool
    // directory stored in the Printers key.
    if (path == u"UseDefaultSpoolDirectory") {
        return regReadString(HKEY_LOCAL_MACHINE, keys::kPrinters, u"DefaultSpoolDirectory");
    }
    return path;
}

std::u16string CregistryClient::regReadMonitorSpoolPath() { return regReadSpoolPath(std::u16string(keys::kMonitor)); }

}  // namespace client

// Host and port are judged separately, so one may be filled while the other failed. With a good
// address and port 0, host is set, port keeps its initial value and problem tells why. Callers
// must look at problem before using the endpoint.
ServerEndpoint readServerEndpoint(const std::u16string& server) {
    using client::CregistryClient;
    ServerEndpoint endpoint;
    auto key = client::keys::child(client::keys::kServers, server);
    if (!key) {
        endpoint.problem = "no server " + platform::text::toUtf8(server, platform::text::substitute) + " is configured";
        return endpoint;
    }
    const client::config::ServerRecord record = client::config::readServerRecord(server);
    // A problem found while reading the record takes precedence; the check runs only when there
    // was none.
    std::string problem =
        record.ipProblem.empty() ? CregistryClient::regServerIpProblem(server, record.ip) : record.ipProblem;
    if (problem.empty()) endpoint.host = platform::text::toUtf8(record.ip, platform::text::substitute);
    std::string portProblem =
        record.portProblem.empty() ? CregistryClient::regServerPortProblem(server, record.port) : record.portProblem;
    if (!portProblem.empty()) {
        if (!problem.empty()) problem += " ";
        problem += portProblem;
    } else {
        // Reached only after the range check, so the cast loses nothing.
        endpoint.port = static_cast<uint16_t>(record.port);
    }
    // One report covers both problems, and it must come before the move, which gives the text
    // away.
    if (!problem.empty()) CregistryClient::reportRefusedSetting(problem, __LINE__, true);
    endpoint.problem = std::move(problem);
    return endpoint;
}

uint16_t readQueuePrinterPort(const std::u16string& queue) {
    using client::CregistryClient;
    const uint32_t port = CregistryClient::regReadQueuePort(queue);
    // The range is tested before the cast: 65616 would otherwise turn into port 80. 0 means no
    // port is set and is returned without a report.
    if (port >= 1 && port <= 0xFFFF) return static_cast<uint16_t>(port);
    if (port != 0)
        CregistryClient::reportRefusedSetting(
            CregistryClient::tcpPortProblem("HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Queues\\" +
                                                platform::text::toUtf8(queue, platform::text::substitute) + "\\port",
                                            port),
            __LINE__, true);
    return 0;
}
