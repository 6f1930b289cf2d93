#pragma once
// Little-endian numbers, byte runs and UTF-16LE units in a buffer: the one
// reader and writer under the system's byte formats (pipe messages, job
// records, spooler messages, security descriptors, settings records).
//
// ByteReader never reads past its end. A read that needs more bytes than
// remain fails: it leaves the position where it was and marks the reader
// failed; once failed, every later read fails too, so a decoder may read a
// whole record and check ok() once. The value forms give 0 (or empty) on a
// failed read. A count read from the data is checked against what is left
// before anything is allocated for it (fits(), or the read of that many
// bytes failing first), so a huge count costs nothing.
//
// CheckedReader is the same reader for decoders that give a record up at its
// first bad field: a read that fails throws ReadError instead, and leaves the
// position where that read started.
//
// ByteWriter appends to a std::vector<uint8_t> or a std::string owned by
// the caller, low byte first, with no alignment or padding.
//
// Counts, terminators and presence bytes of texts are each format's own
// rules and live with the format; here are only the units.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::bytes {

class ByteReader {
public:
    ByteReader() = default;
    // The bytes must outlive the reader; null data reads as empty.
    ByteReader(const uint8_t* data, size_t size);
    ByteReader(const void* data, size_t size) : ByteReader(static_cast<const uint8_t*>(data), size) {}
    explicit ByteReader(const std::vector<uint8_t>& bytes) : ByteReader(bytes.data(), bytes.size()) {}
    // A reader of a temporary would outlive its bytes.
    explicit ByteReader(std::vector<uint8_t>&&) = delete;
    explicit ByteReader(std::string_view bytes) : ByteReader(bytes.data(), bytes.size()) {}

    size_t size() const { return size_; }
    size_t position() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }
    bool atEnd() const { return pos_ == size_; }
    bool ok() const { return !failed_; }
    bool failed() const { return failed_; }
    // The first byte, and the byte at the position.
    const uint8_t* data() const { return data_; }
    const uint8_t* here() const { return data_ + pos_; }

    // True when `count` items of `unitSize` bytes (unitSize > 0) remain.
    bool fits(uint64_t count, size_t unitSize = 1) const { return count <= remaining() / unitSize; }

    [[nodiscard]] bool read(uint8_t& out);
    [[nodiscard]] bool read(uint16_t& out);
    [[nodiscard]] bool read(uint32_t& out);
    [[nodiscard]] bool read(uint64_t& out);
    [[nodiscard]] bool read(int16_t& out);
    [[nodiscard]] bool read(int32_t& out);
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    int16_t i16();
    int32_t i32();

    // `count` raw bytes.
    [[nodiscard]] bool bytes(void* out, size_t count);
    [[nodiscard]] bool bytes(size_t count, std::vector<uint8_t>& out);
    [[nodiscard]] bool bytes(size_t count, std::string& out);
    // The next `count` bytes in place (valid as long as the buffer).
    [[nodiscard]] bool view(size_t count, const uint8_t*& out);
    // The bytes from the position to the end; the reader is then at its end.
    std::vector<uint8_t> rest();

    // `count` UTF-16LE units.
    [[nodiscard]] bool units(size_t count, std::u16string& out);
    // A field of `byteCount` bytes holding UTF-16LE units: `out` gets the
    // units before the first 0 unit (all whole units when there is none; a
    // last odd byte is no unit), `terminated` whether a 0 unit was found.
    // The whole field is consumed.
    [[nodiscard]] bool unitField(size_t byteCount, std::u16string& out, bool* terminated = nullptr);
    // UTF-16LE units from the position up to the first 0 unit, which is
    // consumed; without one, every whole unit left (a last odd byte stays).
    // `terminated` tells which. Never fails; a failed reader gives nothing.
    std::u16string unitsToNul(bool* terminated = nullptr);

    [[nodiscard]] bool skip(size_t count);
    // Moves to an absolute position (at most size()).
    [[nodiscard]] bool seek(size_t position);

