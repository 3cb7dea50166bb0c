/*
 * Pins down the JSON forms of the vocabulary records. Texts are parsed first and then handed to
 * the readers, so the cases cover the shape and type checks rather than JSON syntax. Error phrases
 * are compared whole, which makes any rewording a test failure.
 */
#include "vocab/vocabulary_json.h"

#include <gtest/gtest.h>

namespace speech {
namespace {

using common::json::Value;

// Takes the result without checking it, so the texts passed in must be valid JSON.
Value parse(std::string_view text) { return common::json::read(text).value(); }

TEST(VocabularyJson, ReadsBothFormsAndRefusesTheRest) {
  // The object case and the list case below must both read as this same pair.
  const Pair pair{"i", "h", "m", 2, 9};
  struct Case {
    std::string text;
    std::optional<Vocabulary> expected;
    std::string problem;
  };
  // The problem text is compared only when no vocabulary is expected. Accepted cases include an
  // unknown key "x" and a list that stops after the team terms.
  const Case cases[] = {
      {"{}", Vocabulary{}, ""},
      {R"({"team":["T"],"mine":["M"],"pairs":[{"id":"i","heard":"h","meant":"m","count":2,"lastAt":9}],"x":1})",
       Vocabulary{{"T"}, {"M"}, {pair}}, ""},
      {R"([["T"],[],[["i","h","m",2,9]]])", Vocabulary{{"T"}, {}, {pair}}, ""},
      {R"([["T"]])", Vocabulary{{"T"}, {}, {}}, ""},
      {"null", std::nullopt, "invalid type: null, expected struct Vocabulary"},
      {R"("words")", std::nullopt, "invalid type: string \"words\", expected struct Vocabulary"},
      {"5", std::nullopt, "invalid type: integer `5`, expected struct Vocabulary"},
      {"[[],[],[],[]]", std::nullopt, "invalid length 4, expected struct Vocabulary with 3 elements"},
      {R"({"team":"T"})", std::nullopt, "invalid type: string \"T\", expected a sequence"},
      {R"({"mine":[1]})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"pairs":[{"id":"i","heard":"h","meant":"m","count":2}]})", std::nullopt, "missing field `lastAt`"},
      {R"({"pairs":[["i","h","m",2]]})", std::nullopt, "invalid length 4, expected struct Pair with 5 elements"},
      {R"({"pairs":[["i","h","m",-2,9]]})", std::nullopt, "invalid type: integer `-2`, expected u32"},
      {R"({"pairs":[["i","h","m",2,0.5]]})", std::nullopt, "invalid type: floating point `0.5`, expected u64"},
      {R"({"pairs":[true]})", std::nullopt, "invalid type: boolean `true`, expected struct Pair"},
  };
  for (const auto& c : cases) {
    auto read = vocabulary_from_json(parse(c.text));
    if (c.expected) {
      // Stops the test on a refused read, since the next line dereferences the result.
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.problem) << c.text;
    }
  }
}

TEST(VocabularyJson, WordsAreAListOfStrings) {
  EXPECT_EQ(words_from_json(parse(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
  // A single number among strings refuses the whole list, and an empty object is not taken for an
  // empty list.
  for (auto text : {"null", R"("a")", R"(["a",1])", "{}"}) EXPECT_FALSE(words_from_json(parse(text))) << text;
}

TEST(VocabularyJson, WritesTheLocalVocabularyRecord) {
  // The largest unsigned 64-bit time must be written digit for digit, which a detour through a
  // signed or floating point number would spoil.
  Vocabulary vocabulary{{}, {"w"}, {{"i", "h", "m", 2, 18446744073709551615u}}};
  EXPECT_EQ(
      common::json::write(vocabulary_to_json(vocabulary)),
      R"({"mine":["w"],"pairs":[{"count":2,"heard":"h","id":"i","lastAt":18446744073709551615,"meant":"m"}],"team":[]})");
}

TEST(VocabularyJson, IdentifiesPairFields) {
  EXPECT_EQ(pair_field("lastAt"), PairField::LastAt);
  EXPECT_EQ(pair_field("id"), PairField::Id);
  // Keys match by exact case.
  EXPECT_EQ(pair_field("lastat"), PairField::Skip);
}

}  // namespace
}  // namespace speech
