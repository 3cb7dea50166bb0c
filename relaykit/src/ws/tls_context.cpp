/*
 * Builds one TLS client context on first use, then ties each connection to the peer it must reach.
 * The context holds the trust store, protocol range and verify mode; the per-connection step puts
 * the expected name or address on the SSL object. The handshake needs both, since a valid chain
 * alone does not show which host answered.
 */
#include "ws/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <mutex>

#include "ws/tls_roots.h"

namespace relaykit {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// Adds every certificate of the built-in PEM text to the context's store; the system's
// default paths are never loaded.
void load_built_in_roots(SSL_CTX* ctx) {
  auto pem = built_in_root_certificates();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (;;) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    // The store takes its own reference, so freeing cert after each pass leaves the stored one
    // alive.
    X509_STORE_add_cert(store, cert.get());
  }
  ERR_clear_error();  // the end of the text reads as an error
}

std::shared_ptr<boost::asio::ssl::context> make_context() {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  load_built_in_roots(ctx);
  // Without this a client handshake would go on despite a failed chain or name check.
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> client_tls_context() {
  static std::once_flag once;
  static std::shared_ptr<boost::asio::ssl::context> context;
  // If make_context throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] { context = make_context(); });
  return context;
}

std::string prepare_tls_connection(SSL* ssl, const std::string& host) {
  boost::system::error_code not_an_address;
  boost::asio::ip::make_address(host, not_an_address);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!not_an_address) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return "the relay's address cannot be checked";
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return "the relay's host name cannot be sent";
  // A certificate for *.example.com still matches a.example.com, but one for a*.example.com does
  // not match ab.example.com.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return "the relay's host name cannot be checked";
  }
  return {};
}

}  // namespace relaykit
