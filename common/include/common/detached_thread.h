// Starting a named thread that runs on by itself, with the failure to start
// one as a value.
#pragma once

#include <expected>
#include <functional>
#include <string_view>
#include <system_error>

namespace common {

// Runs `body` on a new detached thread named `name` (cut to the 15 bytes a
// thread name may hold; an empty name leaves the thread unnamed). The error
// when no thread can be started; `body` is dropped then.
std::expected<void, std::error_code> start_detached_thread(std::string_view name, std::move_only_function<void()> body);

}  // namespace common
