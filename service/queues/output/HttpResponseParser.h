#pragma once
// Incremental parser of one HTTP/1.x response: status line, the headers that
// frame the body (Content-Length, Transfer-Encoding: chunked) and the body,
// which goes piece by piece to a receiver. It consumes only complete tokens
// and lines; the caller presents the unconsumed bytes again with newer ones.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::http {

class BodyDataReceiverInterface {
public:
    virtual void receiveBodyData(const uint8_t* data, size_t length) = 0;

protected:
    ~BodyDataReceiverInterface() = default;
};

class HttpParsingException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decimal digits only ("" gives 0); "Expected number!" or "Integer overflow".
uint32_t parseDecimal(std::string_view text);

class HttpResponseParser {
public:
    enum State : uint32_t {
        kStateVersion = 0,
        kStateStatusCode = 1,
        kStateReason = 2,
        kStateHeaders = 3,
        kStateBody = 4,
        kStateComplete = 5,
    };
    // Bits of flags().
    static constexpr uint32_t kFlagChunked = 0x1;
    static constexpr uint32_t kFlagLastChunk = 0x2;
    static constexpr uint32_t kFlagUntilClose = 0x4;  // body ends with the connection
    static constexpr uint32_t kFlagContentLength = 0x80;

    // `receiver` may be null: the body is then consumed and dropped.
    explicit HttpResponseParser(BodyDataReceiverInterface* receiver = nullptr) : receiver_(receiver) {}

    // Consumes what it can of [data, data + length): advances `data` and
    // decreases `length`. Throws HttpParsingException (or std::runtime_error
    // for a bad chunk size) on malformed input.
    void parse(const uint8_t*& data, size_t& length);
    // The connection ended: a body that runs to the end of the connection is
    // complete now; anything else stays incomplete.
    void endOfStream();

    bool complete() const { return state_ == kStateComplete; }
    uint32_t state() const { return state_; }
    uint16_t statusCode() const { return statusCode_; }
    uint32_t flags() const { return flags_; }

private:
    void header(std::string_view name, std::string_view value);
    void beginBody();
    void parseChunked(const uint8_t*& data, size_t& length);
    void deliver(const uint8_t* data, size_t length);

    uint64_t remaining_ = 0;  // body bytes, or bytes of the current chunk with its "\r\n"
    uint16_t statusCode_ = 0;
    uint32_t flags_ = 0;
    uint32_t state_ = kStateVersion;
    bool trailers_ = false;  // after the last chunk: trailer lines up to an empty one
    BodyDataReceiverInterface* receiver_ = nullptr;
};

}  // namespace quorvel::http
