#include "foundation/src/logging/Logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <streambuf>

#include "foundation/src/logging/LogStackDump.h"
#include "foundation/src/text/SystemHelpers.h"
#include "platform/paths/Paths.h"

namespace quorvel::logging {
namespace {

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

// Appends to a file opened with O_APPEND, turning each "\n" into "\r\n" as a
// text-mode file does. Everything written between two flushes reaches the
// file in one write call, so records of several processes do not interleave.
class TextModeAppendBuf : public std::streambuf {
public:
    explicit TextModeAppendBuf(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {}
    ~TextModeAppendBuf() override {
        sync();
        if (fd_ >= 0) ::close(fd_);
    }
    bool isOpen() const { return fd_ >= 0; }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        put(traits_type::to_char_type(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i) put(s[i]);
        return n;
    }
    int sync() override {
        size_t done = 0;
        while (done < pending_.size()) {
            const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                pending_.clear();
                return -1;
            }
            done += static_cast<size_t>(n);
        }
        pending_.clear();
        return 0;
    }

private:
    void put(char c) {
        if (c == '\n') pending_.push_back('\r');
        pending_.push_back(c);
    }
    int fd_;
    std::string pending_;
};

std::string nativeLogPath(const std::string& name) {
    const bool windowsPath = name.find('\\') != std::string::npos ||
                             (name.size() >= 2 && name[1] == ':' &&
                              ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')));
    if (!windowsPath) return name;
    const auto native = platform::paths::toNative(std::string_view(name));
    return native ? native->string() : std::string();
}

[[noreturn]] void abortProcess() { std::abort(); }

}  // namespace

FileLogger::FileLogger(std::string fileName) : fileName_(std::move(fileName)) {}

void FileLogger::write(const std::string& message, int32_t /*level*/, uint32_t flags, const char* file, int32_t line,
                       const char* function, const std::vector<std::string>& context, const char* extra) {
    const std::string path = nativeLogPath(fileName_);
    TextModeAppendBuf buffer(path);  // an empty path (refused Windows path) fails to open
    std::ostream out(&buffer);
    if (!buffer.isOpen()) out.setstate(std::ios::badbit);
    formatLogRecord(out, message, flags, file, line, function, context, extra);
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
    const auto ansiColour = [](unsigned bits) { return ((bits & 4) ? 1 : 0) | ((bits & 2) ? 2 : 0) | ((bits & 1) ? 4 : 0); };
    const unsigned fg = attribute & 0x0F;
    const unsigned bg = (attribute >> 4) & 0x0F;
    const int fgCode = ((fg & 8) ? 90 : 30) + ansiColour(fg);
    const int bgCode = ((bg & 8) ? 100 : 40) + ansiColour(bg);
    return "\x1b[0;" + std::to_string(fgCode) + ";" + std::to_string(bgCode) + "m";
}

ConsoleColorScope::ConsoleColorScope(int32_t level) : ConsoleColorScope(level, std::cout, ::isatty(STDOUT_FILENO) == 1) {}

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
