/*
 * Takes the text of a signed decision through fixed steps: split at the dots, decode, read the
 * payload, verify the signature over the text as sent, compare the claims with this host, then
 * record the nonce. The first step that fails decides the error returned. The replay list in the
 * host's state is touched last, so a decision refused earlier leaves its nonce unused.
 * parse_decision can also be called by itself and then checks shape and ranges, not signature or
 * claims.
 */
#include "host/decision.h"

#include <algorithm>
#include <array>
#include <optional>

#include "crypto/encoding.h"
#include "crypto/p256.h"
#include "host/clock.h"
#include "host/host.h"

namespace relaykit {

namespace {

using common::json::Value;

// Position matters as much as spelling: parse_decision reads the values by index (0 is "v", 7
// "issuedAt", 10 "extra"), and the array form of a payload has no keys at all. A new order here
// would reassign the values.
constexpr std::array<std::string_view, 11> kDecisionKeys = {"v",        "product",  "host",      "screen", "kind", "id",
                                                            "decision", "issuedAt", "expiresAt", "nonce",  "extra"};

// The order of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, 32> kP256Order = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                                     0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

std::optional<std::string> text_of(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// Both bounds are inclusive. With each time within 2^53 either way, check_claims can subtract two
// of them without overflow, the difference being at most 2^54.
std::optional<std::int64_t> time_of(const Value& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Compared while still unsigned: a value of 2^63 or more would turn negative in the cast.
    if (n > static_cast<std::uint64_t>(kDecisionTimeLimit)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < -kDecisionTimeLimit || n > kDecisionTimeLimit) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// The eleven values in declaration order, from either accepted shape.
std::optional<std::array<const Value*, 11>> decision_fields(const Value& payload) {
  // The pointers lead into `payload`, which must outlive them.
  std::array<const Value*, 11> fields{};
  if (payload.is_array()) {
    if (payload.size() != fields.size()) return std::nullopt;
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = &payload[i];
    return fields;
  }
  if (!payload.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = payload.find(kDecisionKeys[i]);
    // A missing key is refused even for "extra", which must be present as null when it holds
    // nothing.
    if (it == payload.end()) return std::nullopt;
    fields[i] = &*it;
  }
  return fields;
}

// 1 <= n <= order - 1, for a 32-byte big-endian n.
bool in_signature_range(const std::uint8_t* n) {
  bool zero = std::all_of(n, n + 32, [](std::uint8_t b) { return b == 0; });
  // For big-endian numbers of equal length, byte order is numeric order. The comparison is strict,
  // so the order itself (last byte 0x51) fails and the number one below it (0x50) passes.
  return !zero && std::lexicographical_compare(n, n + 32, kP256Order.begin(), kP256Order.end());
}

bool signature_verifies(const Bytes& key_bytes, std::string_view message, const Bytes& signature) {
  if (key_bytes.size() != kPublicKeySize || key_bytes[0] != 0x04) return false;
  auto key = import_public_key(key_bytes);
  if (!key.has_value()) return false;
  // The length test must come first, since the range checks read bytes 0 to 31 and 32 to 63.
  if (signature.size() != 64 || !in_signature_range(signature.data()) || !in_signature_range(signature.data() + 32)) {
    return false;
  }
  auto bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  return verify_ecdsa_p256_sha256(*key, ByteView(bytes, message.size()), signature);
}

// Parts of "qxd1.<payload>.<signature>", or nothing when the text is not of that form.
struct DecisionParts {
  std::string_view signed_message;
  std::string_view payload;
  std::string_view signature;
};

// The parts are views into `text` and live no longer than it does. For "qxd1.AAAA.BBBB" the rest
// is "AAAA.BBBB" with its dot at 4, so the signed message is the first 5 + 4 characters,
// "qxd1.AAAA". An empty payload is refused here, an empty signature only further on.
std::optional<DecisionParts> split_decision(std::string_view text) {
  if (text.size() < kDecisionPrefix.size() || text.size() > kDecisionTextMax || !text.starts_with(kDecisionPrefix)) {
    return std::nullopt;
  }
  auto rest = text.substr(kDecisionPrefix.size());
  if (std::count(rest.begin(), rest.end(), '.') != 1) return std::nullopt;
  auto dot = rest.find('.');
  if (dot == 0) return std::nullopt;
  return DecisionParts{text.substr(0, kDecisionPrefix.size() + dot), rest.substr(0, dot), rest.substr(dot + 1)};
}

struct HostFacts {
  std::string product;
  std::string host_id;
  std::uint64_t ttl_max = 0;
  std::int64_t now = 0;
};

std::optional<DecisionError> check_claims(const Decision& d, const HostFacts& facts, std::string_view signer,
                                          std::string_view target) {
  if (d.product != facts.product) return DecisionError::WrongProduct;
  if (d.host != facts.host_id) return DecisionError::WrongHost;
  if (d.screen != signer) return DecisionError::WrongScreen;
  if (d.kind != kRevokeKind) return DecisionError::WrongKind;
  if (d.id != target) return DecisionError::WrongId;
  // A lifetime of zero or less is also reported as TtlTooLong, and testing it first keeps a
  // negative number out of the unsigned cast. Issued at 1000 and expiring at 1500 gives 500,
  // accepted when ttl_max is at least 500.
  auto lifetime = d.expires_at - d.issued_at;
  if (lifetime <= 0 || static_cast<std::uint64_t>(lifetime) > facts.ttl_max) return DecisionError::TtlTooLong;
  // The skew allowance applies to the issue time alone: issued exactly 60000 ms ahead passes,
  // while expiring at exactly `now` is already too late.
  if (d.issued_at > facts.now + kDecisionClockSkewMs) return DecisionError::NotYetValid;
  if (d.expires_at <= facts.now) return DecisionError::Expired;
  return std::nullopt;
}

// Records the nonce unless it is in the list already, then saves the state; a save that
// fails takes the entry back out, so the decision can be sent again.
std::optional<DecisionError> record_nonce(Host& host, std::string key, std::int64_t exp) {
  bool recorded = host.with_state([&](HostState& state) {
    auto now = now_ms();
    auto& seen = state.seen;
    // Same boundary as in check_claims, so a decision whose entry is dropped here is refused as
    // Expired as long as the clock does not step back.
    std::erase_if(seen, [now](const Seen& s) { return s.exp <= now; });
    if (std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.key == key; })) return false;
    // Measured before the push, so a list at the cap loses its front entry and ends at the cap
    // again.
    bool full = seen.size() >= kReplayListCap;
    seen.push_back(Seen{key, exp});
    if (full) seen.erase(seen.begin());
    return true;
  });
  if (!recorded) return DecisionError::Replayed;
  if (save_host_state(host).has_value()) return std::nullopt;
  // Found again by key, not by position, as the list may have changed since the first with_state
  // call.
  host.with_state([&](HostState& state) { std::erase_if(state.seen, [&](const Seen& s) { return s.key == key; }); });
  return DecisionError::SaveFailed;
}

}  // namespace

std::string_view decision_error_code(DecisionError error) {
  switch (error) {
    case DecisionError::Malformed:
      return "malformed";
    case DecisionError::BadSignature:
      return "bad_signature";
    case DecisionError::WrongProduct:
      return "wrong_product";
    case DecisionError::WrongHost:
      return "wrong_host";
    case DecisionError::WrongScreen:
      return "wrong_screen";
    case DecisionError::WrongKind:
      return "wrong_kind";
    case DecisionError::WrongId:
      return "wrong_id";
    case DecisionError::TtlTooLong:
      return "ttl_too_long";
    case DecisionError::NotYetValid:
      return "not_yet_valid";
    case DecisionError::Expired:
      return "expired";
    case DecisionError::Replayed:
      return "replayed";
    case DecisionError::NoSigningKey:
      return "no_signing_key";
    case DecisionError::UnknownScreen:
      return "unknown_screen";
    case DecisionError::SaveFailed:
      return "save_failed";
  }
  return "malformed";
}

std::expected<Decision, DecisionError> parse_decision(std::string_view payload) {
  auto malformed = std::unexpected(DecisionError::Malformed);
  auto value = common::json::read(payload, {.max_depth = 128, .reject_duplicate_keys = true});
  if (!value) return malformed;
  auto fields = decision_fields(*value);
  if (!fields) return malformed;
  const auto& f = *fields;
  Decision d;
  auto product = text_of(*f[1]), host = text_of(*f[2]), screen = text_of(*f[3]), kind = text_of(*f[4]),
       id = text_of(*f[5]), decision = text_of(*f[6]), nonce = text_of(*f[9]);
  auto issued = time_of(*f[7]), expires = time_of(*f[8]);
  // All types are settled here, so the dereferences below need no further tests.
  if (!f[0]->is_number_unsigned() || !product || !host || !screen || !kind || !id || !decision || !nonce || !issued ||
      !expires) {
    return malformed;
  }
  d.v = f[0]->get<std::uint64_t>();
  if (d.v != 1 || !(f[10]->is_null() || f[10]->is_object())) return malformed;
  d.product = std::move(*product);
  d.host = std::move(*host);
  d.screen = std::move(*screen);
  d.kind = std::move(*kind);
  d.id = std::move(*id);
  d.decision = std::move(*decision);
  d.issued_at = *issued;
  d.expires_at = *expires;
  d.nonce = std::move(*nonce);
  d.extra = *f[10];
  return d;
}

std::expected<Decision, DecisionError> check_signed_decision(Host& host, std::string_view signer, std::string_view text,
                                                             std::string_view target) {
  auto screen = find_screen(host, signer);
  if (!screen) return std::unexpected(DecisionError::UnknownScreen);
  std::optional<Bytes> signing_key;
  if (screen->signing_key) {
    // A stored key that does not decode counts as no key.
    if (auto decoded = decode_base64url(*screen->signing_key)) signing_key = std::move(*decoded);
  }
  if (!signing_key) return std::unexpected(DecisionError::NoSigningKey);

  HostFacts facts{host.config.product, registered_host_id(host).value_or(""), host.config.decision_ttl_max_ms,
                  now_ms()};
  auto parts = split_decision(text);
  if (!parts) return std::unexpected(DecisionError::Malformed);
  auto payload = decode_base64url(parts->payload);
  auto signature = decode_base64url(parts->signature);
  if (!payload || !signature) return std::unexpected(DecisionError::Malformed);
  // Read before the signature is verified, so a payload of the wrong shape gives Malformed
  // whatever its signature.
  auto decision = parse_decision(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!decision) return decision;
  if (!signature_verifies(*signing_key, parts->signed_message, *signature)) {
    return std::unexpected(DecisionError::BadSignature);
  }
  if (auto refused = check_claims(*decision, facts, signer, target)) return std::unexpected(*refused);
  // The signer is part of the key, so two screens may use the same nonce.
  if (auto refused = record_nonce(host, std::string(signer) + ":" + decision->nonce, decision->expires_at)) {
    return std::unexpected(*refused);
  }
  // The text of `decision` has not been examined: the caller must still look for "allow".
  return decision;
}

}  // namespace relaykit
