/*
 * Lets the first copy of the program own a named pipe, and lets later copies use that pipe to
 * bring the first one forward. Creating the pipe is itself the test for who is first, so there is
 * no gap between checking and claiming. The owner runs one thread that serves a client at a time
 * and echoes the agreed message. Destroying the owner's object stops that thread and gives up the
 * pipe, so it must live as long as the claim should hold.
 */
#include "search/core/SingleInstance.h"

#include <cstring>
#include <thread>

#include "platform/WinError.h"
#include "platform/ipc/Pipe.h"
#include "platform/security/Identity.h"

namespace quorvel::search {

namespace ipc = platform::ipc;
namespace win = platform::win;

// Exactly 64 characters is still accepted. An empty domain is accepted too and leaves two dashes
// in a row before the user.
std::u16string buildInstanceMutexName(const std::u16string& domain, const std::u16string& user) {
    std::u16string name = kInstanceMutexPrefix;
    if (user.empty() || user.size() > 64 || domain.size() > 64) return name;
    return name + u"-" + domain + u"-" + user;
}

// A failed lookup clears the user, which makes the builder fall back to the bare prefix. Callers
// whose account can't be read therefore share one name.
std::u16string instanceMutexName() {
    std::u16string user, domain;
    if (!platform::security::getTokenUserAndDomain(user, domain)) user.clear();
    return buildInstanceMutexName(domain, user);
}

namespace {
// Owner and client both get their pipe name from here, so they meet only when the instance name is
// the same.
std::u16string pipeNameOf(const std::u16string& mutexName) { return u"\\\\.\\pipe\\" + mutexName; }
}  // namespace

struct SingleInstance::Impl {
    ipc::ServerPipe pipe;
    std::thread thread;
};

SingleInstance::~SingleInstance() {
    if (!impl_) return;
    // The cancel must come before the join: the thread normally blocks in connect, and the aborted
    // result is what makes its loop return. The join then also waits for a comeToFront call still
    // in progress.
    impl_->pipe.cancelConnects();
    if (impl_->thread.joinable()) impl_->thread.join();
}

SingleInstance::Outcome SingleInstance::acquire(const std::u16string& name, std::function<void()> comeToFront,
                                                std::unique_ptr<SingleInstance>& out,
                                                std::chrono::milliseconds timeout, std::string* why) {
    const std::u16string pipeName = pipeNameOf(name);
    ipc::PipeOptions options;
    // Together with the limit of one instance, this makes creation fail when the name is already
    // taken, which is how a later copy learns that it is not the first.
    options.firstInstance = true;
    options.maxInstances = 1;
    options.ioTimeout = timeout;
    ipc::ServerPipe server;
    const uint32_t rc = ipc::ServerPipe::create(pipeName, options, server);
    if (rc == win::ERROR_SUCCESS) {
        std::unique_ptr<SingleInstance> self(new SingleInstance());
        self->impl_ = std::make_unique<Impl>();
        self->impl_->pipe = std::move(server);
        // The thread uses this heap address and not the SingleInstance, so handing the owning
        // pointer to the caller doesn't disturb it.
        Impl* impl = self->impl_.get();
        impl->thread = std::thread([impl, comeToFront = std::move(comeToFront)] {
            for (;;) {
                const uint32_t c = impl->pipe.connect();
                // ERROR_PIPE_CONNECTED means a client arrived before connect was called, so it is
                // served like a success. An abort ends the thread, and other errors are retried
                // after 50 ms so that a lasting failure doesn't spin.
                if (c == win::ERROR_OPERATION_ABORTED || (c != win::ERROR_SUCCESS && c != win::ERROR_PIPE_CONNECTED)) {
                    if (c == win::ERROR_OPERATION_ABORTED) return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                char buffer[64];
                size_t got = 0;
                const uint32_t r = impl->pipe.read(buffer, sizeof buffer, got);
                // The length is compared first, so memcmp looks only at bytes that were read. The
                // message is 14 bytes, sent without its terminating zero.
                if (r == win::ERROR_SUCCESS && got == std::strlen(kAreYouMe) &&
                    std::memcmp(buffer, kAreYouMe, got) == 0) {
                    // The callback runs before the echo, so a client that gets its answer knows
                    // the request has been carried out.
                    if (comeToFront) comeToFront();
                    (void)impl->pipe.write(kAreYouMe, got);
                }
                // Done after a wrong or failed message as well, since the single pipe instance
                // must be freed before the next client can be served.
                impl->pipe.disconnect();
            }
        });
        out = std::move(self);
        return Outcome::first;
    }
    // Only a pipe that another copy holds means that copy runs.
    if (!ipc::lastCreateFoundServer()) {
        if (why) *why = ipc::lastServerError().empty() ? win::describeError(rc) : ipc::lastServerError();
        return Outcome::failed;
    }
    // Another copy of this user runs: ask it to come to the front.
    ipc::ClientPipe client;
    // From here on another copy is known to hold the pipe, so each failure means otherRunning and
    // not failed. The caller learns that a copy runs but did not confirm.
    if (ipc::ClientPipe::open(pipeName, client, timeout) != win::ERROR_SUCCESS) return Outcome::otherRunning;
    client.setIoTimeout(timeout);
    if (client.write(kAreYouMe, std::strlen(kAreYouMe)) != win::ERROR_SUCCESS) return Outcome::otherRunning;
    char reply[64];
    size_t got = 0;
    if (client.read(reply, sizeof reply, got) == win::ERROR_SUCCESS && got == std::strlen(kAreYouMe) &&
        std::memcmp(reply, kAreYouMe, got) == 0) {
        return Outcome::handedOver;
    }
    return Outcome::otherRunning;
}

}  // namespace quorvel::search
