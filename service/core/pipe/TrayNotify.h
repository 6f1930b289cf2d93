#pragma once
// What the service writes to the tray program of a user session: one message
// per connection on the session's tray pipe (connect, one write, close; no
// answer is read).
//
// Byte 0 is the message type (ClientPipeMessageType); the fields follow.
//   0  u32 L = 2 x units + 2, UTF-16LE server UUID, 2-byte NUL (left out
//      altogether when the UUID is empty)
//   1, 2  the type byte alone
//   6  wide queue UUID, narrow job UUID, wide document name   (stream texts:
//   7, 8  wide document name, wide printer name                u32 count with
//   9  follow-print entry (see encodeTrayFollowPrintEntry)     terminator)
// The layouts are foundation/src/pipe/TrayPipeMessages.h's; the tray program
// reads at most 1000 bytes: a longer message is not sent
// (the call returns false).
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/src/config/CredundancyListEntry.h"
#include "foundation/src/pipe/TrayPipeMessages.h"
#include "platform/security/Identity.h"

namespace platform::ipc {
class ClientPipe;
}

namespace client {

// How long a busy tray pipe is waited for.
inline constexpr uint32_t kTrayPipeBusyWaitMs = 20000;

// Message bytes; empty when the message would not fit in kTrayMessageLimit.
std::vector<uint8_t> encodeTrayMessage(uint8_t type, const std::u16string& text);
std::vector<uint8_t> encodeTrayFollowPrintRequest(const std::u16string& queueUuid, const std::string& jobUuid,
                                                  const std::u16string& documentName);
std::vector<uint8_t> encodeTrayJobBalloon(const std::u16string& documentName, const std::u16string& printerName,
                                          bool sent);
// Fields: printerName, printerLocation, printerModel, printerIp,
// printerLPRPort, printerComment (wide); printerId, queueId and the
// follow-print queue whose list takes the entry (narrowText12) (narrow);
// u16 printerNetPort, u32 NetworkPrintProtocol, u32 SecureMethod, wide Uri.
std::vector<uint8_t> encodeTrayFollowPrintEntry(const CredundancyListEntry& entry);

// Messages 0, 1 and 2 (no text: 1 and 2).
bool sendTrayMessage(uint32_t session, uint8_t type, const std::u16string& text);
bool sendTrayMessage(uint32_t session, uint8_t type);
// A job's messages go only to a session of the job's user (`user`, its user
// name as the job has it; a number stands for a uid): logind's record of the
// session names that user, or, of a session logind has no record of, its
// tray pipe's server runs as that user. To another session nothing is
// written (false).
// Messages 1 and 2 about a job.
bool sendJobTrayMessage(uint32_t session, const std::u16string& user, uint8_t type);
// Message 6.
bool sendTrayFollowPrintRequest(uint32_t session, const std::u16string& user, const std::u16string& queueUuid,
                                const std::u16string& documentName, const std::string& jobUuid);
// Message 7 when sent, else 8.
bool sendTrayJobBalloon(uint32_t session, const std::u16string& user, const std::u16string& documentName,
                        const std::u16string& printerName, bool sent);
bool sendTrayJobSent(uint32_t session, const std::u16string& user, const std::u16string& documentName,
                     const std::u16string& printerName);
bool sendTrayJobNotSent(uint32_t session, const std::u16string& user, const std::u16string& documentName,
                        const std::u16string& printerName);
// Message 9 to the entry's own session.
bool sendTrayFollowPrintEntry(const CredundancyListEntry& entry);

// Opens the session's tray pipe (a busy pipe is waited for up to 20000 ms;
// no tray program: false at once). Only a pipe served from that session is
// taken: its server runs as root or the service's account, as the session's
// logged-on user, or in the session; another server gets nothing.
bool connectTrayPipe(uint32_t session, platform::ipc::ClientPipe& out);
bool trayPipeServedBySession(const platform::security::Identity& server, uint32_t session);
// Writes message bytes to the session's tray pipe; true when the write
// succeeded. With `jobUser` only to a session of that user.
bool writeTrayPipe(uint32_t session, const std::vector<uint8_t>& message, const std::u16string* jobUser = nullptr);

}  // namespace client