private:
    bool take(size_t count, const uint8_t*& at);
    template <typename T>
    bool number(T& out);
    template <typename T>
    T value();

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    bool failed_ = false;
};

// What a CheckedReader throws: what() is the reader's failure text, or the
// text its decoder gave for a field its own rules refuse.
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr char kReadOutsideBuffer[] = "Trying to read outside buffer";

class CheckedReader {
public:
    // The bytes must outlive the reader. A read past the end throws
    // ReadError(failureText), which must outlive the reader too.
    CheckedReader(const uint8_t* data, size_t size, const char* failureText = kReadOutsideBuffer)
        : c_(data, size), failureText_(failureText) {}
    CheckedReader(const void* data, size_t size, const char* failureText = kReadOutsideBuffer)
        : CheckedReader(static_cast<const uint8_t*>(data), size, failureText) {}

    size_t size() const { return c_.size(); }
    size_t position() const { return c_.position(); }
    size_t remaining() const { return c_.remaining(); }
    bool atEnd() const { return c_.atEnd(); }
    bool fits(uint64_t count, size_t unitSize = 1) const { return c_.fits(count, unitSize); }
    const uint8_t* here() const { return c_.here(); }

    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    int16_t i16();
    int32_t i32();

    void bytes(void* out, size_t count);
    std::vector<uint8_t> bytes(size_t count);
    std::string chars(size_t count);
    // The next `count` bytes in place.
    const uint8_t* view(size_t count);
    std::vector<uint8_t> rest() { return c_.rest(); }
    std::u16string units(size_t count);
    // As ByteReader::unitField and ByteReader::unitsToNul (which never fails).
    std::u16string unitField(size_t byteCount, bool* terminated = nullptr);
    std::u16string unitsToNul(bool* terminated = nullptr) { return c_.unitsToNul(terminated); }
    void skip(size_t count);
    void seek(size_t position);

    // Throws ReadError(failureText) unless `good`, and ReadError(text).
    void check(bool good) const {
        if (!good) fail();
    }
    [[noreturn]] void fail() const { fail(failureText_); }
    [[noreturn]] void fail(const char* text) const;

private:
    // After a failed read: throws, with the reader back at `position` and
    // able to read on.
    [[noreturn]] void failedAt(size_t position);
    // One read; `read` reports whether it succeeded.
    template <typename Read>
    void attempt(Read read);
    template <typename Out, typename Read>
    Out take(Read read);
    template <typename T>
    T number();

    ByteReader c_;
    const char* failureText_;
};

class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t>& out) : vector_(&out) {}
    explicit ByteWriter(std::string& out) : string_(&out) {}

    ByteWriter& u8(uint8_t value);
    ByteWriter& u16(uint16_t value);
    ByteWriter& u32(uint32_t value);
    ByteWriter& u64(uint64_t value);
    ByteWriter& i16(int16_t value) { return u16(static_cast<uint16_t>(value)); }
    ByteWriter& i32(int32_t value) { return u32(static_cast<uint32_t>(value)); }
    ByteWriter& bytes(const void* data, size_t count);
    ByteWriter& bytes(const std::vector<uint8_t>& data) { return bytes(data.data(), data.size()); }
    ByteWriter& zeros(size_t count);
    // The units as UTF-16LE, no terminator.
    ByteWriter& units(std::u16string_view text);

    // Bytes in the buffer (what was there before included).
    size_t size() const;
    // Overwrite a number already written at `at`; false when it is not
    // wholly inside the buffer.
    [[nodiscard]] bool setU16At(size_t at, uint16_t value);
    [[nodiscard]] bool setU32At(size_t at, uint32_t value);

private:
    void append(uint64_t value, size_t width);
    bool setAt(size_t at, uint64_t value, size_t width);

    std::vector<uint8_t>* vector_ = nullptr;
    std::string* string_ = nullptr;
};

}  // namespace platform::bytes
