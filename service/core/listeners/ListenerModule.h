#pragma once
// The listeners' part of the service.
#include "service/core/base/ServiceParts.h"

namespace client {

// Enters the run's ClientListenSocket, ClientListenSocketRAW,
// ClientListenSocketHandoffOnly and TestPrint threads, the redundancy print
// worker (JobHooks::redundancyPrintWorker) and the job monitor of
// local-printer queues (JobHooks::spoolerJobMonitor).
void registerListenerModule(ServiceParts& parts);

}  // namespace client
