// The cancel and the sender's commit: exactly one wins, and a cancel that
// comes while the commit's record is written answers only once it is.
#include "service/network/CancelFlag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using quorvel::network::CancelFlag;
using namespace std::chrono_literals;

// Sets commit() and cancel() against each other on one CancelFlag and checks which wins and
// whether the onCommit callback ran. In the overlapping case the callback signals that it has
// started, then blocks on a second promise until the test releases it, so the cancel is sure to
// arrive in the middle. The other case cancels first.
TEST(CancelFlag, ACancelDuringTheCommitsRecordWaitsForItAndComesTooLate) {
    CancelFlag flag;
    std::promise<void> recording, recorded;
    std::atomic<bool> recordDone{false};
    flag.onCommit([&] {
        recording.set_value();
        recorded.get_future().wait();
        recordDone = true;
    });
    std::thread sender([&] { EXPECT_TRUE(flag.commit()); });
    recording.get_future().wait();
    auto cancelled = std::async(std::launch::async, [&] {
        const bool won = flag.cancel();
        EXPECT_TRUE(recordDone.load()) << "the cancel answered before the commit's record was written";
        return won;
    });
    EXPECT_EQ(cancelled.wait_for(200ms), std::future_status::timeout) << "the cancel did not wait";
    recorded.set_value();
    EXPECT_FALSE(cancelled.get());
    sender.join();
    EXPECT_TRUE(flag.committed());
    EXPECT_EQ(flag.load(), 0);
}

TEST(CancelFlag, ACancelFirstLeavesTheRecordUnwritten) {
    CancelFlag flag;
    bool recorded = false;
    flag.onCommit([&] { recorded = true; });
    EXPECT_TRUE(flag.cancel());
    EXPECT_FALSE(flag.commit());
    EXPECT_FALSE(recorded);
    // The value tells the winner: 1 after a cancel that won, 0 after the commit above.
    EXPECT_EQ(flag.load(), 1);
}

}  // namespace
