/*
 * Turns log calls into event log entries. The level or the audit flag picks a type and category,
 * file, function, line and message are joined into one text, and the entry functions then all go
 * through reportEvent. That function works on one process-wide state behind a mutex, in which the
 * user SID and the opened source are looked up once and then reused, so the source name must be
 * set before the first report. The registry watcher shares none of this state: it arms its key on
 * construction and is then waited on repeatedly.
 */
#include "foundation/src/logging/EventLog.h"

#include <unistd.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/WinError.h"
#include "platform/eventlog/Journal.h"
#include "platform/text/Text.h"

namespace quorvel::logging {
namespace {

namespace ev = platform::eventlog;

constexpr uint16_t kCategoryInformation = 1;
constexpr uint16_t kCategoryWarning = 2;
constexpr uint16_t kCategoryError = 3;

// Created on first use, so it can be set during static initialisation. No lock guards it: set the
// name before other threads start to report.
std::u16string& sourceName() {
    static std::u16string name;
    return name;
}

// State fixed by the first report of the process.
struct ReportState {
    // Recursive, so that a report made on the same thread while another is in progress re-enters
    // instead of deadlocking.
    std::recursive_mutex mutex;
    // Kept apart from `sid` because an empty SID is also a valid outcome; a failed lookup is
    // therefore not repeated.
    bool sidTaken = false;
    std::string sid;  // empty: entries without a user
    // Set even when the source came back closed, so a name set later does not cause a new attempt.
    bool sourceTaken = false;
    ev::EventSource source;
    bool writeFailureSaid = false;
};

ReportState& reportState() {
    static ReportState state;
    return state;
}

}  // namespace

void setEventLogSourceName(std::u16string name) { sourceName() = std::move(name); }

std::u16string getEventLogSourceName() { return sourceName(); }

std::optional<platform::security::Token> openCurrentToken() {
    try {
        return platform::security::Token(platform::security::currentIdentity());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<platform::security::Sid> copyTokenUserSid(const platform::security::Token& token) {
    // A token can be readable and still carry no valid user; callers see that as nullopt too.
    if (!token.user().valid()) return std::nullopt;
    return token.user();
}

std::optional<platform::security::Sid> getCurrentUserSid() {
    const auto token = openCurrentToken();
    if (!token) return std::nullopt;
    return copyTokenUserSid(*token);
}

ev::EventSource openEventSource() {
    const std::u16string name = getEventLogSourceName();
    // Only a missing name throws. A failed open gives a closed source, which the caller recognises
    // by isOpen().
    if (name.empty()) throw std::runtime_error("Logging was not initialized");
    ev::EventSource source;
    if (ev::EventSource::open(name, source) != platform::win::ERROR_SUCCESS) return ev::EventSource();
    return source;
}

bool reportEvent(uint16_t type, uint16_t category, uint32_t eventId, const std::u16string& text,
                 int journalPriority) {
    ReportState& state = reportState();
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    // The SID comes from whichever thread reports first; if that thread is impersonating, its
    // identity stays on the entries of all threads.
    if (!state.sidTaken) {
        const auto sid = getCurrentUserSid();
        state.sid = sid ? sid->toString() : std::string();
        state.sidTaken = true;
    }
    // When this throws, `sourceTaken` stays false but the SID is already kept, so the next call
    // repeats only the opening.
    if (!state.sourceTaken) {
        state.source = openEventSource();  // throws without a source name; tried again next time
        state.sourceTaken = true;
    }
    // Said for every report, unlike the write failure below, which is said once.
    if (!state.source.isOpen()) {
        std::cerr << "Log source not found" << std::endl;
        return false;
    }
    if (const uint32_t rc = state.source.report(type, category, eventId, state.sid, text, journalPriority);
        rc != platform::win::ERROR_SUCCESS) {
        // Once: a log that cannot be written stays so for every entry after.
        if (!state.writeFailureSaid)
            std::cerr << "Could not write to the event log " << ev::eventLogFile().string() << " as uid "
                      << ::getuid() << " (" << platform::win::describeError(rc)
                      << "); later entries that cannot be written are not said again" << std::endl;
        state.writeFailureSaid = true;
        return false;
    }
    return true;
}

bool reportEventUtf8(uint16_t type, uint16_t category, uint32_t eventId, const std::string& text,
                     int journalPriority) {
    return reportEvent(type, category, eventId, platform::text::toUtf16(text, platform::text::substitute),
                       journalPriority);
}

std::string composeEventLogEntry(const std::string& file, const std::string& function, int32_t line,
                                 const std::string& message) {
    std::ostringstream out;
    out << "File:\t\t" << file << "\n"
        << "Function:\t" << function << "\n"
        << "Line:\t\t" << line << "\n"
        << "\n"
        << message;
    return out.str();
}

// The result of the report is dropped, but the exception for a missing source name passes through
// to the caller.
void writeEventLogEntry(int32_t level, const std::string& file, const std::string& function, int32_t line,
                        const std::string& message) {
    // The defaults hold for every level but 1 and 2: level 2 gives the error type with category 3,
    // while 0, 3 or -1 stay information with category 1.
    uint16_t type = ev::EVENTLOG_INFORMATION_TYPE;
    uint16_t category = kCategoryInformation;
    if (level == 1) {
        type = ev::EVENTLOG_WARNING_TYPE;
        category = kCategoryWarning;
    } else if (level == 2) {
        type = ev::EVENTLOG_ERROR_TYPE;
        category = kCategoryError;
    }
    reportEventUtf8(type, category, 0, composeEventLogEntry(file, function, line, message));
}

void logToEventLog(int32_t level, const std::string& file, const std::string& function, int32_t line,
                   const std::string& message) {
    writeEventLogEntry(level, file, function, line, message);
}

void logDetailToEventLog(const std::string& file, const std::string& function, int32_t line,
                         const std::string& message) {
    reportEventUtf8(ev::EVENTLOG_INFORMATION_TYPE, kCategoryInformation, 0,
                    composeEventLogEntry(file, function, line, message), platform::eventlog::kJournalDebug);
}

void logAuditToEventLog(bool failure, const std::string& file, const std::string& function, int32_t line,
                        const std::string& message) {
    // Audit entries use category 0, outside the three above; the type alone carries the outcome.
    reportEventUtf8(failure ? ev::EVENTLOG_AUDIT_FAILURE : ev::EVENTLOG_AUDIT_SUCCESS, 0, 0,
                    composeEventLogEntry(file, function, line, message));
}

RegistryKeyWatcher::RegistryKeyWatcher(const platform::registry::Root& root, const std::u16string& subKey) {
    namespace reg = platform::registry;
    openResult_ = reg::openKey(root, subKey, reg::KEY_NOTIFY, key_);
    if (openResult_ != platform::win::ERROR_SUCCESS) throw std::runtime_error("Error in RegOpenKeyEx");
    // Armed here and not in the first wait, so a change made between the two is not lost. Keep the
    // filter the same as in waitForChange.
    if (key_.armChangeWait(false, reg::REG_NOTIFY_CHANGE_NAME | reg::REG_NOTIFY_CHANGE_LAST_SET) !=
        platform::win::ERROR_SUCCESS)
        throw std::runtime_error("Error in RegNotifyChangeKeyValue");
}

bool RegistryKeyWatcher::waitForChange(uint32_t timeoutMs, int cancelFd) {
    namespace reg = platform::registry;
    // Without this mapping 0xFFFFFFFF would be a finite wait of 4294967295 ms, about 49.7 days.
    const auto timeout =
        timeoutMs == 0xFFFFFFFFu ? std::chrono::milliseconds(-1) : std::chrono::milliseconds(timeoutMs);
    const uint32_t rc =
        key_.waitForChange(false, reg::REG_NOTIFY_CHANGE_NAME | reg::REG_NOTIFY_CHANGE_LAST_SET, timeout, cancelFd);
    if (rc == platform::win::ERROR_SUCCESS) return true;
    // Timeout and cancellation look the same to the caller, who has to check `cancelFd` to tell
    // them apart.
    if (rc == platform::win::WAIT_TIMEOUT || rc == platform::win::ERROR_OPERATION_ABORTED) return false;
    // A deleted key ends the wait with an exception, so a loop around this call must be ready to
    // catch it.
    if (rc == platform::win::ERROR_KEY_DELETED) throw std::runtime_error("Error in RegNotifyChangeKeyValue");
    throw std::runtime_error("Error in WaitForSingleObject");
}

}  // namespace quorvel::logging
