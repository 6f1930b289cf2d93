#pragma once
// The service pipe's byte format, one description for both ends: every
// request type with its reader and its writer, and both reply formats. The
// service reads with these; the tray, the tools and the port monitors write
// with them.
//
// Framing: one request per connection, at most 4096 bytes; u32 type at 0.
// Numbers little-endian. Texts: u32 byte count n, then n bytes with the
// terminator (wide: UTF-16LE, n = 2 x (units + 1); narrow: n = bytes + 1).
//
// The fixed-layout types take a text up to its first NUL and move on by n
// bytes, odd or even (type 0 by the taken length). Types 7, 9, 19 and 21 are read as a
// ByteStreamReader stream. Every field must lie inside the bytes received:
// a message that ends early, a text without its NUL, or a count that runs
// past the end is dropped like any other malformed request.
//
// On failure: a reader gives DecodeResult::Dropped, nullopt or false for a
// malformed message, as its declaration says; only the reinstall-queue reader
// throws (std::runtime_error, see there). Writers do not fail for texts that
// fit their u32 counts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The service reads a request with one read of this many bytes; a longer
// one is dropped unread.
inline constexpr size_t kServicePipeMaxRequest = 4096;
// Whether a request of this size is read whole by the service: the one size
// rule of every writer to the service pipe.
inline constexpr bool fitsServicePipe(size_t size) { return size != 0 && size <= kServicePipeMaxRequest; }

enum ServicePipeMessageType : uint32_t {
    MESSAGE_TYPE_INSTALL = 0,
    MESSAGE_TYPE_SPOOL_DONE = 1,
    MESSAGE_TYPE_DELETE = 2,
    MESSAGE_TYPE_DELETE_ALL = 3,
    MESSAGE_TYPE_HOOK = 4,
    MESSAGE_TYPE_UNHOOK = 5,
    MESSAGE_TYPE_MIGRATE = 6,
    MESSAGE_TYPE_MIGRATE_CONNECTION = 7,
    MESSAGE_TYPE_UPDATE = 8,
    MESSAGE_TYPE_INVENTORY = 9,
    MESSAGE_TYPE_MIGRATE_DEFAULT_PRINTER = 10,
    MESSAGE_TYPE_SET_DEFAULT = 11,
    MESSAGE_TYPE_EXEC = 12,
    MESSAGE_TYPE_AUTO_DELETE = 13,
    MESSAGE_TYPE_PRINT_JOB_FROM_DLL = 15,
    MESSAGE_TYPE_CLEANUP = 16,
    MESSAGE_TYPE_PRE_SPOOL_CHECK = 17,
    MESSAGE_TYPE_SPOOL_DONE_AFTER_CHECK = 18,
    MESSAGE_TYPE_FOLLOW_PRINT_CHOICE = 19,
    MESSAGE_TYPE_FOLLOW_PRINT_CANCEL = 20,
    MESSAGE_TYPE_REINSTALL_QUEUE = 21,
    MESSAGE_TYPE_REDUNDANCY_SYNC = 22,
    MESSAGE_TYPE_SET_ACTIVE_SERVER = 23,
    MESSAGE_TYPE_REPLACE_SERVER_UUID = 24,
};

// One printer of an inventory request (type 9), and the printer of a
// migrate-connection request (type 7).
struct InventoryPrinter {
    std::u16string printerName, shareName, serverName, driverName, location, comment, portMonitor, portName;
    std::u16string address;          // IP address, or the host name when there is none
    std::u16string resolvedAddress;  // the address after name resolution, as text
    std::u16string lprQueue, snmpCommunity;
    uint32_t portNumber = 0;
    uint32_t snmpIndex = 0;
};

// Type 21 (never answered; the flag is not used).
struct ReinstallQueueRequest {
    uint8_t wait = 0;
    std::u16string queueUuid, currentLocalName, ip, lprName, model;
    uint32_t port = 0, followPrint = 0, networkPrintProtocol = 0, secureMethod = 0;
    std::u16string uri;
};
// Reads a reinstall-queue request (all of it, at most 4096 bytes); throws
// std::runtime_error("Trying to read outside buffer") when it ends early.
bool parseReinstallQueueRequest(const uint8_t* request, size_t length, ReinstallQueueRequest& out);

// True when the service answers this request with a reply: by the wait flag at
// byte 4, at byte 7 for a clean-up request; always for types 1, 15, 17 and
// 18; never for the types that are not answered (10, 11, 14, 19 to 21, 23,
// above 24).
// The same rule as servicePipeMessageWantsReply, on the bytes as sent.
bool servicePipeRequestExpectsReply(const uint8_t* request, size_t length);

