// The HTTP response parser over a table of whole responses, each fed in one
// piece and byte by byte, and its refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/queues/output/HttpResponseParser.h"

namespace {

using quorvel::http::HttpParsingException;
using quorvel::http::HttpResponseParser;

// Gathers the body pieces in order of arrival, so the text is the same whether the parser hands
// the body over in one call or in many. The length is passed to append, so a zero byte in a body
// would not cut it short.
struct Collector : quorvel::http::BodyDataReceiverInterface {
    std::string body;
    void receiveBodyData(const uint8_t* data, size_t length) override {
        body.append(reinterpret_cast<const char*>(data), length);
    }
};

struct Outcome {
    bool complete = false;
    uint16_t status = 0;
    std::string body;
    std::string error;  // exception text, empty when none
    size_t unconsumed = 0;
};

// Feeds `text` in pieces of `step` bytes (0: all at once), keeping the
// unconsumed bytes as a caller does; `closed` tells the parser the
// connection ended afterwards.
Outcome run(const std::string& text, size_t step, bool closed = false) {
    Collector collector;
    // The parser is given only a pointer to the collector, so the collector is declared first and
    // is destroyed after the parser.
    HttpResponseParser parser(&collector);
    Outcome out;
    std::string pending;
    size_t pos = 0;
    try {
        // Stopping at completion keeps later bytes of the text away from a finished parser; they
        // are counted as unconsumed instead.
        while (pos < text.size() && !parser.complete()) {
            // With step 0 the first pass takes the whole text and ends the loop. Otherwise the
            // last piece may be shorter: 10 bytes in steps of 7 go in as 7 and then 3.
            const size_t n = step == 0 ? text.size() : std::min(step, text.size() - pos);
            pending += text.substr(pos, n);
            pos += n;
            const uint8_t* data = reinterpret_cast<const uint8_t*>(pending.data());
            // Goes in as the number of bytes offered and comes back as the number the parser did
            // not take.
            size_t left = pending.size();
            parser.parse(data, left);
            // Drops the consumed front and keeps the rest, so the next piece is joined to an
            // unfinished token. With 7 bytes pending and 7 left, nothing is erased. An exception
            // from parse skips this line, so the whole of pending then stays counted.
            pending.erase(0, pending.size() - left);
        }
        // Inside the try block, so an exception raised at the end of the stream would be recorded
        // like one from parse.
        if (closed) parser.endOfStream();
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    // Read after a failure too, so a row can expect both an error and the part of the body
    // delivered before it.
    out.complete = parser.complete();
    out.status = parser.statusCode();
    out.body = collector.body;
    // Two parts: bytes offered but not taken, and bytes never offered because the loop stopped
    // early.
    out.unconsumed = pending.size() + (text.size() - pos);
    return out;
}

struct Case {
    const char* name;
    // A std::string because one row has a zero byte in its text; that row gives the length 6
    // explicitly (d, NUL, z, z, CR, LF), as a plain literal would end at the NUL.
    std::string text;
    bool complete;
    uint16_t status;
    std::string body;
    const char* error;  // null: none
    // Last and defaulted, so that only the rows whose connection ends need to name it.
    bool closed = false;
};

std::vector<Case> cases() {
    // Only the status line: each row adds its own headers and the empty line that ends them. Thus
    // a row that goes on with just CR LF has no headers at all, and its body has no stated length.
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // Sizes in chunked rows are hexadecimal: 1a announces the 26 letters and A the ten digits.
    // Both overflow rows with a full number sit just past 32 bits: 4294967296 in decimal and
    // 100000000 in hexadecimal are each 2 to the power 32.
    return {
        {"content length", ok + "Content-Length: 5\r\nContent-Type: application/ipp\r\n\r\nhello", true, 200, "hello",
         nullptr},
        {"content length 0", ok + "Content-Length: 0\r\n\r\n", true, 200, "", nullptr},
        {"HTTP/1.0", "HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nabc", true, 404, "abc", nullptr},
        {"chunked",
         ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", true,
         200, "helloabcdefghijklmnopqrstuvwxyz", nullptr},
        {"chunked, upper-case size and trailer",
         ok + "Transfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\nX: y\r\n\r\n", true, 200, "0123456789",
         nullptr},
        {"header names in any case", ok + "content-length: 2\r\n\r\nhi", true, 200, "hi", nullptr},
        {"no blank after the colon", ok + "Content-Length:2\r\nServer: x\r\n\r\nhi", true, 200, "hi", nullptr},
        {"transfer codings list", ok + "Transfer-Encoding: gzip, Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", true, 200, "hi",
         nullptr},
        {"interim answer has no body", "HTTP/1.1 100 Continue\r\n\r\n", true, 100, "", nullptr},
        {"204 ignores its length", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", true, 204, "", nullptr},
        {"status without reason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx", true, 200, "x", nullptr},
        {"a line without a colon is skipped", ok + "Garbage line\r\nContent-Length: 2\r\n\r\nhi", true, 200, "hi",
         nullptr},
        {"blanks around a header value", ok + "Content-Length: \t 2 \r\n\r\nhi", true, 200, "hi", nullptr},
        {"coding name in any case", ok + "Transfer-Encoding: CHUNKED\r\n\r\n2\r\nhi\r\n0\r\n\r\n", true, 200, "hi",
         nullptr},
        {"interim answer ignores its length", "HTTP/1.1 100 Continue\r\nContent-Length: 3\r\n\r\n", true, 100, "",
         nullptr},
        {"304 ignores its length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\n\r\n", true, 304, "", nullptr},
        {"body until close", ok + "Server: old\r\n\r\nall of it", true, 200, "all of it", nullptr, true},
        {"body until close, still open", ok + "\r\nsome", false, 200, "some", nullptr},
        {"cut short", ok + "Content-Length: 10\r\n\r\nabc", false, 200, "abc", nullptr, true},
        {"cut in the headers", ok + "Content-Length: 10\r\n", false, 200, "", nullptr, true},
        {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", false, 0, "", "Unexpected http version"},
        {"lower-case version", "http/1.1 200 OK\r\n\r\n", false, 0, "", "Unexpected http version"},
        {"garbage without blanks", "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", false, 0, "", "Unexpected http version"},
        {"status 1000", "HTTP/1.1 1000 Big\r\n\r\n", false, 0, "", "Unexpected status code"},
        {"status 2x0", "HTTP/1.1 2x0 OK\r\n\r\n", false, 0, "", "Expected number!"},
        {"endless status token", "HTTP/1.1 2000000000000000000000000", false, 0, "", "Unexpected status code"},
        {"length not a number", ok + "Content-Length: 1e3\r\n\r\n", false, 200, "", "Expected number!"},
        {"length beyond 32 bits", ok + "Content-Length: 4294967296\r\n\r\n", false, 200, "", "Integer overflow"},
        {"chunk extension", ok + "Transfer-Encoding: chunked\r\n\r\n1a;x=y\r\n", false, 200, "",
         "Unexpected character when parsing hexadecimal data"},
        {"nine hex digits", ok + "Transfer-Encoding: chunked\r\n\r\n100000000\r\n", false, 200, "", "Integer overflow"},
        {"endless chunk size", ok + "Transfer-Encoding: chunked\r\n\r\n00000000000000000000000", false, 200, "",
         "Integer overflow"},
        {"NUL inside a chunk size", ok + "Transfer-Encoding: chunked\r\n\r\n" + std::string("d\0zz\r\n", 6), false, 200,
         "", "Unexpected character when parsing hexadecimal data"},
        {"chunk without its line end", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nhiXX0\r\n\r\n", false, 200, "hi",
         "Expected end of chunk"},
    };
}

TEST(HttpResponseParser, TableInOnePieceAndByteByByte) {
    for (const auto& c : cases()) {
        // Steps 1 and 7 cut tokens and line ends apart, and the expected result must not depend on
        // where the cuts fall.
        for (size_t step : {size_t(0), size_t(1), size_t(7)}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            const Outcome o = run(c.text, step, c.closed);
            EXPECT_EQ(o.error, c.error ? c.error : "");
            EXPECT_EQ(o.complete, c.complete);
            // The status column of an error row is not compared, so its value there has no effect.
            // The body still is: the chunk without its line end must deliver "hi" before the
            // exception.
            if (!c.error) {
                EXPECT_EQ(o.status, c.status);
            }
            EXPECT_EQ(o.body, c.body);
        }
    }
}

TEST(HttpResponseParser, StopsAtTheEndOfTheResponse) {
    // What follows a complete response (the next one) stays unconsumed.
    const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";
    // The interim answer takes 25 bytes and the 39 of the next response must remain. Fed in one
    // piece, they are all left over from a single parse call.
    const Outcome o = run("HTTP/1.1 100 Continue\r\n\r\n" + next, 0);
    EXPECT_TRUE(o.complete);
    EXPECT_EQ(o.status, 100);
    EXPECT_EQ(o.unconsumed, next.size());
}

TEST(HttpResponseParser, WaitsForWholeTokens) {
    Collector collector;
    HttpResponseParser parser(&collector);
    std::string first = "HTTP/1.";
    const uint8_t* data = reinterpret_cast<const uint8_t*>(first.data());
    size_t left = first.size();
    parser.parse(data, left);
    // The version is not yet ended by a blank, so none of the 7 bytes is taken and the state does
    // not move.
    EXPECT_EQ(left, first.size());
    EXPECT_EQ(parser.state(), HttpResponseParser::kStateVersion);
    // Repeats the bytes left over from the first call, since the parser expects the caller to
    // offer them again with more behind them.
    std::string all = first + "1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    data = reinterpret_cast<const uint8_t*>(all.data());
    left = all.size();
    parser.parse(data, left);
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(parser.complete());
    EXPECT_EQ(collector.body, "ok");
}

TEST(HttpResponseParser, WithoutReceiverTheBodyIsDropped) {
    // Without a receiver the chunk data must still be consumed, or the parser could not reach the
    // closing zero chunk that sets the flag checked below.
    HttpResponseParser parser(nullptr);
    const std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    const uint8_t* data = reinterpret_cast<const uint8_t*>(text.data());
    size_t left = text.size();
    parser.parse(data, left);
    EXPECT_TRUE(parser.complete());
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(parser.flags() & HttpResponseParser::kFlagLastChunk);
}

TEST(HttpResponseParser, ParseDecimal) {
    // Empty input counts as 0 and does not throw. The next two lines test both sides of the 32-bit
    // limit, and the last shows that a sign is not accepted as a digit.
    EXPECT_EQ(quorvel::http::parseDecimal(""), 0u);
    EXPECT_EQ(quorvel::http::parseDecimal("4294967295"), 4294967295u);
    EXPECT_THROW(quorvel::http::parseDecimal("4294967296"), HttpParsingException);
    EXPECT_THROW(quorvel::http::parseDecimal("-1"), HttpParsingException);
}

}  // namespace
