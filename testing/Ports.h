#pragma once
// Free TCP ports for tests that listen or need a port nobody listens on.
// Tests run side by side, so a fixed port would make one of them fail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>

namespace quorvel::testing {

// Whether `port` can be bound on `address` (network order) now.
inline bool tcpPortFree(in_addr_t address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
}

// A port that was free a moment ago on `address` (network order). It is
// drawn below the kernel's ephemeral range (32768 and up here), so that the
// many outgoing connections of tests running side by side cannot take it
// before its listener binds it; bound to port 0 when none is found there.
// 0 when none could be had.
inline uint16_t freeTcpPort(in_addr_t address) {
    thread_local std::minstd_rand random(
        uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ uint32_t(::getpid()) << 8);
    for (int attempt = 0; attempt < 64; ++attempt) {
        const auto port = uint16_t(20000 + random() % 12000);
        if (tcpPortFree(address, port)) return port;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Free on 127.0.0.1: for peers and listeners bound to loopback, and as the
// port of a server that is not there.
inline uint16_t freeLoopbackPort() { return freeTcpPort(htonl(INADDR_LOOPBACK)); }

// Free on every address, as a listener on 0.0.0.0 (the workstation's
// ClientPort) binds it.
inline uint16_t freePortOnEveryAddress() { return freeTcpPort(htonl(INADDR_ANY)); }

}  // namespace quorvel::testing
