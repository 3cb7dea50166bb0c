// The relay client's rules for URLs, tickets and host ids; the loop itself is tested end
// to end against the fake relay (tests/relaykit).
#include "host/relay_client.h"

#include <gtest/gtest.h>

#include "crypto/encoding.h"

namespace relaykit {
namespace {

// Encodes one dot-separated section of a ticket, so the cases below can show its JSON in plain
// text.
std::string part(std::string_view text) {
  return encode_base64url(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(RelayClientRules, SocketUrlLosesTrailingSlashesAndMapsTheScheme) {
  // Only lower-case http and https are mapped to ws and wss. "HTTPS" and "ftp" pass through
  // unchanged, yet still lose their trailing slashes and get the path and role appended.
  const std::pair<const char*, const char*> cases[] = {
      {"https://relay.example/v1/remote", "wss://relay.example/v1/remote/hosts/h-1/connect?role=host"},
      {"http://127.0.0.1:9000///", "ws://127.0.0.1:9000/hosts/h-1/connect?role=host"},
      {"HTTPS://relay.example", "HTTPS://relay.example/hosts/h-1/connect?role=host"},
      {"ftp://relay.example/", "ftp://relay.example/hosts/h-1/connect?role=host"},
  };
  for (auto [relay, url] : cases) EXPECT_EQ(relay_socket_url(relay, "h-1"), url) << relay;
  EXPECT_EQ(relay_base("https://r/v1//"), "https://r/v1");
}

TEST(RelayClientRules, TheOwnerIsTheTicketsSubject) {
  // The subject is read from the second section alone: the first may be a bare "x", and the
  // sections after it may be missing or several. An empty subject is still an owner, "", distinct
  // from no owner, which is the result when sub is absent or not a string.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {part("{}") + "." + part(R"({"sub":"anna"})") + ".sig", "anna"},
      {"x." + part(R"({"sub":""})"), ""},
      {"x." + part(R"({"sub":"anna"})") + ".y.z", "anna"},
      {"no-dot-at-all", std::nullopt},
      {"x." + part(R"({"sub":7})") + ".sig", std::nullopt},
      {"x." + part(R"({"name":"anna"})") + ".sig", std::nullopt},
      {"x." + part("not json") + ".sig", std::nullopt},
      {"x.eyJzdWIiOiJhbm5hIn0=.sig", std::nullopt},  // padding is not base64url here
      {"x." + part(std::string(200, '[') + std::string(200, ']')) + ".s", std::nullopt},  // too deep
  };
  for (const auto& [ticket, owner] : cases) EXPECT_EQ(ticket_owner(ticket), owner) << ticket;
}

TEST(RelayClientRules, OnlyHostIdsThatStandInAPathAsTheyAreAreUsable) {
  EXPECT_TRUE(usable_host_id("h1"));
  EXPECT_TRUE(usable_host_id("A-z_0.9~"));
  EXPECT_TRUE(usable_host_id(std::string(128, 'a')));
  // The length limit is 128, so 129 letters is the first refused length. The last entry is a
  // non-ASCII letter as two UTF-8 bytes, and "h%2f" shows that percent escapes are refused rather
  // than decoded.
  const std::vector<std::string> unusable = {"",        "../x", "a/b", "a?b", "a b", "h%2f", std::string(129, 'a'),
                                             "\xc3\xa9"};
  for (const auto& id : unusable) {
    EXPECT_FALSE(usable_host_id(id)) << id;
  }
}

}  // namespace
}  // namespace relaykit
