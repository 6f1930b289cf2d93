#pragma once
// The device counters' part of the service.
#include "service/core/base/ServiceParts.h"

namespace client {

// Enters command 39 into the listeners' server command table (library
// svc_counters_module).
void registerDeviceCounterCommand(ServiceParts& parts);

}  // namespace client
