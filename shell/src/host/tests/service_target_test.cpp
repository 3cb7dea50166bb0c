/*
 * Checks how a service URL and a token become the socket address that the host connects to. One
 * table runs URLs through make_service_target and compares either the resulting address or the
 * exact error text. A second test fixes the shortest token allowed and shows that the token is
 * checked before the URL.
 */
#include "host/service_target.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

// Long enough to pass the length check, so the URL alone decides each case in the table.
const std::string kToken(64, 'a');

struct TargetCase {
  std::string url;
  std::string address_or_error;  // the socket address made, or the error text
};

TEST(ServiceTarget, FollowsTheAddressGrammarInOrder) {
  const TargetCase cases[] = {
      {"http://127.0.0.1:8080/", "127.0.0.1:8080"},
      {"http://127.0.0.1:8080", "127.0.0.1:8080"},
      {"http://127.1.2.3:1?x=/y", "127.1.2.3:1"},
      {"http://127.0.0.1:08080/", "127.0.0.1:8080"},
      {"http://[::1]:9000/app", "[::1]:9000"},
      {"http://[0:0:0:0:0:0:0:1]:9000/", "[::1]:9000"},
      {"https://127.0.0.1:8080/", "the service is not on http://"},
      {"HTTP://127.0.0.1:8080/", "the service is not on http://"},
      {"http://localhost:8080/", "bad service address localhost:8080: invalid socket address syntax"},
      {"http://127.0.0.1/", "bad service address 127.0.0.1: invalid socket address syntax"},
      {"http://127.0.0.1:/", "bad service address 127.0.0.1:: invalid socket address syntax"},
      {"http://127.0.0.1:65536/", "bad service address 127.0.0.1:65536: invalid socket address syntax"},
      {"http://127.0.0.1:+80/", "bad service address 127.0.0.1:+80: invalid socket address syntax"},
      {"http://127.0.0.01:80/", "bad service address 127.0.0.01:80: invalid socket address syntax"},
      {"http://127.0.0.1:80#top", "bad service address 127.0.0.1:80#top: invalid socket address syntax"},
      {"http://::1:80/", "bad service address ::1:80: invalid socket address syntax"},
      {"http://[::1%1]:80/", "bad service address [::1%1]:80: invalid socket address syntax"},
      {"http://user@127.0.0.1:80/", "bad service address user@127.0.0.1:80: invalid socket address syntax"},
      {"http://", "bad service address : invalid socket address syntax"},
      {"http://[::ffff:127.0.0.1]:8080/", "the service must be on the loopback"},
      {"http://128.0.0.1:8080/", "the service must be on the loopback"},
      {"http://0.0.0.0:8080/", "the service must be on the loopback"},
      {"http://[::]:8080/", "the service must be on the loopback"},
      {"http://10.1.2.3:8080/", "the service must be on the loopback"},
  };
  for (const auto& c : cases) {
    auto target = make_service_target(c.url, kToken);
    // Success and failure are folded into one string, so a single expected column serves both.
    std::string got = target ? socket_address_text(target->addr) : target.error();
    EXPECT_EQ(got, c.address_or_error) << c.url;
    if (target) {
      EXPECT_EQ(target->remote_token, kToken);
    }
  }
}

TEST(ServiceTarget, RefusesAShortTokenBeforeLookingAtTheUrl) {
  // The URL is wrong as well, so getting the token error proves the order of the checks. 31
  // characters fail and 32 pass.
  EXPECT_EQ(make_service_target("ftp://x", std::string(31, 'a')).error(), "the remote credential is too short");
  EXPECT_TRUE(make_service_target("http://127.0.0.1:1/", std::string(32, 'a')).has_value());
}

}  // namespace
}  // namespace shell
