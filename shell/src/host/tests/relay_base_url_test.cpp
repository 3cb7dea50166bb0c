/*
 * Checks which configured relay addresses are accepted and how they are tidied: outer white space
 * and trailing slashes go, and an unusable value gives the default address.
 */
#include "host/relay_base_url.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(RelayBaseUrl, TakesHttpsAndLoopbackHttpAndFallsBackOtherwise) {
  // Taken from the code itself, so the table holds if the default changes; the two checks at the
  // end pin only its scheme and path.
  const auto fallback = default_relay_base_url();
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, fallback},
      {" \t https://relay.example/v1/remote/ \n", "https://relay.example/v1/remote"},
      {"https://relay.example//", "https://relay.example"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.9.9.9", "http://127.9.9.9"},
      {"http://[::1]:9/relay", "http://[::1]:9/relay"},
      {"http://localhost:9", "http://localhost:9"},
      {"http://relay.example", fallback},  // plain http only on this computer
      {"http://192.0.2.1", fallback},
      {"http://", fallback},
      {"ftp://relay.example", fallback},
      {"relay.example", fallback},
      {"   ", fallback},
      {"https://relay.example\xff", fallback},  // not valid UTF-8
  };
  for (const auto& [value, expected] : cases) {
    // The view points into the table's own string, which outlives the call; an unset value stays
    // nullopt instead of turning into empty text.
    EXPECT_EQ(relay_base_url_from(value ? std::optional<std::string_view>(*value) : std::nullopt), expected)
        << value.value_or("(unset)");
  }
  EXPECT_TRUE(fallback.starts_with("https://"));
  EXPECT_TRUE(fallback.ends_with("/v1/remote"));
}

}  // namespace
}  // namespace shell
