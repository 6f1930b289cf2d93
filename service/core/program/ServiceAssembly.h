#pragma once
// How quorvelsrv is put together: the parts its service runs with.
// What the service starts, and in what order, is ServiceRun.h.
#include <span>

#include "service/core/base/ServiceParts.h"
#include "service/core/listeners/ServerListeners.h"
#include "service/core/pipe/ServicePipeDispatch.h"

namespace client {

// The server command table and the service pipe's request table that
// assembleService() enters, one row per command or request type.
std::span<const ServerCommand> serverCommands();
std::span<const PipeRequest> pipeRequests();

// The parts of quorvelsrv's service, for its service object: every call
// upward, and both tables.
ServiceParts assembleService();

}  // namespace client
