/*
 * Computes a two-level XXH3-128 checksum by three routes: DataSummer for bytes handed over in
 * memory, sumOfFile for a complete file, and GrowingFileSum for a file still being written. Each
 * cuts the data at the same 8 MiB boundaries and ends in combineSegments, so the same bytes give
 * the same sum. Threads may finish segments in any order, because each result is stored at its
 * segment's index. A GrowingFileSum is driven by grown(), then finish(), then take().
 */
#include "platform/checksum/DataSum.h"

#include <unistd.h>
#include <xxhash.h>
#if defined(__x86_64__) || defined(__i386__)
// The same XXH3, with the widest vector unit the processor has (chosen at
// run time): about five times the speed of the library's plain build.
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

#include "platform/files/FileReadBuffer.h"
#include "platform/sync/KeptThreads.h"

namespace platform::checksum {

namespace {

// The canonical form is big-endian on every machine. Segment sums are hashed again as bytes, so
// native order would make the result depend on the processor.
DataSum canonical(XXH128_hash_t hash) {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, hash);
    DataSum out;
    std::copy(std::begin(c.digest), std::end(c.digest), out.begin());
    return out;
}

// A segment is read in pieces that stay in the processor's cache while
// they are summed.
constexpr size_t kReadPiece = 256u << 10;

struct StateDeleter {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};
using StatePtr = std::unique_ptr<XXH3_state_t, StateDeleter>;

// A new state must be reset before its first update.
StatePtr newState() {
    StatePtr s(XXH3_createState());
    if (!s) throw std::bad_alloc();
    XXH3_128bits_reset(s.get());
    return s;
}

}  // namespace

DataSum segmentSum(const void* data, size_t size) { return canonical(XXH3_128bits(data, size)); }

// The sums lie side by side in the vector and are hashed as one run: three segments make 48 bytes.
// An empty list hashes zero bytes, which is the sum of empty data.
DataSum combineSegments(const std::vector<DataSum>& segments) {
    return canonical(XXH3_128bits(segments.data(), segments.size() * kSumSize));
}

struct DataSummer::State {
    StatePtr segment = newState();
    uint64_t inSegment = 0;  // bytes of the open segment
};

DataSummer::DataSummer() : state_(std::make_unique<State>()) {}
// Defaulted here because State is complete only in this file. A moved-from summer has no State:
// assign to it or destroy it, nothing else.
DataSummer::~DataSummer() = default;
DataSummer::DataSummer(DataSummer&&) noexcept = default;
DataSummer& DataSummer::operator=(DataSummer&&) noexcept = default;

void DataSummer::add(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // Stops at the segment boundary: with 6 MiB in the open segment, a 3 MiB piece gives 2 MiB
        // to it and 1 MiB to the next.
        const size_t n = size_t(std::min<uint64_t>(size, kSegmentSize - state_->inSegment));
        XXH3_128bits_update(state_->segment.get(), bytes, n);
        state_->inSegment += n;
        size_ += n;
        bytes += n;
        size -= n;
        // A full segment is closed at once, so between calls inSegment stays below 8 MiB and 0
        // means that no segment is open.
        if (state_->inSegment == kSegmentSize) {
            segments_.push_back(canonical(XXH3_128bits_digest(state_->segment.get())));
            XXH3_128bits_reset(state_->segment.get());
            state_->inSegment = 0;
        }
    }
}

DataSum DataSummer::sum() const {
    // Exactly 8 MiB is one segment; adding the sum of an empty tail would give another result than
    // sumOfFile.
    if (state_->inSegment == 0) return combineSegments(segments_);
    std::vector<DataSum> all = segments_;
    // Taking the digest leaves the state as it was, and the open segment goes into a copy, so more
    // bytes can be added afterwards.
    all.push_back(canonical(XXH3_128bits_digest(state_->segment.get())));
    return combineSegments(all);
}

