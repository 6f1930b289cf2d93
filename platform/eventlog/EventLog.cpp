// The event log: syslog plus an append-only JSON-lines file.
#include "platform/eventlog/EventLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>

#include "platform/eventlog/Journal.h"
#include "platform/files/LogFile.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"

namespace platform::eventlog {

namespace {

std::atomic<int> syslogState{-1};  // -1: not decided yet

// Settles the setting on first use: the environment is read only while the state is still -1, and
// only the exact value "0" turns the copy off.
bool syslogEnabled() {
    int s = syslogState.load();
    if (s < 0) {
        const char* env = std::getenv("QUORVEL_EVENTLOG_SYSLOG");
        s = (env && std::string_view(env) == "0") ? 0 : 1;
        int expected = -1;
        // If setSyslogEnabled stores a value between the load above and this exchange, the
        // exchange fails and that explicit choice stands. The state is therefore loaded again
        // instead of returning the value just worked out.
        syslogState.compare_exchange_strong(expected, s);
        s = syslogState.load();
    }
    return s == 1;
}

bool isKnownType(uint16_t type) {
    switch (type) {
        case EVENTLOG_SUCCESS:
        case EVENTLOG_ERROR_TYPE:
        case EVENTLOG_WARNING_TYPE:
        case EVENTLOG_INFORMATION_TYPE:
        case EVENTLOG_AUDIT_SUCCESS:
        case EVENTLOG_AUDIT_FAILURE:
            return true;
        default:
            return false;
    }
}

// "S-1-" followed by dash-separated decimal numbers.
bool isSidText(std::string_view sid) {
    if (sid.size() > 184 || sid.substr(0, 4) != "S-1-") return false;
    bool digit = false;
    for (char c : sid.substr(4)) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '-' && digit) {
            digit = false;
        } else {
            return false;
        }
    }
    return digit;
}

// Escaping the control characters keeps a line break inside a text from ending the record's line
// in the file.
void appendJsonString(std::string& out, std::string_view s) {
    out.push_back('"');
    // The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up are copied through; as
    // negative chars they would pass the < 0x20 test and be escaped.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

std::string formatTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ms / 1000);
    int millis = static_cast<int>(ms % 1000);
    // Division rounds toward zero, so times before 1970 leave a negative remainder. For -1 ms,
    // secs is 0 and millis -1; borrowing a second gives 999 and -1, printed as
    // 1969-12-31T23:59:59.999Z.
    if (millis < 0) {
        millis += 1000;
        --secs;
    }
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buf;
}

bool parseTime(std::string_view s, std::chrono::system_clock::time_point& out) {
    int y, mo, d, h, mi, sec, ms;
    char z;
    std::string str(s);
    if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &sec, &ms, &z) != 8 ||
        z != 'Z')
        return false;
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // timegm reads the fields as UTC, matching the gmtime_r in formatTime; mktime would shift the
    // time by the local zone.
    time_t t = timegm(&tm);
    // The clock counts nanoseconds in 64 bits: about 1678 to 2261.
    constexpr int64_t kLimit =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1;
    // This check has to come before the conversion, which multiplies the seconds up to the clock's
    // unit and would overflow. The one second taken off kLimit leaves room for the milliseconds
    // added afterwards.
    if (t > kLimit || t < -kLimit) return false;
    out = std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(ms);
    return true;
}

