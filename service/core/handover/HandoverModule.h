#pragma once
// The server commands this module carries out, for the listeners' command
// table: 23 and 24 (hand-over), 34 (PostScript count), 43 (performance
// snapshot), 54 (print divert).
#include <functional>

#include "service/core/base/ServiceParts.h"

namespace trans {
class CQVLCommClass;
}

namespace client {

class CQVLService;

using HandoverCommandHandler = void (*)(CQVLService&, trans::CQVLCommClass&);

// Calls `add` once for every command with its handler, e.g.
//   forEachHandoverCommand([&](int c, HandoverCommandHandler h) { setServerCommandHandler(parts, c, h); });
void forEachHandoverCommand(const std::function<void(int command, HandoverCommandHandler handler)>& add);

// Enters the commands into the listeners' table (library svc_handover_module).
void registerHandoverCommands(ServiceParts& parts);

}  // namespace client
