#pragma once
// Inside of SecureContext, for TcpClient.cpp only (keeps Asio out of the
// public headers).
#include <boost/asio/ssl/context.hpp>

#include "service/network/SecureContext.h"

namespace quorvel::network {

struct SecureContext::Impl {
    Impl() : context(boost::asio::ssl::context::tls_client) {}
    boost::asio::ssl::context context;
};

}  // namespace quorvel::network
