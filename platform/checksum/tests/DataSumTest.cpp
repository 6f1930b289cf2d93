#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/checksum/DataSum.h"

namespace cs = platform::checksum;

namespace {

std::vector<uint8_t> bytesOf(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return out;
}

// The definition, straight from libxxhash: XXH3-128 of each 8 MiB, then
// XXH3-128 of those checksums (canonical, big-endian) in order.
cs::DataSum reference(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> sums;
    for (size_t at = 0; at < data.size(); at += cs::kSegmentSize) {
        XXH128_canonical_t c;
        const size_t n = std::min<size_t>(cs::kSegmentSize, data.size() - at);
        XXH128_canonicalFromHash(&c, XXH3_128bits(data.data() + at, n));
        sums.insert(sums.end(), std::begin(c.digest), std::end(c.digest));
    }
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits(sums.data(), sums.size()));
    cs::DataSum out;
    std::copy(std::begin(c.digest), std::end(c.digest), out.begin());
    return out;
}

// A temporary file with `data`, open for reading.
struct TempFile {
    explicit TempFile(const std::vector<uint8_t>& data) {
        char name[] = "/tmp/quorvel-datasum-XXXXXX";
        fd = ::mkstemp(name);
        path = name;
        if (fd >= 0 && !data.empty()) {
            EXPECT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
        }
    }
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }
    int fd = -1;
    std::string path;
};

}  // namespace

// Stored checksums must not change meaning: one fixed value.
TEST(DataSum, KeepsItsDefinition) {
    const std::string text = "Quorvel";
    cs::DataSummer s;
    s.add(text.data(), text.size());
    EXPECT_EQ(s.sum(), reference(std::vector<uint8_t>(text.begin(), text.end())));
    EXPECT_EQ(cs::toHex(s.sum()), "6ffc924b1ef3f0b9d519c68eaf1e5002");
}

// Every way to take the checksum gives the same one, at and around the
// segment boundaries, whatever the pieces and threads.
TEST(DataSum, IsTheSameWhicheverWayItIsTaken) {
    const size_t seg = cs::kSegmentSize;
    for (const size_t size : {size_t(0), size_t(1), seg - 1, seg, seg + 1, 3 * seg + 12345}) {
        SCOPED_TRACE(size);
        const auto data = bytesOf(size, uint32_t(size));
        const cs::DataSum expected = reference(data);
        for (const size_t piece : {size_t(1000), size_t(1) << 20, seg + 7}) {
            cs::DataSummer summer;
            for (size_t at = 0; at < size; at += piece) summer.add(data.data() + at, std::min(piece, size - at));
            EXPECT_EQ(summer.sum(), expected) << piece;
            EXPECT_EQ(summer.size(), size);
        }
        TempFile file(data);
        ASSERT_GE(file.fd, 0);
        for (const unsigned threads : {1u, 3u, 8u}) {
            int error = 0;
            const auto sum = cs::sumOfFile(file.fd, size, threads, &error);
            ASSERT_TRUE(sum.has_value()) << threads << ": " << error;
            EXPECT_EQ(*sum, expected) << threads;
        }
    }
}

// A changed byte anywhere, and a file shorter than its size, are found.
TEST(DataSum, FindsAFlippedByteAndAShortFile) {
    const size_t size = 2 * cs::kSegmentSize + 99;
    auto data = bytesOf(size, 7);
    const cs::DataSum whole = reference(data);
    for (const size_t at : {size_t(0), cs::kSegmentSize - 1, cs::kSegmentSize, size - 1}) {
        data[at] ^= 0x10;
        TempFile file(data);
        data[at] ^= 0x10;
        const auto sum = cs::sumOfFile(file.fd, size, 2);
        ASSERT_TRUE(sum.has_value());
        EXPECT_NE(*sum, whole) << at;
    }
    TempFile file(std::vector<uint8_t>(data.begin(), data.end() - 1));
    int error = 0;
    EXPECT_FALSE(cs::sumOfFile(file.fd, size, 3, &error).has_value());
    EXPECT_EQ(error, ENODATA);
    error = 0;
    EXPECT_FALSE(cs::sumOfFile(-1, size, 1, &error).has_value());
    EXPECT_EQ(error, EBADF);
}

// The checksum of a file taken while it is written is that of the whole
// file; one whose bytes are gone by the time they are read has none, and
// none is given before the file is whole.
TEST(DataSum, IsTakenWhileAFileIsWritten) {
    const size_t seg = cs::kSegmentSize;
    for (const size_t size : {size_t(0), size_t(5), seg, 3 * seg + 5}) {
        SCOPED_TRACE(size);
        const auto data = bytesOf(size, uint32_t(size) + 1);
        TempFile file({});
        ASSERT_GE(file.fd, 0);
        cs::GrowingFileSum sum(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
        for (size_t at = 0; at < size; at += 3u << 20) {
            const size_t n = std::min<size_t>(3u << 20, size - at);
            ASSERT_EQ(::write(file.fd, data.data() + at, n), ssize_t(n));
            sum.grown(at + n);
        }
        EXPECT_FALSE(sum.take().has_value());
        sum.finish(size);
        const auto taken = sum.take();
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(*taken, reference(data));
    }
    TempFile file(bytesOf(2 * seg, 9));
    cs::GrowingFileSum sum(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::ftruncate(file.fd, off_t(seg)), 0);
    sum.grown(seg);
    sum.finish(2 * seg);
    EXPECT_FALSE(sum.take().has_value());
}
