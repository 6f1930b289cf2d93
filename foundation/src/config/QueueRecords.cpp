/*
 * Reads, writes, lists and deletes the registry records of print queues and keeps them tied to the
 * spooler's printers. The tie is stored on both sides: currentLocalName in the queue's key names
 * the printer, QuorvelUUID in the printer's key names the queue. Lookups that start from a printer
 * fill in a missing QuorvelUUID, so some readers also write. The one-value readers go through
 * queueString and queueDword, and the machine record's update methods go through regWriteQueue.
 * Calls share no state in memory except multipleServersDetected, which steers the choice of a
 * queue's server.
 */
#include <chrono>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/PrinterChecks.h"
#include "platform/WinError.h"

namespace client {

namespace reg = platform::registry;

namespace {

// keys::queueKey picks the machine or per-user record from the root and may refuse the queue name.
// A refused name reads as empty, so the caller cannot tell it from a value that is not there.
std::u16string queueString(const RegRoot& root, const std::u16string& queue, std::u16string_view name) {
    auto key = keys::queueKey(root, queue);
    return key ? regReadString(root, *key, name) : std::u16string();
}

// Numbers follow the same path, with 0 for a refused name. Methods that must know whether the
// queue exists at all, such as regUpdateQueue and regQueuePortSettingsDiffer, ask regQueueExists
// first.
uint32_t queueDword(const RegRoot& root, const std::u16string& queue, std::u16string_view name) {
    auto key = keys::queueKey(root, queue);
    return key ? regReadDword(root, *key, name) : 0;
}

std::u16string machineString(const std::u16string& queue, std::u16string_view name) {
    return queueString(HKEY_LOCAL_MACHINE, queue, name);
}

uint32_t machineDword(const std::u16string& queue, std::u16string_view name) {
    return queueDword(HKEY_LOCAL_MACHINE, queue, name);
}

uint64_t secondsSince1970() {
    using namespace std::chrono;
    // The cast to whole seconds drops the fraction: 1.9 seconds after the epoch count as 1.
    // regTouchQueueLastAccessed relies on this to see two calls within one second as equal.
    return static_cast<uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// Only the success of the creation is reported. The key object is local, and the writers address
// the key by its path again afterwards.
bool createKey(const RegRoot& root, const std::u16string& path) {
    RegKey key;
    return regCreateKey(root, path, reg::KEY_ALL_ACCESS, key) == platform::win::ERROR_SUCCESS;
}

// Collects the names before the caller's loop starts. The result of the listing is dropped, so
// callers cannot tell a failed enumeration from a machine without queues.
std::vector<std::u16string> machineQueues() {
    std::vector<std::u16string> queues;
    keys::subKeyNames(HKEY_LOCAL_MACHINE, keys::kQueues, queues);
    return queues;
}

// The first queue, in enumeration order, whose currentLocalName is the printer
// (case-sensitive).
std::u16string firstQueueOfPrinter(const std::u16string& printerName) {
    // An empty printer name would match a queue without currentLocalName, because a missing value
    // reads as empty. Both callers therefore test keys::printerKey first, which refuses an empty
    // name.
    for (const std::u16string& queue : machineQueues()) {
        if (machineString(queue, u"currentLocalName") == printerName) return queue;
    }
    return {};
}

// Sets QuorvelUUID of an existing printer key.
bool linkPrinter(const std::u16string& printerName, const std::u16string& queue) {
    auto key = keys::printerKey(printerName);
    return key && regWriteString(HKEY_LOCAL_MACHINE, *key, u"QuorvelUUID", queue);
}

}  // namespace

// ---- Readers of one value -----------------------------------------------------

std::u16string CregistryClient::regReadQueueModel(const std::u16string& queue) {
    return regReadQueueModelForRoot(HKEY_LOCAL_MACHINE, queue);
}
std::u16string CregistryClient::regReadQueueModelForRoot(const RegRoot& root, const std::u16string& queue) {
    return queueString(root, queue, u"model");
}
std::u16string CregistryClient::regReadQueueIp(const std::u16string& queue) {
    return regReadQueueIpForRoot(HKEY_LOCAL_MACHINE, queue);
}
std::u16string CregistryClient::regReadQueueIpForRoot(const RegRoot& root, const std::u16string& queue) {
    return queueString(root, queue, u"ip");
}
std::u16string CregistryClient::regReadQueueLprName(const std::u16string& queue) {
    return regReadQueueLprNameForRoot(HKEY_LOCAL_MACHINE, queue);
}
std::u16string CregistryClient::regReadQueueLprNameForRoot(const RegRoot& root, const std::u16string& queue) {
    return queueString(root, queue, u"lprname");
}
std::u16string CregistryClient::regReadQueueUri(const std::u16string& queue) {
    return regReadQueueUriForRoot(HKEY_LOCAL_MACHINE, queue);
}
std::u16string CregistryClient::regReadQueueUriForRoot(const RegRoot& root, const std::u16string& queue) {
    return queueString(root, queue, u"Uri");
}
uint32_t CregistryClient::regReadQueueNetworkPrintProtocol(const std::u16string& queue) {
    return regReadQueueNetworkPrintProtocolForRoot(HKEY_LOCAL_MACHINE, queue);
}
uint32_t CregistryClient::regReadQueueNetworkPrintProtocolForRoot(const RegRoot& root, const std::u16string& queue) {
    return queueDword(root, queue, u"NetworkPrintProtocol");
}
uint32_t CregistryClient::regReadQueueSecureMethod(const std::u16string& queue) {
    return regReadQueueSecureMethodForRoot(HKEY_LOCAL_MACHINE, queue);
}
uint32_t CregistryClient::regReadQueueSecureMethodForRoot(const RegRoot& root, const std::u16string& queue) {
    return queueDword(root, queue, u"SecureMethod");
}
uint32_t CregistryClient::regReadQueuePort(const std::u16string& queue) {
    return regReadQueuePortForRoot(HKEY_LOCAL_MACHINE, queue);
}
// Returns the stored DWORD as it is, without a range check: 70000 comes back as 70000.
// readQueuePrinterPort is the checked reader.
uint32_t CregistryClient::regReadQueuePortForRoot(const RegRoot& root, const std::u16string& queue) {
    return queueDword(root, queue, u"port");
}
bool CregistryClient::regReadQueueFollowPrint(const std::u16string& queue) {
    return regReadQueueFollowPrintForRoot(HKEY_LOCAL_MACHINE, queue);
}
bool CregistryClient::regReadQueueFollowPrintForRoot(const RegRoot& root, const std::u16string& queue) {
    return queueDword(root, queue, u"followPrint") == 1;
}
std::u16string CregistryClient::regReadQueueCurrentLocalNameForRoot(const RegRoot& root, const std::u16string& queue) {
    return queueString(root, queue, u"currentLocalName");
}
std::u16string CregistryClient::regReadQueueSnmpCommunity(const std::u16string& queue) {
    return machineString(queue, u"SnmpCommunity");
}
uint32_t CregistryClient::regReadQueueSnmpIndex(const std::u16string& queue) {
    return machineDword(queue, u"SnmpIndex");
}
std::u16string CregistryClient::regReadQueueConfigUUID(const std::u16string& queue) {
    return machineString(queue, u"ConfigUUID");
}
// The raw stored value, possibly empty or naming a server that is gone. regReadQueueServerUuid,
// whose name differs only in case, adds the fallback to the default server.
std::u16string CregistryClient::regReadQueueServerUUID(const std::u16string& queue) {
    return machineString(queue, u"ServerUUID");
}
bool CregistryClient::regReadQueueLocalPrinter(const std::u16string& queue) {
    return machineDword(queue, u"localPrinter") == 1;
}

// ---- Existence, server and model of a queue -------------------------------------

bool CregistryClient::regQueueExists(const std::u16string& queue) {
    auto key = keys::machineQueueKey(queue);
    return key && keys::keyExists(HKEY_LOCAL_MACHINE, *key);
}

bool CregistryClient::regQueueRestoreDataExists(const std::u16string& queue) {
    // Tests only for the restoredata subkey. Whether its values are complete enough to use is
    // decided by regReadQueueRestoreData.
    auto key = keys::machineQueueKey(queue);
    return key && keys::keyExists(HKEY_LOCAL_MACHINE, *key + u"\\restoredata");
}

bool CregistryClient::regWriteQueueServerUUID(const std::u16string& queue, const std::u16string& serverUuid) {
    auto key = keys::machineQueueKey(queue);
    return key && regWriteString(HKEY_LOCAL_MACHINE, *key, u"ServerUUID", serverUuid);
}

std::u16string CregistryClient::regReadQueueServerUuid(const std::u16string& queue) {
    // With one server, a queue whose stored server has no record moves to the default server. With
    // several servers the stored value is returned even when its record is missing or the value is
    // empty, since the default could be the wrong one. For example, stored "A" without a record
    // gives DefaultServer while the flag is false, and "A" once it is true.
    std::u16string server = regReadQueueServerUUID(queue);
    if (!server.empty()) {
        if (regServerExists(server) || multipleServersDetected) return server;
        return regReadDefaultServer();
    }
    if (multipleServersDetected) return server;
    return regReadDefaultServer();
}

std::u16string CregistryClient::regReadQueueServerIp(const std::u16string& queue) {
    // The server is resolved afresh on each call, so a changed default server takes effect at
    // once. Address and port are read in separate calls, each resolving the server for itself.
    return regReadServerIp(regReadQueueServerUuid(queue));
}

uint32_t CregistryClient::regReadQueueServerPort(const std::u16string& queue) {
    return regReadServerPort(regReadQueueServerUuid(queue));
}

std::u16string CregistryClient::regReadQueueServerConfigUUID(const std::u16string& queue) {
    // The resolved server can be empty when several servers are known; keys::child refuses an
    // empty name and the result is then empty.
    auto key = keys::child(keys::kServers, regReadQueueServerUuid(queue));
    return key ? regReadString(HKEY_LOCAL_MACHINE, *key, u"ConfigUUID") : std::u16string();
}

std::u16string CregistryClient::regReadQueueDriverPackage(const std::u16string& queue) {
    // Two lookups: the queue's record gives the model, and the model's record gives the package. A
    // queue without a model passes an empty name on to the second one.
    return regReadModelDriverPackage(regReadQueueModel(queue));
}

// ---- Printer links ----------------------------------------------------------------

std::u16string CregistryClient::regReadQueueLocalName(const std::u16string& queue) {
    // The queue's own value wins without a check that the printer still exists. The fallback walks
    // the printers and can be slow: each printer without a link costs a further pass over the
    // machine's queues.
    std::u16string name = machineString(queue, u"currentLocalName");
    if (!name.empty()) return name;
    return regFindPrinterOfQueue(queue);
}

std::u16string CregistryClient::regReadPrinterQueueUuid(const std::u16string& printerName) {
    auto key = keys::printerKey(printerName);
    if (!key) return {};
    // QuorvelUUID is returned as stored, without a test that the queue still exists. Only when it
    // is empty are the queues searched, and a match is then written to the printer's key, so that
    // the next call ends here.
    std::u16string queue = regReadString(HKEY_LOCAL_MACHINE, *key, u"QuorvelUUID");
    if (!queue.empty()) return queue;
    return regLinkPrinterToQueue(printerName);
}

std::u16string CregistryClient::regLinkPrinterToQueue(const std::u16string& printerName) {
    // Keeps an empty or otherwise refused name away from firstQueueOfPrinter, where an empty one
    // could match a queue without a printer.
    if (!keys::printerKey(printerName)) return {};
    std::u16string queue = firstQueueOfPrinter(printerName);
    // The result of the write is ignored: the queue found is still the right answer, and the
    // search is repeated next time if the link was not stored.
    if (!queue.empty()) linkPrinter(printerName, queue);
    return queue;
}

std::u16string CregistryClient::regFindPrinterOfQueue(const std::u16string& queue) {
    // Without this test an empty queue would match the first printer that has no queue, since that
    // printer's lookup also returns an empty text.
    if (queue.empty()) return {};
    std::vector<std::u16string> printers;
    keys::subKeyNames(HKEY_LOCAL_MACHINE, keys::kPrinters, printers);
    for (const std::u16string& printer : printers) {
        // As a side effect, printers passed on the way to the match are linked to their queues
        // where the link was missing.
        if (regReadPrinterQueueUuid(printer) == queue) return printer;
    }
    return {};
}

bool CregistryClient::regPrinterHasQueue(const std::u16string& printerName) {
    return !regReadPrinterQueueUuid(printerName).empty();
}

void CregistryClient::regDeleteQueuesOfPrinter(const std::u16string& printerName) {
    if (!keys::printerKey(printerName)) return;
    // Takes the queue from currentLocalName, not from the printer's QuorvelUUID, which may be
    // missing or name another queue.
    std::u16string queue = firstQueueOfPrinter(printerName);
    if (queue.empty()) return;
    // regDeleteQueue reads the same printer name from the queue's currentLocalName and removes
    // this QuorvelUUID again, so no link to the deleted queue is meant to remain.
    linkPrinter(printerName, queue);
    regDeleteQueue(queue);
}

// ---- Lists --------------------------------------------------------------------------

void CregistryClient::regListQueues(const RegRoot& root, std::vector<std::u16string>& list, bool installOnly) {
    // Names are appended to list; what the caller already has in it stays. The same holds for the
    // other list methods below.
    const std::u16string parent(keys::isCurrentUser(root) ? keys::kUserQueues : keys::kQueues);
    std::vector<std::u16string> queues;
    if (!keys::subKeyNames(root, parent, queues)) return;
    for (const std::u16string& queue : queues) {
        if (keys::isMachine(root)) {
            // A machine queue counts only when it has a printer and a model and the printer's
            // driver has exactly the model's name, case included. installOnly has no effect here.
            // With model "X 100", a printer whose driver is "x 100" is left out.
            std::u16string printer = regReadQueueLocalName(queue);
            std::u16string model = regReadQueueModel(queue);
            if (!printer.empty() && !model.empty() && queuePrinterUsesDriver(printer, model)) list.push_back(queue);
            continue;
        }
        // For other roots the spooler is not asked. With installOnly, just the queues whose
        // Install value is 1 are listed, the value regWriteUserQueueInstall stores for true;
        // otherwise all are.
        auto key = keys::child(parent, queue);
        if (!installOnly || (key && regReadDword(root, *key, u"Install") == 1)) list.push_back(queue);
    }
}

void CregistryClient::regListMachineQueues(std::vector<std::u16string>& list) {
    regListQueues(HKEY_LOCAL_MACHINE, list, false);
}

void CregistryClient::regListQueuesOfRoot(const RegRoot& root, std::vector<std::u16string>& list) {
    regListQueues(root, list, false);
}

void CregistryClient::regListInstalledLocalPrinters(std::vector<std::u16string>& list) {
    // Despite the method's name, queue names go into the list, not printer names. A queue whose
    // printer is no longer in the spooler is skipped.
    for (const std::u16string& queue : machineQueues()) {
        if (!regReadQueueLocalPrinter(queue)) continue;
        std::u16string printer = regReadQueueLocalName(queue);
        if (!printer.empty() && queuePrinterExists(printer)) list.push_back(queue);
    }
}

void CregistryClient::regListInstalledNetworkPrinters(std::vector<std::u16string>& list) {
    for (const std::u16string& queue : machineQueues()) {
        // The counterpart of the method above: a queue whose localPrinter is missing or anything
        // but 1 counts as a network queue.
        if (regReadQueueLocalPrinter(queue)) continue;
        std::u16string printer = regReadQueueLocalName(queue);
        if (!printer.empty() && queuePrinterExists(printer)) list.push_back(queue);
    }
}

void CregistryClient::regListLocalPrinterNames(std::vector<std::u16string>& list) {
    // Here the printers' names are listed, and without asking the spooler, so a printer that has
    // been removed can still appear.
    for (const std::u16string& queue : machineQueues()) {
        if (!regReadQueueLocalPrinter(queue)) continue;
        std::u16string printer = regReadQueueLocalName(queue);
        if (!printer.empty()) list.push_back(printer);
    }
}

std::u16string CregistryClient::regFindFirstNetworkQueue() {
    for (const std::u16string& queue : machineQueues()) {
        // First means first in enumeration order. Neither a printer nor a model is required, so
        // the queue may not be installed.
        if (!regReadQueueLocalPrinter(queue)) return queue;
    }
    return {};
}

// ---- Writing and deleting -----------------------------------------------------------

bool CregistryClient::regWriteQueue(const std::u16string& queue, const QueueSettings& s) {
    // Stores the settings that are given and leaves the others in the registry alone. A given but
    // empty text or a 0 is written and replaces the old value. Each write runs even after an
    // earlier one failed; ok collects the results.
    auto key = keys::machineQueueKey(queue);
    if (!key) return false;
    bool ok = true;
    // The printer's side of the link is written before the queue's key is created. If that
    // creation then fails, the method returns false with QuorvelUUID already set.
    if (s.printerName) ok &= linkPrinter(*s.printerName, queue);
    if (!createKey(HKEY_LOCAL_MACHINE, *key)) return false;
    auto text = [&](std::u16string_view name, const std::optional<std::u16string>& value) {
        if (value) ok &= regWriteString(HKEY_LOCAL_MACHINE, *key, name, *value);
    };
    auto number = [&](std::u16string_view name, std::optional<uint32_t> value) {
        if (value) ok &= regWriteDword(HKEY_LOCAL_MACHINE, *key, name, *value);
    };
    text(u"currentLocalName", s.printerName);
    if (s.serverUuid) ok &= regWriteQueueServerUUID(queue, *s.serverUuid);
    text(u"ip", s.ip);
    // Opened here because port holds 16 bits and number takes a 32-bit optional; the value is
    // widened unchanged.
    if (s.port) number(u"port", *s.port);
    text(u"lprname", s.lprName);
    text(u"SnmpCommunity", s.snmpCommunity);
    number(u"SnmpIndex", s.snmpIndex);
    text(u"ConfigUUID", s.configUuid);
    text(u"model", s.model);
    if (s.localPrinter) number(u"localPrinter", *s.localPrinter ? 1u : 0u);
    // Any value other than 1 is stored as 0, so 2 becomes 0. This matches regReadQueueFollowPrint,
    // which is true only for 1.
    if (s.followPrint) number(u"followPrint", *s.followPrint == 1 ? 1u : 0u);
    number(u"NetworkPrintProtocol", s.networkPrintProtocol);
    number(u"SecureMethod", s.secureMethod);
    text(u"Uri", s.uri);
    return ok;
}

bool CregistryClient::regUpdateQueue(const std::u16string& queue, const std::u16string& ip, uint16_t port,
                                     const std::u16string& lprName, const std::u16string& snmpCommunity,
                                     uint32_t snmpIndex, uint32_t networkPrintProtocol, uint32_t secureMethod,
                                     const std::u16string& uri) {
    // Without this test regWriteQueue would create the missing queue, with port settings but no
    // printer or model. For an existing queue all eight settings are overwritten, empty texts and
    // zeros included, while printer, model, server and followPrint stay as they are.
    if (!regQueueExists(queue)) return false;
    QueueSettings s;
    s.ip = ip;
    s.port = port;
    s.lprName = lprName;
    s.snmpCommunity = snmpCommunity;
    s.snmpIndex = snmpIndex;
    s.networkPrintProtocol = networkPrintProtocol;
    s.secureMethod = secureMethod;
    s.uri = uri;
    return regWriteQueue(queue, s);
}

bool CregistryClient::regUpdateQueuePrinter(const std::u16string& queue, const std::u16string& printerName) {
    // A printer can be assigned only to a queue that already exists. Both sides of the link must
    // match for the early return below; if one differs, regWriteQueue writes both.
    if (!regQueueExists(queue)) return false;
    // Already stored (so for every job after a queue's first): nothing is
    // written, and nobody watching the printer's or the queue's key is woken.
    if (const auto printerKey = keys::printerKey(printerName);
        printerKey && regReadString(HKEY_LOCAL_MACHINE, *printerKey, u"QuorvelUUID") == queue &&
        machineString(queue, u"currentLocalName") == printerName)
        return true;
    QueueSettings s;
    s.printerName = printerName;
    return regWriteQueue(queue, s);
}

bool CregistryClient::regWriteUserQueue(const std::u16string& queue, const std::u16string& printerName,
                                        const std::u16string& ip, uint32_t port, const std::u16string& lprName,
                                        const std::u16string& model, uint32_t followPrint,
                                        uint32_t networkPrintProtocol, uint32_t secureMethod,
                                        const std::u16string& uri) {
    // Queue, printer and model are mandatory. A follow-print queue may lack an address; any other
    // needs both ip and port, so an ip with port 0 is refused. All this is tested before the key
    // is created, so refused input leaves no empty record.
    if (queue.empty() || printerName.empty() || model.empty()) return false;
    if (followPrint != 1 && (ip.empty() || port == 0)) return false;
    auto key = keys::queueKey(HKEY_CURRENT_USER, queue);
    if (!key || !createKey(HKEY_CURRENT_USER, *key)) return false;
    bool ok = true;
    // Unlike regWriteQueue, these helpers skip empty texts and zeros, so a value stored earlier
    // under such a name stays.
    auto text = [&](std::u16string_view name, const std::u16string& value) {
        if (!value.empty()) ok &= regWriteString(HKEY_CURRENT_USER, *key, name, value);
    };
    auto number = [&](std::u16string_view name, uint32_t value) {
        if (value != 0) ok &= regWriteDword(HKEY_CURRENT_USER, *key, name, value);
    };
    text(u"currentLocalName", printerName);
    text(u"ip", ip);
    number(u"port", port);
    text(u"lprname", lprName);
    text(u"model", model);
    number(u"followPrint", followPrint == 1 ? 1u : 0u);
    number(u"NetworkPrintProtocol", networkPrintProtocol);
    number(u"SecureMethod", secureMethod);
    text(u"Uri", uri);
    return ok;
}

bool CregistryClient::regWriteUserQueueInstall(const std::u16string& queue, bool install) {
    // Creates the user's queue key if needed, so the mark can be set before regWriteUserQueue has
    // stored the rest.
    auto key = keys::queueKey(HKEY_CURRENT_USER, queue);
    if (!key || !createKey(HKEY_CURRENT_USER, *key)) return false;
    return regWriteDword(HKEY_CURRENT_USER, *key, u"Install", install ? 1u : 0u);
}

bool CregistryClient::regDeleteQueue(const std::u16string& queue) {
    auto key = keys::machineQueueKey(queue);
    if (!key) return false;
    // The name must be read while the queue's key still exists, because it comes from there or
    // from the link in the printer's key.
    std::u16string printer = regReadQueueLocalName(queue);
    if (auto printerKey = keys::printerKey(printer)) regDeleteValue(HKEY_LOCAL_MACHINE, *printerKey, u"QuorvelUUID");
    // Subkeys go before the queue's key, since a plain delete in the Windows registry refuses a
    // key that still has subkeys. Results on the way are ignored, as both subkeys may be missing;
    // only the last delete decides the return value.
    regDeleteKey(HKEY_LOCAL_MACHINE, *key + u"\\restoredata");
    // Counts up from 0 until a delete fails, so three entries 0, 1 and 2 take four calls.
    for (uint32_t entry = 0; regDeleteFollowPrintListEntry(queue, HKEY_LOCAL_MACHINE, entry); ++entry) {
    }
    regDeleteKey(HKEY_LOCAL_MACHINE, *key + u"\\followPrintList");
    return regDeleteKey(HKEY_LOCAL_MACHINE, *key) == platform::win::ERROR_SUCCESS;
}

// ---- Restore data and last access ---------------------------------------------------

bool CregistryClient::regWriteQueueRestoreData(const std::u16string& queue, const std::u16string& userName,
                                               const std::u16string& domain, const std::u16string& dacl,
                                               uint32_t attributes) {
    // Creates the queue's key as well if it is missing, as a parent of restoredata. All four
    // values are attempted; false can mean that some were stored.
    auto key = keys::machineQueueKey(queue);
    if (!key) return false;
    const std::u16string path = *key + u"\\restoredata";
    if (!createKey(HKEY_LOCAL_MACHINE, path)) return false;
    bool ok = regWriteString(HKEY_LOCAL_MACHINE, path, u"username", userName);
    ok &= regWriteString(HKEY_LOCAL_MACHINE, path, u"domain", domain);
    ok &= regWriteString(HKEY_LOCAL_MACHINE, path, u"dacl", dacl);
    ok &= regWriteDword(HKEY_LOCAL_MACHINE, path, u"attribs", attributes);
    return ok;
}

bool CregistryClient::regReadQueueRestoreData(const std::u16string& queue, std::u16string& userName,
                                              std::u16string& domain, std::u16string& dacl, uint32_t& attributes) {
    auto key = keys::machineQueueKey(queue);
    const std::u16string path = key ? *key + u"\\restoredata" : std::u16string();
    // All four outputs are overwritten even when the result is false. User name and dacl are
    // required for true; an empty domain or attributes of 0 are accepted, as is normal for a local
    // account.
    userName = key ? regReadString(HKEY_LOCAL_MACHINE, path, u"username") : std::u16string();
    domain = key ? regReadString(HKEY_LOCAL_MACHINE, path, u"domain") : std::u16string();
    dacl = key ? regReadString(HKEY_LOCAL_MACHINE, path, u"dacl") : std::u16string();
    attributes = key ? regReadDword(HKEY_LOCAL_MACHINE, path, u"attribs") : 0;
    return !userName.empty() && !dacl.empty();
}

void CregistryClient::regTouchQueueLastAccessed(const std::u16string& queue) {
    auto key = keys::machineQueueKey(queue);
    if (!key) return;
    // Every job touches its queue: within one second the stamp is already there,
    // and a write would only make every process drop its registry cache.
    const uint64_t now = secondsSince1970();
    if (regReadQword(HKEY_LOCAL_MACHINE, *key, u"LastAccessedTimeStamp") != now)
        regWriteQword(HKEY_LOCAL_MACHINE, *key, u"LastAccessedTimeStamp", now);
}

bool CregistryClient::regPinQueueLastAccessed(const std::u16string& queue) {
    auto key = keys::machineQueueKey(queue);
    // The largest signed 64-bit number: later than any real time, and still positive for code that
    // reads the stamp as signed. CredundancyList pins its items with the same value.
    return key && regWriteQword(HKEY_LOCAL_MACHINE, *key, u"LastAccessedTimeStamp", 0x7FFFFFFFFFFFFFFFull);
}

uint64_t CregistryClient::regReadQueueLastAccessed(const std::u16string& queue) {
    auto key = keys::machineQueueKey(queue);
    // A stamp of 0 counts as missing. It is then set to now, so a queue without a stamp starts its
    // age at the first look. For a refused name nothing is stored, but the current time is still
    // returned.
    uint64_t stamp = key ? regReadQword(HKEY_LOCAL_MACHINE, *key, u"LastAccessedTimeStamp") : 0;
    if (stamp != 0) return stamp;
    regTouchQueueLastAccessed(queue);
    // The clock is read again here, so the result can be a second later than the stamp just
    // written.
    return secondsSince1970();
}

bool CregistryClient::regQueuePortSettingsDiffer(const std::u16string& queue, const std::u16string& ip,
                                                 uint32_t port, const std::u16string& lprName,
                                                 const std::u16string& snmpCommunity, uint32_t snmpIndex,
                                                 uint32_t networkPrintProtocol, uint32_t secureMethod,
                                                 const std::u16string& uri) {
    // A queue that does not exist has nothing to differ from and gives false, so false alone does
    // not prove that the settings are stored.
    if (!regQueueExists(queue)) return false;
    // A missing value reads as empty or 0 and thus equals an empty or 0 argument. Texts are
    // compared with case, so "LP1" and "lp1" differ. The port is compared as a full DWORD, and the
    // reads stop at the first difference.
    return machineString(queue, u"ip") != ip || machineDword(queue, u"port") != port ||
           machineString(queue, u"lprname") != lprName || machineString(queue, u"SnmpCommunity") != snmpCommunity ||
           machineDword(queue, u"SnmpIndex") != snmpIndex ||
           machineDword(queue, u"NetworkPrintProtocol") != networkPrintProtocol ||
           machineDword(queue, u"SecureMethod") != secureMethod || machineString(queue, u"Uri") != uri;
}

}  // namespace client
