/*
 * Builds and reads single protocol messages in one byte vector that holds the header as well as
 * the payload. A sender calls reset, writes fields and ends with finalize, which fills in size and
 * index and freezes the message; a receiver calls parse, then reads the fields in the order they
 * were written. Readers share one position that starts behind the header and moves on as fields
 * succeed. Strings carry a 16-bit length in bytes, and UTF-16 text takes the slower way through a
 * converter when it holds zeros or surrogates.
 */
#include "trans/src/CQVLMessage.h"

#include <cstring>
#include <stdexcept>

#include "platform/bytes/ByteCursor.h"
#include "trans/src/UTFConverter.h"

namespace trans {

namespace {

using platform::bytes::ByteReader;
using platform::bytes::ByteWriter;

// The message's bytes from `position` on.
ByteReader readerAt(const std::vector<uint8_t>& bytes, uint32_t position) {
    ByteReader r(bytes);
    (void)r.seek(position);
    return r;
}

// The size field after the index byte.
uint32_t sizeField(const std::vector<uint8_t>& bytes) { return readerAt(bytes, 1).u32(); }

// True when the UTF-16 text needs no rewriting on its way to the wire: no
// 0 unit (the converter stops there) and no surrogate (pairs are re-encoded,
// lone ones replaced or dropped).
bool plainUtf16(std::u16string_view s) {
    for (char16_t c : s)
        if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) return false;
    return true;
}

}  // namespace