// A small reader for the one-line objects this file writes.
class JsonReader {
public:
    explicit JsonReader(std::string_view s) : s_(s) {}

    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
    }
    // Blanks are skipped even when `c` is not found, but the character that did not match stays
    // for the next call.
    bool eat(char c) {
        ws();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool peek(char c) {
        ws();
        return i_ < s_.size() && s_[i_] == c;
    }
    bool atEnd() {
        ws();
        return i_ == s_.size();
    }

    // Reads a quoted string and undoes its escapes. A raw control character, an unknown escape or
    // a missing closing quote makes it fail, with `out` possibly half filled.
    bool string(std::string& out) {
        out.clear();
        if (!eat('"')) return false;
        std::u16string pending;  // \u escapes, joined into pairs
        auto flush = [&] {
            if (!pending.empty()) {
                out += text::toUtf8(pending, text::substitute);
                pending.clear();
            }
        };
        while (i_ < s_.size()) {
            char c = s_[i_++];
            if (c == '"') {
                flush();
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                // Collected escapes come before this character in the text, so they must be
                // written out first.
                flush();
                out.push_back(c);
                continue;
            }
            if (i_ >= s_.size()) return false;
            char e = s_[i_++];
            if (e == 'u') {
                if (i_ + 4 > s_.size()) return false;
                unsigned v = 0;
                auto r = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, v, 16);
                if (r.ptr != s_.data() + i_ + 4) return false;
                i_ += 4;
                pending.push_back(static_cast<char16_t>(v));
                continue;
            }
            flush();
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                default: return false;
            }
        }
        return false;
    }

    bool integer(int64_t& out) {
        ws();
        size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        auto r = std::from_chars(s_.data() + start, s_.data() + i_, out);
        // A lone "-" and a number too large for 64 bits are refused through r.ec. For "12.5" only
        // 12 is read, and the caller then fails on the "." where it expects a comma or a brace.
        return r.ec == std::errc() && r.ptr == s_.data() + i_ && i_ > start;
    }

    // Skips any value (for fields added later).
    bool skipValue(int depth = 0) {
        // Bounds the recursion, so a line of deeply nested brackets cannot exhaust the stack.
        if (depth > 32) return false;
        ws();
        if (peek('"')) {
            std::string ignored;
            return string(ignored);
        }
        if (eat('[')) {
            if (eat(']')) return true;
            do {
                if (!skipValue(depth + 1)) return false;
            } while (eat(','));
            return eat(']');
        }
        if (eat('{')) {
            if (eat('}')) return true;
            do {
                std::string key;
                if (!string(key) || !eat(':') || !skipValue(depth + 1)) return false;
            } while (eat(','));
            return eat('}');
        }
        // Numbers, true, false and null end up here and are passed over without checking their
        // spelling. At least one character is required, so a missing value as in "[1,]" is
        // refused.
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ') ++i_;
        return i_ > start;
    }

private:
    // Only a view: the text must outlive the reader.
    std::string_view s_;
    // The next character to read, at most s_.size(). A failed read may leave it in the middle of a
    // value, so the caller has to give up the line and not try another method.
    size_t i_ = 0;
};

template <typename T>
bool inRange(int64_t v) {
    // Negative values are ruled out before the cast to unsigned. For uint16_t, 65535 passes and
    // 65536 does not.
    return v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<T>::max();
}

// Opens the current file for appending, locked; follows a rotation done by
// another writer while this one waited for the lock.
int openLocked(const fs::path& file) {
    // The lock belongs to the opened file, not to its name. If writer A renames the file while B
    // waits, B ends up with the lock on the old one; the inode comparison below shows this, and B
    // closes it and opens the name again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = platform::files::openLogFile(file);
        if (fd < 0) return -1;
        int r;
        do {
            r = ::flock(fd, LOCK_EX);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            // close may change errno, and the caller maps errno to its return code.
            int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        struct stat a {}, b {};
        if (::fstat(fd, &a) == 0 && ::stat(file.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev)
            return fd;
        ::close(fd);  // rotated meanwhile: take the new file
    }
    // No system call failed when the attempts run out, so errno is set here to give the caller a
    // code.
    errno = EAGAIN;
    return -1;
}

uint32_t appendLine(const std::string& line) {
    const fs::path file = eventLogFile();
    if (!paths::ensureDir(file.parent_path())) return win::fromErrno(errno);
    int fd = openLocked(file);
    if (fd < 0) return win::fromErrno(errno);

    // The size is read under the lock, so no other writer that takes the lock can change it before
    // the append.
    struct stat st {};
    // With kMaxFileBytes at 16777216, a file of 16777000 bytes still takes a line of 216 bytes,
    // but one of 217 turns it over. An empty file is never rotated, however long the line. If the
    // rename fails, the line goes into the old file.
    if (::fstat(fd, &st) == 0 && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) + line.size() > kMaxFileBytes) {
        // Rotate while holding the lock of the old file; the lock goes with it.
        // A log turned over: a log, not kept state.
        if (::rename(file.c_str(), previousEventLogFile().c_str()) == 0) {
            ::close(fd);
            // Closing released the lock, so another writer may already have opened the new file;
            // openLocked waits for its turn there.
            fd = openLocked(file);
            if (fd < 0) return win::fromErrno(errno);
        }
    }

    uint32_t rc = win::ERROR_SUCCESS;
    size_t done = 0;
    // A short write goes on from where it stopped, and a signal only repeats the call. Any other
    // error is mapped at once, before close can change errno.
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = win::fromErrno(errno);
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);  // also releases the lock
    return rc;
}

