// What a request gets for its space: the terms its prompts list and the fast
// model that answers them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "claude/fast_model.h"

namespace speech {

struct SpaceContext {
  std::vector<std::string> team_terms;
  std::vector<std::string> own_terms;
  // (heard, meant), at most 50, the most often learned first.
  std::vector<std::pair<std::string, std::string>> learned_pairs;
  std::shared_ptr<FastModel> fast_model;
};

}  // namespace speech
