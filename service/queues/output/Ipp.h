#pragma once
// IPP/1.1 Print-Job over HTTP/1.1: the request head, chunked body writers,
// the IPP message encoder and decoder, and the reader of the printer's
// answer. Numbers inside IPP messages are big-endian.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::network {
class TcpClientInterface;
}

namespace quorvel::ipp {

// An integer, or the value's bytes as they are on the wire.
using IppValue = std::variant<int32_t, std::string>;

struct IppAttribute {
    uint8_t valueTag = 0;
    std::string name;
    std::vector<IppValue> values;
    bool operator==(const IppAttribute&) const = default;
};

struct IppMessage {
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    uint16_t statusCode = 0;  // the operation id in a request
    uint32_t requestId = 0;
    std::vector<IppAttribute> jobAttributes;          // group 2
    std::vector<IppAttribute> printerAttributes;      // group 4
    std::vector<IppAttribute> operationAttributes;    // group 1
    std::vector<IppAttribute> unsupportedAttributes;  // group 5
};

// Value tags the system writes.
constexpr uint8_t kTagNameWithoutLanguage = 0x42;
constexpr uint8_t kTagUri = 0x45;
constexpr uint8_t kTagCharset = 0x47;
constexpr uint8_t kTagNaturalLanguage = 0x48;
constexpr uint8_t kTagMimeMediaType = 0x49;
constexpr uint16_t kOperationPrintJob = 0x0002;

// Limits on what a printer's answer may make us hold.
constexpr size_t kMaxResponseHeadBytes = 64 * 1024;     // one unconsumed line or token
constexpr size_t kMaxResponseBodyBytes = 4 * 1024 * 1024;
constexpr size_t kMaxResponseBytes = 8 * 1024 * 1024;      // everything read for one answer
constexpr int kMaxInterimResponses = 16;

// 1, 2, 3 ... for the process's requests (31 bits, never 0).
uint32_t nextRequestId();

// Groups in the order operation, job, printer, unsupported (empty groups are
// left out), then the end tag. Throws std::length_error for a name or value
// longer than 65535 bytes.
std::vector<uint8_t> encodeIppMessage(const IppMessage& message);
// Print-Job with charset, language, printer-uri, requesting-user-name (when
// not empty) and document-format application/octet-stream.
std::vector<uint8_t> buildPrintJobRequest(const std::string& printerUri, const std::string& userName);
// Throws std::runtime_error ("Reading outside buffer", "Expected the
// beginning of a group").
IppMessage decodeIppMessage(const uint8_t* data, size_t size);
IppMessage decodeIppMessage(const std::vector<uint8_t>& data);

// "POST path HTTP/1.1" with a chunked body when contentLength is 0.
std::string makeIppPostHeader(const std::string& host, uint16_t port, const std::string& path, uint32_t contentLength);
std::string toLowerHex(uint64_t value);

// Sends one chunk (hex length, "\r\n", data, "\r\n") with one write; `written`
// is the data length. `scratch` is grown to the data length + 20 bytes.
bool writeChunk(network::TcpClientInterface& client, const uint8_t* data, size_t length, std::vector<uint8_t>& scratch,
                size_t& written);
// Reads up to chunkSize bytes into `scratch` (chunkSize + 20 bytes, data at
// offset 18) and sends them as one chunk; nothing read: nothing sent, true.
bool writeFileChunk(network::TcpClientInterface& client, std::istream& in, size_t chunkSize,
                    std::vector<uint8_t>& scratch, size_t& written);
// Sends the next `length` bytes of the open file `fd` as one chunk, in
// writes of at most `piece` bytes (0: the client's own); true when all of it
// went out. `written` is the data that went out.
bool writeFileChunk(network::TcpClientInterface& client, int fd, size_t length, size_t& written, size_t piece = 0);

// A whole HTTP answer whose status is not 200: the printer said no.
struct HttpStatusError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the HTTP answer (skipping interim 1xx answers), requires status 200
// and a body, and decodes the IPP message in it. Throws HttpStatusError for
// another status, std::runtime_error or quorvel::http::HttpParsingException
// for an answer that is missing, cut off or unreadable.
IppMessage receiveIppResponse(network::TcpClientInterface& client);

}  // namespace quorvel::ipp
