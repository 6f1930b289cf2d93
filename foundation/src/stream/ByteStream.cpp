#include "foundation/src/stream/ByteStream.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

void appendLittleEndian(std::vector<uint8_t>& bytes, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t textLength(size_t bytes) {
    if (bytes > std::numeric_limits<uint32_t>::max()) throw std::length_error("text too long for a byte stream");
    return static_cast<uint32_t>(bytes);
}

}  // namespace

ByteStreamWriter& ByteStreamWriter::writeU8(uint8_t value) {
    bytes_.push_back(value);
    return *this;
}

ByteStreamWriter& ByteStreamWriter::writeU16(uint16_t value) {
    appendLittleEndian(bytes_, value, 2);
    return *this;
}

ByteStreamWriter& ByteStreamWriter::writeU32(uint32_t value) {
    appendLittleEndian(bytes_, value, 4);
    return *this;
}

ByteStreamWriter& ByteStreamWriter::writeU64(uint64_t value) {
    appendLittleEndian(bytes_, value, 8);
    return *this;
}

ByteStreamWriter& ByteStreamWriter::writeBytes(const void* data, size_t count) {
    if (count == 0) return *this;
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + count);
    return *this;
}

ByteStreamWriter& ByteStreamWriter::writeText(std::string_view text) {
    writeU32(textLength(static_cast<uint64_t>(text.size()) + 1));
    writeBytes(text.data(), text.size());
    return writeU8(0);
}

ByteStreamWriter& ByteStreamWriter::writeWideText(std::u16string_view text) {
    writeU32(textLength((static_cast<uint64_t>(text.size()) + 1) * 2));
    bytes_.reserve(bytes_.size() + text.size() * 2 + 2);
    for (char16_t unit : text) appendLittleEndian(bytes_, unit, 2);
    return writeU16(0);
}

std::vector<uint8_t> ByteStreamWriter::takeBytes() {
    std::vector<uint8_t> out = std::move(bytes_);
    bytes_.clear();
    return out;
}

ByteStreamReader::ByteStreamReader(const uint8_t* begin, const uint8_t* end) : begin_(begin), pos_(begin), end_(end) {
    if (end_ < begin_) end_ = begin_;
}

ByteStreamReader::ByteStreamReader(const void* data, size_t length)
    : ByteStreamReader(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + (data ? length : 0)) {}

void ByteStreamReader::require(size_t count) const {
    if (count > remaining()) throw std::runtime_error("Trying to read outside buffer");
}

uint64_t ByteStreamReader::readLittleEndian(size_t width) {
    require(width);
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(pos_[i]) << (8 * i);
    pos_ += width;
    return value;
}

uint8_t ByteStreamReader::readU8() { return static_cast<uint8_t>(readLittleEndian(1)); }
uint16_t ByteStreamReader::readU16() { return static_cast<uint16_t>(readLittleEndian(2)); }
uint32_t ByteStreamReader::readU32() { return static_cast<uint32_t>(readLittleEndian(4)); }
uint64_t ByteStreamReader::readU64() { return readLittleEndian(8); }

ByteStreamReader& ByteStreamReader::readU8(uint8_t& out) {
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
    require(count);
    if (count) std::memcpy(destination, pos_, count);
    pos_ += count;
}

std::string ByteStreamReader::readText() {
    uint32_t length = readU32();
    if (length < 1 || length - 1 > remaining()) throw std::runtime_error("Trying to read outside buffer");
    std::string text(reinterpret_cast<const char*>(pos_), length - 1);
    pos_ += length - 1;
    readU8();  // terminator, not checked
    return text;
}

std::u16string ByteStreamReader::readWideText() {
    uint32_t length = readU32();
    if (length < 2 || length - 2 > remaining()) throw std::runtime_error("Trying to read outside buffer");
    size_t bytes = length - 2;
    std::u16string text(bytes / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(pos_[2 * i] | (pos_[2 * i + 1] << 8));
    }
    pos_ += bytes;
    readU16();  // terminator, not checked
    return text;
}
