/*
 * Stores the printers of a queue's follow-print list in the registry, one numbered subkey per
 * entry below the queue's followPrintList key, and reads and deletes them again. The overloads
 * that take a root do the work: the path helpers turn root, queue and number into a key path, and
 * the value helpers then act on that path. The overloads without a root pass HKEY_LOCAL_MACHINE
 * on. Nothing is kept between calls, and numbering, order and trimming of the entries are left to
 * the caller.
 */
#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "platform/WinError.h"

namespace client {

namespace reg = platform::registry;

namespace {

// The root decides the parent: the user's queues for the current user, the machine's queues for
// any other root. A queue name that keys::child refuses gives nullopt, which the public methods
// turn into false.
std::optional<std::u16string> listKey(const RegRoot& root, const std::u16string& queue) {
    std::u16string queues =
        keys::isCurrentUser(root) ? std::u16string(keys::kUserQueues) : std::u16string(keys::kQueues);
    auto queueKey = keys::child(queues, queue);
    if (!queueKey) return std::nullopt;
    return *queueKey + u"\\followPrintList";
}

// Entry 12 of queue Q becomes the list key of Q followed by "\12". Decimal digits are plain ASCII,
// so copying them char by char into UTF-16 is exact.
std::optional<std::u16string> entryKey(const RegRoot& root, const std::u16string& queue, uint32_t entry) {
    auto list = listKey(root, queue);
    if (!list) return std::nullopt;
    std::string number = std::to_string(entry);
    return *list + u"\\" + std::u16string(number.begin(), number.end());
}

bool createKey(const RegRoot& root, const std::u16string& path) {
    RegKey key;
    return regCreateKey(root, path, reg::KEY_ALL_ACCESS, key) == platform::win::ERROR_SUCCESS;
}

}  // namespace

// sessionId, wideText9, wideText10 and narrowText12 are not written, so an entry does not come
// back from the registry with them.
bool CregistryClient::regWriteFollowPrintListEntry(const RegRoot& root, uint32_t entry, const std::u16string& queue,
                                                   uint64_t timestamp, CredundancyListEntry item) {
    auto list = listKey(root, queue);
    auto path = entryKey(root, queue, entry);
    // The list key is created before the entry key below it; if either fails, no value is written.
    if (!list || !path || !createKey(root, *list) || !createKey(root, *path)) return false;
    // The &= does not short-circuit: after a failed value the rest are still written. False can
    // therefore mean a partly stored entry.
    bool ok = true;
    ok &= regWriteString(root, *path, u"printerName", item.printerName);
    ok &= regWriteString(root, *path, u"printerLocation", item.printerLocation);
    ok &= regWriteString(root, *path, u"printerComment", item.printerComment);
    ok &= regWriteString(root, *path, u"printerModel", item.printerModel);
    ok &= regWriteStringUtf8(root, *path, u"printerId", item.printerId);
    ok &= regWriteStringUtf8(root, *path, u"queueId", item.queueId);
    ok &= regWriteString(root, *path, u"printerIp", item.printerIp);
    ok &= regWriteString(root, *path, u"printerLPRPort", item.printerLPRPort);
    ok &= regWriteDword(root, *path, u"printerNetPort", item.printerNetPort);
    ok &= regWriteQword(root, *path, u"timestamp", timestamp);
    ok &= regWriteDword(root, *path, u"NetworkPrintProtocol", item.NetworkPrintProtocol);
    ok &= regWriteDword(root, *path, u"SecureMethod", item.SecureMethod);
    ok &= regWriteString(root, *path, u"Uri", item.Uri);
    return ok;
}

// On false, item and timestamp are untouched. On true, the fields that are not stored keep what
// the caller had in item, so pass a fresh item for each entry.
bool CregistryClient::regReadFollowPrintListEntry(const RegRoot& root, uint32_t entry, const std::u16string& queue,
                                                  CredundancyListEntry& item, uint64_t& timestamp) {
    auto path = entryKey(root, queue, entry);
    if (!path || !keys::keyExists(root, *path)) return false;
    item.printerName = regReadString(root, *path, u"printerName");
    item.printerLocation = regReadString(root, *path, u"printerLocation");
    item.printerComment = regReadString(root, *path, u"printerComment");
    item.printerModel = regReadString(root, *path, u"printerModel");
    item.printerId = regReadStringUtf8(root, *path, u"printerId");
    item.queueId = regReadStringUtf8(root, *path, u"queueId");
    item.printerIp = regReadString(root, *path, u"printerIp");
    item.printerLPRPort = regReadString(root, *path, u"printerLPRPort");
    // The writer stores this DWORD from a 16-bit field, so its own values fit the cast.
    item.printerNetPort = static_cast<uint16_t>(regReadDword(root, *path, u"printerNetPort"));
    item.NetworkPrintProtocol = regReadDword(root, *path, u"NetworkPrintProtocol");
    item.SecureMethod = regReadDword(root, *path, u"SecureMethod");
    item.Uri = regReadString(root, *path, u"Uri");
    timestamp = regReadQword(root, *path, u"timestamp");
    return true;
}

// False also when the entry does not exist; regDeleteQueue uses that to end its count over the
// entries.
bool CregistryClient::regDeleteFollowPrintListEntry(const std::u16string& queue, const RegRoot& root, uint32_t entry) {
    auto path = entryKey(root, queue, entry);
    return path && regDeleteKey(root, *path) == platform::win::ERROR_SUCCESS;
}

bool CregistryClient::regWriteFollowPrintListEntry(uint32_t entry, const std::u16string& queue, uint64_t timestamp,
                                                   CredundancyListEntry item) {
    return regWriteFollowPrintListEntry(HKEY_LOCAL_MACHINE, entry, queue, timestamp, std::move(item));
}

bool CregistryClient::regReadFollowPrintListEntry(uint32_t entry, const std::u16string& queue,
                                                  CredundancyListEntry& item, uint64_t& timestamp) {
    return regReadFollowPrintListEntry(HKEY_LOCAL_MACHINE, entry, queue, item, timestamp);
}

bool CregistryClient::regDeleteFollowPrintListEntry(const std::u16string& queue, uint32_t entry) {
    return regDeleteFollowPrintListEntry(queue, HKEY_LOCAL_MACHINE, entry);
}

}  // namespace client
