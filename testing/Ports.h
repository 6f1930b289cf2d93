#pragma once
// Free TCP ports for tests that listen or need a port nobody listens on.
// Tests run side by side, so a fixed port would make one of them fail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace quorvel::testing {

// A port that was free a moment ago on `address` (network order): bound to
// port 0 there, read back and closed. 0 when none could be had.
inline uint16_t freeTcpPort(in_addr_t address) {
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
