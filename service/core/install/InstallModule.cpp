// The queue installation's part of the service: the service pipe's install
// and re-install requests and the print-request handling's queue updates.
#include "service/core/install/InstallModule.h"

#include <mutex>

#include "service/core/base/CQVLService.h"
#include "service/core/install/QueueInstall.h"
#include "service/core/jobs/JobList.h"
#include "service/core/pipe/PipeModule.h"

namespace client {

// Connects the installation to its two callers by filling their hooks, so neither has to call it
// directly. The pipe's hook passes the caller's strings on by reference, so the caller sees the
// queue id and printer name the server settled on.
void registerInstallModule(ServiceParts& parts) {
    servicePipeInstallHooks(parts).installOrUpdatePrinter =
        [](CQVLService& service, std::u16string& queueId, std::u16string& printerName, bool update,
           const QueueReinstallData* reinstall, const std::u16string& serverUuid) {
            return installOrUpdatePrinter(service, queueId, printerName, update, reinstall, serverUuid);
        };
    jobHooks(parts).installPrinter = [](CQVLService& service, const std::u16string& queue,
                                        const std::u16string& printer, bool update, const std::u16string& serverUuid) {
        // The installation writes to both names, so it works on copies here and the print
        // request's own values stay as they are.
        std::u16string queueId = queue, printerName = printer;
        // Held for the whole installation, including the talk with the server, so other users of
        // this lock wait that long.
        std::lock_guard lock(CQVLService::queueLock());
        return installPrinter(service, queueId, printerName, update, serverUuid);
    };
}

}  // namespace client
