/*
 * Offers a TCP connection, with or without TLS, as blocking calls with time-outs built on Asio's
 * asynchronous operations. Name lookup, connect, handshake, read and write each start an operation
 * whose handler fills a shared Operation, and wait() drives the private io_context until that
 * handler ran or the time is up. Errors pass through mapError() and come out as Winsock numbers,
 * while the end of the stream counts as success. The context given to the constructor decides on
 * TLS; connect() has to come first, since it also carries out the handshake that later TLS traffic
 * needs.
 */
#include "service/core/network/TcpClient.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "platform/WinError.h"
#include "service/core/network/SecureContextImpl.h"

namespace quorvel::network {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The outcome of one asynchronous operation; shared with its handler, which
// may run after the waiting routine gave up.
struct Operation {
    // Set last by the handlers. They run inside wait() on the calling thread, so the flag needs no
    // lock.
    bool done = false;
    error_code ec;
    size_t bytes = 0;
};

// Maps an error of the socket layer onto the result codes of the interface;
// nullopt for anything unexpected.
std::optional<int32_t> mapError(const error_code& ec) {
    if (!ec) return 0;
    // The end of the stream is a success; a reader recognises it by a count of zero bytes.
    if (ec == asio::error::eof) return 0;
    // A peer that closes without a TLS close-notify ends the stream as well;
    // the printer protocols frame their own data.
    if (ec == asio::ssl::error::stream_truncated) return 0;
    // The errno values below mean something only in the system category. Resolver and TLS errors
    // have numbering of their own, so an equal number there would be mapped to an unrelated code.
    if (ec.category() != boost::system::system_category()) return std::nullopt;
    switch (ec.value()) {
        case ENETDOWN: return static_cast<int32_t>(platform::win::WSAENETDOWN);
        case ENETUNREACH: return static_cast<int32_t>(platform::win::WSAENETUNREACH);
        case ENETRESET: return 10052;
        case ECONNABORTED: return static_cast<int32_t>(platform::win::WSAECONNABORTED);
        case ECONNRESET:
        // Writing to a connection the peer has already dropped can raise EPIPE instead of
        // ECONNRESET; callers see one code for both.
        case EPIPE: return static_cast<int32_t>(platform::win::WSAECONNRESET);
        case ENOTCONN: return static_cast<int32_t>(platform::win::WSAENOTCONN);
        case ESHUTDOWN: return static_cast<int32_t>(platform::win::WSAESHUTDOWN);
        case ETIMEDOUT: return static_cast<int32_t>(platform::win::WSAETIMEDOUT);
        case ECONNREFUSED: return static_cast<int32_t>(platform::win::WSAECONNREFUSED);
        case EHOSTUNREACH: return static_cast<int32_t>(platform::win::WSAEHOSTUNREACH);
        // A cancelled operation (ECANCELED) ends up here too, so result() would log it and return
        // the general error.
        default: return std::nullopt;
    }
}

}  // namespace

// Members are destroyed in reverse order: the TLS stream goes before the socket it refers to, and
// the socket before the io_context that serves it. Keep the declarations in this order.
struct TcpClient::Impl {
    asio::io_context io;
    tcp::socket socket{io};
    std::shared_ptr<SecureContext> context;
    // Empty on a plain connection. It holds the socket by reference, so cancelling or closing
    // `socket` also ends a TLS operation in progress.
    std::optional<asio::ssl::stream<tcp::socket&>> tls;
    bool tlsClosed = false;  // the TLS layer was shut down: reads see the end
    // These limits are in seconds, and 0 waits without end. The handshake does not use them but
    // has a constant of its own.
    uint32_t resolveTimeout = 0;
    uint32_t connectTimeout = 0;
    uint32_t writeTimeout = 0;
    uint32_t readTimeout = 0;
    // Starts as a function that does nothing, so callers of log() need no test for an unset
    // callback.
    LogCallback log = [](const std::string&) {};

