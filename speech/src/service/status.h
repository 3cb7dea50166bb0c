// What the client sees of the model sets and the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace speech {

struct StatusMissing {
  std::uint64_t size = 0;
  std::uint64_t packed = 0;
  bool operator==(const StatusMissing&) const = default;
};
struct StatusDownloading {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const StatusDownloading&) const = default;
};
struct StatusVerifying {
  bool operator==(const StatusVerifying&) const = default;
};
struct StatusLoading {
  bool operator==(const StatusLoading&) const = default;
};
struct StatusError {
  std::string message;
  bool operator==(const StatusError&) const = default;
};

// The upgrade under way while the service runs on the previous set.
using Upgrade = std::variant<StatusDownloading, StatusVerifying, StatusError>;

struct StatusReady {
  bool loaded = false;
  bool live = false;  // "stream" when true, "aed" when false
  std::optional<Upgrade> upgrade;
  bool operator==(const StatusReady&) const = default;
};

using Status = std::variant<StatusMissing, StatusDownloading, StatusVerifying, StatusLoading, StatusReady, StatusError>;

}  // namespace speech
