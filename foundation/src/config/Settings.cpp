/*
 * Gives the client's settings typed readers. Most methods turn a value name into an id and let the
 * settings table deliver it as number, switch or text, so they hold no registry path or default of
 * their own. ServiceConfigured is also written here, and the client id and machine GUID are read
 * directly from their registry keys.
 */
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/SettingsTable.h"

namespace client {

using settings::id;

uint32_t CregistryClient::regReadTrayIconMode() { return settings::stored(settings::row(id(u"TrayIconMode"))); }
uint32_t CregistryClient::regReadFollowPrintListMaxSize() {
    return settings::stored(settings::row(id(u"FollowPrintListMaxSize")));
}
uint32_t CregistryClient::regReadFollowPrintListMaxDays() { return settings::number(id(u"FollowPrintListMaxDays")); }
bool CregistryClient::regReadShowOnlyUserQueuesInFpRedundancy() {
    return settings::on(id(u"ShowOnlyUserQueuesInFpRedundancy"));
}
bool CregistryClient::regReadEnablePeerVerification() { return settings::on(id(u"EnablePeerVerification")); }
// The cast keeps the low 16 bits, so the setting's values must stay within 65535. The same holds
// for ServerPrintTimeout.
uint16_t CregistryClient::regReadClientMode() { return static_cast<uint16_t>(settings::number(id(u"ClientMode"))); }
uint16_t CregistryClient::regReadServerPrintTimeout() {
    return static_cast<uint16_t>(settings::number(id(u"ServerPrintTimeout")));
}
// Only 2 counts as configured; 0, 1 or any other number gives false. regWriteServiceConfigured
// stores this same 2, so both must change together.
bool CregistryClient::regReadServiceConfigured() { return settings::number(id(u"ServiceConfigured")) == 2; }
bool CregistryClient::regWriteServiceConfigured() {
    // Takes the value name from the table row, so that writer and reader cannot drift apart in
    // spelling.
    return regWriteDword(HKEY_LOCAL_MACHINE, keys::kProduct, settings::row(id(u"ServiceConfigured")).name, 2);
}
bool CregistryClient::regReadShowTrayMenuLogout() { return settings::on(id(u"ShowTrayMenuLogout")); }
bool CregistryClient::regReadShowTrayMenuSelfService() { return settings::on(id(u"ShowTrayMenuSelfService")); }
bool CregistryClient::regReadShowTrayMenuStartQuorvelSearch() {
    return settings::on(id(u"ShowTrayMenuStartQuorvelSearch"));
}
bool CregistryClient::regReadShowTrayMenuClientBilling() { return settings::on(id(u"ShowTrayMenuClientBilling")); }
bool CregistryClient::regReadClientBillingBrowse() { return settings::on(id(u"ClientBillingBrowse")); }
bool CregistryClient::regReadBackupPrinters() { return settings::on(id(u"BackupPrinters")); }
bool CregistryClient::regReadReInstallPrinters() { return settings::on(id(u"ReInstallPrinters")); }
std::u16string CregistryClient::regReadDefaultServer() { return settings::text(id(u"DefaultServer")); }
std::u16string CregistryClient::regReadLocaleName() { return settings::text(id(u"LocaleName")); }
std::u16string CregistryClient::regReadInstallDir() { return settings::text(id(u"InstallDir")); }
std::u16string CregistryClient::regReadClientBillingDefaultTime() {
    return settings::text(id(u"ClientBillingDefaultTime"));
}

std::u16string CregistryClient::regReadClientUniqueId() {
    // The value names another value of the same key, which holds the id.
    std::u16string valueName = settings::text(id(u"clientUniqueId"));
    // Empty text or exactly "NONE" means there is no id, and the second read is skipped. If the
    // setting holds "HostId", the result is the text of the value "HostId" in the product key.
    if (valueName.empty() || valueName == u"NONE") return {};
    return regReadString(HKEY_LOCAL_MACHINE, keys::kProduct, valueName);
}

// Windows keeps this value in its own Cryptography key, outside the product's settings, so it is
// read without the table.
std::u16string CregistryClient::regReadMachineGuid() {
    return regReadString(HKEY_LOCAL_MACHINE, keys::kCryptography, u"MachineGuid");
}

}  // namespace client
