// The fuzz targets that one replay program holds, by name (outside the fuzz
// build, where each target is a program of its own).
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz_support {

using FuzzEntry = int (*)(const std::uint8_t* data, std::size_t size);

// Called during static initialisation, once per target; answers true.
bool register_replay(const char* name, FuzzEntry entry);

}  // namespace fuzz_support
