// When jobs kept paused for room in the job store are resumed.
#include <gtest/gtest.h>

#include "service/core/jobs/RoomAgain.h"

namespace {

using namespace std::chrono_literals;
using client::kMoreRoom;
using client::RoomRefusal;
using Clock = std::chrono::steady_clock;

// The refusal time and the free room are passed in as values, so the 61 s row needs neither a wait
// nor a full disk.
TEST(RoomAgain, ARefusalIsResumedOnceTheRoomCameBackAndNeverEachSecondWithRoomToSpare) {
    const Clock::time_point t0 = Clock::now();
    struct Case {
        const char* name;
        uint64_t roomAtRefusal;
        Clock::duration sinceLastAtOnce;  // 0: never tried at once
        uint64_t roomAtTheLook;
        bool resumed;
    };
    // With 10 MiB free at the refusal, the same 10 MiB resumes the job if none was tried at once
    // before; 1 s after such a try it takes kMoreRoom on top, and 61 s after it the same 10 MiB
    // will do again.
    const Case cases[] = {
        {"a full disk waits", 4 * 1024, 0s, 4 * 1024, false},
        {"a full disk that got room", 4 * 1024, 0s, 4 * 1024 + kMoreRoom, true},
        {"room back before it was looked at", 10 << 20, 0s, 10 << 20, true},
        {"refused again with room to spare", 10 << 20, 1s, 10 << 20, false},
        {"and then more room", 10 << 20, 1s, (10 << 20) + kMoreRoom, true},
        {"with room to spare a minute later", 10 << 20, 61s, 10 << 20, true},
    };
    for (const Case& c : cases) {
        RoomRefusal before;
        // Left unset for 0s, since t0 - 0s would claim a try made just now.
        if (c.sinceLastAtOnce != 0s) before.lastAtOnce = t0 - c.sinceLastAtOnce;
        const RoomRefusal r = client::refusalWith(c.roomAtRefusal, t0, before);
        EXPECT_EQ(client::roomAgain(r, c.roomAtTheLook), c.resumed) << c.name;
    }
}

}  // namespace
