// The failure of the last system call, as an error code.
#pragma once

#include <cerrno>
#include <system_error>

namespace common {

// errno as a std::error_code in the generic category; read it right after the
// failing call, before anything else can change errno.
inline std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace common
