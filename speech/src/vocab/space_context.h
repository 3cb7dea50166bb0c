// What a recording or learning request gets for its space: the term lists and
// the fast model that serves the space's claude settings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "claude/fast_model.h"
#include "vocab/vocabulary.h"

namespace speech {

struct SpaceContext {
  std::vector<std::string> team;  // the team's names and terms
  std::vector<std::string> mine;  // the speaker's own terms not covered by `team`
  std::vector<HeardMeant> pairs;  // up to 50 learned pairs, most often learned first
  std::shared_ptr<FastModel> fast_model;
};

}  // namespace speech
