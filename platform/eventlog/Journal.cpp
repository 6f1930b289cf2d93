/*
 * Flattens multi-line messages into single lines and writes them to standard error, with a
 * priority prefix when that stream is the journal. Direct output and the text of event-log entries
 * go through the same joining step, so breaks look alike in both. Whether the stream is the
 * journal is found out once, and the prefix depends on that stored answer.
 */
#include "platform/eventlog/Journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform::eventlog {

namespace {

// Line breaks (and the blanks around them) become "; ".
std::string oneLine(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\n' && c != '\r') {
            out.push_back(c);
            continue;
        }
        while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
        // Takes a whole run of breaks and blanks as one: "a \r\n  b" becomes "a; b", and
        // "Done.\n\nNext" becomes "Done. Next".
        while (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r' || text[i + 1] == ' ' ||
                                       text[i + 1] == '\t'))
            ++i;
        // Breaks before the first text leave no separator.
        if (out.empty()) continue;
        const char last = out.back();
        out += (last == '.' || last == ':' || last == ';') ? " " : "; ";
    }
    return out;
}

// The value of the line "<key>\t..." at `pos`; moves `pos` past the line.
bool field(std::string_view text, size_t& pos, std::string_view key, std::string_view& value) {
    // On failure `pos` and `value` stay unchanged. The line must end in a line break to count.
    if (text.substr(pos, key.size()) != key) return false;
    size_t start = pos + key.size();
    while (start < text.size() && text[start] == '\t') ++start;
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return false;
    value = text.substr(start, end - start);
    pos = end + 1;
    return true;
}

}  // namespace

bool stderrIsJournal() {
    static const bool journal = [] {
        const char* stream = std::getenv("JOURNAL_STREAM");
        if (!stream || !*stream) return false;
        unsigned long long device = 0, inode = 0;
        if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
        struct stat st {};
        // The variable is inherited by child processes, so its presence alone proves nothing:
        // standard error may have been redirected since. Only a matching device and inode do.
        return ::fstat(STDERR_FILENO, &st) == 0 && (unsigned long long)st.st_dev == device &&
               (unsigned long long)st.st_ino == inode;
    }();
    return journal;
}

const char* journalPrefix(int priority) {
    static const char* const prefixes[] = {"<0>", "<1>", "<2>", "<3>", "<4>", "<5>", "<6>", "<7>"};
    if (!stderrIsJournal() || priority < 0 || priority > 7) return "";
    return prefixes[priority];
}

void writeStderrLine(int priority, std::string_view text) {
    const std::string line = journalPrefix(priority) + oneLine(text) + "\n";
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        // A failed write drops the rest of the line, and the caller is not told.
        if (n <= 0) break;
        done += size_t(n);
    }
}

std::string journalText(std::string_view text) {
    size_t pos = 0;
    std::string_view file, function, line;
    // The three lines must come in this order with an empty line after them; any other text is
    // flattened whole. With F "svc.cpp", G "Run" and N 42, the message "Stopped." gives "Stopped.
    // (Run, svc.cpp:42)".
    if (!field(text, pos, "File:", file) || !field(text, pos, "Function:", function) ||
        !field(text, pos, "Line:", line) || text.substr(pos, 1) != "\n")
        return oneLine(text);
    std::string out = oneLine(text.substr(pos + 1));
    if (line != "0" && line != "1" && !line.empty())
        out += " (" + std::string(function) + ", " + std::string(file) + ":" + std::string(line) + ")";
    return out;
}

}  // namespace platform::eventlog
