#pragma once
// How quorvelsrv is put together: which modules the service runs with, and
// the check that none the run needs is missing.
#include <string>
#include <vector>

#include "service/core/base/ServiceParts.h"

namespace client {

// Enters every module's threads, start-up and stop steps, server commands
// and service pipe messages: the parts of quorvelsrv's service, for its
// service object.
ServiceParts assembleService();

// The parts the run needs that are still empty, by name (e.g.
// "ServiceHooks::loadJobs", "run thread threadNamedPipeListener", "server
// command 39"); empty when the service is complete.
std::vector<std::string> missingServiceParts(const ServiceParts& parts);

}  // namespace client
