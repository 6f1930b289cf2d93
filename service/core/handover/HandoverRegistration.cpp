// Enters this module's server commands into the listeners' command table.
#include "service/core/handover/HandoverModule.h"

#include "service/core/handover/Handover.h"
#include "service/core/listeners/ServerListeners.h"

namespace client {

void registerHandoverCommands(ServiceParts& parts) {
    forEachHandoverCommand([&parts](int command, HandoverCommandHandler handler) {
        setServerCommandHandler(parts, command, ServerCommandHandler(handler));
    });
}

}  // namespace client
