/*
 * Runs tidy_dictation against a scripted fast model and checks both the reply and the questions
 * that led to it. Each table row gives a dictation, the tidy option, perhaps a pause outcome, and
 * the answers the model will give. The row then names the prompts expected in order, which shows
 * whether the rewrite pass, the correct-only pass, both or neither ran. A separate test covers the
 * longest dictation that is still sent.
 */
#include "tidy/tidy_dictation.h"

#include <gtest/gtest.h>

#include <memory>

#include "testing/scripted_fast_model.h"
#include "tidy/prompts.h"

namespace speech {
namespace {

using testing::ScriptedFastModel;

struct Scenario {
  const char* name;
  std::string text;
  bool tidy;
  std::optional<TidyOutcome> pause_outcome;
  // One answer for each expected question, in the order of the passes; empty where no pass may
  // ask.
  std::vector<ScriptedFastModel::Answer> answers;
  // What was asked: the prompts of the passes, in order.
  std::vector<std::string_view> prompts;
  FinishResult expected;
};

// Only a rejected answer leads to a second pass. An English answer to the Chinese dictation is
// rejected for its language, so CORRECT_PROMPT follows; a timeout or a failure gives a Failed
// verdict instead and the dictation comes back at once. `tidied` and `said` belong to the rewrite
// alone: with tidy off the text may change while both stay unset. They compare with the untrimmed
// dictation, so "Fix it.  " against "Fix it." counts as a difference.
TEST(TidyDictation, ChoosesPassesAndReportsWhatWasUsed) {
  const std::string chinese = "\u8BF7\u4FEE\u590D\u767B\u5F55\u9875";  // 请修复登录页
  // The same six characters plus an ideographic full stop: still Chinese and within the length
  // bounds, so the correct-only pass accepts it.
  const std::string chinese_fixed = "\u8BF7\u4FEE\u590D\u767B\u5F55\u9875\u3002";
  const Scenario scenarios[] = {
      {"rewrite used",
       "fix the login page um",
       true,
       std::nullopt,
       {std::string("Fix the login page.")},
       {REWRITE_PROMPT},
       {"Fix the login page.", true, true, "fix the login page um", 1.5f}},
      {"rewrite equal to the dictation",
       "Fix it.",
       true,
       std::nullopt,
       {std::string("Fix it.")},
       {REWRITE_PROMPT},
       {"Fix it.", true, false, std::nullopt, 1.5f}},
      {"trailing white space kept in said",
       "Fix it.  ",
       true,
       std::nullopt,
       {std::string("Fix it.")},
       {REWRITE_PROMPT},
       {"Fix it.", true, true, "Fix it.  ", 1.5f}},
      {"rejected rewrite, correct-only used",
       chinese,
       true,
       std::nullopt,
       {std::string("Please fix the login page"), chinese_fixed},
       {REWRITE_PROMPT, CORRECT_PROMPT},
       {chinese_fixed, true, false, std::nullopt, 1.5f}},
      {"rejected rewrite, correct-only rejected too",
       chinese,
       true,
       std::nullopt,
       {std::string("Please fix the login page"), std::string("")},
       {REWRITE_PROMPT, CORRECT_PROMPT},
       {chinese, false, false, std::nullopt, 1.5f}},
      {"rewrite timed out, no second pass",
       "fix it",
       true,
       std::nullopt,
       {std::unexpected(AskError::timed_out())},
       {REWRITE_PROMPT},
       {"fix it", false, false, std::nullopt, 1.5f}},
      {"rewrite failed, no second pass",
       "fix it",
       true,
       std::nullopt,
       {std::unexpected(AskError::failed("gone"))},
       {REWRITE_PROMPT},
       {"fix it", false, false, std::nullopt, 1.5f}},
      {"tidy off: correct-only alone",
       "fix the login page um",
       false,
       std::nullopt,
       {std::string("Fix the login page.")},
       {CORRECT_PROMPT},
       {"Fix the login page.", true, false, std::nullopt, 1.5f}},
      {"accepted pause outcome takes the rewrite's place",
       "fix it um",
       true,
       TidyOutcome{"Fix it.", std::nullopt, true},
       {},
       {},
       {"Fix it.", true, true, "fix it um", 1.5f}},
      {"pause outcome dropped with tidy off",
       "fix it um",
       false,
       TidyOutcome{"Fix it.", std::nullopt, true},
       {std::string("fix it um.")},
       {CORRECT_PROMPT},
       {"fix it um.", true, false, std::nullopt, 1.5f}},
      {"white space only",
       " \n ",
       true,
       TidyOutcome{"x", std::nullopt, true},
       {},
       {},
       {"", false, false, std::nullopt, 1.5f}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A new model for each scenario starts with no recorded questions. The test keeps its own
    // share of it to read them after the call.
    auto model = std::make_shared<ScriptedFastModel>(s.answers);
    // One term is enough to make system_prompt() add a context line, so the comparison below would
    // fail if a pass sent the bare prompt.
    const SpaceContext context{{}, {"kubectl"}, {}, model};
    const FinishResult result = tidy_dictation(context, s.text, 1.5f, s.tidy, s.pause_outcome);
    EXPECT_EQ(result.text, s.expected.text);
    EXPECT_EQ(result.fixed, s.expected.fixed);
    EXPECT_EQ(result.tidied, s.expected.tidied);
    EXPECT_EQ(result.said, s.expected.said);
    EXPECT_EQ(result.seconds, 1.5f);
    // Stops the test on a mismatch, since the loop below would otherwise index past the recorded
    // questions.
    ASSERT_EQ(model->questions.size(), s.prompts.size());
    for (std::size_t i = 0; i < s.prompts.size(); ++i) {
      EXPECT_EQ(model->questions[i].system_prompt, system_prompt(s.prompts[i], context));
    }
  }
}

// The answer has the dictation's length but another letter, so it passes the length bounds and can
// be told apart from the input. With 4001 characters the verdict is NotSent, which does not start
// the correct-only pass either, and the dictation comes back unchanged.
TEST(TidyDictation, SendsAFourThousandCharacterDictationButNotALongerOne) {
  for (std::size_t length : {4000u, 4001u}) {
    auto model = std::make_shared<ScriptedFastModel>(std::vector<ScriptedFastModel::Answer>{std::string(length, 'b')});
    const std::string text(length, 'a');
    const FinishResult result = tidy_dictation(SpaceContext{{}, {}, {}, model}, text, 0, true);
    EXPECT_EQ(model->questions.size(), length == 4000 ? 1u : 0u);
    EXPECT_EQ(result.fixed, length == 4000);
    EXPECT_EQ(result.text, length == 4000 ? std::string(length, 'b') : text);
  }
}

}  // namespace
}  // namespace speech
