#pragma once
// The clock and the sleep of the SNMP checker's waits (whole seconds of the
// monotonic clock, which a step of the wall clock does not move;
// milliseconds of sleep); tests run them virtually.
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

struct QvlSnmpTiming {
    std::function<int64_t()> now = [] {
        using namespace std::chrono;
        return static_cast<int64_t>(duration_cast<seconds>(steady_clock::now().time_since_epoch()).count());
    };
    std::function<void(uint32_t ms)> sleep = [](uint32_t ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
};
