/*
 * Runs a callable on a named thread that nobody joins, returning a failed start as an error code.
 */
#include "common/detached_thread.h"

#include <pthread.h>

#include <string>
#include <thread>

namespace common {

namespace {
// Linux allows 16 bytes including the final NUL; longer names are refused.
constexpr std::size_t kThreadNameBytes = 15;
}

std::expected<void, std::error_code> start_detached_thread(std::string_view name,
                                                           std::move_only_function<void()> body) {
  // std::thread reports a failure to start by throwing; it ends here.
  try {
    // The thread owns its name and body, so neither depends on the caller's lifetime.
    std::thread([name = std::string(name.substr(0, kThreadNameBytes)), body = std::move(body)]() mutable {
      if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.c_str());
      body();
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
  return {};
}

}  // namespace common
