// Time of learning from edits at the size limits of its comparison, and of the
// tidy-up's answer checks on the longest dictation that is sent.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "common/unicode.h"
#include "fixed_answer.h"
#include "learn/learn_from_edits.h"
#include "tidy/prompts.h"
#include "tidy/tidy_pass.h"

namespace speech {
namespace {

using bench::FixedAnswer;

// A text of `count` tokens made by `token(i, edited)`, and the same text with
// 10 tokens replaced, `step` apart from `first_edit` on.
template <typename Token>
std::pair<std::string, std::string> edited_texts(int count, int first_edit, int step, Token token) {
  std::string before, after;
  for (int i = 0; i < count; ++i) {
    const bool edited = i >= first_edit && (i - first_edit) % step == 0 && (i - first_edit) / step < 10;
    before += token(i, false);
    after += token(i, edited);
  }
  return {before, after};
}

void run_learn(benchmark::State& state, const std::string& before, const std::string& after) {
  FixedAnswer model("[]");
  const CancelTokenPtr cancel = CancelToken::make();
  for (auto _ : state) {
    LearnResult result = learn_from_edits(model, before, after, cancel);
    if (result.candidates != 10) state.SkipWithError("the edits were not all sent");
    benchmark::DoNotOptimize(result);
  }
}

// 2,000 one-letter words in 4,000 characters, the 10 edits spread over the
// middle half: the largest table the "rewritten" rule leaves for 2,000 tokens,
// 1,001 × 1,001 cells.
void BM_LearnFrom2000Words(benchmark::State& state) {
  const auto [before, after] = edited_texts(2000, 500, 111, [](int i, bool edited) {
    return std::string(1, edited ? 'z' : static_cast<char>('a' + i % 20)) + " ";
  });
  run_learn(state, before, after);
}
BENCHMARK(BM_LearnFrom2000Words)->Unit(benchmark::kMillisecond);

// 4,000 CJK characters, the 10 edits spread over 1,999 tokens: 2,000 × 2,000 =
// 4,000,000 cells, the comparison table's limit.
void BM_LearnFrom4000CjkCharacters(benchmark::State& state) {
  const auto [before, after] = edited_texts(4000, 1000, 222, [](int i, bool edited) {
    return common::unicode::to_utf8(edited ? U'\u9F99' : static_cast<char32_t>(0x4E00 + i % 300));
  });
  run_learn(state, before, after);
}
BENCHMARK(BM_LearnFrom4000CjkCharacters)->Unit(benchmark::kMillisecond);

// A rewrite pass over a 4,000-character dictation (English with Chinese), its
// answer fenced and quoted, so every cleaning step and check does its work.
void BM_TidyChecksOn4000Characters(benchmark::State& state) {
  std::string dictation;
  while (common::unicode::code_point_count(dictation) < 3990) dictation += "deploy the \u68EE\u8FFD fix ";
  while (common::unicode::code_point_count(dictation) < 4000) dictation += "x";
  FixedAnswer model("```text\n\u201C" + dictation + "\u201D\n```");
  const SpaceContext context{{"Sentry"}, {"kubectl"}, {{"cube control", "kubectl"}}, nullptr};
  const CancelTokenPtr cancel = CancelToken::make();
  for (auto _ : state) {
    TidyOutcome outcome = tidy_pass(model, REWRITE_PROMPT, dictation, context, true, cancel);
    if (!outcome.tidied) state.SkipWithError("the answer was not accepted");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_TidyChecksOn4000Characters)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace speech

BENCHMARK_MAIN();
