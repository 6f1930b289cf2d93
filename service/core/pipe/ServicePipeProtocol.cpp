/*
 * Turns the byte messages of the service pipe into typed structs and back, for requests and for
 * both kinds of reply. A request starts with a four-byte type number; decodeServicePipeMessage
 * checks the size and hands the bytes to decodeChecked, which reads the body field by field and
 * fills the matching alternative of the ServicePipeMessage variant. Fields carry no tags, so the
 * order and width of the reads are the format and must match the writes in
 * encodeServicePipeMessage. A field that runs past the end throws inside this code, and the public
 * decoders turn that into Dropped or false.
 */
#include "service/core/pipe/ServicePipeProtocol.h"

#include <stdexcept>
#include <type_traits>

#include "foundation/src/stream/ByteStream.h"

namespace client {

namespace {

// Ends a decode from any depth of FieldReader without passing error codes through each read. It
// derives from std::runtime_error because that is what the public decoders catch; with another
// base it would escape to their callers.
struct Malformed : std::runtime_error {
    Malformed() : std::runtime_error("malformed service pipe message") {}
};

// Reads the fixed-layout types: every field must lie inside the message; a
// text is taken up to its first NUL, which must lie inside its count.
class FieldReader {
public:
    // The start position must not exceed the size, since the bounds check subtracts one from the
    // other. Requests start at 4, behind the type number; replies have no type number and start at
    // 0. The bytes are not copied and must outlive the reader.
    FieldReader(const uint8_t* data, size_t size, size_t pos = 0) : data_(data), size_(size), pos_(pos) {}

    size_t position() const { return pos_; }
    size_t size() const { return size_; }
    void moveTo(size_t pos) {
        // A position equal to the size is allowed and means that nothing is left; the next read of
        // a field then throws. Anything beyond would make the subtraction in need() wrap around.
        if (pos > size_) throw Malformed();
        pos_ = pos;
    }

    uint8_t u8() {
        need(1);
        return data_[pos_++];
    }
    uint16_t u16() {
        need(2);
        // Built byte by byte, low byte first, so the result depends neither on the host's byte
        // order nor on the alignment of the data: bytes 34 12 give 0x1234.
        uint16_t v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
        pos_ += 2;
        return v;
    }
    uint32_t u32() {
        need(4);
        // Each byte is widened to uint32_t before the shift. Without the cast it would be promoted
        // to int, and a top byte of 0x80 or more shifted by 24 would reach the sign bit.
        uint32_t v = static_cast<uint32_t>(data_[pos_]) | (static_cast<uint32_t>(data_[pos_ + 1]) << 8) |
                     (static_cast<uint32_t>(data_[pos_ + 2]) << 16) | (static_cast<uint32_t>(data_[pos_ + 3]) << 24);
        pos_ += 4;
        return v;
    }

    // A wide text of count n (at most `limit`); with `lastTwoZero` its last
    // two bytes must be 0. `taken` gets the byte length of the characters.
    std::u16string wide(uint32_t limit = UINT32_MAX, bool lastTwoZero = false, size_t* taken = nullptr) {
        // The count is in bytes, not characters, and includes the terminating NUL: "AB" has the
        // count 6. The limit is therefore in bytes as well.
        const uint32_t n = u32();
        // Two bytes are the least that can hold a NUL, so an empty text is sent as count 2 and a
        // count of 0 is malformed here; optionalWide() is for fields that may have 0. The lower
        // bound also keeps p[n - 2] below inside the text.
        if (n < 2 || n > limit) throw Malformed();
        need(n);
        const uint8_t* p = data_ + pos_;
        if (lastTwoZero && (p[n - 1] != 0 || p[n - 2] != 0)) throw Malformed();
        std::u16string text;
        size_t i = 0;
        // The condition asks for a whole two-byte unit, so with an odd count the last byte is
        // never read as half a character. Count 3 with bytes 41 00 00 reads one unit, stops at i =
        // 2 without a NUL and is refused by the check after the loop.
        for (; i + 1 < n; i += 2) {
            char16_t unit = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
            if (unit == 0) break;
            text.push_back(unit);
        }
        if (i + 1 >= n) throw Malformed();  // no NUL inside the count
        // This is the offset of the first NUL, which can be well below the count: a count of 10
        // holding "AB", a NUL and four more bytes gives 4. The install request needs it to find
        // the field that follows.
        if (taken) *taken = i;
        // Moves past the whole count and not only to the NUL, so bytes between the NUL and the end
        // of the count are skipped and the next field starts where the count says.
        pos_ += n;
        return text;
    }

