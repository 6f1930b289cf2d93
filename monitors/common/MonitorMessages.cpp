#include "monitors/common/MonitorMessages.h"

#include <cstring>

#include "foundation/src/pipe/ServicePipe.h"
#include "foundation/src/stream/ByteStream.h"
#include "platform/bytes/ByteCursor.h"

namespace quorvel::monitors {

std::vector<uint8_t> buildPreSpoolCheckRequest(const PreSpoolCheckRequest& r) {
    ByteStreamWriter w;
    w.writeU32(MESSAGE_TYPE_PRE_SPOOL_CHECK).writeU32(1);
    w.writeWideText(r.printerName).writeWideText(r.jobUser).writeWideText(r.userDomain);
    w.writeWideText(r.document).writeWideText(r.machine).writeWideText(r.notifyName);
    w.writeU32(r.sessionId).writeU32(r.logonIdLow).writeU32(r.logonIdHigh);
    w.writeText("").writeU8(0);
    return w.takeBytes();
}

std::vector<uint8_t> buildSpoolDoneMessage(const SpoolDoneMessage& m) {
    ByteStreamWriter w;
    if (m.afterCheck) {
        w.writeU32(MESSAGE_TYPE_SPOOL_DONE_AFTER_CHECK).writeU32(1).writeText(m.preCheckText).writeU32(m.preCheckCode);
    } else {
        w.writeU32(MESSAGE_TYPE_SPOOL_DONE);
    }
    w.writeU32(m.jobId).writeText("a").writeWideText(m.userDomain);
    w.writeU32(m.sessionId).writeU32(m.logonIdLow).writeU32(m.logonIdHigh);
    w.writeText("").writeWideText(m.spoolFile).writeU8(0).writeText(m.thinClientAddress);
    if (!m.packedJobInfo.empty()) w.writeBytes(m.packedJobInfo.data(), m.packedJobInfo.size());
    return w.takeBytes();
}

PreSpoolCheckReply parsePreSpoolCheckReply(const uint8_t* data, size_t size) {
    PreSpoolCheckReply reply;
    if (!data) return reply;
    if (size > kPreCheckReplyBuffer) size = kPreCheckReplyBuffer;
    if (size < 5) return reply;
    platform::bytes::ByteReader r(data, size);
    const uint32_t n = r.u32();
    const uint8_t* text = nullptr;
    uint32_t code = 0;
    // The text and the code must both lie inside what was received.
    if (!r.view(n, text) || !r.read(code)) return reply;
    const void* nul = std::memchr(text, 0, n);
    reply.jobUuid.assign(reinterpret_cast<const char*>(text), nul ? static_cast<const uint8_t*>(nul) - text : n);
    reply.code = code;
    return reply;
}

bool parseTrayAddressReply(const uint8_t* data, size_t size, uint32_t& value, std::u16string& address) {
    address.clear();
    if (!data || size < 1) return false;
    if (size > kTrayReplyBuffer) size = kTrayReplyBuffer;
    value = data[0];
    platform::bytes::ByteReader r(data, size);
    if (r.seek(5)) address = r.unitsToNul();
    return true;
}

std::u16string sessionIdText(uint32_t session) {
    const std::string digits = std::to_string(session);
    return std::u16string(digits.begin(), digits.end());
}

std::u16string trayPipeName(uint32_t session) { return kTrayPipePrefix + sessionIdText(session); }

}  // namespace quorvel::monitors
