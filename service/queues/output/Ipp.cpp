/*
 * Encodes a Print-Job request, sends it as HTTP chunks and turns the printer's answer back into an
 * IppMessage. The sender writes the POST head, the encoded request as one chunk, the file's data
 * as further chunks, then a chunk of length 0 that ends the body, and only then reads the answer.
 * Received bytes pass through HttpResponseParser into a size-limited collector, and IPP decoding
 * starts once the whole HTTP body is there. Calls share no state here but the request counter; the
 * scratch buffer belongs to the caller and is reused between chunks.
 */
#include "service/queues/output/Ipp.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "service/network/TcpClientInterface.h"
#include "service/queues/output/HttpResponseParser.h"

namespace quorvel::ipp {

namespace {

constexpr uint8_t kGroupOperation = 0x01;
constexpr uint8_t kGroupJob = 0x02;
constexpr uint8_t kGroupEnd = 0x03;
constexpr uint8_t kGroupPrinter = 0x04;
constexpr uint8_t kGroupUnsupported = 0x05;

// Room in front of a chunk's data for its hexadecimal length and "\r\n".
constexpr size_t kChunkHeadRoom = 18;
// The head room plus the "\r\n" after the data. 18 bytes fit every length: a 64-bit number has at
// most 16 hexadecimal digits.
constexpr size_t kChunkExtra = 20;

std::atomic<uint32_t> requestCounter{0};

void put16(std::vector<uint8_t>& out, size_t value) {
    // A length cut to 16 bits would make the reader take value bytes for the next field, so it is
    // refused instead.
    if (value > 0xFFFF) throw std::length_error("IPP field longer than 65535 bytes");
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Only the first value carries the name; later ones have name length 0, by which decodeAttribute
// knows they belong together. An attribute without values writes nothing, not even its name.
void putAttribute(std::vector<uint8_t>& out, const IppAttribute& a) {
    bool first = true;
    for (const auto& v : a.values) {
        out.push_back(a.valueTag);
        put16(out, first ? a.name.size() : 0);
        if (first) out.insert(out.end(), a.name.begin(), a.name.end());
        first = false;
        if (const int32_t* i = std::get_if<int32_t>(&v)) {
            put16(out, 4);
            // The cast keeps the two's complement bits: -1 goes out as FF FF FF FF.
            put32(out, static_cast<uint32_t>(*i));
        } else {
            const std::string& bytes = std::get<std::string>(v);
            put16(out, bytes.size());
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
    }
}

void putGroup(std::vector<uint8_t>& out, uint8_t tag, const std::vector<IppAttribute>& attributes) {
    if (attributes.empty()) return;
    out.push_back(tag);
    for (const auto& a : attributes) putAttribute(out, a);
}

IppAttribute textAttribute(uint8_t tag, const char* name, const std::string& value) {
    return IppAttribute{tag, name, {IppValue(value)}};
}

// Bounds-checked cursor over bytes it does not own, so the buffer must outlive it. Reads call
// need() before touching the data, which keeps pos_ at or below size_.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool atEnd() const { return pos_ >= size_; }
    void need(size_t n) const {
        // Comparing with the bytes left cannot overflow, as pos_ + n could for a large n.
        if (n > size_ - pos_) throw std::runtime_error("Reading outside buffer");
    }
    uint8_t peek(size_t offset = 0) const {
        need(offset + 1);
        return data_[pos_ + offset];
    }
    uint8_t u8() {
        need(1);
        return data_[pos_++];
    }
    uint16_t u16() {
        need(2);
        const uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    uint32_t u32() {
        // The high half is read in its own statement because the operands of | have no fixed order
        // of evaluation.
        const uint32_t high = u16();
        return (high << 16) | u16();
    }
    std::string bytes(size_t n) {
        need(n);
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return s;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

bool isGroupTag(uint8_t tag) {
    return tag == kGroupOperation || tag == kGroupJob || tag == kGroupPrinter || tag == kGroupUnsupported;
}

// Values stay raw bytes, integers too: an int32_t written by putAttribute comes back as a 4-byte
// string. The look-ahead needs at least one byte after each value, normally the end tag; without
// it the read throws.
IppAttribute decodeAttribute(Reader& in) {
    IppAttribute a;
    a.valueTag = in.u8();
    a.name = in.bytes(in.u16());
    a.values.emplace_back(in.bytes(in.u16()));
    // Further values: the same tag with an empty name.
    while (in.peek() == a.valueTag && in.peek(1) == 0 && in.peek(2) == 0) {
        in.u8();
        in.u16();
        a.values.emplace_back(in.bytes(in.u16()));
    }
    return a;
}

// Collects the body of the answer, up to the limit.
class BodyCollector : public http::BodyDataReceiverInterface {
public:
    void receiveBodyData(const uint8_t* data, size_t length) override {
        // Checked before the insert, so body never passes the limit and the subtraction cannot
        // wrap.
        if (length > kMaxResponseBodyBytes - body.size()) throw std::runtime_error("Http body too large");
        body.insert(body.end(), data, data + length);
    }
    std::vector<uint8_t> body;
};

}  // namespace

// The counter starts at 0, so the first call skips that and returns 1. After 0x7FFFFFFF the masked
// value is 0 again, is skipped, and numbering restarts at 1. The atomic add gives concurrent
// callers different counter values.
uint32_t nextRequestId() {
    for (;;) {
        const uint32_t id = requestCounter.fetch_add(1) & 0x7FFFFFFFu;
        if (id != 0) return id;
    }
}

// Version, status and request id take 8 bytes, so a message without attributes is 9 bytes long
// with its end tag.
std::vector<uint8_t> encodeIppMessage(const IppMessage& message) {
    std::vector<uint8_t> out;
    out.push_back(message.versionMajor);
    out.push_back(message.versionMinor);
    put16(out, message.statusCode);
    put32(out, message.requestId);
    putGroup(out, kGroupOperation, message.operationAttributes);
    putGroup(out, kGroupJob, message.jobAttributes);
    putGroup(out, kGroupPrinter, message.printerAttributes);
    putGroup(out, kGroupUnsupported, message.unsupportedAttributes);
    out.push_back(kGroupEnd);
    return out;
}

std::vector<uint8_t> buildPrintJobRequest(const std::string& printerUri, const std::string& userName) {
    IppMessage m;
    m.versionMajor = 1;
    m.versionMinor = 1;
    m.statusCode = kOperationPrintJob;
    m.requestId = nextRequestId();
    auto& op = m.operationAttributes;
    // IPP requires charset and natural language as the first two attributes, in this order.
    op.push_back(textAttribute(kTagCharset, "attributes-charset", "utf-8"));
    op.push_back(textAttribute(kTagNaturalLanguage, "attributes-natural-language", "en"));
    op.push_back(textAttribute(kTagUri, "printer-uri", printerUri));
    if (!userName.empty()) op.push_back(textAttribute(kTagNameWithoutLanguage, "requesting-user-name", userName));
    op.push_back(textAttribute(kTagMimeMediaType, "document-format", "application/octet-stream"));
    // The operation group must be written even though it is never empty here.
    return encodeIppMessage(m);
}

// Bytes after the end tag are ignored. When a group occurs twice, the later one replaces the
// earlier.
IppMessage decodeIppMessage(const uint8_t* data, size_t size) {
    Reader in(data, size);
    IppMessage m;
    m.versionMajor = in.u8();
    m.versionMinor = in.u8();
    m.statusCode = in.u16();
    m.requestId = in.u32();
    while (!in.atEnd()) {
        const uint8_t tag = in.u8();
        if (tag == kGroupEnd) break;
        if (!isGroupTag(tag)) throw std::runtime_error("Expected the beginning of a group");
        std::vector<IppAttribute> attributes;
        while (!in.atEnd()) {
            const uint8_t next = in.peek();
            // Only peeked at: the outer loop must still read this tag to end the message or open
            // the next group.
            if (next == kGroupEnd || isGroupTag(next)) break;
            attributes.push_back(decodeAttribute(in));
        }
        switch (tag) {
            case kGroupOperation: m.operationAttributes = std::move(attributes); break;
            case kGroupJob: m.jobAttributes = std::move(attributes); break;
            case kGroupPrinter: m.printerAttributes = std::move(attributes); break;
            default: m.unsupportedAttributes = std::move(attributes); break;
        }
    }
    return m;
}

IppMessage decodeIppMessage(const std::vector<uint8_t>& data) { return decodeIppMessage(data.data(), data.size()); }

// Host and path go in unescaped, so the caller must first rule out blanks and control characters,
// as CPrint::sendIpp does.
std::string makeIppPostHeader(const std::string& host, uint16_t port, const std::string& path, uint32_t contentLength) {
    std::string head = "POST " + path + " HTTP/1.1\r\n";
    head += contentLength == 0 ? std::string("Transfer-Encoding: chunked")
                               : "Content-Length: " + std::to_string(contentLength);
    head += "\r\n";
    head += "Content-Type: application/ipp\r\nHost: " + host + ":" + std::to_string(port);
    head += "\r\nUser-Agent: Quorvel";
    // "identity" asks for an uncompressed body, since the receiving side undoes no content coding.
    // The Expect header invites a 100 answer, which receiveIppResponse skips.
    head += "\r\nAccept-Encoding: identity\r\nExpect: 100-continue\r\n\r\n";
    return head;
}

std::string toLowerHex(uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The body runs at least once, so 0 gives "0", which the last chunk needs. 1400 yields 8, 7, 5
    // from the right: "578".
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

namespace {

// Frames the `length` data bytes at offset kChunkHeadRoom of `scratch` and
// sends the chunk with one write.
bool sendFramedChunk(network::TcpClientInterface& client, std::vector<uint8_t>& scratch, size_t length) {
    const std::string head = toLowerHex(length) + "\r\n";
    // The head is set flush against the data so that one write covers both. For 1400 bytes
    // "578\r\n" starts at 13 and 1407 bytes go out; for 0 bytes the result is "0\r\n\r\n", the end
    // of the body.
    const size_t start = kChunkHeadRoom - head.size();
    std::memcpy(scratch.data() + start, head.data(), head.size());
    scratch[kChunkHeadRoom + length] = '\r';
    scratch[kChunkHeadRoom + length + 1] = '\n';
    const size_t total = head.size() + length + 2;
    size_t sent = 0;
    return client.write(scratch.data() + start, total, sent) == 0 && sent == total;
}

}  // namespace

bool writeChunk(network::TcpClientInterface& client, const uint8_t* data, size_t length, std::vector<uint8_t>& scratch,
                size_t& written) {
    // Set before sending, so only the return value tells whether the chunk went out. `data` must
    // not point into `scratch`, which may be reallocated next.
    written = length;
    if (scratch.size() < length + kChunkExtra) scratch.resize(length + kChunkExtra);
    if (length) std::memcpy(scratch.data() + kChunkHeadRoom, data, length);
    return sendFramedChunk(client, scratch, length);
}

bool writeFileChunk(network::TcpClientInterface& client, std::istream& in, size_t chunkSize,
                    std::vector<uint8_t>& scratch, size_t& written) {
    written = 0;
    if (scratch.size() < chunkSize + kChunkExtra) scratch.resize(chunkSize + kChunkExtra);
    in.read(reinterpret_cast<char*>(scratch.data() + kChunkHeadRoom), static_cast<std::streamsize>(chunkSize));
    const size_t got = static_cast<size_t>(in.gcount());
    // A chunk of length 0 would end the HTTP body, so an exhausted stream sends nothing. With
    // chunkSize 0 the caller asks for just that last chunk, and it is sent.
    if (got == 0 && chunkSize != 0) return true;
    written = got;
    return sendFramedChunk(client, scratch, got);
}

// The head announces `length` before the data is sent. If the file ends early the chunk stays
// short and the result is false; the request cannot be continued then.
bool writeFileChunk(network::TcpClientInterface& client, int fd, size_t length, size_t& written, size_t piece) {
    const std::string head = toLowerHex(length) + "\r\n";
    return client.writeFramedFile(fd, length, written, head, "\r\n", piece) == 0 && written == length;
}

IppMessage receiveIppResponse(network::TcpClientInterface& client) {
    BodyCollector collector;
    http::HttpResponseParser parser(&collector);
    std::vector<uint8_t> pending;  // bytes the parser has not consumed yet
    size_t readSize = 2048;
    size_t total = 0;
    int interim = 0;
    for (;;) {
        const size_t kept = pending.size();
        pending.resize(kept + readSize);
        size_t received = 0;
        client.read(pending.data() + kept, readSize, received);
        pending.resize(kept + received);
        total += received;
        // Counts consumed bytes and interim answers too, so an endless answer stops here even when
        // little of it is held.
        if (total > kMaxResponseBytes) throw std::runtime_error("Http response too large");

        const uint8_t* data = pending.data();
        size_t left = pending.size();
        parser.parse(data, left);
        // Interim answers (100 Continue and the like) come before the real one.
        while (parser.complete() && parser.statusCode() >= 100 && parser.statusCode() < 200 &&
               parser.statusCode() != 101) {
            // One read may bring several interim answers, hence the loop; the 17th throws. Each is
            // followed by a fresh parser that continues at `data` with the bytes left over.
            if (++interim > kMaxInterimResponses) throw std::runtime_error("Too many interim http responses");
            parser = http::HttpResponseParser(&collector);
            readSize = 1024;
            parser.parse(data, left);
        }
        // `data` points into `pending`, so this must follow the last parse. With 2048 bytes
        // pending and 10 left, the first 2038 go.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pending.size() - left));
        if (parser.complete()) break;
        // A read that brings nothing counts as the end of the connection, whatever the cause. Only
        // a body that runs until the close becomes complete by it.
        if (received == 0) {
            parser.endOfStream();
            break;
        }
        if (pending.size() > kMaxResponseHeadBytes) throw std::runtime_error("Http response line too long");
    }
    // Of the 1xx codes only 101 can get here complete, as the loop above replaces the others.
    if (!parser.complete() || (parser.statusCode() >= 100 && parser.statusCode() < 200))
        throw std::runtime_error("Failed to read complete http response");
    // Its own type matters: sendIpp takes it for a refusal, but other errors for an unconfirmed
    // print when the printer took every byte. Hence completeness is checked first.
    if (parser.statusCode() != 200)
        throw HttpStatusError("Unexpected http status code: " + std::to_string(parser.statusCode()));
    if (collector.body.empty()) throw std::runtime_error("Failed to get http body");
    return decodeIppMessage(collector.body);
}

}  // namespace quorvel::ipp
