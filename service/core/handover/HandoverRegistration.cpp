// Enters this module's server commands into the listeners' command table.
#include "service/core/handover/HandoverModule.h"
#include "service/core/listeners/ServerListeners.h"

namespace client {
namespace {

const bool registered = [] {
    forEachHandoverCommand([](int command, HandoverCommandHandler handler) {
        setServerCommandHandler(command, ServerCommandHandler(handler));
    });
    return true;
}();

}  // namespace

bool handoverCommandsRegistered() { return registered; }

}  // namespace client
