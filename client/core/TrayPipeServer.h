#pragma once
// The server of the tray pipe: one instance at a time, one message per
// connection. Types 0, 9 and 11 are handled on the serving thread; 1, 2, 3,
// 6, 7, 8 and 10 each on a thread of their own, so the pipe goes on serving
// while the user reads.
//
// Messages the service writes (0, 1, 2, 6, 7, 8, 9) are taken only from a
// writer running as root or as the tray program's own user; the port
// monitors' notices (3, 10, 11) from anyone the pipe's security admits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/core/TrayPipeProtocol.h"
#include "platform/security/Identity.h"
#include "platform/security/SecurityDescriptor.h"

namespace platform::ipc {
class ServerPipe;
}

namespace quorvel::tray {

// What the messages start. Empty handlers are skipped.
struct TrayPipeHandlers {
    // 0, on the serving thread (server requests to the user).
    std::function<void(const std::u16string& serverUuid)> clientMessageRequest;
    // 1, 2, 3, 10, on a thread of their own.
    std::function<void(uint8_t type)> notice;
    // 6, on a thread of its own (the follow-print printer choice).
    std::function<void(const RedundancyRequestPayload&)> redundancyRequest;
    // 7, 8, on a thread of their own.
    std::function<void(const JobNotificationPayload&)> jobNotification;
    // 9, on the serving thread.
    std::function<void(const FollowPrintEntryPayload&)> followPrintEntry;
    // 11, on the serving thread: dotted IPv4 text or empty.
    std::function<std::string()> remoteClientAddress;
};

// Why no pipe instance could be made.
struct PipeCreateFailure {
    uint32_t error = 0;
    // A live server holds the pipe: another tray program of the session.
    bool alreadyServed = false;
    // The folder or file and the system's reason, when known.
    std::string reason;
};

// Starts a detached thread running the function; false when it cannot.
using ThreadStarter = std::function<bool(std::function<void()>)>;
bool startDetachedThread(std::function<void()> body);

class TrayPipeServer {
public:
    TrayPipeServer(std::u16string pipeName, TrayPipeHandlers handlers);

    // Who may connect (null: the pipe's default).
    void setSecurity(std::shared_ptr<const platform::security::SecurityDescriptor> security);
    void setThreadStarter(ThreadStarter starter) { startThread_ = std::move(starter); }
    // Called when a handler thread cannot be started (default: exit code 1).
    void setThreadFailure(std::function<void()> failure) { threadFailure_ = std::move(failure); }
    // Read and write time limit of a connection.
    void setIoTimeout(std::chrono::milliseconds timeout) { ioTimeout_ = timeout; }

    // pipeMessageLoopImpl: creates one instance (first-instance flag),
    // serves one connection and closes the instance. The result is the
    // creation's error; ERROR_SUCCESS once an instance was made.
    uint32_t serveOne(const std::atomic<bool>& running);
    // pipeMessageLoop: serveOne while `running`; exceptions are logged and
    // the loop goes on. When no instance can be made, `createFailed` runs
    // with why and the loop ends.
    void run(const std::atomic<bool>& running, const std::function<void(const PipeCreateFailure&)>& createFailed);
    // Makes a waiting and every later connect give up (at shutdown).
    void cancel();
    // Waits up to `timeout` until no run is going on (its pipe instance, and
    // with it the pipe's files, gone); true when none is.
    bool waitStopped(std::chrono::milliseconds timeout);

    // Reads and dispatches one message from `peer`; the reply to 11 goes to
    // `reply` when given. Throws TrayMessageError for a malformed message.
    void dispatch(const uint8_t* data, size_t size, const platform::security::Identity& peer,
                  platform::ipc::ServerPipe* reply);

private:
    void startOrFail(std::function<void()> body);

    std::u16string name_;
    TrayPipeHandlers handlers_;
    ThreadStarter startThread_;
    std::function<void()> threadFailure_;
    std::shared_ptr<const platform::security::SecurityDescriptor> security_;
    std::chrono::milliseconds ioTimeout_{std::chrono::seconds(30)};
    std::atomic<bool> cancelled_{false};
    std::mutex cancelMutex_;
    platform::ipc::ServerPipe* current_ = nullptr;
    std::condition_variable stopped_;
    int running_ = 0;  // runs going on, under cancelMutex_
};

// Writes the reply (type, u32 n, text, NUL) and flushes.
void writeClientPipeReply(platform::ipc::ServerPipe& pipe, uint8_t type, const std::u16string& text);

}  // namespace quorvel::tray
