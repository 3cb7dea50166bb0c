// A learned correction without its bookkeeping: the recogniser wrote `heard`
// where the speaker meant `meant`. Learning makes them, the vocabulary file
// stores them, the tidy-up prompts list them.
#pragma once

#include <string>

namespace speech {

struct HeardMeant {
  std::string heard;
  std::string meant;

  bool operator==(const HeardMeant&) const = default;
};

}  // namespace speech
