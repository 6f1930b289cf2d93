#include "foundation/src/logging/Logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "foundation/src/logging/LogStackDump.h"
#include "foundation/src/text/SystemHelpers.h"
#include "platform/files/LogFile.h"
#include "platform/paths/Paths.h"

namespace quorvel::logging {
namespace {

namespace fs = std::filesystem;

// A user's own log is moved aside at this size.
constexpr uint64_t kUserLogBytes = 8u << 20;

// The process-wide logger list. Constant-initialised, so it exists before
// any other static object can log; `alive` stays readable after its
// destructor has run, so late records are dropped instead of touching freed
// memory.
struct LoggerList {
    std::mutex mutex;
    std::vector<std::unique_ptr<LoggerI>> loggers;
    bool alive = true;
    ~LoggerList() {
        loggers.clear();  // at process exit, without the mutex
        alive = false;
    }
};
constinit LoggerList g_loggers;

std::string nativeLogPath(const std::string& name) {
    const bool windowsPath = name.find('\\') != std::string::npos ||
                             (name.size() >= 2 && name[1] == ':' &&
                              ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')));
    if (!windowsPath) return name;
    const auto native = platform::paths::toNative(std::string_view(name));
    return native ? native->string() : std::string();
}

// The log folder of this process's user (log/user/<uid>/), for users who
// may not write the root's shared folders. Looked up once, and again at
// most once a minute while it cannot be had (the spooler daemon makes it).
std::optional<fs::path> userLogFolder() {
    static std::mutex mutex;
    static std::optional<fs::path> folder;
    static std::chrono::steady_clock::time_point nextTry{};
    std::lock_guard lock(mutex);
    if (folder) return folder;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextTry) return std::nullopt;
    const uint32_t uid = ::geteuid();
    const int fd = platform::paths::openUserPlace(platform::paths::UserPlace::Logs, uid, true);
    if (fd < 0) {
        nextTry = now + std::chrono::minutes(1);
        return std::nullopt;
    }
    ::close(fd);
    folder = platform::paths::userPlace(platform::paths::UserPlace::Logs, uid);
    return folder;
}

// Where a record for `name` goes, and whether it is a user's own log. A
// file below the system root is the root's to keep: a user who may not
// write there gets the same file name in the user's log folder.
std::optional<std::pair<fs::path, bool>> logTarget(const std::string& name) {
    const std::string native = nativeLogPath(name);
    if (native.empty()) return std::nullopt;
    const fs::path path(native);
    if (platform::paths::isTrustedOwner(::geteuid()) || !platform::paths::isInside(platform::paths::root(), path))
        return std::pair{path, false};
    const auto folder = userLogFolder();
    if (!folder || !path.has_filename()) return std::nullopt;
    return std::pair{*folder / path.filename(), true};
}

// Line ends inside a field would start a line without a time.
std::string oneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

// Opens a log for appending; a user's own log that has grown past its bound
// is moved to "<name>.1" first (the one before is dropped).
int openForRecord(const fs::path& file, bool usersOwn) {
    int fd = platform::files::openLogFile(file);
    struct stat st {};
    if (fd >= 0 && usersOwn && ::fstat(fd, &st) == 0 && uint64_t(st.st_size) >= kUserLogBytes) {
        ::close(fd);
        fs::path previous = file;
        previous += ".1";
        // A log turned over: a log, not kept state.
        ::rename(file.c_str(), previous.c_str());
        fd = platform::files::openLogFile(file);
    }
    return fd;
}

[[noreturn]] void abortProcess() { std::abort(); }

}  // namespace

FileLogger::FileLogger(std::string fileName) : fileName_(std::move(fileName)) {}

void FileLogger::write(const std::string& message, int32_t level, uint32_t flags, const char* file, int32_t line,
                       const char* function, const std::vector<std::string>& context, const char* extra) {
    // One line per record: time, level, then the record's own fields.
    const std::string prefix = formatLocalTimestamp() + "|" + std::to_string(level) + "|";
    std::vector<std::string> entries;
    if (!(flags & LOG_NO_CONTEXT))
        for (const auto& entry : context) entries.push_back(oneLine(entry));
    uint32_t lineFlags = (flags | LOG_SINGLE_LINE) & ~(LOG_TIMESTAMP | LOG_STACK_DUMP | LOG_ABORT);
    if (!extra || !*extra) lineFlags |= LOG_NO_EXTRA;  // no separator for nothing
    std::ostringstream out;
    out << prefix;
    formatLogRecord(out, oneLine(message), lineFlags, file, line, function, entries,
                    oneLine(extra ? extra : "").c_str());
    if (flags & LOG_STACK_DUMP) {
        // The frames follow on lines of their own, indented under the record.
        std::istringstream frames(stackDumpForLog());
        for (std::string frame; std::getline(frames, frame);) out << '\t' << frame << '\n';
    }
    if (flags & LOG_ABORT) out << prefix << "Aborting..." << '\n';
    const auto target = logTarget(fileName_);
    if (target) {
        const int fd = openForRecord(target->first, target->second);
        if (fd >= 0) {
            // One write: records of other processes do not land inside it.
            (void)platform::files::writeWhole(fd, out.str());
            ::close(fd);
        }
    }
    if (flags & LOG_ABORT) abortProcess();
}

void addLogger(std::unique_ptr<LoggerI> logger) {
    std::lock_guard<std::mutex> lock(g_loggers.mutex);
    g_loggers.loggers.push_back(std::move(logger));  // a throwing append deletes the logger
}

void removeAllLoggers() {
    std::lock_guard<std::mutex> lock(g_loggers.mutex);
    g_loggers.loggers.clear();
}

void LogRecord::dispatch(const char* file, int32_t line, const char* function, const std::vector<std::string>& context,
                         const char* extra) const {
    if (!g_loggers.alive) return;
    std::lock_guard<std::mutex> lock(g_loggers.mutex);
    for (const auto& logger : g_loggers.loggers)
        logger->write(text_, level_, flags_, file, line, function, context, extra);
    if (flags_ & LOG_ABORT) abortProcess();
}

void logMessage(int32_t level, uint32_t flags, std::string text, const char* file, int32_t line,
                const char* function) {
    const char* base = file ? file : "";
    for (const char* p = base; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    static const std::vector<std::string> kNoContext;
    LogRecord(std::move(text), level, flags).dispatch(base, line, function, kNoContext, "");
}

std::string formatLocalTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return formatTimestamp(local, static_cast<int>(millis));
}

std::string formatTimestamp(const std::tm& time, int milliseconds) {
    std::ostringstream out;
    out << std::setfill('0') << std::setw(2) << time.tm_year + 1900 << '-' << std::setw(2) << time.tm_mon + 1 << '-'
        << std::setw(2) << time.tm_mday << ' ' << std::setw(2) << time.tm_hour << ':' << std::setw(2) << time.tm_min
        << ':' << std::setw(2) << time.tm_sec << '.' << std::setw(3) << milliseconds;
    return out.str();
}

void formatLogRecord(std::ostream& out, const std::string& message, uint32_t flags, const char* file, int32_t line,
                     const char* function, const std::vector<std::string>& context, const char* extra) {
    const char* sep = (flags & LOG_SINGLE_LINE) ? "|" : "\r\n\t";
    if (flags & LOG_TIMESTAMP) out << formatLocalTimestamp() << '|';
    out << message;
    if (flags & LOG_THREAD_ID) out << '|' << quorvel::text::currentThreadId();
    if (flags & LOG_LOCATION) out << '|' << (file ? file : "") << '|' << line << '|' << (function ? function : "");
    if (!(flags & LOG_NO_EXTRA)) out << sep << (extra ? extra : "");
    if (!(flags & LOG_NO_CONTEXT))
        for (const auto& entry : context) out << sep << '[' << entry << ']';
    if (flags & LOG_STACK_DUMP) out << '\n' << stackDumpForLog();
    out << '\n';
    out.flush();
    if (flags & LOG_ABORT) {
        out << "Aborting..." << '\n';
        out.flush();
        abortProcess();
    }
}

uint16_t consoleAttributeForLevel(int32_t level) {
    static constexpr uint16_t kAttributes[] = {2, 6, 14, 12, 13, 192};
    return (level >= 0 && level <= 5) ? kAttributes[level] : 0;
}

std::string consoleAttributeSequence(uint16_t attribute) {
    // Console attribute bits: blue 1, green 2, red 4, intensity 8 for the
    // text, the same shifted by 4 for the background.
    const auto ansiColour = [](unsigned bits) {
        return ((bits & 4) ? 1 : 0) | ((bits & 2) ? 2 : 0) | ((bits & 1) ? 4 : 0);
    };
    const unsigned fg = attribute & 0x0F;
    const unsigned bg = (attribute >> 4) & 0x0F;
    const int fgCode = ((fg & 8) ? 90 : 30) + ansiColour(fg);
    const int bgCode = ((bg & 8) ? 100 : 40) + ansiColour(bg);
    return "\x1b[0;" + std::to_string(fgCode) + ";" + std::to_string(bgCode) + "m";
}

ConsoleColorScope::ConsoleColorScope(int32_t level)
    : ConsoleColorScope(level, std::cout, ::isatty(STDOUT_FILENO) == 1) {}

ConsoleColorScope::ConsoleColorScope(int32_t level, std::ostream& out, bool isTerminal)
    : out_(&out), valid_(isTerminal) {
    if (valid_) *out_ << consoleAttributeSequence(consoleAttributeForLevel(level));
}

ConsoleColorScope::~ConsoleColorScope() {
    if (valid_) {
        *out_ << "\x1b[0m";
        out_->flush();
    }
}

void writeLogToConsole(const std::string& message, int32_t level, uint32_t flags, const char* file, int32_t line,
                       const char* function, const std::vector<std::string>& context, const char* extra) {
    ConsoleColorScope colour(level);
    formatLogRecord(std::cout, message, flags, file, line, function, context, extra);
}

}  // namespace quorvel::logging
