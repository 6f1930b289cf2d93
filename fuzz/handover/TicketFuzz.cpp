// First byte: the request version; the rest: the payload of message 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/bytes/ByteCursor.h"
#include "platform/paths/Paths.h"
#include "trans/src/CQVLCommClass.h"
#include "trans/src/CQVLMessage.h"

namespace {

trans::CQVLMessage messageOf(const uint8_t* payload, size_t size) {
    std::vector<uint8_t> bytes;
    bytes.reserve(size + 5);
    platform::bytes::ByteWriter(bytes).u8(1).u32(static_cast<uint32_t>(size + 5)).bytes(payload, size);
    trans::CQVLMessage m;
    m.parse(bytes.data(), bytes.size());
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 200000) return 0;
    const uint16_t version = data[0] % 4;
    trans::HandOverFields s;
    bool ok = false;
    try {
        trans::CQVLMessage m = messageOf(data + 1, size - 1);
        ok = trans::readHandoverTicket(m, version, s);
    } catch (const std::exception&) {
        return 0;  // a short or malformed ticket is refused by the caller
    }
    if (!ok) return 0;
    if (version != 1 && version != 2) std::abort();
    if (!trans::isJobUuid(s.jobUuid)) std::abort();
    if (!platform::paths::isSinglePathElement(std::string_view(s.jobUuid + ".quorvel.h.cab"))) std::abort();

    // Written as version 2 and read again: the same ticket (the wide texts
    // may be normalised by the converter, the rest is carried as it is).
    trans::HandOverFields t;
    try {
        trans::MessagePtr out = trans::newMessage(64);
        trans::writeHandoverTicket(*out, s);
        out->finalize();
        trans::CQVLMessage back;
        back.parse(out->rawBytes().data(), out->rawBytes().size());
        if (!trans::readHandoverTicket(back, 2, t)) std::abort();
    } catch (const std::exception&) {
        std::abort();
    }
    if (t.jobUuid != s.jobUuid || t.fileSize != s.fileSize || t.serverAddress != s.serverAddress ||
        t.serverPort != s.serverPort || t.compress != s.compress || t.dataSum != s.dataSum)
        std::abort();
    return 0;
}
