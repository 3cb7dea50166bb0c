/*
 * Converts vocabulary records between JSON values and structs. Reading runs top down: the
 * vocabulary reader locates its three parts, the list readers walk the elements, and the field
 * reader checks each value's type and range. The first problem met ends the whole read and travels
 * up unchanged as text, so a caller gets either a complete record or one phrase, never a partial
 * result. Objects and positional lists go through the same field reader, which keeps their checks
 * and messages alike.
 */
#include "vocab/vocabulary_json.h"

#include <cstdint>
#include <limits>
#include <string>

namespace speech {
namespace {

using common::json::Value;

// How a reading problem names the value it met.
std::string describe_value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // Kept apart from the signed case because values above the signed 64-bit maximum would not fit
    // there.
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + common::json::write(value) + "`";
    case Value::value_t::string:
      // The JSON writer supplies the quotes and escapes, so the text T is named as string "T".
      return "string " + common::json::write(value);
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Value& value, std::string_view expected) {
  return "invalid type: " + describe_value(value) + ", expected " + std::string(expected);
}

// Accepts integers stored as signed or unsigned as long as they are not negative. Floating point
// numbers yield nothing, even when they have no fraction.
std::optional<std::uint64_t> as_unsigned(const Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::int64_t>();
  return std::nullopt;
}

// The name is the expected type shown in the message. A number that is too large is reported like
// a wrong type: 4294967296 for a count gives "invalid type: integer `4294967296`, expected u32".
std::expected<std::uint64_t, std::string> read_unsigned(const Value& value, std::uint64_t max, std::string_view name) {
  auto number = as_unsigned(value);
  if (!number || *number > max) return std::unexpected(invalid_type(value, name));
  return *number;
}

std::expected<std::string, std::string> read_string(const Value& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// Stores one of the five values into its field.
std::expected<void, std::string> read_pair_field(PairField field, const Value& value, Pair& pair) {
  switch (field) {
    case PairField::Id:
    case PairField::Heard:
    case PairField::Meant: {
      auto text = read_string(value);
      if (!text) return std::unexpected(text.error());
      (field == PairField::Id ? pair.id : field == PairField::Heard ? pair.heard : pair.meant) = std::move(*text);
      return {};
    }
    case PairField::Count: {
      auto count = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!count) return std::unexpected(count.error());
      // The range check above makes this narrowing lossless.
      pair.count = static_cast<std::uint32_t>(*count);
      return {};
    }
    case PairField::LastAt: {
      auto last_at = read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!last_at) return std::unexpected(last_at.error());
      pair.last_at = *last_at;
      return {};
    }
    case PairField::Skip:
      return {};
  }
  // Each enumerator returns above, so only a value outside the enumeration gets here.
  return {};
}

// Runs parallel to kPairKeys: the same index must mean the same field in both. The order is also
// the element order of the list form, so reordering changes which lists can be read.
constexpr PairField kPairFields[] = {PairField::Id, PairField::Heard, PairField::Meant, PairField::Count,
                                     PairField::LastAt};
constexpr const char* kPairKeys[] = {"id", "heard", "meant", "count", "lastAt"};

}  // namespace

PairField pair_field(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kPairKeys); ++i)
    if (key == kPairKeys[i]) return kPairFields[i];
  return PairField::Skip;
}

// Both forms must supply all five values, so the defaults of Pair never show in a successful
// result.
std::expected<Pair, std::string> pair_from_json(const Value& value) {
  Pair pair;
  if (value.is_array()) {
    if (value.size() != std::size(kPairFields))
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct Pair with 5 elements");
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto read = read_pair_field(kPairFields[i], value[i], pair); !read) return std::unexpected(read.error());
    return pair;
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct Pair"));
  // Looks up the known keys instead of walking the object, so extra keys go unnoticed. Problems
  // surface in key order: a wrong "id" is reported before a missing "lastAt".
  for (std::size_t i = 0; i < std::size(kPairKeys); ++i) {
    auto member = value.find(kPairKeys[i]);
    if (member == value.end()) return std::unexpected(std::string("missing field `") + kPairKeys[i] + "`");
    if (auto read = read_pair_field(kPairFields[i], *member, pair); !read) return std::unexpected(read.error());
  }
  return pair;
}

// One bad element refuses the whole list. Neither the length nor repeated pairs are checked here.
std::expected<std::vector<Pair>, std::string> pairs_from_json(const Value& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<Pair> pairs;
  for (const auto& element : value) {
    auto pair = pair_from_json(element);
    if (!pair) return std::unexpected(pair.error());
    pairs.push_back(std::move(*pair));
  }
  return pairs;
}

std::expected<std::vector<std::string>, std::string> strings_from_json(const Value& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> strings;
  for (const auto& element : value) {
    auto text = read_string(element);
    if (!text) return std::unexpected(text.error());
    strings.push_back(std::move(*text));
  }
  return strings;
}

std::expected<Vocabulary, std::string> vocabulary_from_json(const Value& value) {
  Vocabulary vocabulary;
  // These point into the value being read and stay null for a part that is absent, which leaves
  // the matching list empty.
  const Value* team = nullptr;
  const Value* mine = nullptr;
  const Value* pairs = nullptr;
  if (value.is_array()) {
    if (value.size() > 3)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct Vocabulary with 3 elements");
    if (value.size() > 0) team = &value[0];
    if (value.size() > 1) mine = &value[1];
    if (value.size() > 2) pairs = &value[2];
  } else if (value.is_object()) {
    // A key that is present with a JSON null is not treated as absent: it is found here and later
    // refused with "invalid type: null, expected a sequence".
    auto find = [&](const char* key) -> const Value* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    team = find("team");
    mine = find("mine");
    pairs = find("pairs");
  } else {
    return std::unexpected(invalid_type(value, "struct Vocabulary"));
  }
  // Team is read before mine, and pairs last, so with several bad parts the error names the
  // earliest in that order.
  for (auto [source, target] : {std::pair{team, &vocabulary.team}, std::pair{mine, &vocabulary.mine}}) {
    if (!source) continue;
    auto strings = strings_from_json(*source);
    if (!strings) return std::unexpected(strings.error());
    *target = std::move(*strings);
  }
  if (pairs) {
    auto read = pairs_from_json(*pairs);
    if (!read) return std::unexpected(read.error());
    vocabulary.pairs = std::move(*read);
  }
  return vocabulary;
}

// For callers that need only success or failure; the error phrase is dropped.
std::optional<std::vector<std::string>> words_from_json(const Value& value) {
  auto strings = strings_from_json(value);
  if (!strings) return std::nullopt;
  return std::move(*strings);
}

// Writes the five keys that pair_from_json requires, so its object form reads the result back.
Value pair_to_json(const Pair& pair) {
  return Value{
      {"id", pair.id}, {"heard", pair.heard}, {"meant", pair.meant}, {"count", pair.count}, {"lastAt", pair.last_at}};
}

Value vocabulary_to_json(const Vocabulary& vocabulary) {
  // Starts as an explicit array so that a vocabulary without pairs is written with [] and not
  // null.
  Value pairs = Value::array();
  for (const auto& pair : vocabulary.pairs) pairs.push_back(pair_to_json(pair));
  return Value{{"team", vocabulary.team}, {"mine", vocabulary.mine}, {"pairs", std::move(pairs)}};
}

}  // namespace speech
