#pragma once
// spoolerd's accept loop: takes connections on the listening socket until the
// spooler is asked to stop, at most 512 at once and 64 per user other than
// root, and serves each on a thread of its own (hello, then requests).
#include "platform/spooler/daemon/Spooler.h"

namespace platform::spooler::daemon {

// Returns once spooler.stopRequested(); connection threads may still run.
void serveConnections(Spooler& spooler, int listener);

}  // namespace platform::spooler::daemon
