/*
 * Serves the tray pipe by making an instance, taking one message from one client, dispatching it
 * and closing the instance again, until told to stop. The run loop calls serveOne, which reads the
 * bytes and passes them with the peer's identity to dispatch; that checks the sender and calls the
 * matching handler, here or on a new thread. The current instance, the cancel flag and the count
 * of runs tie the serving thread to cancel and waitStopped, which other threads call. Security,
 * thread starter and timeouts are read without a lock, so set them before run.
 */
#include "client/core/TrayPipeServer.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "foundation/src/logging/EventLog.h"
#include "foundation/src/text/StringUtils.h"
#include "platform/WinError.h"
#include "platform/ipc/Pipe.h"
#include "platform/text/Text.h"

namespace quorvel::tray {

using namespace quorvel::text;

namespace win = platform::win;
using quorvel::logging::logToEventLog;

namespace {

// A type added to the protocol falls to the default and is then accepted from any connected peer,
// so a message reserved for the service must be listed here.
bool writtenByService(uint8_t type) {
    switch (type) {
        case TRAY_CLIENT_MESSAGE_REQUEST:
        case TRAY_UNABLE_TO_CONTACT_SERVER:
        case TRAY_NO_SERVER_REPLY:
        case TRAY_REDUNDANCY_REQUEST:
        case TRAY_JOB_SENT:
        case TRAY_JOB_NOT_SENT:
        case TRAY_FOLLOW_PRINT_ENTRY:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool startDetachedThread(std::function<void()> body) {
    try {
        // Nothing can join the thread afterwards; an owner that must outlive the body has to keep
        // its own count. An exception leaving the body would end the process.
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void writeClientPipeReply(platform::ipc::ServerPipe& pipe, uint8_t type, const std::u16string& text) {
    const std::vector<uint8_t> reply = encodeClientPipeReply(type, text);
    (void)pipe.write(reply.data(), reply.size());
    // The caller disconnects soon after this, so the reply is flushed first; otherwise the client
    // might lose bytes it has not read yet.
    pipe.flush();
}

TrayPipeServer::TrayPipeServer(std::u16string pipeName, TrayPipeHandlers handlers)
    : name_(std::move(pipeName)),
      handlers_(std::move(handlers)),
      startThread_(startDetachedThread),
      threadFailure_([] { std::_Exit(1); }) {}

void TrayPipeServer::setSecurity(std::shared_ptr<const platform::security::SecurityDescriptor> security) {
    security_ = std::move(security);
}

void TrayPipeServer::startOrFail(std::function<void()> body) {
    // A lost handler thread is treated as fatal by default, since the message it carried cannot be
    // fetched again.
    if (!startThread_(std::move(body))) threadFailure_();
}

void TrayPipeServer::dispatch(const uint8_t* data, size_t size, const platform::security::Identity& peer,
                              platform::ipc::ServerPipe* reply) {
    // Parsing comes first because the sender check needs the type. A malformed message throws from
    // here, serveOne closes the instance and run logs the error.
    TrayMessage m = parseTrayMessage(data, size);
    // With the tray running as uid 1000, a TRAY_JOB_SENT from uid 1001 is refused, while a
    // TRAY_NO_SPOOL_PATH from the same writer goes on to its handler.
    if (writtenByService(m.type) && peer.uid != 0 && peer.uid != static_cast<uint32_t>(::geteuid())) {
        logToEventLog(1, "main", "pipeMessageLoopImpl", __LINE__,
                      "Tray message " + std::to_string(m.type) + " refused from uid " + std::to_string(peer.uid));
        return;
    }
    switch (m.type) {
        case TRAY_CLIENT_MESSAGE_REQUEST:
            if (handlers_.clientMessageRequest) handlers_.clientMessageRequest(m.serverUuid);
            break;
        case TRAY_UNABLE_TO_CONTACT_SERVER:
        case TRAY_NO_SERVER_REPLY:
        case TRAY_SERVICE_UNREACHABLE:
        case TRAY_SERVICE_UNREACHABLE_JOB_KEPT:
        case TRAY_NO_SPOOL_PATH:
            if (handlers_.notice) {
                const uint8_t type = m.type;
                // The handler is copied into the closure and the type is taken by value, because
                // the message is gone once dispatch returns.
                startOrFail([h = handlers_.notice, type] { h(type); });
            }
            break;
        case TRAY_REDUNDANCY_REQUEST:
            if (handlers_.redundancyRequest) {
                // The payload is moved out of the message, so nothing below may read it again.
                startOrFail([h = handlers_.redundancyRequest, p = std::move(m.redundancy)] { h(p); });
            }
            break;
        case TRAY_JOB_SENT:
        case TRAY_JOB_NOT_SENT:
            if (handlers_.jobNotification) {
                startOrFail([h = handlers_.jobNotification, p = std::move(m.job)] { h(p); });
            }
            break;
        case TRAY_FOLLOW_PRINT_ENTRY:
            if (handlers_.followPrintEntry) handlers_.followPrintEntry(m.followPrint);
            break;
        case TRAY_REMOTE_CLIENT_ADDRESS: {
            // A missing handler still produces a reply, with empty text, so the client is not left
            // waiting for one.
            const std::string address = handlers_.remoteClientAddress ? handlers_.remoteClientAddress() : std::string();
            if (reply)
                writeClientPipeReply(*reply, TRAY_REMOTE_CLIENT_ADDRESS_REPLY,
                                     platform::text::toUtf16(address, platform::text::substitute));
            break;
        }
        // Unknown types are dropped without a reply or a log entry.
        default:
            break;
    }
}

uint32_t TrayPipeServer::serveOne(const std::atomic<bool>& running) {
    if (cancelled_) return win::ERROR_OPERATION_ABORTED;
    platform::ipc::PipeOptions options;
    options.firstInstance = true;
    options.maxInstances = platform::ipc::PIPE_UNLIMITED_INSTANCES;
    options.security = security_;
    options.ioTimeout = ioTimeout_;
    platform::ipc::ServerPipe pipe;
    const uint32_t created = platform::ipc::ServerPipe::create(name_, options, pipe);
    if (created != win::ERROR_SUCCESS) return created;
    {
        // A cancel arriving after the check at the top but before this block finds no current
        // instance to wake. Testing the flag again under the same lock closes that gap, so connect
        // cannot block after a cancel.
        std::lock_guard<std::mutex> lock(cancelMutex_);
        current_ = &pipe;
        if (cancelled_) pipe.cancelConnects();
    }
    // Declared after the pipe and so destroyed before it: the pointer is cleared under the lock on
    // every way out, and cancel never reaches a destroyed instance.
    struct Clear {
        TrayPipeServer* self;
        ~Clear() {
            std::lock_guard<std::mutex> lock(self->cancelMutex_);
            self->current_ = nullptr;
        }
    } clear{this};

    const uint32_t connected = pipe.connect();
    // ERROR_PIPE_CONNECTED means that the client came in between create and connect, which counts
    // as a connection.
    if (connected != win::ERROR_SUCCESS && connected != win::ERROR_PIPE_CONNECTED) {
        if (!cancelled_) logToEventLog(2, "main", "pipeMessageLoopImpl", __LINE__, "Failed to ConnectNamedPipe");
        pipe.close();
        // A failed connect still reports success, as the result speaks for the creation alone; run
        // then simply makes a new instance.
        return win::ERROR_SUCCESS;
    }
    // The stop may have come while connect was waiting; the client is turned away unread.
    if (!running) {
        pipe.disconnect();
        pipe.close();
        return win::ERROR_SUCCESS;
    }
    uint8_t buffer[kTrayMessageLimit];
    size_t got = 0;
    const uint32_t read = pipe.read(buffer, sizeof buffer, got);
    if (read != win::ERROR_SUCCESS) {
        logToEventLog(2, "main", "pipeMessageLoopImpl", __LINE__, "Failed to ReadFile");
    } else {
        try {
            dispatch(buffer, got, pipe.peer(), &pipe);
        } catch (...) {
            // Ends the connection before the exception travels on to run, so the client sees it
            // close without waiting for the log entry.
            pipe.disconnect();
            pipe.close();
            throw;
        }
    }
    pipe.disconnect();
    pipe.close();
    return win::ERROR_SUCCESS;
}

void TrayPipeServer::run(const std::atomic<bool>& running,
                         const std::function<void(const PipeCreateFailure&)>& createFailed) {
    {
        std::lock_guard<std::mutex> lock(cancelMutex_);
        ++running_;
    }
    // Lowers the count however run ends, by return or by exception, and then wakes waitStopped.
    // The pipe instance is local to serveOne, so it is already gone at this point.
    struct Done {
        TrayPipeServer* self;
        ~Done() {
            {
                std::lock_guard<std::mutex> lock(self->cancelMutex_);
                --self->running_;
            }
            self->stopped_.notify_all();
        }
    } done{this};
    // The cancel flag is not reset here, so a cancelled server cannot be run again.
    while (running && !cancelled_) {
        try {
            const uint32_t created = serveOne(running);
            if (created != win::ERROR_SUCCESS) {
                // Read on this thread right after the create that failed.
                const PipeCreateFailure failure{created, platform::ipc::lastCreateFoundServer(),
                                                platform::ipc::lastServerError()};
                if (!cancelled_ && createFailed) createFailed(failure);
                // Retrying would meet the same obstacle, so a failed creation ends the loop,
                // whereas a failed message only costs that message.
                return;
            }
        } catch (const std::exception& e) {
            logToEventLog(2, "main", "pipeMessageLoop", __LINE__, e.what());
        } catch (...) {
            // The handlers run extensions (krb5 among them): the pipe outlives any exception type.
            logToEventLog(2, "main", "pipeMessageLoop", __LINE__, "Unknown exception in pipeMessageLoop");
        }
    }
}

void TrayPipeServer::cancel() {
    std::lock_guard<std::mutex> lock(cancelMutex_);
    // Set under the lock so that serveOne either sees the flag when it publishes its instance or
    // has already published it for the wake-up below.
    cancelled_ = true;
    if (current_) current_->cancelConnects();
}

bool TrayPipeServer::waitStopped(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(cancelMutex_);
    // The count is tested before waiting, so this returns true at once when no run has begun or
    // all have ended.
    return stopped_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

}  // namespace quorvel::tray
