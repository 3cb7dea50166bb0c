// How to run the `claude` program for a space, and the text key under which
// the runner pool shares one runner between equal settings.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace speech {

struct ClaudeSettings {
  std::string program;
  std::vector<std::pair<std::string, std::string>> env;  // set in the child, in this order
  std::string cwd;
  std::string model = "haiku";

  // The program and working directory, no environment entries, model "haiku".
  static ClaudeSettings make(std::string program, std::string cwd);

  bool operator==(const ClaudeSettings&) const = default;
};

// "{program}|{env}|{cwd}|{model}" with every text quoted and escaped and env
// written as [("NAME", "value"), ...]: equal keys exactly for equal settings.
std::string claude_key(const ClaudeSettings& settings);

}  // namespace speech
