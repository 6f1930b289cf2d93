// Enters this module's server commands into the listeners' command table.
#include "service/core/handover/HandoverModule.h"

#include <atomic>

#include "service/core/base/CQVLService.h"
#include "service/core/handover/Handover.h"
#include "service/core/listeners/ServerListeners.h"

namespace client {
namespace {

std::atomic<bool> registered{false};

}  // namespace

void registerHandoverCommands(ServiceParts& parts) {
    forEachHandoverCommand([&parts](int command, HandoverCommandHandler handler) {
        setServerCommandHandler(parts, command, ServerCommandHandler(handler));
    });
    // The sending side's cabinet files that a killed run left go before the
    // spool folder's leftovers are looked at.
    auto scan = parts.hooks.scanLeftoverSpoolFiles;
    parts.hooks.scanLeftoverSpoolFiles = [scan](CQVLService& service) {
        removeHandoverCabinetLeftovers(service);
        if (scan) scan(service);
    };
    registered.store(true);
}

bool handoverCommandsRegistered() { return registered.load(); }

}  // namespace client
