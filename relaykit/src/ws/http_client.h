// A small HTTP/1.1 client over TCP or TLS (the built-in roots): the relay's
// registration and the shell's ticket request. It knows no proxies, so nothing from
// the environment can send a request elsewhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "asyncrt/runtime.h"
#include "ws/relay_socket.h"

namespace relaykit {

struct HttpRequest {
  std::string method;  // "POST", "GET", ...
  std::string url;     // http:// or https://
  std::vector<HttpHeader> headers;
  std::string body;
};

struct HttpResponse {
  unsigned status = 0;
  std::string body;
};

// Stateless apart from its settings; one request per connection. Safe to share.
class HttpClient {
 public:
  // `limit` bounds each whole request, from name resolution to the last body byte.
  explicit HttpClient(std::chrono::milliseconds limit) : limit_(limit) {}

  // The answer, or the error text when no answer arrived (a URL that does not parse,
  // a refused or broken connection, TLS, the time limit, a body over 16 MiB).
  asyncrt::Task<std::expected<HttpResponse, std::string>> send(HttpRequest request) const;

  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace relaykit
