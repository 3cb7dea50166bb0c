/*
 * Cuts sample texts into edit tokens and checks where words begin and end, that CJK characters
 * stand alone, and that byte offsets lead back to the source. Splitting is compared by lower-cased
 * key only; offsets and the CJK flag have their own test.
 */
#include "learn/edit_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace speech {
namespace {

std::vector<std::string> keys(std::string_view text) {
  std::vector<std::string> out;
  for (const EditToken& token : edit_tokens(text)) out.push_back(token.key);
  return out;
}

TEST(EditTokens, SplitsWordsAndSingleCjkCharacters) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;
  };
  // In "-start end-" the first hyphen is lost because a word cannot begin with one, while the last
  // stays because it continues a word.
  const Case cases[] = {
      {"Run kubectl-get now", {"run", "kubectl-get", "now"}},
      {"don't stop", {"don't", "stop"}},
      {"it\u2019s fine", {"it\u2019s", "fine"}},
      {"\u4E2D\u6587word", {"\u4E2D", "\u6587", "word"}},
      {"word\u4E2D", {"word", "\u4E2D"}},
      {"-start end- snake_case_", {"start", "end-", "snake_case_"}},
      {"Hello, WORLD! 42 v2", {"hello", "world", "42", "v2"}},
      {"\u00BD \u2167 caf\u00E9", {"\u00BD", "\u2177", "caf\u00E9"}},          // No, Nl and a letter with an accent
      {"\u3053\u3093\u306B\u3061\u306F", {"\u3053\u3093\u306B\u3061\u306F"}},  // kana is no CJK: one word
      {" \t.,;", {}},
      {"\U00020000x", {"\U00020000", "x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys(c.text), c.keys) << c.text;
}

TEST(EditTokens, KeepsByteOffsetsAndTheCjkFlag) {
  // The CJK character takes three bytes, 2 to 5, so "b" starts at 5 with no gap between the
  // tokens.
  const std::string text = "A \u4E2Db";
  const std::vector<EditToken> tokens = edit_tokens(text);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].start, 0u);
  EXPECT_EQ(tokens[0].end, 1u);
  EXPECT_FALSE(tokens[0].cjk);
  EXPECT_EQ(tokens[1].start, 2u);
  EXPECT_EQ(tokens[1].end, 5u);
  EXPECT_TRUE(tokens[1].cjk);
  EXPECT_EQ(token_span(text, tokens), text);
  // Only the outer spaces and the comma fall away; the spaces between the two tokens are kept as
  // written.
  EXPECT_EQ(token_span("  Cube   Control, ", edit_tokens("  Cube   Control, ")), "Cube   Control");
}

}  // namespace
}  // namespace speech
