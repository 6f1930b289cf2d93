#pragma once
// The messages the port monitors write to the service pipe and the one-byte
// notices they send to the tray pipe of a session, byte for byte.
//
// All numbers are little-endian. A wide text is u32 n = UTF-16 units x 2 + 2,
// the UTF-16LE units, a 16-bit NUL; a narrow text is u32 n = bytes + 1, the
// bytes, a NUL byte (ByteStreamWriter's encoding).
//
// PreSpoolCheckRequest (type 17), 62 bytes + 2 x the units of the six wide
// texts:
//   u32 17 | u32 1 | wide printer name | wide job user | wide user domain |
//   wide document | wide machine | wide notify name | u32 session id |
//   u32 logon id low | u32 logon id high | narrow "" (u32 1, 0x00) | u8 0
//
// Its reply (written by the service):
//   u32 n | n bytes narrow job UUID with its NUL | u32 result code
// A reply of fewer than 5 bytes, or one whose n runs past the bytes received,
// reads as code 3 with an empty text.
//
// SpoolDoneMessage (type 1, or 18 after a pre-spool check):
//   u32 type |
//   [type 18 only: u32 1 | narrow pre-check text (job UUID) | u32 pre-check code] |
//   u32 job id | narrow "a" | wide user domain | u32 session id |
//   u32 logon id low | u32 logon id high | narrow "" | wide spool file path |
//   u8 0 | narrow thin-client address (UTF-8) | packed PrintJobInfo (no length) |
//   [u8 1 | u8 24 | u64 size | 16 bytes checksum of the spool file's data]
// 49 + record + 2 x (domain units + path units) + address bytes, plus
// 13 + pre-check text bytes for type 18, plus 26 with the checksum (an
// extension behind the record, which a reader of the record alone leaves).
//
// Tray notices: one byte (3 service unreachable, 10 no spool path, 11 asks
// for the remote client address). The reply to 11:
//   u8 18 | u32 n | UTF-16LE address | 16-bit NUL
// read as: byte 0, skip 4, text from offset 5 up to its NUL.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/src/pipe/ServicePipeMessages.h"
#include "foundation/src/pipe/TrayPipeMessages.h"

namespace quorvel::monitors {

// The tray pipe and its notices are the tray program's own.
using client::kTrayPipePrefix;
using client::trayPipeName;
using client::TrayCommand;
using enum client::TrayCommand;

// PrintResultCode values the monitors act on.
inline constexpr uint32_t kPreCheckUnreachable = 0xFFFFFFFFu;  // -1: the service could not reach the server
inline constexpr uint32_t kPreCheckShortReply = 3;
inline constexpr uint32_t kPreCheckNotProductPrinter = 6;  // PRINT_RES_NO_PRINTER_NO_ACTION

// The reply of the service is read with one buffer of this size.
inline constexpr size_t kPreCheckReplyBuffer = 4096;
// The tray program's reply is read with one buffer of this size.
inline constexpr size_t kTrayReplyBuffer = 1000;

// The service's own request; a monitor fills the printer, the job's user,
// the token's user domain (as `tokenUser`), document, machine, notify name
// and the session and logon ids.
using client::PreSpoolCheckRequest;

struct PreSpoolCheckReply {
    std::string jobUuid;
    uint32_t code = kPreCheckShortReply;
    bool whole = false;  // the reply was read to its end (else code is the short reply's)
};

struct SpoolDoneMessage {
    bool afterCheck = false;      // type 18 with the pre-check block, else type 1
    std::string preCheckText;     // the job UUID of the pre-spool check reply
    uint32_t preCheckCode = 0;
    uint32_t jobId = 0;
    std::u16string userDomain;
    uint32_t sessionId = 0;
    uint32_t logonIdLow = 0;
    uint32_t logonIdHigh = 0;
    std::u16string spoolFile;
    std::string thinClientAddress;  // UTF-8
    std::vector<uint8_t> packedJobInfo;
    std::optional<client::SpoolDoneMessage::DataFacts> data;  // the spool file's size and checksum
};

std::vector<uint8_t> buildPreSpoolCheckRequest(const PreSpoolCheckRequest& request);
std::vector<uint8_t> buildSpoolDoneMessage(const SpoolDoneMessage& message);

// Reads the service's reply to a pre-spool check (at most the first
// kPreCheckReplyBuffer bytes count).
PreSpoolCheckReply parsePreSpoolCheckReply(const uint8_t* data, size_t size);

// Reads the tray program's reply to notice 11: false when it is shorter than
// one byte. A text without NUL ends with the bytes received.
bool parseTrayAddressReply(const uint8_t* data, size_t size, uint32_t& value, std::u16string& address);


}  // namespace quorvel::monitors
