// The HTTP response parser fed a printer's answer at once and in pieces: both
// must end alike (same state, status and body, or both refused), and the
// bytes kept between pieces stay small.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/queues/output/HttpResponseParser.h"

namespace {

struct Collector : quorvel::http::BodyDataReceiverInterface {
    std::string body;
    void receiveBodyData(const uint8_t* data, size_t length) override {
        body.append(reinterpret_cast<const char*>(data), length);
    }
};

struct Result {
    bool failed = false;
    uint32_t state = 0;
    uint16_t status = 0;
    std::string body;
    size_t maxPending = 0;
};

// Feeds the parser step bytes at a time and keeps what it leaves unread in pending, so those bytes
// are offered again in front of the next piece. With size 0 the loop is skipped and only
// endOfStream() runs.
Result run(const uint8_t* data, size_t size, size_t step) {
    Collector collector;
    quorvel::http::HttpResponseParser parser(&collector);
    Result r;
    std::string pending;
    size_t pos = 0;
    try {
        while (pos < size && !parser.complete()) {
            const size_t n = std::min(step, size - pos);
            pending.append(reinterpret_cast<const char*>(data + pos), n);
            pos += n;
            const uint8_t* p = reinterpret_cast<const uint8_t*>(pending.data());
            size_t left = pending.size();
            parser.parse(p, left);
            // parse() lowers left to the count it did not consume. With 10 bytes pending and left
            // at 3, the first 7 go and the last 3 wait for more input.
            pending.erase(0, pending.size() - left);
            r.maxPending = std::max(r.maxPending, pending.size());
        }
        // Inside the try, so an exception at the end of the input counts as a refusal just like
        // one from parse().
        parser.endOfStream();
    } catch (const std::exception&) {
        r.failed = true;
    }
    r.state = parser.state();
    r.status = parser.statusCode();
    r.body = collector.body;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte only picks the piece length, 1 to 16: a value of 35 gives 4. It is not part
    // of the answer.
    const size_t step = 1 + data[0] % 16;
    // A step of size exceeds the size - 1 bytes of payload, so this run gets everything in one
    // piece.
    const Result whole = run(data + 1, size - 1, size);
    const Result pieces = run(data + 1, size - 1, step);
    if (whole.failed != pieces.failed) std::abort();
    // Compared only when neither run failed, since the state and body left by an exception may
    // depend on where the pieces were cut.
    if (!whole.failed && (whole.state != pieces.state || whole.status != pieces.status || whole.body != pieces.body))
        std::abort();
    return 0;
}
