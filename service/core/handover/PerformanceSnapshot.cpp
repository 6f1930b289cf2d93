#include "service/core/handover/PerformanceSnapshot.h"

#include <cmath>
#include <mutex>
#include <thread>

#include "platform/system/System.h"
#include "service/core/base/CQVLService.h"
#include "service/core/jobs/JobFiles.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

std::chrono::milliseconds& performanceSampleInterval() {
    static std::chrono::milliseconds interval{1000};
    return interval;
}

bool takePerformanceSnapshot(PerformanceSnapshot& snapshot) {
    try {
        const uint32_t processors = platform::system::processorCount();
        platform::system::ProcessCounters first, second;
        const auto start = std::chrono::steady_clock::now();
        if (!platform::system::processCounters(first)) throw std::runtime_error("process counters");
        std::this_thread::sleep_for(performanceSampleInterval());
        const bool sampled = platform::system::processCounters(second);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        PerformanceSnapshot result;
        if (sampled) {
            const double busy = static_cast<double>((second.kernelTime100ns + second.userTime100ns) -
                                                    (first.kernelTime100ns + first.userTime100ns));
            const double wall = std::chrono::duration<double>(elapsed).count() * 1e7;
            if (wall > 0 && second.kernelTime100ns + second.userTime100ns >= first.kernelTime100ns + first.userTime100ns)
                result.cpu = busy / wall * 100.0 / (processors ? processors : 1);
            result.privateWorkingSet = static_cast<uint32_t>(second.privateWorkingSet & 0xFFFFFFFFu);
            result.threadCount = second.threadCount;
            result.handleCount = second.handleCount;
        }
        snapshot = result;
        return true;
    } catch (...) {
        return false;
    }
}

int32_t workingSetKilobytes(const PerformanceSnapshot& s) { return static_cast<int32_t>(s.privateWorkingSet >> 10); }

int32_t roundedCpu(const PerformanceSnapshot& s) { return static_cast<int32_t>(std::lround(s.cpu)); }

void probeServiceLocks() {
    auto& printThread = CQVLService::printThreadLock();
    auto& threadList = CQVLService::threadListLock();
    auto& jobList = CQVLService::jobListLock();
    auto& installation = CQVLService::installationLock();
    auto& lprJobNumber = CQVLService::lprJobNumberLock();
    auto& queueUpdate = CQVLService::queueUpdateLock();
    printThread.lock();
    threadList.lock();
    jobList.lock();
    installation.lock();
    lprJobNumber.lock();
    queueUpdate.lock();
    jobList.unlock();
    printThread.unlock();
    threadList.unlock();
    installation.unlock();
    lprJobNumber.unlock();
    queueUpdate.unlock();
}

void handlePerformanceSnapshot(CQVLService& service, trans::CQVLCommClass& connection) {
    PerformanceSnapshot snapshot;
    takePerformanceSnapshot(snapshot);
    probeServiceLocks();
    connection.sendCommand44(1, std::string(), utf8FromWide(service.getProductVersion()),
                             static_cast<int32_t>(snapshot.threadCount), static_cast<int32_t>(snapshot.handleCount),
                             workingSetKilobytes(snapshot), roundedCpu(snapshot));
}

}  // namespace client
