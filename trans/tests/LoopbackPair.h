/*
 * Gives tests a client and a server transport joined by a real socket, plus helpers to read a
 * stream to its end, record log output and build batches by hand. connectPair makes the pair in
 * one thread, and rawBatch can spoil the checksum to exercise a receiver's check.
 */
#pragma once
// Two transports connected over loopback TCP, for tests.
#include <sys/socket.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "trans/src/CTrans.h"

namespace transtest {

struct LoopbackPair {
    std::unique_ptr<trans::CTrans> client;
    std::unique_ptr<trans::CTrans> server;
};

inline LoopbackPair connectPair() {
    trans::CTrans listener;
    // Port 0 lets the system pick a free port, which localPort() then reports. The kernel queues
    // the incoming connection on the listening socket, so the client can connect before accept is
    // called.
    if (listener.listen("127.0.0.1", 0, 0, "") != 0) throw std::runtime_error("listen failed");
    LoopbackPair p;
    p.client = std::make_unique<trans::CTrans>("127.0.0.1", listener.localPort());
    if (!p.client->openConnection(10, {})) throw std::runtime_error("connect failed");
    p.server = std::make_unique<trans::CTrans>(listener.accept());
    return p;
}

// Reads what the peer sends until it closes (or `limit` bytes).
inline std::vector<uint8_t> drain(trans::CTrans& t, size_t limit = 1 << 20) {
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    while (out.size() < limit) {
        // One byte per call keeps the limit exact; any result other than 1 ends the loop.
        int r = t.readSome(buf, 1, 10);
        if (r != 1) break;
        out.push_back(buf[0]);
    }
    return out;
}

struct LogLine {
    std::string text;
    int code;
    int level;
};

struct LogCapture {
    std::vector<LogLine> lines;
    trans::TransLogCallback sink() {
        // The callback keeps a pointer to this object, so the capture must outlive it and must not
        // be moved.
        return [this](const std::string& t, int c, int l) { lines.push_back({t, c, l}); };
    }
    bool has(const std::string& text) const {
        for (const auto& l : lines)
            if (l.text == text) return true;
        return false;
    }
    std::string all() const {
        std::string s;
        for (const auto& l : lines) s += l.text + "|";
        return s;
    }
};

inline std::vector<uint8_t> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// A raw batch: count, length, checksum (or `checksumDelta` off), data.
inline std::vector<uint8_t> rawBatch(uint8_t count, const std::vector<uint8_t>& data, int checksumDelta = 0) {
    uint32_t sum = 0;
    for (uint8_t b : data) sum += b;
    std::vector<uint8_t> out{count};
    auto len = le32(static_cast<uint32_t>(data.size()));
    out.insert(out.end(), len.begin(), len.end());
    // A negative delta wraps in unsigned arithmetic: data {1, 2, 3} sums to 6, and a delta of -1
    // stores 5.
    auto ck = le32(sum + static_cast<uint32_t>(checksumDelta));
    out.insert(out.end(), ck.begin(), ck.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace transtest
