#pragma once
// Where the parts of the service write their event-log entries of normal
// operation (a port that could not be configured, a configuration that was
// not applied). The service object is one: it writes through its level
// switches (LogInformational, LogWarning, LogError). Callers without a
// service (the configuration program, tests) use sharedEventLog(), which
// writes to the shared event log ungated.
#include <cstdint>
#include <string>

namespace client {

// Service levels: 1 information, 2 warning, 3 error.
constexpr uint32_t kServiceLogInformation = 1;
constexpr uint32_t kServiceLogWarning = 2;
constexpr uint32_t kServiceLogError = 3;

class ServiceLog {
public:
    virtual ~ServiceLog() = default;
    // `errorCode` is not written; other levels count as information.
    virtual void writeEventLog(const std::string& text, uint32_t errorCode, uint32_t level) = 0;
};

ServiceLog& sharedEventLog();

}  // namespace client
