/*
 * Parses an HTTP/1.x response piece by piece as its bytes arrive. parse runs a state machine from
 * the version through status code, reason and headers to the body, moving the caller's pointer and
 * length past what it has used. Header lines leave the framing in flags_ and remaining_, from
 * which beginBody decides how the body ends, and body bytes go straight to the receiver. An
 * incomplete token is not stored here: the caller must keep the unread bytes and pass them again
 * with more behind them. A body without any framing is finished only by endOfStream.
 */
#include "service/queues/output/HttpResponseParser.h"

#include <algorithm>
#include <cstring>

#include "trans/src/HexConvert.h"

namespace quorvel::http {

namespace {

// Offset of the first "\r\n" in [data, data + length), or npos.
size_t findCrlf(const uint8_t* data, size_t length) {
    // Written as i + 1 < length because length - 1 would wrap round for an empty range. A '\r' as
    // the last byte is no match yet, its '\n' may still come.
    for (size_t i = 0; i + 1 < length; ++i)
        if (data[i] == '\r' && data[i + 1] == '\n') return i;
    return std::string_view::npos;
}

// npos means that the byte is not within the first limit bytes. The callers compare the length
// with their limit to tell a token that is too long from one still arriving.
size_t findByte(const uint8_t* data, size_t length, uint8_t byte, size_t limit) {
    const size_t n = std::min(length, limit);
    for (size_t i = 0; i < n; ++i)
        if (data[i] == byte) return i;
    return std::string_view::npos;
}

// The view points into the caller's buffer and copies nothing, so it must not be kept beyond the
// current parse call.
std::string_view view(const uint8_t* data, size_t length) { return {reinterpret_cast<const char*>(data), length}; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The longest version token is "HTTP/1.x"; a status code has three digits.
constexpr size_t kVersionLength = 8;
constexpr size_t kStatusTokenLimit = 16;

}  // namespace

// The sum is kept in 64 bits and checked after each digit, so it cannot wrap before the check:
// 4294967295 is accepted, 4294967296 throws. This also limits the Content-Length that can be
// handled.
uint32_t parseDecimal(std::string_view text) {
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw HttpParsingException("Expected number!");
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull) throw HttpParsingException("Integer overflow");
    }
    return static_cast<uint32_t>(value);
}

// Without a receiver the body is dropped, but the callers still count its bytes, so the end of the
// message is found all the same.
void HttpResponseParser::deliver(const uint8_t* data, size_t length) {
    if (receiver_ && length) receiver_->receiveBodyData(data, length);
}

