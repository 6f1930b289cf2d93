#pragma once
// The crash-dump writer: a fatal signal (a crash, an abort, an exception
// nothing caught) writes a crash report file in the temporary folder, one
// event-log message, and ends the process with exit code 1.
//
// File name: <temp>/<application>(<version>)(YYYY-MM-DD)(hh.mm.ss)(n).dmp
// (local time; n from 1 to the largest dump index). Before writing, the free
// share of the disk that holds the current folder must reach the minimum;
// below it the oldest file whose name begins "redezo(" is deleted and the
// share measured again.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace client {

class MiniDumper {
public:
    // (level, source file, function, line, text); level 2 for every message.
    using LogFunction = std::function<void(int32_t level, const std::string& file, const std::string& function,
                                           int32_t line, const std::string& text)>;

    // Installs the writer for the process (the last one installed wins).
    // Throws std::invalid_argument("MiniDumper::MiniDumper eventLogSource was
    // empty").
    MiniDumper(const std::u16string& eventLogSource, const std::u16string& appName, const std::u16string& appVersion,
               uint32_t dumpType, double minimumFreeShare, uint32_t largestDumpIndex, LogFunction log = {});
    MiniDumper(const std::u16string& eventLogSource, const std::u16string& appName, const std::u16string& appVersion,
               uint32_t dumpType, LogFunction log = {});
    // Leaves the writer installed.
    ~MiniDumper() = default;

    // The folder dumps are written to (the temporary folder).
    static std::filesystem::path dumpFolder();
    // Creates the next free dump file; its descriptor, or -1 with `error` set
    // to the Windows code (80 when every name of this second is taken).
    static int CreateDumpFile(std::string& fileName, uint32_t& error);
};

// The dump-name prefix that selects what the clean-up may delete.
constexpr const char* kDumpNamePrefix = "redezo(";

// True when the free share of the disk holding the current folder reaches
// `minimumFreeShare` per cent, after deleting old dumps in `folder` as needed.
bool hasEnoughFreeSpace(const std::filesystem::path& folder, double minimumFreeShare);
// Deletes the oldest file in `folder` whose name begins with "redezo(";
// true when one was deleted.
bool deleteOldestDump(const std::filesystem::path& folder);
// The free share in per cent from byte counts (whole GiB, as the service
// measures; a disk below 1 GiB is measured in bytes).
double freeSharePercent(uint64_t freeBytes, uint64_t totalBytes);

}  // namespace client
