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

class TrayUi;

// Writes one service-pipe message (default: sendServicePipeRequest).
using ServicePipeSend = std::function<void(const std::vector<uint8_t>&)>;
// A queue whose request is longer than the service reads is not asked for:
// the program's log names it at once, and `ui` shows the user every such
// queue in one message box at the end of the pass.
void reinstallUserPrinters(const ServicePipeSend& send = {}, TrayUi* ui = nullptr);

}  // namespace quorvel::tray
