// How many threads the offline recognisers get: one per physical core as
// "/proc/cpuinfo" reports it, else half the processors available, 1 to 6.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace speech {

int32_t recogniser_thread_count();

// The number of distinct (physical id, core id) pairs of the blocks of a
// "/proc/cpuinfo" text; a block counts only when an empty line ends it.
size_t count_physical_cores(std::string_view cpuinfo);

// The rule over the core count and the processors available (absent when
// they cannot be determined).
int32_t thread_count_from(size_t physical_cores, std::optional<long> processors);

}  // namespace speech
