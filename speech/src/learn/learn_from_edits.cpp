// Finding replaced words, asking the fast model about them and checking its answer.
#include "learn/learn_from_edits.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "common/json.h"
#include "common/unicode.h"
#include "learn/edit_tokens.h"
#include "learn/judged_answer.h"
#include "learn/learn_prompt.h"
#include "text/text_helpers.h"

namespace speech {
namespace {

// CJK characters and words are counted apart, so one side may hold eight of the first and four of
// the second, twelve tokens in all.
constexpr std::size_t kMaxCjkTokensPerSide = 8;
constexpr std::size_t kMaxOtherTokensPerSide = 4;
constexpr std::size_t kAroundCharacters = 16;

// One replaced stretch: first tokens [written_begin, written_end) gave way to
// second tokens [sent_begin, sent_end), indices into the changed middles.
struct Run {
  // Both ranges are half-open. An empty written range is a pure insertion and an empty sent range
  // a pure deletion; side_qualifies drops both later.
  std::size_t written_begin = 0, written_end = 0;
  std::size_t sent_begin = 0, sent_end = 0;
  bool holds_tokens() const { return written_end > written_begin || sent_end > sent_begin; }
};

// Each distinct key becomes a small number, so the table compares integers.
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> key_ids(std::span<const EditToken> first,
                                                                          std::span<const EditToken> second) {
  // One map serves both sides, so equal keys get equal numbers across them. It holds views into
  // the tokens' keys, which outlive it.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  auto id_of = [&ids](const EditToken& token) {
    // The size is read before the insertion, so new keys are numbered 0, 1, 2 and so on; a known
    // key keeps its number.
    return ids.try_emplace(token.key, static_cast<std::uint32_t>(ids.size())).first->second;
  };
  std::vector<std::uint32_t> a, b;
  for (const EditToken& token : first) a.push_back(id_of(token));
  for (const EditToken& token : second) b.push_back(id_of(token));
  return {std::move(a), std::move(b)};
}

// The replaced stretches between the two changed middles, in text order, from
// a walk along their longest common subsequence.
std::vector<Run> changed_runs(std::span<const EditToken> first, std::span<const EditToken> second) {
  const auto [a, b] = key_ids(first, second);
  // The table has one extra row and column that stay zero and stand for a side that has run out.
  // find_edits has already limited it to 4,000,000 cells of four bytes, about 16 MB.
  const std::size_t rows = a.size(), columns = b.size();
  // lcs[i][j]: the longest common subsequence of a[i..] and b[j..].
  std::vector<std::uint32_t> lcs((rows + 1) * (columns + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (columns + 1) + j]; };
  // Filled from the end backwards, because each cell needs its neighbours below, to the right and
  // across; the walk can then run forwards in text order.
  for (std::size_t i = rows; i-- > 0;) {
    for (std::size_t j = columns; j-- > 0;) {
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }

  std::vector<Run> runs;
  Run pending;
  std::size_t i = 0, j = 0;
  // With a = [x, y] and b = [x, z], x matches, then z is taken as sent and y as written, which
  // gives one run [1, 2) on both sides. The test for i == rows must precede the comparison, since
  // at(i + 1, j) would lie outside the table.
  while (i < rows || j < columns) {
    if (i < rows && j < columns && a[i] == b[j]) {
      if (pending.holds_tokens()) runs.push_back(pending);
      ++i;
      ++j;
      // Both ranges restart just after the matched pair, so a side that gains no token remains an
      // empty range at the right place.
      pending = Run{i, i, j, j};
    } else if (j < columns && (i == rows || at(i, j + 1) >= at(i + 1, j))) {
      pending.sent_end = ++j;  // on a tie the sent token is taken first
    } else {
      pending.written_end = ++i;
    }
  }
  // A run that reaches the end of the middles has no later match to close it.
  if (pending.holds_tokens()) runs.push_back(pending);
  return runs;
}

bool side_qualifies(std::span<const EditToken> side) {
  const auto cjk = static_cast<std::size_t>(std::ranges::count_if(side, &EditToken::cjk));
  return !side.empty() && cjk <= kMaxCjkTokensPerSide && side.size() - cjk <= kMaxOtherTokensPerSide;
}

// Up to 16 characters on either side of [start, end) in the text, white space collapsed.
std::string around(std::string_view text, std::size_t start, std::size_t end) {
  // The cursors step over whole characters, so the cut never splits a UTF-8 sequence. The 16 are
  // counted before white space is collapsed, so the result can show fewer.
  common::unicode::Utf8Cursor from(text, start);
  common::unicode::Utf8Cursor to(text, end);
  for (std::size_t k = 0; k < kAroundCharacters && !from.at_start(); ++k) from.previous();
  for (std::size_t k = 0; k < kAroundCharacters && !to.done(); ++k) to.next();
  return collapse_white_space(text.substr(from.position(), to.position() - from.position()));
}

// An absent or non-numeric n arrives as 0 and fails the first test. The length tests come before
// lower-casing and decoding, which therefore see short texts only. The searches are exact to the
// byte and cover the whole texts, not just the edit that n names.
bool keeps(const Judged& judged, std::string_view first, std::string_view second, std::size_t edit_count) {
  return judged.n >= 1 && judged.n <= static_cast<double>(edit_count) && judged.n == std::floor(judged.n) &&
         !judged.heard.empty() && !judged.meant.empty() &&
         common::unicode::utf16_length(judged.heard) <= kMaxPairUnits &&
         common::unicode::utf16_length(judged.meant) <= kMaxPairUnits &&
         common::unicode::to_lower(judged.heard) != common::unicode::to_lower(judged.meant) &&
         !has_forbidden_char(judged.heard + judged.meant) && first.find(judged.heard) != std::string_view::npos &&
         second.find(judged.meant) != std::string_view::npos;
}

}  // namespace

std::expected<std::vector<LearnEdit>, std::string> find_edits(std::string_view first, std::string_view second) {
  const std::vector<EditToken> a = edit_tokens(first);
  const std::vector<EditToken> b = edit_tokens(second);
  if (a.empty() || b.empty()) return std::unexpected("empty");

  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head].key == b[head].key) ++head;
  // Keeps the tail from counting tokens the head already took. For "a a" against "a a a" the head
  // is 2 and the tail must be 0; otherwise the subtractions below would wrap around.
  const std::size_t most_tail = std::min(a.size() - head, b.size() - head);
  std::size_t tail = 0;
  while (tail < most_tail && a[a.size() - 1 - tail].key == b[b.size() - 1 - tail].key) ++tail;

  const std::size_t changed_first = a.size() - head - tail;
  const std::size_t changed_second = b.size() - head - tail;
  // Tokens are compared by key, so texts that differ only in case, punctuation or spacing end
  // here.
  if (changed_first == 0 && changed_second == 0) return std::unexpected("no change");
  // The changed tokens of both sides together outnumber the first text's tokens.
  if (changed_first + changed_second > a.size()) return std::unexpected("rewritten");
  // The added ones are the table's extra row and column: 1,999 changed tokens on each side just
  // fit.
  if ((changed_first + 1) * (changed_second + 1) > kMaxComparisonCells) return std::unexpected("rewritten");

  const auto first_middle = std::span(a).subspan(head, changed_first);
  const auto second_middle = std::span(b).subspan(head, changed_second);
  std::vector<LearnEdit> edits;
  for (const Run& run : changed_runs(first_middle, second_middle)) {
    // Run indices count within the middles, but each token still carries its byte offsets in the
    // full text, which is why token_span and around get the full texts.
    const auto written = first_middle.subspan(run.written_begin, run.written_end - run.written_begin);
    const auto sent = second_middle.subspan(run.sent_begin, run.sent_end - run.sent_begin);
    if (!side_qualifies(written) || !side_qualifies(sent)) continue;
    edits.push_back(LearnEdit{std::string(token_span(first, written)), std::string(token_span(second, sent)),
                              around(second, sent.front().start, sent.back().end)});
    // Only qualifying runs count towards the limit; replacements after the tenth are not sent.
    if (edits.size() == kMaxEditsSent) break;
  }
  if (edits.empty()) return std::unexpected("no replacement");
  return edits;
}

