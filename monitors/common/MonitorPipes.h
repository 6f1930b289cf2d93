#pragma once
// The pipe clients of the port monitors: the service pipe (spool-done and
// pre-spool check), the one-byte notices to the tray pipe of a session and
// its address reply, and who the job's owner is.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "monitors/common/MonitorMessages.h"

namespace platform::ipc {
class ClientPipe;
}

namespace quorvel::monitors {

// The service's status reply to a spool done.
struct ServiceAnswer {
    uint8_t status = client::kSpoolDoneTaken;
    std::string text;
    bool replied = false;
};
inline constexpr std::chrono::seconds kSpoolDoneReplyWait{60};

// Writes one message to the service pipe, reads nothing (but see `answer`).
// True when the whole message was written. Waits 20000 ms at a time while the pipe is busy, and
// up to `serviceStart` for a service whose pipe does not exist yet (one that
// is starting or restarting). A message longer than the service reads (4096
// bytes) is not sent: false.
// `opened`: a connection made ahead (openServicePipeAhead) that is used if
// it is open; if writing to it fails, the message goes on a new one.
// `stillWanted`: asked between the looks for a starting service; false
// gives the wait up (the message is not sent).
// `answer`: the service's reply is read into it (a spool done's, up to
// kSpoolDoneReplyWait); it stays kSpoolDoneTaken without a reply.
bool sendToServicePipe(const uint8_t* message, size_t size,
                       std::chrono::milliseconds serviceStart = std::chrono::milliseconds(0),
                       platform::ipc::ClientPipe* opened = nullptr,
                       const std::function<bool()>& stillWanted = {}, ServiceAnswer* answer = nullptr);
// Opens the service pipe ahead of a message (while the spool file is made
// durable): one attempt, no wait for a busy or a starting service, and only
// a pipe served by root or this process's user stays open. A service that
// gets no message on it drops the connection quietly.
bool openServicePipeAhead(platform::ipc::ClientPipe& pipe);
// Writes one message and reads its reply (code 3 and no text when the reply
// is short or missing; `replied`, when given, then false). False only when
// no connection could be made or the write failed ("no service contact").
// Waits as sendToServicePipe, giving the wait up when `stillWanted` says no.
bool requestServicePipe(const uint8_t* message, size_t size, std::string& text, uint32_t& code,
                        std::chrono::milliseconds serviceStart = std::chrono::milliseconds(0),
                        const std::function<bool()>& stillWanted = {}, bool* replied = nullptr);

// Connects to the tray pipe of the session and writes the notice byte; the
// connection is closed without reading.
bool sendTrayCommand(uint32_t session, uint8_t notice);
// Notice 11: writes it and reads the reply (value = its first byte).
// `expectedOwner`: when set, a tray pipe served by another user (not root)
// is not trusted and the request fails.
bool requestTray(uint32_t session, uint8_t notice, uint32_t& value, std::u16string& text,
                 std::optional<uint32_t> expectedOwner = std::nullopt);

// The session and logon ids of the job owner whose entry runs on this thread
// (the spooler's job owner), else of this process. Always true here: there
// is always an identity to read.
bool getTokenSessionAndLogonId(bool duplicate, uint32_t& session, uint32_t& logonLow, uint32_t& logonHigh);
// The uid of the job owner of this thread, when the spooler set one.
std::optional<uint32_t> jobOwnerUid();
// The domain of the account of the calling thread's token (two-call
// protocol of getTokenUserAndDomain); empty when it cannot be read.
std::u16string callerUserDomain();

bool fileExists(const std::u16string& windowsOrNativePath);
// A Windows path (C:\...) or an absolute native path, as a native path
// inside the system root; nullopt when it leads elsewhere.
std::optional<std::string> nativePathOf(const std::u16string& path);

}  // namespace quorvel::monitors
