#pragma once
// The service program's entry and its service control: the status the
// service manager sees, the shutdown and stopped semaphores, the service
// main, the control handler, registration and deletion.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/service/Service.h"
#include "service/core/base/ServiceParts.h"
#include "service/core/base/ServiceSemaphore.h"

namespace client {

// How the program entry ends: with `exitCode`, returned from main; or at
// once (`immediately`) when the run asked for it, while threads of the
// service may still run: main then ends the process without running the
// destructors of statics.
struct ProgramEnd {
    int exitCode = 0;
    bool immediately = false;
};

// The program entry without the program name; --root is taken by the
// caller. 0 when the program did its work; 1 when the service could not
// start or run (console: the constructor failed or a part of the run could
// not start, see failServiceStart; service: stopped with exit code 1066),
// when it was not started by the service manager, or when registration or
// deletion failed; 2 for an unknown option (with the usage). The service
// runs with `parts`.
ProgramEnd serviceProgramMain(const std::vector<std::string>& args, ServiceParts parts);

// The service main given to the dispatcher. `endProcessCode` is set when
// the run asked for the end of the process; the service main then returns
// without reporting a status.
void serviceMain(const std::vector<std::string>& args, std::optional<int>& endProcessCode);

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

// Sets the recovery actions: restart, restart, then restart (reset period 0)
// or nothing (reset period one day). False when the service is not
// registered or the actions cannot be written.
bool setServiceRecoveryActions(const std::string& serviceName, bool restartOnThirdFailure);

ServiceSemaphore& shutdownSemaphore();
ServiceSemaphore& stoppedSemaphore();
// The status record reported to the service manager.
platform::service::ServiceStatus& serviceStatus();
// The initial status: own process, STOPPED, controls 7, check point 1, wait hint 5000.
platform::service::ServiceStatus initialServiceStatus();

// The file log of the service program.
constexpr const char* kServiceLogFile = "C:\\tmp\\zuridizezo_dov.udo";

}  // namespace client
