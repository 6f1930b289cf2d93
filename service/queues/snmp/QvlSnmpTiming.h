#pragma once
// The clock and the sleep of the SNMP checker's waits (whole seconds of the
// C runtime's time, milliseconds of sleep); tests run them virtually.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <thread>

struct QvlSnmpTiming {
    std::function<int64_t()> now = [] { return static_cast<int64_t>(std::time(nullptr)); };
    std::function<void(uint32_t ms)> sleep = [](uint32_t ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
};
