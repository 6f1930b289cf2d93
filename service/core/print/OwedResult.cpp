#include "service/core/print/OwedResult.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <sstream>

#include "foundation/src/pipe/SpoolFolder.h"
#include "platform/files/DurableState.h"
#include "service/core/jobs/JobFiles.h"

namespace client {

namespace fs = std::filesystem;

std::optional<fs::path> owePrintResult(CQVLService& service, const OwedPrintResult& owed,
                                       std::optional<fs::path> mark) {
    static std::atomic<uint64_t> serial{0};
    const auto folder = nativeJobPath(service.getSpoolPath());
    if (!folder) return std::nullopt;
    const std::string text = owed.serverAddress + "\n" + std::to_string(owed.serverPort) + "\n" + owed.jobUuid + "\n" +
                             std::to_string(owed.totalPages) + "\n" + std::to_string(owed.outcome) + "\n";
    std::string error;
    bool written = false;
    if (mark) {
        written = writeFileDurably(*mark, reinterpret_cast<const uint8_t*>(text.data()), text.size(), true, &error);
    } else {
        // A new mark under a name of its own: its data and name in one flush
        // (a power cut before that leaves no mark or one not whole, which a
        // start drops: no byte of the print went out yet).
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        mark = *folder / (owed.jobUuid + "-" + std::to_string(std::chrono::nanoseconds(now).count()) + "-" +
                          std::to_string(serial.fetch_add(1)) + std::string(spoolfolder::kOwedResultSuffix));
        written = platform::files::writeNew(*mark, text, &error) == 0;
    }
    if (!written) {
        jobEventLog(1, "client::CQVLService::threadPrintNormalWorker", __LINE__,
                    "The print of job " + owed.jobUuid + " has no mark for its result: " + error);
        return std::nullopt;
    }
    return mark;
}

void printResultPaid(const std::optional<fs::path>& mark) {
    if (mark) platform::files::removeFile(*mark, false);
}

std::optional<OwedPrintResult> readOwedResult(const fs::path& mark, bool* blank) {
    std::ifstream file(mark, std::ios::binary);
    std::ostringstream whole;
    whole << file.rdbuf();
    std::string text = whole.str();
    text.erase(text.find_last_not_of('\0') + 1);  // a spare's padding
    if (blank) *blank = text.empty();
    // A mark ends with its line break: one cut short is not read.
    if (text.empty() || text.back() != '\n') return std::nullopt;
    std::istringstream in(text);
    OwedPrintResult owed;
    std::string port, pages, outcome;
    if (!std::getline(in, owed.serverAddress) || !std::getline(in, port) || !std::getline(in, owed.jobUuid) ||
        !std::getline(in, pages) || !std::getline(in, outcome))
        return std::nullopt;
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
