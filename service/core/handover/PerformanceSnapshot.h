#pragma once
// Performance snapshot of the service's own process (command 43, answered
// with command 44 on a new connection): CPU share of the whole machine over
// one second, private working set, threads and open handles (descriptors).
#include <chrono>
#include <cstdint>

namespace trans {
class CQVLCommClass;
}

namespace client {

class CQVLService;

struct PerformanceSnapshot {
    double cpu = 0;                 // per cent of the whole machine
    uint32_t privateWorkingSet = 0; // bytes, low 32 bits
    uint32_t threadCount = 0;
    uint32_t handleCount = 0;
};

// Pause between the two samples (one second; tests shorten it).
std::chrono::milliseconds& performanceSampleInterval();

// Measures this process; false (snapshot unchanged) when it cannot be read.
bool takePerformanceSnapshot(PerformanceSnapshot& snapshot);

// The answer's figures: whole kilobytes, CPU rounded half away from zero.
int32_t workingSetKilobytes(const PerformanceSnapshot& snapshot);
int32_t roundedCpu(const PerformanceSnapshot& snapshot);

// Takes the six main locks in their order and leaves them again; returns
// only when every one could be taken.
void probeServiceLocks();

// Command 43: snapshot, lock probe, command 44 to the asking server.
void handlePerformanceSnapshot(CQVLService& service, trans::CQVLCommClass& connection);

}  // namespace client
