// Batch receiving: the input arrives on a connection as a batch (or a raw
// block, or a file transfer) and is received by the transport.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "trans/src/CTrans.h"

namespace {

// Plays one input into a socket pair and lets a transport on the other end receive it in one of
// three ways, chosen by the first byte modulo 3. Sending ends and the writing side is shut down
// before receiving starts, so one thread is enough and the receiver meets the end of the stream
// instead of an idle peer. File transfers go to a temporary folder made once per process and
// emptied after a transfer that reports success.
std::string scratchFolder() {
    static std::string folder = [] {
        std::string t = (std::filesystem::temp_directory_path() / "quorvel-fuzz-XXXXXX").string();
        if (!::mkdtemp(t.data())) std::abort();
        return t;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0] % 3;
    data += 1;
    size -= 1;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    // Nobody reads while the input is being sent, so the buffers have to hold all of it.
    int bigger = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bigger, sizeof bigger);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &bigger, sizeof bigger);
    size_t sent = 0;
    while (sent < size) {
        // On a full buffer MSG_DONTWAIT makes send() fail rather than block forever; the receiver
        // then gets a shortened input.
        ssize_t r = ::send(fds[0], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r <= 0) break;
        sent += static_cast<size_t>(r);
    }
    ::shutdown(fds[0], SHUT_WR);
    {
        trans::CTrans t(fds[1]);
        t.receiveTimeout = 1;
        t.maxRawBlockSize = 1 << 16;
        try {
            if (mode == 0) {
                if (t.getMessages([](const std::string&, int, int) {}, "fuzz", 1)) {
                    for (int i = 0; i < 256; ++i) (void)t.getMessageIX(static_cast<uint8_t>(i));
                }
            } else if (mode == 1) {
                (void)t.receiveDataVector();
            } else {
                std::u16string name;
                bool accepted = false;
                if (t.receiveFile(name, scratchFolder(), accepted, {})) {
                    std::error_code ec;
                    for (auto& e : std::filesystem::directory_iterator(scratchFolder(), ec))
                        std::filesystem::remove(e.path(), ec);
                }
            }
        } catch (const trans::CQVLMessageParserException&) {
        }
    }
    ::close(fds[0]);
    return 0;
}
