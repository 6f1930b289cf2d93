#pragma once
// The service's own performance figures (server command 43) under the
// counter names, units and failure texts that the server's tools know,
// read from the platform's process and machine figures (/proc).
//
// A collector watches processes by instance name (the program's file name
// without folder and extension, "quorvelsrv") with the four counters of the
// object "Process", and samples the machine's total processor time and
// memory figures alongside. "% Processor Time" is a rate: it has a value
// from the second sample on. Counter names are the same in every display
// language here, so no name is translated.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/System.h"

namespace client {

// The figures of one process: all zero when nothing could be measured.
struct PerformanceSnapshot {
    double cpu = 0;                  // "% Processor Time" over the processor count
    uint32_t privateWorkingSet = 0;  // bytes, low 32 bits of "Working Set - Private"
    uint32_t threadCount = 0;
    uint32_t handleCount = 0;        // open descriptors
};

struct PerformanceCounter {
    std::string_view object;
    std::string_view name;  // the English name
    std::string_view unit;
};

// The counters of a watched process, in the order they are added.
inline constexpr PerformanceCounter kProcessCounters[] = {
    {"Process", "Handle Count", "handles"},
    {"Process", "% Processor Time", "percent"},
    {"Process", "Thread Count", "threads"},
    {"Process", "Working Set - Private", "bytes"},
};
// The machine's total, sampled with every collection.
inline constexpr PerformanceCounter kTotalProcessorTime = {"Processor", "% Processor Time", "percent"};

// Failure texts.
inline constexpr char kCounterNotFound[] = "Could not find english counter";
inline constexpr char kPerformanceInfoFailed[] = "Failed to GetPerformanceInfo";

// The counter of that object and English name; throws std::runtime_error
// "Could not find english counter" for a name no counter has.
const PerformanceCounter& findEnglishCounter(std::string_view object, std::string_view name);
// "\Process(quorvelsrv)\Thread Count".
std::string counterPath(const PerformanceCounter& counter, std::string_view instance);
// The instance name of a program file: its name without folder and extension.
std::string processInstanceName(const std::filesystem::path& program);

// Where the figures come from (the platform's by default; tests replace them).
struct PerformanceSources {
    std::function<uint32_t()> processorCount = platform::system::processorCount;
    std::function<bool(platform::system::MemoryStatus&)> memoryStatus = platform::system::memoryStatus;
    std::function<bool(platform::system::MachineCpuTimes&)> machineCpuTimes = platform::system::machineCpuTimes;
    std::function<bool(platform::system::ProcessCounters&, int pid)> processCounters =
        [](platform::system::ProcessCounters& out, int pid) { return platform::system::processCounters(out, pid); };
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

class CProcessPerformanceCollector {
public:
    explicit CProcessPerformanceCollector(PerformanceSources sources = {});

    // Watches a process (pid 0: this one) under its instance name; a name
    // already watched is kept as it is.
    void addProcess(const std::string& instance, int pid = 0);
    // One sample of the machine's figures and of every watched process.
    // Throws std::runtime_error "Failed to GetPerformanceInfo" when the
    // machine's memory figures cannot be read. A process whose figures
    // cannot be read gets an all-zero snapshot.
    void collect();

    // The last figures of a watched process; all zero for any other name.
    PerformanceSnapshot snapshot(const std::string& instance) const;
    // The machine's busy share over the last two samples, per cent.
    double totalProcessorTime() const { return totalCpu_; }
    // Every counter path watched, the total first.
    std::vector<std::string> counterPaths() const;

private:
    struct Watched {
        int pid = 0;
        std::optional<platform::system::ProcessCounters> last;
        std::chrono::steady_clock::time_point lastAt;
        PerformanceSnapshot snapshot;
    };

    PerformanceSources sources_;
    uint32_t processors_ = 1;
    std::optional<platform::system::MachineCpuTimes> lastTotal_;
    double totalCpu_ = 0;
    std::map<std::string, Watched> watched_;
};

// Measures this process: two samples `pause` apart. False (the snapshot
// unchanged) when a step failed; the reason goes to the file log.
bool takePerformanceSnapshot(PerformanceSnapshot& snapshot, std::chrono::milliseconds pause,
                             PerformanceSources sources = {});

// The answer's figures: whole kilobytes, CPU rounded half away from zero.
int32_t workingSetKilobytes(const PerformanceSnapshot& snapshot);
int32_t roundedCpu(const PerformanceSnapshot& snapshot);

}  // namespace client
