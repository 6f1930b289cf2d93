/*
 * Accepts clients on a pipe and answers at most one request on each connection. The listener loop
 * moves every connected instance into a shared pointer and passes it to a worker, which reads,
 * dispatches through a responder bound to that pipe and closes the instance. The stop flag and its
 * event link stop() to the loop, while the mutex guards the list of threads the server started
 * itself. The dispatch object is held by reference throughout, so it must outlive the server and
 * also workers run by a caller's own starter, which the destructor does not join.
 */
#include "service/core/pipe/ServicePipeServer.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/src/logging/Logging.h"
#include "foundation/src/security/SecurityHelpers.h"
#include "platform/WinError.h"
#include "platform/paths/Paths.h"

namespace client {

namespace ipc = platform::ipc;
namespace win = platform::win;

namespace {

void writeReply(ipc::ServerPipe& pipe, const std::vector<uint8_t>& bytes) {
    if (pipe.write(bytes.data(), bytes.size()) == win::ERROR_SUCCESS) pipe.flush();
}

// Holds the pipe by reference and lives on the worker's stack, so a handler must not keep it
// beyond the dispatch call.
class PipeResponder : public ServicePipeResponder {
public:
    PipeResponder(ipc::ServerPipe& pipe, bool wantsReply) : ServicePipeResponder(wantsReply), pipe_(pipe) {}

protected:
    void write(const std::vector<uint8_t>& bytes) override { writeReply(pipe_, bytes); }

private:
    ipc::ServerPipe& pipe_;
};

// Decodes the request ahead of the dispatch only to learn whether its sender waits for an answer;
// the decoded message is thrown away.
bool wantsReplyRaw(const uint8_t* data, size_t size) {
    ServicePipeMessage message;
    switch (decodeServicePipeMessage(data, size, message)) {
        case DecodeResult::Ok: return servicePipeMessageWantsReply(message);
        case DecodeResult::UnsupportedVersion: return true;
        case DecodeResult::Dropped: return false;
    }
    return false;
}

}  // namespace

void writePipeStatusReply(ipc::ServerPipe& pipe, uint8_t status, std::u16string_view text) {
    writeReply(pipe, encodeServicePipeReply(ServicePipeReply{status, std::u16string(text)}));
}

void writePreSpoolCheckReply(ipc::ServerPipe& pipe, std::string_view jobUuid, uint32_t result) {
    writeReply(pipe, encodePreSpoolCheckReply(PreSpoolCheckReply{std::string(jobUuid), result}));
}

std::shared_ptr<const platform::security::SecurityDescriptor> servicePipeSecurity(std::u16string_view sddl) {
    auto descriptor = std::make_shared<platform::security::SecurityDescriptor>();
    // A null result makes listen() end with ERROR_INVALID_PARAMETER before it creates an instance.
    if (!createPipeSecurityDescriptor(descriptor.get(), sddl)) return nullptr;
    return descriptor;
}

void threadNamedPipeWorker(ipc::ServerPipe& pipe, const ServicePipeDispatch& dispatch, CQVLService* service) {
    // One read of the largest request; a longer message fails it and is dropped.
    std::array<uint8_t, kServicePipeMaxRequest> buffer;
    size_t got = 0;
    const uint32_t rc = pipe.read(buffer.data(), buffer.size(), got);
    // A request of 3 bytes or fewer is dropped like a failed read: no dispatch and no reply, only
    // the close below.
    if (rc == win::ERROR_SUCCESS && got >= 4) {
        // A user's first contact makes its folders below the root.
        if (!platform::paths::makeUserPlaces(pipe.peer().uid))
            QUORVEL_LOG(1, 0,
                        "the places of user " + std::to_string(pipe.peer().uid) +
                            " could not be made: " + std::strerror(errno));
        // The caller's identity is taken from the connection, not from anything the request says.
        const PipeCaller caller = PipeCaller::fromPeer(pipe.peer());
        PipeResponder responder(pipe, wantsReplyRaw(buffer.data(), got));
        dispatch.dispatch(buffer.data(), got, caller, responder, service);
    }
    pipe.disconnect();
    pipe.close();
}

ServicePipeServer::ServicePipeServer(const ServicePipeDispatch& dispatch, ServicePipeServerOptions options)
    : dispatch_(dispatch), options_(std::move(options)) {}

// Does not wait for a listen() still running on another thread: the owner must let it return
// first, as it uses these members.
ServicePipeServer::~ServicePipeServer() {
    stop();
    reapOwnWorkers(true);
}

void ServicePipeServer::stop() {
    // The flag is set before the event, because the woken listener tests it right after connect()
    // and would otherwise take the wake for a failed connection. Nothing clears it, so a stopped
    // server cannot listen again.
    stop_.store(true);
    stopped_.set();
}

bool ServicePipeServer::startOwnWorker(std::function<void()> work) {
    // Joins threads that have finished since the last start, so the list does not grow with every
    // connection.
    reapOwnWorkers(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread([work = std::move(work), done] {
            work();
            // Set as the thread's last step, so a join after seeing it waits only for the thread
            // to exit.
            done->store(true);
        });
        std::lock_guard lock(workersMutex_);
        workers_.push_back(OwnWorker{std::move(thread), done});
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Entries are moved out under the lock and joined after it is released, so a long-running worker
// does not keep the mutex held.
void ServicePipeServer::reapOwnWorkers(bool all) {
    std::list<OwnWorker> ended;
    {
        std::lock_guard lock(workersMutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (all || it->done->load()) {
                // The iterator steps on before its node changes lists; otherwise the loop would
                // continue in `ended`.
                ended.splice(ended.end(), workers_, it++);
            } else {
                ++it;
            }
        }
    }
    for (OwnWorker& worker : ended) {
        if (worker.thread.joinable()) worker.thread.join();
    }
}

bool ServicePipeServer::listen(const StopCheck& shouldStop, const WorkerStarter& startWorker) {
    auto stopping = [&] { return stop_.load() || (shouldStop && shouldStop()); };
    ipc::PipeOptions pipeOptions;
    pipeOptions.firstInstance = true;
    pipeOptions.maxInstances = ipc::PIPE_UNLIMITED_INSTANCES;
    pipeOptions.security = options_.security ? options_.security : servicePipeSecurity(u"");
    pipeOptions.ioTimeout = options_.ioTimeout;
    bool told = false;
    auto tell = [&](bool created, const std::string& why) {
        if (told || !options_.onFirstInstance) return;
        told = true;
        options_.onFirstInstance(created, why);
    };
    if (!pipeOptions.security) {
        lastError_.store(win::ERROR_INVALID_PARAMETER);
        tell(false, "the pipe's security descriptor is not valid");
        return false;
    }
    const auto poll = options_.stopPollInterval;

    // Makes a free instance; false when the pipe cannot be created at all.
    // Every instance busy: waits for one to end.
    auto createInstance = [&](ipc::ServerPipe& instance) {
        while (!stopping()) {
            const uint32_t rc = ipc::ServerPipe::create(options_.pipeName, pipeOptions, instance);
            if (rc == win::ERROR_SUCCESS) {
                // Cleared only after a success, so a retry on a busy pipe still asks for the first
                // instance. The options are captured by reference, so the spare is made with the
                // flag off too.
                pipeOptions.firstInstance = false;
                return true;
            }
            if (rc != win::ERROR_PIPE_BUSY) {
                lastError_.store(rc);
                const std::string why = ipc::lastServerError();
                QUORVEL_LOG(3, 0, "service pipe: cannot create the pipe, error " + std::to_string(rc) +
                                      (why.empty() ? std::string() : ": " + why));
                tell(false, "error " + std::to_string(rc) + (why.empty() ? std::string() : ": " + why));
                return false;
            }
            // The wait is bounded by the poll interval so that a stop is noticed, at the default
            // setting after about 250 ms.
            ipc::ServerPipe::waitForRoom(options_.pipeName, poll);
        }
        // Stopped while waiting: true with the instance still closed, so callers must test
        // isOpen() or stopping() before using it.
        return true;
    };

    ipc::ServerPipe listening;
    if (!createInstance(listening)) return false;
    if (listening.isOpen()) {
        ready_.store(true);
        tell(true, std::string());
    } else {
        tell(false, "the service stopped before its pipe was made");
    }
    // The next instance, made before a client takes the listening one: a
    // client coming while the listener hands a connection on finds a free
    // instance (not a busy pipe), and the pipe never vanishes between two
    // clients. None while every other instance is in use.
    ipc::ServerPipe spare;
    // With A listening and B spare, a client takes A; the next round moves B into its place and
    // creates C as the new spare.
    while (!stopping()) {
        if (!listening.isOpen()) {
            if (spare.isOpen()) {
                listening = std::move(spare);
            } else if (!createInstance(listening)) {
                return false;
            }
        }
        if (stopping()) break;
        if (!spare.isOpen()) {
            const uint32_t spareRc = ipc::ServerPipe::create(options_.pipeName, pipeOptions, spare);
            // A busy pipe is no error here: the spare stays closed and is tried again next round,
            // while the open instance goes on listening.
            if (spareRc != win::ERROR_SUCCESS && spareRc != win::ERROR_PIPE_BUSY) {
                lastError_.store(spareRc);
                QUORVEL_LOG(3, 0, "service pipe: cannot create the pipe, error " + std::to_string(spareRc));
                return false;
            }
        }
        const uint32_t rc = listening.connect(ipc::kInfinite, stopped_.fd());
        if (stopping()) break;
        // ERROR_PIPE_CONNECTED means the client arrived before the wait began, which is a usable
        // connection.
        if (rc != win::ERROR_SUCCESS && rc != win::ERROR_PIPE_CONNECTED) {
            listening.close();
            continue;
        }

        // std::function needs a copyable callable, so the instance sits behind a shared pointer;
        // this also leaves the listener a handle to close if no worker starts.
        auto connection = std::make_shared<ipc::ServerPipe>(std::move(listening));
        // Captured separately so that the work does not hold `this`.
        const ServicePipeDispatch& dispatch = dispatch_;
        std::function<void()> work = [connection, &dispatch, service = options_.service] {
            threadNamedPipeWorker(*connection, dispatch, service);
        };
        bool started = false;
        try {
            started = startWorker ? startWorker(std::move(work)) : startOwnWorker(std::move(work));
        } catch (const std::exception&) {
            started = false;
        }
        if (!started) {
            // No worker took the connection: its client is cut off without a reply, and the
            // listener carries on.
            connection->disconnect();
            connection->close();
        }
    }
    return true;
}

}  // namespace client
