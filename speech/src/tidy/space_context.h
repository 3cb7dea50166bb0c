// What a request gets for its space: the terms its prompts list and the fast
// model that answers them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "claude/fast_model.h"
#include "vocab/heard_meant.h"

namespace speech {

struct SpaceContext {
  std::vector<std::string> team;  // the team's names and terms
  std::vector<std::string> mine;  // the speaker's own terms not covered by `team`
  std::vector<HeardMeant> pairs;  // up to 50 learned pairs, most often learned first
  std::shared_ptr<FastModel> fast_model;
};

}  // namespace speech