    // Runs the I/O service until `op` has completed or `seconds` passed
    // (0: no deadline). A late operation is cancelled (through `cancel`) and
    // its handler awaited, so nothing stays pending; its result is 10060.
    template <typename Cancel>
    bool wait(const std::shared_ptr<Operation>& op, uint32_t seconds, Cancel cancel) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        // Loops on the flag rather than on one run of the context, because the handler that runs
        // may belong to an earlier operation that finished late.
        while (!op->done) {
            if (seconds == 0) {
                // The context stops once it runs out of work, and from then on returns 0 at once.
                // A new operation thus often needs one restart before its handler can run; without
                // it this loop would spin forever.
                if (io.run_one() == 0) io.restart();
                continue;
            }
            if (Clock::now() >= deadline) break;
            // Zero also comes back when the deadline passes, hence the extra test: only a stopped
            // context is restarted.
            if (io.run_one_until(deadline) == 0 && io.stopped()) io.restart();
        }
        if (op->done) return true;
        cancel();
        // Cancelled operations complete at once; closing the socket is the
        // last resort for one that does not.
        const auto grace = Clock::now() + std::chrono::seconds(5);
        // The handler must still run before the return, as the operation may be using the caller's
        // buffer.
        while (!op->done && Clock::now() < grace) {
            if (io.run_one_until(grace) == 0 && io.stopped()) io.restart();
        }
        if (!op->done) {
            error_code ignored;
            socket.close(ignored);
            // Runs the handlers released by the close, and gives up once a whole second brings
            // none.
            while (!op->done && io.run_one_for(std::chrono::seconds(1)) > 0) {
            }
        }
        // Even an operation that finished during the grace period counts as late. Its byte count
        // stays in `op`, so write() and read() can still report a partial transfer.
        return false;
    }

    int32_t result(const error_code& ec) {
        // The optional holds 0 for success, so the test is for the presence of a mapping and not
        // for its value.
        if (auto mapped = mapError(ec)) return *mapped;
        log("Tcp client error code: " + std::to_string(ec.value()) + " - " + ec.message());
        return kResultOtherError;
    }

    void cancelSocket() {
        error_code ignored;
        socket.cancel(ignored);
    }

    bool verifyCertificate(bool preverified, asio::ssl::verify_context& ctx) {
        // Without verification the verdict is not applied, so not reported.
        if (preverified || !context->verifyPeer) return preverified;
        X509_STORE_CTX* store = ctx.native_handle();
        char subject[256] = "";
        // The store may have no current certificate, in which case the subject stays empty and
        // only the reason is logged.
        if (X509* cert = X509_STORE_CTX_get_current_cert(store))
            X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
        std::string text = std::string("Failed to verify certificate: ") + subject;
        if (const char* reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)))
            text += std::string(" (") + reason + ")";
        log(text);
        return preverified;
    }

    // With verification on, the certificate must name `host` (a DNS name or an
    // IP address). The server name indication goes out for DNS names.
    void prepareHandshake(const std::string& host) {
        // Has to run before async_handshake, because the server name travels in the first
        // handshake message and the verification parameters are read while the chain is checked.
        SSL* ssl = tls->native_handle();
        error_code addressError;
        // Parsing is used as the test: a host that parses as an address is matched against the
        // certificate's IP entries, and one that does not is taken as a DNS name.
        asio::ip::make_address(host, addressError);
        const bool isAddress = !addressError;
        if (!isAddress) SSL_set_tlsext_host_name(ssl, host.c_str());
        if (!context->verifyPeer) return;
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // A wildcard must fill its whole label: *.example can match, but lab*.example cannot.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (isAddress)
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        else
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
};

