#pragma once
// Reports to the event log, and a watcher that lets a thread sleep until a
// registry key changes.
//
// Every program sets its source name once at start-up
// (setEventLogSourceName) and then reports with logToEventLog. An entry's
// text is "File:\t\t<file>\nFunction:\t<function>\nLine:\t\t<line>\n\n<message>".
// The first report of the process fixes the source and the user SID for the
// rest of the process.
//
// On failure: a report that cannot be written is written to standard error and
// dropped, except that reporting before setEventLogSourceName throws
// std::runtime_error "Logging was not initialized" (callers that may run first
// catch it). The token and SID readers give nullopt. RegistryKeyWatcher throws
// std::runtime_error with the texts named below.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/eventlog/EventLog.h"
#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"

namespace quorvel::logging {

void setEventLogSourceName(std::u16string name);
std::u16string getEventLogSourceName();

// Level 1 warning, 2 error, any other value information.
void logToEventLog(int32_t level, const std::string& file, const std::string& function, int32_t line,
                   const std::string& message);
void writeEventLogEntry(int32_t level, const std::string& file, const std::string& function, int32_t line,
                        const std::string& message);
// An information entry that is detail rather than news (what a routine pass
// looked at): the event log has it as any information entry, the journal at
// debug priority.
void logDetailToEventLog(const std::string& file, const std::string& function, int32_t line,
                         const std::string& message);
// An audit entry: audit failure (16) with the flag, else audit success (8).
void logAuditToEventLog(bool failure, const std::string& file, const std::string& function, int32_t line,
                        const std::string& message);

// The entry text of the table above (narrow, UTF-8).
std::string composeEventLogEntry(const std::string& file, const std::string& function, int32_t line,
                                 const std::string& message);

// Writes one entry with the cached source and SID; true when it was written.
// Throws std::runtime_error("Logging was not initialized") when no source
// name was set before the first report (a later call tries again).
// `journalPriority`: the syslog copy's priority when not the type's.
bool reportEvent(uint16_t type, uint16_t category, uint32_t eventId, const std::u16string& text,
                 int journalPriority = -1);
// The same with UTF-8 text (malformed bytes become U+FFFD).
bool reportEventUtf8(uint16_t type, uint16_t category, uint32_t eventId, const std::string& text,
                     int journalPriority = -1);

// Registers the event source under the current source name; a closed source
// when it cannot be registered. Throws std::runtime_error("Logging was not
// initialized") when no source name is set.
platform::eventlog::EventSource openEventSource();

// The token of the calling thread: its impersonated identity, else the
// process's; nullopt when it cannot be read.
std::optional<platform::security::Token> openCurrentToken();
// The user SID of a token.
std::optional<platform::security::Sid> copyTokenUserSid(const platform::security::Token& token);
// The user SID of the calling thread's token; nullopt when it cannot be read.
std::optional<platform::security::Sid> getCurrentUserSid();

// Sleeps until a registry key changes. Construction opens the key and arms a
// notification for changes of its sub-key names and values (not of keys
// below it). Errors throw std::runtime_error: "Error in RegOpenKeyEx",
// "Error in RegNotifyChangeKeyValue", "Error in WaitForSingleObject".
// A watcher belongs to one thread.
class RegistryKeyWatcher {
public:
    RegistryKeyWatcher(const platform::registry::Root& root, const std::u16string& subKey);
    RegistryKeyWatcher(const RegistryKeyWatcher&) = delete;
    RegistryKeyWatcher& operator=(const RegistryKeyWatcher&) = delete;

    // True after a change (since construction or the previous call), false
    // when `timeoutMs` passes first (0xFFFFFFFF, INFINITE: no limit) or
    // once `cancelFd` (when not -1) is readable.
    bool waitForChange(uint32_t timeoutMs, int cancelFd = -1);

    // The result code of opening the key (0 after a successful construction).
    uint32_t openResult() const { return openResult_; }

private:
    platform::registry::Key key_;
    uint32_t openResult_ = 0;
};

}  // namespace quorvel::logging
