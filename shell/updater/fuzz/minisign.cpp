// minisign key and signature files as the feed and the settings carry them (the
// input is the file's text; the target hands over its base64). What must hold:
// a file that reads, written again in the canonical form, reads to the same
// key or signature; and a signature the target makes with its own key over the
// input's BLAKE2b-512 digest, with the input's first line as the trusted
// comment, verifies and gives that comment back, while a changed one does not.
#include "updater/minisign.h"

#include <openssl/evp.h>

#include <memory>

#include "common/base64.h"
#include "common/unicode.h"
#include "fuzz_support/check.h"

namespace {

using updater::MinisignFailure;

template <std::size_t... N>
std::string base64_of(std::string_view algorithm, const std::array<std::uint8_t, N>&... parts) {
  std::vector<std::uint8_t> bytes(algorithm.begin(), algorithm.end());
  (bytes.insert(bytes.end(), parts.begin(), parts.end()), ...);
  return common::encode_base64(bytes);
}

std::string base64_text(std::string_view text) {
  return common::encode_base64({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Base64 is applied twice, to the second line and then to the whole text, because parse_public_key
// takes the encoded file. The letters are fixed, as a PublicKey keeps no algorithm.
std::string key_file(const updater::PublicKey& key) {
  return base64_text("untrusted comment: minisign public key\n" + base64_of("Ed", key.key_id, key.key) + "\n");
}

// The trusted comment goes in unescaped, so a line break inside it would push the global signature
// off its line.
std::string signature_file(const updater::Signature& sig) {
  return base64_text("untrusted comment: signature\n" +
                     base64_of(sig.prehashed ? "ED" : "Ed", sig.key_id, sig.signature) +
                     "\ntrusted comment: " + sig.trusted_comment + "\n" + base64_of("", sig.global_signature) + "\n");
}

// The key pair comes from a fixed seed and Ed25519 signing is deterministic, so an input that
// fails a check fails it again on replay.
struct Ed25519 {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  updater::PublicKey pub;

  Ed25519() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    FUZZ_CHECK(key != nullptr);
    std::size_t size = pub.key.size();
    FUZZ_CHECK(EVP_PKEY_get_raw_public_key(key.get(), pub.key.data(), &size) == 1);
    pub.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  }

  // Ed25519 does its own hashing: the digest argument stays null and the message is passed in one
  // call, with no update steps. `size` goes in as the capacity of `out`.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<std::uint8_t, 64> out{};
    std::size_t size = out.size();
    FUZZ_CHECK(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1);
    FUZZ_CHECK(EVP_DigestSign(context.get(), out.data(), &size, message.data(), message.size()) == 1);
    return out;
  }
};

std::array<std::uint8_t, 64> blake2b(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  FUZZ_CHECK(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_blake2b512(), nullptr) == 1);
  return digest;
}

// Signs the input's digest, sends key and signature through the text form and both parsers, and
// expects verify_digest to accept them. It then damages the parsed signature and expects a
// refusal.
void check_own_signature(std::string_view text) {
  static const Ed25519 signer;
  // Without a line break the search gives npos and the whole text is the comment; "abc\r\nrest"
  // gives "abc".
  std::string comment(text.substr(0, text.find_first_of("\r\n")));
  // Such a comment would make the signature file something other than text, and the parse below is
  // required to succeed.
  if (!common::unicode::is_valid_utf8(comment)) return;
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto digest = blake2b(bytes);
  // `prehashed` keeps its default of true, so the file says "ED", which matches signing the
  // digest.
  updater::Signature sig;
  sig.key_id = signer.pub.key_id;
  sig.signature = signer.sign(digest);
  sig.trusted_comment = comment;
  // The global signature covers the 64 raw signature bytes followed by the comment: 67 bytes for
  // "abc".
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), comment.begin(), comment.end());
  sig.global_signature = signer.sign(global);

  auto key = updater::parse_public_key(key_file(signer.pub));
  auto parsed = updater::parse_signature(signature_file(sig));
  FUZZ_CHECK(key && parsed && parsed->trusted_comment == comment);
  auto verified = updater::verify_digest(*key, *parsed, digest);
  FUZZ_CHECK(verified && *verified == comment);
  // Flips one bit in a byte picked by the input's length: 130 bytes of input change byte 130 % 64
  // = 2. The key id and file signature stay good, so the refusal must be BadSignature.
  parsed->global_signature[text.size() % 64] ^= 1;
  auto spoilt = updater::verify_digest(*key, *parsed, digest);
  FUZZ_CHECK(!spoilt && spoilt.error().kind == MinisignFailure::BadSignature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_support::as_text(data, size);
  // The encoded form gets the input past the base64 layer to the line parsing; the raw form
  // exercises the decoding itself.
  for (const std::string& file : {base64_text(text), std::string(text)}) {
    if (auto key = updater::parse_public_key(file)) {
      // Fields are compared, not text, because the canonical form replaces the untrusted comment.
      auto again = updater::parse_public_key(key_file(*key));
      FUZZ_CHECK(again && again->key == key->key && again->key_id == key->key_id);
    }
    if (auto sig = updater::parse_signature(file)) {
      auto again = updater::parse_signature(signature_file(*sig));
      FUZZ_CHECK(again && again->prehashed == sig->prehashed && again->key_id == sig->key_id &&
                 again->signature == sig->signature && again->trusted_comment == sig->trusted_comment &&
                 again->global_signature == sig->global_signature);
      if (auto version = updater::signed_version(sig->trusted_comment))
        FUZZ_CHECK(!version->empty() && sig->trusted_comment.find("version:" + *version) != std::string::npos);
    }
  }
  check_own_signature(text);
  return 0;
}
