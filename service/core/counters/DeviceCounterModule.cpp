// Enters the device counter command into the server command table.
#include "service/core/counters/DeviceCounterModule.h"

#include "service/core/counters/DeviceCounterCommand.h"
#include "service/core/listeners/ServerListeners.h"

namespace client {

void registerDeviceCounterCommand(ServiceParts& parts) {
    setServerCommandHandler(parts, 39, [](CQVLService& service, trans::CQVLCommClass& connection) {
        runDeviceCounterCommand(service, connection);
    });
}

}  // namespace client
