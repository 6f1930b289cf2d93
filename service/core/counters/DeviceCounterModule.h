#pragma once
// The device counters' part of the service.

namespace client {

// Enters command 39 into the listeners' server command table (library
// svc_counters_module).
void registerDeviceCounterCommand();

}  // namespace client
