/*
 * Sends printer commands to the service and shows progress while they run. runPrinterJob starts a
 * worker thread that calls serviceCommand, animates the progress text until the worker reports
 * that it is done, then shows success or an error box and returns the result code.
 */
#include "search/core/PrinterJobs.h"

#include <memory>
#include <thread>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/pipe/ServicePipe.h"
#include "search/core/SearchStrings.h"

namespace quorvel::search {

uint32_t serviceCommand(uint32_t command, const std::u16string& uuid) {
    ServiceCommand c;
    c.queueUuid = uuid;
    // Only an install carries the active server along.
    if (command == MESSAGE_TYPE_INSTALL) c.installText = client::CregistryClient::regReadActiveServer();
    executeServiceCommand(command, 1, c);
    return c.resultCode;
}

namespace {
// Owned jointly by the worker and the waiting thread. resultCode is not atomic: it is written
// before done is stored with release and read after an acquire load has seen it.
struct ServiceCommandJob {
    uint32_t command = 0;
    std::u16string uuid;
    uint32_t resultCode = 0;
    std::atomic<bool> done{false};
};
}  // namespace

uint32_t runPrinterJob(const PrinterJob& job, JobProgress& progress, const std::atomic<bool>& dialogMinimized,
                       const JobTiming& timing) {
    const std::u16string wait = searchString(job.command == 2 ? 117 : 114);
    const std::u16string success = searchString(job.command == 2 ? 115 : 112);
    const std::u16string texts[4] = {wait + u"\n.", wait + u"\n..", wait + u"\n...", wait + u"\n...."};
    auto shared = std::make_shared<ServiceCommandJob>();
    shared->command = job.command;
    shared->uuid = job.uuid;
    std::thread service([shared] {
        shared->resultCode = serviceCommand(shared->command, shared->uuid);
        shared->done.store(true, std::memory_order_release);
    });
    bool wasHidden = true;
    for (unsigned tick = 0; !shared->done.load(std::memory_order_acquire); tick = (tick + 1) % 8) {
        progress.setText(texts[tick % 4]);
        const bool hide = dialogMinimized.load();
        // The second flag is true only when the window goes from hidden to visible; wasHidden
        // starts as true so that the first showing counts.
        progress.setVisible(!hide, !hide && wasHidden);
        wasHidden = hide;
        std::this_thread::sleep_for(timing.tick);
    }
    service.join();
    const uint32_t result = shared->resultCode;
    // 1 is the only result treated as success.
    if (result == 1) {
        progress.setText(formatWithText(success, job.name));
        std::this_thread::sleep_for(timing.successLinger);
    } else {
        progress.errorBox(jobFailureText(job.command, job.name, result));
    }
    progress.close();
    return result;
}

}  // namespace quorvel::search
