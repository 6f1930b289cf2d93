#pragma once
// Page and copy count of a PostScript spool file from its DSC comments
// ("%!PS-Adobe-3.0" header, "%%BeginNonPPDFeature: NumCopies n" in the
// setup section, "%%Page:" and "%%PageTrailer" lines).
//
// The scan reads outside data: a line is looked at in its first
// kMaxLineLength characters only (the rest is skipped without being kept),
// and the scan gives up after its time limit, which it checks every 100
// lines of the copies scan and every 100000 lines of the page count.
#include <cstdint>
#include <functional>
#include <istream>
#include <string>

namespace queues {

struct PostScriptScanResult {
    uint32_t copies = 0;
    uint32_t pages = 0;
    bool isPostScript = false;
    bool timedOut = false;
};

class PostScriptScanner {
public:
    // Characters of a line that the patterns look at.
    static constexpr size_t kMaxLineLength = 4096;

    explicit PostScriptScanner(int64_t timeLimitSeconds);

    // Reads the file as a text-mode file (CR LF read as LF, a byte 0x1A ends
    // the input). A file that cannot be opened scans as an empty stream.
    PostScriptScanResult scanFile(const std::string& path);
    PostScriptScanResult scanFile(const std::u16string& path);
    PostScriptScanResult scanStream(std::istream& in);

    const PostScriptScanResult& result() const { return result_; }

    // Seconds of the clock the time limit is measured with (default: the
    // system clock). For tests.
    void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

private:
    bool headerCheck(std::istream& in);
    void copiesScan(std::istream& in);
    void pageCount(std::istream& in);
    bool timeUp(int64_t start) const;

    PostScriptScanResult result_;
    int64_t timeLimit_;
    std::function<int64_t()> clock_;
};

}  // namespace queues
