// A fast model for benchmarks that answers every question at once with one
// fixed text.
#pragma once

#include <string>
#include <utility>

#include "claude/fast_model.h"

namespace speech::bench {

class FixedAnswer : public FastModel {
 public:
  explicit FixedAnswer(std::string answer) : answer_(std::move(answer)) {}
  std::expected<std::string, AskError> ask(const std::string&, const std::string&, const CancelTokenPtr&) override {
    return answer_;
  }
  void warm(const std::string&) override {}

 private:
  std::string answer_;
};

}  // namespace speech::bench
