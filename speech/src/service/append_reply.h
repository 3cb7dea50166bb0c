// The result of op append: the text so far, its pieces and two timings.
#pragma once

#include <string>
#include <vector>

#include "engine/recording.h"

namespace speech {

// The result of op append.
struct AppendReply {
  std::string text;
  std::string settled;
  std::string partial;
  std::vector<Piece> parts;
  float seconds = 0;
  float quiet = 0;
  bool live = false;  // true: "stream", false: "aed"
};

}  // namespace speech
