/*
 * Decides whether a stream is PostScript and, if so, finds its copy and page counts. Files pass
 * through a buffer that translates them to text, then are read line by line with a cap on the
 * stored length. The header check, the copies scan and the page count run in that order on one
 * stream and never rewind, so each starts on the line after the one where the previous step
 * stopped. They share result_, where a time-out in the copies scan makes the page count return at
 * once.
 */
#include "service/queues/postscript/PostScriptScanner.h"

#include <boost/regex.hpp>

#include <chrono>
#include <cstdio>
#include <limits>
#include <streambuf>

#include "platform/text/Text.h"

namespace queues {

namespace {

// A file read as a text-mode file: CR directly before LF is dropped and a
// byte 0x1A ends the input.
class TextModeFileBuf : public std::streambuf {
public:
    explicit TextModeFileBuf(std::FILE* file) : file_(file) {}
    ~TextModeFileBuf() override {
        if (file_) std::fclose(file_);
    }
    TextModeFileBuf(const TextModeFileBuf&) = delete;
    TextModeFileBuf& operator=(const TextModeFileBuf&) = delete;

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        size_t out = 0;
        // One block can yield no output, for example when it holds just a CR that has to wait, so
        // reading goes on until there is a byte to hand out or the input has ended.
        while (out == 0) {
            if (ended_ || !file_) return traits_type::eof();
            const size_t n = std::fread(in_, 1, sizeof in_, file_);
            if (n == 0) ended_ = true;
            for (size_t i = 0; i < n; ++i) {
                const char c = in_[i];
                // The mark ends the input for good: ended_ stops later calls from reading on. A CR
                // held back just before it is still delivered below.
                if (c == '\x1A') {
                    ended_ = true;
                    break;
                }
                // A held CR is settled by the byte after it, even across two blocks. CR CR LF
                // comes out as CR LF: the second CR releases the first and is then dropped before
                // the LF.
                if (pendingCr_) {
                    pendingCr_ = false;
                    if (c == '\n') {
                        out_[out++] = '\n';
                        continue;
                    }
                    out_[out++] = '\r';
                }
                if (c == '\r') {
                    pendingCr_ = true;  // waits for the next byte
                    continue;
                }
                out_[out++] = c;
            }
            if (ended_ && pendingCr_) {
                out_[out++] = '\r';
                pendingCr_ = false;
            }
        }
        setg(out_, out_, out_ + out);
        return traits_type::to_int_type(*gptr());
    }

private:
    std::FILE* file_;
    char in_[8192];
    // One byte more than the input block, because a CR held from the previous block can come out
    // ahead of 8192 ordinary bytes.
    char out_[8192 + 1];
    bool pendingCr_ = false;
    bool ended_ = false;
};

struct Line {
    std::string text;     // at most kMaxLineLength characters
    size_t length = 0;    // characters of the whole line, without the LF
    bool newline = false; // the line ended with an LF
    bool cut() const { return length > text.size(); }
};

// False at the end of the input when nothing was read.
bool readLine(std::istream& in, Line& line) {
    line.text.clear();
    line.length = 0;
    line.newline = false;
    std::streambuf* buf = in.rdbuf();
    // A last line without an LF is still returned, but it leaves eofbit set, so the next call
    // stops here.
    if (!buf || !in.good()) return false;
    for (;;) {
        const auto c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            return line.length > 0;
        }
        if (c == '\n') {
            line.newline = true;
            return true;
        }
        // Excess characters are consumed and counted but not stored, which bounds memory on binary
        // data and still leaves the stream at the next line.
        if (line.text.size() < PostScriptScanner::kMaxLineLength) line.text.push_back(static_cast<char>(c));
        ++line.length;
    }
}

const boost::regex& headerPattern() {
    static const boost::regex r("^%!PS-Adobe-3.0", boost::regex::perl);
    return r;
}
const boost::regex& beginSetupPattern() {
    static const boost::regex r("^%%BeginSetup", boost::regex::perl);
    return r;
}
const boost::regex& numCopiesPattern() {
    // copiesScan takes the number from group 3, so the groups must keep their order. Exactly one
    // space character is skipped and the digits may be missing; with two blanks before the number,
    // group 3 is empty and the count becomes 0.
    static const boost::regex r("^(%%BeginNonPPDFeature: NumCopies)([[:space:]])([[:digit:]]*)", boost::regex::perl);
    return r;
}
const boost::regex& endSetupPattern() {
    static const boost::regex r("^%%EndSetup", boost::regex::perl);
    return r;
}
const boost::regex& pagePattern() {
    static const boost::regex r("^%%Page:", boost::regex::perl);
    return r;
}
const boost::regex& pageTrailerPattern() {
    static const boost::regex r("^%%PageTrailer", boost::regex::perl);
    return r;
}

bool search(const std::string& text, const boost::regex& pattern) {
    try {
        return boost::regex_search(text, pattern);
    } catch (const std::exception&) {
        return false;  // the matcher's own complexity limit
    }
}