TcpClient::TcpClient(std::shared_ptr<SecureContext> context) : impl_(std::make_unique<Impl>()) {
    impl_->context = std::move(context);
    // Without a context `tls` stays empty, and that is what the other methods test to choose the
    // plain path.
    if (!impl_->context) return;
    impl_->tls.emplace(impl_->socket, impl_->context->impl().context);
    impl_->tls->set_verify_mode(impl_->context->verifyPeer ? asio::ssl::verify_peer : asio::ssl::verify_none);
    // The raw pointer stays valid because Impl lives on the heap and owns the stream that holds
    // the callback.
    Impl* impl = impl_.get();
    impl_->tls->set_verify_callback(
        [impl](bool preverified, asio::ssl::verify_context& ctx) { return impl->verifyCertificate(preverified, ctx); });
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
    // `mask` may combine several bits, so one call can set several limits; those whose bit is
    // clear keep their value.
    if (mask & kTimeoutResolve) impl_->resolveTimeout = seconds;
    if (mask & kTimeoutConnect) impl_->connectTimeout = seconds;
    if (mask & kTimeoutWrite) impl_->writeTimeout = seconds;
    if (mask & kTimeoutRead) impl_->readTimeout = seconds;
}

int32_t TcpClient::connect(const std::string& host, uint16_t port) {
    Impl& s = *impl_;
    if (host.empty()) return kResultNoAddress;  // the resolver would give loopback

    tcp::resolver resolver(s.io);
    auto resolved = std::make_shared<Operation>();
    // The handler shares ownership of the results, because a lookup that outlives its wait may
    // still store them after connect() has returned.
    auto results = std::make_shared<tcp::resolver::results_type>();
    resolver.async_resolve(host, std::to_string(port), tcp::resolver::address_configured,
                           [resolved, results](const error_code& ec, tcp::resolver::results_type r) {
                               resolved->ec = ec;
                               *results = std::move(r);
                               resolved->done = true;
                           });
    // A time-out, a resolver error and an empty list all give the same result, so callers cannot
    // tell them apart.
    if (!s.wait(resolved, s.resolveTimeout, [&resolver] { resolver.cancel(); }) || resolved->ec || results->empty())
        return kResultNoAddress;

    auto connected = std::make_shared<Operation>();
    // Tries the resolved endpoints in turn until one accepts. The connect time-out covers the
    // whole series: with 10 seconds and three addresses, all three share the 10 seconds.
    asio::async_connect(s.socket, *results, [connected](const error_code& ec, const tcp::endpoint&) {
        connected->ec = ec;
        connected->done = true;
    });
    if (!s.wait(connected, s.connectTimeout, [&s] { s.cancelSocket(); }))
        return static_cast<int32_t>(platform::win::WSAETIMEDOUT);
    if (connected->ec) return s.result(connected->ec);
    if (!s.socket.is_open()) return static_cast<int32_t>(platform::win::WSAETIMEDOUT);

    if (s.tls) {
        s.prepareHandshake(host);
        auto handshake = std::make_shared<Operation>();
        s.tls->async_handshake(asio::ssl::stream_base::client, [handshake](const error_code& ec) {
            handshake->ec = ec;
            handshake->done = true;
        });
        // The limit is fixed, so setTimeout() has no effect on this step.
        if (!s.wait(handshake, kHandshakeTimeout, [&s] { s.cancelSocket(); })) {
            s.log("Handshake failed: timed out");
            return kResultHandshakeFailed;
        }
        if (handshake->ec) {
            s.log("Handshake failed: " + handshake->ec.message());
            return kResultHandshakeFailed;
        }
    }
    return kResultOk;
}

int32_t TcpClient::write(const void* data, size_t length, size_t& written) {
    Impl& s = *impl_;
    written = 0;
    auto op = std::make_shared<Operation>();
    auto handler = [op](const error_code& ec, size_t n) {
        op->ec = ec;
        op->bytes = n;
        op->done = true;
    };
    // async_write carries on until the whole buffer is sent or an error occurs, so the write
    // time-out bounds the full transfer and not each piece of it.
    if (s.tls)
        asio::async_write(*s.tls, asio::buffer(data, length), handler);
    else
        asio::async_write(s.socket, asio::buffer(data, length), handler);
    const bool inTime = s.wait(op, s.writeTimeout, [&s] { s.cancelSocket(); });
    // Filled in before the time-out is reported, so the caller learns how much went out even on
    // failure.
    written = op->bytes;
    if (!inTime) return static_cast<int32_t>(platform::win::WSAETIMEDOUT);
    return s.result(op->ec);
}

