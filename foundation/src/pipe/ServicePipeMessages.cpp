/*
 * Turns service pipe messages from bytes into one struct per request type and back, and does the
 * same for the two reply forms. Decoding goes from the type number through decodeChecked and
 * decodeAs to a decode overload; encoding writes the number and lets a variant visit pick the
 * encode overload. The two overloads of a type must keep the same fields in the same order. One
 * table, answerOf, settles which types get a reply, both for raw request bytes and for decoded
 * messages. Malformed input throws inside the readers, and the public request decoder turns that
 * into Dropped. Nothing is kept between calls.
 */
#include "foundation/src/pipe/ServicePipeMessages.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "foundation/src/pipe/PrintJobInfo.h"
#include "foundation/src/stream/ByteStream.h"
#include "platform/bytes/ByteCursor.h"

namespace client {

namespace {

// Reads the fixed-layout types: every field must lie inside the message; a
// text is taken up to its first NUL, which must lie inside its count. What
// breaks a rule throws platform::bytes::ReadError "malformed service pipe
// message".
class FieldReader : public platform::bytes::CheckedReader {
public:
    // pos counts from the start of data. A request is read from 4, behind its type, while size()
    // and position() go on counting the whole message; a reply is read from 0.
    FieldReader(const uint8_t* data, size_t size, size_t pos = 0)
        : CheckedReader(data, size, "malformed service pipe message") {
        seek(pos);
    }

    // A wide text of count n (at most `limit`); with `lastTwoZero` its last
    // two bytes must be 0. `taken` gets the byte length of the characters.
    std::u16string wide(uint32_t limit = UINT32_MAX, bool lastTwoZero = false, size_t* taken = nullptr) {
        const uint32_t n = u32();
        // The count includes the terminator, so 2 is the least and a null text's 0 fails here;
        // u"AB" has count 6. This has to come before the lines below, which look at p[n - 1] and
        // p[n - 2].
        check(n >= 2 && n <= limit && fits(n));
        const uint8_t* p = here();
        check(!lastTwoZero || (p[n - 1] == 0 && p[n - 2] == 0));
        bool terminated = false;
        std::u16string text = unitField(n, &terminated);
        check(terminated);  // no NUL inside the count
        // Measured to the first NUL, so it can be less than n - 2: u"AB" in a field of count 10
        // gives 4, not 8.
        if (taken) *taken = 2 * text.size();
        return text;
    }

    // Wide characters from here up to the first NUL, which must lie inside
    // the message; no count is consulted.
    std::u16string textToNul() {
        bool terminated = false;
        std::u16string text = unitsToNul(&terminated);
        check(terminated);
        return text;
    }

    std::string narrow() {
        // Bytes including the terminator, so an empty text has count 1. The NUL is searched for
        // within these n bytes, and what follows it is left out: count 5 holding "AB", a NUL and
        // two more bytes gives "AB".
        const uint32_t n = u32();
        check(n >= 1);
        const uint8_t* p = view(n);
        const void* nul = std::memchr(p, 0, n);
        check(nul != nullptr);
        return std::string(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(nul) - p);
    }

