// The engine's error value and its display texts; the recording operations
// turn it into the service's own error.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace speech {

// Why the models could not be loaded: a reason that follows "the speech
// models could not be loaded: ".
struct LoadFailed {
  std::string reason;
  bool operator==(const LoadFailed&) const = default;
};
struct TooLong {
  uint32_t limit_seconds;
};
struct WritersBusy {};

using EngineError = std::variant<LoadFailed, TooLong, WritersBusy>;

inline std::string describe_load_failure(const std::string& reason) {
  return "the speech models could not be loaded: " + reason;
}

inline std::string describe_engine_error(const EngineError& error) {
  if (const auto* failed = std::get_if<LoadFailed>(&error)) return describe_load_failure(failed->reason);
  if (const auto* too_long = std::get_if<TooLong>(&error)) {
    return "keep a recording under " + std::to_string(too_long->limit_seconds / 60) + " minutes";
  }
  return "the computer is busy writing other recordings down";
}

}  // namespace speech
