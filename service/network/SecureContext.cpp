#include "service/network/SecureContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

#include "service/network/SecureContextImpl.h"

namespace quorvel::network {

namespace {

// Every protocol version this context may forbid. No SecureMethod bit names
// TLS 1.3: the TLS 1.2 bit allows it too, so that a printer that speaks only
// TLS 1.3 is reached, under the same verification.
constexpr uint64_t kAllForbidden = SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                                   SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;

}  // namespace

SecureContext::SecureContext(int noVerification) : verifyPeer(noVerification != 1), impl_(std::make_unique<Impl>()) {
    setAllowedProtocols(kProtocolTls12);
}

SecureContext::~SecureContext() = default;

void SecureContext::setAllowedProtocols(uint32_t mask) {
    SSL_CTX* ctx = impl_->context.native_handle();
    SSL_CTX_set_options(ctx, kAllForbidden);
    uint64_t allowed = 0;
    if (mask & kProtocolSsl3) allowed |= SSL_OP_NO_SSLv3;
    if (mask & kProtocolTls10) allowed |= SSL_OP_NO_TLSv1;
    if (mask & kProtocolTls11) allowed |= SSL_OP_NO_TLSv1_1;
    if (mask & kProtocolTls12) allowed |= SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
    SSL_CTX_clear_options(ctx, allowed);
}

void SecureContext::loadVerifyFile(const std::string& path) {
    if (!verifyPeer) return;
    boost::system::error_code ec;
    impl_->context.load_verify_file(path, ec);
    if (ec) throw std::runtime_error(ec.message());
}

}  // namespace quorvel::network
