/*
 * Keeps per-user choices (active server, default printer, migration results) as named strings in
 * the registry and reads them back. Most methods go through two helpers bound to the current
 * user's hive and one product key. Two readers also consult other sources: the active server is
 * checked against the known servers, and the authentication domain falls back to the settings
 * table.
 */
#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/SettingsTable.h"

namespace client {

namespace {

std::u16string userString(std::u16string_view name) { return regReadString(HKEY_CURRENT_USER, keys::kProduct, name); }
bool writeUserString(std::u16string_view name, const std::u16string& value) {
    return regWriteString(HKEY_CURRENT_USER, keys::kProduct, name, value);
}

}  // namespace

bool CregistryClient::regWriteActiveServer(const std::u16string& server) {
    return writeUserString(u"ActiveServer", server);
}

std::u16string CregistryClient::regReadActiveServer() {
    std::u16string server = userString(u"ActiveServer");
    // A stored server that no longer exists is passed over like an empty one, so callers get the
    // default server instead of a stale name.
    if (!server.empty() && regServerExists(server)) return server;
    return regReadDefaultServer();
}

bool CregistryClient::regWriteDefaultPrinter(const std::u16string& value, bool isUuid) {
    // At most one of the two values is non-empty.
    if (isUuid) {
        // The reader looks at the name first, so a name left here would hide the UUID written
        // next.
        writeUserString(u"DefaultPrinterName", u"");
        return writeUserString(u"DefaultPrinterUUID", value);
    }
    writeUserString(u"DefaultPrinterUUID", u"");
    return writeUserString(u"DefaultPrinterName", value);
}

// A non-empty name wins. With both values empty, the result is an empty string and isUuid is true.
std::u16string CregistryClient::regReadDefaultPrinter(bool& isUuid) {
    std::u16string name = userString(u"DefaultPrinterName");
    if (!name.empty()) {
        isUuid = false;
        return name;
    }
    isUuid = true;
    return userString(u"DefaultPrinterUUID");
}

bool CregistryClient::regWriteBackupDefaultPrinterName(const std::u16string& name) {
    return writeUserString(u"BackupDefaultPrinterName", name);
}

std::u16string CregistryClient::regReadBackupDefaultPrinterName() { return userString(u"BackupDefaultPrinterName"); }

bool CregistryClient::regWriteMigratedDefaultPrinterUUID(const std::u16string& queue) {
    return writeUserString(u"MigratedDefaultPrinterUUID", queue);
}

std::u16string CregistryClient::regReadMigratedDefaultPrinterUUID() {
    return userString(u"MigratedDefaultPrinterUUID");
}

bool CregistryClient::regWriteMigrationDefaultPrinterUUID(const std::u16string& queue) {
    // Written machine-wide, unlike the similarly named Migrated value above, which belongs to the
    // current user.
    return regWriteString(HKEY_LOCAL_MACHINE, keys::kProduct, u"MigrationDefaultPrinterUUID", queue);
}

std::u16string CregistryClient::regReadMigrationDefaultPrinterUUID() {
    return settings::text(settings::id(u"MigrationDefaultPrinterUUID"));
}

std::u16string CregistryClient::regReadPlainTextAuthDomain() {
    // The user's own value overrides the settings table; an empty one counts as unset. It sits
    // under kUserProduct, not the kProduct key used by the helpers.
    std::u16string domain = regReadString(HKEY_CURRENT_USER, keys::kUserProduct, u"PlainTextAuthDomain");
    if (!domain.empty()) return domain;
    return settings::text(settings::id(u"PlainTextAuthDomain"));
}

}  // namespace client
