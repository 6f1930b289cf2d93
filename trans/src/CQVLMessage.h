#pragma once
// One protocol message: a 5-byte header (index byte, u32 total size) followed
// by typed little-endian fields, built field by field or parsed from a batch.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "trans/src/TransErrors.h"

namespace trans {

class CQVLMessage {
public:
    CQVLMessage() = default;

    // Building.
    void reset(size_t sizeHint);
    void finalize();
    void setRaw(const uint8_t* data, size_t length, uint8_t index);

    // Writers append one field; they do nothing on a finished message.
    void writeBool(bool v);
    void writeInt8(int8_t v);
    void writeUInt8(uint8_t v);
    void writeInt16(int16_t v);
    void writeUInt16(uint16_t v);
    void writeInt32(int32_t v);
    void writeUInt32(uint32_t v);
    void writeInt64(int64_t v);
    void writeFloat(float v);
    // 16 bytes; "" gives zeros; otherwise the standard UUID text (with or without
    // dashes, optionally in braces), else std::runtime_error "invalid uuid string".
    void writeUuid(const std::string& uuid);
    void writeString(std::string_view s);
    void writeStringBytes(const void* data, size_t length);
    void writeWString(std::u16string_view s);
    void writeWStringBytes(const void* data, size_t byteLength);

    // Parsing: re-creates the message from the front of `data`.
    void parse(const uint8_t* data, size_t length);

    // Raw readers: "Reading outside scope" when the field passes the end.
    uint8_t readRaw8();
    uint16_t readRaw16();
    uint32_t readRaw32();
    float readRawFloat();
    uint64_t readRaw64();
    void readRawUuid(uint8_t out[16]);

    bool readBool() { return readRaw8() != 0; }
    uint8_t readUInt8() { return readRaw8(); }
    int16_t readInt16() { return static_cast<int16_t>(readRaw16()); }
    uint16_t readUInt16() { return readRaw16(); }
    int32_t readInt32() { return static_cast<int32_t>(readRaw32()); }
    uint32_t readUInt32() { return readRaw32(); }
    int64_t readInt64() { return static_cast<int64_t>(readRaw64()); }
    float readFloat() { return readRawFloat(); }
    std::string readUuid();
    std::string readString();
    std::u16string readWString();

    uint8_t peekIndex() const;
    uint32_t peekSize() const;

    size_t size() const { return bytes_.size(); }
    const std::vector<uint8_t>& rawBytes() const { return bytes_; }
    uint32_t readPosition() const { return readPosition_; }
    size_t remaining() const { return bytes_.size() - readPosition_; }
    bool isFinished() const { return finished_; }

    // Replaces the payload by its AES-256-CTR form / back (see Crypto.h).
    void encryptPayload();
    void decryptPayload();

    uint8_t index = 0;

private:
    void append(const void* data, size_t n);
    void take(void* out, size_t n);

    std::vector<uint8_t> bytes_;
    uint32_t readPosition_ = 0;
    bool finished_ = false;
};

using MessagePtr = std::unique_ptr<CQVLMessage>;

// Finished header message (index 0): u16 version, u16 command.
MessagePtr createRequestHeader(uint16_t command, uint16_t version);

// Parses the UUID text forms accepted by writeUuid; false when not one.
bool parseUuidText(std::string_view text, uint8_t out[16]);
std::string uuidToText(const uint8_t bytes[16]);

}  // namespace trans

using trans::CQVLMessage;
using trans::createRequestHeader;
