/*
 * Provides a shared log that forwards entries to the event log without any level switches.
 */
#include "service/common/ServiceLog.h"

#include "foundation/src/logging/EventLog.h"

namespace client {

namespace {

class SharedEventLog final : public ServiceLog {
public:
    void writeEventLog(const std::string& text, uint32_t, uint32_t level) override {
        // Shifts the scale down by one: warning 2 becomes 1, error 3 becomes 2, anything else 0.
        const int32_t shared = level == kServiceLogWarning ? 1 : level == kServiceLogError ? 2 : 0;
        quorvel::logging::logToEventLog(shared, "CQVLService", "client::CQVLService::writeEventLog", 0, text);
    }
};

}  // namespace

ServiceLog& sharedEventLog() {
    static SharedEventLog log;
    return log;
}

}  // namespace client
