// The little-endian byte streams of the pipe messages and the job records:
// any sequence of reads over any bytes either succeeds or throws
// "Trying to read outside buffer" (leaving the position alone for the fixed
// reads), never allocates more than the buffer holds, and what was read writes
// back to a stream that the same reads take apart into the same values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "foundation/src/stream/ByteStream.h"
#include "fuzz/foundation/FuzzCheck.h"

namespace {

using Value = std::variant<uint64_t, std::string, std::u16string, std::vector<uint8_t>>;

enum Op : uint8_t { U8, U16, U32, U64, Text, WideText, Bytes, OpCount };

// One read; false when it threw.
bool readOne(ByteStreamReader& r, uint8_t op, Value& out) {
    const size_t before = r.position();
    const size_t remaining = r.remaining();
    try {
        switch (op % OpCount) {
            case U8: out = uint64_t(r.readU8()); break;
            case U16: out = uint64_t(r.readU16()); break;
            case U32: out = uint64_t(r.readU32()); break;
            case U64: out = r.readU64(); break;
            case Text: {
                std::string s = r.readText();
                FUZZ_CHECK(r.position() == before + 4 + s.size() + 1);
                out = std::move(s);
                break;
            }
            case WideText: {
                std::u16string s = r.readWideText();
                const size_t used = r.position() - before;  // 4 + declared length
                FUZZ_CHECK(used == 4 + 2 * s.size() + 2 || used == 4 + 2 * s.size() + 3);
                out = std::move(s);
                break;
            }
            default: {
                std::vector<uint8_t> bytes(op >> 3);
                r.readBytes(bytes.data(), bytes.size());
                out = std::move(bytes);
                break;
            }
        }
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(std::strcmp(e.what(), "Trying to read outside buffer") == 0);
        const uint8_t kind = op % OpCount;
        if (kind != Text && kind != WideText) FUZZ_CHECK(r.position() == before);
        FUZZ_CHECK(r.position() + r.remaining() == before + remaining);
        return false;
    }
    FUZZ_CHECK(r.position() + r.remaining() == before + remaining);
    return true;
}

void writeOne(ByteStreamWriter& w, uint8_t op, const Value& v) {
    switch (op % OpCount) {
        case U8: w.writeU8(uint8_t(std::get<uint64_t>(v))); break;
        case U16: w.writeU16(uint16_t(std::get<uint64_t>(v))); break;
        case U32: w.writeU32(uint32_t(std::get<uint64_t>(v))); break;
        case U64: w.writeU64(std::get<uint64_t>(v)); break;
        case Text: w.writeText(std::get<std::string>(v)); break;
        case WideText: w.writeWideText(std::get<std::u16string>(v)); break;
        default: {
            const auto& bytes = std::get<std::vector<uint8_t>>(v);
            w.writeBytes(bytes.data(), bytes.size());
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte says how many of the next bytes are operations; the
    // rest is the stream.
    const size_t opCount = std::min<size_t>(data[0] % 48, size - 1);
    const uint8_t* ops = data + 1;
    const uint8_t* stream = ops + opCount;
    const size_t streamSize = size - 1 - opCount;

    ByteStreamReader r(stream, streamSize);
    std::vector<uint8_t> done;
    std::vector<Value> values;
    int failures = 0;  // a throw is slow under the sanitizers: a few tell enough
    for (size_t i = 0; i < opCount && failures < 3; ++i) {
        Value v;
        if (readOne(r, ops[i], v)) {
            done.push_back(ops[i]);
            values.push_back(std::move(v));
        } else {
            ++failures;
        }
    }
    FUZZ_CHECK(r.atEnd() == (r.remaining() == 0));

    ByteStreamWriter w;
    for (size_t i = 0; i < done.size(); ++i) writeOne(w, done[i], values[i]);
    const std::vector<uint8_t> written = w.takeBytes();
    FUZZ_CHECK(w.size() == 0);
    FUZZ_CHECK(written.size() <= r.position());  // an odd wide length loses a byte, nothing grows

    ByteStreamReader back(written.data(), written.size());
    for (size_t i = 0; i < done.size(); ++i) {
        Value v;
        FUZZ_CHECK(readOne(back, done[i], v));
        FUZZ_CHECK(v == values[i]);
    }
    FUZZ_CHECK(back.atEnd());

    // A null view reads nothing.
    ByteStreamReader empty(nullptr, streamSize);
    FUZZ_CHECK(empty.remaining() == 0);
    return 0;
}
