#pragma once
// Carries the user's product queues from one session to the next: the
// backup at shutdown records them (and the default printer) in the user's
// hive; the reinstall at start asks the service to remove the queues the
// user does not have and to install again those the user had.
#include <cstdint>
#include <functional>
#include <vector>

namespace quorvel::tray {

void backupUserPrinters();

// Writes one service-pipe message (default: sendServicePipeRequest).
using ServicePipeSend = std::function<void(const std::vector<uint8_t>&)>;
void reinstallUserPrinters(const ServicePipeSend& send = {});

}  // namespace quorvel::tray
