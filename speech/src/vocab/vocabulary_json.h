// JSON forms of the vocabulary records: the readers shared by requests and the
// local file, and the writer of the local vocabulary record.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "vocab/vocabulary.h"

namespace speech {

enum class PairField { Id, Heard, Meant, Count, LastAt, Skip };
// "id", "heard", "meant", "count", "lastAt"; any other key is skipped.
PairField pair_field(std::string_view key);

// A pair object with all five keys, or a list of the five values in key order.
// The error is a lower-case phrase naming the first problem.
std::expected<Pair, std::string> pair_from_json(const common::json::Value& value);
std::expected<std::vector<Pair>, std::string> pairs_from_json(const common::json::Value& value);
std::expected<std::vector<std::string>, std::string> strings_from_json(const common::json::Value& value);

// {"team","mine","pairs"} with each key optional, or a list of up to three
// values in that order.
std::expected<Vocabulary, std::string> vocabulary_from_json(const common::json::Value& value);
// A list whose elements are all strings.
std::optional<std::vector<std::string>> words_from_json(const common::json::Value& value);

common::json::Value pair_to_json(const Pair& pair);
// {"mine","pairs","team"}: the local vocabulary record.
common::json::Value vocabulary_to_json(const Vocabulary& vocabulary);

}  // namespace speech
