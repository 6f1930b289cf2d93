/*
 * Decodes and encodes little-endian data in memory that the caller owns. Almost every ByteReader
 * read goes through take(), which checks the bounds, moves the position and sets the lasting
 * failure flag; seek() and unitsToNul() do their own checks on the same fields. CheckedReader runs
 * its throwing reads on an inner ByteReader through attempt(), which turns a false result into a
 * throw once the reader is usable again. ByteWriter holds a pointer to either a vector or a string
 * and picks the target by which one is set.
 */
#include "platform/bytes/ByteCursor.h"

#include <cstring>

namespace platform::bytes {

// Null data forces the size to 0, so the bounds checks refuse any non-empty read before the
// pointer is used.
ByteReader::ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

// Compares `count` with what remains instead of adding it to the position, so a huge count cannot
// wrap: at position 2 of 4 bytes, SIZE_MAX > 2 fails. A count of 0 succeeds even at the end,
// unless the reader has already failed.
bool ByteReader::take(size_t count, const uint8_t*& at) {
    if (failed_ || count > remaining()) {
        failed_ = true;
        return false;
    }
    // Set on success only; after a false return `at` still holds whatever the caller put there.
    at = data_ + pos_;
    pos_ += count;
    return true;
}

template <typename T>
bool ByteReader::number(T& out) {
    const uint8_t* p = nullptr;
    uint64_t value = 0;
    const bool good = take(sizeof(T), p);
    // Each byte is widened to 64 bits before its shift, since shifting an int by 32 or more is
    // undefined. Bytes 02 03 give 0x02 | 0x03 << 8 = 0x0302.
    if (good)
        for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
    // Runs after a failure too, which is how `out` becomes 0. For signed types the bit pattern is
    // kept: 0xFFFE becomes -2 in an int16_t.
    out = static_cast<T>(value);
    return good;
}

template <typename T>
T ByteReader::value() {
    T v = 0;
    (void)number(v);
    return v;
}

bool ByteReader::read(uint8_t& out) { return number(out); }
bool ByteReader::read(uint16_t& out) { return number(out); }
bool ByteReader::read(uint32_t& out) { return number(out); }
bool ByteReader::read(uint64_t& out) { return number(out); }
bool ByteReader::read(int16_t& out) { return number(out); }
bool ByteReader::read(int32_t& out) { return number(out); }
uint8_t ByteReader::u8() { return value<uint8_t>(); }
uint16_t ByteReader::u16() { return value<uint16_t>(); }
uint32_t ByteReader::u32() { return value<uint32_t>(); }
uint64_t ByteReader::u64() { return value<uint64_t>(); }
int16_t ByteReader::i16() { return value<int16_t>(); }
int32_t ByteReader::i32() { return value<int32_t>(); }

bool ByteReader::bytes(void* out, size_t count) {
    const uint8_t* p = nullptr;
    if (!take(count, p)) return false;
    // memcpy must not be given null pointers even for 0 bytes, and an empty reader may hold a null
    // data_.
    if (count) std::memcpy(out, p, count);
    return true;
}

// On failure `out` keeps its old contents, unlike number(), which stores 0.
bool ByteReader::bytes(size_t count, std::vector<uint8_t>& out) {
    const uint8_t* p = nullptr;
    if (!take(count, p)) return false;
    out.assign(p, p + count);
    return true;
}

bool ByteReader::bytes(size_t count, std::string& out) {
    const uint8_t* p = nullptr;
    if (!take(count, p)) return false;
    out.assign(reinterpret_cast<const char*>(p), count);
    return true;
}

bool ByteReader::view(size_t count, const uint8_t*& out) { return take(count, out); }

std::vector<uint8_t> ByteReader::rest() {
    std::vector<uint8_t> out;
    if (!failed_) (void)bytes(remaining(), out);
    return out;
}

bool ByteReader::units(size_t count, std::u16string& out) {
    const uint8_t* p = nullptr;
    // Halves what remains instead of doubling `count`: SIZE_MAX / 2 + 1 doubled wraps to 0, which
    // take() would accept, and the resize below would then ask for the huge count.
    if (count > remaining() / 2 || !take(2 * count, p)) {
        // Needed because the first test can fail without take() having run.
        failed_ = true;
        return false;
    }
    out.resize(count);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    return true;
}

bool ByteReader::unitField(size_t byteCount, std::u16string& out, bool* terminated) {
    const uint8_t* p = nullptr;
    if (!take(byteCount, p)) return false;
    // Rounds down, so a field of 3 bytes has one whole unit and its last byte is never looked at.
    const size_t whole = byteCount / 2;
    size_t n = 0;
    while (n < whole && (p[2 * n] | p[2 * n + 1]) != 0) ++n;
    const bool found = n < whole;
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    if (terminated) *terminated = found;
    return true;
}

std::u16string ByteReader::unitsToNul(bool* terminated) {
    std::u16string out;
    bool found = false;
    // Checks the bounds itself instead of calling take(), because running out of bytes here must
    // not mark the reader failed.
    while (!failed_ && remaining() >= 2) {
        const auto unit = static_cast<char16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
        pos_ += 2;
        if (unit == 0) {
            found = true;
            break;
        }
        out.push_back(unit);
    }
    if (terminated) *terminated = found;
    return out;
}

bool ByteReader::skip(size_t count) {
    const uint8_t* p = nullptr;
    return take(count, p);
}

bool ByteReader::seek(size_t position) {
    // The end itself is a valid position. A failed reader cannot be revived by seeking, which is
    // why CheckedReader::failedAt() builds a new one.
    if (failed_ || position > size_) {
        failed_ = true;
        return false;
    }
    pos_ = position;
    return true;
}

void CheckedReader::fail(const char* text) const { throw ReadError(text); }

// `position` was valid before the failed read, so the seek on the fresh reader succeeds and its
// result can be ignored.
void CheckedReader::failedAt(size_t position) {
    // A failed ByteReader refuses every later read; a caller that catches
    // may go on from where the failed read started.
    c_ = ByteReader(c_.data(), c_.size());
    (void)c_.seek(position);
    fail();
}

template <typename Read>
void CheckedReader::attempt(Read read) {
    // Noted before the read because failedAt() replaces the reader with one that starts at 0.
    const size_t at = c_.position();
    if (!read()) failedAt(at);
}

template <typename Out, typename Read>
Out CheckedReader::take(Read read) {
    Out out{};
    attempt([&] { return read(out); });
    return out;
}

template <typename T>
T CheckedReader::number() {
    // The lambda's parameter type picks the matching ByteReader::read() overload.
    return take<T>([this](T& value) { return c_.read(value); });
}

uint8_t CheckedReader::u8() { return number<uint8_t>(); }
uint16_t CheckedReader::u16() { return number<uint16_t>(); }
uint32_t CheckedReader::u32() { return number<uint32_t>(); }
uint64_t CheckedReader::u64() { return number<uint64_t>(); }
int16_t CheckedReader::i16() { return number<int16_t>(); }
int32_t CheckedReader::i32() { return number<int32_t>(); }

void CheckedReader::bytes(void* out, size_t count) {
    attempt([&] { return c_.bytes(out, count); });
}

std::vector<uint8_t> CheckedReader::bytes(size_t count) {
    return take<std::vector<uint8_t>>([&](std::vector<uint8_t>& out) { return c_.bytes(count, out); });
}

std::string CheckedReader::chars(size_t count) {
    return take<std::string>([&](std::string& out) { return c_.bytes(count, out); });
}

const uint8_t* CheckedReader::view(size_t count) {
    return take<const uint8_t*>([&](const uint8_t*& out) { return c_.view(count, out); });
}

std::u16string CheckedReader::units(size_t count) {
    return take<std::u16string>([&](std::u16string& out) { return c_.units(count, out); });
}

std::u16string CheckedReader::unitField(size_t byteCount, bool* terminated) {
    return take<std::u16string>([&](std::u16string& out) { return c_.unitField(byteCount, out, terminated); });
}

void CheckedReader::skip(size_t count) {
    attempt([&] { return c_.skip(count); });
}

void CheckedReader::seek(size_t position) {
    attempt([&] { return c_.seek(position); });
}

// `width` must be at most 8, as a 64-bit value cannot be shifted by 64. With width 2, 0x0302 is
// stored as 02 03.
void ByteWriter::append(uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        const auto byte = static_cast<uint8_t>(value >> (8 * i));
        if (vector_) vector_->push_back(byte);
        else string_->push_back(static_cast<char>(byte));
    }
}

