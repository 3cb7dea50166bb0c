// The service URL read as the web view reads it. What must hold: the parts are
// in their serialised form (scheme lower case, no default port), the origin is
// made of them, and the origin read again gives the same parts.
#include "main/service_url.h"

#include "fuzz_support/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto url = shell::parse_service_url(fuzz_support::as_text(data, size));
  if (!url) {
    FUZZ_CHECK(!url.error().empty());
    return 0;
  }
  for (char c : url->scheme) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  if (url->origin == "null") return 0;
  std::string origin = url->scheme + "://" + url->host + (url->port ? ":" + std::to_string(*url->port) : "");
  FUZZ_CHECK(url->origin == origin);
  auto again = shell::parse_service_url(url->origin);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->scheme == url->scheme && again->host == url->host && again->port == url->port &&
             again->origin == url->origin);
  if (url->port) {
    auto with_default = shell::parse_service_url(url->scheme + "://" + url->host + "/");
    FUZZ_CHECK(with_default && with_default->port != url->port);
  }
  return 0;
}
