// The wall clock in relaykit's unit: signed 64-bit milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>

namespace relaykit {

// Milliseconds of a time point since the epoch, the fraction dropped; 0 before the epoch.
inline std::int64_t epoch_ms(std::chrono::system_clock::time_point at) {
  auto since = at.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

inline std::int64_t now_ms() { return epoch_ms(std::chrono::system_clock::now()); }

}  // namespace relaykit
