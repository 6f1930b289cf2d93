#pragma once
// Small system helpers beside the text functions: screen resolution, thread
// names, a one-shot thread signal, a thread starter and byte-order helpers.
//
// On failure: results only (false, 0), except ThreadStarter::start:
// std::logic_error when the thread was started already, std::system_error when
// no thread can be made.
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

namespace quorvel::text {

// The current mode of the primary display in pixels and true; 0, 0 and false
// when it cannot be read.
bool getScreenResolution(uint32_t& width, uint32_t& height);

// Names a thread (operating-system thread id) for debuggers and tools such as
// ps/top. Names longer than 15 bytes are cut. Failures are ignored.
void setThreadName(uint32_t threadId, const char* name);
void setCurrentThreadName(const char* name);

// The operating-system id of the calling thread.
uint32_t currentThreadId();

// A flag that, once set, stays set; any number of threads may wait for it.
class ThreadSignal {
public:
    void set();
    void wait();
    bool isSet() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

// Starts a thread running `routine(argument)` at once and stores the new
// thread's operating-system id at `threadId` (when not null) before start()
// returns. The thread object (the handle) stays with the starter; join or
// detach it through handle().
class ThreadStarter {
public:
    using Routine = unsigned (*)(void*);
    ThreadStarter(Routine routine, uint32_t* threadId);
    ThreadStarter(const ThreadStarter&) = delete;
    ThreadStarter& operator=(const ThreadStarter&) = delete;
    // Joins a thread that was neither joined nor detached.
    ~ThreadStarter();

    std::thread& start(void* argument);
    std::thread& handle() { return thread_; }
    // The routine's result once the thread has ended (0 before).
    unsigned exitCode() const { return exitCode_; }

private:
    Routine routine_;
    uint32_t* threadId_;
    std::thread thread_;
    unsigned exitCode_ = 0;
};

// --- Byte order: the system runs on little-endian hosts only ----------------
constexpr bool isBigEndianHost() { return false; }

constexpr uint16_t swapBytes16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
constexpr uint32_t swapBytes32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}
// The 64-bit value made of the two halves, with its 8 bytes reversed.
constexpr uint64_t swapBytes64(uint32_t high, uint32_t low) {
    return (static_cast<uint64_t>(swapBytes32(low)) << 32) | swapBytes32(high);
}

constexpr int16_t littleEndianShort(int16_t v) { return v; }
constexpr uint16_t littleEndianUShort(uint16_t v) { return v; }
constexpr int32_t littleEndianLong(int32_t v) { return v; }
constexpr uint32_t littleEndianULong(uint32_t v) { return v; }
constexpr float littleEndianFloat(float v) { return v; }
constexpr uint64_t littleEndianULongLong(uint32_t low, uint32_t high) {
    return (static_cast<uint64_t>(high) << 32) | low;
}

}  // namespace quorvel::text
