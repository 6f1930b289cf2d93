#include "service/core/pipe/TrayNotify.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <optional>

#include "platform/WinError.h"
#include "platform/ipc/Pipe.h"
#include "platform/session/Session.h"
#include "platform/text/Text.h"

namespace client {

namespace {

std::vector<uint8_t> limited(std::vector<uint8_t> bytes) {
    if (bytes.size() > kTrayMessageLimit) bytes.clear();
    return bytes;
}

}  // namespace

std::vector<uint8_t> encodeTrayMessage(uint8_t type, const std::u16string& text) {
    return limited(encodeTrayNotice(type, text));
}

std::vector<uint8_t> encodeTrayFollowPrintRequest(const std::u16string& queueUuid, const std::string& jobUuid,
                                                  const std::u16string& documentName) {
    return limited(encodeRedundancyRequest({queueUuid, jobUuid, documentName}));
}

std::vector<uint8_t> encodeTrayJobBalloon(const std::u16string& documentName, const std::u16string& printerName,
                                          bool sent) {
    return limited(encodeJobNotification({documentName, printerName, sent}));
}

std::vector<uint8_t> encodeTrayFollowPrintEntry(const CredundancyListEntry& e) {
    // The follow-print queue whose list takes the entry travels as narrowText12.
    return limited(encodeFollowPrintEntry({e.narrowText12, e}));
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

namespace {

std::optional<uint32_t> uidOfUser(const std::u16string& user) {
    const std::string name = platform::text::toUtf8(user, platform::text::substitute);
    if (name.empty()) return std::nullopt;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_uid;
    // The spooler names a uid without an account by its number.
    uint32_t uid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), uid, 10);
    if (ec == std::errc() && end == name.data() + name.size()) return uid;
    return std::nullopt;
}

}  // namespace

bool isSessionOfUser(uint32_t session, const std::u16string& user, const platform::security::Identity& server) {
    const std::optional<uint32_t> uid = uidOfUser(user);
    if (!uid) return false;
    if (const auto record = platform::session::findSession(session)) return record->uid == *uid;
    return server.uid == *uid;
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

bool writeTrayPipe(uint32_t session, const std::vector<uint8_t>& message, const std::u16string* jobUser) {
    if (message.empty()) return false;
    platform::ipc::ClientPipe pipe;
    if (!connectTrayPipe(session, pipe)) return false;
    if (jobUser && !isSessionOfUser(session, *jobUser, pipe.server())) return false;
    return pipe.write(message.data(), message.size()) == platform::win::ERROR_SUCCESS;
}

bool sendTrayMessage(uint32_t session, uint8_t type, const std::u16string& text) {
    return writeTrayPipe(session, encodeTrayMessage(type, text));
}

bool sendTrayMessage(uint32_t session, uint8_t type) { return sendTrayMessage(session, type, std::u16string()); }

bool sendJobTrayMessage(uint32_t session, const std::u16string& user, uint8_t type) {
    return writeTrayPipe(session, encodeTrayMessage(type, std::u16string()), &user);
}

bool sendTrayFollowPrintRequest(uint32_t session, const std::u16string& user, const std::u16string& queueUuid,
                                const std::u16string& documentName, const std::string& jobUuid) {
    return writeTrayPipe(session, encodeTrayFollowPrintRequest(queueUuid, jobUuid, documentName), &user);
}

bool sendTrayJobBalloon(uint32_t session, const std::u16string& user, const std::u16string& documentName,
                        const std::u16string& printerName, bool sent) {
    return writeTrayPipe(session, encodeTrayJobBalloon(documentName, printerName, sent), &user);
}

bool sendTrayJobSent(uint32_t session, const std::u16string& user, const std::u16string& documentName,
                     const std::u16string& printerName) {
    return sendTrayJobBalloon(session, user, documentName, printerName, true);
}

bool sendTrayJobNotSent(uint32_t session, const std::u16string& user, const std::u16string& documentName,
                        const std::u16string& printerName) {
    return sendTrayJobBalloon(session, user, documentName, printerName, false);
}

bool sendTrayFollowPrintEntry(const CredundancyListEntry& entry) {
    return writeTrayPipe(entry.sessionId, encodeTrayFollowPrintEntry(entry));
}

}  // namespace client
