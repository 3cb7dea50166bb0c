// A FastModel for unit tests: answers from a script, one entry per question,
// and records every question it was asked.
#pragma once

#include <deque>
#include <expected>
#include <string>
#include <vector>

#include "claude/fast_model.h"

namespace speech::testing {

class ScriptedFastModel : public FastModel {
 public:
  using Answer = std::expected<std::string, AskError>;
  struct Question {
    std::string system_prompt;
    std::string message;
  };

  explicit ScriptedFastModel(std::vector<Answer> answers = {}) : answers_(answers.begin(), answers.end()) {}

  Answer ask(const std::string& system_prompt, const std::string& message, const CancelTokenPtr&) override {
    questions.push_back({system_prompt, message});
    if (answers_.empty()) return std::unexpected(AskError::failed("no scripted answer"));
    Answer next = std::move(answers_.front());
    answers_.pop_front();
    return next;
  }
  void warm(const std::string& system_prompt) override { warmed.push_back(system_prompt); }

  std::vector<Question> questions;
  std::vector<std::string> warmed;

 private:
  std::deque<Answer> answers_;
};

}  // namespace speech::testing
