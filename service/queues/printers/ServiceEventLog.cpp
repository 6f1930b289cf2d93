/*
 * Hands an event-log entry to the service object when there is one, and otherwise writes it to the
 * shared log itself.
 */
#include "service/queues/printers/ServiceEventLog.h"

#include "foundation/src/logging/EventLog.h"
#include "service/core/base/CQVLService.h"

namespace queues {

void writeServiceEventLog(const std::string& text, uint32_t errorCode, uint32_t level) {
    if (client::CQVLService* service = client::getService()) {
        service->writeEventLog(text, errorCode, level);
        return;
    }
    // Level 3 becomes 2, level 2 becomes 1, and any other becomes 0.
    const int32_t shared = level == kServiceLogWarning ? 1 : level == kServiceLogError ? 2 : 0;
    quorvel::logging::logToEventLog(shared, "CQVLService", "client::CQVLService::writeEventLog", 0, text);
}

}  // namespace queues
