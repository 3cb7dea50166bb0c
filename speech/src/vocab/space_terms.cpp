/*
 * Turns a vocabulary into a request's term lists. One set of lower-cased terms is shared by the
 * team and own passes, so the team pass must run first for its terms to win. Pairs are ranked
 * through pointers into the input, then copied out.
 */
#include <algorithm>
#include <unordered_set>

#include "common/unicode.h"
#include "vocab/vocabulary.h"

namespace speech {
namespace {

void add_unseen(const std::vector<std::string>& entries, std::unordered_set<std::string>& seen,
                std::vector<std::string>& out) {
  for (const auto& entry : entries)
    if (seen.insert(common::unicode::to_lower(entry)).second) out.push_back(entry);
}

}  // namespace

SpaceTerms space_terms(const Vocabulary& vocabulary) {
  SpaceTerms terms;
  std::unordered_set<std::string> seen;
  add_unseen(vocabulary.team, seen, terms.team);
  add_unseen(vocabulary.mine, seen, terms.mine);
  std::vector<const Pair*> ranked;
  for (const auto& pair : vocabulary.pairs) ranked.push_back(&pair);
  // Stable, so pairs equal in count and time keep the vocabulary's order.
  std::ranges::stable_sort(ranked, [](const Pair* a, const Pair* b) {
    if (a->count != b->count) return a->count > b->count;
    return a->last_at > b->last_at;
  });
  for (std::size_t i = 0; i < ranked.size() && i < kMaxPromptPairs; ++i)
    terms.pairs.push_back({ranked[i]->heard, ranked[i]->meant});
  return terms;
}

Vocabulary vocabulary_of(const LocalFile& file) { return {{}, file.words, file.pairs}; }

}  // namespace speech
