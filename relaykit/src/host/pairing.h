// A pairing in progress, and how the person at the computer sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "crypto/secret.h"

namespace relaykit {

struct PendingPairing {
  std::string id;  // base64url of 9 random bytes
  std::string screen_id;
  std::string name;
  std::string platform;
  Bytes screen_key;  // 65-byte public key
  Bytes host_nonce;  // 32 bytes
  std::optional<std::string> code;
  std::int64_t at = 0;
  std::uint64_t log_id = 0;
  std::uint32_t cid = 0;
};

struct PairingRequest {
  std::string id;
  std::string screen_id;
  std::string name;
  std::string platform;
  std::string code;                // 6 digits
  std::string fingerprint;         // "1234 5678 9012"
  std::string fingerprint_digits;  // "123456789012"
  std::int64_t at = 0;
  bool operator==(const PairingRequest&) const = default;
};

// Nothing while the pairing has no code yet.
std::optional<PairingRequest> to_pairing_request(const PendingPairing& pairing);

common::json::Ordered pairing_request_json(const PairingRequest& request);

}  // namespace relaykit
