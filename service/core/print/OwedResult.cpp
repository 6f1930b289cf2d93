#include "service/core/print/OwedResult.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/src/spoolfolder/SpoolFolder.h"
#include "platform/files/Durable.h"
#include "service/core/base/ServiceThreads.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/print/HeldJobPrint.h"
#include "service/core/print/PrintWorker.h"

namespace client {

namespace fs = std::filesystem;

namespace {

// A spare is one sector: a record within it reaches the disk whole or not
// at all, as the disk writes a sector whole.
constexpr size_t kMarkSize = 512;
// The prints that run at once are those released together, each on a
// worker of its own; two cover a print and the next one released before
// its spare is made again (a few milliseconds, up to a second on a disk a
// printer program just filled). More at once take the way without a spare:
// slower, never a result lost.
constexpr size_t kSpares = 2;
// The optional last line of a mark of OwedPrintResult::unconfirmed.
constexpr std::string_view kUnconfirmedLine = "unconfirmed";
// Spares left filled (results the server could not take yet) keep their
// names: past this many, new ones are not made.
constexpr unsigned kSpareNames = 64;

struct Spares {
    std::mutex mutex;
    std::map<fs::path, std::vector<fs::path>> ready;  // by spool folder
    std::vector<fs::path> making;                     // folders a thread fills
};
Spares& spares() {
    static auto* s = new Spares;  // never destroyed: late threads take spares
    return *s;
}

fs::path newMarkName(const fs::path& folder, const std::string& stem) {
    static std::atomic<uint64_t> serial{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return folder / (stem + "-" + std::to_string(std::chrono::nanoseconds(now).count()) + "-" +
                     std::to_string(serial.fetch_add(1)) + std::string(spoolfolder::kOwedResultSuffix));
}

bool isSpareName(const fs::path& mark) {
    return mark.filename().string().starts_with(spoolfolder::kSpareMarkPrefix);
}

std::optional<fs::path> takeSpare(const fs::path& folder) {
    std::lock_guard lock(spares().mutex);
    auto& ready = spares().ready[folder];
    if (ready.empty()) return std::nullopt;
    fs::path spare = std::move(ready.back());
    ready.pop_back();
    return spare;
}

void makingDone(const fs::path& folder) {
    auto& making = spares().making;
    making.erase(std::find(making.begin(), making.end(), folder));
}

// Makes spares for `folder` until there are enough, on a thread of the
// service's (its stop waits for it); `kept` (blank spares a start found)
// first go to disk whole, as a kill may have left them in memory alone.
void makeSpares(CQVLService& service, const fs::path& folder, std::vector<fs::path> kept = {}) {
    {
        std::lock_guard lock(spares().mutex);
        auto& making = spares().making;
        if ((kept.empty() && spares().ready[folder].size() >= kSpares) ||
            std::count(making.begin(), making.end(), folder))
            return;
        making.push_back(folder);
    }
    try {
        service.startServiceThread(
            kThreadPipeWorker, u"", "spareMarks", [folder, kept](ServiceThreadContext& context) mutable {
                std::erase_if(kept, [](const fs::path& spare) { return platform::files::syncFile(spare) != 0; });
                bool failed = !kept.empty() && platform::files::syncFolder(folder) != 0;
                if (!failed) {
                    std::lock_guard lock(spares().mutex);
                    auto& ready = spares().ready[folder];
                    ready.insert(ready.end(), kept.begin(), kept.end());
                }
                const std::string blank(kMarkSize, '\0');
                for (;;) {
                    {
                        // Done, under the lock a print takes a spare with.
                        std::lock_guard lock(spares().mutex);
                        if (failed || context.shouldStop() || spares().ready[folder].size() >= kSpares) {
                            makingDone(folder);
                            return;
                        }
                    }
                    // Whole on disk, its name too: filled in place later, it
                    // needs the sync of its data alone. Under the first free
                    // name of a few: the same ones in every run.
                    fs::path spare;
                    int code = EEXIST;
                    for (unsigned n = 0; code == EEXIST && n < kSpareNames; ++n) {
                        spare = folder / (std::string(spoolfolder::kSpareMarkPrefix) + "-" + std::to_string(n) +
                                          std::string(spoolfolder::kOwedResultSuffix));
                        code = platform::files::writeNew(spare, blank);
                    }
                    failed = code != 0;
                    if (failed) continue;
                    std::lock_guard lock(spares().mutex);
                    spares().ready[folder].push_back(spare);
                }
            });
    } catch (const std::system_error&) {
        std::lock_guard lock(spares().mutex);
        makingDone(folder);
    }
}

// The record over the spare's bytes, padded to its size, and synced;
// false when it does not fit or a step failed.
bool fillInPlace(const fs::path& mark, const std::string& text, std::string& error) {
    if (text.size() > kMarkSize) return false;
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    platform::files::DurableFile file;
    file.adopt(fd, mark);
    std::string padded = text;
    padded.resize(kMarkSize, '\0');
    return file.overwrite(0, padded, &error) == 0 && file.sync(false, &error) == 0 && file.close(&error) == 0;
}

}  // namespace

std::optional<fs::path> owePrintResult(CQVLService& service, const OwedPrintResult& owed,
                                       std::optional<fs::path> mark) {
    const auto folder = nativeJobPath(service.getSpoolPath());
    if (!folder) return std::nullopt;
    const std::string text = owed.serverAddress + "\n" + std::to_string(owed.serverPort) + "\n" + owed.jobUuid + "\n" +
                             std::to_string(owed.totalPages) + "\n" + std::to_string(owed.outcome) + "\n" +
                             (owed.unconfirmed ? std::string(kUnconfirmedLine) + "\n" : std::string());
    std::string error;
    bool written = false;
    if (mark) {
        written = isSpareName(*mark) && fillInPlace(*mark, text, error);
        if (!written)
            written = platform::files::writeWhole(*mark, text, &error) == 0;
    } else if (const auto spare = takeSpare(*folder)) {
        if (fillInPlace(*spare, text, error)) {
            mark = spare;
            written = true;
        } else {
            // Its bytes are not known now: it goes with the next folder sync
            // (one that stays is read at the next start as any mark is).
            (void)platform::files::removeFile(*spare, false);
        }
        makeSpares(service, *folder);  // after the fill: its sync waits for nothing of theirs
    }
    if (!written && !mark) {
        mark = newMarkName(*folder, owed.jobUuid);
        if (owed.outcome == SJR_PRINTING_ABORTED) {
            // Before the print: data and name in one flush (a power cut
            // before that leaves no mark or one not whole, which a start
            // drops: no byte of the print went out yet).
            written = platform::files::writeNew(*mark, text, &error) == 0;
        } else {
            // After bytes went out: the whole mark or none.
            written = platform::files::writeWhole(*mark, text, &error) == 0;
        }
    }
    if (!written) {
        jobEventLog(1, kNormalWorkerLog, __LINE__,
                    "The print of job " + owed.jobUuid + " has no mark for its result: " + error);
        return std::nullopt;
    }
    return mark;
}

void printResultPaid(const std::optional<fs::path>& mark) {
    if (mark) (void)platform::files::removeFile(*mark, false);  // one that stays is sent again at the next start
}

void keepSpareMarks(CQVLService& service, std::vector<fs::path>& marks) {
    const auto folder = nativeJobPath(service.getSpoolPath());
    if (!folder) return;
    std::vector<fs::path> kept;
    std::erase_if(marks, [&](const fs::path& mark) {
        bool blank = false;
        if (readOwedResult(mark, &blank) || !blank) return false;
        std::error_code ec;
        if (isSpareName(mark) && fs::file_size(mark, ec) == kMarkSize && !ec)
            kept.push_back(mark);
        else
            printResultPaid(mark);  // cut off as it was made
        return true;
    });
    {
        std::lock_guard lock(spares().mutex);
        spares().ready[*folder].clear();
    }
    makeSpares(service, *folder, std::move(kept));
}

std::optional<OwedPrintResult> readOwedResult(const fs::path& mark, bool* blank) {
    // A mark holds an address, a port, a job's id and two numbers: one
    // larger than this is none, and is not read into memory.
    const StateFileRead read = readStateFile(mark, 64 * 1024);
    if (read.result == StateFileRead::unusable) {
        if (blank) *blank = false;
        return std::nullopt;
    }
    std::string text(read.bytes.begin(), read.bytes.end());
    text.erase(text.find_last_not_of('\0') + 1);  // a spare's padding
    if (blank) *blank = text.empty();
    // A mark ends with its line break: one cut short is not read.
    if (text.empty() || text.back() != '\n') return std::nullopt;
    std::istringstream in(text);
    OwedPrintResult owed;
    std::string port, pages, outcome, more;
    if (!std::getline(in, owed.serverAddress) || !std::getline(in, port) || !std::getline(in, owed.jobUuid) ||
        !std::getline(in, pages) || !std::getline(in, outcome))
        return std::nullopt;
    owed.unconfirmed = std::getline(in, more) && more == kUnconfirmedLine;
    try {
        const unsigned long p = std::stoul(port), n = std::stoul(pages), o = std::stoul(outcome);
        if (p == 0 || p > 65535 || n > 65535 || o > 127) return std::nullopt;
        owed.serverPort = uint16_t(p);
        owed.totalPages = uint16_t(n);
        owed.outcome = int8_t(o);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return owed;
}

}  // namespace client
