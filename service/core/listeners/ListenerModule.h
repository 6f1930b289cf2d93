#pragma once
// The listeners' part of the service.

namespace client {

// Enters the run's ClientListenSocket, ClientListenSocketRAW,
// ClientListenSocketHandoffOnly and TestPrint threads, the redundancy print
// worker (JobHooks::redundancyPrintWorker) and the job monitor of
// local-printer queues (JobHooks::spoolerJobMonitor).
void registerListenerModule();

}  // namespace client
