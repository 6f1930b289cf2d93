/*
 * Turns cumulative processor-time readings and momentary figures of watched processes into
 * snapshots, and the machine's times into a busy share. A collector is built from a set of source
 * functions, processes are added by name, and each collection replaces their snapshots and the
 * baselines for the next rate. A rate therefore needs two successful collections in a row, which
 * the one-shot measurement at the end makes with a pause between them. The counter table serves
 * for name checks and paths; the figures themselves come from the sources.
 */
#include "service/core/counters/ProcessPerformance.h"

#include <cmath>
#include <stdexcept>
#include <thread>

#include "foundation/src/logging/Logging.h"
#include "platform/process/Process.h"

namespace client {

namespace sys = platform::system;

// Object and name must both match exactly, case included. The result refers to a constant table,
// so it stays valid after the call.
const PerformanceCounter& findEnglishCounter(std::string_view object, std::string_view name) {
    for (const PerformanceCounter& c : kProcessCounters)
        if (c.object == object && c.name == name) return c;
    if (kTotalProcessorTime.object == object && kTotalProcessorTime.name == name) return kTotalProcessorTime;
    throw std::runtime_error(kCounterNotFound);
}

std::string counterPath(const PerformanceCounter& counter, std::string_view instance) {
    return "\\" + std::string(counter.object) + "(" + std::string(instance) + ")\\" + std::string(counter.name);
}

std::string processInstanceName(const std::filesystem::path& program) { return program.stem().string(); }

CProcessPerformanceCollector::CProcessPerformanceCollector(PerformanceSources sources)
    : sources_(std::move(sources)) {
    processors_ = sources_.processorCount ? sources_.processorCount() : 1;
    // The count divides the CPU rate in collect(), so it must not be zero.
    if (processors_ == 0) processors_ = 1;
    // The total's counter is looked up like the process's.
    findEnglishCounter(kTotalProcessorTime.object, kTotalProcessorTime.name);
}

void CProcessPerformanceCollector::addProcess(const std::string& instance, int pid) {
    if (watched_.count(instance)) return;
    // The lookups come before the insertion, so a throw here leaves the process unwatched.
    for (const PerformanceCounter& c : kProcessCounters) findEnglishCounter(c.object, c.name);
    watched_[instance].pid = pid;
}

void CProcessPerformanceCollector::collect() {
    sys::MemoryStatus memory;
    // Checked before anything is updated: a throw leaves all snapshots and baselines as they were.
    if (!sources_.memoryStatus(memory)) throw std::runtime_error(kPerformanceInfoFailed);

    sys::MachineCpuTimes total;
    if (sources_.machineCpuTimes(total)) {
        // Both differences are unsigned, so a counter that ran backwards would wrap to a huge
        // value. In that case, or when no time has passed, the earlier share stays.
        if (lastTotal_ && total.total100ns > lastTotal_->total100ns && total.busy100ns >= lastTotal_->busy100ns)
            totalCpu_ = 100.0 * static_cast<double>(total.busy100ns - lastTotal_->busy100ns) /
                        static_cast<double>(total.total100ns - lastTotal_->total100ns);
        lastTotal_ = total;
    } else {
        totalCpu_ = 0;
        // Without a baseline the next good reading gives no share yet; it just starts a new
        // interval.
        lastTotal_.reset();
    }

    for (auto& [instance, w] : watched_) {
        const auto at = sources_.now();
        sys::ProcessCounters c;
        if (!sources_.processCounters(c, w.pid)) {
            w.snapshot = PerformanceSnapshot{};
            // Dropping the baseline keeps a later rate from spanning the gap.
            w.last.reset();
            continue;
        }
        PerformanceSnapshot s;
        s.handleCount = c.handleCount;
        s.threadCount = c.threadCount;
        s.privateWorkingSet = static_cast<uint32_t>(c.privateWorkingSet & 0xFFFFFFFFu);
        // The rate needs the previous sample; without it the read fails and gives 0.
        if (w.last) {
            const uint64_t before = w.last->kernelTime100ns + w.last->userTime100ns;
            const uint64_t after = c.kernelTime100ns + c.userTime100ns;
            // Seconds times 1e7 gives units of 100 ns, the same as the processor times. With
            // 5,000,000 units used in 1 s on 2 processors: 5,000,000 / 10,000,000 * 100 / 2 = 25.
            const double wall = std::chrono::duration<double>(at - w.lastAt).count() * 1e7;
            if (wall > 0 && after >= before)
                s.cpu = static_cast<double>(after - before) / wall * 100.0 / processors_;
        }
        w.snapshot = s;
        w.last = c;
        w.lastAt = at;
    }
}

PerformanceSnapshot CProcessPerformanceCollector::snapshot(const std::string& instance) const {
    const auto it = watched_.find(instance);
    return it == watched_.end() ? PerformanceSnapshot{} : it->second.snapshot;
}

std::vector<std::string> CProcessPerformanceCollector::counterPaths() const {
    std::vector<std::string> paths{counterPath(kTotalProcessorTime, "_Total")};
    // The map orders the processes by instance name, not by when they were added.
    for (const auto& [instance, w] : watched_)
        for (const PerformanceCounter& c : kProcessCounters) paths.push_back(counterPath(c, instance));
    return paths;
}

bool takePerformanceSnapshot(PerformanceSnapshot& snapshot, std::chrono::milliseconds pause,
                             PerformanceSources sources) {
    try {
        CProcessPerformanceCollector collector(std::move(sources));
        const std::string instance = processInstanceName(platform::process::ownExecutablePath());
        collector.addProcess(instance);
        collector.collect();
        std::this_thread::sleep_for(pause);
        collector.collect();
        // Assigned after both collections succeeded, so a failure leaves the caller's value alone.
        snapshot = collector.snapshot(instance);
        return true;
    } catch (const std::exception& e) {
        QUORVEL_LOG(2, 0, std::string("performance snapshot: ") + e.what());
        return false;
    }
}

// The shift drops a partial kilobyte: 4095 bytes give 3. The largest 32-bit input gives 4194303,
// which fits the signed result.
int32_t workingSetKilobytes(const PerformanceSnapshot& s) { return static_cast<int32_t>(s.privateWorkingSet >> 10); }

int32_t roundedCpu(const PerformanceSnapshot& s) { return static_cast<int32_t>(std::lround(s.cpu)); }

}  // namespace client
