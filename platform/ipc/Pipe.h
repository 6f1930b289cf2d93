#pragma once
// Named pipes in message mode, local to the machine.
//
// A pipe name ("\\.\pipe\Name", the prefix in any case, '/' allowed for '\')
// is case-insensitive. It maps onto a SOCK_SEQPACKET socket file: the name
// upper-cased when it is made of A-Z 0-9 _ . - and at most 64 characters,
// else "~" and a 64-bit FNV-1a hash of the upper-cased name in hex. Beside
// it: "<file>@w" (the socket that answers waitNamedPipe) and "<file>@lock"
// (held with flock by the serving process, so a socket left by a dead server
// is known stale and replaced). Paths longer than sun_path are reached
// through /proc/self/fd.
//
// Where the socket lies depends on who serves it: root (or the root's
// owner) serves from platform::paths::pipeDir(), which nobody else may write
// to, so no other user can take the name of a system pipe; any other user
// serves from its own folder (paths::UserPlace::Pipes). A client looks in
// pipeDir() first and then in the folder of the user it acts as (the
// impersonated user, else its own): root reaches a user's pipe while it
// impersonates that user. Socket files are opened without following links
// and taken only from whoever may serve in that folder.
//
// One pipe name is served by one process, which may create up to
// `maxInstances` instances of it. An instance is free until a client is
// connected to it; a client that finds no free instance gets ERROR_PIPE_BUSY
// and can wait for one with waitNamedPipe.
//
// On every connection the server first learns the client's uid, gid, groups
// and pid (SO_PEERCRED, SO_PEERGROUPS) and checks them against the pipe's
// security descriptor for read and write access; a refused client never gets
// to send a message (its open fails with ERROR_ACCESS_DENIED). Then the
// server sends the client a 4-byte status message (0 accepted, else a Windows
// error code); after that every message is one application message, its
// boundaries kept.
//
// Reads take a bounded buffer: a longer message gives ERROR_MORE_DATA with the
// first part, and further reads give the rest, up to 64 KiB beyond the
// buffer (64 KiB in all for a reply that came in with the status, see
// ClientPipe::openWith); a message cut there ends with ERROR_MORE_DATA and the
// rest is dropped. Messages can be up to the socket buffer size (about
// 200 KiB) long. Reads and writes of a server instance time out
// (PipeOptions::ioTimeout, ERROR_TIMEOUT 1460), so a silent client cannot hold
// an instance for ever.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/WinError.h"
#include "platform/security/Identity.h"
#include "platform/security/SecurityDescriptor.h"

namespace platform::ipc {

using Millis = std::chrono::milliseconds;
// No time limit.
constexpr Millis kInfinite{-1};

using win::ERROR_SEM_TIMEOUT;
constexpr uint32_t PIPE_UNLIMITED_INSTANCES = 255;

// The rest of a message that was longer than a read's buffer.
struct MessageBuffer;

// The socket file a pipe name maps onto when this process serves it; nullopt
// for a name that is not a local pipe name ("\\.\pipe\" and 1 to 256
// characters).
std::optional<std::filesystem::path> socketPathFor(std::u16string_view pipeName);

// Why the last ServerPipe::create on this thread failed (the folder or file
// and the system's reason); empty after a success.
std::string lastServerError();
// True when the last ServerPipe::create on this thread failed because a live
// server (this process or another) holds the pipe: with firstInstance, the
// mark of a second copy of a program, as opposed to any other failure.
bool lastCreateFoundServer();

struct PipeOptions {
    // FILE_FLAG_FIRST_PIPE_INSTANCE: fail with ERROR_ACCESS_DENIED when the
    // pipe already exists (in this or another process).
    bool firstInstance = false;
    // 1 to 255 (255: as many as the pipe takes, PIPE_UNLIMITED_INSTANCES).
    // Creating one more than this gives ERROR_PIPE_BUSY.
    uint32_t maxInstances = PIPE_UNLIMITED_INSTANCES;
    // Who may connect. Null: the process's own user, SYSTEM and
    // Administrators (the default descriptor of a pipe). Taken from the
    // first instance; later instances share it.
    std::shared_ptr<const security::SecurityDescriptor> security;
    // Time limit of each read and write on a connected server instance.
    Millis ioTimeout = std::chrono::seconds(30);
};

// The default security of a pipe created by this process: full access for
// the process's user, SYSTEM and Administrators.
std::shared_ptr<const security::SecurityDescriptor> defaultPipeSecurity();

// One server instance of a pipe (CreateNamedPipe ... ConnectNamedPipe,
// ReadFile, WriteFile, DisconnectNamedPipe). Move-only; one thread at a time,
// except cancelConnects().
class ServerPipe {
public:
    ServerPipe();
    ~ServerPipe();
    ServerPipe(ServerPipe&&) noexcept;
    ServerPipe& operator=(ServerPipe&&) noexcept;
    ServerPipe(const ServerPipe&) = delete;
    ServerPipe& operator=(const ServerPipe&) = delete;

