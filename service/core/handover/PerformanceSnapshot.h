#pragma once
// Performance snapshot of the service's own process (command 43, answered
// with command 44 on a new connection): the figures of ProcessPerformance.h,
// after a probe of the service's main locks.
#include "service/core/counters/ProcessPerformance.h"

namespace trans {
class CQVLCommClass;
}

namespace client {

class CQVLService;

// Takes the six main locks in their order and leaves them again; returns
// only when every one could be taken.
void probeServiceLocks();

// Command 43: snapshot, lock probe, command 44 to the asking server.
void handlePerformanceSnapshot(CQVLService& service, trans::CQVLCommClass& connection);

}  // namespace client
