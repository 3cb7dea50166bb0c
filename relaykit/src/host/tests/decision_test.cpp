/*
 * Builds decision texts, signs them with freshly generated keys and compares what
 * check_signed_decision answers with an expected result or error code. The fixture starts a real
 * host over an in-memory store holding four screens, so a test can look both at the host's state
 * and at what reached the store. Payload times are offsets from one timestamp taken when the
 * fixture is built, while the replay list carries over between checks within a test. Two
 * successful checks for the same screen therefore need different nonces.
 */
#include "host/decision.h"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include "crypto/encoding.h"
#include "crypto/host_key.h"
#include "crypto/p256.h"
#include "host/clock.h"
#include "host/host.h"
#include "host/testing/memory_store.h"

namespace relaykit {
namespace {

using common::json::Value;

using testing::MemoryStore;

// Produces the signature as 64 raw bytes, r followed by s, because that is the form the decision
// text carries, whereas OpenSSL emits a DER structure of varying length.
Bytes sign(const KeyPair& key, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t length = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.pkey());
  auto data = reinterpret_cast<const unsigned char*>(message.data());
  // With a null output buffer this call only reports the largest possible size. The second call
  // writes the signature and lowers length to the real size, so the parser below is given length
  // and not der.size().
  EVP_DigestSign(ctx, nullptr, &length, data, message.size());
  Bytes der(length);
  EVP_DigestSign(ctx, der.data(), &length, data, message.size());
  EVP_MD_CTX_free(ctx);
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length));
  Bytes raw(64);
  // Padding to 32 bytes keeps s at offset 32 even when r has leading zero bytes; an unpadded r of
  // 31 bytes would shift everything after it.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

