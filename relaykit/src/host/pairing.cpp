/*
 * Reduces a pending pairing to what a person compares and answers, leaving out the raw key, the
 * nonce and the connection number, and writes the result as JSON.
 */
#include "host/pairing.h"

#include "crypto/fingerprint.h"

namespace relaykit {

std::optional<PairingRequest> to_pairing_request(const PendingPairing& pairing) {
  // The code needs the screen's nonce, so until "pair-nonce" has come there is nothing to compare
  // and no request.
  if (!pairing.code) return std::nullopt;
  return PairingRequest{pairing.id,
                        pairing.screen_id,
                        pairing.name,
                        pairing.platform,
                        *pairing.code,
                        fingerprint_digits(pairing.screen_key),
                        key_fingerprint(pairing.screen_key),
                        pairing.at};
}

common::json::Ordered pairing_request_json(const PairingRequest& request) {
  common::json::Ordered out = common::json::Ordered::object();
  out["id"] = request.id;
  out["screenId"] = request.screen_id;
  out["name"] = request.name;
  out["platform"] = request.platform;
  out["code"] = request.code;
  out["fingerprint"] = request.fingerprint;
  out["fingerprintDigits"] = request.fingerprint_digits;
  out["at"] = request.at;
  return out;
}

}  // namespace relaykit
