/*
 * Finds the vocabulary terms and the claude runner for a request, with one runner shared by all
 * settings that give the same key. A registered space brings its own runner; any other name falls
 * to the local vocabulary and a pooled runner for the server's default settings. The stopping flag
 * is read and set under the pool's lock, so a runner is stopped either by the pass at exit or by
 * the call that makes it.
 */
#include "qx-speech/spaces.h"

#include "qx-speech/server.h"
#include "vocab/local_file.h"

namespace speech {
namespace {

using common::json::Value;

SpaceContext context_of(const Vocabulary& vocabulary, std::shared_ptr<ClaudeRunner> runner) {
  auto terms = space_terms(vocabulary);
  return {std::move(terms.team), std::move(terms.mine), std::move(terms.pairs), std::move(runner)};
}

// The result points into `object` and is good only while that value lives unchanged. Null stands
// alike for a value that is no object, a missing member and a member that is not a string.
const Value* text_member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto member = object.find(key);
  return member != object.end() && member->is_string() ? &*member : nullptr;
}

}  // namespace

std::shared_ptr<ClaudeRunner> get_claude_runner(Server& server, const ClaudeSettings& settings) {
  auto key = claude_key(settings);
  std::lock_guard lock(server.runners.lock);
  // A new key gets an empty pointer, which the reference fills in place; the lock is held
  // throughout, so two requests cannot make two runners for one key.
  auto& runner = server.runners.by_key[key];
  if (!runner) {
    runner = ClaudeRunner::make(settings, server.runners.times);
    if (server.runners.stopping) runner->stop_idle_processes();
  }
  return runner;
}

ClaudeSettings claude_settings_from_json(const Server& server, const Value& claude) {
  // A member of the wrong type counts as left out: with {"program": 5} the server's own program is
  // used.
  const Value* program = text_member(claude, "program");
  const Value* cwd = text_member(claude, "cwd");
  auto settings = ClaudeSettings::make(program ? program->get<std::string>() : server.claude_program,
                                       cwd ? cwd->get<std::string>() : server.claude_dir.string());
  if (const Value* model = text_member(claude, "model")) settings.model = model->get<std::string>();
  if (!claude.is_object()) return settings;
  if (auto env = claude.find("env"); env != claude.end() && env->is_object()) {
    // The members come in ascending byte order of their names.
    for (const auto& [name, value] : env->items())
      if (value.is_string()) settings.env.emplace_back(name, value.get<std::string>());
  }
  return settings;
}

SpaceContext resolve_space(Server& server, const Value& request) {
  const Value* space = text_member(request, "space");
  const std::string name = space ? space->get<std::string>() : "local";
  {
    // This lock ends with the block, before the file is read and before get_claude_runner takes
    // the runners lock, so the two locks are never held together.
    std::lock_guard lock(server.spaces.lock);
    if (auto found = server.spaces.by_name.find(name); found != server.spaces.by_name.end())
      return context_of(found->second.vocabulary, found->second.runner);
  }
  Vocabulary vocabulary = server.local_vocab ? vocabulary_of(load_local_file(*server.local_vocab)) : Vocabulary{};
  return context_of(vocabulary,
                    get_claude_runner(server, ClaudeSettings::make(server.claude_program, server.claude_dir.string())));
}

void stop_claude_processes(Server& server) {
  std::lock_guard lock(server.runners.lock);
  server.runners.stopping = true;
  for (auto& [key, runner] : server.runners.by_key) runner->stop_idle_processes();
}

}  // namespace speech