int32_t TcpClient::read(void* buffer, size_t length, size_t& received) {
    Impl& s = *impl_;
    received = 0;
    // After shutdown() the TLS stream can deliver nothing more; success with zero bytes is how
    // this interface reports the end.
    if (s.tls && s.tlsClosed) return kResultOk;
    auto op = std::make_shared<Operation>();
    auto handler = [op](const error_code& ec, size_t n) {
        op->ec = ec;
        op->bytes = n;
        op->done = true;
    };
    // Returns as soon as some bytes are there, so `received` may be less than `length` without the
    // stream having ended.
    if (s.tls)
        s.tls->async_read_some(asio::buffer(buffer, length), handler);
    else
        s.socket.async_read_some(asio::buffer(buffer, length), handler);
    const bool inTime = s.wait(op, s.readTimeout, [&s] { s.cancelSocket(); });
    received = op->bytes;
    if (!inTime) return static_cast<int32_t>(platform::win::WSAETIMEDOUT);
    return s.result(op->ec);
}

bool TcpClient::shutdown(int how) {
    Impl& s = *impl_;
    if (s.tls) {
        // TLS is closed as a whole: `how` affects only this message and, unlike on the plain path,
        // is not checked.
        if (how != 3) s.log("Shutting down tls with " + std::to_string(how));
        if (!s.socket.is_open()) return false;
        // The close-notify exchange waits for the peer's answer or the end of
        // the connection, bounded by the read time-out (else the handshake's).
        auto op = std::make_shared<Operation>();
        s.tls->async_shutdown([op](const error_code& ec) {
            op->ec = ec;
            op->done = true;
        });
        // With no read time-out set, the exchange would otherwise wait without end for a silent
        // peer.
        const uint32_t limit = s.readTimeout != 0 ? s.readTimeout : kHandshakeTimeout;
        const bool inTime = s.wait(op, limit, [&s] { s.cancelSocket(); });
        // Set even when the exchange timed out or failed, so later reads report the end at once.
        s.tlsClosed = true;
        if (!inTime) return false;
        // A peer that just drops the connection instead of answering the close-notify still counts
        // as an orderly end.
        return !op->ec || op->ec == asio::error::eof || op->ec == asio::ssl::error::stream_truncated;
    }
    tcp::socket::shutdown_type type;
    switch (how) {
        case 1: type = tcp::socket::shutdown_send; break;
        case 2: type = tcp::socket::shutdown_receive; break;
        case 3: type = tcp::socket::shutdown_both; break;
        // Thrown before the socket is examined, so a wrong value is reported even on a closed
        // connection.
        default: throw std::runtime_error("Invalid shutdown options");
    }
    if (!s.socket.is_open()) return false;
    error_code ec;
    s.socket.shutdown(type, ec);
    return !ec;
}

bool TcpClient::close() {
    error_code ec;
    impl_->socket.close(ec);
    return !ec;
}

// Reads until the stream ends or fails, overwriting `buffer` each time. Reads of 4096, 100 and 0
// bytes give a total of 4196 and result 0.
int32_t receiveAndDiscardAll(TcpClientInterface& client, void* buffer, size_t length, uint64_t* total) {
    uint64_t sum = 0;
    int32_t result = 0;
    for (;;) {
        size_t received = 0;
        result = client.read(buffer, length, received);
        // Added before the result is tested, so bytes that arrived along with an error are counted
        // as well.
        sum += received;
        if (result != 0 || received == 0) break;
    }
    if (total) *total = sum;
    return result;
}

}  // namespace quorvel::network