namespace client {

// Types 4, 5, 8 and 12: largest byte count of the printer / command texts.
inline constexpr uint32_t kServicePipeNameTextLimit = 300;
// Type 21 is read whole, as every request: a per-user queue with long texts
// runs past 1000 bytes.
inline constexpr size_t kReinstallQueueWindow = kServicePipeMaxRequest;

// Type 0.
struct InstallRequest {
    uint8_t replyFlag = 0;
    bool byUuid = false;       // true: queue is a queue UUID; else a printer name
    std::u16string queue;
    // Absent when the message ends within 4 bytes after the queue text's
    // NUL (no room for a character after its count): the DefaultServer
    // setting is meant then.
    std::optional<std::u16string> serverUuid;
};

// Types 1 and 18 (SpoolDoneMessage): what the port monitors hand over.
struct SpoolDoneMessage {
    bool afterCheck = false;         // type 18: carries the pre-check block
    std::string preCheckJobUuid;     // type 18 only
    uint32_t preCheckResult = 0;     // type 18 only
    uint32_t jobId = 0;
    std::string captureTag;          // "a" from the port monitors
    std::u16string owner;            // the monitors send the token's user domain here
    uint32_t sessionId = 0;
    uint32_t logonIdLow = 0;
    uint32_t logonIdHigh = 0;
    std::string narrowText;          // passed on to the print request
    std::u16string spoolFile;        // full Windows path of the spool file
    uint8_t jobKind = 0;
    std::string thinClientAddress;   // UTF-8, may be empty
    // The packed PrintJobInfo (no length field: it knows its own end).
    std::vector<uint8_t> printJobInfo;
    // What the monitor wrote into the spool file: its size and checksum
    // (platform/checksum/DataSum.h), taken as the bytes went in.
    struct DataFacts {
        uint64_t size = 0;
        std::array<uint8_t, 16> sum{};
        bool operator==(const DataFacts&) const = default;
    };
    // Behind the packed PrintJobInfo as an extension: u8 tag 1, u8 length
    // 24, the u64 size and the 16 bytes of the checksum. A reader that does
    // not know it reads the PrintJobInfo and leaves the rest; one that finds
    // no such extension (an earlier monitor's message) has none.
    std::optional<DataFacts> data;
};
inline constexpr uint8_t kSpoolDoneExtensionData = 1;

// Type 2.
struct DeleteRequest {
    uint8_t replyFlag = 0;
    bool byUuid = false;
    std::u16string queue;
    std::u16string user;
    std::u16string domain;
    uint8_t disableAutoDelete = 0;  // 1: mark the queue never ageing instead
};

// Type 3.
struct DeleteAllRequest {
    uint8_t replyFlag = 0;
    std::u16string user;
    std::u16string domain;
};

// Type 4.
struct HookRequest {
    uint8_t replyFlag = 0;
    std::u16string printer;
    uint8_t all = 0;
    std::u16string user;
    std::u16string domain;
    uint8_t monitorOnly = 0;
};

// Type 5.
struct UnhookRequest {
    uint8_t replyFlag = 0;
    std::u16string printer;
    uint8_t all = 0;
    std::u16string user;
    std::u16string domain;
};

// Type 6. Dropped when neither flag is 1.
struct MigrateRequest {
    uint8_t replyFlag = 0;
    uint8_t localPortPrinters = 0;
    uint8_t productQueues = 0;
    std::u16string user;
    std::u16string domain;
    std::u16string defaultPrinter;
};

// Type 7 (stream): one printer connection of the requester. The printer's
// port number is a u16 and its SNMP index a u8 on the wire.
struct MigrateConnectionRequest {
    uint8_t replyFlag = 0;
    std::u16string user;
    std::u16string domain;
    std::u16string defaultPrinter;
    InventoryPrinter printer;
};

// Type 8.
struct UpdateRequest {
    uint8_t replyFlag = 0;
    std::u16string printer;
    uint8_t all = 0;
    uint8_t allLocal = 0;  // tested before all
};

// Type 9 (stream).
struct InventoryRequest {
    uint8_t replyFlag = 0;
    std::u16string user;
    std::u16string domain;
    std::vector<InventoryPrinter> printers;
};

// Type 12.
struct ExecRequest {
    uint8_t replyFlag = 0;
    std::u16string command;    // program file name relative to the installation folder
    std::u16string arguments;
};

// Type 13.
struct AutoDeleteRequest {
    uint8_t replyFlag = 0;
    uint32_t days = 0;
};

// Type 15 (version 0 only; always answered).
struct PrintJobFromDllRequest {
    uint32_t version = 0;
    std::string thinClientAddress;
    uint32_t sessionId = 0;
    std::u16string userName;
    std::u16string owner;
    std::u16string document;
    std::string queueUuid;
    uint8_t flag = 0;
    uint32_t number = 0;
    std::u16string spoolFile;
    std::u16string wideText;   // count 0 on the wire when empty
    uint8_t spare1 = 0;
    uint8_t spare2 = 0;
    std::string narrowText;    // count 0 on the wire when empty
};

// Type 16: the reply flag is byte 7.
struct CleanupRequest {
    uint8_t removeOrphanedQueues = 0;
    uint8_t removeUnusedDrivers = 0;
    uint8_t removeUnusedDriverPackages = 0;
    uint8_t replyFlag = 0;
};

// Type 17 (version 1 only; always answered).
struct PreSpoolCheckRequest {
    std::u16string printer;
    std::u16string jobUser;
    std::u16string tokenUser;   // the monitors send the token's user domain here
    std::u16string document;
    std::u16string machine;
    std::u16string notifyName;
    uint32_t sessionId = 0;
    uint32_t logonIdLow = 0;
    uint32_t logonIdHigh = 0;
    std::string narrowText;
    uint8_t jobKind = 0;
    // The spooler job asked about, after the end byte: u32 job id, then its
    // submission time as eight u16 (year, month, day of week, day, hour,
    // minute, second, milliseconds). With the printer it keys the capture,
    // so that the service answers a check repeated after a spooler restart
    // as it answered the first one. A reader that does not know it ignores
    // it; a request without it has no capture (id 0).
    uint32_t spoolerJobId = 0;
    std::array<uint16_t, 8> submitted{};
};

// Type 19 (stream; never answered).
struct FollowPrintChoice {
    std::string jobUuid;
    std::u16string queueUuid;
    std::u16string printerName;
    std::u16string printerAddress;
    std::string lprQueue;
    uint16_t port = 0;
    uint32_t networkPrintProtocol = 0;
    uint32_t secureMethod = 0;
    std::u16string uri;
};

// Type 20 (never answered).
struct FollowPrintCancel {
    std::string jobUuid;
};

// Type 22.
struct RedundancySyncRequest {
    uint8_t replyFlag = 0;
};

// Type 24.
struct ReplaceServerUuidRequest {
    uint8_t replyFlag = 0;
    std::u16string replacements;  // "old;new;old;new..."
};

using ServicePipeMessage =
    std::variant<InstallRequest, SpoolDoneMessage, DeleteRequest, DeleteAllRequest, HookRequest, UnhookRequest,
                 MigrateRequest, MigrateConnectionRequest, UpdateRequest, InventoryRequest, ExecRequest,
                 AutoDeleteRequest, PrintJobFromDllRequest, CleanupRequest, PreSpoolCheckRequest, FollowPrintChoice,
                 FollowPrintCancel, ReinstallQueueRequest, RedundancySyncRequest, ReplaceServerUuidRequest>;

enum class DecodeResult {
    Ok,
    Dropped,             // too short/long, unknown or unwanted type, failed check
    UnsupportedVersion,  // type 15 of another version: answered with status 15
};

// The request's type (u32 at 0); nullopt for fewer than 4 bytes.
std::optional<uint32_t> servicePipeMessageType(const uint8_t* data, size_t size);

// Reads one request. On Ok `out` holds it; otherwise `out` is unspecified.
DecodeResult decodeServicePipeMessage(const uint8_t* data, size_t size, ServicePipeMessage& out);

// The type a decoded message travels as.
uint32_t servicePipeMessageType(const ServicePipeMessage& message);
// True when the service writes a reply: by the reply flag (byte 7 for type
// 16, type 22 too), always for 1, 15, 17 and 18, never for 19, 20 and 21.
bool servicePipeMessageWantsReply(const ServicePipeMessage& message);

// Writes the request in its wire form (what the senders write).
std::vector<uint8_t> encodeServicePipeMessage(const ServicePipeMessage& message);

// The status reply: u8 code, u32 byte count, UTF-16LE text with NUL.
struct ServicePipeReply {
    uint8_t status = 0;
    std::u16string text;
};
std::vector<uint8_t> encodeServicePipeReply(const ServicePipeReply& reply);
// The status of the reply to a spool done (types 1 and 18), written once the
// service has dealt with the job's file: taken (held on disk, or dropped for
// a cause the event log names), or not stored: its job store could not be
// written, the service keeps nothing of the job and the spooler job is to
// keep it (text: the cause). A sender that reads no reply has handed it over.
inline constexpr uint8_t kSpoolDoneTaken = 1;
inline constexpr uint8_t kSpoolDoneNotStored = 2;
// The status text by which a monitor marks the spooler job it keeps paused
// after kSpoolDoneNotStored; such jobs are resumed when the store may have
// room again (the next job stored, a start of the monitor or the service).
inline constexpr char16_t kKeptForJobStoreStatus[] = u"Waiting for room in the Quorvel job store";
// False when the bytes are not a whole reply.
bool decodeServicePipeReply(const uint8_t* data, size_t size, ServicePipeReply& out);
// The senders' reading: the code at byte 0 and the text from byte 5 up to
// its NUL (or every whole unit left without one); the count is not
// consulted, so a cut-off reply still gives its code. False when empty.
bool readServicePipeReply(const uint8_t* data, size_t size, ServicePipeReply& out);

// The answer to type 17: u32 count, narrow job UUID with NUL, u32 result.
struct PreSpoolCheckReply {
    std::string jobUuid;
    uint32_t result = 0;
};
std::vector<uint8_t> encodePreSpoolCheckReply(const PreSpoolCheckReply& reply);
// False for fewer than 5 bytes, or when the count and the result do not both
// lie inside them. The job UUID is taken up to its first NUL, or the whole
// count without one.
bool decodePreSpoolCheckReply(const uint8_t* data, size_t size, PreSpoolCheckReply& out);

}  // namespace client