std::optional<DataSum> segmentSumOfFile(int fd, uint64_t offset, size_t size, int* error) {
    // One buffer per thread: the kept helper threads use it again.
    thread_local platform::files::FileReadBuffer buffer;
    const StatePtr state = newState();
    size_t done = 0;
    while (done < size) {
        uint8_t* piece = buffer.place(offset + done, kReadPiece);
        const ssize_t n = ::pread(fd, piece, std::min(kReadPiece, size - done), off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // pread returns 0 at the end of the file and sets no errno, so ENODATA stands for it.
            // A short read is no error: the loop goes on from where it stopped.
            if (error) *error = n < 0 ? errno : ENODATA;
            return std::nullopt;
        }
        XXH3_128bits_update(state.get(), piece, size_t(n));
        done += size_t(n);
    }
    return canonical(XXH3_128bits_digest(state.get()));
}

std::optional<DataSum> sumOfFile(int fd, uint64_t size, unsigned threads, int* error) {
    // Rounded up: 3 * 8 MiB + 12345 bytes make 4 segments, the last of 12345 bytes. Size 0 makes
    // none.
    const size_t count = size_t((size + kSegmentSize - 1) / kSegmentSize);
    std::vector<DataSum> segments(count);
    std::atomic<size_t> next{0};
    std::atomic<int> failure{0};
    // Each worker takes the next segment until none is left or one failed.
    auto work = [&] {
        // fetch_add hands out each index once, so no two threads write the same element and no
        // lock is needed.
        for (size_t i; failure.load() == 0 && (i = next.fetch_add(1)) < count;) {
            const uint64_t offset = uint64_t(i) * kSegmentSize;
            int e = 0;
            const auto s = segmentSumOfFile(fd, offset, size_t(std::min<uint64_t>(kSegmentSize, size - offset)), &e);
            if (!s) {
                int none = 0;
                // Keeps the first error only. 0 means "no failure" here, so an error without a
                // code becomes EIO.
                failure.compare_exchange_strong(none, e ? e : EIO);
                return true;
            }
            segments[i] = *s;
        }
        return true;
    };
    std::vector<sync::Pending<bool>> helpers;
    // Starts at 1 because this thread works too; there are never more workers than segments.
    for (unsigned t = 1; t < std::min<size_t>(threads, count); ++t) {
        auto p = sync::Pending<bool>::start(sync::helperThreads(), work);
        if (!p.started()) break;
        helpers.push_back(std::move(p));
    }
    work();
    // The helpers use this call's local variables and fill `segments`, so each must be done before
    // the result is read or the function returns.
    for (auto& h : helpers) h.take();
    if (const int e = failure.load()) {
        if (error) *error = e;
        return std::nullopt;
    }
    return combineSegments(segments);
}

// 100 MiB asks for 3 threads, 1 GiB for 4, anything under 64 MiB for 1. hardware_concurrency() may
// return 0, hence the lower bound on `cores`.
unsigned threadsFor(uint64_t size) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency() / 2);
    const uint64_t wanted = std::max<uint64_t>(1, size / (32u << 20));
    return unsigned(std::min<uint64_t>({wanted, 4, cores}));
}

// Shared by the owner and its workers; `mu` guards all fields that change. The descriptor is
// closed when the last holder lets go. A negative one is accepted: its reads fail and take() gives
// nullopt.
struct GrowingFileSum::State {
    explicit State(int fd) : reader(fd) {}
    ~State() {
        if (reader >= 0) ::close(reader);
    }
    // Sums the segments that are ready until none is left or one failed.
    void serve() {
        std::unique_lock lock(mu);
        while (error == 0 && next < ready) {
            const size_t i = next++;
            const uint64_t offset = uint64_t(i) * kSegmentSize;
            const size_t n = size_t(std::min<uint64_t>(kSegmentSize, total - offset));
            // Reading without the lock lets the writer's grown() go on at once and other workers
            // take segments.
            lock.unlock();
            int e = 0;
            const auto sum = segmentSumOfFile(reader, offset, n, &e);
            lock.lock();
            if (!sum) {
                error = e ? e : EIO;
            } else {
                // `ready` grows with the file and a later segment may finish first, so the vector
                // is stretched to fit.
                if (sums.size() <= i) sums.resize(i + 1);
                sums[i] = *sum;
            }
            ++done;
        }
    }

