/*
 * Turns three triggers into session work: program start, an IPv4 address change and a return from
 * sleep. Start creates the sessions on the calling thread and then hands the address watcher to a
 * new one. Each later trigger gets a short-lived thread that logs an event and refreshes the whole
 * table, so the waiting threads can go straight back to waiting. The notice to the service runs
 * the other way, called by the table after its work.
 */
#include "client/core/SessionTriggers.h"

#include <thread>
#include <vector>

#include "foundation/src/logging/EventLog.h"
#include "foundation/src/pipe/ServicePipe.h"
#include "foundation/src/system/OsUtils.h"
#include "platform/WinError.h"

namespace quorvel::tray {

using namespace quorvel::os;

using quorvel::logging::logToEventLog;

namespace {
// The failure callback runs on the calling thread, after the starter has given up; without one, a
// failed start is silently dropped.
void startOrFail(const TriggerThreads& threads, std::function<void()> body) {
    if (!threads.start(std::move(body)) && threads.failed) threads.failed();
}
}  // namespace

void initialConnectionLoop(ClientSessionTable& table, const TriggerThreads& threads,
                           const std::function<void()>& watchAddresses) {
    logToEventLog(0, "main", "initialConnectionLoop", __LINE__,
                  "Initiating Quorvel client session creation due to tray application start (user logged on)");
    table.createAll();
    // Comes after createAll, so a refresh set off by an address change cannot overlap the first
    // creation.
    if (watchAddresses) startOrFail(threads, watchAddresses);
}

void watchAddressChanges(ClientSessionTable& table, const TriggerThreads& threads, const std::atomic<bool>& running,
                         const std::function<uint32_t()>& waitForChange) {
    // The flag is read just between waits, so clearing it does not wake a blocked wait; the
    // aborted result does that.
    while (running) {
        const uint32_t result = waitForChange();
        if (result == platform::win::ERROR_OPERATION_ABORTED) return;
        if (result == platform::win::ERROR_SUCCESS) {
            // Captures the table by reference: it must outlive each thread started here.
            startOrFail(threads, [&table] { afterInterfaceChange(table); });
        } else if (result != platform::win::WAIT_TIMEOUT) {
            // A wait that keeps failing at once would otherwise spin; a plain timeout needs no
            // pause and waits again directly.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        }
    }
}

void afterInterfaceChange(ClientSessionTable& table) {
    logToEventLog(0, "main", "afterInterfaceChange", __LINE__,
                  "Initiating Quorvel client session refresh due to network interface change");
    table.refreshAll();
}

void afterResume(ClientSessionTable& table) {
    logToEventLog(0, "main", "afterResume", __LINE__,
                  "Initiating Quorvel client session refresh due to resume from power save mode");
    table.refreshAll();
}

void startAfterResume(ClientSessionTable& table, const TriggerThreads& threads) {
    startOrFail(threads, [&table] { afterResume(table); });
}

bool tellServiceSessionChanged() {
    uint8_t productType = 0;
    getOsVersion(nullptr, nullptr, nullptr, nullptr, nullptr, &productType);
    // Starting from 0 means that a product type left unset also sends nothing.
    if (productType != 1) return false;
    std::vector<uint8_t> request;
    if (!buildRedundancySyncRequest(request, 0)) return false;
    uint8_t code = 0;
    std::u16string text;
    return sendServicePipeRequest(request.data(), request.size(), code, text);
}

void notifyServiceOfSession() {
    logToEventLog(0, "main", "notifyServiceOfSession", __LINE__,
                  "Received session create/refresh. Telling client service.");
    tellServiceSessionChanged();
}

}  // namespace quorvel::tray
