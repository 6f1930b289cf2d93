#include "service/core/pipe/TrayNotify.h"

#include <unistd.h>

#include <chrono>
#include <optional>

#include "foundation/src/stream/ByteStream.h"
#include "platform/WinError.h"
#include "platform/ipc/Pipe.h"
#include "platform/session/Session.h"

namespace client {

namespace {

std::vector<uint8_t> limited(std::vector<uint8_t> bytes) {
    if (bytes.size() > kTrayMessageLimit) bytes.clear();
    return bytes;
}

}  // namespace

std::u16string trayPipeName(uint32_t session) {
    const std::string digits = std::to_string(session);
    return kTrayPipePrefix + std::u16string(digits.begin(), digits.end());
}

std::vector<uint8_t> encodeTrayMessage(uint8_t type, const std::u16string& text) {
    ByteStreamWriter w;
    w.writeU8(type);
    if (!text.empty()) w.writeWideText(text);
    return limited(w.takeBytes());
}

std::vector<uint8_t> encodeTrayFollowPrintRequest(const std::u16string& queueUuid, const std::string& jobUuid,
                                                  const std::u16string& documentName) {
    ByteStreamWriter w;
    w.writeU8(TRAY_REDUNDANCY_REQUEST).writeWideText(queueUuid).writeText(jobUuid).writeWideText(documentName);
    return limited(w.takeBytes());
}

std::vector<uint8_t> encodeTrayJobBalloon(const std::u16string& documentName, const std::u16string& printerName,
                                          bool sent) {
    ByteStreamWriter w;
    w.writeU8(sent ? TRAY_JOB_SENT : TRAY_JOB_NOT_SENT).writeWideText(documentName).writeWideText(printerName);
    return limited(w.takeBytes());
}

std::vector<uint8_t> encodeTrayFollowPrintEntry(const CredundancyListEntry& e) {
    ByteStreamWriter w;
    w.writeU8(TRAY_FOLLOW_PRINT_ENTRY);
    w.writeWideText(e.printerName).writeWideText(e.printerLocation).writeWideText(e.printerModel);
    w.writeWideText(e.printerIp).writeWideText(e.printerLPRPort).writeWideText(e.printerComment);
    w.writeText(e.printerId).writeText(e.queueId).writeText(e.narrowText12);
    w.writeU16(e.printerNetPort).writeU32(e.NetworkPrintProtocol).writeU32(e.SecureMethod);
    w.writeWideText(e.Uri);
    return limited(w.takeBytes());
}

bool trayPipeServedBySession(const platform::security::Identity& server, uint32_t session) {
    if (server.uid == 0 || server.uid == static_cast<uint32_t>(::geteuid())) return true;
    if (std::optional<uint32_t> user = platform::session::sessionUser(session); user && *user == server.uid) {
        return true;
    }
    if (server.pid <= 0) return false;
    std::optional<uint32_t> served = platform::session::sessionIdOfProcess(server.pid);
    return served && *served == session;
}

bool connectTrayPipe(uint32_t session, platform::ipc::ClientPipe& out) {
    platform::ipc::ClientPipe pipe;
    {
        // The session's user serves its tray pipe from its own folder: it is
        // found while acting as that user.
        std::optional<platform::security::ImpersonationScope> asUser;
        if (std::optional<uint32_t> user = platform::session::sessionUser(session);
            user && *user != static_cast<uint32_t>(::geteuid())) {
            asUser.emplace(platform::security::identityForUid(*user));
        }
        if (platform::ipc::openWithBusyWait(trayPipeName(session), pipe,
                                            std::chrono::milliseconds(kTrayPipeBusyWaitMs)) !=
            platform::win::ERROR_SUCCESS) {
            return false;
        }
    }
    if (!trayPipeServedBySession(pipe.server(), session)) return false;
    out = std::move(pipe);
    return true;
}

bool writeTrayPipe(uint32_t session, const std::vector<uint8_t>& message) {
    if (message.empty()) return false;
    platform::ipc::ClientPipe pipe;
    if (!connectTrayPipe(session, pipe)) return false;
    return pipe.write(message.data(), message.size()) == platform::win::ERROR_SUCCESS;
}

bool sendTrayMessage(uint32_t session, uint8_t type, const std::u16string& text) {
    return writeTrayPipe(session, encodeTrayMessage(type, text));
}

bool sendTrayMessage(uint32_t session, uint8_t type) { return sendTrayMessage(session, type, std::u16string()); }

bool sendTrayFollowPrintRequest(uint32_t session, const std::u16string& queueUuid,
                                const std::u16string& documentName, const std::string& jobUuid) {
    return writeTrayPipe(session, encodeTrayFollowPrintRequest(queueUuid, jobUuid, documentName));
}

bool sendTrayJobBalloon(uint32_t session, const std::u16string& documentName, const std::u16string& printerName,
                        bool sent) {
    return writeTrayPipe(session, encodeTrayJobBalloon(documentName, printerName, sent));
}

bool sendTrayJobSent(uint32_t session, const std::u16string& documentName, const std::u16string& printerName) {
    return sendTrayJobBalloon(session, documentName, printerName, true);
}

bool sendTrayJobNotSent(uint32_t session, const std::u16string& documentName, const std::u16string& printerName) {
    return sendTrayJobBalloon(session, documentName, printerName, false);
}

bool sendTrayFollowPrintEntry(const CredundancyListEntry& entry) {
    return writeTrayPipe(entry.sessionId, encodeTrayFollowPrintEntry(entry));
}

}  // namespace client
