// The host's own P-256 key pair and its stored JSON form:
// {"jwk": {"crv", "d", "ext", "key_ops", "kty", "x", "y"}, "pub": base64url of the point}.
#pragma once

#include <expected>
#include <string>

#include "common/json.h"
#include "crypto/p256.h"

namespace relaykit {

common::json::Value host_key_value(const KeyPair& key);

// Loads the stored form; the error is one of the reasons "no jwk", "no pub",
// "not a P-256 key", "JWK without d|x|y", "bad base64url", "bad private key",
// "the JWK's public part is not its key's", "the public key is not the JWK's".
std::expected<KeyPair, std::string> load_host_key(const common::json::Value& key);

}  // namespace relaykit
