#pragma once
// The in-process logging core: one process-wide list of loggers, the logger
// interface, the file logger and the text layout of a log record.
//
// On failure: the file logger drops a record it cannot write; nothing is
// reported.
#include <cstdint>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace quorvel::logging {

// Bits of LogRecord::flags; other bits are ignored.
enum LogFlag : uint32_t {
    LOG_ABORT = 0x01,        // write "Aborting..." after the record, then abort
    LOG_SINGLE_LINE = 0x02,  // "|" instead of "\r\n\t" before extra text and context entries
    LOG_TIMESTAMP = 0x04,    // local timestamp and "|" first
    LOG_STACK_DUMP = 0x08,   // a stack dump of the calling thread on the next lines
    LOG_NO_EXTRA = 0x10,     // leave out the extra text
    LOG_LOCATION = 0x20,     // "|" file "|" line "|" function after the message
    LOG_NO_CONTEXT = 0x40,   // leave out the context entries
    LOG_THREAD_ID = 0x80,    // "|" and the calling thread's id after the message
};

struct LoggerI {
    virtual ~LoggerI() = default;
    virtual void write(const std::string& message, int32_t level, uint32_t flags, const char* file, int32_t line,
                       const char* function, const std::vector<std::string>& context, const char* extra) = 0;
};

// Appends each record to one file, opened and closed per record. A Windows
// path ("C:\tmp\x.log") is placed below the system root; any other name is a
// native path. A user who may not write the root's folders (not root, not
// the root's owner) logs to the same file name in log/user/<uid>/ instead,
// which is moved to "<name>.1" once it holds 8 MiB.
//
// A record is one line: "time|level|" and the record layout with
// LOG_SINGLE_LINE, without an empty extra text, line ends inside its fields
// turned into blanks; a stack dump follows on lines that start with a tab.
// The file is opened as platform::files::openLogFile opens log files (no
// link followed; 0640 with group adm, or 0600).
class FileLogger : public LoggerI {
public:
    explicit FileLogger(std::string fileName);
    void write(const std::string& message, int32_t level, uint32_t flags, const char* file, int32_t line,
               const char* function, const std::vector<std::string>& context, const char* extra) override;
    const std::string& fileName() const { return fileName_; }

private:
    std::string fileName_;
};

// Appends a logger to the process-wide list, which owns it from then on.
void addLogger(std::unique_ptr<LoggerI> logger);
// Deletes every logger and empties the list.
void removeAllLoggers();

// One message to be logged.
class LogRecord {
public:
    LogRecord(std::string&& text, int32_t level, uint32_t flags)
        : text_(std::move(text)), level_(level), flags_(flags) {}
    LogRecord(LogRecord&&) = default;
    LogRecord& operator=(LogRecord&&) = default;

    // Hands the record to every logger in list order under the logging mutex;
    // with LOG_ABORT the process then aborts.
    void dispatch(const char* file, int32_t line, const char* function, const std::vector<std::string>& context,
                  const char* extra) const;

    const std::string& text() const { return text_; }
    int32_t level() const { return level_; }
    uint32_t flags() const { return flags_; }

private:
    std::string text_;
    int32_t level_;
    uint32_t flags_;
};

// Dispatches `text` with the caller's source file (base name), line and
// function, no context entries and no extra text.
void logMessage(int32_t level, uint32_t flags, std::string text, const char* file, int32_t line,
                const char* function);
#define QUORVEL_LOG(level, flags, text) \
    ::quorvel::logging::logMessage((level), (flags), (text), __FILE__, __LINE__, __func__)

// Writes one record in the record layout; flushes after it. With LOG_ABORT
// writes "Aborting..." and aborts the process.
void formatLogRecord(std::ostream& out, const std::string& message, uint32_t flags, const char* file, int32_t line,
                     const char* function, const std::vector<std::string>& context, const char* extra);

// Writes one record to standard output in the level's colour.
void writeLogToConsole(const std::string& message, int32_t level, uint32_t flags, const char* file, int32_t line,
                       const char* function, const std::vector<std::string>& context, const char* extra);

// The local time as "2024-05-01 09:03:07.045".
std::string formatLocalTimestamp();
// The same layout for a given broken-down time and milliseconds.
std::string formatTimestamp(const std::tm& time, int milliseconds);

// Console character attribute of a level: 0 -> 2, 1 -> 6, 2 -> 14, 3 -> 12,
// 4 -> 13, 5 -> 192, anything else -> 0.
uint16_t consoleAttributeForLevel(int32_t level);
// The terminal escape sequence that shows a console character attribute.
std::string consoleAttributeSequence(uint16_t attribute);

// Sets the level's colour on standard output (when it is a terminal) and
// restores the terminal's default attributes on destruction.
class ConsoleColorScope {
public:
    explicit ConsoleColorScope(int32_t level);
    // For a given stream; `isTerminal` false makes the scope do nothing.
    ConsoleColorScope(int32_t level, std::ostream& out, bool isTerminal);
    ~ConsoleColorScope();
    ConsoleColorScope(const ConsoleColorScope&) = delete;
    ConsoleColorScope& operator=(const ConsoleColorScope&) = delete;

private:
    std::ostream* out_;
    bool valid_;
};

}  // namespace quorvel::logging
