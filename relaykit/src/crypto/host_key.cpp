/*
 * Converts the host's key pair to its stored JSON form and back. Writing takes the private scalar
 * and both coordinates from the pair. Loading trusts the scalar alone: it rebuilds the pair from
 * it, then requires the stored x, y and `pub` to match the public key computed that way. A record
 * whose parts disagree is refused with a reason.
 */
#include "crypto/host_key.h"

#include <algorithm>

#include "crypto/encoding.h"

namespace relaykit {

namespace {

using common::json::Value;

// The result points into `object`, so it is valid only while that value lives unchanged. A missing
// member and one of another type both give null.
const std::string* text_member(const Value& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool has_text(const Value& object, const char* name, std::string_view expected) {
  auto* text = text_member(object, name);
  return text && *text == expected;
}

std::expected<Bytes, std::string> decoded_member(const Value& jwk, const char* name) {
  auto* text = text_member(jwk, name);
  if (!text) return std::unexpected("JWK without " + std::string(name));
  return decode_base64url(*text);
}

// 32 bytes as they are; 24 to 31 bytes (leading zeros left out) padded back to 32.
std::expected<KeyPair, std::string> key_from_scalar(const Bytes& d) {
  if (d.size() < 24 || d.size() > kPrivateKeySize) return std::unexpected(std::string("bad private key"));
  SecretBytes scalar(kPrivateKeySize);
  // The buffer's front is left for the missing zeros: a 31-byte scalar is copied to offset 1,
  // keeping its numeric value.
  std::copy(d.begin(), d.end(), scalar.data() + (kPrivateKeySize - d.size()));
  return KeyPair::from_private(scalar.view());
}

}  // namespace

Value host_key_value(const KeyPair& key) {
  const auto& pub = key.public_key();
  Value jwk = Value::object();
  jwk["crv"] = "P-256";
  jwk["d"] = encode_base64url(key.private_scalar().view());
  jwk["ext"] = true;
  jwk["key_ops"] = Value::array({"deriveBits"});
  jwk["kty"] = "EC";
  // The point is 65 bytes: a leading 0x04, x at 1 to 32 and y at 33 to 64.
  jwk["x"] = encode_base64url(ByteView(pub).subspan(1, 32));
  jwk["y"] = encode_base64url(ByteView(pub).subspan(33, 32));
  Value stored = Value::object();
  stored["jwk"] = std::move(jwk);
  stored["pub"] = encode_base64url(pub);
  return stored;
}

std::expected<KeyPair, std::string> load_host_key(const Value& key) {
  auto fail = [](std::string reason) { return std::unexpected(std::move(reason)); };
  // Presence and type are tested before the lookup below, since indexing a const JSON value needs
  // an existing member.
  if (!key.is_object() || !key.contains("jwk") || !key["jwk"].is_object()) return fail("no jwk");
  const Value& jwk = key["jwk"];
  auto* pub_text = text_member(key, "pub");
  if (!pub_text) return fail("no pub");
  if (!has_text(jwk, "kty", "EC") || !has_text(jwk, "crv", "P-256")) return fail("not a P-256 key");

  auto d = decoded_member(jwk, "d");
  if (!d) return fail(d.error());
  auto pair = key_from_scalar(*d);
  // Wiping comes before the check of `pair`, so the decoded scalar is cleared on failure as well.
  OPENSSL_cleanse(d->data(), d->size());
  if (!pair) return fail(pair.error());

  auto x = decoded_member(jwk, "x");
  if (!x) return fail(x.error());
  auto y = decoded_member(jwk, "y");
  if (!y) return fail(y.error());
  const auto& pub = pair->public_key();
  // Sizes are compared first because this form of std::equal takes its length from the first range
  // alone.
  if (x->size() != 32 || y->size() != 32 || !std::equal(x->begin(), x->end(), pub.begin() + 1) ||
      !std::equal(y->begin(), y->end(), pub.begin() + 33)) {
    return fail("the JWK's public part is not its key's");
  }
  auto stored_pub = decode_base64url(*pub_text);
  if (!stored_pub) return fail(stored_pub.error());
  // With both ends given, a `pub` of another length also counts as different.
  if (!std::equal(stored_pub->begin(), stored_pub->end(), pub.begin(), pub.end())) {
    return fail("the public key is not the JWK's");
  }
  return std::move(*pair);
}

}  // namespace relaykit