// Decimal digits; a number too large for 32 bits gives the largest value.
uint32_t decimalOf(const std::string& digits) {
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checking after every digit keeps value small enough that the next multiplication cannot
        // overflow 64 bits. 4294967296 gives 4294967295, and an empty string gives 0.
        if (value > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(value);
}

// The scan's time limit counts on the monotonic clock: a step of the wall
// clock neither ends a scan early nor stretches it.
int64_t monotonicSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

PostScriptScanner::PostScriptScanner(int64_t timeLimitSeconds)
    : timeLimit_(timeLimitSeconds), clock_(monotonicSeconds) {}

PostScriptScanResult PostScriptScanner::scanFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // buf owns the file and closes it on return. It is declared before the stream that uses it, so
    // it is destroyed after it.
    TextModeFileBuf buf(file);
    std::istream in(&buf);
    // A file that cannot be opened reads as empty input and is reported as not PostScript rather
    // than as an error.
    if (!file) in.setstate(std::ios::eofbit);
    result_ = scanStream(in);
    return result_;
}

PostScriptScanResult PostScriptScanner::scanFile(const std::u16string& path) {
    return scanFile(platform::text::toUtf8(path, platform::text::substitute));
}

PostScriptScanResult PostScriptScanner::scanStream(std::istream& in) {
    result_ = PostScriptScanResult{};
    result_.isPostScript = headerCheck(in);
    if (result_.isPostScript) {
        copiesScan(in);
        pageCount(in);
    }
    // A document with pages but no copy count, or a count of 0, is taken as one copy.
    if (result_.copies == 0 && result_.pages >= 1) result_.copies = 1;
    return result_;
}

// Whole seconds are compared and the limit itself is still allowed: with a limit of 10, the scan
// stops once the difference reaches 11. The two scans each take their own start, so together they
// may run for about twice the limit.
bool PostScriptScanner::timeUp(int64_t start) const { return clock_() - start > timeLimit_; }

bool PostScriptScanner::headerCheck(std::istream& in) {
    constexpr size_t kHeaderLength = 14;
    size_t budget = 1024;
    Line line;
    for (;;) {
        // budget stays at 1 or more here, so budget - 1 cannot wrap. A first line of 100
        // characters and its LF leaves 1024 - 101 = 923 for the lines after it.
        if (!readLine(in, line)) return false;
        // The line with its LF must fit into the budget.
        if (line.length > budget - 1) return false;
        if (line.length > 256) return false;
        if (budget < kHeaderLength) return false;
        if (search(line.text, headerPattern())) return true;
        // Every line, empty ones too, uses up the budget, so the check
        // ends within about the first kilobyte.
        const size_t used = line.length + (line.newline ? 1 : 0);
        if (used >= budget) return false;
        budget -= used;
    }
}

void PostScriptScanner::copiesScan(std::istream& in) {
    const int64_t start = clock_();
    uint64_t lines = 0;
    bool inSetup = false;
    std::string kept;
    Line line;
    while (readLine(in, line)) {
        ++lines;
        bool end = false;
        if (!inSetup) {
            if (search(line.text, beginSetupPattern())) inSetup = true;
        } else {
            boost::smatch m;
            bool numCopies = false;
            try {
                numCopies = boost::regex_search(line.text, m, numCopiesPattern());
            } catch (const std::exception&) {
                numCopies = false;
            }
            // A later match replaces an earlier one, so the last NumCopies line in the setup
            // section counts.
            if (numCopies)
                kept = m[3].str();
            else if (search(line.text, endSetupPattern()))
                end = true;
        }
        if (end) break;
        // The clock is read on every 100th line only, to keep its cost low. After a time-out, the
        // copy count found so far is still stored.
        if (lines % 100 == 0 && timeUp(start)) {
            result_.timedOut = true;
            break;
        }
    }
    result_.copies = decimalOf(kept);
}

void PostScriptScanner::pageCount(std::istream& in) {
    if (result_.timedOut) return;
    const int64_t start = clock_();
    uint64_t lines = 0;
    uint32_t pageLines = 0;
    uint32_t trailerLines = 0;
    Line line;
    while (readLine(in, line)) {
        ++lines;
        // The colon in the pattern keeps a line such as "%%Pages: 3" from counting as a page.
        if (search(line.text, pagePattern()) && pageLines < std::numeric_limits<uint32_t>::max()) ++pageLines;
        // The trailer must be the whole line, and the stored start of a cut line could look like
        // one though more text followed.
        if (!line.cut()) {
            bool whole = false;
            try {
                whole = boost::regex_match(line.text, pageTrailerPattern());
            } catch (const std::exception&) {
                whole = false;
            }
            if (whole && trailerLines < std::numeric_limits<uint32_t>::max()) ++trailerLines;
        }
        if (lines % 100000 == 0 && timeUp(start)) {
            result_.timedOut = true;
            break;
        }
    }
    // Trailers count only when there are no page lines: 3 page lines and 5 trailers give 3, none
    // and 5 give 5. A partial count is not stored after a time-out.
    if (!result_.timedOut) result_.pages = pageLines >= 1 ? pageLines : trailerLines;
}

}  // namespace queues