// "gzip, chunked" gives a chunked body, "chunked, gzip" does not. Headers other than these two are
// ignored.
void HttpResponseParser::header(std::string_view name, std::string_view value) {
    if (equalsIgnoreCase(name, "Transfer-Encoding")) {
        // The last coding decides how the body is framed.
        const size_t comma = value.rfind(',');
        if (equalsIgnoreCase(trim(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked"))
            flags_ |= kFlagChunked;
    } else if (equalsIgnoreCase(name, "Content-Length")) {
        flags_ |= kFlagContentLength;
        remaining_ = parseDecimal(value);
    }
}

void HttpResponseParser::beginBody() {
    // Interim answers, 204 and 304 have no body whatever their headers say.
    if ((statusCode_ >= 100 && statusCode_ < 200) || statusCode_ == 204 || statusCode_ == 304) {
        state_ = kStateComplete;
        return;
    }
    state_ = kStateBody;
    if (flags_ & kFlagChunked) {
        // Chunked wins over Content-Length, which may already have put its number in remaining_.
        // parseChunked takes zero there to mean that a size line comes next, so it has to be
        // cleared.
        remaining_ = 0;
    } else if (flags_ & kFlagContentLength) {
        // An empty body must be finished here, because the loop in parse does not run again until
        // another byte arrives.
        if (remaining_ == 0) state_ = kStateComplete;
    } else {
        flags_ |= kFlagUntilClose;
    }
}

// Returns when the input is used up, when a token is incomplete or when the message is complete.
// Bytes after a complete message are left unread for the caller.
void HttpResponseParser::parse(const uint8_t*& data, size_t& length) {
    auto consume = [&](size_t n) {
        data += n;
        length -= n;
    };
    while (length > 0 && state_ != kStateComplete) {
        switch (state_) {
            case kStateVersion: {
                // The limit is 9 so that the space after the eight characters of "HTTP/1.1", at
                // offset 8, is still found.
                const size_t space = findByte(data, length, ' ', kVersionLength + 1);
                if (space == std::string_view::npos) {
                    // Up to eight bytes without a space may be the start of a version, so more
                    // input is awaited. With nine it can no longer be one.
                    if (length > kVersionLength) throw HttpParsingException("Unexpected http version");
                    return;
                }
                const std::string_view version = view(data, space);
                if (version != "HTTP/1.1" && version != "HTTP/1.0")
                    throw HttpParsingException("Unexpected http version");
                consume(space + 1);
                state_ = kStateStatusCode;
                break;
            }
            case kStateStatusCode: {
                // The code ends at a space, or at the line's end when the
                // reason phrase is missing altogether.
                size_t end = findByte(data, length, ' ', kStatusTokenLimit);
                const size_t crlf = findCrlf(data, std::min(length, kStatusTokenLimit));
                // The earlier of the two ends the code. In "200\r\nServer: x" the first space is
                // at 12, inside the next line, but the line end at 3 is taken.
                if (crlf != std::string_view::npos && (end == std::string_view::npos || crlf < end)) end = crlf;
                if (end == std::string_view::npos) {
                    if (length >= kStatusTokenLimit) throw HttpParsingException("Unexpected status code");
                    return;
                }
                const uint32_t code = parseDecimal(view(data, end));
                if (code > 999) throw HttpParsingException("Unexpected status code");
                statusCode_ = static_cast<uint16_t>(code);
                // A space is consumed, a line end is not: the reason state looks for that "\r\n"
                // and, finding it at offset 0, takes the reason as empty.
                consume(data[end] == ' ' ? end + 1 : end);
                state_ = kStateReason;
                break;
            }
            case kStateReason: {
                const size_t crlf = findCrlf(data, length);
                if (crlf == std::string_view::npos) return;
                consume(crlf + 2);
                state_ = kStateHeaders;
                break;
            }
            case kStateHeaders: {
                if (length < 2) return;
                const size_t crlf = findCrlf(data, length);
                if (crlf == std::string_view::npos) return;
                // An empty line ends the headers. beginBody may complete the message at once,
                // which the loop condition then sees.
                if (crlf == 0) {
                    consume(2);
                    beginBody();
                    break;
                }
                const std::string_view line = view(data, crlf);
                const size_t colon = line.find(':');
                // A line without a colon is not a header: it is skipped.
                if (colon != std::string_view::npos) header(line.substr(0, colon), trim(line.substr(colon + 1)));
                consume(crlf + 2);
                break;
            }
            case kStateBody: {
                if (flags_ & kFlagChunked) {
                    parseChunked(data, length);
                    // parseChunked comes back only when it needs more input or the message is
                    // complete. Looping here instead would spin for ever on an incomplete size
                    // line.
                    return;
                }
                size_t n = length;
                // The minimum is taken in 64 bits before narrowing, so bytes beyond the announced
                // length stay unread. Without a length everything that arrives is body.
                if (flags_ & kFlagContentLength) n = static_cast<size_t>(std::min<uint64_t>(remaining_, length));
                deliver(data, n);
                consume(n);
                if (flags_ & kFlagContentLength) {
                    remaining_ -= n;
                    if (remaining_ == 0) state_ = kStateComplete;
                }
                break;
            }
            default:
                return;
        }
    }
}

// Where it stands between calls is held in two members. trailers_ is set once the last chunk was
// seen; otherwise a remaining_ of zero means a size line is due, and any other value counts the
// bytes left of the chunk with its line end.
void HttpResponseParser::parseChunked(const uint8_t*& data, size_t& length) {
    while (length > 0 && state_ != kStateComplete) {
        if (trailers_) {
            const size_t crlf = findCrlf(data, length);
            if (crlf == std::string_view::npos) return;
            data += crlf + 2;
            length -= crlf + 2;
            // Trailer lines are skipped unread, and the empty line after them ends the message.
            if (crlf == 0) state_ = kStateComplete;
            continue;
        }
        if (remaining_ == 0) {
            const size_t crlf = findCrlf(data, length);
            if (crlf == std::string_view::npos) {
                // Eight digits and the line end at most.
                if (length > 10) throw std::runtime_error("Integer overflow");
                return;
            }
            // Every byte of the line counts (a NUL must not end it early).
            if (crlf > 8) throw std::runtime_error("Integer overflow");
            uint32_t size = 0;
            // Each digit shifts in four bits, so the eight digits allowed above just fill 32 bits.
            // "1a" gives 1, then 16 + 10 = 26.
            for (size_t i = 0; i < crlf; ++i) size = (size << 4) | trans::hexDigitValue(static_cast<char>(data[i]));
            data += crlf + 2;
            length -= crlf + 2;
            if (size == 0) {
                flags_ |= kFlagLastChunk;
                trailers_ = true;
                continue;
            }
            // The two extra bytes are the line end after the data. The size is widened first,
            // since adding 2 to 0xFFFFFFFF would wrap in 32 bits.
            remaining_ = static_cast<uint64_t>(size) + 2;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, length));
        // Keeps the line end away from the receiver, even when it is split between calls. For a
        // chunk of 5, remaining_ is 7; if 6 bytes arrive, n is 6, 5 are delivered and the '\r' is
        // checked. remaining_ is then 1, so the next call delivers nothing and expects '\n'.
        const size_t dataBytes = remaining_ > 2 ? static_cast<size_t>(std::min<uint64_t>(n, remaining_ - 2)) : 0;
        deliver(data, dataBytes);
        // The two bytes after the data must be the chunk's "\r\n".
        for (size_t i = dataBytes; i < n; ++i) {
            const uint64_t left = remaining_ - i;  // 2 for '\r', 1 for '\n'
            if (data[i] != (left == 2 ? '\r' : '\n')) throw HttpParsingException("Expected end of chunk");
        }
        data += n;
        length -= n;
        remaining_ -= n;
    }
}

// Closing the connection is a proper end only for a body without framing. In any other state
// nothing changes, so a message cut short does not become complete.
void HttpResponseParser::endOfStream() {
    if (state_ == kStateBody && (flags_ & kFlagUntilClose)) state_ = kStateComplete;
}

}  // namespace quorvel::http
