#include "service/network/TcpClient.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/files/FileReadBuffer.h"
#include "platform/PollTime.h"
#include "platform/WinError.h"
#include "service/network/SecureContextImpl.h"

namespace quorvel::network {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The most data one TLS record carries.
constexpr size_t kTlsRecordData = 16u << 10;
// How often a wait looks at a cancel flag that has no descriptor.
constexpr int kCancelSliceMs = 100;
// The most a file send puts through one read and write.
constexpr size_t kFileBufferSize = 1u << 20;
// The longest look-again interval of an acknowledgement wait: a reset or
// the last acknowledgement is seen within it.
constexpr int kAcknowledgementSliceMs = 50;

// The outcome of one asynchronous operation (resolve, connect); shared with
// its handler, which may run after the waiting routine gave up.
struct Operation {
    bool done = false;
    error_code ec;
};

// The socket errors the interface names; nullopt for anything else.
std::optional<int32_t> mapErrno(int error) {
    switch (error) {
        case ENETDOWN: return static_cast<int32_t>(platform::win::WSAENETDOWN);
        case ENETUNREACH: return static_cast<int32_t>(platform::win::WSAENETUNREACH);
        case ENETRESET: return 10052;
        case ECONNABORTED: return static_cast<int32_t>(platform::win::WSAECONNABORTED);
        case ECONNRESET:
        case EPIPE: return static_cast<int32_t>(platform::win::WSAECONNRESET);
        case ENOTCONN: return static_cast<int32_t>(platform::win::WSAENOTCONN);
        case ESHUTDOWN: return static_cast<int32_t>(platform::win::WSAESHUTDOWN);
        case ETIMEDOUT: return static_cast<int32_t>(platform::win::WSAETIMEDOUT);
        case ECONNREFUSED: return static_cast<int32_t>(platform::win::WSAECONNREFUSED);
        case EHOSTUNREACH: return static_cast<int32_t>(platform::win::WSAEHOSTUNREACH);
        default: return std::nullopt;
    }
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// "reason (library)" of the oldest queued TLS error, or `fallback`.
std::string tlsErrorText(const std::string& fallback) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return fallback;
    const char* reason = ERR_reason_error_string(e);
    const char* library = ERR_lib_error_string(e);
    std::string text = reason ? reason : "error " + std::to_string(e);
    if (library) text += std::string(" (") + library + ")";
    return text;
}

// sendfile has no MSG_NOSIGNAL: while one runs, SIGPIPE is blocked in this
// thread, and one raised by it is taken back before the mask is restored.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        pendingBefore_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
    }
    ~SigpipeBlock() {
        if (!blocked_) return;
        if (raised_ && !pendingBefore_) {
            const timespec now{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    // The last call failed with EPIPE: a SIGPIPE is pending.
    void raised() { raised_ = true; }

private:
    sigset_t pipe_;
    sigset_t old_;
    bool pendingBefore_ = false;
    bool blocked_ = false;
    bool raised_ = false;
};

// --- TLS straight to and from the socket ---------------------------------------------------
// Each record leaves from the session's own buffer as it is made, without
// SIGPIPE; a full socket is the session's WANT_WRITE.

int socketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int bioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(socketOf(bio), data, static_cast<size_t>(length), 0);
    if (n < 0 && (wouldBlock(errno) || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

int bioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(socketOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && (wouldBlock(errno) || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvel socket");
        if (m) {
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_ctrl(m, bioControl);
        }
        return m;
    }();
    return method;
}

}  // namespace

struct TcpClient::Impl {
    asio::io_context io;
    tcp::socket socket{io};
    std::shared_ptr<SecureContext> context;
    SSL* ssl = nullptr;       // with a context
    bool tlsClosed = false;   // the TLS layer was shut down: reads see the end
    bool finQueued = false;   // a shutdown put the FIN in the send queue
    uint32_t resolveTimeout = 0;
    uint32_t connectTimeout = 0;
    uint32_t writeTimeout = 0;
    uint32_t readTimeout = 0;
    uint32_t handshakeTimeout = kHandshakeTimeout;
    const CancelFlag* cancel = nullptr;
    FileSending fileSending = FileSending::buffered;
    LogCallback log = [](const std::string&) {};

    ~Impl() {
        if (ssl) SSL_free(ssl);
    }

    int fd() { return socket.native_handle(); }
    bool cancelled() const { return cancel && cancel->load() == 1; }
    int cancelDescriptor() const { return cancel ? cancel->descriptor() : -1; }

    // Runs the I/O service until `op` has completed or `seconds` passed
    // (0: no deadline). A late operation is cancelled (through `cancelOp`)
    // and its handler awaited, so nothing stays pending.
    template <typename Cancel>
    bool wait(const std::shared_ptr<Operation>& op, uint32_t seconds, Cancel cancelOp) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (!op->done) {
            if (seconds == 0) {
                if (io.run_one() == 0) io.restart();
                continue;
            }
            if (Clock::now() >= deadline) break;
            if (io.run_one_until(deadline) == 0 && io.stopped()) io.restart();
        }
        if (op->done) return true;
        cancelOp();
        const auto grace = Clock::now() + std::chrono::seconds(5);
        while (!op->done && Clock::now() < grace) {
            if (io.run_one_until(grace) == 0 && io.stopped()) io.restart();
        }
        if (!op->done) {
            error_code ignored;
            socket.close(ignored);
            while (!op->done && io.run_one_for(std::chrono::seconds(1)) > 0) {
            }
        }
        return false;
    }

    int32_t result(int error) {
        if (auto mapped = mapErrno(error)) return *mapped;
        log("Tcp client error code: " + std::to_string(error) + " - " + std::strerror(error));
        return kResultOtherError;
    }

    // A deadline that passes when the peer has not moved for `seconds`
    // (0: never); restarted by every byte that goes through, unless it is
    // fixed (the handshake's, counted from its start).
    struct Deadline {
        uint32_t seconds;
        Clock::time_point at;
        bool fixed = false;
        explicit Deadline(uint32_t s, bool isFixed = false)
            : seconds(s), at(Clock::now() + std::chrono::seconds(s)), fixed(isFixed) {}
        void restart() {
            if (!fixed) at = Clock::now() + std::chrono::seconds(seconds);
        }
    };

    // Waits until the socket is ready for `events` (none: for nothing), or
    // with `slice` (ms) one look of at most that long: 0, 10060 when the
    // deadline passed, kResultCancelled, or the poll's error.
    int32_t waitFor(short events, const Deadline& deadline, std::optional<int> slice = std::nullopt) {
        for (;;) {
            if (cancelled()) return kResultCancelled;
            int ms = slice.value_or(-1);
            if (deadline.seconds != 0) {
                const int left = platform::pollMilliseconds(deadline.at);
                if (left == 0) return static_cast<int32_t>(platform::win::WSAETIMEDOUT);
                ms = ms < 0 ? left : std::min(ms, left);
            }
            // The cancel flag's descriptor wakes the wait the moment it is set.
            const int wake = cancelDescriptor();
            if (cancel && wake < 0) ms = ms < 0 ? kCancelSliceMs : std::min(ms, kCancelSliceMs);
            pollfd p[2] = {{events != 0 ? fd() : -1, events, 0}, {wake, POLLIN, 0}};
            const int rc = ::poll(p, 2, ms);
            if (rc > 0 && p[0].revents != 0) return 0;  // an error shows in the next send or receive
            if (rc < 0 && errno != EINTR) return result(errno);
            if (slice) return 0;
        }
    }

    // After a TLS call that did not go through: nullopt when it is to be
    // called again (after waiting for what it needs), else the result.
    std::optional<int32_t> tlsWait(int rc, Deadline& deadline, bool reading) {
        const int savedErrno = errno;
        switch (SSL_get_error(ssl, rc)) {
            case SSL_ERROR_WANT_READ:
                if (const int32_t r = waitFor(POLLIN, deadline); r != 0) return r;
                return std::nullopt;
            case SSL_ERROR_WANT_WRITE:  // the socket is full
                if (const int32_t r = waitFor(POLLOUT, deadline); r != 0) return r;
                return std::nullopt;
            case SSL_ERROR_ZERO_RETURN:
                return reading ? kResultOk : static_cast<int32_t>(platform::win::WSAESHUTDOWN);
            case SSL_ERROR_SYSCALL:
                ERR_clear_error();
                // A peer that closes without a close-notify ends the stream;
                // the printer protocols frame their own data.
                if (savedErrno == 0) return reading ? kResultOk : static_cast<int32_t>(platform::win::WSAECONNRESET);
                if (savedErrno == EINTR) return std::nullopt;
                return result(savedErrno);
            default:
                log("Tcp client error code: -1 - " + tlsErrorText("TLS failure"));
                return kResultOtherError;
        }
    }

    // Holds a write's TLS records back until they fill whole segments; the
    // rest leaves when the write ends.
    struct Cork {
        int fd = -1;
        Cork(int socket, bool on) {
            const int one = 1;
            if (on && ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &one, sizeof one) == 0) fd = socket;
        }
        ~Cork() {
            const int zero = 0;
            if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
        }
        Cork(const Cork&) = delete;
        Cork& operator=(const Cork&) = delete;
    };

    // `flags` (MSG_MORE) apply to a plain connection.
    int32_t send(const uint8_t* data, size_t length, size_t& written, int flags = 0) {
        Deadline deadline(writeTimeout);
        Cork cork(fd(), ssl && length - written > kTlsRecordData);
        while (written < length) {
            // A cancel stops the data between two sends, not only in a wait.
            if (cancelled()) return kResultCancelled;
            if (ssl) {
                ERR_clear_error();
                const int n =
                    SSL_write(ssl, data + written, static_cast<int>(std::min<size_t>(length - written, INT_MAX)));
                if (n > 0) {
                    written += static_cast<size_t>(n);
                    deadline.restart();
                    continue;
                }
                if (const auto r = tlsWait(n, deadline, false)) return *r;
                continue;
            }
            const ssize_t n = ::send(fd(), data + written, length - written, MSG_NOSIGNAL | flags);
            if (n > 0) {
                written += static_cast<size_t>(n);
                deadline.restart();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && !wouldBlock(errno)) return result(errno);
            if (const int32_t r = waitFor(POLLOUT, deadline); r != 0) return r;
        }
        return kResultOk;
    }

    // The file's bytes straight from the page cache into the socket, in
    // pieces of at most a buffer's size, so that a cancel stops them between
    // two. `unsupported`: this file cannot be sent so, nothing went out.
    int32_t sendFilePlain(int file, size_t length, size_t& written, bool& unsupported) {
        Deadline deadline(writeTimeout);
        SigpipeBlock noSignal;
        while (written < length) {
            if (cancelled()) return kResultCancelled;
            const ssize_t n = ::sendfile(fd(), file, nullptr, std::min(length - written, kFileBufferSize));
            if (n < 0 && errno == EPIPE) noSignal.raised();
            if (n > 0) {
                written += static_cast<size_t>(n);
                deadline.restart();
                continue;
            }
            if (n == 0) return kResultOk;  // the file ended
            if (errno == EINTR) continue;
            if (wouldBlock(errno)) {
                if (const int32_t r = waitFor(POLLOUT, deadline); r != 0) return r;
                continue;
            }
            if ((errno == EINVAL || errno == ENOSYS) && written == 0) {
                unsupported = true;
                return kResultOk;
            }
            return result(errno);
        }
        return kResultOk;
    }

    int32_t receive(uint8_t* buffer, size_t length, size_t& received) {
        Deadline deadline(readTimeout);
        for (;;) {
            if (ssl) {
                ERR_clear_error();
                const int n = SSL_read(ssl, buffer, static_cast<int>(std::min<size_t>(length, INT_MAX)));
                if (n > 0) {
                    received = static_cast<size_t>(n);
                    return kResultOk;
                }
                if (const auto r = tlsWait(n, deadline, true)) return *r;
                continue;
            }
            const ssize_t n = ::recv(fd(), buffer, length, 0);
            if (n >= 0) {
                received = static_cast<size_t>(n);
                return kResultOk;
            }
            if (errno == EINTR) continue;
            if (!wouldBlock(errno)) return result(errno);
            if (const int32_t r = waitFor(POLLIN, deadline); r != 0) return r;
        }
    }

    // The bytes written that the peer has not acknowledged (the FIN of a
    // shutdown not counted), and the connection's TCP state; nullopt (errno
    // set) when the socket cannot tell.
    std::optional<uint64_t> unacknowledged(int& state) {
        int queued = 0;
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::ioctl(fd(), SIOCOUTQ, &queued) != 0 ||
            ::getsockopt(fd(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
            return std::nullopt;
        state = info.tcpi_state;
        uint64_t left = queued > 0 ? uint64_t(queued) : 0;
        if (finQueued && left > 0) --left;
        return left;
    }

    int32_t waitForAcknowledgement(uint32_t seconds) {
        Deadline deadline(seconds);
        std::optional<uint64_t> last;
        for (int slice = 1;; slice = std::min(slice * 2, kAcknowledgementSliceMs)) {
            if (cancelled()) return kResultCancelled;
            int state = 0;
            const auto left = unacknowledged(state);
            if (!left) return result(errno);
            if (*left == 0) return kResultOk;
            if (state == TCP_CLOSE) {
                // Reset (or given up) with bytes the peer never took.
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &error, &length);
                return result(error != 0 ? error : ECONNRESET);
            }
            // Each acknowledgement is the peer moving: the deadline starts again.
            if (last && *left < *last) {
                deadline.restart();
                slice = 1;
            }
            last = left;
            if (const int32_t r = waitFor(0, deadline, slice); r != 0) return r;
        }
    }

    // Called for each certificate of the peer's chain with the library's
    // verdict. A rejected certificate is reported also when verification is
    // off (the verdict is then not applied).
    int verifyCertificate(int preverified, X509_STORE_CTX* store) {
        if (preverified) return preverified;
        char subject[256] = "";
        if (X509* cert = X509_STORE_CTX_get_current_cert(store))
            X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
        std::string text = std::string("Failed to verify certificate: ") + subject;
        if (const char* reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)))
            text += std::string(" (") + reason + ")";
        log(text);
        return preverified;
    }

    static int verifyCallback(int preverified, X509_STORE_CTX* store) {
        SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* self = ssl ? static_cast<Impl*>(SSL_get_app_data(ssl)) : nullptr;
        return self ? self->verifyCertificate(preverified, store) : preverified;
    }

    // With verification on, the certificate must name `host` (a DNS name or an
    // IP address). The server name indication goes out for DNS names.
    void prepareHandshake(const std::string& host) {
        error_code addressError;
        asio::ip::make_address(host, addressError);
        const bool isAddress = !addressError;
        if (!isAddress) SSL_set_tlsext_host_name(ssl, host.c_str());
        if (!context->verifyPeer) return;
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (isAddress)
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        else
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }

    int32_t handshake(const std::string& host) {
        BIO* bio = BIO_new(socketMethod());
        if (!bio) {
            log("Handshake failed: " + tlsErrorText("no BIO"));
            return kResultHandshakeFailed;
        }
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd())));
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl, bio, bio);
        prepareHandshake(host);
        Deadline deadline(handshakeTimeout, true);
        for (;;) {
            ERR_clear_error();
            const int rc = SSL_connect(ssl);
            const int savedErrno = errno;
            const int error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
            const bool waiting = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
            std::string why;
            if (rc != 1 && !waiting) {
                why = error == SSL_ERROR_SYSCALL ? (savedErrno != 0 ? std::strerror(savedErrno)
                                                                    : "connection closed by the peer")
                                                 : tlsErrorText("TLS failure");
            }
            if (why.empty()) {
                if (rc == 1) return kResultOk;
                const int32_t r = waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
                if (r == 0) continue;
                why = r == static_cast<int32_t>(platform::win::WSAETIMEDOUT) ? "timed out"
                      : r == kResultCancelled                                ? "cancelled"
                                                                             : "error " + std::to_string(r);
            }
            ERR_clear_error();
            log("Handshake failed: " + why);
            return kResultHandshakeFailed;
        }
    }
};

