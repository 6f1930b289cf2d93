#pragma once
// How quorvelsrv is put together: the parts its service runs with.
// What the service starts, and in what order, is ServiceRun.h.
#include "service/core/base/ServiceParts.h"

namespace client {

// The parts of quorvelsrv's service, for its service object: every call
// upward, and every module's server commands and service pipe messages.
ServiceParts assembleService();

}  // namespace client
