/*
 * Pins down what a screen may send through the bridge and what the bridge writes itself: accepted
 * paths, ids and methods, the encoded screen name, the three headers and the JSON error answers.
 * Apart from the header test, each test walks a table of inputs and expected results. EXPECT_EQ
 * lets the loop go on after a failing row, so one run shows every row that differs. The tests
 * share no state and can run in any order.
 */
#include "remote/bridge_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "remote/bridge_error.h"

namespace shell {
namespace {

struct PathCase {
  std::string path;
  bool accepted;
};

// The prefix counts toward the length limit: 5 + 8187 = 8192 bytes pass and 8193 do not. Dot
// segments and encoded separators are refused in the path but allowed in the query, while a raw
// space is refused in both. Double encoding is seen through: "%252e" decodes to "%2e" and then to
// ".", as does "%25%32%65". A cut-off escape such as "%2" is accepted.
TEST(BridgeChecks, AcceptsOnlyPlainPathsUnderTheApi) {
  const PathCase cases[] = {
      {"/api/", true},
      {"/api/x", true},
      {"/api/a/b?x=1&y=%2F", true},
      {"/api/a?x=../..", true},
      {"/api/a..b/c.", true},
      {"/api/caf\xc3\xa9", true},
      {"/api/%41", true},
      {"/api/a%2", true},
      {"/api/" + std::string(8187, 'a'), true},
      {"/api/" + std::string(8188, 'a'), false},
      {"/api", false},
      {"/apix/y", false},
      {"/API/x", false},
      {"api/x", false},
      {"/_shell/ticket", false},
      {"/api/a b", false},
      {"/api/a\tb", false},
      {"/api/a?q=a b", false},
      {"/api/a#b", false},
      {"/api/a\\b", false},
      {"/api/a\x7f", false},
      {"/api/a\n", false},
      {"/api/a/../b", false},
      {"/api/./b", false},
      {"/api/..", false},
      {"/api/%2E%2e/b", false},
      {"/api/%2e/b", false},
      // Mixtures and double encodings of dot segments, and encoded separators.
      {"/api/a/.%2e/b", false},
      {"/api/%2e./b", false},
      {"/api/%2E%2E", false},
      {"/api/%252e%252e/b", false},
      {"/api/%25%32%65/b", false},
      {"/api/a%2fb", false},
      {"/api/a%2F..", false},
      {"/api/a%5cb", false},
      {"/api/a%5C..%5C_shell", false},
      {"/api/a%252fb", false},
      {"/api/x?p=%2f..%2e", true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_api_path(c.path), c.accepted) << c.path;
}

// 128 characters is the longest id accepted. Nothing is trimmed or decoded first, so a trailing
// newline or a "%20" makes the id fail.
TEST(BridgeChecks, AcceptsScreenIdsOfTheirAlphabet) {
  const std::pair<std::string, bool> cases[] = {
      {"tab-01:a_b.c", true},
      {"A", true},
      {std::string(128, 'z'), true},
      {std::string(129, 'z'), false},
      {"", false},
      {"a/b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"a\n", false},
      {"a%20", false},
  };
  for (const auto& [id, accepted] : cases) EXPECT_EQ(check_screen_id(id), accepted) << id;
}

// An accepted method comes back in upper case. The match is on the whole text, so "GET " with its
// trailing space is not forwarded.
TEST(BridgeChecks, ForwardsTheFiveMethodsInAnyCase) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"get", "GET"},
      {"Post", "POST"},
      {"PUT", "PUT"},
      {"patch", "PATCH"},
      {"delete", "DELETE"},
      {"head", std::nullopt},
      {"OPTIONS", std::nullopt},
      {"CONNECT", std::nullopt},
      {"GET ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [method, forwarded] : cases) EXPECT_EQ(forwarded_method(method), forwarded) << method;
}

// Control characters are dropped, U+0085 included, before the name is cut to 200 characters:
// "\x01" and 200 times "y" keep every "y". The cut counts characters before encoding, not bytes:
// after 199 times "x" one two-byte "\xc3\xa9" still fits and becomes "%C3%A9", so the result is
// 205 characters long.
TEST(BridgeChecks, EncodesTheScreenName) {
  const std::pair<std::string, std::string> cases[] = {
      {"Anna's iPad", "Anna%27s%20iPad"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"A-Z_a.z~0", "A-Z_a.z~0"},
      {"line\r\nbreak\x7f\xc2\x85!", "linebreak%21"},
      {std::string(250, 'x'), std::string(200, 'x')},
      {std::string(199, 'x') + "\xc3\xa9\xc3\xa9", std::string(199, 'x') + "%C3%A9"},
      {"\x01" + std::string(200, 'y'), std::string(200, 'y')},
      {"", ""},
  };
  for (const auto& [name, encoded] : cases) EXPECT_EQ(encode_screen_name(name), encoded) << name;
}

TEST(BridgeChecks, NamesTheBridgeHeadersInOrder) {
  auto headers = bridge_headers("tok", "tab-1", "My Tab");
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // pair. Only the screen's name is percent-encoded; the token and the id go out as given.
  EXPECT_EQ(headers[0], (std::pair<std::string_view, std::string>{"X-Lumareth-Remote", "tok"}));
  EXPECT_EQ(headers[1], (std::pair<std::string_view, std::string>{"X-Lumareth-Screen", "tab-1"}));
  EXPECT_EQ(headers[2], (std::pair<std::string_view, std::string>{"X-Lumareth-Screen-Name", "My%20Tab"}));
}

// Bodies are compared byte for byte, so key order and spacing count as well. The two 413 answers
// share their error name and differ only in the message.
TEST(BridgeError, WritesEachAnswerExactly) {
  const std::pair<BridgeError, std::string> cases[] = {
      {BridgeError::BadPath,
       R"({"error":"remote_bad_path","message":"A screen reaches Lumareth's API only.","statusCode":400})"},
      {BridgeError::BadMethod,
       R"({"error":"remote_bad_method","message":"That request method is not forwarded.","statusCode":400})"},
      {BridgeError::BadScreen,
       R"({"error":"remote_bad_screen","message":"The screen's id is not one Lumareth accepts.","statusCode":400})"},
      {BridgeError::TooLarge,
       R"({"error":"remote_too_large","message":"Too much for the connection to the computer: do this in Lumareth on the computer.","statusCode":413})"},
      {BridgeError::Service,
       R"({"error":"remote_service","message":"Lumareth's service on the computer did not answer.","statusCode":502})"},
      {BridgeError::AnswerTooLarge,
       R"({"error":"remote_too_large","message":"The answer is too big for the connection to the computer: take it in Lumareth on the computer.","statusCode":413})"},
  };
  for (const auto& [error, body] : cases) {
    auto answer = bridge_error(error);
    EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()), body);
    EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
    // The expected status is found by searching the expected body for "400", then "413", and is
    // 502 when neither occurs. A new row with another status needs its own branch, and its message
    // must not contain those digits.
    EXPECT_EQ(answer.status, body.find("400") != std::string::npos   ? 400
                             : body.find("413") != std::string::npos ? 413
                                                                     : 502);
  }
}

}  // namespace
}  // namespace shell
