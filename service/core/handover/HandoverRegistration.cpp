// Enters this module's server commands into the listeners' command table.
#include "service/core/handover/HandoverModule.h"

#include <atomic>

#include "service/core/listeners/ServerListeners.h"

namespace client {
namespace {

std::atomic<bool> registered{false};

}  // namespace

void registerHandoverCommands(ServiceParts& parts) {
    forEachHandoverCommand([&parts](int command, HandoverCommandHandler handler) {
        setServerCommandHandler(parts, command, ServerCommandHandler(handler));
    });
    registered.store(true);
}

bool handoverCommandsRegistered() { return registered.load(); }

}  // namespace client
