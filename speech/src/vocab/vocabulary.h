// The speaker's vocabulary records: learned pairs, the local vocabulary file's
// content, a space's vocabulary, and the term lists derived for each request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vocab/heard_meant.h"

namespace speech {

// One learned pair: the recogniser wrote `heard` where the speaker meant `meant`.
struct Pair {
  std::string id;  // 12 lower-case hex digits when made here; kept as read otherwise
  std::string heard;
  std::string meant;
  std::uint32_t count = 1;    // times learned
  std::uint64_t last_at = 0;  // "lastAt": wall-clock milliseconds since 1970

  bool operator==(const Pair&) const = default;
};

// Content of the local vocabulary file.
struct LocalFile {
  std::vector<std::string> words;
  std::vector<Pair> pairs;

  bool operator==(const LocalFile&) const = default;
};

// A space's vocabulary as requests carry it.
struct Vocabulary {
  std::vector<std::string> team;
  std::vector<std::string> mine;
  std::vector<Pair> pairs;

  bool operator==(const Vocabulary&) const = default;
};

// The three term lists of a space, as `space_terms` derives them.
struct SpaceTerms {
  std::vector<std::string> team;
  std::vector<std::string> mine;
  std::vector<HeardMeant> pairs;  // at most kMaxPromptPairs, most often learned first

  bool operator==(const SpaceTerms&) const = default;
};

inline constexpr std::size_t kMaxWordLength = 60;  // UTF-16 units, after collapsing white space
inline constexpr std::size_t kMaxWords = 200;
inline constexpr std::size_t kMaxStoredPairs = 200;
inline constexpr std::size_t kMaxPromptPairs = 50;

// Team terms, then own terms not already covered ignoring case, then the
// learned pairs by count and recency.
SpaceTerms space_terms(const Vocabulary& vocabulary);

// The vocabulary of an unregistered space: no team terms, the file's words and pairs.
Vocabulary vocabulary_of(const LocalFile& file);

}  // namespace speech
