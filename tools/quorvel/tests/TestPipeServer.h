/*
 * A single background thread takes one client at a time: connect, read one request, answer it if
 * its sender waits, record it, disconnect, and round again until a connect fails. The test's
 * thread fills the script and reads the recorded requests, and one mutex guards both lists. A test
 * checks ok(), sets the script before it provokes requests, and calls waitFor before it looks at
 * them.
 */
#pragma once
// Plays the client service on its pipe for the control program's tests:
// records every request and answers those that wait with the next scripted
// result code (1 when the script is used up).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/src/pipe/ServicePipe.h"
#include "foundation/src/pipe/ServicePipeMessages.h"
#include "platform/WinError.h"
#include "platform/ipc/Pipe.h"

namespace tools::testing {

class TestServicePipe {
public:
    TestServicePipe() {
        platform::ipc::PipeOptions options;
        options.ioTimeout = std::chrono::seconds(30);
        ok_ = platform::ipc::ServerPipe::create(kServicePipeName, options, pipe_) == platform::win::ERROR_SUCCESS;
        // Started in the constructor's body, when the members declared after thread_ (mutex,
        // condition variable, lists) already exist, since serve() uses them at once.
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    ~TestServicePipe() {
        // Ends a pending connect so that serve() returns; without it the join would wait for a
        // client that never comes.
        pipe_.cancelConnects();
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }

    void script(std::vector<std::pair<uint8_t, std::u16string>> replies) {
        std::lock_guard lock(mutex_);
        replies_.assign(replies.begin(), replies.end());
    }
    // Waits until `count` requests have arrived (and been answered).
    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        // The count runs from construction, not from the previous call: after two requests,
        // waiting for one more means waitFor(3).
        return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
    }
    std::vector<std::vector<uint8_t>> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The request decoded as the service reads it.
    template <typename T>
    T decoded(size_t index) {
        const auto all = requests();
        client::ServicePipeMessage m;
        // The index is tested first, so all[index] is never evaluated out of range. A mismatch
        // fails the test but still returns a default T, so the caller carries on.
        if (index >= all.size() ||
            client::decodeServicePipeMessage(all[index].data(), all[index].size(), m) != client::DecodeResult::Ok ||
            !std::holds_alternative<T>(m)) {
            ADD_FAILURE() << "request " << index << " is not of the expected type";
            return T{};
        }
        return std::get<T>(m);
    }

private:
    void serve() {
        for (;;) {
            const uint32_t rc = pipe_.connect();
            // ERROR_PIPE_CONNECTED means a client got in before connect() was called, which is as
            // good as a success.
            if (rc != platform::win::ERROR_SUCCESS && rc != platform::win::ERROR_PIPE_CONNECTED) return;
            std::vector<uint8_t> buffer(kServicePipeMaxRequest);
            size_t got = 0;
            if (pipe_.read(buffer.data(), buffer.size(), got) == platform::win::ERROR_SUCCESS) {
                buffer.resize(got);
                std::pair<uint8_t, std::u16string> reply{1, u""};
                {
                    std::lock_guard lock(mutex_);
                    if (!replies_.empty()) {
                        reply = replies_.front();
                        replies_.pop_front();
                    }
                }
                if (servicePipeRequestExpectsReply(buffer.data(), buffer.size())) {
                    const auto bytes = client::encodeServicePipeReply({reply.first, reply.second});
                    (void)pipe_.write(bytes.data(), bytes.size());
                }
                {
                    // Recorded only after the reply is written, so a client can have its answer
                    // before its request is listed here; hence waitFor.
                    std::lock_guard lock(mutex_);
                    requests_.push_back(buffer);
                }
                changed_.notify_all();
            }
            pipe_.disconnect();
        }
    }

    platform::ipc::ServerPipe pipe_;
    bool ok_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<uint8_t, std::u16string>> replies_;
    std::vector<std::vector<uint8_t>> requests_;
};

}  // namespace tools::testing
