/*
 * Turns the monitors' structs into service pipe messages and pipe replies back into values.
 * Outgoing layouts come from the client encoders, while replies are cut to the fixed buffer sizes
 * before they are read.
 */
#include "monitors/common/MonitorMessages.h"

#include <algorithm>

#include "foundation/src/pipe/ServicePipeMessages.h"
#include "platform/bytes/ByteCursor.h"

namespace quorvel::monitors {

std::vector<uint8_t> buildPreSpoolCheckRequest(const PreSpoolCheckRequest& r) {
    return client::encodeServicePipeMessage(r);
}

std::vector<uint8_t> buildSpoolDoneMessage(const SpoolDoneMessage& d) {
    client::SpoolDoneMessage m;
    m.afterCheck = d.afterCheck;
    m.preCheckJobUuid = d.preCheckText;
    m.preCheckResult = d.preCheckCode;
    m.jobId = d.jobId;
    m.captureTag.assign(1, 'a');
    m.owner = d.userDomain;
    m.sessionId = d.sessionId;
    m.logonIdLow = d.logonIdLow;
    m.logonIdHigh = d.logonIdHigh;
    m.spoolFile = d.spoolFile;
    m.thinClientAddress = d.thinClientAddress;
    m.printJobInfo = d.packedJobInfo;
    m.data = d.data;
    return client::encodeServicePipeMessage(m);
}

PreSpoolCheckReply parsePreSpoolCheckReply(const uint8_t* data, size_t size) {
    client::PreSpoolCheckReply read;
    // A reply that does not decode gives the default struct: empty UUID, code 3 and whole false,
    // which tells it from a real code 3.
    if (!client::decodePreSpoolCheckReply(data, std::min(size, kPreCheckReplyBuffer), read)) return {};
    return PreSpoolCheckReply{std::move(read.jobUuid), read.result, true};
}

bool parseTrayAddressReply(const uint8_t* data, size_t size, uint32_t& value, std::u16string& address) {
    address.clear();
    if (!data || size < 1) return false;
    if (size > kTrayReplyBuffer) size = kTrayReplyBuffer;
    value = data[0];
    platform::bytes::ByteReader r(data, size);
    // Byte 0 is the value and bytes 1 to 4 are skipped unread; a one-byte reply still returns
    // true, with an empty address.
    if (r.seek(5)) address = r.unitsToNul();
    return true;
}

}  // namespace quorvel::monitors