    const int reader;
    std::mutex mu;
    std::condition_variable idle;
    std::vector<DataSum> sums;
    uint64_t total = 0;   // bytes written
    size_t ready = 0;     // segments that may be summed
    size_t next = 0;      // the next to take
    size_t done = 0;      // summed or failed
    unsigned running = 0;  // helper threads at work
    bool finished = false;
    int error = 0;
};

GrowingFileSum::GrowingFileSum(int reader) : state_(std::make_shared<State>(reader)) {}

GrowingFileSum::~GrowingFileSum() {
    std::unique_lock lock(state_->mu);
    // Workers check `error` before each segment, so the wait below lasts no longer than the
    // segments being read now.
    state_->error = state_->error ? state_->error : ECANCELED;  // no further segment is taken
    state_->idle.wait(lock, [&] { return state_->running == 0; });
}

void GrowingFileSum::startWorkers(size_t wanted) {
    // Called with the lock held.
    State& s = *state_;
    // A running worker comes back for more, so one untaken segment is reckoned to each. With next
    // 0, ready 4 and wanted 3, three are started.
    while (s.running < wanted && s.next + s.running < s.ready) {
        try {
            // The worker holds its own share of the state, since it still has to release the mutex
            // after the decrement that lets the destructor go on.
            sync::helperThreads().run([state = state_] {
                state->serve();
                std::lock_guard lock(state->mu);
                --state->running;
                state->idle.notify_all();
            });
        } catch (const std::system_error&) {
            return;  // take() sums what is left on its own thread
        }
        // Counting after the start is in time: the worker needs the lock, which the caller still
        // holds.
        ++s.running;
    }
}

void GrowingFileSum::grown(uint64_t size) {
    std::lock_guard lock(state_->mu);
    if (state_->finished || size <= state_->total) return;
    state_->total = size;
    // Rounded down: at 20 MiB two segments are ready, and the unfinished third waits. Bytes
    // already reported must not change any more.
    state_->ready = size_t(size / kSegmentSize);
    startWorkers(1);
}

void GrowingFileSum::finish(uint64_t size) {
    std::lock_guard lock(state_->mu);
    if (state_->finished) return;
    state_->finished = true;
    state_->total = std::max(size, state_->total);
    // Rounded up, as the last segment may now be short.
    state_->ready = size_t((state_->total + kSegmentSize - 1) / kSegmentSize);
    const uint64_t left = state_->total - std::min<uint64_t>(state_->total, uint64_t(state_->next) * kSegmentSize);
    startWorkers(threadsFor(left));
}

std::optional<DataSum> GrowingFileSum::take() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mu);
        if (!s.finished) return std::nullopt;
    }
    // Sums here whatever no helper has taken, so the result comes even when no helper could be
    // started.
    s.serve();
    std::unique_lock lock(s.mu);
    // Nothing is left to take, but helpers may still be reading their last segments.
    s.idle.wait(lock, [&] { return s.running == 0; });
    if (s.error != 0 || s.done != s.ready) return std::nullopt;
    s.sums.resize(s.ready);
    return combineSegments(s.sums);
}

std::string toHex(const DataSum& sum) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : sum) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::optional<DataSum> fromHex(std::string_view text) {
    // Checked first, so the indexes below stay inside the text.
    if (text.size() != 2 * kSumSize) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    DataSum sum;
    for (size_t i = 0; i < kSumSize; ++i) {
        const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        sum[i] = uint8_t(high << 4 | low);
    }
    return sum;
}

}  // namespace platform::checksum
