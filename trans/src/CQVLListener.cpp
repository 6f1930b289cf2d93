/*
 * Hands out accepted TCP connections as request objects. The public get calls funnel into accept,
 * which binds through ensureListening on first use, waits on the shared listening transport and
 * gives the new socket a CTrans of its own, from which it reads the request header unless told not
 * to. The mutex guards the reject text and the swapping of the listening transport, while two
 * atomic flags let stop() end a bind loop or a wait from another thread.
 */
#include "trans/src/CQVLListener.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace trans {

CQVLListener::CQVLListener(const std::string& address, uint16_t port, const std::string& rejectText)
    : address_(address), rejectText_(rejectText), port_(port), usable_(true) {
    if (address.empty()) throw TransException("CQVLListener server name cannot be empty!");
}

CQVLListener::CQVLListener() = default;

CQVLListener::~CQVLListener() {
    if (listening_transport_) listening_transport_->closeConnection();
    listening_transport_.reset();
}

// Tries a fresh transport per round. False means that stop() was called or that a caller with
// listenResult could not bind; the exception for port 0 is turned into null by accept.
bool CQVLListener::ensureListening(bool* listenResult, bool allowPortZero) {
    while (!listening_) {
        if (stopped_) return false;
        auto t = std::make_unique<CTrans>();
        if (port_ == 0 && !allowPortZero) throw TransException("Trying to listen on a 0 port");
        std::string reject;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reject = rejectText_;
        }
        uint8_t status = t->listen(address_, port_, 0, reject);
        if (status == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            listening_transport_ = std::move(t);
            // Port 0 let the system choose, so the real number is kept.
            if (port_ == 0) port_ = listening_transport_->localPort();
            listening_ = true;
            // stop() sets its flag before taking the mutex. If it ran during the bind it found no
            // transport to abort, or an older one, so the new one is aborted here and the
            // following accept returns at once.
            if (stopped_) listening_transport_->abortAccept();
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The failed transport is kept because listenErrorText reads its error.
            listening_transport_ = std::move(t);
        }
        if (listenResult) {
            *listenResult = false;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return true;
}

bool CQVLListener::listenNow() {
    if (!usable_) return false;
    bool ok = true;
    try {
        return ensureListening(&ok, true) && ok;
    } catch (const std::exception&) {
        return false;
    }
}

uint16_t CQVLListener::boundPort() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listening_ && listening_transport_ ? listening_transport_->localPort() : 0;
}

std::string CQVLListener::listenErrorText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const int err = listening_transport_ ? listening_transport_->lastSystemError() : 0;
    return err != 0 ? std::strerror(err) : "unknown error";
}

void CQVLListener::stop() {
    stopped_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (listening_transport_) listening_transport_->abortAccept();
}

std::unique_ptr<CQVLCommClass> CQVLListener::accept(bool skipHeader, const std::string& rejectText,
                                                    bool* listenResult, bool readHeader) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rejectText_ = rejectText;
    }
    if (listenResult) *listenResult = true;
    try {
        if (!usable_) throw TransException("Trying to get a connection on a non listening listener class");
        if (!ensureListening(listenResult, false)) return nullptr;
        // Waits without the mutex, since stop() needs it to reach abortAccept. The pointer holds
        // still because ensureListening replaces the transport only before listening_ is set.
        int socket = listening_transport_->accept();
        if (socket == CTrans::kNoSocket) return nullptr;
        auto transport = std::make_unique<CTrans>(socket);
        transport->rejectText = rejectText;
        auto connection = std::make_unique<CQVLCommClass>();
        connection->skipHeader = skipHeader;
        if (!readHeader) {
            connection->headerRead = false;
            connection->sessionConnection = std::move(transport);
            return connection;
        }
        if (!skipHeader) {
            bool received = false;
            bool failed = false;
            try {
                received = transport->getMessages(TransLogCallback(), nullptr, 15);
            } catch (const std::exception&) {
                std::fputs("Fniss...", stdout);
                std::fflush(stdout);
                // Messages parsed before the exception stay queued, so a sound header followed by
                // a malformed message is still found below.
                received = true;
            }
            if (!received) failed = true;
            MessagePtr header;
            if (!failed) header = transport->getMessageIX(0);
            if (failed || !header) {
                transport->closeConnection();
                return nullptr;
            }
            connection->headerRead = true;
            // Version comes first, as createRequestHeader writes it. A header too short for both
            // throws, which ends in null and closes the socket with the transport.
            connection->requestVersion = header->readUInt16();
            connection->requestCommand = header->readUInt16();
            transport->version = connection->requestVersion;
        }
        connection->sessionConnection = std::move(transport);
        return connection;
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::unique_ptr<CQVLCommClass> CQVLListener::getConnection(bool skipHeader, const std::string& rejectText,
                                                           bool* listenResult) {
    return accept(skipHeader, rejectText, listenResult, true);
}

std::unique_ptr<CQVLCommClass> CQVLListener::getRawConnection(bool skipHeader, const std::string& rejectText,
                                                              bool* listenResult) {
    return accept(skipHeader, rejectText, listenResult, false);
}

}  // namespace trans
