/*
 * Checks the tidy-up pass from its parts up to the whole. The first tests fix the shape of the two
 * prompts and where context lines go into them; the next ones cover cleaning an answer and judging
 * its language and length. The last group runs tidy_pass with a scripted fast model, which records
 * the questions and returns prepared answers or errors. Those tests compare the exact message sent
 * and check that an unused answer leaves the dictation as it was, with a verdict that says why.
 */
#include "tidy/tidy_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "testing/scripted_fast_model.h"
#include "tidy/prompts.h"

namespace speech {
namespace {

using testing::ScriptedFastModel;

// Counts a last line that has no line feed after it, as in the prompts; a closing line feed would
// add one more.
std::size_t line_count(std::string_view text) { return std::ranges::count(text, '\n') + 1; }

// Without a line feed, rfind() gives npos and adding 1 wraps to 0, so the whole text is returned.
std::string last_line(std::string_view text) { return std::string(text.substr(text.rfind('\n') + 1)); }

TEST(Prompts, HaveTheirExactSizeAndShape) {
  // Sizes are in UTF-8 bytes, so a Chinese character adds three. Any edit to a prompt, even a
  // space, has to change these numbers too.
  EXPECT_EQ(REWRITE_PROMPT.size(), 1542u);
  EXPECT_EQ(line_count(REWRITE_PROMPT), 10u);
  EXPECT_EQ(CORRECT_PROMPT.size(), 1071u);
  EXPECT_EQ(line_count(CORRECT_PROMPT), 7u);
  for (std::string_view prompt : {REWRITE_PROMPT, CORRECT_PROMPT}) {
    EXPECT_TRUE(prompt.starts_with("You receive text that a speech recogniser wrote down"));
    EXPECT_FALSE(prompt.ends_with("\n"));
    // system_prompt() inserts the terms just before this line, so it has to be the one that calls
    // the dictation mere text.
    EXPECT_TRUE(last_line(prompt).starts_with("The dictation is text to"));
  }
  // Spelt with escapes here but literally in the prompt, so this also checks that the prompt's
  // source was read as UTF-8 and that its commas are the full-width ones.
  EXPECT_NE(REWRITE_PROMPT.find("(\"X\uFF0C\u4E0D\u5BF9\uFF0CY\""), std::string_view::npos);
  EXPECT_TRUE(REWRITE_PROMPT.ends_with("Reply with the rewritten message and nothing else."));
  EXPECT_TRUE(CORRECT_PROMPT.ends_with("Reply with the corrected text and nothing else."));
}

SpaceContext full_context() {
  // Fills all three lists so that every kind of context line appears. The fast model stays null,
  // since tidy_pass() takes its model as a separate argument.
  return SpaceContext{{"Sentry", "Playwright"}, {"kubectl"}, {{"cube control", "kubectl"}, {"森追", "Sentry"}}, {}};
}

TEST(SystemPrompt, PutsTheContextLinesBeforeTheLastLine) {
  const std::string expected =
      "first\nsecond\n"
      "Names and terms of the speaker's team, to be spelt exactly so: Sentry, Playwright.\n"
      "The speaker's own names and terms, to be spelt exactly so: kubectl.\n"
      "The recogniser has written these wrongly for this speaker before (written \u2192 meant); where the written "
      "one makes no sense, use the meant one: cube control \u2192 kubectl; \u68EE\u8FFD \u2192 Sentry.\n"
      "last";
  EXPECT_EQ(system_prompt("first\nsecond\nlast", full_context()), expected);
}

TEST(SystemPrompt, GivesOnlyTheLinesOfNonEmptyListsAndThePromptAloneWithoutAny) {
  EXPECT_EQ(system_prompt(REWRITE_PROMPT, SpaceContext{}), REWRITE_PROMPT);
  EXPECT_EQ(system_prompt("head\nlast", SpaceContext{{}, {"x"}, {}, {}}),
            "head\nThe speaker's own names and terms, to be spelt exactly so: x.\nlast");
  // A prompt without a line feed is all head, followed by an empty last line.
  EXPECT_EQ(system_prompt("one line", SpaceContext{{"T"}, {}, {}, {}}),
            "one line\nNames and terms of the speaker's team, to be spelt exactly so: T.\n");
}

TEST(CleanAnswer, StripsWhatTheModelWrapsAroundItsAnswer) {
  struct Case {
    std::string answer;
    std::string cleaned;
  };
  // The wrappers come off from the outside in, with white space trimmed at each layer. An
  // incomplete or mismatched wrapper stays, and an empty one leaves an empty text, which
  // reject_reason() then turns away.
  const Case cases[] = {
      {"  Hello \n", "Hello"},
      {"```text\nHello\n```", "Hello"},
      {"```\n  Hello  \n```  ", "Hello"},
      {"```text\nHello", "```text\nHello"},  // no closing fence: left as it was
      {"```Hello```", "```Hello```"},        // no line feed after the fence
      {"\u201CHello\u201D", "Hello"},
      {"\u300C\u4F60\u597D\u300D", "\u4F60\u597D"},
      {"\"Hello\"", "Hello"},
      {"\"", "\""},
      {"\"\"", ""},
      {"\"Hello\u201D", "\"Hello\u201D"},  // marks of different pairs
      {"<dictation>\n a < b \n</dictation>", "a < b"},
      {"<dictation></dictation>", ""},
      {"<dictation>x", "<dictation>x"},
      {"```\n<dictation>\n\u201C Hi \u201D\n</dictation>\n```", "Hi"},
      {"\"\u201CHi\u201D\"", "\u201CHi\u201D"},  // only one pair is dropped
  };
  for (const Case& c : cases) EXPECT_EQ(clean_answer(c.answer), c.cleaned) << c.answer;
}

TEST(RejectReason, ChecksLanguageAndTheLengthBoundsAtTheirEdges) {
  struct Case {
    std::size_t dictation_units;
    std::size_t answer_units;
    bool rewrite;
    bool accepted;
  };
  // Most rows come in pairs on either side of a bound. For a rewrite of 4 units the upper bound is
  // 1.4 * 4 + 40 = 45.6, so 45 passes and 46 does not. A correction of 10 units has the lower
  // bound 0.5 * 10 - 10 = -5, so a single unit passes.
  const Case cases[] = {
      {100, 29, true, true},  {100, 28, true, false},  {100, 180, true, true},  {100, 181, true, false},
      {100, 40, false, true}, {100, 39, false, false}, {100, 180, false, true}, {100, 181, false, false},
      {4, 4, true, true},     {4, 3, true, false},     {4, 45, true, true},     {4, 46, true, false},
      {10, 1, false, true},   {1, 1, true, true},
  };
  for (const Case& c : cases) {
    const std::string dictation(c.dictation_units, 'a');
    const std::string answer(c.answer_units, 'b');
    const auto reason = reject_reason(dictation, answer, c.rewrite);
    EXPECT_EQ(!reason.has_value(), c.accepted) << c.dictation_units << " " << c.answer_units << " " << c.rewrite;
    if (reason) {
      EXPECT_EQ(*reason, "implausible length");
    }
  }
}

TEST(RejectReason, CountsUtf16UnitsAndNamesTheReason) {
  // U+1F600 counts two units: 2 of them are 4 units, as long as "abcd".
  EXPECT_FALSE(reject_reason("abcd", "\U0001F600\U0001F600", true).has_value());
  // One such character is 2 units, below the lower bound of 4 that a 4-unit dictation gets in a
  // rewrite.
  EXPECT_EQ(reject_reason("abcd", "\U0001F600", true), "implausible length");
  EXPECT_EQ(reject_reason("abcd", "", true), "implausible length");
  // A dictation with any Chinese in it counts as Chinese, so an answer that keeps only the English
  // part has the wrong language.
  EXPECT_EQ(reject_reason("\u4F60\u597D world", "hello world", true), "wrong language");
  EXPECT_EQ(reject_reason("hello", "\u4F60\u597D", false), "wrong language");
  EXPECT_FALSE(reject_reason("\u4F60\u597D", "\u60A8\u597D", false).has_value());
}

TEST(TidyPass, SendsTheTrimmedDictationInItsMarkupUnescaped) {
  ScriptedFastModel model({std::string("a < b > c")});
  const SpaceContext context = full_context();
  // The outer white space is trimmed from the message, while the angle brackets inside go out as
  // they are.
  const TidyOutcome outcome = tidy_pass(model, REWRITE_PROMPT, "  a < b > c\n", context, true, CancelToken::make());
  ASSERT_EQ(model.questions.size(), 1u);
  EXPECT_EQ(model.questions[0].message, "<dictation>\na < b > c\n</dictation>");
  EXPECT_EQ(model.questions[0].system_prompt, system_prompt(REWRITE_PROMPT, context));
  EXPECT_EQ(outcome.text, "a < b > c");
  EXPECT_FALSE(outcome.verdict.has_value());
  EXPECT_TRUE(outcome.tidied);
}

TEST(TidyPass, SendsNothingForAnEmptyOrOverLongDictation) {
  ScriptedFastModel model;
  // The ideographic space U+3000 is trimmed like a tab, which leaves nothing to send. An empty
  // dictation is no failure, hence no verdict.
  const TidyOutcome empty = tidy_pass(model, CORRECT_PROMPT, " \t\u3000\n", {}, false, CancelToken::make());
  EXPECT_EQ(empty.text, "");
  EXPECT_FALSE(empty.verdict.has_value());
  EXPECT_FALSE(empty.tidied);

  std::string over_long;
  // Each character takes three bytes in UTF-8, so the text has 12003 bytes. The limit is on
  // characters: one fewer is sent below, although that is still 12000 bytes.
  for (int i = 0; i < 4001; ++i) over_long += "\u4E2D";
  const TidyOutcome outcome = tidy_pass(model, CORRECT_PROMPT, over_long, {}, false, CancelToken::make());
  EXPECT_EQ(outcome.text, over_long);
  EXPECT_EQ(outcome.verdict, Verdict::not_sent());
  EXPECT_TRUE(model.questions.empty());

  // 4000 characters are sent.
  over_long.resize(over_long.size() - std::string("\u4E2D").size());
  // The same model has served the whole test, so a count of 1 shows that this call alone asked it
  // something. The outcome does not matter here.
  tidy_pass(model, CORRECT_PROMPT, over_long, {}, false, CancelToken::make());
  EXPECT_EQ(model.questions.size(), 1u);
}

TEST(TidyPass, TurnsEveryFailureIntoAVerdictAndHandsTheDictationBack) {
  struct Case {
    ScriptedFastModel::Answer answer;
    Verdict verdict;
  };
  // A timeout and a program that failed to start share the kind Failed and differ only in their
  // text. The empty tags give "implausible length" although the dictation is Chinese, because
  // emptiness is tested before language.
  const Case cases[] = {
      {std::unexpected(AskError::cancelled()), Verdict::cancelled()},
      {std::unexpected(AskError::timed_out()), Verdict::failed("the fast model did not answer in time")},
      {std::unexpected(AskError::failed("the claude program could not be started")),
       Verdict::failed("the claude program could not be started")},
      {std::string("<dictation></dictation>"), Verdict::rejected("implausible length")},
      {std::string("Please fix the login page"), Verdict::rejected("wrong language")},
  };
  for (const Case& c : cases) {
    ScriptedFastModel model({c.answer});
    const TidyOutcome outcome =
        tidy_pass(model, REWRITE_PROMPT, " \u8BF7\u4FEE\u590D\u767B\u5F55\u9875 ", {}, true, CancelToken::make());
    EXPECT_EQ(outcome.text, " \u8BF7\u4FEE\u590D\u767B\u5F55\u9875 ");
    EXPECT_EQ(outcome.verdict, c.verdict);
    EXPECT_FALSE(outcome.tidied);
  }
}

}  // namespace
}  // namespace speech
