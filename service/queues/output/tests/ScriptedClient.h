#pragma once
// A TcpClientInterface that records what is written and answers reads from a
// script of pieces (one piece per read, then the end of the stream).
#include <deque>
#include <functional>
#include <string>

#include "service/network/TcpClientInterface.h"

namespace quorvel::testing {

class ScriptedClient : public network::TcpClientInterface {
public:
    std::string written;
    std::deque<std::string> reads;
    size_t writeCalls = 0;
    int32_t writeResult = 0;       // returned by every write
    size_t failWriteAfter = SIZE_MAX;  // writes after this many fail with 10054
    int shutdowns = 0;
    bool reset = false;  // abort() was called
    std::function<void()> afterWrite;  // called after each write that went out
    int32_t endOfReads = 0;       // a read past the script: 0 the end of the stream, else this error
    int32_t acknowledgement = 0;  // waitForAcknowledgement's answer

    void setTimeout(uint32_t, uint32_t) override {}
    int32_t connect(const std::string&, uint16_t) override { return 0; }
    int32_t write(const void* data, size_t length, size_t& n) override {
        if (writeCalls++ >= failWriteAfter) {
            n = 0;
            return 10054;
        }
        written.append(static_cast<const char*>(data), length);
        n = length;
        if (afterWrite) afterWrite();
        return writeResult;
    }
    int32_t read(void* buffer, size_t length, size_t& n) override {
        n = 0;
        if (reads.empty()) return endOfReads;
        std::string& piece = reads.front();
        n = std::min(length, piece.size());
        piece.copy(static_cast<char*>(buffer), n);
        piece.erase(0, n);
        if (piece.empty()) reads.pop_front();
        return 0;
    }
    bool shutdown(int) override {
        ++shutdowns;
        return true;
    }
    bool close() override { return true; }
    int32_t waitForAcknowledgement(uint32_t) override { return acknowledgement; }
    uint64_t unacknowledged() override { return acknowledgement == 0 ? 0 : 1; }
    void abort() override { reset = true; }
};

}  // namespace quorvel::testing
