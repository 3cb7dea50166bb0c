/*
 * Checks the term lists derived from a vocabulary: case-insensitive covering, and the ranking and
 * cutting of pairs.
 */
#include <gtest/gtest.h>

#include <string>

#include "vocab/vocabulary.h"

namespace speech {
namespace {

TEST(SpaceTerms, TeamTermsCoverOwnTermsIgnoringCase) {
  Vocabulary vocabulary{{"API", "Zoë", "api"}, {"api", "ZOË", "kubectl", "Kubectl", " spaced "}, {}};
  auto terms = space_terms(vocabulary);
  EXPECT_EQ(terms.team, (std::vector<std::string>{"API", "Zoë"}));
  // White space is not trimmed, so " spaced " comes through unchanged.
  EXPECT_EQ(terms.mine, (std::vector<std::string>{"kubectl", " spaced "}));
}

TEST(SpaceTerms, HandsOverFiftyPairsByCountThenRecency) {
  Vocabulary vocabulary;
  // Counts cycle through 0 to 3 and eight neighbours share one time, so all three ordering rules
  // decide something.
  for (int i = 0; i < 80; ++i)
    vocabulary.pairs.push_back({std::to_string(i), "h" + std::to_string(i), "m", static_cast<std::uint32_t>(i % 4),
                                static_cast<std::uint64_t>(i / 8)});
  auto terms = space_terms(vocabulary);
  ASSERT_EQ(terms.pairs.size(), 50u);
  // Count 3 first (i = 3, 7, ... 79), most recent first; within one time file order.
  EXPECT_EQ(terms.pairs[0].heard, "h75");
  EXPECT_EQ(terms.pairs[1].heard, "h79");
  EXPECT_EQ(terms.pairs[19].heard, "h7");
  EXPECT_EQ(terms.pairs[20].heard, "h74");
  // Twenty pairs each of counts 3 and 2 leave ten places for count 1, ending at time 5 with 41 and
  // 45.
  EXPECT_EQ(terms.pairs[49].heard, "h45");
}

}  // namespace
}  // namespace speech
