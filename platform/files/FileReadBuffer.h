#pragma once
// A buffer that file data is read into. The kernel's copy from the page
// cache into it runs four to six times slower on some processors when the
// destination lies a few bytes past the source's place in its page, as it
// does in memory from the heap (a large block starts 16 bytes into a page).
// Data read from file offset `at` is therefore put where its place in the
// page is the same as the file's (at % 4096), with room for framing bytes
// just before it and after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace platform::files {

class FileReadBuffer {
public:
    static constexpr size_t kPage = 4096;

    // Where `size` bytes read from file offset `at` go, with `before` bytes
    // of room just before them and `after` bytes after them. Valid until the
    // next call.
    uint8_t* place(uint64_t at, size_t size, size_t before = 0, size_t after = 0) {
        const size_t lead = roundUp(before);
        const size_t need = roundUp(lead + kPage + size + after);
        if (need > capacity_) {
            memory_.reset(static_cast<uint8_t*>(std::aligned_alloc(kPage, need)));
            if (!memory_) {
                capacity_ = 0;
                throw std::bad_alloc();
            }
            capacity_ = need;
        }
        return memory_.get() + lead + size_t(at % kPage);
    }

private:
    static size_t roundUp(size_t n) { return (n + kPage - 1) / kPage * kPage; }
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> memory_;
    size_t capacity_ = 0;
};

}  // namespace platform::files