TcpClient::TcpClient(std::shared_ptr<SecureContext> context) : impl_(std::make_unique<Impl>()) {
    impl_->context = std::move(context);
    if (!impl_->context) return;
    impl_->ssl = SSL_new(impl_->context->impl().context.native_handle());
    if (!impl_->ssl) throw std::runtime_error("SSL_new: " + tlsErrorText("no TLS session"));
    SSL_set_app_data(impl_->ssl, impl_.get());
    SSL_set_verify(impl_->ssl, impl_->context->verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, &Impl::verifyCallback);
    SSL_set_mode(impl_->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_options(impl_->ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

TcpClient::~TcpClient() {
    error_code ignored;
    impl_->socket.close(ignored);
}

void TcpClient::setLogCallback(LogCallback sink) {
    if (sink)
        impl_->log = std::move(sink);
    else
        impl_->log = [](const std::string&) {};
}

void TcpClient::setTimeout(uint32_t seconds, uint32_t mask) {
    if (mask & kTimeoutResolve) impl_->resolveTimeout = seconds;
    if (mask & kTimeoutConnect) impl_->connectTimeout = seconds;
    if (mask & kTimeoutWrite) impl_->writeTimeout = seconds;
    if (mask & kTimeoutRead) impl_->readTimeout = seconds;
}

void TcpClient::setCancelFlag(const CancelFlag* flag) { impl_->cancel = flag; }

void TcpClient::setHandshakeTimeout(uint32_t seconds) { impl_->handshakeTimeout = seconds; }

int32_t TcpClient::waitForAcknowledgement(uint32_t seconds) {
    if (!impl_->socket.is_open()) return static_cast<int32_t>(platform::win::WSAENOTCONN);
    return impl_->waitForAcknowledgement(seconds);
}

uint64_t TcpClient::unacknowledged() {
    int state = 0;
    if (!impl_->socket.is_open()) return 0;
    return impl_->unacknowledged(state).value_or(0);
}

int32_t TcpClient::connect(const std::string& host, uint16_t port) {
    Impl& s = *impl_;
    if (host.empty()) return kResultNoAddress;  // the resolver would give loopback

    tcp::resolver resolver(s.io);
    auto resolved = std::make_shared<Operation>();
    auto results = std::make_shared<tcp::resolver::results_type>();
    resolver.async_resolve(host, std::to_string(port), tcp::resolver::address_configured,
                           [resolved, results](const error_code& ec, tcp::resolver::results_type r) {
                               resolved->ec = ec;
                               *results = std::move(r);
                               resolved->done = true;
                           });
    if (!s.wait(resolved, s.resolveTimeout, [&resolver] { resolver.cancel(); }) || resolved->ec || results->empty())
        return kResultNoAddress;

    auto connected = std::make_shared<Operation>();
    asio::async_connect(s.socket, *results, [connected](const error_code& ec, const tcp::endpoint&) {
        connected->ec = ec;
        connected->done = true;
    });
    auto cancelSocket = [&s] {
        error_code ignored;
        s.socket.cancel(ignored);
    };
    if (!s.wait(connected, s.connectTimeout, cancelSocket)) return static_cast<int32_t>(platform::win::WSAETIMEDOUT);
    if (connected->ec) {
        if (connected->ec.category() == boost::system::system_category()) return s.result(connected->ec.value());
        s.log("Tcp client error code: " + std::to_string(connected->ec.value()) + " - " + connected->ec.message());
        return kResultOtherError;
    }
    if (!s.socket.is_open()) return static_cast<int32_t>(platform::win::WSAETIMEDOUT);

    // From here on every send and receive is the socket's own, non-blocking,
    // waiting in poll.
    const int flags = ::fcntl(s.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK) < 0) return s.result(errno);
    if (s.ssl) return s.handshake(host);
    return kResultOk;
}

int32_t TcpClient::write(const void* data, size_t length, size_t& written) {
    written = 0;
    if (!impl_->socket.is_open()) return static_cast<int32_t>(platform::win::WSAENOTCONN);
    return impl_->send(static_cast<const uint8_t*>(data), length, written);
}

void TcpClient::setFileSending(FileSending how) { impl_->fileSending = how; }

int32_t TcpClient::writeFramedFile(int fd, size_t length, size_t& written, std::string_view before,
                                   std::string_view after, size_t piece) {
    Impl& s = *impl_;
    written = 0;
    // Over TLS the framing and the data share records: one buffer for all.
    if (s.ssl || s.fileSending == FileSending::buffered)
        return TcpClientInterface::writeFramedFile(fd, length, written, before, after, piece);
    if (!s.socket.is_open()) return static_cast<int32_t>(platform::win::WSAENOTCONN);
    size_t sent = 0;
    // The data follows at once: the framing waits for it in the same segment.
    if (const int32_t r = s.send(reinterpret_cast<const uint8_t*>(before.data()), before.size(), sent, MSG_MORE);
        r != 0)
        return r;
    bool unsupported = false;
    int32_t r = s.sendFilePlain(fd, length, written, unsupported);
    // No sendfile from this kind of file: through a buffer.
    if (unsupported) r = TcpClientInterface::writeFramedFile(fd, length, written, {}, {}, piece);
    if (r != 0 || written < length) return r;
    sent = 0;
    return s.send(reinterpret_cast<const uint8_t*>(after.data()), after.size(), sent);
}

int32_t TcpClient::read(void* buffer, size_t length, size_t& received) {
    received = 0;
    if (impl_->ssl && impl_->tlsClosed) return kResultOk;
    if (!impl_->socket.is_open()) return static_cast<int32_t>(platform::win::WSAENOTCONN);
    return impl_->receive(static_cast<uint8_t*>(buffer), length, received);
}

bool TcpClient::shutdown(int how) {
    Impl& s = *impl_;
    if (s.ssl) {
        if (how != 3) s.log("Shutting down tls with " + std::to_string(how));
        if (!s.socket.is_open() || s.tlsClosed) return false;
        s.tlsClosed = true;
        // The close-notify exchange waits for the peer's answer or the end of
        // the connection, bounded by the read time-out (else the handshake's).
        Impl::Deadline deadline(s.readTimeout != 0 ? s.readTimeout : kHandshakeTimeout);
        for (;;) {
            ERR_clear_error();
            const int rc = SSL_shutdown(s.ssl);
            const int savedErrno = errno;
            const int error = rc >= 0 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, rc);
            if (rc == 1) return true;
            if (rc == 0) break;  // ours went out; the peer's is awaited below
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (s.waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline) != 0) return false;
                continue;
            }
            ERR_clear_error();
            return error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && savedErrno == 0);
        }
        // Data the peer still sends before its close-notify is dropped.
        uint8_t scratch[4096];
        for (;;) {
            ERR_clear_error();
            const int n = SSL_read(s.ssl, scratch, sizeof(scratch));
            const int savedErrno = errno;
            if (n > 0) continue;
            const int error = SSL_get_error(s.ssl, n);
            if (error == SSL_ERROR_ZERO_RETURN) return true;
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (s.waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline) != 0) return false;
                continue;
            }
            ERR_clear_error();
            return error == SSL_ERROR_SYSCALL && (savedErrno == 0 || savedErrno == ECONNRESET);
        }
    }
    int type;
    switch (how) {
        case 1: type = SHUT_WR; break;
        case 2: type = SHUT_RD; break;
        case 3: type = SHUT_RDWR; break;
        default: throw std::runtime_error("Invalid shutdown options");
    }
    if (!s.socket.is_open()) return false;
    if (::shutdown(s.fd(), type) != 0) return false;
    if (type != SHUT_RD) s.finQueued = true;
    return true;
}

