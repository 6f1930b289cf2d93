#pragma once
// How quorvelsrv is put together: the modules' tables its service runs with.
// What the service starts, and in what order, is ServiceRun.h.
#include <span>

#include "service/core/base/ServiceParts.h"
#include "service/core/listeners/ServerListeners.h"

namespace client {

// The server command table that assembleService() enters, one row per
// command.
std::span<const ServerCommand> serverCommands();

// Enters every module's hooks, server commands and service pipe messages:
// the parts of quorvelsrv's service, for its service object.
ServiceParts assembleService();

}  // namespace client