    // A text whose count may be 0 (then nothing follows and it is empty).
    std::u16string optionalWide() {
        // Looks at the count and, unless it is 0, goes back so that wide() reads it again and
        // applies its own rules. A count of 1 therefore still fails.
        const size_t at = position();
        if (u32() == 0) return {};
        seek(at);
        return wide();
    }
    std::string optionalNarrow() {
        // The same look and step back as in optionalWide(): narrow() expects to stand on the count
        // and would otherwise take the first four text bytes for it.
        const size_t at = position();
        if (u32() == 0) return {};
        seek(at);
        return narrow();
    }
};

// Each request type: how it is read, then how it is written (after the u32
// type, which the caller handles).

// Type 0.
DecodeResult decode(FieldReader& r, InstallRequest& m) {
    // 10 is the type (4), the two flag bytes (2) and the queue's count (4); size() includes the
    // type.
    if (r.size() < 10) return DecodeResult::Dropped;
    m.replyFlag = r.u8();
    m.byUuid = r.u8() == 1;
    // For the queue u"AB" the count is at 6 and the text starts at 10. taken is 4, so the NUL is
    // at 14, the UUID's count at 16 and its characters at 20, which is 10 + 4 + 2 + 4.
    const size_t textStart = r.position() + 4;
    size_t taken = 0;
    m.queue = r.wide(UINT32_MAX, true, &taken);
    // The server UUID's count follows the taken characters and their
    // NUL; the UUID counts as present when its characters start
    // inside the message, and is taken up to its first NUL.
    const size_t characters = textStart + taken + 2 + 4;
    // A message that ends with the queue, or right after the UUID's count, leaves serverUuid
    // unset. The seek is needed because the place follows from the queue's first NUL, not from the
    // queue's count.
    if (characters < r.size()) {
        r.seek(characters);
        m.serverUuid = r.textToNul();
    }
    return DecodeResult::Ok;
}
void encode(ByteStreamWriter& w, const InstallRequest& m) {
    w.writeU8(m.replyFlag).writeU8(m.byUuid ? 1 : 0).writeWideText(m.queue);
    // An absent UUID writes nothing at all, while an empty one still writes its count and
    // terminator. That difference is how decode tells the two apart.
    if (m.serverUuid) w.writeWideText(*m.serverUuid);
}

// The extensions behind a spool-done message's packed PrintJobInfo, which
// `m.printJobInfo` holds with them: they are taken out when the record reads
// and they are whole (u8 tag, u8 length, the bytes; unknown tags skipped).
// Anything else stays as it came, the record's to read.
void takeSpoolDoneExtensions(SpoolDoneMessage& m) {
    std::vector<uint8_t>& bytes = m.printJobInfo;
    size_t end = 0;
    try {
        PrintJobInfo record;
        // The record is unpacked only to learn where it ends, and the copy is then dropped. With
        // all its texts null it ends at 390.
        end = unpackPrintJobInfo(record, bytes.data(), bytes.size());
    } catch (const std::exception&) {
        return;
    }
    // Kept aside until the walk reaches the exact end, so that a broken entry further on leaves
    // both m.data and the bytes as they were. If the data tag comes twice, the later one counts.
    std::optional<SpoolDoneMessage::DataFacts> data;
    for (size_t at = end; at < bytes.size();) {
        // The first test makes sure the length byte exists before the second reads it. The value
        // is measured against what is left behind tag and length: with 10 bytes left, a length of
        // 8 fits and 9 ends the walk.
        if (bytes.size() - at < 2 || bytes[at + 1] > bytes.size() - at - 2) return;
        const uint8_t tag = bytes[at];
        const uint8_t length = bytes[at + 1];
        const uint8_t* value = bytes.data() + at + 2;
        // 24 is the u64 size and the 16 bytes of the sum. The same tag with any other length is
        // passed over like an unknown one.
        if (tag == kSpoolDoneExtensionData && length == 24) {
            platform::bytes::ByteReader v(value, length);
            SpoolDoneMessage::DataFacts facts;
            facts.size = v.u64();
            std::copy(value + 8, value + 24, facts.sum.begin());
            data = facts;
        }
        // With a record that ends at 390, a data entry has its tag at 390, its length at 391, its
        // value from 392 and the next entry at 416.
        at += 2 + size_t(length);
    }
    m.data = data;
    // Leaves the record alone in printJobInfo. encode writes the data entry again from m.data, so
    // bytes kept here would be sent twice.
    bytes.resize(end);
}

// Types 1 and 18 (18 with the pre-check block first).
DecodeResult decode(FieldReader& r, SpoolDoneMessage& m) {
    // afterCheck is set by decodeChecked from the message type before this runs; the body itself
    // does not say which of the two types it is.
    if (m.afterCheck) {
        if (r.u32() != 1) return DecodeResult::Dropped;
        m.preCheckJobUuid = r.narrow();
        m.preCheckResult = r.u32();
    }
    m.jobId = r.u32();
    m.captureTag = r.narrow();
    m.owner = r.wide();
    m.sessionId = r.u32();
    m.logonIdLow = r.u32();
    m.logonIdHigh = r.u32();
    m.narrowText = r.narrow();
    m.spoolFile = r.wide();
    m.jobKind = r.u8();
    m.thinClientAddress = r.narrow();
    // Takes everything up to the end of the message, so no field can be read after it. Extensions
    // are still inside at this point and are split off next.
    m.printJobInfo = r.rest();
    takeSpoolDoneExtensions(m);
    return DecodeResult::Ok;
}
void encode(ByteStreamWriter& w, const SpoolDoneMessage& m) {
    if (m.afterCheck) w.writeU32(1).writeText(m.preCheckJobUuid).writeU32(m.preCheckResult);
    w.writeU32(m.jobId).writeText(m.captureTag).writeWideText(m.owner);
    w.writeU32(m.sessionId).writeU32(m.logonIdLow).writeU32(m.logonIdHigh);
    w.writeText(m.narrowText).writeWideText(m.spoolFile).writeU8(m.jobKind).writeText(m.thinClientAddress);
    w.writeBytes(m.printJobInfo.data(), m.printJobInfo.size());
    // The decoder finds this entry by unpacking the record in front of it, so printJobInfo must
    // hold a readable record whenever data is set.
    if (m.data) {
        w.writeU8(kSpoolDoneExtensionData).writeU8(24).writeU64(m.data->size);
        w.writeBytes(m.data->sum.data(), m.data->sum.size());
    }
}

// Type 2.
DecodeResult decode(FieldReader& r, DeleteRequest& m) {
    if (r.size() < 10) return DecodeResult::Dropped;
    m.replyFlag = r.u8();
    // Any value but 1 reads as false and is written back as 0, so such a byte does not survive
    // decoding and encoding.
    m.byUuid = r.u8() == 1;
    m.queue = r.wide();
    m.user = r.wide();
    m.domain = r.wide();
    m.disableAutoDelete = r.u8();
    return DecodeResult::Ok;
}
void encode(ByteStreamWriter& w, const DeleteRequest& m) {
    w.writeU8(m.replyFlag).writeU8(m.byUuid ? 1 : 0).writeWideText(m.queue);
    w.writeWideText(m.user).writeWideText(m.domain).writeU8(m.disableAutoDelete);
}

// Type 3.
void decode(FieldReader& r, DeleteAllRequest& m) {
    // This overload returns nothing: a field that breaks a rule throws, and decodeAs counts a
    // normal return as Ok.
    m.replyFlag = r.u8();
    m.user = r.wide();
    m.domain = r.wide();
}
void encode(ByteStreamWriter& w, const DeleteAllRequest& m) {
    w.writeU8(m.replyFlag).writeWideText(m.user).writeWideText(m.domain);
}

// Types 4 and 5 begin alike: flag, printer, all, user, domain.
template <typename T>
DecodeResult decodeHookFields(FieldReader& r, T& m) {
    // 10 is the type (4), the flag (1), the printer's count (4) and the all byte (1); the texts
    // are checked as they are read.
    if (r.size() < 10) return DecodeResult::Dropped;
    m.replyFlag = r.u8();
    // The limit applies to the count in bytes with the terminator, not to the number of
    // characters.
    m.printer = r.wide(kServicePipeNameTextLimit, true);
    m.all = r.u8();
    m.user = r.wide();
    m.domain = r.wide();
    return DecodeResult::Ok;
}
template <typename T>
void encodeHookFields(ByteStreamWriter& w, const T& m) {
    w.writeU8(m.replyFlag).writeWideText(m.printer).writeU8(m.all);
    w.writeWideText(m.user).writeWideText(m.domain);
}

// Type 4.
DecodeResult decode(FieldReader& r, HookRequest& m) {
    const DecodeResult result = decodeHookFields(r, m);
    // Stands behind the shared fields, so it can be read only once they have been taken; on
    // Dropped the reader has not moved from the flag.
    if (result == DecodeResult::Ok) m.monitorOnly = r.u8();
    return result;
}
void encode(ByteStreamWriter& w, const HookRequest& m) {
    encodeHookFields(w, m);
    w.writeU8(m.monitorOnly);
}

// Type 5.
DecodeResult decode(FieldReader& r, UnhookRequest& m) { return decodeHookFields(r, m); }
void encode(ByteStreamWriter& w, const UnhookRequest& m) { encodeHookFields(w, m); }

// Type 6.
DecodeResult decode(FieldReader& r, MigrateRequest& m) {
    m.replyFlag = r.u8();
    m.localPortPrinters = r.u8();
    m.productQueues = r.u8();
    // At least one of the two must be exactly 1. A request with 0 and 2 is dropped here, before
    // any text is read.
    if (m.localPortPrinters != 1 && m.productQueues != 1) return DecodeResult::Dropped;
    m.user = r.wide();
    m.domain = r.wide();
    m.defaultPrinter = r.wide();
    return DecodeResult::Ok;
}
void encode(ByteStreamWriter& w, const MigrateRequest& m) {
    w.writeU8(m.replyFlag).writeU8(m.localPortPrinters).writeU8(m.productQueues);
    w.writeWideText(m.user).writeWideText(m.domain).writeWideText(m.defaultPrinter);
}

// One inventory printer of types 7 and 9; type 7 has narrow numbers.
void readStreamPrinter(ByteStreamReader& s, InventoryPrinter& p, bool wideNumbers) {
    // The twelve texts have no tags, only their order tells them apart. The list in
    // writeStreamPrinter has to change together with this one, and so does the minimum size that
    // type 9 relies on.
    p.printerName = s.readWideText();
    p.shareName = s.readWideText();
    p.serverName = s.readWideText();
    p.driverName = s.readWideText();
    p.location = s.readWideText();
    p.comment = s.readWideText();
    p.portMonitor = s.readWideText();
    p.portName = s.readWideText();
    p.address = s.readWideText();
    p.resolvedAddress = s.readWideText();
    p.lprQueue = s.readWideText();
    p.snmpCommunity = s.readWideText();
    if (wideNumbers) {
        p.portNumber = s.readU32();
        p.snmpIndex = s.readU32();
    } else {
        p.portNumber = s.readU16();
        p.snmpIndex = s.readU8();
    }
}
void writeStreamPrinter(ByteStreamWriter& w, const InventoryPrinter& p, bool wideNumbers) {
    for (const std::u16string* text : {&p.printerName, &p.shareName, &p.serverName, &p.driverName, &p.location,
                                       &p.comment, &p.portMonitor, &p.portName, &p.address, &p.resolvedAddress,
                                       &p.lprQueue, &p.snmpCommunity}) {
        w.writeWideText(*text);
    }
    if (wideNumbers) {
        w.writeU32(p.portNumber).writeU32(p.snmpIndex);
    } else {
        // The narrow form keeps just the low bits of larger values: an index of 257 arrives as 1,
        // and a port number has to stay within 65535.
        w.writeU16(static_cast<uint16_t>(p.portNumber)).writeU8(static_cast<uint8_t>(p.snmpIndex));
    }
}

// Type 7.
void decode(ByteStreamReader& s, MigrateConnectionRequest& m) {
    // The ByteStreamReader parameter is what makes decodeAs open a stream for this type instead of
    // a FieldReader.
    m.replyFlag = s.readU8();
    m.user = s.readWideText();
    m.domain = s.readWideText();
    m.defaultPrinter = s.readWideText();
    readStreamPrinter(s, m.printer, false);
}
void encode(ByteStreamWriter& w, const MigrateConnectionRequest& m) {
    w.writeU8(m.replyFlag).writeWideText(m.user).writeWideText(m.domain).writeWideText(m.defaultPrinter);
    writeStreamPrinter(w, m.printer, false);
}

// Type 8.
DecodeResult decode(FieldReader& r, UpdateRequest& m) {
    if (r.size() < 10) return DecodeResult::Dropped;
    m.replyFlag = r.u8();
    m.printer = r.wide(kServicePipeNameTextLimit, true);
    // all precedes allLocal on the wire. Both are single bytes, so swapping them on one side would
    // raise no error and simply exchange their meaning.
    m.all = r.u8();
    m.allLocal = r.u8();
    return DecodeResult::Ok;
}
void encode(ByteStreamWriter& w, const UpdateRequest& m) {
    w.writeU8(m.replyFlag).writeWideText(m.printer).writeU8(m.all).writeU8(m.allLocal);
}

// Smallest stream form of one inventory printer: twelve empty texts and two u32.
constexpr size_t kInventoryPrinterMinBytes = 12 * 6 + 8;

// Type 9.
DecodeResult decode(ByteStreamReader& s, InventoryRequest& m) {
    m.replyFlag = s.readU8();
    m.user = s.readWideText();
    m.domain = s.readWideText();
    const uint32_t count = s.readU32();
    // Checked before the resize, so that a count the message cannot hold does not cause a huge
    // allocation. The minimum is 80 bytes for a printer: with 400 bytes remaining, 5 is accepted
    // and 6 is dropped.
    if (count > s.remaining() / kInventoryPrinterMinBytes) return DecodeResult::Dropped;
    m.printers.resize(count);
    for (InventoryPrinter& p : m.printers) readStreamPrinter(s, p, true);
    return DecodeResult::Ok;
}
void encode(ByteStreamWriter& w, const InventoryRequest& m) {
    w.writeU8(m.replyFlag).writeWideText(m.user).writeWideText(m.domain);
    w.writeU32(static_cast<uint32_t>(m.printers.size()));
    for (const InventoryPrinter& p : m.printers) writeStreamPrinter(w, p, true);
}

// Type 12.
DecodeResult decode(FieldReader& r, ExecRequest& m) {
    // 17 is the type (4), the flag (1) and two empty texts of 6 bytes, a count and a terminator
    // for both.
    if (r.size() < 17) return DecodeResult::Dropped;
    m.replyFlag = r.u8();
    m.command = r.wide(kServicePipeNameTextLimit, true);
    m.arguments = r.wide(kServicePipeNameTextLimit, true);
    // The arguments must end exactly where the message ends; extra bytes drop the request, unlike
    // in the other fixed-layout types.
    if (r.position() != r.size()) return DecodeResult::Dropped;
    return DecodeResult::Ok;
}
void encode(ByteStreamWriter& w, const ExecRequest& m) {
    w.writeU8(m.replyFlag).writeWideText(m.command).writeWideText(m.arguments);
}

// Type 13.
void decode(FieldReader& r, AutoDeleteRequest& m) {
    m.replyFlag = r.u8();
    m.days = r.u32();
}
void encode(ByteStreamWriter& w, const AutoDeleteRequest& m) { w.writeU8(m.replyFlag).writeU32(m.days); }

// Type 15.
DecodeResult decode(FieldReader& r, PrintJobFromDllRequest& m) {
    m.version = r.u32();
    // Tested before anything else is read, since the layout below belongs to version 0. The caller
    // gets a result of its own for this case, and its message stays unchanged.
    if (m.version != 0) return DecodeResult::UnsupportedVersion;
    m.thinClientAddress = r.narrow();
    m.sessionId = r.u32();
    m.userName = r.wide();
    m.owner = r.wide();
    m.document = r.wide();
    m.queueUuid = r.narrow();
    m.flag = r.u8();
    m.number = r.u32();
    m.spoolFile = r.wide();
    m.wideText = r.optionalWide();
    m.spare1 = r.u8();
    m.spare2 = r.u8();
    m.narrowText = r.optionalNarrow();
    return DecodeResult::Ok;
}
void encode(ByteStreamWriter& w, const PrintJobFromDllRequest& m) {
    w.writeU32(m.version).writeText(m.thinClientAddress).writeU32(m.sessionId);
    w.writeWideText(m.userName).writeWideText(m.owner).writeWideText(m.document);
    w.writeText(m.queueUuid).writeU8(m.flag).writeU32(m.number).writeWideText(m.spoolFile);
    // An empty text goes out as a bare count of 0, which optionalWide() accepts; wide() would
    // refuse it, so the other texts of this type cannot be shortened this way.
    if (m.wideText.empty()) w.writeU32(0);
    else w.writeWideText(m.wideText);
    w.writeU8(m.spare1).writeU8(m.spare2);
    if (m.narrowText.empty()) w.writeU32(0);
    else w.writeText(m.narrowText);
}

// Type 16.
DecodeResult decode(FieldReader& r, CleanupRequest& m) {
    if (r.size() < 8) return DecodeResult::Dropped;
    m.removeOrphanedQueues = r.u8();
    m.removeUnusedDrivers = r.u8();
    m.removeUnusedDriverPackages = r.u8();
    // The flag comes last here, at byte 7 of the message. servicePipeRequestExpectsReply looks for
    // it at that fixed place, so a new field must not move it.
    m.replyFlag = r.u8();
    return DecodeResult::Ok;
}
void encode(ByteStreamWriter& w, const CleanupRequest& m) {
    w.writeU8(m.removeOrphanedQueues).writeU8(m.removeUnusedDrivers);
    w.writeU8(m.removeUnusedDriverPackages).writeU8(m.replyFlag);
}

// Type 17; the capture block after its end byte.
constexpr size_t kPreSpoolCaptureSize = 4 + 8 * 2;
DecodeResult decode(FieldReader& r, PreSpoolCheckRequest& m) {
    // The body starts with a number that must be 1, as encode writes it; anything else is dropped
    // before the texts.
    if (r.u32() != 1) return DecodeResult::Dropped;
    m.printer = r.wide();
    m.jobUser = r.wide();
    m.tokenUser = r.wide();
    m.document = r.wide();
    m.machine = r.wide();
    m.notifyName = r.wide();
    m.sessionId = r.u32();
    m.logonIdLow = r.u32();
    m.logonIdHigh = r.u32();
    m.narrowText = r.narrow();
    m.jobKind = r.u8();
    // The block is optional and taken whole or not at all: with fewer than 20 bytes left, the job
    // id and the times keep their initial values and the request is still Ok.
    if (r.fits(kPreSpoolCaptureSize)) {
        m.spoolerJobId = r.u32();
        for (uint16_t& v : m.submitted) v = r.u16();
    }
    return DecodeResult::Ok;
}
void encode(ByteStreamWriter& w, const PreSpoolCheckRequest& m) {
    w.writeU32(1).writeWideText(m.printer).writeWideText(m.jobUser).writeWideText(m.tokenUser);
    w.writeWideText(m.document).writeWideText(m.machine).writeWideText(m.notifyName);
    w.writeU32(m.sessionId).writeU32(m.logonIdLow).writeU32(m.logonIdHigh);
    w.writeText(m.narrowText).writeU8(m.jobKind);
    // A job id of 0 stands for no capture block, so submitted is then not sent, whatever it holds.
    if (m.spoolerJobId == 0) return;
    w.writeU32(m.spoolerJobId);
    for (uint16_t v : m.submitted) w.writeU16(v);
}

// Type 19.
void decode(ByteStreamReader& s, FollowPrintChoice& m) {
    // jobUuid and lprQueue are narrow while the other texts are wide. Reader and writer have to
    // agree on this text by text, because nothing in the message marks the width.
    m.jobUuid = s.readText();
    m.queueUuid = s.readWideText();
    m.printerName = s.readWideText();
    m.printerAddress = s.readWideText();
    m.lprQueue = s.readText();
    m.port = s.readU16();
    m.networkPrintProtocol = s.readU32();
    m.secureMethod = s.readU32();
    m.uri = s.readWideText();
}
void encode(ByteStreamWriter& w, const FollowPrintChoice& m) {
    w.writeText(m.jobUuid).writeWideText(m.queueUuid).writeWideText(m.printerName);
    w.writeWideText(m.printerAddress).writeText(m.lprQueue).writeU16(m.port);
    w.writeU32(m.networkPrintProtocol).writeU32(m.secureMethod).writeWideText(m.uri);
}

// Type 20.
void decode(FieldReader& r, FollowPrintCancel& m) {
    m.jobUuid = r.narrow();
}
void encode(ByteStreamWriter& w, const FollowPrintCancel& m) { w.writeText(m.jobUuid); }

// Type 21: a stream over its own window of the message.
void decode(const uint8_t* data, size_t size, ReinstallQueueRequest& m) {
    // Gets the whole message, type included, because the parser skips the type itself and measures
    // its window from the first byte.
    parseReinstallQueueRequest(data, size, m);
}
void encode(ByteStreamWriter& w, const ReinstallQueueRequest& m) {
    // Must follow the order in which parseReinstallQueueRequest reads; the type has already been
    // written by encodeServicePipeMessage.
    w.writeU8(m.wait).writeWideText(m.queueUuid).writeWideText(m.currentLocalName).writeWideText(m.ip);
    w.writeWideText(m.lprName).writeWideText(m.model).writeU32(m.port).writeU32(m.followPrint);
    w.writeU32(m.networkPrintProtocol).writeU32(m.secureMethod).writeWideText(m.uri);
}

// Type 22.
void decode(FieldReader& r, RedundancySyncRequest& m) {
    m.replyFlag = r.u8();
}
void encode(ByteStreamWriter& w, const RedundancySyncRequest& m) { w.writeU8(m.replyFlag); }

// Type 24.
DecodeResult decode(FieldReader& r, ReplaceServerUuidRequest& m) {
    if (r.size() < 9) return DecodeResult::Dropped;
    m.replyFlag = r.u8();
    m.replacements = r.wide(UINT32_MAX, true);
    return DecodeResult::Ok;
}
void encode(ByteStreamWriter& w, const ReplaceServerUuidRequest& m) {
    w.writeU8(m.replyFlag).writeWideText(m.replacements);
}

// Reads a message as `m` (which may carry presets) with the reader its
// decoder takes: the fixed-layout field reader from byte 4, or a stream
// after the type. `out` is set only on Ok.
template <typename T>
DecodeResult decodeAs(const uint8_t* data, size_t size, ServicePipeMessage& out, T m = T()) {
    // Evens out the two kinds of decoder: one without a result reports failure by throwing, so
    // returning at all means Ok.
    const auto run = [&m](auto& reader) {
        if constexpr (std::is_void_v<decltype(decode(reader, m))>) {
            decode(reader, m);
            return DecodeResult::Ok;
        } else {
            return decode(reader, m);
        }
    };
    DecodeResult result;
    // Decided at compile time by which decode overload exists for T. The field reader sees the
    // whole message and starts at 4, so its offsets count the type; the stream sees only the body.
    if constexpr (requires(FieldReader& r, T& x) { decode(r, x); }) {
        FieldReader r(data, size, 4);
        result = run(r);
    } else {
        ByteStreamReader s(data + 4, size - 4);
        result = run(s);
    }
    // A throwing decoder never gets here either, so out keeps its old value on every failure.
    if (result == DecodeResult::Ok) out = std::move(m);
    return result;
}

// How the service answers a request type.
enum class Answer { Always, Never, ByFlag };
Answer answerOf(uint32_t type) {
    // Used on raw bytes before a client waits and on decoded messages through
    // servicePipeMessageWantsReply. A new type needs its place here as well as in decodeChecked,
    // or a client may wait for an answer that is not sent.
    switch (type) {
        case MESSAGE_TYPE_SPOOL_DONE:
        case MESSAGE_TYPE_PRINT_JOB_FROM_DLL:
        case MESSAGE_TYPE_PRE_SPOOL_CHECK:
        case MESSAGE_TYPE_SPOOL_DONE_AFTER_CHECK:
            return Answer::Always;
        case MESSAGE_TYPE_MIGRATE_DEFAULT_PRINTER:
        case MESSAGE_TYPE_SET_DEFAULT:
        case 14:
        case MESSAGE_TYPE_FOLLOW_PRINT_CHOICE:
        case MESSAGE_TYPE_FOLLOW_PRINT_CANCEL:
        case MESSAGE_TYPE_REINSTALL_QUEUE:
        case MESSAGE_TYPE_SET_ACTIVE_SERVER:
            return Answer::Never;
        default:
            // Numbers up to the highest known type fall back to their flag unless listed above;
            // larger ones get no answer, whatever their bytes say.
            return type <= MESSAGE_TYPE_REPLACE_SERVER_UUID ? Answer::ByFlag : Answer::Never;
    }
}

DecodeResult decodeChecked(uint32_t type, const uint8_t* data, size_t size, ServicePipeMessage& out) {
    switch (type) {
        case MESSAGE_TYPE_INSTALL: return decodeAs<InstallRequest>(data, size, out);
        case MESSAGE_TYPE_SPOOL_DONE: return decodeAs<SpoolDoneMessage>(data, size, out);
        case MESSAGE_TYPE_SPOOL_DONE_AFTER_CHECK: {
            SpoolDoneMessage m;
            // The preset travels into decodeAs as the starting value of the message, which makes
            // the decoder read the pre-check block first.
            m.afterCheck = true;
            return decodeAs(data, size, out, std::move(m));
        }
        case MESSAGE_TYPE_DELETE: return decodeAs<DeleteRequest>(data, size, out);
        case MESSAGE_TYPE_DELETE_ALL: return decodeAs<DeleteAllRequest>(data, size, out);
        case MESSAGE_TYPE_HOOK: return decodeAs<HookRequest>(data, size, out);
        case MESSAGE_TYPE_UNHOOK: return decodeAs<UnhookRequest>(data, size, out);
        case MESSAGE_TYPE_MIGRATE: return decodeAs<MigrateRequest>(data, size, out);
        case MESSAGE_TYPE_MIGRATE_CONNECTION: return decodeAs<MigrateConnectionRequest>(data, size, out);
        case MESSAGE_TYPE_UPDATE: return decodeAs<UpdateRequest>(data, size, out);
        case MESSAGE_TYPE_INVENTORY: return decodeAs<InventoryRequest>(data, size, out);
        case MESSAGE_TYPE_EXEC: return decodeAs<ExecRequest>(data, size, out);
        case MESSAGE_TYPE_AUTO_DELETE: return decodeAs<AutoDeleteRequest>(data, size, out);
        case MESSAGE_TYPE_PRINT_JOB_FROM_DLL: return decodeAs<PrintJobFromDllRequest>(data, size, out);
        case MESSAGE_TYPE_CLEANUP: return decodeAs<CleanupRequest>(data, size, out);
        case MESSAGE_TYPE_PRE_SPOOL_CHECK: return decodeAs<PreSpoolCheckRequest>(data, size, out);
        case MESSAGE_TYPE_FOLLOW_PRINT_CHOICE: return decodeAs<FollowPrintChoice>(data, size, out);
        case MESSAGE_TYPE_FOLLOW_PRINT_CANCEL: return decodeAs<FollowPrintCancel>(data, size, out);
        case MESSAGE_TYPE_REINSTALL_QUEUE: {
            // Goes around decodeAs because this decoder takes the raw bytes rather than a reader.
            ReinstallQueueRequest m;
            decode(data, size, m);
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_REDUNDANCY_SYNC: return decodeAs<RedundancySyncRequest>(data, size, out);
        case MESSAGE_TYPE_REPLACE_SERVER_UUID: return decodeAs<ReplaceServerUuidRequest>(data, size, out);
        default:
            // 10, 11, 14, 23 and anything above 24.
            return DecodeResult::Dropped;
    }
}

}  // namespace

std::optional<uint32_t> servicePipeMessageType(const uint8_t* data, size_t size) {
    if (!data || size < 4) return std::nullopt;
    return platform::bytes::ByteReader(data, size).u32();
}

DecodeResult decodeServicePipeMessage(const uint8_t* data, size_t size, ServicePipeMessage& out) {
    // The lower bound of 4 lets decodeChecked read the type without a further test and keeps size
    // - 4 in decodeAs from wrapping around.
    if (!data || size < 4 || !fitsServicePipe(size)) return DecodeResult::Dropped;
    try {
        // The readers report malformed fields by throwing, and the handlers below turn that into
        // Dropped. Running out of memory is neither of the two caught types and passes on to the
        // caller.
        return decodeChecked(*servicePipeMessageType(data, size), data, size, out);
    } catch (const std::runtime_error&) {
        return DecodeResult::Dropped;
    } catch (const std::length_error&) {
        return DecodeResult::Dropped;
    }
}

uint32_t servicePipeMessageType(const ServicePipeMessage& message) {
    // The number follows from the struct alone, except for the spool-done message, which serves
    // two types and is told apart by afterCheck.
    return std::visit(
        [](const auto& m) -> uint32_t {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, InstallRequest>) return MESSAGE_TYPE_INSTALL;
            else if constexpr (std::is_same_v<T, SpoolDoneMessage>)
                return m.afterCheck ? MESSAGE_TYPE_SPOOL_DONE_AFTER_CHECK : MESSAGE_TYPE_SPOOL_DONE;
            else if constexpr (std::is_same_v<T, DeleteRequest>) return MESSAGE_TYPE_DELETE;
            else if constexpr (std::is_same_v<T, DeleteAllRequest>) return MESSAGE_TYPE_DELETE_ALL;
            else if constexpr (std::is_same_v<T, HookRequest>) return MESSAGE_TYPE_HOOK;
            else if constexpr (std::is_same_v<T, UnhookRequest>) return MESSAGE_TYPE_UNHOOK;
            else if constexpr (std::is_same_v<T, MigrateRequest>) return MESSAGE_TYPE_MIGRATE;
            else if constexpr (std::is_same_v<T, MigrateConnectionRequest>) return MESSAGE_TYPE_MIGRATE_CONNECTION;
            else if constexpr (std::is_same_v<T, UpdateRequest>) return MESSAGE_TYPE_UPDATE;
            else if constexpr (std::is_same_v<T, InventoryRequest>) return MESSAGE_TYPE_INVENTORY;
            else if constexpr (std::is_same_v<T, ExecRequest>) return MESSAGE_TYPE_EXEC;
            else if constexpr (std::is_same_v<T, AutoDeleteRequest>) return MESSAGE_TYPE_AUTO_DELETE;
            else if constexpr (std::is_same_v<T, PrintJobFromDllRequest>) return MESSAGE_TYPE_PRINT_JOB_FROM_DLL;
            else if constexpr (std::is_same_v<T, CleanupRequest>) return MESSAGE_TYPE_CLEANUP;
            else if constexpr (std::is_same_v<T, PreSpoolCheckRequest>) return MESSAGE_TYPE_PRE_SPOOL_CHECK;
            else if constexpr (std::is_same_v<T, FollowPrintChoice>) return MESSAGE_TYPE_FOLLOW_PRINT_CHOICE;
            else if constexpr (std::is_same_v<T, FollowPrintCancel>) return MESSAGE_TYPE_FOLLOW_PRINT_CANCEL;
            else if constexpr (std::is_same_v<T, ReinstallQueueRequest>) return MESSAGE_TYPE_REINSTALL_QUEUE;
            else if constexpr (std::is_same_v<T, RedundancySyncRequest>) return MESSAGE_TYPE_REDUNDANCY_SYNC;
            else {
                // A type added to the variant without a branch above fails to compile here instead
                // of being sent under the last number.
                static_assert(std::is_same_v<T, ReplaceServerUuidRequest>, "every message type has its number");
                return MESSAGE_TYPE_REPLACE_SERVER_UUID;
            }
        },
        message);
}

bool servicePipeMessageWantsReply(const ServicePipeMessage& message) {
    const Answer answer = answerOf(servicePipeMessageType(message));
    return std::visit(
        [answer](const auto& m) -> bool {
            // Some message structs have no replyFlag, so the test is compiled only for those that
            // do. The flag counts only where the type is answered by flag, and only when it is
            // exactly 1.
            if constexpr (requires { m.replyFlag; }) {
                if (answer == Answer::ByFlag) return m.replyFlag == 1;
            }
            return answer == Answer::Always;
        },
        message);
}

std::vector<uint8_t> encodeServicePipeMessage(const ServicePipeMessage& message) {
    ByteStreamWriter w;
    // The type always goes first; the encode overloads write only what follows it.
    w.writeU32(servicePipeMessageType(message));
    std::visit([&w](const auto& m) { encode(w, m); }, message);
    return w.takeBytes();
}

std::vector<uint8_t> encodeServicePipeReply(const ServicePipeReply& reply) {
    ByteStreamWriter w;
    w.writeU8(reply.status).writeWideText(reply.text);
    return w.takeBytes();
}

bool decodeServicePipeReply(const uint8_t* data, size_t size, ServicePipeReply& out) {
    if (!data || size < 1) return false;
    try {
        FieldReader r(data, size);
        // Set before the text is checked, so after a false return status may already hold the
        // reply's first byte. readServicePipeReply is the tolerant counterpart.
        out.status = r.u8();
        out.text = r.wide();
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

bool readServicePipeReply(const uint8_t* data, size_t size, ServicePipeReply& out) {
    out.text.clear();
    if (!data || size < 1) return false;
    out.status = data[0];
    platform::bytes::ByteReader r(data, size);
    // 5 skips the status byte and the u32 count, which is not consulted. A reply too short for
    // that still succeeds with its status and an empty text, and a missing NUL is no error.
    if (r.seek(5)) out.text = r.unitsToNul();
    return true;
}

std::vector<uint8_t> encodePreSpoolCheckReply(const PreSpoolCheckReply& reply) {
    ByteStreamWriter w;
    w.writeText(reply.jobUuid).writeU32(reply.result);
    return w.takeBytes();
}

bool decodePreSpoolCheckReply(const uint8_t* data, size_t size, PreSpoolCheckReply& out) {
    // Only a first filter that covers the count; whether the text and the result behind it are
    // there is decided by view() and read() below.
    if (!data || size < 5) return false;
    platform::bytes::ByteReader r(data, size);
    const uint32_t n = r.u32();
    const uint8_t* text = nullptr;
    uint32_t result = 0;
    // Both are read before out is touched, so a short reply leaves it unchanged.
    if (!r.view(n, text) || !r.read(result)) return false;
    const void* nul = std::memchr(text, 0, n);
    // The NUL may be missing, and then all n bytes are the text: count 3 with "AB" and a NUL gives
    // "AB", count 2 with "AB" gives the same.
    out.jobUuid.assign(reinterpret_cast<const char*>(text), nul ? static_cast<const uint8_t*>(nul) - text : n);
    out.result = result;
    return true;
}

}  // namespace client

bool servicePipeRequestExpectsReply(const uint8_t* request, size_t length) {
    if (!request || length < 4) return false;
    const uint32_t type = platform::bytes::ByteReader(request, length).u32();
    switch (client::answerOf(type)) {
        case client::Answer::Always: return true;
        case client::Answer::Never: return false;
        case client::Answer::ByFlag: break;
    }
    // The flag is byte 7 of a clean-up request, byte 4 of every other.
    const size_t at = type == MESSAGE_TYPE_CLEANUP ? 7 : 4;
    // A request that ends before its flag counts as not wanting a reply, so the client does not
    // wait for one.
    return length > at && request[at] == 1;
}

bool parseReinstallQueueRequest(const uint8_t* request, size_t length, ReinstallQueueRequest& out) {
    // Whatever lies beyond the window is out of the reader's reach, even when the request is
    // longer.
    ByteStreamReader r(request, std::min(length, client::kReinstallQueueWindow));
    r.readU32();  // the type
    // Carried in the request but without effect on the answer: answerOf puts this type under
    // Never.
    out.wait = r.readU8();
    out.queueUuid = r.readWideText();
    out.currentLocalName = r.readWideText();
    out.ip = r.readWideText();
    out.lprName = r.readWideText();
    out.model = r.readWideText();
    out.port = r.readU32();
    out.followPrint = r.readU32();
    out.networkPrintProtocol = r.readU32();
    out.secureMethod = r.readU32();
    out.uri = r.readWideText();
    return true;
}
