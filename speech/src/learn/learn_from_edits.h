// Learning from edits: the places where the person replaced words in the text
// the service wrote are sent to the fast model, which says which of them were
// misheard words; its answer is checked against both texts.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cancel/cancel_token.h"
#include "claude/fast_model.h"
#include "vocab/heard_meant_list.h"

namespace speech {

inline constexpr std::size_t kMaxLearnCharacters = 4000;
inline constexpr std::size_t kMaxComparisonCells = 4'000'000;
inline constexpr std::size_t kMaxEditsSent = 10;

// One replacement sent to the fast model.
struct LearnEdit {
  std::string written;  // the replaced stretch of the first text
  std::string sent;     // what replaced it in the second text
  std::string around;   // the sent stretch with its surroundings in the second text
  bool operator==(const LearnEdit&) const = default;
};

struct LearnResult {
  HeardMeantList pairs;        // in the order of the fast model's answer
  std::size_t candidates = 0;  // edits sent to the fast model
  // Why nothing was sent or nothing came back; none when the answer was read.
  std::optional<std::string> skipped;
};

// Never fails. `first` is what the service wrote, `second` what the person sent.
LearnResult learn_from_edits(FastModel& fast_model, std::string_view first, std::string_view second,
                             const CancelTokenPtr& cancel);

// The edits worth asking about, or the `skipped` text that says why there are none.
std::expected<std::vector<LearnEdit>, std::string> find_edits(std::string_view first, std::string_view second);

// The edits as a compact JSON array, numbered from 1.
std::string edits_message(const std::vector<LearnEdit>& edits);

// The pairs of the fast model's answer that pass every check, in answer order:
// its stretch from the first "[" to the last "]" read as a JSON array (in
// place: the answer is taken).
HeardMeantList accepted_pairs(std::string answer, std::string_view first, std::string_view second,
                              std::size_t edit_count);

// A control character, the comma or the fullwidth comma.
bool has_forbidden_char(std::string_view text);

}  // namespace speech