int syslogPriority(uint16_t type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE:
        case EVENTLOG_AUDIT_FAILURE:
            return LOG_ERR;
        case EVENTLOG_WARNING_TYPE:
            return LOG_WARNING;
        default:
            return LOG_INFO;
    }
}

}  // namespace

fs::path eventLogFile() { return paths::logDir() / "eventlog.log"; }
fs::path previousEventLogFile() { return paths::logDir() / "eventlog.log.1"; }

// Once this has stored 0 or 1, syslogEnabled no longer looks at the environment.
void setSyslogEnabled(bool enabled) { syslogState.store(enabled ? 1 : 0); }

// The first half is fixed for the life of the process, while the second follows later calls of
// setSyslogEnabled.
bool journalHasEventLog() { return stderrIsJournal() && syslogEnabled(); }

void writeStderrCopy(int priority, std::string_view text) {
    if (!journalHasEventLog()) writeStderrLine(priority, text);
}

uint32_t EventSource::open(std::u16string_view sourceName, EventSource& out) {
    // Refusing the empty name matters because isOpen takes an empty name to mean closed. On
    // refusal `out` keeps its earlier state.
    if (sourceName.empty() || sourceName.size() > 256) return win::ERROR_INVALID_PARAMETER;
    for (char16_t c : sourceName) {
        if (c < 0x20 || c == 0x7F || c == u'\\') return win::ERROR_INVALID_PARAMETER;
    }
    out.name_ = std::u16string(sourceName);
    return win::ERROR_SUCCESS;
}

uint32_t EventSource::report(uint16_t type, uint16_t category, uint32_t eventId, std::string_view userSid,
                             std::u16string_view text, int journalPriority) const {
    // An empty text is still passed on as one empty string, not as an entry without strings.
    return report(type, category, eventId, userSid, std::vector<std::u16string>{std::u16string(text)},
                  journalPriority);
}

uint32_t EventSource::report(uint16_t type, uint16_t category, uint32_t eventId, std::string_view userSid,
                             const std::vector<std::u16string>& strings, int journalPriority) const {
    // Everything is checked before anything is sent, so a refused call leaves no trace in syslog
    // or in the file.
    if (!isOpen()) return win::ERROR_INVALID_HANDLE;
    if (!isKnownType(type) || strings.size() > kMaxStrings) return win::ERROR_INVALID_PARAMETER;
    if (!userSid.empty() && !isSidText(userSid)) return win::ERROR_INVALID_PARAMETER;
    for (const auto& s : strings) {
        if (s.size() > kMaxStringUnits) return win::ERROR_INVALID_PARAMETER;
    }

    EventRecord r;
    r.time = std::chrono::system_clock::now();
    r.pid = ::getpid();
    r.uid = ::getuid();
    r.source = name_;
    r.type = type;
    r.category = category;
    r.eventId = eventId;
    r.sid = std::string(userSid);
    r.strings = strings;
    std::string line = formatEventRecord(r);
    line.push_back('\n');

    // The syslog copy goes out before the file is written and does not affect the result: when the
    // append fails, the caller gets its error although syslog has the message. Masking the given
    // priority with 7 keeps other bits out of the facility, so 14 counts as 6.
    if (syslogEnabled()) {
        const std::string msg = journalText(text::toUtf8(r.text(), text::substitute));
        ::syslog(LOG_USER | (journalPriority >= 0 ? journalPriority & 7 : syslogPriority(type)), "%s: %s",
                 text::toUtf8(name_, text::substitute).c_str(), msg.c_str());
    }
    return appendLine(line);
}

std::u16string EventRecord::text() const {
    std::u16string out;
    for (size_t i = 0; i < strings.size(); ++i) {
        if (i) out.push_back(u'\n');
        out += strings[i];
    }
    return out;
}

