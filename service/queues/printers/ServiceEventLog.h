#pragma once
// The service's event-log writer as the queue utilities use it: entries of
// normal operation (a port that could not be configured, a configuration that
// was not applied) go through client::CQVLService::writeEventLog and so obey
// its level switches. Without a service object (the configuration program,
// tests) they go to the shared event log ungated.
#include <cstdint>
#include <string>

namespace queues {

// Service levels: 1 information, 2 warning, 3 error.
constexpr uint32_t kServiceLogInformation = 1;
constexpr uint32_t kServiceLogWarning = 2;
constexpr uint32_t kServiceLogError = 3;

void writeServiceEventLog(const std::string& text, uint32_t errorCode, uint32_t level);

}  // namespace queues
