#include "monitors/common/MonitorMessages.h"

#include <cstring>

#include "foundation/src/pipe/ServicePipe.h"
#include "foundation/src/stream/ByteStream.h"

namespace quorvel::monitors {

namespace {

uint32_t readU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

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
    const uint32_t n = readU32(data);
    // The text and the code must both lie inside what was received.
    if (n > size - 4 || size - 4 - n < 4) return reply;
    const char* text = reinterpret_cast<const char*>(data + 4);
    const void* nul = std::memchr(text, 0, n);
    reply.jobUuid.assign(text, nul ? static_cast<const char*>(nul) - text : n);
    reply.code = readU32(data + 4 + n);
    return reply;
}

bool parseTrayAddressReply(const uint8_t* data, size_t size, uint32_t& value, std::u16string& address) {
    address.clear();
    if (!data || size < 1) return false;
    if (size > kTrayReplyBuffer) size = kTrayReplyBuffer;
    value = data[0];
    for (size_t i = 5; i + 1 < size; i += 2) {
        const char16_t c = char16_t(data[i] | (data[i + 1] << 8));
        if (c == 0) break;
        address.push_back(c);
    }
    return true;
}

std::u16string sessionIdText(uint32_t session) {
    const std::string digits = std::to_string(session);
    return std::u16string(digits.begin(), digits.end());
}

std::u16string trayPipeName(uint32_t session) { return kTrayPipePrefix + sessionIdText(session); }

}  // namespace quorvel::monitors
