// A one-message exchange (connect, write a request, read the reply, close)
// through platform/ipc, next to the same exchange on bare AF_UNIX
// SOCK_SEQPACKET sockets (connect/accept) and on a connected socket pair
// (no connect at all).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/ipc/Pipe.h"
#include "platform/paths/Paths.h"

namespace ipc = platform::ipc;
namespace fs = std::filesystem;

namespace {

constexpr size_t kRequestBytes = 200;  // a typical service request
constexpr size_t kReplyBytes = 7;      // a status reply with an empty text

// Keeps the benchmark's files in a directory of its own for as long as the object lives. mkdtemp
// fills in the XXXXXX in place, so it needs the writable string. setRoot runs in the constructor,
// which is why a Root is declared before the pipes that depend on it. The destructor passes an
// error_code so that a failed removal doesn't throw.
struct Root {
    fs::path dir;
    Root() {
        std::string tmpl = (fs::temp_directory_path() / "quorvel-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        platform::paths::setRoot(dir);
    }
    ~Root() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// The loop times what a client does for one exchange. The client object is local to the loop body,
// so its destruction is part of each iteration, while creating the pipes and starting the thread
// are not.
void BM_PipeExchange(benchmark::State& state) {
    Root root;
    const std::u16string name = u"\\\\.\\pipe\\Quorvel9593F674-2B93-4aa2-A302-EB33E905188A";
    // One server thread with two instances, used in turn: while one is
    // being served the other is free, as with a server that makes a new
    // instance for each connection.
    std::vector<ipc::ServerPipe> instances(2);
    ipc::PipeOptions options;
    options.firstInstance = true;
    for (auto& instance : instances) {
        if (ipc::ServerPipe::create(name, options, instance) != 0) {
            state.SkipWithError("create failed");
            return;
        }
        // Only the first create carries the flag; the second adds another instance under the same
        // name.
        options.firstInstance = false;
    }
    std::thread server([&instances] {
        std::vector<uint8_t> buf(4096);
        const std::vector<uint8_t> reply(kReplyBytes, 1);
        // The index alternates 0, 1, 0, 1, and the loop has no end condition: a failing connect is
        // the only way out.
        for (size_t i = 0;; i ^= 1) {
            ipc::ServerPipe& instance = instances[i];
            if (instance.connect() != 0) return;
            size_t got = 0;
            // A failed read skips the reply but still reaches disconnect, so the instance can take
            // its next turn.
            if (instance.read(buf.data(), buf.size(), got) == 0) (void)instance.write(reply.data(), reply.size());
            instance.disconnect();
        }
    });
    const std::vector<uint8_t> request(kRequestBytes, 2);
    std::vector<uint8_t> buf(4096);
    const bool separateWrite = state.range(0) != 0;
    for (auto _ : state) {
        ipc::ClientPipe client;
        // The || gives a bool, so on the separate path rc is 0 or 1 and the write is skipped when
        // the open fails. The other path keeps sendRequest's own code. Only zero or non-zero
        // matters below.
        const uint32_t rc = separateWrite
                                ? ipc::openWithBusyWait(name, client) || client.write(request.data(), request.size())
                                : ipc::sendRequest(name, request.data(), request.size(), client);
        if (rc != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
        size_t got = 0;
        if (client.read(buf.data(), buf.size(), got) != 0 || got != kReplyBytes) {
            state.SkipWithError("no reply");
            break;
        }
    }
    // The server thread returns only from a failing connect, so the cancel must precede the join.
    // Errors in the loop use break, not return, to get here: destroying a thread that was not
    // joined ends the process.
    instances[0].cancelConnects();
    server.join();
}
// 0: the request sent with the connection (sendRequest); 1: open, then write.
BENCHMARK(BM_PipeExchange)->Arg(0)->Arg(1)->UseRealTime();

void BM_BareUnixSocketExchange(benchmark::State& state) {
    Root root;
    const std::string path = (root.dir / "bare").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy adds no terminator. The address was zeroed and the last byte is left alone, so the path
    // stays terminated even when it fills the field.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // Listening starts before any client runs, so the first connect already finds a queue to join.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, SOMAXCONN) != 0) {
        state.SkipWithError("bind failed");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread server([&] {
        std::vector<uint8_t> buf(4096);
        const std::vector<uint8_t> reply(kReplyBytes, 1);
        while (true) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // accept4 blocks, so a change of stop is noticed only when another connection comes
            // in.
            if (fd < 0 || stop) {
                if (fd >= 0) ::close(fd);
                return;
            }
            // SOCK_SEQPACKET keeps message boundaries, so one recv takes the whole request.
            // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE.
            if (::recv(fd, buf.data(), buf.size(), 0) > 0) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    });
    const std::vector<uint8_t> request(kRequestBytes, 2);
    std::vector<uint8_t> buf(4096);
    for (auto _ : state) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0 ||
            ::recv(fd, buf.data(), buf.size(), 0) != ssize_t(kReplyBytes)) {
            state.SkipWithError("exchange failed");
            ::close(fd);
            break;
        }
        ::close(fd);
    }
    // stop must be set before the wake-up connection. Otherwise the server could take it for a
    // client and wait in recv for a request, while wake is closed only after the join.
    stop = true;
    const int wake = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    server.join();
    ::close(wake);
    ::close(listener);
}
// Wall-clock time is used because part of each exchange runs in the server thread, which the main
// thread's CPU time leaves out.
BENCHMARK(BM_BareUnixSocketExchange)->UseRealTime();

// One connection serves all iterations, so the loop times two messages and the thread switches
// between them, with no socket set up or closed.
void BM_SocketPairExchange(benchmark::State& state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread server([fd = sv[1]] {
        std::vector<uint8_t> buf(4096);
        const std::vector<uint8_t> reply(kReplyBytes, 1);
        while (::recv(fd, buf.data(), buf.size(), 0) > 0) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
    const std::vector<uint8_t> request(kRequestBytes, 2);
    std::vector<uint8_t> buf(4096);
    for (auto _ : state) {
        ::send(sv[0], request.data(), request.size(), MSG_NOSIGNAL);
        if (::recv(sv[0], buf.data(), buf.size(), 0) != ssize_t(kReplyBytes)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    ::shutdown(sv[0], SHUT_RDWR);
    // The shutdown makes the server's recv return 0, which ends its loop. The descriptors are
    // closed after the join so that the thread can't use a number that is already closed.
    server.join();
    ::close(sv[0]);
    ::close(sv[1]);
}
BENCHMARK(BM_SocketPairExchange)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
