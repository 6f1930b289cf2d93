#include "platform/files/FileReadBuffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Data from each file offset lands at the same place in its page, with the
// room asked for before and after it writable, also as the sizes change.
TEST(FileReadBuffer, PutsDataAtTheFilesPlaceInThePageWithRoomAround) {
    struct Case {
        uint64_t at;
        size_t size, before, after;
    } cases[] = {
        {0, 256 << 10, 0, 0},            // a page-aligned read
        {10240, 10 << 10, 0, 0},         // half a page in
        {1047200, 1 << 20, 7, 2},        // a framed chunk: header before, line end after
        {4095, 1, 4097, 1},              // framing longer than a page
        {(5ull << 32) + 16, 3 << 20, 0, 0},  // past 4 GiB, and larger than before
        {16, 8, 0, 0},                   // smaller again: the same memory serves
    };
    platform::files::FileReadBuffer buffer;
    for (const Case& c : cases) {
        uint8_t* data = buffer.place(c.at, c.size, c.before, c.after);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % platform::files::FileReadBuffer::kPage,
                  c.at % platform::files::FileReadBuffer::kPage)
            << c.at;
        std::memset(data - c.before, 0xA5, c.before + c.size + c.after);
    }
}

}  // namespace
