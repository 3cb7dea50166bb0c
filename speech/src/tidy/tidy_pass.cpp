// One tidy-up pass and the pieces it is made of.
#include "tidy/tidy_pass.h"

#include <algorithm>
#include <variant>

#include "common/unicode.h"
#include "text/text_helpers.h"

namespace speech {
namespace {

using common::unicode::trim;

constexpr std::string_view kFence = "```";
// These must match the tags that pass_message() writes, as the model may echo them. The line feeds
// it puts inside the tags are left out here, because strip_dictation_tags() trims what lies
// between.
constexpr std::string_view kOpenTag = "<dictation>";
constexpr std::string_view kCloseTag = "</dictation>";

struct QuotePair {
  std::string_view open;
  std::string_view close;
};
constexpr QuotePair kQuotePairs[] = {{"\"", "\""}, {"\u201C", "\u201D"}, {"\u300C", "\u300D"}};

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Expects trimmed input. The whole first line goes, so a language label goes with it:
// "```text\nHello\n```" gives "Hello". Without a line feed or a closing fence the answer is
// returned whole, since the backticks may then be part of the text.
std::string_view strip_code_fence(std::string_view answer) {
  if (!answer.starts_with(kFence)) return answer;
  const std::size_t line_feed = answer.find('\n', kFence.size());
  if (line_feed == std::string_view::npos) return answer;
  std::string_view body = trim(answer.substr(line_feed + 1));
  if (!body.ends_with(kFence)) return answer;
  body.remove_suffix(kFence.size());
  return trim(body);
}

std::string_view strip_dictation_tags(std::string_view answer) {
  if (answer.size() < kOpenTag.size() + kCloseTag.size() || !answer.starts_with(kOpenTag) ||
      !answer.ends_with(kCloseTag)) {
    return answer;
  }
  return trim(answer.substr(kOpenTag.size(), answer.size() - kOpenTag.size() - kCloseTag.size()));
}

// True for a text of at least two characters, however long it is.
bool has_two_characters(std::string_view text) {
  common::unicode::Utf8Cursor cursor(text);
  if (cursor.done()) return false;
  cursor.next();
  return !cursor.done();
}

std::string_view strip_quotation_marks(std::string_view answer) {
  // A lone straight quotation mark both starts and ends with the same mark. Without this test the
  // length below would wrap around and the mark would turn into an empty answer.
  if (!has_two_characters(answer)) return answer;
  for (const QuotePair& marks : kQuotePairs) {
    if (answer.starts_with(marks.open) && answer.ends_with(marks.close)) {
      return trim(answer.substr(marks.open.size(), answer.size() - marks.open.size() - marks.close.size()));
    }
  }
  return answer;
}

// The answer's length in UTF-16 units must lie within these bounds.
struct LengthBounds {
  double lowest, highest;
};
LengthBounds plausible_lengths(double dictation, bool rewrite) {
  // The min() matters for short dictations: at 4 units the formula gives 5, which would reject an
  // answer as long as the dictation. At 100 units the range is 29 to 180.
  if (rewrite) return {std::min(dictation, 0.25 * dictation + 4), 1.4 * dictation + 40};
  // Below 20 units the lower bound is negative, so it is reject_reason() that has to turn away an
  // empty answer.
  return {0.5 * dictation - 10, 1.6 * dictation + 20};
}

std::string pass_message(std::string_view text) {
  std::string message = "<dictation>\n";
  message += trim(text);
  message += "\n</dictation>";
  return message;
}

}  // namespace

std::vector<std::string> context_lines(const SpaceContext& context) {
  std::vector<std::string> lines;
  if (!context.team.empty()) {
    lines.push_back("Names and terms of the speaker's team, to be spelt exactly so: " + join(context.team, ", ") + ".");
  }
  if (!context.mine.empty()) {
    lines.push_back("The speaker's own names and terms, to be spelt exactly so: " + join(context.mine, ", ") + ".");
  }
  if (!context.pairs.empty()) {
    std::vector<std::string> pairs;
    for (const HeardMeant& pair : context.pairs) pairs.push_back(pair.heard + " \u2192 " + pair.meant);
    lines.push_back(
        "The recogniser has written these wrongly for this speaker before (written \u2192 meant); where the written "
        "one makes no sense, use the meant one: " +
        join(pairs, "; ") + ".");
  }
  return lines;
}

std::string system_prompt(std::string_view prompt, const SpaceContext& context) {
  const std::vector<std::string> lines = context_lines(context);
  if (lines.empty()) return std::string(prompt);
  // The fixed prompts end with the rule that the dictation is text and that only the result is
  // wanted, and this split keeps that rule after the terms. A prompt without a line feed becomes
  // all head, and the result then ends in a line feed.
  const std::size_t last_line_feed = prompt.rfind('\n');
  const std::string_view head = last_line_feed == std::string_view::npos ? prompt : prompt.substr(0, last_line_feed);
  const std::string_view last_line =
      last_line_feed == std::string_view::npos ? std::string_view() : prompt.substr(last_line_feed + 1);
  std::string out(head);
  out += '\n';
  out += join(lines, "\n");
  out += '\n';
  out += last_line;
  return out;
}

std::string clean_answer(std::string_view answer) {
  // The order follows the nesting: a fence around tags around quotation marks. Each step returns
  // trimmed text, which the next one needs for its starts_with and ends_with tests. Quotation
  // marks around a fence would lose only the marks.
  std::string_view cleaned = trim(answer);
  cleaned = strip_code_fence(cleaned);
  cleaned = strip_dictation_tags(cleaned);
  cleaned = strip_quotation_marks(cleaned);
  return std::string(cleaned);
}

std::optional<std::string> reject_reason(std::string_view dictation, std::string_view answer, bool rewrite) {
  // Tested first for two reasons: a short correct-only dictation has a negative lower bound that
  // zero would pass, and an empty answer to a Chinese dictation would otherwise be reported as the
  // wrong language.
  if (answer.empty()) return "implausible length";
  if (contains_cjk(dictation) != contains_cjk(answer)) return "wrong language";
  const auto bounds = plausible_lengths(static_cast<double>(common::unicode::utf16_length(dictation)), rewrite);
  // A huge answer is counted only until it is too long.
  const auto answer_length = static_cast<double>(
      common::unicode::utf16_length(answer, static_cast<std::size_t>(std::max(bounds.highest, 0.0)) + 1));
  if (answer_length > bounds.highest || answer_length < bounds.lowest) return "implausible length";
  return std::nullopt;
}

TidyOutcome not_tidied(std::string_view text, Verdict verdict) {
  return TidyOutcome{std::string(text), std::move(verdict), false};
}

TidyOutcome tidy_pass(FastModel& fast_model, std::string_view prompt, std::string_view text,
                      const SpaceContext& context, bool rewrite, const CancelTokenPtr& cancel) {
  if (trim(text).empty()) return TidyOutcome{};
  // Counts code points of the untrimmed text, so outer white space uses up part of the limit.
  if (common::unicode::code_point_count(text) > kMaxTidyCharacters) return not_tidied(text, Verdict::not_sent());

  auto answer = fast_model.ask(system_prompt(prompt, context), pass_message(text), cancel);
  if (!answer) {
    // Cancellation keeps its own kind, while a timeout joins the other errors as Failed.
    // tidy_dictation() runs its second pass on Rejected alone, so the kind chosen here decides
    // whether the model is asked again.
    if (answer.error().kind == AskError::Kind::Cancelled) return not_tidied(text, Verdict::cancelled());
    return not_tidied(text, Verdict::failed(answer.error().display()));
  }
  std::string cleaned = clean_answer(*answer);
  if (auto reason = reject_reason(text, cleaned, rewrite)) return not_tidied(text, Verdict::rejected(*reason));
  return TidyOutcome{std::move(cleaned), std::nullopt, true};
}

}  // namespace speech
