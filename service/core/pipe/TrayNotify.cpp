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

namespace {

using platform::session::SessionInfo;

// The user of a session (platform::session::sessionUser) from logind's
// record of it, already read.
std::optional<uint32_t> userOf(uint32_t session, const std::optional<SessionInfo>& record) {
    return record ? std::optional<uint32_t>(record->uid) : platform::session::sessionUser(session);
}

// trayPipeServedBySession with the session's user known.
bool servedBy(const platform::security::Identity& server, uint32_t session, std::optional<uint32_t> sessionUser) {
    if (server.uid == 0 || server.uid == static_cast<uint32_t>(::geteuid())) return true;
    if (sessionUser && *sessionUser == server.uid) return true;
    if (server.pid <= 0) return false;
    std::optional<uint32_t> served = platform::session::sessionIdOfProcess(server.pid);
    return served && *served == session;
}

// connectTrayPipe with the session's user known.
bool connectAs(uint32_t session, std::optional<uint32_t> sessionUser, platform::ipc::ClientPipe& out) {
    platform::ipc::ClientPipe pipe;
    {
        // The session's user serves its tray pipe from its own folder: it is
        // found while acting as that user.
        std::optional<platform::security::ImpersonationScope> asUser;
        if (sessionUser && *sessionUser != static_cast<uint32_t>(::geteuid()))
            asUser.emplace(platform::security::identityForUid(*sessionUser));
        if (platform::ipc::openWithBusyWait(trayPipeName(session), pipe,
                                            std::chrono::milliseconds(kTrayPipeBusyWaitMs)) !=
            platform::win::ERROR_SUCCESS) {
            return false;
        }
    }
    if (!servedBy(pipe.server(), session, sessionUser)) return false;
    out = std::move(pipe);
    return true;
}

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

// Whether the session is one of `user`'s: logind's record of it names that
// user; a session logind has no record of counts as the user's only when its
// tray pipe's server (`server`) runs as that user. A name that is no account
// (a number stands for a uid) has no session.
bool isSessionOfUser(const std::optional<SessionInfo>& record, const std::u16string& user,
                     const platform::security::Identity& server) {
    const std::optional<uint32_t> uid = uidOfUser(user);
    if (!uid) return false;
    if (record) return record->uid == *uid;
    return server.uid == *uid;
}

}  // namespace

bool trayPipeServedBySession(const platform::security::Identity& server, uint32_t session) {
    return servedBy(server, session, platform::session::sessionUser(session));
}

bool connectTrayPipe(uint32_t session, platform::ipc::ClientPipe& out) {
    return connectAs(session, platform::session::sessionUser(session), out);
}

bool writeTrayPipe(uint32_t session, const std::vector<uint8_t>& message, const std::u16string* jobUser) {
    if (message.empty()) return false;
    // logind's record of the session, read once for all that asks whose it is.
    const std::optional<SessionInfo> record = platform::session::findSession(session);
    platform::ipc::ClientPipe pipe;
    if (!connectAs(session, userOf(session, record), pipe)) return false;
    if (jobUser && !isSessionOfUser(record, *jobUser, pipe.server())) return false;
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
