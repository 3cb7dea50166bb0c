// The fast model: answers one message under one system prompt. Implemented by
// the claude process pool's ClaudeRunner; the tidy-up and learning call it.
#pragma once

#include <expected>
#include <string>

#include "cancel/cancel_token.h"

namespace speech {

// Why `ask` gave no text.
struct AskError {
  enum class Kind { Cancelled, TimedOut, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // carried by Failed

  static AskError cancelled() { return {Kind::Cancelled, {}}; }
  static AskError timed_out() { return {Kind::TimedOut, {}}; }
  static AskError failed(std::string why) { return {Kind::Failed, std::move(why)}; }

  // "cancelled", "the fast model did not answer in time", or the carried text.
  std::string display() const {
    switch (kind) {
      case Kind::Cancelled:
        return "cancelled";
      case Kind::TimedOut:
        return "the fast model did not answer in time";
      case Kind::Failed:
        return text;
    }
    return text;
  }
};

class FastModel {
 public:
  virtual ~FastModel() = default;
  // Blocks the caller until the answer, the time-out or the cancellation.
  virtual std::expected<std::string, AskError> ask(const std::string& system_prompt, const std::string& message,
                                                   const CancelTokenPtr& cancel) = 0;
  // Makes sure a child for this system prompt runs before the first question.
  virtual void warm(const std::string& system_prompt) = 0;
};

}  // namespace speech
