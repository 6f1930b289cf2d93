#pragma once
// Waiting in tests without sleeps as synchronisation: poll a condition until
// it holds, with a deadline generous enough for a loaded machine.
//
//   EXPECT_TRUE(quorvel::testing::eventually([&] { return count() == 2; }));
#include <chrono>
#include <thread>

namespace quorvel::testing {

// Polls `pred` every 10 ms until it holds (true) or `timeout` is up; the
// last look is after the deadline, so a condition met just then counts.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// As eventually(), but gives up as soon as `alive` no longer holds (the
// program that was to bring `pred` about has ended).
template <class Alive, class Pred>
bool eventuallyWhile(Alive alive, Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    bool met = false;
    eventually([&] { return (met = pred()) || !alive(); }, timeout);
    return met;
}

}  // namespace quorvel::testing
