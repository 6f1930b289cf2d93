#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/ConfigKeys.h"

namespace client {

namespace {

uint32_t machineDword(std::u16string_view name) { return regReadDword(HKEY_LOCAL_MACHINE, keys::kProduct, name); }
bool machineSwitch(std::u16string_view name) { return machineDword(name) != 0; }
std::u16string machineString(std::u16string_view name) {
    return regReadString(HKEY_LOCAL_MACHINE, keys::kProduct, name);
}

}  // namespace

uint32_t CregistryClient::regReadTrayIconMode() { return machineDword(u"TrayIconMode"); }
uint32_t CregistryClient::regReadFollowPrintListMaxSize() { return machineDword(u"FollowPrintListMaxSize"); }
uint32_t CregistryClient::regReadFollowPrintListMaxDays() { return machineDword(u"FollowPrintListMaxDays"); }
bool CregistryClient::regReadShowOnlyUserQueuesInFpRedundancy() {
    return machineSwitch(u"ShowOnlyUserQueuesInFpRedundancy");
}
bool CregistryClient::regReadEnablePeerVerification() { return machineSwitch(u"EnablePeerVerification"); }
uint16_t CregistryClient::regReadClientMode() { return static_cast<uint16_t>(machineDword(u"ClientMode")); }
uint16_t CregistryClient::regReadServerPrintTimeout() {
    return static_cast<uint16_t>(machineDword(u"ServerPrintTimeout"));
}
bool CregistryClient::regReadServiceConfigured() { return machineDword(u"ServiceConfigured") == 2; }
bool CregistryClient::regWriteServiceConfigured() {
    return regWriteDword(HKEY_LOCAL_MACHINE, keys::kProduct, u"ServiceConfigured", 2);
}
bool CregistryClient::regReadShowTrayMenuLogout() { return machineSwitch(u"ShowTrayMenuLogout"); }
bool CregistryClient::regReadShowTrayMenuSelfService() { return machineSwitch(u"ShowTrayMenuSelfService"); }
bool CregistryClient::regReadShowTrayMenuStartQuorvelSearch() {
    return machineSwitch(u"ShowTrayMenuStartQuorvelSearch");
}
bool CregistryClient::regReadShowTrayMenuClientBilling() { return machineSwitch(u"ShowTrayMenuClientBilling"); }
bool CregistryClient::regReadClientBillingBrowse() { return machineSwitch(u"ClientBillingBrowse"); }
bool CregistryClient::regReadBackupPrinters() { return machineSwitch(u"BackupPrinters"); }
bool CregistryClient::regReadReInstallPrinters() { return machineSwitch(u"ReInstallPrinters"); }
std::u16string CregistryClient::regReadDefaultServer() { return machineString(u"DefaultServer"); }
std::u16string CregistryClient::regReadLocaleName() { return machineString(u"LocaleName"); }
std::u16string CregistryClient::regReadInstallDir() { return machineString(u"InstallDir"); }
std::u16string CregistryClient::regReadClientBillingDefaultTime() {
    return machineString(u"ClientBillingDefaultTime");
}

std::u16string CregistryClient::regReadClientUniqueId() {
    // The value names another value of the same key, which holds the id.
    std::u16string valueName = machineString(u"clientUniqueId");
    if (valueName.empty() || valueName == u"NONE") return {};
    return machineString(valueName);
}

std::u16string CregistryClient::regReadMachineGuid() {
    return regReadString(HKEY_LOCAL_MACHINE, keys::kCryptography, u"MachineGuid");
}

}  // namespace client
