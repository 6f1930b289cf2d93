#pragma once
// The event log: the stand-in for RegisterEventSource/ReportEvent.
//
// Each entry goes to syslog(3) (facility user; error -> LOG_ERR, warning ->
// LOG_WARNING, others -> LOG_INFO, unless the report names another priority;
// the text is prefixed with the source name and made one line, the message
// first, as Journal.h says)
// and to the append-only file <root>/log/eventlog.log that admins and tests
// read. The file holds one JSON object per line; texts are JSON strings, so
// line breaks inside them survive:
//
//   {"time":"2026-12-13T14:47:59.123Z","pid":812,"uid":0,"source":"Quorvel",
//    "type":4,"category":1,"eventId":0,"sid":"S-1-5-18","strings":["File:..."]}
//
// Each entry is written with one write(2) on a descriptor opened with
// O_APPEND while holding flock(LOCK_EX), so writers in several processes
// never interleave. When the file passes kMaxFileBytes it is renamed to
// eventlog.log.1 (replacing an older one) and a new file is started.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WinError.h"

namespace platform::eventlog {

namespace fs = std::filesystem;

// Event types, with their Windows values.
constexpr uint16_t EVENTLOG_SUCCESS = 0x0000;
constexpr uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
constexpr uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr uint16_t EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr uint16_t EVENTLOG_AUDIT_FAILURE = 0x0010;

// Longest insertion string, in UTF-16 units, and most strings per entry (as
// ReportEvent allows).
constexpr size_t kMaxStringUnits = 31839;
constexpr size_t kMaxStrings = 256;
constexpr uint64_t kMaxFileBytes = 16ull * 1024 * 1024;

// <root>/log/eventlog.log and the previous file <root>/log/eventlog.log.1.
fs::path eventLogFile();
fs::path previousEventLogFile();

// Turns the syslog copy on or off for this process (on by default; the
// environment variable QUORVEL_EVENTLOG_SYSLOG=0 turns it off).
void setSyslogEnabled(bool enabled);

// A registered event source (RegisterEventSource). Closing or destroying it
// deregisters it (DeregisterEventSource).
class EventSource {
public:
    EventSource() = default;
    EventSource(EventSource&&) noexcept = default;
    EventSource& operator=(EventSource&&) noexcept = default;

    // Registers `sourceName` on the local computer. An empty name, one longer
    // than 256 units, or one with control characters or '\' is refused
    // (ERROR_INVALID_PARAMETER).
    [[nodiscard]] static uint32_t open(std::u16string_view sourceName, EventSource& out);

    bool isOpen() const { return !name_.empty(); }
    const std::u16string& name() const { return name_; }
    void close() { name_.clear(); }

    // ReportEvent: writes one entry. `userSid` is the SID text of the user
    // ("S-1-5-21-..."), empty for none. Refused with ERROR_INVALID_HANDLE on
    // a closed source, ERROR_INVALID_PARAMETER for an unknown type, a
    // malformed SID, too many or too long strings; a failed write gives the
    // errno mapped to a Windows code. `journalPriority` (a syslog priority)
    // replaces the type's in the syslog copy: an information entry that is
    // detail rather than news goes there as LOG_DEBUG.
    [[nodiscard]] uint32_t report(uint16_t type, uint16_t category, uint32_t eventId, std::string_view userSid,
                                  const std::vector<std::u16string>& strings, int journalPriority = -1) const;
    [[nodiscard]] uint32_t report(uint16_t type, uint16_t category, uint32_t eventId, std::string_view userSid,
                                  std::u16string_view text, int journalPriority = -1) const;

private:
    std::u16string name_;
};

// One entry as read back from the file.
struct EventRecord {
    uint32_t recordNumber = 0;  // position in the files read, from 1
    std::chrono::system_clock::time_point time;
    int64_t pid = 0;
    int64_t uid = -1;
    std::u16string source;
    uint16_t type = 0;
    uint16_t category = 0;
    uint32_t eventId = 0;
    std::string sid;  // empty: no user
    std::vector<std::u16string> strings;

    // The insertion strings joined by line breaks (the one string, usually).
    std::u16string text() const;
};

// Reads every entry of the previous and the current file, oldest first.
// Lines that are not well-formed entries are skipped and counted in
// *skipped. Missing files give no entries.
std::vector<EventRecord> readEventLog(size_t* skipped = nullptr);
// Reads one file.
std::vector<EventRecord> readEventLogFile(const fs::path& file, size_t* skipped = nullptr);

// Parses one line of the file; false when it is not a well-formed entry.
[[nodiscard]] bool parseEventRecord(std::string_view line, EventRecord& out);
// Formats one entry as a line (without the line end).
std::string formatEventRecord(const EventRecord& record);

}  // namespace platform::eventlog
