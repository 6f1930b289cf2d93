#include "platform/PollTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(PollMilliseconds, RoundsUpClampsAndEndsAtZero) {
    const auto now = steady_clock::now();
    struct Case {
        steady_clock::duration fromNow;
        int atLeast;
        int atMost;
    } cases[] = {
        {-5s, 0, 0},                    // passed: 0
        {0ns, 0, 1},                    // now: at most the one millisecond rounding gives
        {300us, 1, 1},                  // under a millisecond left: 1, never 0
        {2500us, 1, 3},                 // rounded up, never more than a millisecond over
        {1000h, INT_MAX, INT_MAX},       // too far for poll: INT_MAX
    };
    for (const Case& c : cases) {
        const int ms = platform::pollMilliseconds(now + c.fromNow);
        EXPECT_GE(ms, c.atLeast) << c.fromNow.count();
        EXPECT_LE(ms, c.atMost) << c.fromNow.count();
    }
}

TEST(PollMilliseconds, NeverZeroWhileTimeRemains) {
    const auto deadline = steady_clock::now() + 3ms;
    while (steady_clock::now() < deadline) {
        const int ms = platform::pollMilliseconds(deadline);
        if (steady_clock::now() < deadline) { EXPECT_GE(ms, 1); }
    }
}

}  // namespace