    // Creates an instance. ERROR_SUCCESS; ERROR_INVALID_NAME for a bad name;
    // ERROR_ACCESS_DENIED when firstInstance is set and the pipe exists, or
    // another process serves it; ERROR_PIPE_BUSY when maxInstances are made.
    [[nodiscard]] static uint32_t create(std::u16string_view name, const PipeOptions& options, ServerPipe& out);
    // Waits until an instance of the pipe `name` in this process closes, so
    // that a create() that found every instance made may succeed, or until
    // `timeout` passes.
    static void waitForRoom(std::u16string_view name, Millis timeout);

    bool isOpen() const;
    bool isConnected() const;

    // Waits for a client that passes the access check (refused clients are
    // turned away and the wait goes on). ERROR_SUCCESS; ERROR_PIPE_CONNECTED
    // when a client is connected already; WAIT_TIMEOUT; ERROR_OPERATION_ABORTED
    // after cancelConnects(), or once `cancelFd` (when not -1, e.g.
    // platform::sync::Event::fd()) is readable: a stop ends the wait at once.
    [[nodiscard]] uint32_t connect(Millis timeout = kInfinite, int cancelFd = -1);
    // The connected client's credentials.
    const security::Identity& peer() const;

    // One message into buf (at most size bytes). ERROR_SUCCESS;
    // ERROR_MORE_DATA (got == size, the rest follows on the next read);
    // ERROR_BROKEN_PIPE when the client has gone; ERROR_TIMEOUT;
    // ERROR_PIPE_LISTENING when no client is connected.
    [[nodiscard]] uint32_t read(void* buf, size_t size, size_t& got);
    // One message. ERROR_SUCCESS; ERROR_NO_DATA when the client has gone;
    // ERROR_TIMEOUT; ERROR_INVALID_PARAMETER for a message beyond the socket's
    // limit. An empty message is not sent.
    [[nodiscard]] uint32_t write(const void* data, size_t size);
    // Written messages stay readable by the client after a disconnect, so
    // there is nothing to wait for.
    uint32_t flush();
    // Ends the connection; the instance is free for the next client.
    uint32_t disconnect();
    // Closes the instance (the pipe goes away with its last instance).
    void close();

    // Makes every connect() on this pipe in this process, now and later,
    // return ERROR_OPERATION_ABORTED. Safe from any thread.
    void cancelConnects();

    struct Endpoint;

private:
    Endpoint* endpoint_ = nullptr;
    int fd_ = -1;
    bool listening_ = false;
    security::Identity peer_;
    std::unique_ptr<MessageBuffer> pending_;
};

// The client end of a pipe (CreateFile on a pipe name, ReadFile, WriteFile).
class ClientPipe {
public:
    ClientPipe();
    ~ClientPipe();
    ClientPipe(ClientPipe&&) noexcept;
    ClientPipe& operator=(ClientPipe&&) noexcept;
    ClientPipe(const ClientPipe&) = delete;
    ClientPipe& operator=(const ClientPipe&) = delete;

    // Connects to a free instance. ERROR_SUCCESS; ERROR_FILE_NOT_FOUND when no
    // server has the pipe (also a stale socket); ERROR_PIPE_BUSY when every
    // instance is in use; ERROR_ACCESS_DENIED when the pipe's security refuses
    // the caller; ERROR_INVALID_NAME for a bad name; ERROR_SEM_TIMEOUT when
    // the server does not take the connection within `acceptTimeout`.
    [[nodiscard]] static uint32_t open(std::u16string_view name, ClientPipe& out,
                                       Millis acceptTimeout = std::chrono::seconds(30));
    // As open, with the first message sent along with the connection rather
    // than after it (saves a round trip). The server reads it only after the
    // client has passed the access check; on any failure it is dropped.
    [[nodiscard]] static uint32_t openWith(std::u16string_view name, const void* request, size_t size, ClientPipe& out,
                                           Millis acceptTimeout = std::chrono::seconds(30));

    bool isOpen() const;
    // Time limit of later reads and writes (default: none).
    void setIoTimeout(Millis timeout);
    // Results as ServerPipe::read/write.
    [[nodiscard]] uint32_t read(void* buf, size_t size, size_t& got);
    [[nodiscard]] uint32_t write(const void* data, size_t size);
    void close();

    // The serving process's credentials (SO_PEERCRED), for a client that
    // must know whom it talks to.
    security::Identity server() const;

private:
    int fd_ = -1;
    Millis ioTimeout_ = kInfinite;
    std::unique_ptr<MessageBuffer> pending_;
};

// WaitNamedPipe: waits until an instance of the pipe is free. ERROR_SUCCESS;
// ERROR_SEM_TIMEOUT when none became free in time; ERROR_FILE_NOT_FOUND
// when the pipe does not exist (or goes away); ERROR_INVALID_NAME.
[[nodiscard]] uint32_t waitNamedPipe(std::u16string_view name, Millis timeout);

// Open with the busy wait of the pipe clients: open; while the pipe is busy,
// waitNamedPipe(busyWait) and open again. Any other result ends the loop.
[[nodiscard]] uint32_t openWithBusyWait(std::u16string_view name, ClientPipe& out,
                                        Millis busyWait = std::chrono::milliseconds(20000));
// One request with the same busy wait, sent with openWith: on success the
// request is on its way and `out` is open for the reply.
[[nodiscard]] uint32_t sendRequest(std::u16string_view name, const void* request, size_t size, ClientPipe& out,
                                   Millis busyWait = std::chrono::milliseconds(20000));

}  // namespace platform::ipc
