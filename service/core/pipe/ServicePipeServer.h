#pragma once
// The service pipe server: the listener that creates the pipe instances and
// waits for clients, and the worker that serves one connection (one request
// read with a single 4096-byte read, at most one reply, disconnect, close).
//
// The listener waits for a client or its stop (stop() ends the wait at
// once); when every instance is busy (255 connections) it waits and tries
// again instead of giving up the pipe. A second free instance waits beside
// the listening one, so that the pipe is not busy while the listener hands
// a connection to its worker.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ipc/Pipe.h"
#include "platform/security/SecurityDescriptor.h"
#include "platform/sync/Event.h"
#include "service/core/pipe/ServicePipeDispatch.h"

namespace client {

struct ServicePipeServerOptions {
    std::u16string pipeName = kServicePipeName;
    // Who may connect; null: the built-in descriptor of the service pipe.
    std::shared_ptr<const platform::security::SecurityDescriptor> security;
    // Limit of each read and write of a connection.
    std::chrono::milliseconds ioTimeout{30000};
    // While every instance is busy: how often the listener tries again to
    // make one (and looks at the stop check).
    std::chrono::milliseconds stopPollInterval{250};
    // Told once whether the first instance could be made: true, or false and
    // why not (the pipe's file and the system's reason).
    std::function<void(bool created, const std::string& why)> onFirstInstance;
    // The service whose pipe this is: handed to the request handlers (null:
    // none, for handlers that need none).
    CQVLService* service = nullptr;
};

// The descriptor made from a pipeSDDL setting (empty: the built-in one);
// null when the text is not valid SDDL.
std::shared_ptr<const platform::security::SecurityDescriptor> servicePipeSecurity(std::u16string_view sddl);

// The two reply writers: one message each, then a flush; failures are not
// reported.
void writePipeStatusReply(platform::ipc::ServerPipe& pipe, uint8_t status, std::u16string_view text);
void writePreSpoolCheckReply(platform::ipc::ServerPipe& pipe, std::string_view jobUuid, uint32_t result);

// Serves one connected instance: reads the request, dispatches it, writes
// at most one reply, disconnects and closes the instance.
// `service` goes to the handler (see ServicePipeServerOptions::service).
void threadNamedPipeWorker(platform::ipc::ServerPipe& pipe, const ServicePipeDispatch& dispatch,
                           CQVLService* service = nullptr);

class ServicePipeServer {
public:
    // Starts the worker of one connection; false when it could not be
    // started (the connection is then closed). Default: a thread that the
    // server itself keeps and joins.
    using WorkerStarter = std::function<bool(std::function<void()> work)>;
    using StopCheck = std::function<bool()>;

    explicit ServicePipeServer(const ServicePipeDispatch& dispatch, ServicePipeServerOptions options = {});
    // Stops the listener and joins the server's own workers.
    ~ServicePipeServer();
    ServicePipeServer(const ServicePipeServer&) = delete;
    ServicePipeServer& operator=(const ServicePipeServer&) = delete;

    // The listener loop (threadNamedPipeListener). Returns true when it ended
    // on a stop request, false when the pipe could not be created (the
    // platform error in lastError()). `shouldStop` is looked at whenever the
    // listener wakes: whoever makes it true calls stop() as well.
    bool listen(const StopCheck& shouldStop, const WorkerStarter& startWorker = {});
    // Makes listen() return at once; safe from any thread.
    void stop();
    // Set once the first instance exists (clients can connect).
    bool ready() const { return ready_.load(); }
    uint32_t lastError() const { return lastError_.load(); }

private:
    bool startOwnWorker(std::function<void()> work);
    void reapOwnWorkers(bool all);

    const ServicePipeDispatch& dispatch_;
    ServicePipeServerOptions options_;
    std::atomic<bool> stop_{false};
    platform::sync::Event stopped_;  // ends the wait for a client
    std::atomic<bool> ready_{false};
    std::atomic<uint32_t> lastError_{0};

    struct OwnWorker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex workersMutex_;
    std::list<OwnWorker> workers_;
};

}  // namespace client
