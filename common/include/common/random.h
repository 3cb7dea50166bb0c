// Random bytes from /dev/urandom, with a SipHash-1-3 fallback that never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace common {

// Fills the whole buffer. When /dev/urandom cannot be opened or read to the
// end, the buffer is filled anew from keyed SipHash-1-3 of a process-wide
// counter and the wall clock. Reports no error.
void random_bytes(std::span<std::uint8_t> buffer);
std::vector<std::uint8_t> random_bytes(std::size_t count);

}  // namespace common