ByteWriter& ByteWriter::u8(uint8_t value) {
    append(value, 1);
    return *this;
}
ByteWriter& ByteWriter::u16(uint16_t value) {
    append(value, 2);
    return *this;
}
ByteWriter& ByteWriter::u32(uint32_t value) {
    append(value, 4);
    return *this;
}
ByteWriter& ByteWriter::u64(uint64_t value) {
    append(value, 8);
    return *this;
}

ByteWriter& ByteWriter::bytes(const void* data, size_t count) {
    // Returns before `data` is used, so an empty vector's possibly null data() is fine. For a
    // vector target, a non-empty `data` must not point into that same vector, which insert()
    // forbids.
    if (count == 0) return *this;
    const auto* p = static_cast<const uint8_t*>(data);
    if (vector_) vector_->insert(vector_->end(), p, p + count);
    else string_->append(reinterpret_cast<const char*>(p), count);
    return *this;
}

ByteWriter& ByteWriter::zeros(size_t count) {
    if (vector_) vector_->resize(vector_->size() + count, 0);
    else string_->append(count, '\0');
    return *this;
}

ByteWriter& ByteWriter::units(std::u16string_view text) {
    if (vector_) vector_->reserve(vector_->size() + 2 * text.size());
    else string_->reserve(string_->size() + 2 * text.size());
    for (char16_t unit : text) append(unit, 2);
    return *this;
}

size_t ByteWriter::size() const { return vector_ ? vector_->size() : string_->size(); }

bool ByteWriter::setAt(size_t at, uint64_t value, size_t width) {
    // The first test keeps size() - at from wrapping. With 6 bytes, a width of 4 fits at 2 but not
    // at 3, where only 3 bytes are left. Nothing is written on a false return.
    if (at > size() || width > size() - at) return false;
    for (size_t i = 0; i < width; ++i) {
        const auto byte = static_cast<uint8_t>(value >> (8 * i));
        if (vector_) (*vector_)[at + i] = byte;
        else (*string_)[at + i] = static_cast<char>(byte);
    }
    return true;
}

bool ByteWriter::setU16At(size_t at, uint16_t value) { return setAt(at, value, 2); }
bool ByteWriter::setU32At(size_t at, uint32_t value) { return setAt(at, value, 4); }

}  // namespace platform::bytes
