#pragma once
// Builds the bytes a peer sends from a fuzz input made of chunks:
//   kind (u8), length (u16), bytes
// kind % 5: 0 a batch holding a message of index 1 with the bytes as its
// payload, 1 the same with index 2, 2 the bytes as they are, 3 a raw block
// (u32 length, bytes), 4 a file (size, name from the first byte's count of
// bytes, content).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/bytes/ByteCursor.h"
#include "trans/src/CQVLMessage.h"

namespace fuzzstream {

inline void putLE32(std::vector<uint8_t>& out, uint32_t v) { platform::bytes::ByteWriter(out).u32(v); }

// A batch of one message: count, length, checksum, the message.
inline void appendBatch(std::vector<uint8_t>& out, const std::vector<std::vector<uint8_t>>& messages) {
    std::vector<uint8_t> data;
    for (const auto& m : messages) data.insert(data.end(), m.begin(), m.end());
    uint32_t sum = 0;
    for (uint8_t b : data) sum += b;
    out.push_back(static_cast<uint8_t>(messages.size()));
    putLE32(out, static_cast<uint32_t>(data.size()));
    putLE32(out, sum);
    out.insert(out.end(), data.begin(), data.end());
}

inline std::vector<uint8_t> message(uint8_t index, const uint8_t* payload, size_t length) {
    trans::CQVLMessage m;
    m.setRaw(payload, length, index);
    m.finalize();
    return m.rawBytes();
}

struct Chunk {
    uint8_t kind = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

inline std::vector<Chunk> chunks(const uint8_t* data, size_t size) {
    std::vector<Chunk> out;
    size_t at = 0;
    while (at + 3 <= size) {
        Chunk c;
        c.kind = data[at] % 5;
        size_t length = data[at + 1] | (data[at + 2] << 8);
        at += 3;
        if (length > size - at) length = size - at;
        c.data = data + at;
        c.size = length;
        at += length;
        out.push_back(c);
    }
    return out;
}

inline void appendChunk(std::vector<uint8_t>& out, const Chunk& c) {
    switch (c.kind) {
        case 0:
        case 1:
            appendBatch(out, {message(c.kind == 0 ? 1 : 2, c.data, c.size)});
            break;
        case 2:
            out.insert(out.end(), c.data, c.data + c.size);
            break;
        case 3:
            putLE32(out, static_cast<uint32_t>(c.size));
            out.insert(out.end(), c.data, c.data + c.size);
            break;
        default: {
            size_t nameLength = c.size ? std::min<size_t>(c.data[0], c.size - 1) : 0;
            const uint8_t* name = c.data + (c.size ? 1 : 0);
            const size_t content = c.size ? c.size - 1 - nameLength : 0;
            putLE32(out, static_cast<uint32_t>(content));
            out.push_back(static_cast<uint8_t>(2 * nameLength));
            out.push_back(static_cast<uint8_t>((2 * nameLength) >> 8));
            for (size_t i = 0; i < nameLength; ++i) {
                out.push_back(0);
                out.push_back(name[i]);
            }
            out.insert(out.end(), name + nameLength, name + nameLength + content);
        }
    }
}

inline std::vector<uint8_t> build(const std::vector<Chunk>& list, size_t from = 0) {
    std::vector<uint8_t> out;
    for (size_t i = from; i < list.size(); ++i) appendChunk(out, list[i]);
    return out;
}

// A connected pair whose first end has sent `bytes` and shut down writing.
// Returns the reading end, or -1.
inline int feed(const std::vector<uint8_t>& bytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    int bigger = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bigger, sizeof bigger);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &bigger, sizeof bigger);
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t r = ::send(fds[0], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r <= 0) break;
        sent += static_cast<size_t>(r);
    }
    ::shutdown(fds[0], SHUT_WR);
    ::close(fds[0]);
    return fds[1];
}

inline const std::string& scratchFolder() {
    static const std::string folder = [] {
        std::string t = (std::filesystem::temp_directory_path() / "quorvel-fuzz-XXXXXX").string();
        if (!::mkdtemp(t.data())) std::abort();
        return t;
    }();
    return folder;
}

inline void clearScratch() {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(scratchFolder(), ec)) std::filesystem::remove_all(e, ec);
}

}  // namespace fuzzstream
