#pragma once
// TcpClientInterface over a socket of its own, optionally through TLS.
//
// Results of connect, write and read: 0 success (also the end of the stream
// on a read), 1 no address for the host (connect), 2 TLS handshake failed
// (connect), the Windows Sockets numbers 10004 (cancelled), 10050-10054,
// 10057, 10058, 10060 (a deadline passed), 10061, 10065, and -1 for anything
// else (logged). With peer verification on, the certificate chain must lead
// to a trusted CA and the certificate must name the host connected to.
//
// Resolving and connecting run on an I/O service of the client's own; once
// connected, sends and receives are the socket's own (TLS through OpenSSL on
// it) and wait in poll: a write or read deadline passes when the peer has
// taken or sent nothing for that long. Files go out through a 1 MiB buffer,
// or with sendfile on a plain connection when asked (setFileSending). What
// the peer acknowledged is the socket's send queue (SIOCOUTQ), looked at in
// short intervals, as no event tells of an acknowledgement.
#include <functional>
#include <memory>
#include <string>

#include "service/network/SecureContext.h"
#include "service/network/TcpClientInterface.h"

namespace quorvel::network {

class TcpClient final : public TcpClientInterface {
public:
    using LogCallback = std::function<void(const std::string&)>;

    // `context` empty: plain TCP. Throws std::runtime_error when the TLS
    // layer cannot make a session.
    explicit TcpClient(std::shared_ptr<SecureContext> context = {});
    ~TcpClient() override;
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    void setTimeout(uint32_t seconds, uint32_t mask) override;
    int32_t connect(const std::string& host, uint16_t port) override;
    int32_t write(const void* data, size_t length, size_t& written) override;
    int32_t read(void* buffer, size_t length, size_t& received) override;
    bool shutdown(int how) override;
    bool close() override;
    void abort() override;
    void setCancelFlag(const CancelFlag* flag) override;
    int32_t waitForAcknowledgement(uint32_t seconds) override;
    uint64_t unacknowledged() override;
    void setFileSending(FileSending how) override;
    int32_t writeFramedFile(int fd, size_t length, size_t& written, std::string_view before,
                            std::string_view after, size_t piece = 0) override;

    // An empty callable installs one that does nothing.
    void setLogCallback(LogCallback sink);

    // The TLS handshake's deadline in seconds, counted from its start
    // whatever the peer sends meanwhile (0: none).
    static constexpr uint32_t kHandshakeTimeout = 30;
    void setHandshakeTimeout(uint32_t seconds);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::network
