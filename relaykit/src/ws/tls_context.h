// The TLS client settings of every relay connection: TLS 1.2 or 1.3, the built-in
// roots only, the server's name checked against its certificate.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace relaykit {

// Made once per process and shared; safe to use from any thread.
std::shared_ptr<boost::asio::ssl::context> client_tls_context();

// Before the handshake of one connection: the server name (SNI, not for an address)
// and the name or address the certificate must be valid for. An error text, or empty.
std::string prepare_tls_connection(SSL* ssl, const std::string& host);

}  // namespace relaykit
