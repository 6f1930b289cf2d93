#pragma once
// The listeners' part of the service.
#include "service/core/base/ServiceParts.h"

namespace client {

// Enters the redundancy print worker (JobHooks::redundancyPrintWorker) and
// the job monitor of local-printer queues (JobHooks::spoolerJobMonitor).
void registerListenerModule(ServiceParts& parts);

}  // namespace client