std::string b64(std::string_view text) {
  return encode_base64url(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class DecisionTest : public ::testing::Test {
 public:
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  // Declared before host because members are destroyed in reverse order: the fixture gives up its
  // host reference while the runtime whose executor the host received still exists.
  asyncrt::Runtime rt{1};
  KeyPair signer_key = KeyPair::generate();
  KeyPair other_key = KeyPair::generate();
  std::shared_ptr<Host> host;
  std::int64_t now = now_ms();

  void SetUp() override {
    // The state has to be in the store before start_relay_host runs, since the tests expect the
    // host to know these screens from the start. The host value h1 and the product qx match the
    // claims in payload().
    HostState state;
    state.key = host_key_value(KeyPair::generate());
    state.registration = Registration{"https://relay", "h1", "secret", "me"};
    auto pub = [](const KeyPair& k) { return encode_base64url(k.public_key()); };
    // s1 and s2 have different working keys, s3 has none, and s4 has text that cannot be decoded
    // as base64url. The last two must lead to the same error code.
    state.screens = {
        Screen{"s1", "One", "ios", "k", pub(signer_key), 1, std::nullopt, std::nullopt},
        Screen{"s2", "Two", "ios", "k", pub(other_key), 1, std::nullopt, std::nullopt},
        Screen{"s3", "Three", "ios", "k", std::nullopt, 1, std::nullopt, std::nullopt},
        Screen{"s4", "Four", "ios", "k", "not base64url!", 1, std::nullopt, std::nullopt},
    };
    store->state = state;
    HostConfig c;
    c.product = "qx";
    c.decision_ttl_max_ms = 600000;
    c.store = store;
    host = start_relay_host(c, rt.executor()).value();
  }

  // A copy of the replay list, taken under the state lock.
  std::vector<Seen> seen() {
    return host->with_state([](const HostState& state) { return state.seen; });
  }

  // A payload that passes every check when signed by signer_key and checked with the defaults.
  // Tests change one claim at a time from here; the lifetime is 60000 ms against a limit of
  // 600000.
  Value payload(std::string screen = "s1") const {
    return Value{{"v", 1},
                 {"product", "qx"},
                 {"host", "h1"},
                 {"screen", screen},
                 {"kind", "remote.revoke"},
                 {"id", "s2"},
                 {"decision", "allow"},
                 {"issuedAt", now},
                 {"expiresAt", now + 60000},
                 {"nonce", "n1"},
                 {"extra", nullptr}};
  }
  // The signature covers the prefix and the encoded payload, not the JSON itself, so the result
  // reads qxd1.payload.signature. Taking the JSON as text lets a test sign input that a Value
  // could not represent.
  std::string text(std::string_view payload_json, const KeyPair& key) const {
    std::string message = "qxd1." + b64(payload_json);
    return message + "." + encode_base64url(sign(key, message));
  }
  std::string text(const Value& p) const { return text(common::json::write(p), signer_key); }
  // The target must equal the payload's id claim, which is why it defaults to s2 just as payload()
  // does.
  std::expected<Decision, DecisionError> check(std::string_view t, std::string_view signer = "s1",
                                               std::string_view target = "s2") {
    return check_signed_decision(*host, signer, t, target);
  }
};

std::string result_code(const std::expected<Decision, DecisionError>& r) {
  return r ? "ok" : std::string(decision_error_code(r.error()));
}

TEST_F(DecisionTest, AValidDecisionIsReturnedAndItsNonceSaved) {
  auto r = check(text(payload()));
  ASSERT_TRUE(r.has_value()) << result_code(r);
  EXPECT_EQ(r->decision, "allow");
  EXPECT_EQ(r->id, "s2");
  ASSERT_EQ(store->state->seen.size(), 1u);
  EXPECT_EQ(store->state->seen[0].key, "s1:n1");
  EXPECT_EQ(store->state->seen[0].exp, now + 60000);

  // The same claims are also accepted as a bare array, where position replaces the key. The order
  // of this list is therefore part of the format: index 9 is the nonce and index 10 is extra.
  auto positional = payload();
  Value array = Value::array();
  for (auto key :
       {"v", "product", "host", "screen", "kind", "id", "decision", "issuedAt", "expiresAt", "nonce", "extra"}) {
    array.push_back(positional[key]);
  }
  // n1 was used up by the first check, so the array form needs its own nonce to be accepted.
  array[9] = "n2";
  array[10] = Value{{"any", 1}};
  EXPECT_EQ(result_code(check(text(common::json::write(array), signer_key))), "ok");
}

TEST_F(DecisionTest, EachRefusalInTheOrderOfTheChecks) {
  struct Case {
    const char* name;
    std::function<std::string(DecisionTest&)> make;
    const char* signer;
    const char* code;
  };
  // Applies the change before signing, so the signature stays valid and the refusal comes from the
  // altered claim alone.
  auto with = [](auto change) {
    return [change](DecisionTest& t) {
      auto p = t.payload();
      change(p, t);
      return t.text(p);
    };
  };
  auto raw = [](std::string payload_json) {
    return [payload_json](DecisionTest& t) { return t.text(payload_json, t.signer_key); };
  };
  // Several rows break more than one rule to pin down which check comes first. The repeated-key
  // row, for instance, also has times long past, yet must be reported as malformed and not as
  // expired.
  const Case cases[] = {
      {"unknown signer", with([](Value&, DecisionTest&) {}), "s9", "unknown_screen"},
      {"no signing key", with([](Value&, DecisionTest&) {}), "s3", "no_signing_key"},
      {"signing key not base64url", with([](Value&, DecisionTest&) {}), "s4", "no_signing_key"},
      {"capital prefix", [](DecisionTest& t) { return "QXD1." + t.text(t.payload()).substr(5); }, "s1", "malformed"},
      {"too long", [](DecisionTest&) { return "qxd1." + std::string(16380, 'A') + ".AA"; }, "s1", "malformed"},
      {"third part", [](DecisionTest& t) { return t.text(t.payload()) + ".AA"; }, "s1", "malformed"},
      {"no dot", [](DecisionTest&) { return std::string("qxd1.AAAA"); }, "s1", "malformed"},
      {"empty payload", [](DecisionTest&) { return std::string("qxd1..AAAA"); }, "s1", "malformed"},
      {"payload not base64url", [](DecisionTest&) { return std::string("qxd1.a+b.AAAA"); }, "s1", "malformed"},
      {"not json", raw("{"), "s1", "malformed"},
      {"v 2", with([](Value& p, DecisionTest&) { p["v"] = 2; }), "s1", "malformed"},
      {"v as text", with([](Value& p, DecisionTest&) { p["v"] = "1"; }), "s1", "malformed"},
      {"extra missing", with([](Value& p, DecisionTest&) { p.erase("extra"); }), "s1", "malformed"},
      {"extra a number", with([](Value& p, DecisionTest&) { p["extra"] = 3; }), "s1", "malformed"},
      {"issuedAt past 2^53", with([](Value& p, DecisionTest&) { p["issuedAt"] = 9007199254740993LL; }), "s1",
       "malformed"},
      {"issuedAt a fraction", with([](Value& p, DecisionTest& t) { p["issuedAt"] = double(t.now) + 0.5; }), "s1",
       "malformed"},
      {"repeated key",
       raw(R"({"v":1,"v":1,"product":"qx","host":"h1","screen":"s1","kind":"remote.revoke",)"
           R"("id":"s2","decision":"allow","issuedAt":1,"expiresAt":2,"nonce":"n","extra":null})"),
       "s1", "malformed"},
      {"ten values", raw(R"([1,"qx","h1","s1","remote.revoke","s2","allow",1,2,"n"])"), "s1", "malformed"},
      {"another key signed", [](DecisionTest& t) { return t.text(common::json::write(t.payload()), t.other_key); },
       "s1", "bad_signature"},
      {"63-byte signature",
       [](DecisionTest& t) {
         // The two text() calls may give different signatures, but the last dot sits at the same
         // place in both because the payload is the same. Only the part before it is kept.
         return t.text(t.payload()).substr(0, t.text(t.payload()).rfind('.')) + "." + encode_base64url(Bytes(63, 1));
       },
       "s1", "bad_signature"},
      {"r zero",
       [](DecisionTest& t) {
         auto whole = t.text(t.payload());
         auto sig = decode_base64url(whole.substr(whole.rfind('.') + 1)).value();
         // The first 32 bytes are r, so this leaves the length right and the value out of range
         // for ECDSA.
         std::fill(sig.begin(), sig.begin() + 32, 0);
         return whole.substr(0, whole.rfind('.') + 1) + encode_base64url(sig);
       },
       "s1", "bad_signature"},
      {"signature wins over claims", with([](Value& p, DecisionTest&) { p["product"] = "other"; }), "s2",
       "bad_signature"},
      {"product", with([](Value& p, DecisionTest&) { p["product"] = "other"; }), "s1", "wrong_product"},
      {"host", with([](Value& p, DecisionTest&) { p["host"] = ""; }), "s1", "wrong_host"},
      {"screen", with([](Value& p, DecisionTest&) { p["screen"] = "s2"; }), "s1", "wrong_screen"},
      {"kind", with([](Value& p, DecisionTest&) { p["kind"] = "remote.Revoke"; }), "s1", "wrong_kind"},
      {"id", with([](Value& p, DecisionTest&) { p["id"] = "s3"; }), "s1", "wrong_id"},
      {"lifetime zero", with([](Value& p, DecisionTest& t) { p["expiresAt"] = t.now; }), "s1", "ttl_too_long"},
      {"lifetime one past the limit", with([](Value& p, DecisionTest& t) { p["expiresAt"] = t.now + 600001; }), "s1",
       "ttl_too_long"},
      {"issued well ahead", with([](Value& p, DecisionTest& t) {
         // The lifetime is only 10000 ms, so the limit on lifetimes cannot be what refuses it.
         // LimitsThatStillPass accepts 55000 ms ahead, which puts the tolerated clock lead between
         // the two values.
         p["issuedAt"] = t.now + 70000;
         p["expiresAt"] = t.now + 80000;
       }),
       "s1", "not_yet_valid"},
      {"expired", with([](Value& p, DecisionTest& t) {
         p["issuedAt"] = t.now - 2000;
         p["expiresAt"] = t.now - 1;
       }),
       "s1", "expired"},
  };
  for (const auto& c : cases) {
    auto made = c.make(*this);
    EXPECT_EQ(result_code(check(made, c.signer)), c.code) << c.name;
  }
  // No refusal may record a nonce or write to the store; otherwise a bad text could use up the
  // nonce of a good one.
  EXPECT_TRUE(store->state->seen.empty());
  EXPECT_EQ(store->saves, 0);
}

TEST_F(DecisionTest, LimitsThatStillPass) {
  auto p = payload();
  // The limit is inclusive: exactly 600000 ms passes here, while 600001 is refused as ttl_too_long
  // above.
  p["expiresAt"] = now + 600000;  // the longest lifetime
  EXPECT_EQ(result_code(check(text(p))), "ok");
  p["nonce"] = "n2";
  p["issuedAt"] = now + 55000;  // a screen clock a little ahead
  p["expiresAt"] = now + 120000;
  EXPECT_EQ(result_code(check(text(p))), "ok");
}

TEST_F(DecisionTest, ANonceIsUsedOncePerScreen) {
  auto keep = payload();
  keep["decision"] = "keep";
  EXPECT_EQ(result_code(check(text(keep))), "ok");
  EXPECT_EQ(result_code(check(text(keep))), "replayed");
  // The replay key is made of screen and nonce only, so changing the decision and signing again
  // does not make n1 usable.
  EXPECT_EQ(result_code(check(text(payload()))), "replayed");  // same nonce, other decision

  // Still nonce n1, but stored under s2 instead of s1, so the two do not collide.
  auto other = payload("s2");
  other["id"] = "s1";
  EXPECT_EQ(result_code(check(text(common::json::write(other), other_key), "s2", "s1")), "ok");
}

TEST_F(DecisionTest, TheReplayListDropsExpiredThenOldestEntries) {
  // One expired entry plus kReplayListCap - 1 live ones fill the list exactly, with the expired
  // one at the front.
  host->with_state([&](HostState& state) {
    state.seen.push_back(Seen{"old:x", now - 1});
    for (std::size_t i = 0; i + 1 < kReplayListCap; ++i)
      state.seen.push_back(Seen{"s:" + std::to_string(i), now + 100000});
  });
  ASSERT_EQ(result_code(check(text(payload()))), "ok");  // the expired one made room
  EXPECT_EQ(seen().size(), kReplayListCap);
  EXPECT_EQ(seen().front().key, "s:0");
  auto next = payload();
  next["nonce"] = "n2";
  // Nothing has expired this time, so s:0 is dropped from the front and the new entry goes to the
  // back, keeping the size at the cap.
  ASSERT_EQ(result_code(check(text(next))), "ok");  // full: the oldest goes
  auto kept = seen();
  EXPECT_EQ(kept.size(), kReplayListCap);
  EXPECT_EQ(kept.front().key, "s:1");
  EXPECT_EQ(kept.back().key, "s1:n2");
}

TEST_F(DecisionTest, ADecisionWhoseNonceCannotBeSavedIsRefusedAndCanBeSentAgain) {
  store->fail_saves = true;
  auto t = text(payload());
  EXPECT_EQ(result_code(check(t)), "save_failed");
  // The entry must not stay in memory after a failed save, or sending the identical text again
  // would be answered with replayed.
  EXPECT_TRUE(seen().empty());
  store->fail_saves = false;
  EXPECT_EQ(result_code(check(t)), "ok");
}

}  // namespace
}  // namespace relaykit
