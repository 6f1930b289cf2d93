/*
 * Turns tray pipe messages into bytes and back. parseTrayMessage takes one message, checks its
 * size, chooses the fields by the type byte and reads them through a bounded reader whose position
 * moves on with every field. The encode functions write fields in the order the parser reads them,
 * so a change on one side needs the same change on the other. No state is kept between calls.
 */
#include "foundation/src/pipe/TrayPipeMessages.h"

#include "foundation/src/stream/ByteStream.h"
#include "platform/bytes/ByteCursor.h"

namespace client {

namespace {

// Bounded reads with the message's own rules for texts; a read past the end
// throws TrayMessageError "Trying to read outside buffer".
class FieldReader : public platform::bytes::CheckedReader {
public:
    // After the type byte, which the caller has seen.
    FieldReader(const uint8_t* data, size_t size) : CheckedReader(data, size) { skip(1); }

    // The count is in bytes and includes the terminator: for "AB" n is 6, so (6 - 2) / 2 = 2 units
    // are read and 2 bytes skipped. The whole length is checked before any unit is taken.
    std::u16string text16() {
        const uint32_t n = u32();
        if (n < 2 || (n & 1) != 0) fail("Malformed wide text in tray message");
        check(fits(n));
        std::u16string out = units((n - 2) / 2);
        skip(2);
        return out;
    }

    // Here n = 1 is the empty text: no characters, then the NUL is skipped.
    std::string text8() {
        const uint32_t n = u32();
        if (n < 1) fail("Malformed text in tray message");
        check(fits(n));
        std::string out = chars(n - 1);
        skip(1);
        return out;
    }
};

// Takes no part in the FieldReader's position and gives an empty text, not an exception, when the
// offset cannot be reached.
std::u16string textUpToNul(const uint8_t* data, size_t size, size_t offset) {
    platform::bytes::ByteReader r(data, size);
    if (!r.seek(offset)) return {};
    return r.unitsToNul();
}

}  // namespace

std::u16string trayPipeName(uint32_t session) {
    const std::string digits = std::to_string(session);
    return kTrayPipePrefix + std::u16string(digits.begin(), digits.end());
}

// A type without fields, known or not, comes back with just `type` set, so the caller decides what
// to ignore. Bytes after the last field are not looked at.
TrayMessage parseTrayMessage(const uint8_t* data, size_t size) {
    if (!data || size == 0) throw TrayMessageError("Empty tray message");
    if (size > kTrayMessageLimit) throw TrayMessageError("Tray message longer than 1000 bytes");
    TrayMessage m;
    m.type = data[0];
    FieldReader r(data, size);
    switch (m.type) {
        case TRAY_CLIENT_MESSAGE_REQUEST:
            // Offset 5 is the type byte plus the four-byte count.
            m.serverUuid = textUpToNul(data, size, 5);
            break;
        case TRAY_REDUNDANCY_REQUEST:
            m.redundancy.queue = r.text16();
            m.redundancy.jobReference = r.text8();
            m.redundancy.documentName = r.text16();
            break;
        case TRAY_JOB_SENT:
        case TRAY_JOB_NOT_SENT:
            m.job.jobName = r.text16();
            m.job.queueName = r.text16();
            m.job.sent = m.type == TRAY_JOB_SENT;
            break;
        case TRAY_FOLLOW_PRINT_ENTRY: {
            CredundancyListEntry& e = m.followPrint.entry;
            e.printerName = r.text16();
            e.printerLocation = r.text16();
            e.printerModel = r.text16();
            e.printerIp = r.text16();
            e.printerLPRPort = r.text16();
            e.printerComment = r.text16();
            e.printerId = r.text8();
            e.queueId = r.text8();
            m.followPrint.followPrintQueueId = r.text8();
            // The queue id is kept in the entry too; encodeFollowPrintEntry writes the payload's
            // copy, not this one.
            e.narrowText12 = m.followPrint.followPrintQueueId;
            e.printerNetPort = r.u16();
            e.NetworkPrintProtocol = r.u32();
            e.SecureMethod = r.u32();
            e.Uri = r.text16();
            break;
        }
        default:
            break;
    }
    return m;
}

// The text is written even when empty, unlike in encodeTrayNotice, so the reader finds a count in
// either case.
std::vector<uint8_t> encodeClientPipeReply(uint8_t type, const std::u16string& text) {
    ByteStreamWriter w;
    w.writeU8(type).writeWideText(text);
    return w.takeBytes();
}

std::vector<uint8_t> encodeTrayNotice(uint8_t type, const std::u16string& text) {
    ByteStreamWriter w;
    w.writeU8(type);
    // An empty text leaves the type byte alone, which parseTrayMessage reads as an empty UUID for
    // type 0.
    if (!text.empty()) w.writeWideText(text);
    return w.takeBytes();
}

std::vector<uint8_t> encodeRedundancyRequest(const RedundancyRequestPayload& p) {
    ByteStreamWriter w;
    w.writeU8(TRAY_REDUNDANCY_REQUEST).writeWideText(p.queue).writeText(p.jobReference).writeWideText(p.documentName);
    return w.takeBytes();
}

// `sent` travels as the choice of type byte; the parser sets it back from there.
std::vector<uint8_t> encodeJobNotification(const JobNotificationPayload& p) {
    ByteStreamWriter w;
    w.writeU8(p.sent ? TRAY_JOB_SENT : TRAY_JOB_NOT_SENT).writeWideText(p.jobName).writeWideText(p.queueName);
    return w.takeBytes();
}

std::vector<uint8_t> encodeFollowPrintEntry(const FollowPrintEntryPayload& p) {
    const CredundancyListEntry& e = p.entry;
    ByteStreamWriter w;
    w.writeU8(TRAY_FOLLOW_PRINT_ENTRY);
    w.writeWideText(e.printerName).writeWideText(e.printerLocation).writeWideText(e.printerModel);
    w.writeWideText(e.printerIp).writeWideText(e.printerLPRPort).writeWideText(e.printerComment);
    w.writeText(e.printerId).writeText(e.queueId).writeText(p.followPrintQueueId);
    w.writeU16(e.printerNetPort).writeU32(e.NetworkPrintProtocol).writeU32(e.SecureMethod);
    w.writeWideText(e.Uri);
    return w.takeBytes();
}

}  // namespace client