    // Wide characters from here up to the first NUL, which must lie inside
    // the message; no count is consulted.
    std::u16string textToNul() {
        std::u16string text;
        for (;;) {
            // The bounds check inside u16() is what ends this loop when there is no NUL: it throws
            // once fewer than two bytes are left. On success the position is just behind the NUL.
            const char16_t unit = static_cast<char16_t>(u16());
            if (unit == 0) return text;
            text.push_back(unit);
        }
    }

    std::string narrow() {
        // The count is in bytes and includes the NUL, so an empty text has the count 1 and a count
        // of 0 is malformed. As in wide(), the text ends at the first NUL while the position moves
        // by the full count.
        const uint32_t n = u32();
        if (n < 1) throw Malformed();
        need(n);
        const char* p = reinterpret_cast<const char*>(data_ + pos_);
        size_t i = 0;
        while (i < n && p[i] != 0) ++i;
        if (i == n) throw Malformed();
        pos_ += n;
        return std::string(p, i);
    }

    // A text whose count may be 0 (then nothing follows and it is empty).
    std::u16string optionalWide() {
        const size_t at = pos_;
        if (u32() == 0) return {};
        // Goes back to the count because wide() reads it itself. With a count of 0 the position
        // stays behind those four bytes, so the next field follows directly. Count 0 and a lone
        // NUL both give an empty text and cannot be told apart afterwards.
        pos_ = at;
        return wide();
    }
    std::string optionalNarrow() {
        const size_t at = pos_;
        if (u32() == 0) return {};
        pos_ = at;
        return narrow();
    }

