/*
 * Bulk upkeep of the queue entries in the registry: one routine moves queues between servers, the
 * other deletes network queues whose printer is gone. Both collect the queue names first and then
 * read each queue's values afresh through CregistryClient. The printer lookup goes through the
 * service's job seams, and its three-way answer decides whether a queue is kept, kept and
 * reported, or deleted.
 */
#include "service/core/jobs/QueueMaintenance.h"

#include <vector>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/WinError.h"
#include "service/common/FileHelpers.h"
#include "service/core/jobs/JobList.h"

namespace client {

namespace {

// Only the spooler's "no such printer" counts as gone: a spooler that is
// stopping, restarting or refusing says nothing about the printer.
PrinterPresence printerState(const CQVLService& service, const std::u16string& name) {
    // No name is no printer (an empty name would open the print server).
    if (name.empty()) return PrinterPresence::Absent;
    return jobSeams(service).printerPresence(name);
}

}  // namespace

bool replaceServerUuidOnQueues(const std::u16string& pairs) {
    std::vector<std::u16string> queues;
    CregistryClient::regListInstalledNetworkPrinters(queues);
    CregistryClient::regListInstalledLocalPrinters(queues);

    // A list of three pieces such as "a;b;c" is refused whole, before a queue is touched.
    const std::vector<std::u16string> pieces = splitSemicolonList(pairs);
    if (pieces.empty() || pieces.size() % 2 != 0) return false;

    bool moved = false;
    for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
        const std::u16string& from = pieces[i];
        const std::u16string& to = pieces[i + 1];
        for (const std::u16string& queue : queues) {
            if (!CregistryClient::regServerExists(to)) continue;
            // The UUID is read again for each pair, so pairs can chain: with "a;b;b;c" a queue on
            // a ends on c if both b and c are configured.
            if (CregistryClient::regReadQueueServerUUID(queue) != from) continue;
            if (CregistryClient::regWriteQueueServerUUID(queue, to)) moved = true;
        }
    }
    return moved;
}

bool removeQueuesWithoutPrinter(const CQVLService& service) {
    bool complete = true;
    for (;;) {
        std::vector<std::u16string> queues;
        if (!keys::subKeyNames(HKEY_LOCAL_MACHINE, keys::kQueues, queues)) {
            // No Queues key at all: no queue to clean up.
            RegKey key;
            // Failing to list the names counts as success only if the key itself does not exist;
            // another error gives false.
            return regOpenKey(HKEY_LOCAL_MACHINE, keys::kQueues, platform::registry::KEY_READ, key) ==
                   platform::win::ERROR_FILE_NOT_FOUND;
        }
        bool deleted = false;
        for (const std::u16string& queue : queues) {
            if (CregistryClient::regReadQueueLocalPrinter(queue)) continue;
            const PrinterPresence state = printerState(service, CregistryClient::regReadQueueLocalName(queue));
            if (state == PrinterPresence::Present) continue;
            if (state == PrinterPresence::Unknown) {
                // Stays false through later passes, even if they delete other queues.
                complete = false;
                continue;
            }
            if (!CregistryClient::regDeleteQueue(queue)) return false;
            deleted = true;
        }
        if (!deleted) return complete;
    }
}

}  // namespace client
