// The kernel's generator through getrandom(2): no generator state of our
// own, and nothing to initialise (OpenSSL's generator would load OpenSSL's
// configuration and providers the first time a credential is made).
#include "common/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace common {

void secure_random(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    ssize_t got = getrandom(buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      std::fprintf(stderr, "the secure random source failed\n");
      std::abort();
    }
    buffer = buffer.subspan(static_cast<std::size_t>(got));
  }
}

std::vector<std::uint8_t> secure_random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  secure_random(out);
  return out;
}

}  // namespace common
