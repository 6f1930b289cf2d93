#pragma once
// When spooler jobs kept paused for room in the job store are resumed. After
// a refusal the job data folder's room is looked at once a second; the jobs
// are resumed once it has kMoreRoom more than was seen right after the
// refusal. A refused write needs only a few KiB (a job's records), so room
// of kMoreRoom or more seen right after it came back meanwhile (or the write
// failed for another cause): such a refusal is resumed at the first look,
// at most once every kAtOnceEvery, so that a store failing with room to
// spare is not tried each second.
#include <chrono>
#include <cstdint>

namespace client {

inline constexpr uint64_t kMoreRoom = 64 * 1024;
inline constexpr std::chrono::seconds kAtOnceEvery{60};

struct RoomRefusal {
    uint64_t room = 0;    // free bytes seen right after the refusal
    bool atOnce = false;  // resumed at the next look, whatever the room
    std::chrono::steady_clock::time_point lastAtOnce{};
};

// The refusal that saw `room` free at `now`, after `before`.
inline RoomRefusal refusalWith(uint64_t room, std::chrono::steady_clock::time_point now, const RoomRefusal& before) {
    RoomRefusal r;
    r.room = room;
    r.atOnce = room >= kMoreRoom && (before.lastAtOnce == std::chrono::steady_clock::time_point{} ||
                                     now - before.lastAtOnce >= kAtOnceEvery);
    r.lastAtOnce = r.atOnce ? now : before.lastAtOnce;
    return r;
}

// Whether a look that finds `room` free resumes the kept jobs.
inline bool roomAgain(const RoomRefusal& refusal, uint64_t room) {
    return refusal.atOnce || room >= refusal.room + kMoreRoom;
}

}  // namespace client
