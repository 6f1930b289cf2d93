#pragma once
// Named events that other processes can wait on (CreateEvent / OpenEvent /
// PulseEvent / WaitForSingleObject on an event with a name).
//
// A name maps onto a file in run/event/ (the name upper-cased, then a 64-bit
// FNV-1a hash of it in hex, so any name works). Pulsing closes the file after
// opening it for writing; a waiter watches the file with inotify and wakes
// on that. Like PulseEvent, a pulse wakes only those already waiting and
// leaves nothing behind; unlike an auto-reset event it wakes every waiter,
// not one, so a waiter checks its own condition again after waking.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/WinError.h"

namespace platform::sync {

using win::WAIT_OBJECT_0;

// The file a name maps onto.
std::filesystem::path eventPath(std::u16string_view name);

class NamedEvent {
public:
    NamedEvent() = default;
    ~NamedEvent();
    NamedEvent(NamedEvent&& other) noexcept;
    NamedEvent& operator=(NamedEvent&& other) noexcept;
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // CreateEvent: makes the event (or opens the existing one) and watches it.
    // ERROR_SUCCESS, or why the file could not be made.
    [[nodiscard]] static uint32_t create(std::u16string_view name, NamedEvent& out);
    // OpenEvent: ERROR_FILE_NOT_FOUND when nobody made the event.
    [[nodiscard]] static uint32_t open(std::u16string_view name, NamedEvent& out);

    bool isOpen() const { return watch_ >= 0; }
    // Wakes every thread that waits on the event now, in any process.
    [[nodiscard]] uint32_t pulse();
    // WAIT_OBJECT_0 after a pulse, WAIT_TIMEOUT, or an error code. Pulses
    // since the last wait (after opening) count. A negative timeout waits
    // without limit.
    [[nodiscard]] uint32_t wait(std::chrono::milliseconds timeout);
    void close();

private:
    [[nodiscard]] uint32_t watch(const std::filesystem::path& file);

    std::filesystem::path file_;
    int watch_ = -1;
};

}  // namespace platform::sync
