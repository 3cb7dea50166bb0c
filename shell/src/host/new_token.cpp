// Per-run credentials.
#include <array>

#include "common/hex.h"
#include "common/secure_random.h"
#include "host/remote_host.h"

namespace shell {

// Keeps nothing between calls, so a token lasts only as long as its callers hold it.
std::string new_token() {
  std::array<std::uint8_t, 32> bytes{};
  common::secure_random(bytes);
  return common::hex_string(bytes);
}

}  // namespace shell
