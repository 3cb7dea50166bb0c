// Signed decisions: an input is a decision's payload, in which each "@now"
// stands for the current time in milliseconds (so that seeds stay within a
// decision's lifetime). The target signs it with
// the paired screen's key, as a screen would, and has the host check it. What
// must hold: a payload that reads keeps the reader's promises; a correctly
// signed decision is never refused for its signature, and a changed signature
// always is; an accepted decision is refused when sent again.
#include "host/decision.h"

#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <chrono>

#include "crypto/encoding.h"
#include "fuzz_host.h"

namespace {

using namespace relaykit;

// ECDSA P-256 over SHA-256 as raw r ‖ s.
Bytes sign(const KeyPair& key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  FUZZ_CHECK(EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.pkey()) == 1);
  std::size_t length = 0;
  auto bytes = reinterpret_cast<const unsigned char*>(message.data());
  FUZZ_CHECK(EVP_DigestSign(context.get(), nullptr, &length, bytes, message.size()) == 1);
  Bytes der(length);
  FUZZ_CHECK(EVP_DigestSign(context.get(), der.data(), &length, bytes, message.size()) == 1);
  const unsigned char* cursor = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parsed(d2i_ECDSA_SIG(nullptr, &cursor, long(length)),
                                                               ECDSA_SIG_free);
  FUZZ_CHECK(parsed != nullptr);
  Bytes raw(64);
  FUZZ_CHECK(BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), raw.data(), 32) == 32);
  FUZZ_CHECK(BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), raw.data() + 32, 32) == 32);
  return raw;
}

std::string signed_text(std::string_view payload, bool spoil) {
  std::string text = std::string(kDecisionPrefix) + encode_base64url(bytes_of(payload));
  Bytes signature = sign(fuzzing::screen_signing_key(), text);
  if (spoil) signature[payload.size() % signature.size()] ^= 0x40;
  return text + "." + encode_base64url(signature);
}

std::string with_times(std::string_view input) {
  auto now = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::string out;
  for (auto at = input.find("@now"); at != std::string_view::npos; at = input.find("@now")) {
    out.append(input.substr(0, at)).append(now);
    input.remove_prefix(at + 4);
  }
  return out.append(input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input = with_times(fuzz_support::as_text(data, size));
  std::string_view payload = input;
  auto decision = parse_decision(payload);
  if (decision) {
    FUZZ_CHECK(decision->v == 1);
    FUZZ_CHECK(decision->extra.is_null() || decision->extra.is_object());
    for (auto at : {decision->issued_at, decision->expires_at})
      FUZZ_CHECK(at >= -kDecisionTimeLimit && at <= kDecisionTimeLimit);
  }

  fuzzing::HostRun run;
  std::string text = signed_text(payload, false);
  auto checked = check_signed_decision(*run.host, fuzzing::kScreenId, text, "tab-2");
  if (text.size() > kDecisionTextMax || !decision) {
    FUZZ_CHECK(!checked && checked.error() == DecisionError::Malformed);
    return 0;
  }
  FUZZ_CHECK(checked || checked.error() != DecisionError::BadSignature);
  if (checked) {
    FUZZ_CHECK(checked->nonce == decision->nonce && checked->id == "tab-2");
    auto again = check_signed_decision(*run.host, fuzzing::kScreenId, text, "tab-2");
    FUZZ_CHECK(!again && again.error() == DecisionError::Replayed);
  }
  auto spoilt = check_signed_decision(*run.host, fuzzing::kScreenId, signed_text(payload, true), "tab-2");
  FUZZ_CHECK(!spoilt && spoilt.error() == DecisionError::BadSignature);
  // The other screen has no signing key: nothing it sends is taken.
  auto unsigned_screen = check_signed_decision(*run.host, "tab-2", text, "tab-1");
  FUZZ_CHECK(!unsigned_screen && unsigned_screen.error() == DecisionError::NoSigningKey);
  return 0;
}
