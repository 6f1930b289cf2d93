#pragma once
// Time left until a deadline, as poll() takes it: whole milliseconds rounded
// up, so a wait never ends before its deadline and never polls 0 ms while
// time remains; 0 once the deadline has passed; at most INT_MAX.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

namespace platform {

template <class Clock, class Duration>
int pollMilliseconds(std::chrono::time_point<Clock, Duration> deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<int64_t>(left, 0, INT_MAX));
}

}  // namespace platform