std::string edits_message(const std::vector<LearnEdit>& edits) {
  common::json::Value message = common::json::Value::array();
  for (std::size_t i = 0; i < edits.size(); ++i) {
    // Numbering from 1 matches the range that keeps accepts, where 0 stands for a missing number.
    message.push_back(
        {{"around", edits[i].around}, {"n", i + 1}, {"sent", edits[i].sent}, {"written", edits[i].written}});
  }
  return common::json::write(message);
}

HeardMeantList accepted_pairs(std::string answer, std::string_view first, std::string_view second,
                              std::size_t edit_count) {
  // Prose around the array is skipped, but a bracket in that prose widens the stretch and usually
  // makes it unreadable as JSON.
  const std::size_t open = answer.find('[');
  const std::size_t close = answer.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  HeardMeantList pairs;
  // Pairs are collected while the array is still being read, so a fault further on must discard
  // them all, which the check after the call does.
  const bool read = read_judged(std::span(answer).subspan(open, close - open + 1), [&](Judged&& judged) {
    if (keeps(judged, first, second, edit_count)) pairs.push_back(judged.heard, judged.meant);
  });
  if (!read) return {};
  pairs.shrink_to_fit();
  return pairs;
}

LearnResult learn_from_edits(FastModel& fast_model, std::string_view first, std::string_view second,
                             const CancelTokenPtr& cancel) {
  // Counted in code points, not bytes, and before any splitting, so an overlong text costs neither
  // a comparison nor a question.
  if (common::unicode::code_point_count(first) > kMaxLearnCharacters ||
      common::unicode::code_point_count(second) > kMaxLearnCharacters) {
    return LearnResult{{}, 0, "longer than " + std::to_string(kMaxLearnCharacters) + " characters"};
  }
  auto edits = find_edits(first, second);
  if (!edits) return LearnResult{{}, 0, std::move(edits.error())};

  auto answer = fast_model.ask(std::string(LEARN_PROMPT), edits_message(*edits), cancel);
  // The number of edits is still reported when the model fails, since they had been sent by then.
  if (!answer) return LearnResult{{}, edits->size(), answer.error().display()};
  return LearnResult{accepted_pairs(std::move(*answer), first, second, edits->size()), edits->size(), std::nullopt};
}

bool has_forbidden_char(std::string_view text) {
  // Decoding first lets the fullwidth comma, three bytes in UTF-8, be compared as one character.
  return std::ranges::any_of(common::unicode::to_code_points(text),
                             [](char32_t c) { return common::unicode::is_control(c) || c == U',' || c == U'\uFF0C'; });
}

}  // namespace speech
