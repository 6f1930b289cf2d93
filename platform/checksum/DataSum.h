#pragma once
// The checksum of print data held on disk.
//
// XXH3-128 (libxxhash) of each segment of 8 MiB, and XXH3-128 again of the
// segments' checksums in their order. It finds damage (a truncated, flipped,
// replaced or half-written file) at memory speed, about a tenth of what
// SHA-256 costs; it is no defence against someone who can write the spool
// folder and the job records alike. The segments let a check spread a
// large file over several threads, and let a writer sum what it has written
// while it writes on.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::checksum {

inline constexpr size_t kSumSize = 16;
inline constexpr uint64_t kSegmentSize = 8u << 20;
using DataSum = std::array<uint8_t, kSumSize>;

// The checksum of one segment's bytes (no more than kSegmentSize).
DataSum segmentSum(const void* data, size_t size);
// The checksum of the data from the checksums of its segments, in order.
DataSum combineSegments(const std::vector<DataSum>& segments);

// The checksum of bytes given in order, in pieces of any size.
class DataSummer {
public:
    DataSummer();
    ~DataSummer();
    DataSummer(DataSummer&&) noexcept;
    DataSummer& operator=(DataSummer&&) noexcept;

    void add(const void* data, size_t size);
    uint64_t size() const { return size_; }
    // The checksum of all bytes added so far.
    DataSum sum() const;

private:
    struct State;
    std::unique_ptr<State> state_;
    std::vector<DataSum> segments_;
    uint64_t size_ = 0;
};

// Reads `size` bytes of the open file `fd` from `offset` (pread: the file's
// offset stays) and returns their segment checksum; nullopt with the errno
// in `error` (ENODATA when the file ends before them).
std::optional<DataSum> segmentSumOfFile(int fd, uint64_t offset, size_t size, int* error = nullptr);

// The checksum of the first `size` bytes of the open file `fd`, read with
// pread, its segments spread over up to `threads` threads (this one among
// them; fewer when no more can be had). nullopt with the errno in `error`
// (ENODATA when the file ends before `size` bytes).
std::optional<DataSum> sumOfFile(int fd, uint64_t size, unsigned threads, int* error = nullptr);
// The threads a check of `size` bytes is worth: one for each 32 MiB, at
// most 4 and at most half the processors (at least 1).
unsigned threadsFor(uint64_t size);

// The checksum of a file while it is written, taken on helper threads as
// its segments fill, through a descriptor of its own open for reading: the
// writer says how far the file is written (grown), then that it is whole
// (finish: what is left is summed, spread over several threads while the
// writer goes on, a flush of the file above all), and takes the checksum
// (take). While the file grows, one thread at most sums.
class GrowingFileSum {
public:
    // Takes `reader` (closed at the end).
    explicit GrowingFileSum(int reader);
    // Waits for its threads.
    ~GrowingFileSum();
    GrowingFileSum(const GrowingFileSum&) = delete;
    GrowingFileSum& operator=(const GrowingFileSum&) = delete;

    void grown(uint64_t size);
    void finish(uint64_t size);
    // Waits for the sum of the `size` given to finish() (summing on this
    // thread too); nullopt when a part could not be read, or before finish().
    std::optional<DataSum> take();

private:
    struct State;
    void startWorkers(size_t wanted);
    std::shared_ptr<State> state_;
};

// Lower-case hexadecimal (for logs and texts on the wire), and back: 32
// hexadecimal digits of either case; nullopt for anything else.
std::string toHex(const DataSum& sum);
std::optional<DataSum> fromHex(std::string_view text);

}  // namespace platform::checksum
