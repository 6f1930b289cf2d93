#pragma once
// The tray pipe's byte format, one description for both ends: the tray
// program reads with parseTrayMessage, the service writes with the writers
// below (TrayNotify adds its size check).
//
// The tray pipe: one message per connection, at most 1000 bytes, byte 0 the
// message type, the fields from byte 1 on (little-endian).
//   text16  u32 n = UTF-16 units x 2 + 2, the units, a 2-byte NUL
//   text8   u32 n = bytes + 1, the bytes, one NUL
// A count below the terminator, an odd text16 count or any field running
// past the bytes received makes the message malformed.
//
//   0   server UUID: UTF-16 from offset 5 up to the first NUL (the count is
//       not read; the type byte alone means an empty UUID)
//   1, 2, 3, 10   the type byte alone (anything after it is ignored)
//   6   text16 queue, text8 job reference, text16 document name
//   7, 8  text16 job name, text16 queue name
//   9   follow-print entry: six text16, three text8, u16, u32, u32, text16
//   11  asks for the session's remote client address; answered on the same
//       connection with 18: u32 n, UTF-16 address, 2-byte NUL
// Every other type is ignored.
//
// On failure: parseTrayMessage throws TrayMessageError (the byte reader's
// ReadError, a std::runtime_error) with the reason; the writers do not fail.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/src/config/CredundancyListEntry.h"
#include "platform/bytes/ByteCursor.h"

namespace client {

inline constexpr char16_t kTrayPipePrefix[] = u"\\\\.\\pipe\\QuorvelClient261D4222-F4E9-11DC-9693-001A928B64FF";
// One read of this many bytes takes a message; a longer one is refused.
inline constexpr size_t kTrayMessageLimit = 1000;

enum ClientPipeMessageType : uint8_t {
    TRAY_CLIENT_MESSAGE_REQUEST = 0,
    TRAY_UNABLE_TO_CONTACT_SERVER = 1,
    TRAY_NO_SERVER_REPLY = 2,
    TRAY_REDUNDANCY_REQUEST = 6,
    TRAY_JOB_SENT = 7,
    TRAY_JOB_NOT_SENT = 8,
    TRAY_FOLLOW_PRINT_ENTRY = 9,
};

// The one-byte notices of the port monitors, and the address reply.
enum TrayCommand : uint8_t {
    TRAY_SERVICE_UNREACHABLE = 3,
    // The service could not be reached; the job is kept in the spooler.
    TRAY_SERVICE_UNREACHABLE_JOB_KEPT = 4,
    TRAY_NO_SPOOL_PATH = 10,
    TRAY_REMOTE_CLIENT_ADDRESS = 11,
    TRAY_REMOTE_CLIENT_ADDRESS_REPLY = 18,
};

struct RedundancyRequestPayload {
    std::u16string queue;
    std::string jobReference;
    std::u16string documentName;
};

struct JobNotificationPayload {
    std::u16string jobName;
    std::u16string queueName;
    bool sent = false;
};

// A follow-print entry and the follow-print queue whose list takes it.
struct FollowPrintEntryPayload {
    std::string followPrintQueueId;  // UTF-8
    CredundancyListEntry entry;
};

// A message as read: `type` is byte 0; the fields that belong to the type
// are filled.
struct TrayMessage {
    uint8_t type = 0;
    std::u16string serverUuid;          // 0
    RedundancyRequestPayload redundancy;  // 6
    JobNotificationPayload job;         // 7, 8
    FollowPrintEntryPayload followPrint;  // 9
};

// "Trying to read outside buffer" and the other reasons a message is refused.
using TrayMessageError = platform::bytes::ReadError;

// The tray pipe of a session: the prefix and the number in decimal.
std::u16string trayPipeName(uint32_t session);

// Reads one message; throws TrayMessageError when it is empty, longer than
// kTrayMessageLimit or malformed.
TrayMessage parseTrayMessage(const uint8_t* data, size_t size);

// The type-18 reply (or any type) with a text: type, u32 n, UTF-16LE, NUL.
std::vector<uint8_t> encodeClientPipeReply(uint8_t type, const std::u16string& text);

// Writers of the messages, as the service writes them. A notice is the type
// byte, then the text when there is one (type 0: the server UUID).
std::vector<uint8_t> encodeTrayNotice(uint8_t type, const std::u16string& text);
std::vector<uint8_t> encodeRedundancyRequest(const RedundancyRequestPayload& payload);
std::vector<uint8_t> encodeJobNotification(const JobNotificationPayload& payload);
std::vector<uint8_t> encodeFollowPrintEntry(const FollowPrintEntryPayload& payload);

}  // namespace client
