// Signed decisions: a statement another paired screen signs with its own signing key,
// checked here before the host acts on it.
//
// Wire form: "qxd1." base64url(payload JSON) "." base64url(r ‖ s), at most 16384 bytes.
// The signed message is "qxd1." followed by the payload part exactly as sent; the
// signature is ECDSA P-256 with SHA-256, verified with the signer's stored signingKey.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.h"

namespace relaykit {

class Host;

constexpr std::string_view kDecisionPrefix = "qxd1.";
constexpr std::size_t kDecisionTextMax = 16384;
constexpr std::string_view kRevokeKind = "remote.revoke";
// A screen's clock may run this far ahead of the computer's.
constexpr std::int64_t kDecisionClockSkewMs = 60000;
constexpr std::int64_t kDecisionTimeLimit = 9007199254740992;  // 2^53

struct Decision {
  std::uint64_t v = 0;
  std::string product;
  std::string host;
  std::string screen;
  std::string kind;
  std::string id;
  std::string decision;  // "allow" removes the target; any other text keeps it
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::string nonce;
  common::json::Value extra;  // null or an object
};

enum class DecisionError {
  Malformed,
  BadSignature,
  WrongProduct,
  WrongHost,
  WrongScreen,
  WrongKind,
  WrongId,
  TtlTooLong,
  NotYetValid,
  Expired,
  Replayed,
  NoSigningKey,
  UnknownScreen,
  // The replay entry could not be saved, so the decision is not taken.
  SaveFailed,
};

// The code the /_remote API answers in "error".
std::string_view decision_error_code(DecisionError error);

// The payload as a JSON object of the eleven keys (others ignored) or an array of the
// eleven values in order; repeated keys, wrong types, "v" other than 1, "extra" not null
// or an object and times beyond ±2^53 are malformed.
std::expected<Decision, DecisionError> parse_decision(std::string_view payload);

// Verifies the decision `text` that screen `signer` sent about screen `target`, in the
// order of the checks of DecisionError; on success the nonce is in the replay list and
// the host state is saved.
std::expected<Decision, DecisionError> check_signed_decision(Host& host, std::string_view signer, std::string_view text,
                                                             std::string_view target);

}  // namespace relaykit
