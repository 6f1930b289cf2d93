// The replies a port monitor reads: the service's answer to a pre-spool
// check (u32 n, n bytes of job UUID with NUL, u32 code) and the tray
// program's address (u8 18, u32 n, UTF-16 text with NUL). Any bytes give a
// result without reading past them: a reply whose parts do not fit reads as
// code 3 with no text; a text stops at its NUL or at the bytes received.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/src/stream/ByteStream.h"
#include "fuzz/foundation/FuzzCheck.h"
#include "monitors/common/MonitorMessages.h"

using namespace quorvel::monitors;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exact-size copies so that reads beyond the input are caught.
    std::vector<uint8_t> bytes(data, data + size);
    const PreSpoolCheckReply reply = parsePreSpoolCheckReply(bytes.data(), bytes.size());
    FUZZ_CHECK(reply.jobUuid.find('\0') == std::string::npos);
    const size_t seen = size < kPreCheckReplyBuffer ? size : kPreCheckReplyBuffer;
    if (seen < 8) {
        FUZZ_CHECK(reply.code == kPreCheckShortReply && reply.jobUuid.empty());
    } else if (!reply.jobUuid.empty()) {
        FUZZ_CHECK(reply.jobUuid.size() + 8 <= seen);
        FUZZ_CHECK(std::memcmp(reply.jobUuid.data(), bytes.data() + 4, reply.jobUuid.size()) == 0);
    }
    // What a well-formed reply carries comes back unchanged.
    if (reply.code != kPreCheckShortReply || !reply.jobUuid.empty()) {
        ByteStreamWriter w;
        w.writeText(reply.jobUuid).writeU32(reply.code);
        const std::vector<uint8_t> again = w.takeBytes();
        const PreSpoolCheckReply back = parsePreSpoolCheckReply(again.data(), again.size());
        FUZZ_CHECK(back.jobUuid == reply.jobUuid && back.code == reply.code);
    }

    uint32_t value = 0;
    std::u16string address;
    const bool ok = parseTrayAddressReply(bytes.data(), bytes.size(), value, address);
    FUZZ_CHECK(ok == (size >= 1));
    if (ok) FUZZ_CHECK(value == bytes[0]);
    FUZZ_CHECK(address.find(u'\0') == std::u16string::npos);
    FUZZ_CHECK(size < 5 ? address.empty() : address.size() <= (size - 5) / 2);
    return 0;
}
