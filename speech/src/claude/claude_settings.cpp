/*
 * Fills in new settings and flattens settings into one text key, quoting each field so neighbours
 * cannot run together.
 */
#include "claude/claude_settings.h"

namespace speech {
namespace {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Without the backslash, a quotation mark in the text would look like the field's end: a"b
    // becomes "a\"b".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

ClaudeSettings ClaudeSettings::make(std::string program, std::string cwd) {
  ClaudeSettings settings;
  settings.program = std::move(program);
  settings.cwd = std::move(cwd);
  return settings;
}

std::string claude_key(const ClaudeSettings& settings) {
  std::string env = "[";
  // Entries keep their stored order, so the same variables reordered give another key, as
  // operator== also tells them apart.
  for (std::size_t i = 0; i < settings.env.size(); ++i) {
    if (i > 0) env += ", ";
    env += "(" + quoted(settings.env[i].first) + ", " + quoted(settings.env[i].second) + ")";
  }
  env += "]";
  return quoted(settings.program) + "|" + env + "|" + quoted(settings.cwd) + "|" + quoted(settings.model);
}

}  // namespace speech
