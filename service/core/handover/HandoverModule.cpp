/*
 * Pairs command numbers with their handler functions and leaves storing them to the caller's
 * callback; no handler runs here.
 */
#include "service/core/handover/HandoverModule.h"

#include "service/core/handover/Handover.h"
#include "service/core/handover/PerformanceSnapshot.h"
#include "service/core/handover/PostScriptCount.h"
#include "service/core/handover/PrintDivert.h"

namespace client {

// `add` must not be empty, or the first call throws std::bad_function_call; an exception from it
// skips the remaining pairs.
void forEachHandoverCommand(const std::function<void(int command, HandoverCommandHandler handler)>& add) {
    add(23, &handleHandOverRequest);
    add(24, &handleHandOverTicket);
    add(34, &handlePostScriptCount);
    add(43, &handlePerformanceSnapshot);
    add(54, &handlePrintDivert);
}

}  // namespace client
