#pragma once
// The listening side of the protocol: binds a TCP port, accepts one
// connection at a time and hands each out as a new request object holding
// it as its session connection.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "trans/src/CQVLCommClass.h"

namespace trans {

class CQVLListener {
public:
    // An empty address throws TransException "CQVLListener server name cannot be empty!".
    CQVLListener(const std::string& address, uint16_t port, const std::string& rejectText);
    // Not usable: only ever returns null.
    CQVLListener();
    ~CQVLListener();

    CQVLListener(const CQVLListener&) = delete;
    CQVLListener& operator=(const CQVLListener&) = delete;

    // Accepts one connection and reads its request header (unless skipHeader).
    // With `listenResult`, a port that cannot be bound gives null and false;
    // without, binding is retried every 500 ms.
    std::unique_ptr<CQVLCommClass> getConnection(bool skipHeader, const std::string& rejectText, bool* listenResult);
    std::unique_ptr<CQVLCommClass> getConnection(bool skipHeader) { return getConnection(skipHeader, "", nullptr); }
    std::unique_ptr<CQVLCommClass> getConnection() { return getConnection(false); }
    // As getConnection; the header is read on demand (getRequestCommand).
    std::unique_ptr<CQVLCommClass> getRawConnection(bool skipHeader, const std::string& rejectText,
                                                    bool* listenResult);

    // Binds and listens now. Port 0 takes a free port (boundPort tells which);
    // false when the port cannot be bound.
    bool listenNow();
    // The port the listening socket is bound to; 0 before listening.
    uint16_t boundPort() const;
    // Why the port could not be bound, in words ("Address already in use").
    std::string listenErrorText() const;
    // Ends waiting accepts from other threads; later calls return null.
    // Once listening, several threads may wait for connections at once.
    void stop();
    bool isListening() const { return listening_; }

private:
    std::unique_ptr<CQVLCommClass> accept(bool skipHeader, const std::string& rejectText, bool* listenResult,
                                          bool readHeader);
    bool ensureListening(bool* listenResult, bool allowPortZero);

    std::unique_ptr<CTrans> listening_transport_;
    std::string address_;
    std::string rejectText_;
    uint16_t port_ = 0;
    bool usable_ = false;
    std::atomic<bool> listening_{false};
    std::atomic<bool> stopped_{false};
    mutable std::mutex mutex_;
};

}  // namespace trans

using trans::CQVLListener;