void CQVLMessage::append(const void* data, size_t n) {
    if (finished_ || n == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
}

void CQVLMessage::reset(size_t sizeHint) {
    bytes_.clear();
    bytes_.reserve(sizeHint + 5);
    finished_ = false;
    // Index and size are placeholders that finalize overwrites: reset(4) writes 0 and then 9 as
    // the total.
    ByteWriter(bytes_).u8(0).u32(static_cast<uint32_t>(sizeHint + 5));
}

void CQVLMessage::finalize() {
    if (bytes_.size() < 5) {
        // A message that was never reset: give it its header.
        bytes_.insert(bytes_.begin(), 5 - bytes_.size(), 0);
    }
    if (bytes_.size() > 0xFFFFFFFFull) throwCastErrorSize(bytes_.size(), "unsigned int", "unsigned int");
    (void)ByteWriter(bytes_).setU32At(1, static_cast<uint32_t>(bytes_.size()));
    // index is copied in last, so it may be set at any point before finalize.
    bytes_[0] = index;
    finished_ = true;
}

// The message stays open after this: more fields may be appended, and storeMessage refuses it
// until finalize has run.
void CQVLMessage::setRaw(const uint8_t* data, size_t length, uint8_t idx) {
    bytes_.clear();
    bytes_.reserve(length + 5);
    index = idx;
    finished_ = false;
    ByteWriter(bytes_).u8(idx).u32(static_cast<uint32_t>(length + 5)).bytes(data, length);
}

void CQVLMessage::writeBool(bool v) { writeUInt8(v ? 1 : 0); }
void CQVLMessage::writeInt8(int8_t v) { writeUInt8(static_cast<uint8_t>(v)); }
void CQVLMessage::writeUInt8(uint8_t v) {
    if (!finished_) bytes_.push_back(v);
}
void CQVLMessage::writeInt16(int16_t v) { writeUInt16(static_cast<uint16_t>(v)); }
void CQVLMessage::writeUInt16(uint16_t v) {
    if (!finished_) ByteWriter(bytes_).u16(v);
}
void CQVLMessage::writeInt32(int32_t v) { writeUInt32(static_cast<uint32_t>(v)); }
void CQVLMessage::writeUInt32(uint32_t v) {
    if (!finished_) ByteWriter(bytes_).u32(v);
}
void CQVLMessage::writeInt64(int64_t v) {
    if (!finished_) ByteWriter(bytes_).u64(static_cast<uint64_t>(v));
}
void CQVLMessage::writeFloat(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    writeUInt32(u);
}

// Takes 32 hex digits, or 36 characters with dashes at 8, 13, 18 and 23, after stripping one pair
// of braces. Bytes are stored in text order without swapping groups. On false, out may already
// hold the bytes decoded so far.
bool parseUuidText(std::string_view text, uint8_t out[16]) {
    if (text.size() >= 2 && text.front() == '{') {
        if (text.back() != '}') return false;
        text = text.substr(1, text.size() - 2);
    }
    bool dashes;
    if (text.size() == 36) dashes = true;
    else if (text.size() == 32) dashes = false;
    else return false;
    size_t pos = 0;
    for (int i = 0; i < 16; ++i) {
        if (dashes && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
            if (text[pos] != '-') return false;
            ++pos;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        // pos + 1 stays inside the text: 16 pairs use 32 characters, and the four dashes make up
        // the rest of 36.
        int hi = hex(text[pos]), lo = hex(text[pos + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>((hi << 4) | lo);
        pos += 2;
    }
    return pos == text.size();
}

std::string uuidToText(const uint8_t b[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(digits[b[i] >> 4]);
        s.push_back(digits[b[i] & 0x0F]);
    }
    return s;
}

void CQVLMessage::writeUuid(const std::string& uuid) {
    uint8_t b[16] = {};
    if (!uuid.empty() && !parseUuidText(uuid, b)) throw TransException("invalid uuid string");
    append(b, 16);
}

void CQVLMessage::writeString(std::string_view s) { writeStringBytes(s.data(), s.size()); }

void CQVLMessage::writeStringBytes(const void* data, size_t length) {
    // Checked before the cast, which would otherwise wrap: 65536 would go out as 0. An overlong
    // string throws even on a finished message.
    if (length > 0xFFFF) throwCastErrorUInt(length, "unsigned int", "unsigned short");
    writeUInt16(static_cast<uint16_t>(length));
    append(data, length);
}

void CQVLMessage::writeWString(std::u16string_view s) {
    // A leading U+FEFF or U+FFFE is a byte-order mark, not text: it never
    // goes out (a reader would take it for one and decode the rest by it).
    if (!s.empty() && (s[0] == 0xFEFF || s[0] == 0xFFFE)) s.remove_prefix(1);
    if (plainUtf16(s)) {
        // The prefix counts bytes, not units: three units give 6, and 32767 units are the most
        // that fit.
        size_t bytes = s.size() * 2;
        if (bytes > 0xFFFF) throwCastErrorInt(static_cast<long long>(bytes), "int", "unsigned short");
        if (finished_) return;
        writeUInt16(static_cast<uint16_t>(bytes));
        ByteWriter(bytes_).units(s);
        return;
    }
    // The host-order mark in front makes the converter read the rest as
    // host-order units whatever they begin with.
    std::u16string text(1, char16_t(0xFFFE));
    text.append(s);
    unicode::UTFConverter conv;
    conv.setUTF16(text, 1);
    // Measured after conversion, because re-encoding can change the length of the text.
    size_t bytes = conv.sizeUTF16(false);
    if (bytes > 0xFFFF) throwCastErrorInt(static_cast<long long>(bytes), "int", "unsigned short");
    std::u16string units = conv.toUTF16(false, 3);
    if (finished_) return;
    writeUInt16(static_cast<uint16_t>(bytes));
    ByteWriter(bytes_).units(units);
}

void CQVLMessage::writeWStringBytes(const void* data, size_t byteLength) { writeStringBytes(data, byteLength); }

// Takes one message off the front of a batch: with 20 bytes given and a size field of 9, 9 are
// copied and the caller goes on by size(). Null data leaves the message as it was.
void CQVLMessage::parse(const uint8_t* data, size_t length) {
    if (data == nullptr) return;
    if (length < 5) throw CQVLMessageParserException("Reading out of scope");
    bytes_.assign(data, data + 5);
    readPosition_ = 5;
    index = bytes_[0];
    uint32_t size = sizeField(bytes_);
    // Stays unfinished until the payload is in, so a message whose size is refused cannot be
    // stored for sending.
    finished_ = false;
    if (size > length) throw CQVLMessageParserException("Invalid message size");
    // A size below the header's 5 bytes would make the range copied below run backwards.
    if (size < 5) throw CQVLMessageParserException("Invalid message size");
    bytes_.insert(bytes_.end(), data + 5, data + size);
    finished_ = true;
}

// The position moves only when the whole field was there; a failed read leaves it where it was.
void CQVLMessage::take(void* out, size_t n) {
    if (!readerAt(bytes_, readPosition_).bytes(out, n)) throw CQVLMessageParserException("Reading outside scope");
    readPosition_ += static_cast<uint32_t>(n);
}

uint8_t CQVLMessage::readRaw8() {
    uint8_t v;
    take(&v, 1);
    return v;
}
uint16_t CQVLMessage::readRaw16() {
    uint8_t b[2];
    take(b, 2);
    return ByteReader(b, 2).u16();
}
uint32_t CQVLMessage::readRaw32() {
    uint8_t b[4];
    take(b, 4);
    return ByteReader(b, 4).u32();
}
float CQVLMessage::readRawFloat() {
    uint32_t u = readRaw32();
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
uint64_t CQVLMessage::readRaw64() {
    uint8_t b[8];
    take(b, 8);
    return ByteReader(b, 8).u64();
}
void CQVLMessage::readRawUuid(uint8_t out[16]) { take(out, 16); }

std::string CQVLMessage::readUuid() {
    uint8_t b[16];
    readRawUuid(b);
    return uuidToText(b);
}

// The length is consumed before the text is checked, so after a failure the position stands behind
// the length field.
std::string CQVLMessage::readString() {
    uint16_t n = readRaw16();
    std::string s;
    if (!readerAt(bytes_, readPosition_).bytes(n, s)) throw CQVLMessageParserException("Reading out of scope");
    readPosition_ += n;
    return s;
}

std::u16string CQVLMessage::readWString() {
    uint16_t n = readRaw16();
    ByteReader r = readerAt(bytes_, readPosition_);
    if (!r.fits(n)) throw CQVLMessageParserException("Reading out of scope");
    // The length is in bytes, two to a unit: 6 gives three units, 7 is refused.
    if (n % 2 != 0) throw CQVLMessageParserException("Invalid size");
    std::u16string units;
    (void)r.units(n / 2, units);
    readPosition_ += n;
    // plainUtf16 does not look for byte-order marks, so a leading one is checked here and sends
    // the text to the converter.
    bool plain = plainUtf16(units) && (units.empty() || (units[0] != 0xFEFF && units[0] != 0xFFFE));
    if (plain) return units;
    unicode::UTFConverter conv;
    conv.setUTF16(units, 3);
    return conv.toWString();
}

uint8_t CQVLMessage::peekIndex() const {
    if (bytes_.size() <= 4) throw CQVLMessageParserException("peekIndex failed");
    return bytes_[0];
}

uint32_t CQVLMessage::peekSize() const {
    if (bytes_.size() <= 4) throw CQVLMessageParserException("peekSize failed");
    return sizeField(bytes_);
}

MessagePtr createRequestHeader(uint16_t command, uint16_t version) {
    auto m = std::make_unique<CQVLMessage>();
    // The payload is two 16-bit fields, which makes 9 bytes with the header.
    m->reset(4);
    m->index = 0;
    m->writeUInt16(version);
    m->writeUInt16(command);
    m->finalize();
    return m;
}

}  // namespace trans
