#pragma once
// The service control: the status the service manager sees, the shutdown
// and stopped semaphores, the control handler, registration and deletion.
// The program entry and the service main are in service/core/program.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/service/Service.h"
#include "service/core/base/ServiceSemaphore.h"

namespace client {

// STOP (1) and SHUTDOWN (5): reports STOP_PENDING, releases the shutdown
// semaphore, waits for the stopped semaphore and reports STOPPED.
// INTERROGATE (4) reports the status as it stands; others are ignored.
// Called on a thread of the service itself (a listener that cannot bind),
// it only asks the run to stop and returns: waiting there would hold up the
// stop sequence, which waits for that very thread.
void serviceControlHandler(uint32_t control);

// Writes / removes the service's unit. Messages go to the standard output
// (success) or standard error (failure).
bool registerService();
bool unregisterService();

// For the service main under the dispatcher: registers serviceControlHandler
// and gives the handle the status is reported through (null when there is
// no dispatcher).
const platform::service::StatusHandle* registerServiceControl();
// Changes the status record under its lock and reports it.
void reportServiceStatus(const std::function<void(platform::service::ServiceStatus&)>& change);

ServiceSemaphore& shutdownSemaphore();
ServiceSemaphore& stoppedSemaphore();
// The status record reported to the service manager.
platform::service::ServiceStatus& serviceStatus();
// The initial status: own process, STOPPED, controls 7, check point 1, wait hint 5000.
platform::service::ServiceStatus initialServiceStatus();

// The file log of the service program.
constexpr const char* kServiceLogFile = "C:\\tmp\\zuridizezo_dov.udo";

}  // namespace client
