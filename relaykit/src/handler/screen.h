// A paired screen's record as the host stores it, which the application also
// gets with each of the screen's requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace relaykit {

struct PushRegistration {
  std::string platform;  // "relay", "apns" or "fcm"
  std::string token;
  bool sandbox = false;
  bool operator==(const PushRegistration&) const = default;
};

struct Screen {
  std::string id;
  std::string name;
  std::string platform;
  std::string pub;  // base64url of the channel key
  std::optional<std::string> signing_key;
  std::int64_t paired_at = 0;
  std::optional<std::int64_t> last_seen;
  std::optional<PushRegistration> push;
  bool operator==(const Screen&) const = default;
};

}  // namespace relaykit
