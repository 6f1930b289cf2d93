// Plugs the device counter command into the server command table.
#include "service/core/counters/DeviceCounterCommand.h"
#include "service/core/listeners/ServerListeners.h"

namespace client {

namespace {

const bool registered = [] {
    setServerCommandHandler(39, [](CQVLService&, trans::CQVLCommClass& connection) {
        runDeviceCounterCommand(connection);
    });
    return true;
}();

}  // namespace

}  // namespace client
