#pragma once
// Little-endian byte streams of the pipe messages and the job records.
//
//   u8/u16/u32/u64   1/2/4/8 bytes, low byte first
//   narrow text      u32 N = characters + 1, the characters, one 0 byte
//   wide text        u32 N = (UTF-16 units + 1) x 2, the units (LE), one 0 unit
//
// No alignment, padding, byte-order mark or version field. Numbers and
// bounds are the platform byte cursor's; these classes add the text rules
// and report a short read by throwing.
//
// On failure: a short read throws std::runtime_error, a text too long for its
// u32 count std::length_error, as below.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes/ByteCursor.h"

// Appends values at the end of one growable byte vector.
class ByteStreamWriter {
public:
    ByteStreamWriter& writeU8(uint8_t value);
    ByteStreamWriter& writeU16(uint16_t value);
    ByteStreamWriter& writeU32(uint32_t value);
    ByteStreamWriter& writeU64(uint64_t value);
    ByteStreamWriter& writeBytes(const void* data, size_t count);
    // Throws std::length_error for a text whose length does not fit in the u32.
    ByteStreamWriter& writeText(std::string_view text);
    ByteStreamWriter& writeWideText(std::u16string_view text);

    // Moves the collected bytes out; the writer is empty afterwards.
    std::vector<uint8_t> takeBytes();
    size_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

// A forward-only view over bytes owned by someone else (they must outlive the
// reader). Every read that needs more bytes than remain throws
// std::runtime_error("Trying to read outside buffer"); integer reads and
// readBytes leave the position unchanged when they throw.
class ByteStreamReader {
public:
    ByteStreamReader(const uint8_t* begin, const uint8_t* end);
    ByteStreamReader(const void* data, size_t length);

    uint8_t readU8();
    uint16_t readU16();
    uint32_t readU32();
    uint64_t readU64();
    ByteStreamReader& readU8(uint8_t& out);
    ByteStreamReader& readU16(uint16_t& out);
    ByteStreamReader& readU32(uint32_t& out);
    ByteStreamReader& readU64(uint64_t& out);
    ByteStreamReader& operator>>(uint8_t& out) { return readU8(out); }
    ByteStreamReader& operator>>(uint16_t& out) { return readU16(out); }
    ByteStreamReader& operator>>(uint32_t& out) { return readU32(out); }
    ByteStreamReader& operator>>(uint64_t& out) { return readU64(out); }

    void readBytes(void* destination, size_t count);
    // The content is taken by the declared length (inner 0 units stay); the
    // terminator is read but not checked. An odd byte count of a wide text
    // leaves its last byte out of the result.
    std::string readText();
    std::u16string readWideText();

    size_t remaining() const { return cursor_.remaining(); }
    size_t position() const { return cursor_.position(); }
    bool atEnd() const { return cursor_.atEnd(); }

private:
    // Throws; the next read starts again at `position`.
    [[noreturn]] void outside(size_t position);
    template <typename T>
    T number();

    platform::bytes::ByteReader cursor_;
};
