/*
 * Fills buffers from OpenSSL's RAND_bytes and aborts the process on failure, so callers have no
 * error to check.
 */
#include "crypto/random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace relaykit {

void secure_random(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    // RAND_bytes takes its length as an int, so a larger buffer is filled in pieces.
    auto chunk = std::min<std::size_t>(buffer.size(), INT_MAX);
    if (RAND_bytes(buffer.data(), static_cast<int>(chunk)) != 1) {
      std::fprintf(stderr, "relaykit: the secure random source failed\n");
      std::abort();
    }
    buffer = buffer.subspan(chunk);
  }
}

Bytes secure_random_bytes(std::size_t count) {
  Bytes out(count);
  secure_random(out);
  return out;
}

}  // namespace relaykit
