#pragma once
// The TLS configuration a TcpClient is made with: allowed protocol versions,
// peer verification (chain and host name) and the trusted CA certificates.
#include <cstdint>
#include <memory>
#include <string>

namespace quorvel::network {

// Protocol bits of setAllowedProtocols (a queue's SecureMethod). The TLS 1.2
// bit allows TLS 1.3 as well.
constexpr uint32_t kProtocolSsl3 = 2;
constexpr uint32_t kProtocolTls10 = 4;
constexpr uint32_t kProtocolTls11 = 8;
constexpr uint32_t kProtocolTls12 = 16;

class SecureContext {
public:
    // Verification is on unless `noVerification` is 1. A new context allows
    // TLS 1.2 and 1.3. Throws boost::system::system_error ("context").
    explicit SecureContext(int noVerification = 0);
    ~SecureContext();
    SecureContext(const SecureContext&) = delete;
    SecureContext& operator=(const SecureContext&) = delete;

    // Allows exactly the protocols whose bits are set (see above); other bits
    // allow nothing, so a mask without any of them makes every handshake fail.
    // SSL 2.0 stays forbidden whatever the mask.
    void setAllowedProtocols(uint32_t mask);
    // With verification on, loads the trusted CA certificates of a PEM file;
    // throws std::runtime_error with the library's text on failure.
    void loadVerifyFile(const std::string& path);

    bool verifyPeer = true;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::network
