/*
 * Carries the monitors' messages to the service pipe and their notices to a session's tray pipe,
 * and looks up the job owner's ids, domain and native paths. Service traffic goes through one
 * opening routine that waits for a missing pipe, checks which user serves it and only then writes.
 * Callers can open a pipe ahead and pass it to the send, which falls back to a new connection when
 * that one fails. Success of a send means the message was written, not that an answer came.
 */
#include "monitors/common/MonitorPipes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/src/pipe/ServicePipe.h"
#include "foundation/src/security/SecurityHelpers.h"
#include "platform/WinError.h"
#include "platform/ipc/Pipe.h"
#include "platform/paths/Paths.h"
#include "platform/session/Session.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"

namespace quorvel::monitors {

namespace ipc = platform::ipc;
namespace win = platform::win;

namespace {

constexpr std::chrono::milliseconds kBusyWait{kServicePipeBusyWaitMs};
// How often a missing service pipe is looked for again.
constexpr std::chrono::milliseconds kServiceStartPoll{100};
// A tray program answers at once; one that does not is not waited for.
constexpr std::chrono::milliseconds kTrayReplyTimeout{20000};

// The service runs as root; a service pipe served by anyone else (other
// than this process's own user) does not get the job.
bool trustedService(const ipc::ClientPipe& pipe) {
    const uint32_t uid = pipe.server().uid;
    return uid == 0 || uid == ::geteuid();
}

uint32_t openService(const uint8_t* message, size_t size, ipc::ClientPipe& pipe,
                     std::chrono::milliseconds serviceStart, const std::function<bool()>& stillWanted = {}) {
    // The service reads one message of at most this size and drops a longer
    // one: such a message would be lost without a trace, so it is not sent.
    if (!message || !fitsServicePipe(size)) return win::ERROR_INVALID_PARAMETER;
    // One deadline covers the whole wait, however many tries it takes; the steady clock keeps it
    // unaffected by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + serviceStart;
    uint32_t rc;
    for (;;) {
        rc = ipc::openWithBusyWait(kServicePipeName, pipe, kBusyWait);
        // No pipe (yet): a service that is starting makes it soon.
        const auto left = deadline - std::chrono::steady_clock::now();
        // Only a missing pipe is tried again; success or another error ends the loop. A
        // serviceStart of zero gives exactly one try.
        if (rc != win::ERROR_FILE_NOT_FOUND || left <= std::chrono::steady_clock::duration::zero()) break;
        // The pause is cut to the time left: with 250 ms allowed and instant tries, the pauses are
        // about 100, 100 and 50 ms, followed by a last try.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kServiceStartPoll));
        // Asked after each pause, so a job cancelled meanwhile ends the wait within about one poll
        // instead of at the deadline.
        if (stillWanted && !stillWanted()) return win::ERROR_CANCELLED;
    }
    if (rc != win::ERROR_SUCCESS) return rc;
    // The server's user is checked before the write, so a refused server receives none of the
    // message.
    if (!trustedService(pipe)) return win::ERROR_ACCESS_DENIED;
    return pipe.write(message, size);
}

}  // namespace

namespace {

void readAnswer(ipc::ClientPipe& pipe, ServiceAnswer* answer) {
    if (!answer) return;
    pipe.setIoTimeout(kSpoolDoneReplyWait);
    std::vector<uint8_t> buffer(kServicePipeMaxRequest);
    size_t got = 0;
    const uint32_t rc = pipe.read(buffer.data(), buffer.size(), got);
    client::ServicePipeReply reply;
    // The message is already delivered here, so a failed or unreadable reply only leaves the
    // answer as the caller set it. ERROR_MORE_DATA still counts: the part that fits is decoded.
    if ((rc != win::ERROR_SUCCESS && rc != win::ERROR_MORE_DATA) ||
        !client::readServicePipeReply(buffer.data(), got, reply))
        return;
    answer->replied = true;
    answer->status = reply.status;
    answer->text = platform::text::toUtf8(reply.text, platform::text::substitute);
}

}  // namespace

bool sendToServicePipe(const uint8_t* message, size_t size, std::chrono::milliseconds serviceStart,
                       ipc::ClientPipe* opened, const std::function<bool()>& stillWanted, ServiceAnswer* answer) {
    if (opened && opened->isOpen() && message && fitsServicePipe(size)) {
        const uint32_t rc = opened->write(message, size);
        if (rc == win::ERROR_SUCCESS) readAnswer(*opened, answer);
        // The pipe opened ahead is used once and closed either way. When its write failed, the
        // message goes out again below on a new connection, with the full wait for the service.
        opened->close();
        if (rc == win::ERROR_SUCCESS) return true;
    }
    ipc::ClientPipe pipe;
    if (openService(message, size, pipe, serviceStart, stillWanted) != win::ERROR_SUCCESS) return false;
    readAnswer(pipe, answer);
    return true;
}

bool openServicePipeAhead(ipc::ClientPipe& pipe) {
    // Does not wait for a pipe that does not exist yet; the later send does that. Closing a
    // refused pipe makes sendToServicePipe see it as not open and connect anew.
    if (ipc::ClientPipe::open(kServicePipeName, pipe, kBusyWait) != win::ERROR_SUCCESS) return false;
    if (trustedService(pipe)) return true;
    pipe.close();
    return false;
}

bool requestServicePipe(const uint8_t* message, size_t size, std::string& text, uint32_t& code,
                        std::chrono::milliseconds serviceStart, const std::function<bool()>& stillWanted,
                        bool* replied) {
    text.clear();
    if (replied) *replied = false;
    ipc::ClientPipe pipe;
    if (openService(message, size, pipe, serviceStart, stillWanted) != win::ERROR_SUCCESS) return false;
    std::vector<uint8_t> buffer(kPreCheckReplyBuffer);
    size_t got = 0;
    uint32_t rc;
    do {
        rc = pipe.read(buffer.data(), buffer.size(), got);
    } while (rc == win::ERROR_MORE_DATA);
    // A failed read counts as zero bytes, which parses to code 3 with empty text. The function
    // still returns true because the request was sent; `replied` tells the two apart.
    if (rc != win::ERROR_SUCCESS) got = 0;
    const PreSpoolCheckReply reply = parsePreSpoolCheckReply(buffer.data(), got);
    if (replied) *replied = reply.whole;
    text = reply.jobUuid;
    code = reply.code;
    return true;
}

namespace {

bool openTrayPipe(uint32_t session, uint8_t notice, ipc::ClientPipe& pipe) {
    if (ipc::openWithBusyWait(trayPipeName(session), pipe, kBusyWait) != win::ERROR_SUCCESS) return false;
    return pipe.write(&notice, 1) == win::ERROR_SUCCESS;
}

}  // namespace

bool sendTrayCommand(uint32_t session, uint8_t notice) {
    ipc::ClientPipe pipe;
    return openTrayPipe(session, notice, pipe);
}

bool requestTray(uint32_t session, uint8_t notice, uint32_t& value, std::u16string& text,
                 std::optional<uint32_t> expectedOwner) {
    text.clear();
    ipc::ClientPipe pipe;
    if (ipc::openWithBusyWait(trayPipeName(session), pipe, kBusyWait) != win::ERROR_SUCCESS) return false;
    // Checked before the notice is written. With an expected owner of 1000, a server of uid 1000
    // or 0 passes and 1001 is refused; without an expected owner any server is accepted.
    if (expectedOwner) {
        const uint32_t uid = pipe.server().uid;
        if (uid != 0 && uid != *expectedOwner) return false;
    }
    if (pipe.write(&notice, 1) != win::ERROR_SUCCESS) return false;
    pipe.setIoTimeout(kTrayReplyTimeout);
    uint8_t buffer[kTrayReplyBuffer];
    size_t got = 0;
    const uint32_t rc = pipe.read(buffer, sizeof buffer, got);
    if (rc != win::ERROR_SUCCESS && rc != win::ERROR_MORE_DATA) return false;
    return parseTrayAddressReply(buffer, got, value, text);
}

bool getTokenSessionAndLogonId(bool, uint32_t& session, uint32_t& logonLow, uint32_t& logonHigh) {
    // Outside a job there is no owner: the process's own session is used with a logon id of 0, and
    // the result is still true.
    if (const auto owner = platform::spooler::currentJobOwner()) {
        session = owner->sessionId;
        logonLow = owner->logonIdLow;
        logonHigh = owner->logonIdHigh;
        return true;
    }
    session = platform::session::currentSessionId();
    logonLow = 0;
    logonHigh = 0;
    return true;
}

std::optional<uint32_t> jobOwnerUid() {
    if (const auto owner = platform::spooler::currentJobOwner()) return owner->uid;
    return std::nullopt;
}

std::u16string callerUserDomain() {
    uint32_t nameLength = 0, domainLength = 0;
    // The first call has no buffers and only fetches the two lengths; both staying zero means
    // there is no user to name.
    getTokenUserAndDomain(nullptr, &nameLength, nullptr, &domainLength);
    if (nameLength == 0 && domainLength == 0) return {};
    // Twice the reported length plus one: a length of 8 gives 17 units, and a length of 0 still
    // gives one.
    std::u16string name(size_t(nameLength) * 2 + 1, u'\0'), domain(size_t(domainLength) * 2 + 1, u'\0');
    nameLength = uint32_t(name.size());
    domainLength = uint32_t(domain.size());
    if (!getTokenUserAndDomain(name.data(), &nameLength, domain.data(), &domainLength)) return {};
    // The second call leaves the domain's length in domainLength; the resize drops the unused rest
    // of the buffer.
    domain.resize(domainLength);
    return domain;
}

std::optional<std::string> nativePathOf(const std::u16string& path) {
    if (!path.empty() && path[0] == u'/') {
        std::string native;
        // A path starting with a slash is already native and is only converted. Text that cannot
        // be converted gives nullopt, since a substituted character would name a different file.
        if (!platform::text::toUtf8(path, native, platform::text::report)) return std::nullopt;
        return native;
    }
    const auto native = platform::paths::toNative(path);
    if (!native) return std::nullopt;
    return native->string();
}

bool fileExists(const std::u16string& path) {
    const auto native = nativePathOf(path);
    struct stat st;
    // True for folders too, as stat does not tell them apart here; a path that cannot be converted
    // or reached counts as not existing.
    return native && ::stat(native->c_str(), &st) == 0;
}

}  // namespace quorvel::monitors
