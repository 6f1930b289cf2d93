#include "service/core/jobs/QueueMaintenance.h"

#include <vector>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "service/common/FileHelpers.h"
#include "service/core/jobs/JobList.h"

namespace client {

namespace {

bool printerPresent(const std::u16string& name) {
    if (const CQVLService* service = getService())
        if (auto& hook = jobHooks(*service).printerExists) return hook(name);
    return ::printerExists(name);
}

}  // namespace

bool replaceServerUuidOnQueues(const std::u16string& pairs) {
    std::vector<std::u16string> queues;
    CregistryClient::regListInstalledNetworkPrinters(queues);
    CregistryClient::regListInstalledLocalPrinters(queues);

    const std::vector<std::u16string> pieces = splitSemicolonList(pairs);
    if (pieces.empty() || pieces.size() % 2 != 0) return false;

    bool moved = false;
    for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
        const std::u16string& from = pieces[i];
        const std::u16string& to = pieces[i + 1];
        for (const std::u16string& queue : queues) {
            if (!CregistryClient::regServerExists(to)) continue;
            if (CregistryClient::regReadQueueServerUUID(queue) != from) continue;
            if (CregistryClient::regWriteQueueServerUUID(queue, to)) moved = true;
        }
    }
    return moved;
}

void removeQueuesWithoutPrinter() {
    for (;;) {
        std::vector<std::u16string> queues;
        if (!keys::subKeyNames(HKEY_LOCAL_MACHINE, keys::kQueues, queues)) return;
        bool deleted = false;
        bool failed = false;
        for (const std::u16string& queue : queues) {
            if (CregistryClient::regReadQueueLocalPrinter(queue)) continue;
            if (printerPresent(CregistryClient::regReadQueueLocalName(queue))) continue;
            if (!CregistryClient::regDeleteQueue(queue)) {
                failed = true;
                break;
            }
            deleted = true;
        }
        if (!deleted) return;
        (void)failed;
    }
}

}  // namespace client