// recordNumber is left out, because it depends on which files are read and is assigned in
// readEventLog.
std::string formatEventRecord(const EventRecord& r) {
    std::string out = "{\"time\":";
    appendJsonString(out, formatTime(r.time));
    out += ",\"pid\":" + std::to_string(r.pid);
    out += ",\"uid\":" + std::to_string(r.uid);
    out += ",\"source\":";
    appendJsonString(out, text::toUtf8(r.source, text::substitute));
    out += ",\"type\":" + std::to_string(r.type);
    out += ",\"category\":" + std::to_string(r.category);
    out += ",\"eventId\":" + std::to_string(r.eventId);
    out += ",\"sid\":";
    appendJsonString(out, r.sid);
    out += ",\"strings\":[";
    for (size_t i = 0; i < r.strings.size(); ++i) {
        if (i) out.push_back(',');
        appendJsonString(out, text::toUtf8(r.strings[i], text::substitute));
    }
    out += "]}";
    return out;
}

// Keys may come in any order and unknown ones are skipped. Time, source and type are required;
// other absent fields keep their defaults, such as -1 for uid. The result is built in `r`, so
// `out` changes only on success.
bool parseEventRecord(std::string_view line, EventRecord& out) {
    JsonReader j(line);
    EventRecord r;
    bool haveTime = false, haveSource = false, haveType = false;
    if (!j.eat('{')) return false;
    if (!j.eat('}')) {
        do {
            std::string key;
            if (!j.string(key) || !j.eat(':')) return false;
            int64_t v = 0;
            std::string s;
            if (key == "time") {
                if (!j.string(s) || !parseTime(s, r.time)) return false;
                haveTime = true;
            } else if (key == "pid") {
                if (!j.integer(r.pid)) return false;
            } else if (key == "uid") {
                if (!j.integer(r.uid)) return false;
            } else if (key == "source") {
                if (!j.string(s)) return false;
                r.source = text::toUtf16(s, text::substitute);
                haveSource = true;
            } else if (key == "type") {
                // Only the range is checked, so a type that report would refuse, such as 3, is
                // still read.
                if (!j.integer(v) || !inRange<uint16_t>(v)) return false;
                r.type = static_cast<uint16_t>(v);
                haveType = true;
            } else if (key == "category") {
                if (!j.integer(v) || !inRange<uint16_t>(v)) return false;
                r.category = static_cast<uint16_t>(v);
            } else if (key == "eventId") {
                if (!j.integer(v) || !inRange<uint32_t>(v)) return false;
                r.eventId = static_cast<uint32_t>(v);
            } else if (key == "sid") {
                if (!j.string(r.sid)) return false;
            } else if (key == "strings") {
                if (!j.eat('[')) return false;
                if (!j.eat(']')) {
                    do {
                        if (!j.string(s)) return false;
                        r.strings.push_back(text::toUtf16(s, text::substitute));
                    } while (j.eat(','));
                    if (!j.eat(']')) return false;
                }
            } else if (!j.skipValue()) {
                return false;
            }
        } while (j.eat(','));
        if (!j.eat('}')) return false;
    }
    // Text after the closing brace makes the line invalid, but blanks and a carriage return are
    // allowed, so a file with CRLF line ends can be read.
    if (!j.atEnd() || !haveTime || !haveSource || !haveType) return false;
    out = std::move(r);
    return true;
}

std::vector<EventRecord> readEventLogFile(const fs::path& file, size_t* skipped) {
    std::vector<EventRecord> out;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    // When the file cannot be opened, the first getline fails and the result is empty. Empty lines
    // are passed over without being counted.
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        EventRecord r;
        if (parseEventRecord(line, r)) {
            out.push_back(std::move(r));
        } else if (skipped) {
            // Adds to the caller's count without resetting it, which lets readEventLog sum both
            // files.
            ++*skipped;
        }
    }
    return out;
}

std::vector<EventRecord> readEventLog(size_t* skipped) {
    if (skipped) *skipped = 0;
    auto out = readEventLogFile(previousEventLogFile(), skipped);
    auto current = readEventLogFile(eventLogFile(), skipped);
    out.insert(out.end(), std::make_move_iterator(current.begin()), std::make_move_iterator(current.end()));
    // Numbers run on across both files: three previous and two current entries get 1 to 5. They
    // are positions, so the same entry can have another number after a rotation.
    for (size_t i = 0; i < out.size(); ++i) out[i].recordNumber = static_cast<uint32_t>(i + 1);
    return out;
}

}  // namespace platform::eventlog
