#include "common/secure_random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace common {

void secure_random(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto chunk = std::min<std::size_t>(buffer.size(), INT_MAX);
    if (RAND_bytes(buffer.data(), static_cast<int>(chunk)) != 1) {
      std::fprintf(stderr, "the secure random source failed\n");
      std::abort();
    }
    buffer = buffer.subspan(chunk);
  }
}

std::vector<std::uint8_t> secure_random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  secure_random(out);
  return out;
}

}  // namespace common