void TcpClient::abort() {
    Impl& s = *impl_;
    if (!s.socket.is_open()) return;
    const linger hard{1, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    s.tlsClosed = true;
    error_code ignored;
    s.socket.close(ignored);
}

bool TcpClient::close() {
    error_code ec;
    impl_->socket.close(ec);
    return !ec;
}

int32_t TcpClientInterface::writeFramedFile(int fd, size_t length, size_t& written, std::string_view before,
                                            std::string_view after, size_t piece) {
    written = 0;
    // The framing shares the first and the last write with the data.
    piece = std::min(length, piece == 0 ? kFileBufferSize : std::min(piece, kFileBufferSize));
    // Every file a connection sends passes here: one buffer per sending
    // thread rather than a megabyte allocated (and faulted in) per call.
    thread_local platform::files::FileReadBuffer buffer;
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    uint64_t at = position < 0 ? 0 : uint64_t(position);
    size_t head = before.size();
    for (;;) {
        const size_t room = std::min(length - written, piece);
        uint8_t* data = buffer.place(at, piece, head, after.size());
        if (head > 0) std::copy(before.begin(), before.end(), data - head);
        size_t got = 0;
        while (got < room) {
            const ssize_t n = ::read(fd, data + got, room - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return kResultOtherError;
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        at += got;
        const bool last = written + got == length;
        const size_t tail = last ? after.size() : 0;
        std::copy_n(after.begin(), tail, data + got);
        const size_t total = head + got + tail;
        if (total == 0) return kResultOk;
        size_t sent = 0;
        const int32_t r = write(data - head, total, sent);
        written += std::min(got, sent > head ? sent - head : 0);
        if (r != 0) return r;
        if (sent != total) return kResultOtherError;
        if (last || got < room) return kResultOk;  // all sent, or the file ended
        head = 0;
    }
}

int32_t receiveAndDiscardAll(TcpClientInterface& client, void* buffer, size_t length, uint64_t* total) {
    uint64_t sum = 0;
    int32_t result = 0;
    for (;;) {
        size_t received = 0;
        result = client.read(buffer, length, received);
        sum += received;
        if (result != 0 || received == 0) break;
    }
    if (total) *total = sum;
    return result;
}

}  // namespace quorvel::network
