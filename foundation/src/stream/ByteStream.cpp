/*
 * Appends numbers and counted texts to a growing vector, and reads them back in the same order
 * over memory the reader does not own. Each write wraps the vector in a temporary ByteWriter, so
 * the vector is the writer's whole state. Reads share one cursor, and a failed read ends in
 * outside(), which rebuilds that cursor before it throws, so a caller who catches can go on
 * reading.
 */
#include "foundation/src/stream/ByteStream.h"

#include <limits>
#include <stdexcept>

using platform::bytes::ByteReader;
using platform::bytes::ByteWriter;

namespace {

// The count arrives in 64 bits, so the terminator added by the caller is still visible to the
// check; 0xFFFFFFFF is the largest count that passes.
uint32_t textLength(uint64_t bytes) {
    if (bytes > std::numeric_limits<uint32_t>::max()) throw std::length_error("text too long for a byte stream");
    return static_cast<uint32_t>(bytes);
}

}  // namespace

ByteStreamWriter& ByteStreamWriter::writeU8(uint8_t value) {
    ByteWriter(bytes_).u8(value);
    return *this;
}

ByteStreamWriter& ByteStreamWriter::writeU16(uint16_t value) {
    ByteWriter(bytes_).u16(value);
    return *this;
}

ByteStreamWriter& ByteStreamWriter::writeU32(uint32_t value) {
    ByteWriter(bytes_).u32(value);
    return *this;
}

ByteStreamWriter& ByteStreamWriter::writeU64(uint64_t value) {
    ByteWriter(bytes_).u64(value);
    return *this;
}

ByteStreamWriter& ByteStreamWriter::writeBytes(const void* data, size_t count) {
    ByteWriter(bytes_).bytes(data, count);
    return *this;
}

ByteStreamWriter& ByteStreamWriter::writeText(std::string_view text) {
    // "abc" gives 4: three characters and the 0. The check runs before anything is appended, so a
    // refused text leaves the vector as it was.
    const uint32_t length = textLength(static_cast<uint64_t>(text.size()) + 1);
    ByteWriter(bytes_).u32(length).bytes(text.data(), text.size()).u8(0);
    return *this;
}

ByteStreamWriter& ByteStreamWriter::writeWideText(std::u16string_view text) {
    // Counted in bytes, not units: two units give (2 + 1) x 2 = 6.
    const uint32_t length = textLength((static_cast<uint64_t>(text.size()) + 1) * 2);
    ByteWriter(bytes_).u32(length).units(text).u16(0);
    return *this;
}

std::vector<uint8_t> ByteStreamWriter::takeBytes() {
    std::vector<uint8_t> out = std::move(bytes_);
    // A moved-from vector has an unspecified content; clearing it makes the writer reusable.
    bytes_.clear();
    return out;
}

// A null begin, or an end not behind it, gives an empty view.
ByteStreamReader::ByteStreamReader(const uint8_t* begin, const uint8_t* end)
    : cursor_(begin, begin && end > begin ? static_cast<size_t>(end - begin) : 0) {}

ByteStreamReader::ByteStreamReader(const void* data, size_t length) : cursor_(data, length) {}

void ByteStreamReader::outside(size_t position) {
    // A failed cursor refuses every later read; this stream lets the caller
    // go on from where the failed read left it.
    cursor_ = ByteReader(cursor_.data(), cursor_.size());
    (void)cursor_.seek(position);
    throw std::runtime_error("Trying to read outside buffer");
}

template <typename T>
T ByteStreamReader::number() {
    T value = 0;
    if (!cursor_.read(value)) outside(cursor_.position());
    return value;
}

uint8_t ByteStreamReader::readU8() { return number<uint8_t>(); }
uint16_t ByteStreamReader::readU16() { return number<uint16_t>(); }
uint32_t ByteStreamReader::readU32() { return number<uint32_t>(); }
uint64_t ByteStreamReader::readU64() { return number<uint64_t>(); }

ByteStreamReader& ByteStreamReader::readU8(uint8_t& out) {
    // When the read throws, the assignment does not happen and `out` keeps its value.
    out = readU8();
    return *this;
}

ByteStreamReader& ByteStreamReader::readU16(uint16_t& out) {
    out = readU16();
    return *this;
}

ByteStreamReader& ByteStreamReader::readU32(uint32_t& out) {
    out = readU32();
    return *this;
}

ByteStreamReader& ByteStreamReader::readU64(uint64_t& out) {
    out = readU64();
    return *this;
}

void ByteStreamReader::readBytes(void* destination, size_t count) {
    if (!cursor_.bytes(destination, count)) outside(cursor_.position());
}

std::string ByteStreamReader::readText() {
    const uint32_t length = readU32();
    std::string text;
    // A count of 0 is refused before length - 1 could wrap. The count is already consumed, so the
    // next read starts behind it.
    if (length < 1 || !cursor_.bytes(length - 1, text)) outside(cursor_.position());
    readU8();  // terminator, not checked
    return text;
}

std::u16string ByteStreamReader::readWideText() {
    const uint32_t length = readU32();
    if (length < 2 || !cursor_.fits(length - 2)) outside(cursor_.position());
    const size_t bytes = length - 2;
    std::u16string text;
    // A count of 7 leaves 5 content bytes: two units are read and the fifth byte is skipped, so
    // the terminator is read from its own place.
    if (!cursor_.units(bytes / 2, text) || !cursor_.skip(bytes % 2)) outside(cursor_.position());
    readU16();  // terminator, not checked
    return text;
}
