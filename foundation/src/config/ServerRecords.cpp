#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/text/StringUtils.h"
#include "platform/WinError.h"

namespace client {

namespace reg = platform::registry;

std::atomic<bool> CregistryClient::multipleServersDetected{false};

namespace {

std::u16string serverString(const std::u16string& server, std::u16string_view name) {
    auto key = keys::child(keys::kServers, server);
    return key ? regReadString(HKEY_LOCAL_MACHINE, *key, name) : std::u16string();
}

// Creates the record's key below an existing "SOFTWARE\Quorvel" and stores one text.
bool writeRecordString(std::u16string_view parent, const std::u16string& name, std::u16string_view valueName,
                       const std::u16string& value) {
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

}  // namespace

std::u16string CregistryClient::regReadServerIp(const std::u16string& server) { return serverString(server, u"ip"); }

uint32_t CregistryClient::regReadServerPort(const std::u16string& server) {
    auto key = keys::child(keys::kServers, server);
    return key ? regReadDword(HKEY_LOCAL_MACHINE, *key, u"port") : 0;
}

std::u16string CregistryClient::regReadServerName(const std::u16string& server) {
    return serverString(server, u"name");
}

bool CregistryClient::regServerExists(const std::u16string& server) { return !regReadServerIp(server).empty(); }

void CregistryClient::regListServers(std::vector<std::u16string>& list) {
    keys::subKeyNames(HKEY_LOCAL_MACHINE, keys::kServers, list);
}

void CregistryClient::regDetectMultipleServers() {
    std::vector<std::u16string> servers;
    regListServers(servers);
    if (servers.size() >= 2) multipleServersDetected = true;
}

std::u16string CregistryClient::regReadModelDriverPackage(const std::u16string& model) {
    auto key = keys::child(keys::kInstalledModels, model);
    return key ? regReadString(HKEY_LOCAL_MACHINE, *key, u"DriverPackage") : std::u16string();
}

bool CregistryClient::regFindModelDriverPackage(const std::u16string& model, std::string& package) {
    package.clear();
    std::vector<std::u16string> models;
    if (!keys::subKeyNames(HKEY_LOCAL_MACHINE, keys::kInstalledModels, models)) return false;
    const std::u16string wanted = quorvel::text::toUpperWide(model);
    for (const std::u16string& name : models) {
        if (name.size() != wanted.size() || quorvel::text::toUpperWide(name) != wanted) continue;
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
    return key && regDeleteMachineKeyTree(*key);
}

bool CregistryClient::regWriteDriverPackageFileName(const std::u16string& package, const std::u16string& fileName) {
    return writeRecordString(keys::kDriverPackages, package, u"FileName", fileName);
}

bool CregistryClient::regReadDriverPackageFileName(const std::u16string& package, std::u16string& fileName) {
    auto key = keys::child(keys::kDriverPackages, package);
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
    std::u16string path = regReadString(HKEY_LOCAL_MACHINE, keyPath, u"SpoolPath");
    if (path == u"UseDefaultSpoolDirectory") {
        return regReadString(HKEY_LOCAL_MACHINE, keys::kPrinters, u"DefaultSpoolDirectory");
    }
    return path;
}

std::u16string CregistryClient::regReadMonitorSpoolPath() { return regReadSpoolPath(std::u16string(keys::kMonitor)); }

}  // namespace client

ServerEndpoint readServerEndpoint(const std::u16string& server) {
    ServerEndpoint endpoint;
    auto key = client::keys::child(client::keys::kServers, server);
    if (!key) return endpoint;
    endpoint.host = regReadStringUtf8(HKEY_LOCAL_MACHINE, *key, u"ip");
    endpoint.port = regReadDword(HKEY_LOCAL_MACHINE, *key, u"port");
    return endpoint;
}
