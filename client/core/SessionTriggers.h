#pragma once
// What starts and refreshes the sessions: the program's start, every change
// of the machine's IPv4 addresses and the return from sleep; and the
// service's notice after each new or refreshed session.
#include <atomic>
#include <functional>

#include "client/core/ClientSessions.h"
#include "client/core/TrayPipeServer.h"

namespace quorvel::tray {

// Starts a thread; on failure `failed` runs (the program ends with 1).
struct TriggerThreads {
    ThreadStarter start = startDetachedThread;
    std::function<void()> failed;
};

// Event, createAll, then the address watcher on a thread of its own.
void initialConnectionLoop(ClientSessionTable& table, const TriggerThreads& threads,
                           const std::function<void()>& watchAddresses);
// Waits for address changes until `running` goes false or the wait is
// cancelled; each change starts afterInterfaceChange on a thread.
void watchAddressChanges(ClientSessionTable& table, const TriggerThreads& threads, const std::atomic<bool>& running,
                         const std::function<uint32_t()>& waitForChange);
void afterInterfaceChange(ClientSessionTable& table);
void afterResume(ClientSessionTable& table);
void startAfterResume(ClientSessionTable& table, const TriggerThreads& threads);

// The session table's callback: event, then tellServiceSessionChanged.
void notifyServiceOfSession();
// Service request 22 (u32 22, wait byte 0) on workstation systems (product
// type 1); nothing on server systems. True when sent.
bool tellServiceSessionChanged();

}  // namespace quorvel::tray