    std::vector<uint8_t> rest() {
        // The tail has no count of its own, so this can only be the last read of a message. With
        // nothing left the result is empty, not an error.
        std::vector<uint8_t> bytes(data_ + pos_, data_ + size_);
        pos_ = size_;
        return bytes;
    }

private:
    void need(size_t count) const {
        // Compares with what is left instead of adding count to the position: a count from the
        // message can be close to 4 GiB, and the sum could wrap where size_t has 32 bits. The
        // subtraction cannot, as no member moves pos_ beyond size_.
        if (count > size_ - pos_) throw Malformed();
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_;
};

// Shared by types 1 and 18, which differ only in what comes before this body. The order is fixed
// by the format, and the job info must stay last because it takes all remaining bytes.
void readSpoolDoneBody(FieldReader& r, SpoolDoneMessage& m) {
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
    m.printJobInfo = r.rest();
}

// Reads one printer in the layout of either type 7 or type 9: the same twelve texts, then port
// number and SNMP index as 16 and 8 bits (type 7) or as 32 bits each (type 9). A wrong flag shifts
// everything read after the texts.
void readStreamPrinter(ByteStreamReader& s, InventoryPrinter& p, bool wideNumbers) {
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

// Mirror of readStreamPrinter: the list below must keep the same order, as the texts have no names
// in the message and swapped ones would decode without an error.
void writeStreamPrinter(ByteStreamWriter& w, const InventoryPrinter& p, bool wideNumbers) {
    for (const std::u16string* text : {&p.printerName, &p.shareName, &p.serverName, &p.driverName, &p.location,
                                       &p.comment, &p.portMonitor, &p.portName, &p.address, &p.resolvedAddress,
                                       &p.lprQueue, &p.snmpCommunity}) {
        w.writeWideText(*text);
    }
    if (wideNumbers) {
        w.writeU32(p.portNumber).writeU32(p.snmpIndex);
    } else {
        // The narrow form keeps only the low bits: port number 70000 would be sent as 4464 and
        // SNMP index 300 as 44. Values up to 65535 and 255 come through unchanged.
        w.writeU16(static_cast<uint16_t>(p.portNumber)).writeU8(static_cast<uint8_t>(p.snmpIndex));
    }
}

// Smallest stream form of one inventory printer: twelve empty texts and two u32.
constexpr size_t kInventoryPrinterMinBytes = 12 * 6 + 8;

// Needs non-null data of at least 4 bytes, which decodeServicePipeMessage has checked; the stream
// readers below rely on it for size - 4. Each case fills a local struct and moves it to out as its
// last step, so out keeps its old content when a message is dropped or throws.
DecodeResult decodeChecked(uint32_t type, const uint8_t* data, size_t size, ServicePipeMessage& out) {
    FieldReader r(data, size, 4);
    switch (type) {
        case MESSAGE_TYPE_INSTALL: {
            if (size < 10) return DecodeResult::Dropped;
            InstallRequest m;
            m.replyFlag = r.u8();
            // Only the value 1 selects the UUID; 0 and any other value mean that the text is a
            // name.
            m.byUuid = r.u8() == 1;
            // The position is 6 here, behind the type and two flag bytes, so the queue's
            // characters start at 10 once its four-byte count is passed. It must be taken before
            // wide() moves the reader.
            const size_t textStart = r.position() + 4;
            size_t taken = 0;
            m.queue = r.wide(UINT32_MAX, true, &taken);
            // The server UUID's count follows the taken characters and their
            // NUL; the UUID counts as present when its characters start
            // inside the message, and is taken up to its first NUL.
            const size_t characters = textStart + taken + 2 + 4;
            // For queue "AB" four bytes are taken, so the UUID's characters would start at 10 + 4
            // + 2 + 4 = 20. A message of 16 bytes ends behind the queue's NUL and has no UUID; one
            // of 20 has only its count and also passes as having none. From 21 bytes on, the UUID
            // must have its NUL or the whole message is dropped.
            if (characters < size) {
                r.moveTo(characters);
                m.serverUuid = r.textToNul();
            }
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_SPOOL_DONE: {
            SpoolDoneMessage m;
            readSpoolDoneBody(r, m);
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_SPOOL_DONE_AFTER_CHECK: {
            SpoolDoneMessage m;
            m.afterCheck = true;
            // The leading number must be 1, otherwise the layout behind it is not this one and
            // nothing more is read.
            if (r.u32() != 1) return DecodeResult::Dropped;
            m.preCheckJobUuid = r.narrow();
            m.preCheckResult = r.u32();
            readSpoolDoneBody(r, m);
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_DELETE: {
            if (size < 10) return DecodeResult::Dropped;
            DeleteRequest m;
            m.replyFlag = r.u8();
            m.byUuid = r.u8() == 1;
            m.queue = r.wide();
            m.user = r.wide();
            m.domain = r.wide();
            m.disableAutoDelete = r.u8();
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_DELETE_ALL: {
            DeleteAllRequest m;
            m.replyFlag = r.u8();
            m.user = r.wide();
            m.domain = r.wide();
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_HOOK: {
            if (size < 10) return DecodeResult::Dropped;
            HookRequest m;
            m.replyFlag = r.u8();
            m.printer = r.wide(kServicePipeNameTextLimit, true);
            m.all = r.u8();
            m.user = r.wide();
            m.domain = r.wide();
            m.monitorOnly = r.u8();
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_UNHOOK: {
            if (size < 10) return DecodeResult::Dropped;
            UnhookRequest m;
            m.replyFlag = r.u8();
            m.printer = r.wide(kServicePipeNameTextLimit, true);
            m.all = r.u8();
            m.user = r.wide();
            m.domain = r.wide();
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_MIGRATE: {
            MigrateRequest m;
            m.replyFlag = r.u8();
            m.localPortPrinters = r.u8();
            m.productQueues = r.u8();
            // A migration that selects neither kind of printer has nothing to do and is dropped
            // before its texts are read. The flags count only when exactly 1: the pair 0 and 1
            // passes, 0 and 2 does not.
            if (m.localPortPrinters != 1 && m.productQueues != 1) return DecodeResult::Dropped;
            m.user = r.wide();
            m.domain = r.wide();
            m.defaultPrinter = r.wide();
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_MIGRATE_CONNECTION: {
            // The stream types read through ByteStreamReader, which gets the bytes behind the type
            // number; r stays unused in these cases.
            ByteStreamReader s(data + 4, size - 4);
            MigrateConnectionRequest m;
            m.replyFlag = s.readU8();
            m.user = s.readWideText();
            m.domain = s.readWideText();
            m.defaultPrinter = s.readWideText();
            readStreamPrinter(s, m.printer, false);
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_UPDATE: {
            if (size < 10) return DecodeResult::Dropped;
            UpdateRequest m;
            m.replyFlag = r.u8();
            m.printer = r.wide(kServicePipeNameTextLimit, true);
            m.all = r.u8();
            m.allLocal = r.u8();
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_INVENTORY: {
            ByteStreamReader s(data + 4, size - 4);
            InventoryRequest m;
            m.replyFlag = s.readU8();
            m.user = s.readWideText();
            m.domain = s.readWideText();
            const uint32_t count = s.readU32();
            // Bounds the count by the bytes really present before memory is reserved for it. With
            // 800 bytes left at most 10 printers of 80 bytes fit, so a count of 11 is dropped;
            // without this a short message could ask for billions of entries in the resize below.
            if (count > s.remaining() / kInventoryPrinterMinBytes) return DecodeResult::Dropped;
            m.printers.resize(count);
            for (InventoryPrinter& p : m.printers) readStreamPrinter(s, p, true);
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_EXEC: {
            if (size < 17) return DecodeResult::Dropped;
            ExecRequest m;
            m.replyFlag = r.u8();
            m.command = r.wide(kServicePipeNameTextLimit, true);
            m.arguments = r.wide(kServicePipeNameTextLimit, true);
            // The message must end exactly behind the arguments. This is the one place in the
            // switch that tests for leftover bytes; the type 2 case, for example, leaves them
            // unread.
            if (r.position() != size) return DecodeResult::Dropped;
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_AUTO_DELETE: {
            AutoDeleteRequest m;
            m.replyFlag = r.u8();
            m.days = r.u32();
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_PRINT_JOB_FROM_DLL: {
            PrintJobFromDllRequest m;
            m.version = r.u32();
            // The version is tested before any other field because the reads below hold for
            // version 0 only. It has its own result so that the caller can tell it from a
            // malformed message; out is not filled, so the caller has no decoded fields to use.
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
            // This text and the narrow one at the end may be sent with a count of 0, unlike the
            // other texts of this message, where 0 is malformed.
            m.wideText = r.optionalWide();
            m.spare1 = r.u8();
            m.spare2 = r.u8();
            m.narrowText = r.optionalNarrow();
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_CLEANUP: {
            if (size < 8) return DecodeResult::Dropped;
            CleanupRequest m;
            m.removeOrphanedQueues = r.u8();
            m.removeUnusedDrivers = r.u8();
            m.removeUnusedDriverPackages = r.u8();
            // The reply flag is the last of the four bytes here, not the first as in the other
            // types that carry one.
            m.replyFlag = r.u8();
            out = m;
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_PRE_SPOOL_CHECK: {
            // Another leading number is plainly dropped, not reported as an unsupported version as
            // type 15 does.
            if (r.u32() != 1) return DecodeResult::Dropped;
            PreSpoolCheckRequest m;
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
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_FOLLOW_PRINT_CHOICE: {
            ByteStreamReader s(data + 4, size - 4);
            FollowPrintChoice m;
            // Narrow and wide texts are mixed in this message: the job UUID and the LPR queue are
            // narrow, the others wide. Reading one as the other would misplace every field behind
            // it.
            m.jobUuid = s.readText();
            m.queueUuid = s.readWideText();
            m.printerName = s.readWideText();
            m.printerAddress = s.readWideText();
            m.lprQueue = s.readText();
            m.port = s.readU16();
            m.networkPrintProtocol = s.readU32();
            m.secureMethod = s.readU32();
            m.uri = s.readWideText();
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_FOLLOW_PRINT_CANCEL: {
            FollowPrintCancel m;
            m.jobUuid = r.narrow();
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_REINSTALL_QUEUE: {
            ReinstallQueueRequest m;
            // Unlike the other cases this one passes the message from its first byte, type number
            // included, to a parser of its own.
            parseReinstallQueueRequest(data, size, m);
            out = std::move(m);
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_REDUNDANCY_SYNC: {
            RedundancySyncRequest m;
            m.replyFlag = r.u8();
            out = m;
            return DecodeResult::Ok;
        }
        case MESSAGE_TYPE_REPLACE_SERVER_UUID: {
            if (size < 9) return DecodeResult::Dropped;
            ReplaceServerUuidRequest m;
            m.replyFlag = r.u8();
            m.replacements = r.wide(UINT32_MAX, true);
            out = std::move(m);
            return DecodeResult::Ok;
        }
        default:
            // 10, 11, 14, 23 and anything above 24.
            return DecodeResult::Dropped;
    }
}

// Does no bounds check; both callers make sure of four bytes first.
uint32_t readU32At(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// Looks at the first four bytes only. A value says nothing about whether the type is known or the
// rest can be decoded.
std::optional<uint32_t> servicePipeMessageType(const uint8_t* data, size_t size) {
    if (!data || size < 4) return std::nullopt;
    return readU32At(data);
}

DecodeResult decodeServicePipeMessage(const uint8_t* data, size_t size, ServicePipeMessage& out) {
    // The upper limit is tested before anything is read, so it also bounds how much a single
    // request can make the decoder copy.
    if (!data || size < 4 || size > kServicePipeRequestLimit) return DecodeResult::Dropped;
    try {
        return decodeChecked(readU32At(data), data, size, out);
    } catch (const std::runtime_error&) {
        return DecodeResult::Dropped;
    } catch (const std::length_error&) {
        return DecodeResult::Dropped;
    }
}

// The type follows from the struct alone, except for SpoolDoneMessage, which serves two types and
// is told apart by afterCheck. Code that builds one for type 18 must set that flag, or it is
// encoded as type 1.
uint32_t servicePipeMessageType(const ServicePipeMessage& message) {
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
                // Makes the build fail when the variant gains a struct with no branch above; it
                // would otherwise be taken for the last type.
                static_assert(std::is_same_v<T, ReplaceServerUuidRequest>, "every message type has its number");
                return MESSAGE_TYPE_REPLACE_SERVER_UUID;
            }
        },
        message);
}

bool servicePipeMessageWantsReply(const ServicePipeMessage& message) {
    return std::visit(
        [](const auto& m) -> bool {
            using T = std::decay_t<decltype(m)>;
            // Lists the structs whose answer does not depend on a flag. The last branch reads
            // replyFlag, so a new struct without that member does not compile until it is listed
            // here.
            if constexpr (std::is_same_v<T, PrintJobFromDllRequest> || std::is_same_v<T, PreSpoolCheckRequest>)
                return true;
            else if constexpr (std::is_same_v<T, SpoolDoneMessage> || std::is_same_v<T, FollowPrintChoice> ||
                               std::is_same_v<T, FollowPrintCancel> || std::is_same_v<T, ReinstallQueueRequest>)
                return false;
            else
                return m.replyFlag == 1;
        },
        message);
}

// Writes the type number and then the fields in the order decodeChecked reads them; a change to
// one side needs the same change on the other. This chain has no static_assert, so a new struct
// needs its own branch or only its type number would be written.
std::vector<uint8_t> encodeServicePipeMessage(const ServicePipeMessage& message) {
    ByteStreamWriter w;
    w.writeU32(servicePipeMessageType(message));
    std::visit(
        [&w](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, InstallRequest>) {
                w.writeU8(m.replyFlag).writeU8(m.byUuid ? 1 : 0).writeWideText(m.queue);
                // The UUID is simply left off when not set, and the decoder sees its absence from
                // the message length. A set but empty UUID is still written and decodes as present
                // and empty.
                if (m.serverUuid) w.writeWideText(*m.serverUuid);
            } else if constexpr (std::is_same_v<T, SpoolDoneMessage>) {
                // This prefix, with the 1 the decoder insists on, is the whole difference between
                // types 18 and 1 behind the type number.
                if (m.afterCheck) w.writeU32(1).writeText(m.preCheckJobUuid).writeU32(m.preCheckResult);
                w.writeU32(m.jobId).writeText(m.captureTag).writeWideText(m.owner);
                w.writeU32(m.sessionId).writeU32(m.logonIdLow).writeU32(m.logonIdHigh);
                w.writeText(m.narrowText).writeWideText(m.spoolFile).writeU8(m.jobKind).writeText(m.thinClientAddress);
                // Written raw and without a count, which works only because it is the last field.
                w.writeBytes(m.printJobInfo.data(), m.printJobInfo.size());
            } else if constexpr (std::is_same_v<T, DeleteRequest>) {
                w.writeU8(m.replyFlag).writeU8(m.byUuid ? 1 : 0).writeWideText(m.queue);
                w.writeWideText(m.user).writeWideText(m.domain).writeU8(m.disableAutoDelete);
            } else if constexpr (std::is_same_v<T, DeleteAllRequest>) {
                w.writeU8(m.replyFlag).writeWideText(m.user).writeWideText(m.domain);
            } else if constexpr (std::is_same_v<T, HookRequest>) {
                w.writeU8(m.replyFlag).writeWideText(m.printer).writeU8(m.all);
                w.writeWideText(m.user).writeWideText(m.domain).writeU8(m.monitorOnly);
            } else if constexpr (std::is_same_v<T, UnhookRequest>) {
                w.writeU8(m.replyFlag).writeWideText(m.printer).writeU8(m.all);
                w.writeWideText(m.user).writeWideText(m.domain);
            } else if constexpr (std::is_same_v<T, MigrateRequest>) {
                w.writeU8(m.replyFlag).writeU8(m.localPortPrinters).writeU8(m.productQueues);
                w.writeWideText(m.user).writeWideText(m.domain).writeWideText(m.defaultPrinter);
            } else if constexpr (std::is_same_v<T, MigrateConnectionRequest>) {
                w.writeU8(m.replyFlag).writeWideText(m.user).writeWideText(m.domain).writeWideText(m.defaultPrinter);
                writeStreamPrinter(w, m.printer, false);
            } else if constexpr (std::is_same_v<T, UpdateRequest>) {
                w.writeU8(m.replyFlag).writeWideText(m.printer).writeU8(m.all).writeU8(m.allLocal);
            } else if constexpr (std::is_same_v<T, InventoryRequest>) {
                w.writeU8(m.replyFlag).writeWideText(m.user).writeWideText(m.domain);
                w.writeU32(static_cast<uint32_t>(m.printers.size()));
                for (const InventoryPrinter& p : m.printers) writeStreamPrinter(w, p, true);
            } else if constexpr (std::is_same_v<T, ExecRequest>) {
                w.writeU8(m.replyFlag).writeWideText(m.command).writeWideText(m.arguments);
            } else if constexpr (std::is_same_v<T, AutoDeleteRequest>) {
                w.writeU8(m.replyFlag).writeU32(m.days);
            } else if constexpr (std::is_same_v<T, PrintJobFromDllRequest>) {
                w.writeU32(m.version).writeText(m.thinClientAddress).writeU32(m.sessionId);
                w.writeWideText(m.userName).writeWideText(m.owner).writeWideText(m.document);
                w.writeText(m.queueUuid).writeU8(m.flag).writeU32(m.number).writeWideText(m.spoolFile);
                // An empty text goes out as a bare count of 0, the short form that optionalWide()
                // accepts. The same is done for the narrow text below.
                if (m.wideText.empty()) w.writeU32(0);
                else w.writeWideText(m.wideText);
                w.writeU8(m.spare1).writeU8(m.spare2);
                if (m.narrowText.empty()) w.writeU32(0);
                else w.writeText(m.narrowText);
            } else if constexpr (std::is_same_v<T, CleanupRequest>) {
                w.writeU8(m.removeOrphanedQueues).writeU8(m.removeUnusedDrivers);
                w.writeU8(m.removeUnusedDriverPackages).writeU8(m.replyFlag);
            } else if constexpr (std::is_same_v<T, PreSpoolCheckRequest>) {
                w.writeU32(1).writeWideText(m.printer).writeWideText(m.jobUser).writeWideText(m.tokenUser);
                w.writeWideText(m.document).writeWideText(m.machine).writeWideText(m.notifyName);
                w.writeU32(m.sessionId).writeU32(m.logonIdLow).writeU32(m.logonIdHigh);
                w.writeText(m.narrowText).writeU8(m.jobKind);
            } else if constexpr (std::is_same_v<T, FollowPrintChoice>) {
                w.writeText(m.jobUuid).writeWideText(m.queueUuid).writeWideText(m.printerName);
                w.writeWideText(m.printerAddress).writeText(m.lprQueue).writeU16(m.port);
                w.writeU32(m.networkPrintProtocol).writeU32(m.secureMethod).writeWideText(m.uri);
            } else if constexpr (std::is_same_v<T, FollowPrintCancel>) {
                w.writeText(m.jobUuid);
            } else if constexpr (std::is_same_v<T, ReinstallQueueRequest>) {
                // The counterpart of this order is parseReinstallQueueRequest, not a case in
                // decodeChecked.
                w.writeU8(m.wait).writeWideText(m.queueUuid).writeWideText(m.currentLocalName).writeWideText(m.ip);
                w.writeWideText(m.lprName).writeWideText(m.model).writeU32(m.port).writeU32(m.followPrint);
                w.writeU32(m.networkPrintProtocol).writeU32(m.secureMethod).writeWideText(m.uri);
            } else if constexpr (std::is_same_v<T, RedundancySyncRequest>) {
                w.writeU8(m.replyFlag);
            } else if constexpr (std::is_same_v<T, ReplaceServerUuidRequest>) {
                w.writeU8(m.replyFlag).writeWideText(m.replacements);
            }
        },
        message);
    return w.takeBytes();
}

// Neither kind of reply carries a type number, so the receiver must know from its own request
// which of the two decoders to use.
std::vector<uint8_t> encodeServicePipeReply(const ServicePipeReply& reply) {
    ByteStreamWriter w;
    w.writeU8(reply.status).writeWideText(reply.text);
    return w.takeBytes();
}

bool decodeServicePipeReply(const uint8_t* data, size_t size, ServicePipeReply& out) {
    if (!data || size < 1) return false;
    try {
        FieldReader r(data, size);
        // The status is stored before the text is read, so it may have changed even when the text
        // is malformed and the result is false. Use out only after true.
        out.status = r.u8();
        out.text = r.wide();
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::vector<uint8_t> encodePreSpoolCheckReply(const PreSpoolCheckReply& reply) {
    ByteStreamWriter w;
    w.writeText(reply.jobUuid).writeU32(reply.result);
    return w.takeBytes();
}

bool decodePreSpoolCheckReply(const uint8_t* data, size_t size, PreSpoolCheckReply& out) {
    if (!data) return false;
    try {
        // An empty reply needs no test of its own: reading the first count throws and gives false.
        // As above, out may be half filled then, with a new UUID and the old result.
        FieldReader r(data, size);
        out.jobUuid = r.narrow();
        out.result = r.u32();
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace client
